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

import fractions
import functools
import math


class Graph:
    """Own profits, weights, capacities, and each item's row as (profit / weight of j, profit, j)."""

    def __init__(self, own, pairs, weights, capacities):
        n = len(weights)
        self.own, self.weights, self.capacities = own, weights, capacities
        rows = [[] for _ in range(n)]
        for (i, j), profit in pairs.items():
            if profit > 0:
                rows[i].append(j)
                rows[j].append(i)
        pair = pairs.get
        self.rows = []
        for i, row in enumerate(rows):
            entries = [(pair((min(i, j), max(i, j))), j) for j in row]
            # Best profit per unit of weight first; weightless partners lead.
            entries.sort(key=lambda e: (-math.inf if weights[e[1]] == 0 else -e[0] / weights[e[1]]))
            self.rows.append(entries)


def _fractional(entries, weight_of, capacity):
    """The best fractional knapsack of (value, key) entries sorted by value per unit of weight."""
    total, room = fractions.Fraction(0), capacity
    for value, key in entries:
        weight = weight_of(key)
        if weight <= room:
            total += value
            room -= weight
        else:
            total += fractions.Fraction(value * room, weight)
            break
    return total


def bound(graph, capacity):
    weights = graph.weights
    worth = []
    for i, row in enumerate(graph.rows):
        if weights[i] > capacity:
            continue
        room = capacity - weights[i]
        partners = _fractional([e for e in row if weights[e[1]] <= room], weights.__getitem__, room)
        value = graph.own[i] + partners / 2
        if value > 0:
            worth.append((value, i))
    worth.sort(key=lambda e: (-math.inf if weights[e[1]] == 0 else -e[0] / weights[e[1]]))
    return math.floor(_fractional(worth, weights.__getitem__, capacity))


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


def instance_bound(argument):
    """The bound of what `zun run --instance` names: a file, or file#k for its k-th capacity."""
    path, _, index = argument.partition("#")
    graph = _graph(path)
    return bound(graph, graph.capacities[int(index or 0)])
