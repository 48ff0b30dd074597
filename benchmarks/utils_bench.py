"""Retrieval utilities against their Python counterparts, on the same data in interleaved
rounds.

Limits: hashing is set against hashlib over bytes encoded beforehand (the digest alone);
Jaccard similarity and MMR read every text once, so their limit touches every byte of the
texts (str.count); the texts for Jaccard are 50-line chunks of the standard library.

    PYTHONPATH=build python3 benchmarks/utils_bench.py [--quick]
"""

import hashlib
import math
import os
import random
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import compare, interleaved, machine, markdown_table, stdlib_sources  # noqa: E402

import morvane_native as mn  # noqa: E402

WHITE_SPACE = "\t\n\x0b\x0c\r \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000"
WORD = re.compile("[^" + WHITE_SPACE + "]+")
CHUNK_LINES = 50


# ---------------------------------------------------------------------------------------
# Straightforward Python versions of the same rules


def py_hash(content):
    return hashlib.sha256(content.encode()).hexdigest()[:16]


def py_jaccard_batch(query, texts):
    # str.split() is the fastest word split in pure Python; it also cuts at the separator
    # controls \x1c-\x1f, which are not white space here, and which real chunks lack.
    q = set(query.split())
    out = []
    for text in texts:
        words = set(text.split())
        if not q and not words:
            out.append(1.0)
            continue
        common = len(q & words)
        out.append(common / (len(q) + len(words) - common))
    return out


def py_mmr(scores, contents, target_count, lam=0.7):
    n = len(scores)
    if n == 0 or target_count == 0:
        return []
    lam = min(max(lam, 0.0), 1.0)
    sets = [set(WORD.findall(c)) for c in contents]
    k = min(target_count, n)
    selected, chosen = [0], {0}
    while len(selected) < k:
        best, best_i = -math.inf, None
        for i in range(n):
            if i in chosen:
                continue
            si, m = sets[i], 0.0
            for j in selected:
                sj = sets[j]
                common = len(si & sj)
                d = len(si) + len(sj) - common
                m = max(m, common / d if d > 0 else 0.0)
                if m >= 1.0:
                    break
            value = (1.0 - m) * (1.0 - lam) + scores[i] * lam
            if value > best:
                best, best_i = value, i
        if best_i is None:
            break
        selected.append(best_i)
        chosen.add(best_i)
    return selected


# ---------------------------------------------------------------------------------------
# Data


def code_like_texts(rng, count, words_per_text):
    vocabulary = [f"{rng.choice(['get', 'set', 'load', 'parse', 'node', 'user', 'db'])}_{i}" for i in range(3000)]
    weights = [1 / (rank + 1) for rank in range(len(vocabulary))]  # a few words are common
    texts = []
    for _ in range(count):
        if texts and rng.random() < 0.2:  # near-duplicates, as hybrid retrieval returns them
            words = rng.choice(texts).split()
            words[rng.randrange(len(words))] = rng.choice(vocabulary)
        else:
            words = rng.choices(vocabulary, weights, k=rng.randint(*words_per_text))
        texts.append(" ".join(words))
    return texts


def stdlib_chunks(count):
    """The first `count` 50-line chunks of the standard library's sources."""
    chunks = []
    for _, text in stdlib_sources():
        lines = text.splitlines(keepends=True)
        for start in range(0, len(lines), CHUNK_LINES):
            chunks.append("".join(lines[start:start + CHUNK_LINES]))
            if len(chunks) >= count:
                return chunks
    return chunks


def scan_texts(texts):
    for text in texts:
        text.count("\n")


def run(quick: bool = False) -> list[dict]:
    rng = random.Random(7)
    rounds = 3 if quick else 7
    rows = []

    for label, text, inner in [("1 MiB", "x" * (1 << 20), 5 if quick else 20), ("100 bytes", "y" * 100, 20_000)]:
        assert mn.compute_file_hash(text) == py_hash(text)
        encoded = text.encode()
        samples = interleaved({"native": lambda: mn.compute_file_hash(text), "python": lambda: py_hash(text),
                               "digest": lambda: hashlib.sha256(encoded).digest()}, rounds, repeat=3, number=inner)
        rows += compare(f"compute_file_hash, {label}", samples,
                        [("python", "hashlib.sha256(s.encode()).hexdigest()[:16]", 1.0, None)],
                        ("digest", "hashlib digest of bytes encoded beforehand", None))

    texts = stdlib_chunks(1_000 if quick else 5_000)
    query = texts[len(texts) // 2]
    assert mn.jaccard_similarity_batch(query, texts) == py_jaccard_batch(query, texts)
    samples = interleaved({"native": lambda: mn.jaccard_similarity_batch(query, texts),
                           "python": lambda: py_jaccard_batch(query, texts),
                           "scan": lambda: scan_texts(texts)}, rounds, repeat=3)
    rows += compare(f"jaccard_similarity_batch, {len(texts):,} standard-library chunks of {CHUNK_LINES} lines",
                    samples, [("python", "pure Python (str.split, sets)", 10.0, None)],
                    ("scan", "byte scan of the texts (str.count)", None))

    contents = code_like_texts(rng, 1000, (30, 60))
    scores = sorted((rng.random() for _ in contents), reverse=True)
    assert len(mn.mmr_select_indices(scores, contents, 50)) == 50
    samples = interleaved({"native": lambda: mn.mmr_select_indices(scores, contents, 50),
                           "python": lambda: py_mmr(scores, contents, 50),
                           "scan": lambda: scan_texts(contents)}, 2 if quick else 3)
    rows += compare("mmr_select_indices, 1,000 items, 50 selected", samples,
                    [("python", "pure Python (sets)", 10.0, None)],
                    ("scan", "byte scan of the texts (str.count)", None))
    return rows


if __name__ == "__main__":
    print(f"Machine: {machine()}")
    print(markdown_table(run(quick="--quick" in sys.argv)))
