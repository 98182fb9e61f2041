"""A small typed program over sievrin, for type checkers to read.

The module is compiled; its types come from the stub sievrin.pyi that is
installed beside it.  Check this file with

    mypy --strict examples/typed_usage.py

and run it with python examples/typed_usage.py.
"""
from __future__ import annotations

import pickle
from typing import Iterable, Tuple

import sievrin


def build(values: Iterable[str | bytes], entries: int = 10_000,
          error: float = 0.01) -> sievrin.Bloom:
    """A filter sized for `entries` values at `error`, holding `values`."""
    bloom = sievrin.Bloom(entries, error)
    for value in values:
        bloom.add(value)
    return bloom


def sizes(bloom: sievrin.Bloom) -> Tuple[int, int, int]:
    """The filter's bit count, byte count and probes per value."""
    _, _, bits, nbytes, hashes, _, _, _ = bloom.__reduce__()[1]
    return bits, nbytes, hashes


def is_ready(bloom: sievrin.Bloom) -> bool:
    ready: int = bloom.__reduce__()[1][7]
    return ready != 0


def round_trip(bloom: sievrin.Bloom) -> sievrin.Bloom:
    """An independent copy of the filter, through pickle."""
    copy = pickle.loads(pickle.dumps(bloom))
    assert isinstance(copy, sievrin.Bloom)
    return copy


def rebuild(bloom: sievrin.Bloom) -> sievrin.Bloom:
    """The same copy, made by hand from the filter's state."""
    restore, state = bloom.__reduce__()
    return restore(*state)


def main() -> None:
    words = ["apple", "banana", "cherry"]
    bloom = build(words + [b"\x00raw"])
    bits, nbytes, hashes = sizes(bloom)
    print(f"{bits} bits in {nbytes} bytes, {hashes} probes per value")
    for copy in (round_trip(bloom), rebuild(bloom)):
        found: list[bool] = [copy.check(w) for w in words]
        print(all(found), copy.check(b"\x00raw"), copy.check("durian"))
    print(is_ready(bloom), is_ready(sievrin.Bloom(999, 0.01)))


if __name__ == "__main__":
    main()
