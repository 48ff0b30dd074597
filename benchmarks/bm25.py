"""BM25Engine against rank_bm25 (BM25Plus), bm25s and tantivy on real source code.

The corpus is the Python standard library's .py files cut into chunks of 50 lines; the
queries are three identifiers drawn from one chunk. Every implementation runs in its own
subprocess on the same data, so that peak memory (growth of the peak resident set over
the loaded corpus) is its own. Measured: index time including tokenization, and query
latency at top_k=50 (median over the queries, query tokenization included). A last row
checks that documents holding none of the query terms do not slow queries down: the
corpus is doubled with such documents and the median latency compared.

Each implementation's subprocess runs once per round, the rounds interleaved. Limits: the
index reads every byte of the corpus, so its limit is the byte-scan floor (one bytes.count
per chunk); a query has to hand its hits back, so its limit is a bare Python loop that
only unpacks the returned (document, score) pairs.

Run: PYTHONPATH=build python3 benchmarks/bm25.py [--quick]
Peers: pip install rank_bm25 bm25s tantivy
"""

import json
import os
import random
import re
import statistics
import subprocess
import sys
import sysconfig
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import best_time, byte_scan, compare, machine, markdown_table, peer, resident_peak_mb  # noqa: E402

CHUNK_LINES = 50
TOP_K = 50
IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]{2,}")
# Words the tantivy query parser reads as operators.
OPERATORS = {"AND", "OR", "NOT", "TO", "IN"}


def load_chunks(quick):
    root = sysconfig.get_paths()["stdlib"]
    paths = []
    for directory, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in ("site-packages", "__pycache__"))
        paths.extend(os.path.join(directory, f) for f in sorted(files) if f.endswith(".py"))
    if quick:
        paths = paths[::6]
    chunks = []
    for path in paths:
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.readlines()
        for start in range(0, len(lines), CHUNK_LINES):
            chunks.append("".join(lines[start:start + CHUNK_LINES]))
    return chunks


def make_queries(chunks, count):
    rng = random.Random(42)
    queries = []
    while len(queries) < count:
        words = sorted(set(IDENTIFIER.findall(rng.choice(chunks))) - OPERATORS)
        if len(words) >= 3:
            queries.append(" ".join(rng.sample(words, 3)))
    return queries


def filler_documents(chunks):
    """As many documents again, of similar lengths, over words no query contains."""
    rng = random.Random(7)
    vocabulary = [f"zzq{i}x" for i in range(50_000)]
    return [" ".join(rng.choices(vocabulary, k=max(1, len(c.split())))) for c in chunks]


def median_latency(search, queries):
    times = []
    for q in queries:
        start = time.perf_counter()
        search(q)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


# ---------------------------------------------------------------------------------------
# One implementation per subprocess: build(chunks) -> search(query)


def build_native(chunks):
    import morvane_native

    engine = morvane_native.BM25Engine(k1=1.5, b=0.75, delta=1.0)
    engine.index(chunks)
    return lambda q: engine.score(q, top_k=TOP_K)


def build_bm25s(chunks):
    import bm25s

    retriever = bm25s.BM25(method="bm25+", k1=1.5, b=0.75, delta=1.0)
    retriever.index(bm25s.tokenize(chunks, stopwords=None, show_progress=False), show_progress=False)

    def search(q):
        tokens = bm25s.tokenize([q], stopwords=None, return_ids=False, show_progress=False)
        return retriever.retrieve(tokens, k=TOP_K, show_progress=False)

    return search


def build_rank_bm25(chunks):
    import numpy as np
    from rank_bm25 import BM25Plus

    word = re.compile(r"\w+")
    model = BM25Plus([word.findall(c.lower()) for c in chunks], k1=1.5, b=0.75, delta=1.0)

    def search(q):
        scores = model.get_scores(word.findall(q.lower()))
        top = np.argpartition(-scores, TOP_K)[:TOP_K]
        return top[np.argsort(-scores[top], kind="stable")]

    return search


def build_tantivy(chunks):
    import tantivy

    builder = tantivy.SchemaBuilder()
    builder.add_text_field("body", stored=False)
    index = tantivy.Index(builder.build())
    writer = index.writer()
    for c in chunks:
        writer.add_document(tantivy.Document(body=c))
    writer.commit()
    writer.wait_merging_threads()
    index.reload()
    searcher = index.searcher()
    return lambda q: searcher.search(index.parse_query(q, ["body"]), TOP_K).hits


BUILDERS = {
    "morvane_native": build_native,
    "bm25s": build_bm25s,
    "rank_bm25": build_rank_bm25,
    "tantivy": build_tantivy,
}


def worker(name, quick):
    chunks = load_chunks(quick)
    queries = make_queries(chunks, 100 if quick else 400)
    if name == "rank_bm25":
        queries = queries[: 15 if quick else 40]  # each query scans every document in Python
    extra = filler_documents(chunks) if name == "morvane_native" else None
    BUILDERS[name](["warm up the imports"])
    base_mb = resident_peak_mb()
    start = time.perf_counter()
    search = BUILDERS[name](chunks)
    index_s = time.perf_counter() - start
    search(queries[0])
    result = {
        "docs": len(chunks),
        "index_s": index_s,
        "query_s": median_latency(search, queries),
        "peak_mb": resident_peak_mb() - base_mb,
    }
    if extra is not None:
        result["scan_s"] = best_time(byte_scan([c.encode() for c in chunks]), repeat=3)
        hits = [search(q) for q in queries]
        result["unpack_s"] = median_latency(lambda i: unpack_hits(hits[i]), range(len(hits)))
        del search
        doubled = build_native(chunks + extra)
        doubled(queries[0])
        result["query_doubled_s"] = median_latency(doubled, queries)
    print(json.dumps(result))


def unpack_hits(hits):
    for document, score in hits:
        pass


def measure(name, quick):
    command = [sys.executable, os.path.abspath(__file__), "--worker", name] + (["--quick"] if quick else [])
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


# ---------------------------------------------------------------------------------------


PEERS = {"bm25s": "bm25s", "rank_bm25": "rank-bm25", "tantivy": "tantivy"}


def run(quick: bool = False) -> list[dict]:
    names = ["morvane_native", *PEERS]
    rounds = 1 if quick else 3
    runs = {name: [] for name in names}
    for r in range(rounds):
        for name in names[r % len(names):] + names[: r % len(names)]:
            runs[name].append(measure(name, quick))
    native = runs["morvane_native"]
    docs = native[0]["docs"]
    peak = {name: statistics.median(x["peak_mb"] for x in results) for name, results in runs.items()}

    def samples(field):
        out = {name: [x[field] for x in results] for name, results in runs.items()}
        out.update(scan=[x["scan_s"] for x in native], unpack=[x["unpack_s"] for x in native],
                   doubled=[x["query_doubled_s"] for x in native])
        return out

    index_targets = {"bm25s": (5.0, None), "rank_bm25": (None, "(none)"), "tantivy": (None, "(none)")}
    query_targets = {"bm25s": (5.0, None), "rank_bm25": (100.0, None), "tantivy": (1.0, "> 1x")}
    index, query = samples("index_s"), samples("query_s")
    rows = []
    for name, distribution in PEERS.items():
        rows += compare(f"index {docs} chunks (tokenization included)", index,
                        [(name, peer(name, distribution), *index_targets[name])],
                        ("scan", "byte-scan floor (bytes.count)", None), native="morvane_native",
                        native_peak_mb=peak["morvane_native"], peer_peak_mb=peak[name])
    for name, distribution in PEERS.items():
        rows += compare(f"query latency, top_k={TOP_K} (median)", query,
                        [(name, peer(name, distribution), *query_targets[name])],
                        ("unpack", "bare loop unpacking the hits", None), native="morvane_native")
    rows += compare(f"query latency with {docs} more docs holding no query term", query,
                    [("morvane_native", "morvane_native, base corpus", 1 / 1.3, "> 0.77 (slowdown < 1.3x)")],
                    ("unpack", "bare loop unpacking the hits", None), native="doubled")
    return rows


if __name__ == "__main__":
    args = sys.argv[1:]
    if "--worker" in args:
        worker(args[args.index("--worker") + 1], "--quick" in args)
    else:
        print(f"Machine: {machine()}")
        print(markdown_table(run(quick="--quick" in args)))
