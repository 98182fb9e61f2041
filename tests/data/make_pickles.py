"""Make the saved-filter fixtures bloom_p0.pickle and bloom_p5.pickle.

A Bloom(1000, 0.01) with a few known values added, pickled with protocols 0
and 5.  These files stand for filters saved by users: rewrite them only on
purpose, as a change of the saved format breaks every such file.

    python tests/data/make_pickles.py
"""
import os
import pickle

import sievrin

VALUES = ["abc", "", "sievrin", "h\u00e9llo w\u00f6rld", b"\x00\xffbytes\x00",
          "0123456789" * 20]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    bloom = sievrin.Bloom(1000, 0.01)
    for value in VALUES:
        bloom.add(value)
    for protocol in (0, 5):
        path = os.path.join(here, f"bloom_p{protocol}.pickle")
        with open(path, "wb") as f:
            f.write(pickle.dumps(bloom, protocol=protocol))


if __name__ == "__main__":
    main()
