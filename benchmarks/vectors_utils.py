"""Cosine similarity and rank fusion against NumPy (its BLAS at full speed), faiss and plain
Python, in interleaved rounds; then the retrieval utilities (utils_bench.py).

Limits: the cosine batch reads its matrix once, so its limit is a plain C loop reading the
same buffer with one thread per processor (read_probe.c); fusion converts every (id, score)
pair, so its limit is a bare Python loop that only unpacks them; a single cosine is one
call, so its limit is a bare call of a builtin with the same two arguments.

The cosine targets (at least NumPy's D @ q, and 0.9 of the probe) are those of contiguous
matrices; the rows for other layouts (every other row of a matrix, column-major) show the
same contenders and limit without a target.

Each cosine contender starts on idle cores: NumPy's BLAS and faiss keep their threads
spinning for a while after a call, and on two cores the next contender would share them.

    PYTHONPATH=build python3 benchmarks/vectors_utils.py [--quick]
"""
import importlib.util
import operator
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import (blas_at_full_speed, blas_info, compare, interleaved, machine, markdown_table,  # noqa: E402
                     peer, read_probe_of)

if __name__ == "__main__":
    blas_at_full_speed()

import numpy as np  # noqa: E402

import morvane_native as mn  # noqa: E402

DIMENSIONS = 384


def py_rrf(lists, weights, k=60.0):
    fused = {}
    for lst, w in zip(lists, weights):
        for rank, (doc, _) in enumerate(lst):
            fused[doc] = fused.get(doc, 0.0) + w / (rank + k + 1)
    return sorted(fused.items(), key=lambda item: -item[1])


def unpack_pairs(lists):
    for lst in lists:
        for doc, score in lst:
            pass


def cosine_rows(label, docs, query, rounds, probe_bytes_of, targets=True):
    """Rows of one cosine batch. The targets are those of contiguous input; the other
    layouts are measured against the same contenders and limit, without one."""
    numpy_label = peer("numpy")
    fns = {
        "native": lambda: mn.cosine_similarity_batch(query, docs),
        "numpy": lambda: docs @ query,
        "numpy_norms": lambda: (docs @ query) / (np.linalg.norm(docs, axis=1) * np.linalg.norm(query)),
    }
    probe = read_probe_of(probe_bytes_of)
    limit = None
    if probe is not None:
        fns["probe"] = probe
        limit = ("probe", f"read probe, {os.cpu_count()} threads", 0.9 if targets else None)
    minimum = 1.0 if targets else None
    peers = [("numpy", f"{numpy_label} D @ q (no norms)", minimum, None),
             ("numpy_norms", f"{numpy_label} with norms", minimum, None)]
    try:
        import faiss

        normed = docs / np.linalg.norm(docs, axis=1, keepdims=True)
        index = faiss.IndexFlatIP(DIMENSIONS)
        index.add(np.ascontiguousarray(normed))
        del normed
        q = (query / np.linalg.norm(query)).reshape(1, -1)
        fns["faiss"] = lambda: index.search(q, 10)
        peers.append(("faiss", f"{peer('faiss', 'faiss-cpu')} IndexFlatIP (pre-normalised)", minimum, None))
    except ImportError:
        pass
    samples = interleaved(fns, rounds, repeat=3, settle=0.25)
    return compare(label, samples, peers, limit)


def run(quick=False):
    rng = np.random.default_rng(0)
    rounds = 3 if quick else 7
    out = []
    query = rng.standard_normal(DIMENSIONS, dtype=np.float32)
    sizes = [50_000] if quick else [200_000, 1_000_000]
    for rows in sizes:
        docs = rng.standard_normal((rows, DIMENSIONS), dtype=np.float32)
        out += cosine_rows(f"cosine_similarity_batch {rows}x{DIMENSIONS}", docs, query, rounds, docs)
        if rows == sizes[0]:
            # The other layouts the batch accepts, over the same number of bytes.
            wide = np.empty((2 * rows, DIMENSIONS), dtype=np.float32)
            wide[::2] = docs
            out += cosine_rows(f"cosine_similarity_batch {rows}x{DIMENSIONS}, every other row of a matrix",
                               wide[::2], query, rounds, docs, targets=False)
            del wide
            fortran = np.asfortranarray(docs)
            out += cosine_rows(f"cosine_similarity_batch {rows}x{DIMENSIONS}, column-major", fortran, query,
                               rounds, docs, targets=False)
            del fortran
        del docs

    a, b = rng.standard_normal(DIMENSIONS, dtype=np.float32), rng.standard_normal(DIMENSIONS, dtype=np.float32)
    n = 20_000 if quick else 100_000
    samples = interleaved({"native": lambda: mn.cosine_similarity(a, b), "numpy": lambda: np.dot(a, b),
                           "call": lambda: operator.is_(a, b)}, rounds, repeat=3, number=n)
    out += compare(f"cosine_similarity {DIMENSIONS}", samples,
                   [("numpy", f"{peer('numpy')} numpy.dot", 1 / 1.5, "within 1.5x (ratio >= 0.67)")],
                   ("call", "bare call of a builtin, same two arguments", None))

    pyrng = random.Random(0)
    for count, size, minimum in [(3, 1_000, 4.0), (2, 10_000, 4.0), (4, 500, 10.0)]:
        pool = [f"src/pkg_{pyrng.randrange(50)}/module_{i}.py:{pyrng.randrange(1, 2000)}" for i in range(2 * size)]
        lists = []
        for _ in range(count):
            scores = sorted((pyrng.random() for _ in range(size)), reverse=True)
            lists.append(list(zip(pyrng.sample(pool, size), scores)))
        weights = [1.0, 0.5, 2.0, 1.5][:count]
        number = max(1, 20_000 // (count * size))
        samples = interleaved({"native": lambda: mn.reciprocal_rank_fusion(lists),
                               "weighted": lambda: mn.reciprocal_rank_fusion_weighted(lists, weights),
                               "python": lambda: py_rrf(lists, [1.0] * count),
                               "python_weighted": lambda: py_rrf(lists, weights),
                               "unpack": lambda: unpack_pairs(lists)}, rounds, repeat=5, number=number)
        limit = ("unpack", "bare loop unpacking the pairs", None)
        out += compare(f"reciprocal_rank_fusion {count}x{size}", samples,
                       [("python", "pure Python (dict and sort)", minimum, None)], limit)
        out += compare(f"reciprocal_rank_fusion_weighted {count}x{size}", samples,
                       [("python_weighted", "pure Python (dict and sort)", minimum, None)], limit,
                       native="weighted")

    utils = os.path.join(os.path.dirname(os.path.abspath(__file__)), "utils_bench.py")
    spec = importlib.util.spec_from_file_location("utils_bench", utils)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    out.extend(module.run(quick))
    return out


if __name__ == "__main__":
    print(f"Machine: {machine()}\nNumPy's BLAS: {blas_info()}")
    print(markdown_table(run(quick="--quick" in sys.argv)))
