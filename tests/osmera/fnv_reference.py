"""Prints the cache key of a segment (model id, then token ids) and its slot among the given
number of slots, computed as a plain FNV-1a walk: `fnv_reference.py slots model token...`."""
import sys

MASK = (1 << 64) - 1


def fnv1a(value):
    h = 0xCBF29CE484222325
    for i in range(8):
        h ^= (value >> (8 * i)) & 0xFF
        h = (h * 0x100000001B3) & MASK
    return h


def main():
    slots = int(sys.argv[1])
    seed = int(sys.argv[2])
    for token in sys.argv[3:]:
        h = fnv1a(int(token))
        seed ^= (h + 0x9E3779B9 + ((seed << 6) & MASK) + (seed >> 2)) & MASK
    print(seed, fnv1a(seed) % slots)


if __name__ == "__main__":
    main()
