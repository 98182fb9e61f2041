"""The saved fixtures' filters, made anew on this machine, byte for byte.

    python tools/fixture_bits.py [tests/data]

Adds the values of tests/data/make_pickles.py to a filter of each saved
fixture's sizes and compares its whole state tuple, the bit array included,
with the one saved in the fixture (made on x86_64); prints each array's
SHA-256.  The status is non-zero if one byte differs.
"""
import codecs
import hashlib
import pickle
import runpy
import sys
from pathlib import Path

import sievrin


class StateReader(pickle.Unpickler):
    """Reads a fixture's state tuple without building the filter from it."""

    def find_class(self, module, name):
        if (module, name) == ("_codecs", "encode"):    # bytes under protocol 0
            return codecs.encode
        if (module, name) != ("sievrin", "_init_tarnel_load_state"):
            raise pickle.UnpicklingError(f"unexpected {module}.{name}")
        return lambda *state: state


def main(argv):
    data = Path(argv[1] if len(argv) > 1 else Path(__file__).parent.parent / "tests" / "data")
    values = runpy.run_path(str(data / "make_pickles.py"))["VALUES"]
    fixtures = sorted(data.glob("*.pickle"))
    assert fixtures, f"no fixture in {data}"
    failed = 0
    for path in fixtures:
        with open(path, "rb") as f:
            saved = StateReader(f).load()
        bloom = sievrin.Bloom(saved[0], saved[1])
        for value in values:
            bloom.add(value)
        made = bloom.__reduce__()[1]
        same = made == saved
        failed += not same
        print(f"{path.name}: {len(made[6])} bytes, sha256 {hashlib.sha256(made[6]).hexdigest()}"
              f" {'equal to the saved one' if same else 'DIFFERS from the saved one'}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
