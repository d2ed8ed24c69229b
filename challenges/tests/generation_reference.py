#!/usr/bin/env python3
# An independent transcription of the seeded random source and of instance
# generation, checked entry for entry against the library's output.
#   generation_reference.py <path to knapsack_instance>
import hashlib
import json
import subprocess
import sys

MASK64 = (1 << 64) - 1


def rotl(x, k):
    return ((x << k) | (x >> (64 - k))) & MASK64


class Random:
    def __init__(self, seed):
        if not any(seed):
            x = 0
            words = []
            for _ in range(4):
                x = (x + 0x9E3779B97F4A7C15) & MASK64
                z = x
                z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
                z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
                words.append(z ^ (z >> 31))
            self.s = words
        else:
            self.s = [int.from_bytes(seed[8 * k:8 * k + 8], "little") for k in range(4)]

    def next64(self):
        s = self.s
        result = (rotl((s[0] + s[3]) & MASK64, 23) + s[0]) & MASK64
        t = (s[1] << 17) & MASK64
        s[2] ^= s[0]
        s[3] ^= s[1]
        s[1] ^= s[2]
        s[0] ^= s[3]
        s[2] ^= t
        s[3] = rotl(s[3], 45)
        return result

    def next32(self):
        return self.next64() >> 32

    def between(self, low, high):
        span = (high - low + 1) & 0xFFFFFFFF
        if span == 0:
            return self.next32()
        lz = 32 - span.bit_length()
        zone = ((span << lz) - 1) & 0xFFFFFFFF
        while True:
            m = self.next32() * span
            if (m & 0xFFFFFFFF) <= zone:
                return (low + (m >> 32)) & 0xFFFFFFFF

    def chance(self, p):
        if p == 1.0:
            return True
        threshold = min(int(p * 2.0 ** 64), MASK64)
        if threshold == MASK64:
            return True
        return self.next64() < threshold


def generate(seed, n, percent):
    rng = Random(seed)
    weights = [rng.between(1, 50) for _ in range(n)]
    p = percent / 100.0
    values = [rng.between(1, 100) if rng.chance(p) else 0 for _ in range(n)]
    pairs = [[0] * n for _ in range(n)]
    for i in range(n):
        for j in range(i + 1, n):
            v = rng.between(1, 100) if rng.chance(p) else 0
            pairs[i][j] = v
            pairs[j][i] = v
    return {
        "seed": seed.hex(),
        "item_count": n,
        "weights": weights,
        "values": values,
        "pair_values": pairs,
        "max_weight": (sum(weights) & 0xFFFFFFFF) // 2,
    }


def cases():
    seeds = [bytes(32), bytes(range(32)), bytes([1] + [0] * 31)]
    seeds += [hashlib.sha256(b"zun knapsack %d" % k).digest() for k in range(9)]
    tracks = [(0, 50), (1, 0), (1, 100), (2, 37), (4, 50), (7, 1), (16, 99),
              (33, 25), (64, 0), (64, 100), (150, 50), (257, 73)]
    for k, seed in enumerate(seeds):
        for n, percent in tracks[k % 4::4]:
            yield seed, n, percent


def main():
    tool = sys.argv[1]
    failures = 0
    count = 0
    for seed, n, percent in cases():
        count += 1
        track = "item_count=%d,nonzero_percent=%d" % (n, percent)
        out = subprocess.run([tool, seed.hex(), track], capture_output=True, text=True, check=True)
        if json.loads(out.stdout) != generate(seed, n, percent):
            failures += 1
            print("MISMATCH seed=%s track=%s" % (seed.hex(), track))
    print("%d of %d instances match" % (count - failures, count))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
