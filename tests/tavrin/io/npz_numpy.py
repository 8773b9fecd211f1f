"""numpy's side of the npz tests.

  npz_numpy.py write DIR   writes the archives that the engine must read
  npz_numpy.py check FILE  checks an archive that the engine wrote; exit status 0 when equal
"""
import sys

import numpy as np


def expected_from_engine():
    return {
        "f32": np.arange(6, dtype=np.float32).reshape(2, 3) * np.float32(0.5) - 1,
        "f64": np.array([1e300, -2.5, 3.0], dtype=np.float64),
        "i8": np.array([[-128, 127], [0, -1]], dtype=np.int8),
        "i32": np.array([2147483647, -2147483648, 7], dtype=np.int32).reshape(1, 3),
        "u32": np.array([4294967295, 0], dtype=np.uint32).reshape(1, 2),
        "empty": np.zeros((0, 3), dtype=np.float32),
        "none": np.zeros((0,), dtype=np.int8),
    }


# Every kind and width the engine has a type for: two values each, the second one negative where
# the kind is signed, so that a mix-up of signedness or width changes the bytes read.
TYPES = {
    "f2": np.array([1.5, -2.0], dtype="<f2"),
    "f4": np.array([1.5, -2.0], dtype="<f4"),
    "f8": np.array([1.5, -2.0], dtype="<f8"),
    "i1": np.array([100, -100], dtype="<i1"),
    "i2": np.array([30000, -30000], dtype="<i2"),
    "i4": np.array([2000000000, -2000000000], dtype="<i4"),
    "i8": np.array([2 ** 62, -(2 ** 62)], dtype="<i8"),
    "u1": np.array([200, 1], dtype="<u1"),
    "u2": np.array([60000, 1], dtype="<u2"),
    "u4": np.array([4000000000, 1], dtype="<u4"),
    "u8": np.array([2 ** 63 + 5, 1], dtype="<u8"),
}


def write(directory):
    np.savez(directory + "/numpy.npz",
             weights=np.arange(12, dtype=np.float32).reshape(3, 4) / np.float32(8) - 0.75,
             half=np.array([1.0, -2.0, 65504.0, 2.0 ** -24], dtype=np.float16),
             bytes8=np.array([[-128, 127], [5, -6], [0, 1]], dtype=np.int8),
             ints=np.arange(8, dtype=np.int32).reshape(2, 2, 2) * -3,
             vector=np.array([0.25, 0.5, 0.75], dtype=np.float32))
    np.savez(directory + "/bool.npz", flags=np.array([True, False]))
    np.savez(directory + "/fortran.npz", t=np.asfortranarray(np.arange(6, dtype=np.float32).reshape(2, 3)))
    np.savez(directory + "/big_endian.npz", b=np.array([1.0, 2.0], dtype=">f4"))
    np.savez_compressed(directory + "/compressed.npz", w=np.ones((2, 2), dtype=np.float32))
    np.savez(directory + "/types.npz", **TYPES)
    np.savez(directory + "/empty.npz", rows=np.zeros((0, 4), dtype=np.float32), flat=np.zeros((0,), dtype=np.int32),
             after=np.array([7], dtype=np.int8))
    # No elements, but an extent beyond the engine's signed 32-bit dimensions.
    np.savez(directory + "/wide.npz", w=np.zeros((0, 4294967295), dtype=np.float32))


def check(path):
    with np.load(path) as archive:
        got = {name: archive[name] for name in archive.files}
    want = expected_from_engine()
    if sorted(got) != sorted(want):
        print("members", sorted(got), "!=", sorted(want), file=sys.stderr)
        return 1
    for name, value in want.items():
        if got[name].dtype != value.dtype or got[name].shape != value.shape or not np.array_equal(got[name], value):
            print("member", name, repr(got[name]), "!=", repr(value), file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "write":
        write(sys.argv[2])
        sys.exit(0)
    sys.exit(check(sys.argv[2]))
