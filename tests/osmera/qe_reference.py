"""Writes a quality-estimation model with Python's struct and prints the float32 numpy scores of
the feature rows given on the command line (four numbers per row)."""
import struct
import sys

import numpy as np

STDS = [0.5, 1.25, 2.0, 0.75]
MEANS = [-0.8, -1.5, 1.6, -0.9]
COEFFICIENTS = [0.9, 0.35, -0.2, 1.1]
INTERCEPT = -0.4


def main():
    path = sys.argv[1]
    with open(path, "wb") as out:
        out.write(struct.pack("<QQ", 0x78CC336F1D54B180, 4))
        out.write(struct.pack("<4f", *STDS))
        out.write(struct.pack("<4f", *MEANS))
        out.write(struct.pack("<4f", *COEFFICIENTS))
        out.write(struct.pack("<f", INTERCEPT))
    f32 = np.float32
    stds = np.array(STDS, dtype=f32)
    means = np.array(MEANS, dtype=f32)
    scaled = np.array(COEFFICIENTS, dtype=f32) / stds
    offset = f32(0)
    for i in range(4):
        offset = f32(scaled[i] * means[i] + offset)
    values = [f32(float(v)) for v in sys.argv[2:]]
    for r in range(0, len(values), 4):
        dot = f32(0)
        for c in range(4):
            dot = f32(dot + f32(scaled[c] * values[r + c]))
        z = f32(f32(dot - offset) + f32(INTERCEPT))
        score = np.log(f32(1) - f32(1) / (np.exp(-z) + f32(1)))
        print(repr(float(score)))


if __name__ == "__main__":
    main()
