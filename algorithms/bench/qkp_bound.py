"""Upper bounds on QKP instances, for the bench to print beside each result.

The bound splits each pair's profit between its two items: a packing's value is
  sum over packed i of (p_i + 1/2 * sum over packed j != i of p_ij),
and the packed j beside a packed i weigh at most C - w_i together. So item i is
worth at most c_i = p_i + 1/2 * (the best fractional knapsack of row i's
positive profits in capacity C - w_i), and the best fractional knapsack of the
c_i in capacity C bounds every packing (negative pair profits only lower a
packing's value, so they are left out of the rows). Every row is sorted once
per graph, so a file's capacities cost a pass each.

Both text forms the bench reads: the standard one (a name, n, the own profits,
the upper triangle, a blank line, 0, the capacity, the weights) and the large
set's graph form ("n m type", then "i j u" lines, the weights, the capacities),
which `path#k` picks a capacity of.
"""

import functools
import heapq
import math


class Graph:
    """Own profits, weights, capacities, and the positive pair profits as pairs (i, j, p) with i < j."""

    def __init__(self, own, pairs, weights, capacities):
        self.own, self.weights, self.capacities = own, weights, capacities
        self.pairs = [(i, j, p) for (i, j), p in sorted(pairs.items()) if p > 0]
        # Each item's pairs by index into self.pairs.
        self.incident = [[] for _ in weights]
        for k, (i, j, _) in enumerate(self.pairs):
            self.incident[i].append(k)
            self.incident[j].append(k)


def _fractional(entries, capacity):
    """The best fractional knapsack of (value, weight, key) entries: its value and {key: share taken}."""
    entries = [e for e in entries if e[0] > 0 and e[1] <= capacity]
    if sum(e[1] for e in entries) <= capacity:
        return sum(e[0] for e in entries), {e[2]: 1.0 for e in entries}
    ratio = _ratio
    # Most rows fill their room with a few of their best entries: those alone are sorted when they do.
    best = heapq.nlargest(64, entries, key=ratio)
    if sum(e[1] for e in best) > capacity:
        entries = best
    else:
        entries.sort(key=ratio, reverse=True)
    total, room, taken = 0.0, capacity, {}
    for value, weight, key in entries:
        if weight <= room:
            total += value
            room -= weight
            taken[key] = 1.0
        else:
            total += value * room / weight
            taken[key] = room / weight
            break
    return total, taken


def _ratio(entry):
    return math.inf if entry[1] == 0 else entry[0] / entry[1]


def _evaluate(graph, capacity, share):
    """The bound for pair shares share[k] (item i's part of pair k = (i, j, p); j gets p - share[k]).

    Returns the bound, the outer shares x and each packed item's inner shares y[i]."""
    weights, pairs = graph.weights, graph.pairs
    worth, inner = [], {}
    for i, incident in enumerate(graph.incident):
        if weights[i] > capacity:
            continue
        room = capacity - weights[i]
        entries = []
        for k in incident:
            a, b, p = pairs[k]
            other, part = (b, share[k]) if a == i else (a, p - share[k])
            entries.append((part, weights[other], other))
        partners, taken = _fractional(entries, room)
        inner[i] = taken
        worth.append((graph.own[i] + partners, weights[i], i))
    total, outer = _fractional(worth, capacity)
    return total, outer, inner


def bound(graph, capacity, found=None, rounds=40):
    """Splits every pair's profit between its items, item i's part s_ik, so that a packing is worth
    sum over packed i of (p_i + sum over packed partners of s_ik); item i is then worth at most p_i plus
    the best fractional knapsack of its parts in C - w_i, and the best fractional knapsack of those worths
    bounds every packing. Even shares give the classic upper-plane bound; subgradient steps on the shares
    (towards `found`, a packing's value, as a target) lower it."""
    pairs = graph.pairs
    share = [p / 2 for _, _, p in pairs]
    best, outer, inner = _evaluate(graph, capacity, share)
    target = found if found is not None else 0
    step = 1.0
    since_better = 0
    for _ in range(rounds):
        # The subgradient of pair k: x_i y_i[j] - x_j y_j[i]; a pair that i counts on more than j does
        # moves its profit towards j.
        gradient = {}
        for i, x in outer.items():
            for k in graph.incident[i]:
                a, b, _ = pairs[k]
                other = b if a == i else a
                y = inner.get(i, {}).get(other, 0.0)
                if y:
                    gradient[k] = gradient.get(k, 0.0) + (x * y if a == i else -x * y)
        norm = sum(g * g for g in gradient.values())
        if norm == 0 or best <= target:
            break
        t = step * (best - target) / norm
        for k, g in gradient.items():
            share[k] = min(pairs[k][2], max(0.0, share[k] - t * g))
        value, outer, inner = _evaluate(graph, capacity, share)
        if value < best - 1e-9:
            best, since_better = value, 0
        else:
            since_better += 1
            if since_better >= 3:
                step, since_better = step / 2, 0
    # Floating sums of whole numbers: a hair of slack before rounding down.
    return math.floor(best + 1e-6)


def _read_standard(text):
    words = text.split()
    n = int(words[1])
    own = [int(w) for w in words[2:2 + n]]
    at = 2 + n
    pairs = {}
    for i in range(n - 1):
        for j in range(i + 1, n):
            if words[at] != "0":
                pairs[(i, j)] = int(words[at])
            at += 1
    capacity = int(words[at + 1])
    weights = [int(w) for w in words[at + 2:at + 2 + n]]
    return Graph(own, pairs, weights, [capacity])


def _read_graph(text):
    lines = text.splitlines()
    n, m = (int(w) for w in lines[0].split()[:2])
    own = [0] * n
    pairs = {}
    for line in lines[1:m + 1]:
        i, j, u = line.split()
        i, j, u = int(i), int(j), int(float(u))
        if i == j:
            own[i] += u
        else:
            key = (min(i, j), max(i, j))
            pairs[key] = pairs.get(key, 0) + u
    weights = [int(w) for w in lines[m + 1].split()]
    capacities = [int(w) for w in lines[m + 2].split()]
    return Graph(own, pairs, weights, capacities)


@functools.lru_cache(maxsize=8)
def _graph(path):
    with open(path) as handle:
        text = handle.read()
    first = text.split("\n", 1)[0].split()
    return _read_graph(text) if len(first) == 3 and first[0].isdigit() else _read_standard(text)


def instance_bound(argument, found=None, rounds=40):
    """The bound of what `zun run --instance` names: a file, or file#k for its k-th capacity."""
    path, _, index = argument.partition("#")
    graph = _graph(path)
    return bound(graph, graph.capacities[int(index or 0)], found, rounds)
