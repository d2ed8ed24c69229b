# The bench's upper bound: never below the optimum, whatever the split of the
# pair profits the subgradient steps reach, and the same from both text forms.
#   python3 -m unittest qkp_bound_test   (from algorithms/tests)
import itertools
import os
import random
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))
import qkp_bound  # noqa: E402


def random_instance(rng, n, density):
    own = [rng.randint(0, 100) if rng.random() < density else 0 for _ in range(n)]
    pairs = {(i, j): rng.randint(1, 100) for i in range(n) for j in range(i + 1, n) if rng.random() < density}
    weights = [rng.randint(1, 50) for _ in range(n)]
    capacity = rng.randint(1, sum(weights))
    return own, pairs, weights, capacity


def optimum(own, pairs, weights, capacity):
    n = len(weights)
    return max(sum(own[i] for i in chosen) + sum(pairs.get((i, j), 0) for i, j in itertools.combinations(chosen, 2))
               for k in range(n + 1) for chosen in itertools.combinations(range(n), k)
               if sum(weights[i] for i in chosen) <= capacity)


class BoundTests(unittest.TestCase):
    def test_never_below_the_optimum(self):
        rng = random.Random(28)
        for case in range(60):
            n, density = rng.randint(1, 11), rng.choice((0.1, 0.5, 1.0))
            own, pairs, weights, capacity = random_instance(rng, n, density)
            best = optimum(own, pairs, weights, capacity)
            graph = qkp_bound.Graph(own, pairs, weights, [capacity])
            # Aimed at the optimum, below it and at nothing: every split is a valid bound.
            for found, rounds in ((None, 0), (best, 60), (0, 60), (best // 2, 5)):
                with self.subTest(case=case, found=found, rounds=rounds):
                    self.assertGreaterEqual(qkp_bound.bound(graph, capacity, found, rounds), best)

    def test_both_text_forms_give_one_bound(self):
        rng = random.Random(5)
        own, pairs, weights, capacity = random_instance(rng, 9, 0.6)
        n = len(weights)
        triangle = "\n".join(" ".join(str(pairs.get((i, j), 0)) for j in range(i + 1, n)) for i in range(n - 1))
        standard = f"r_9_60_1\n{n}\n{' '.join(map(str, own))}\n{triangle}\n\n0\n{capacity}\n" \
                   f"{' '.join(map(str, weights))}\n\nComments\n"
        lines = [f"{i} {i} {v}.000000" for i, v in enumerate(own) if v] + \
                [f"{i} {j} {p}.000000" for (i, j), p in sorted(pairs.items())]
        graph = f"{n} {len(lines)} float\n" + "\n".join(lines) + f"\n{' '.join(map(str, weights))}\n1 {capacity}\n"
        with tempfile.TemporaryDirectory() as folder:
            paths = []
            for name, text in (("standard.txt", standard), ("graph.txt", graph)):
                paths.append(os.path.join(folder, name))
                with open(paths[-1], "w") as handle:
                    handle.write(text)
            found = optimum(own, pairs, weights, capacity)
            self.assertEqual(qkp_bound.instance_bound(paths[0], found),
                             qkp_bound.instance_bound(paths[1] + "#1", found))
            self.assertGreaterEqual(qkp_bound.instance_bound(paths[0], found), found)


if __name__ == "__main__":
    unittest.main()
