"""Copy-teaching pairs: what is shared is replaced alike on both sides, and nothing else changes."""

import os
import re
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(ROOT, "tools", "models"))

from qnmodels import augment as A, evaluation as V  # noqa: E402


class CopyPairsTest(unittest.TestCase):
    PAIRS = [
        ("Version 5.0 of 2026 uses port 80", "Version 5.0 von 2026 nutzt Port 80"),
        ("Page 12 of 123", "Seite 12 von 123"),
        ("See systemd(1) and /etc/fstab", "Siehe systemd(1) und /etc/fstab"),
        ("Open the StarWriter file", "Die StarWriter-Datei öffnen"),  # no shared token: StarWriter-Datei
        ("Open the file", "Datei öffnen"),
        ("1st place", "erster Platz"),  # the number is not on both sides
    ]

    def test_shared_parts_found(self):
        cases = [  # (pair index, shared numbers, shared tokens)
            (0, ["5", "0", "2026", "80"], []),
            (1, ["12", "123"], []),
            (2, ["1"], ["/etc/fstab"]),
            (3, [], []),
            (4, [], []),
            (5, [], []),
        ]
        for i, numbers, toks in cases:
            s, t = self.PAIRS[i]
            with self.subTest(source=s):
                self.assertEqual(A.shared_numbers(s, t), numbers)
                self.assertEqual(A.shared_tokens(s, t), toks)

    def test_copies_replace_alike_on_both_sides(self):
        out = A.copy_pairs(self.PAIRS, 3, seed=5)
        self.assertEqual(len(out), 9)  # three copies of each of the three pairs that share something
        for s, t in out:
            with self.subTest(source=s, target=t):
                # the words around the replaced parts are those of one of the originals
                shape = lambda x: re.sub(r"[0-9]+", "#", re.sub(r"/\w+/\w+", "/p", x))
                self.assertIn((shape(s), shape(t)), {(shape(a), shape(b)) for a, b in self.PAIRS[:3]})
                # every number and verbatim token of the source reaches the target unchanged
                self.assertFalse(V.digit_groups(s) - V.digit_groups(t))
                self.assertNotIn((s, t), self.PAIRS)
        # 12 and 123 get their own replacements: one group is never rewritten inside another
        self.assertEqual(A._replace("Page 12 of 123", {"12": "7"}, True), "Page 7 of 123")
        for s, t in out:
            if s.startswith("Page"):
                a, b = re.findall(r"[0-9]+", s)
                self.assertEqual(re.findall(r"[0-9]+", t), [a, b])
                self.assertNotEqual(a, b)

    def test_new_numbers_often_repeat_a_digit(self):
        import random

        rng = random.Random(3)
        olds = ["1993", "80", "123456", "07", "5"]
        news = [(old, A._new_number(rng, old, 0.4)) for _ in range(400) for old in olds]
        for old, new in news:
            self.assertRegex(new, r"^[0-9]+$")
            self.assertNotEqual(new, old)
            if not old.startswith("0") and len(new) > 1:
                self.assertNotEqual(new[0], "0")
        runs = [bool(re.search(r"(.)\1", new)) for old, new in news if len(new) >= 3]
        # well above the third or so that independent digits give
        self.assertGreater(sum(runs) / len(runs), 0.5)

    def test_deterministic_and_off(self):
        self.assertEqual(A.copy_pairs(self.PAIRS, 2, seed=9), A.copy_pairs(self.PAIRS, 2, seed=9))
        self.assertNotEqual(A.copy_pairs(self.PAIRS, 2, seed=9), A.copy_pairs(self.PAIRS, 2, seed=10))
        self.assertEqual(A.copy_pairs(self.PAIRS, 0, seed=9), [])


if __name__ == "__main__":
    unittest.main()
