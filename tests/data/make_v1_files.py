"""Make the version-1 filter files v1_*.svf.

These stand for files that users saved with sievrin_tools before version 2
of the format: they were written by sievrin_tools.dumps of a build that
wrote version 1 (commit 5cf2973), and every later build must load them to
the same filters.  A build that writes version 2 cannot make them again:
run this only on such an old build, and only on purpose.

    python tests/data/make_v1_files.py
"""
import math
import os
import struct

import sievrin
import sievrin_tools as tools

VALUES = ["abc", "", "sievrin", "h\u00e9llo w\u00f6rld", b"\x00\xffbytes\x00",
          "0123456789" * 20]


def filters():
    """name -> (filter, values it holds)."""
    small = sievrin.Bloom(1000, 0.01)
    larger = sievrin.Bloom(20_000, 0.001)
    for value in VALUES:
        small.add(value)
        larger.add(value)
    state = list(small.__reduce__()[1])
    state[0], state[1], state[7] = 2**32 - 1, math.nan, 7
    odd = sievrin._init_tarnel_load_state(*state)
    return {
        "ready": (small, VALUES),
        "larger": (larger, VALUES),
        "not_ready": (sievrin.Bloom(10, 0.01), []),
        "no_probes": (sievrin.Bloom(1000, 1.0), []),
        "odd_fields": (odd, VALUES),
    }


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for name, (bloom, _) in filters().items():
        data = tools.dumps(bloom)
        if struct.unpack_from("<I", data, 8)[0] != 1:
            raise SystemExit("this build does not write version 1")
        with open(os.path.join(here, f"v1_{name}.svf"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
