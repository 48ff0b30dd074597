"""BM25Engine against rank_bm25 (BM25Plus), bm25s and tantivy on real source code.

The corpus is the Python standard library's .py files cut into chunks of 50 lines; the
queries are three identifiers drawn from one chunk. Every implementation runs in its own
subprocess on the same data, so that peak memory (growth of the peak resident set over
the loaded corpus) is its own. Measured: index time including tokenization, and query
latency at top_k=50 (median over the queries, query tokenization included). A last row
checks that documents holding none of the query terms do not slow queries down: the
corpus is doubled with such documents and the median latency compared.

A second part scales the corpus: the JavaScript sources of npm, cut the same way and
replicated 1x, 2x, 4x and 8x, where every word of nine or more characters gets a suffix
per copy (rare words stay rare as the corpus grows, common short words get longer postings
lists). Per scale and per implementation, in its own subprocess: index time, retained
memory per token (resident set after indexing, less the resident set before), query median
and 95th percentile at top_k=10 and top_k=50, and save and load times where the library
has them. Last, a sharded index on a local Dask cluster (morvane_cluster) against one
engine over the same corpus, with the cluster's overhead per query, one query per call and
many queries in one batch_score call.

Each subprocess is run three times, the implementations in turn (A B C, A B C, ...); a
row's ratio is the median of the per-round ratios, with their range.

Run: PYTHONPATH=build python3 benchmarks/bm25.py [--quick]
Peers: pip install rank_bm25 bm25s tantivy distributed
"""

import gc
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import fmt_s, resident_peak_mb  # noqa: E402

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
    return chunks_of(paths)


def chunks_of(paths):
    """The files cut into chunks of CHUNK_LINES lines."""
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
        "query_s": latencies(search, queries)[0],
        "peak_mb": resident_peak_mb() - base_mb,
    }
    if extra is not None:
        del search
        doubled = build_native(chunks + extra)
        doubled(queries[0])
        result["query_doubled_s"] = latencies(doubled, queries)[0]
    print(json.dumps(result))


def measure(name, quick, *extra):
    command = [sys.executable, os.path.abspath(__file__), "--worker", name, *map(str, extra)]
    command += ["--quick"] if quick else []
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


ROUNDS = 3
QUICK_ROUNDS = 1


def measure_rounds(keys, quick):
    """Every (name, *extra) key measured in its own subprocess, the keys in turn, round after
    round: {key: [result of each round]}."""
    results = {key: [] for key in keys}
    for _ in range(QUICK_ROUNDS if quick else ROUNDS):
        for key in keys:
            results[key].append(measure(key[0], quick, *key[1:]))
    return results


def field(results, name):
    """The figure `name` of each round."""
    return [r[name] for r in results]


# ---------------------------------------------------------------------------------------
# Scaling: the JavaScript corpus replicated


JS_ROOT = "/usr/lib/node_modules/npm"
LONG_WORD = re.compile(r"[A-Za-z_$][A-Za-z0-9_$]{8,}")
SCALES = (1, 2, 4, 8)
QUICK_SCALES = (1, 2)


def js_chunks():
    paths = []
    for directory, dirs, files in os.walk(JS_ROOT):
        dirs.sort()
        paths.extend(os.path.join(directory, f) for f in sorted(files) if f.endswith(".js"))
    return chunks_of(paths)


def replicated(chunks, copies):
    out = list(chunks)
    for copy in range(1, copies):
        out += [LONG_WORD.sub(lambda m: f"{m.group(0)}q{copy}", c) for c in chunks]
    return out


def resident_bytes():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:")) * 1024


def latencies(search, queries):
    times = []
    for q in queries:
        start = time.perf_counter()
        search(q)
        times.append(time.perf_counter() - start)
    times.sort()
    return statistics.median(times), times[min(len(times) - 1, int(0.95 * len(times)))]


def timed(fn):
    start = time.perf_counter()
    value = fn()
    return time.perf_counter() - start, value


class NativeScaled:
    def build(self, chunks):
        import morvane_native

        self.engine = morvane_native.BM25Engine(k1=1.5, b=0.75, delta=1.0)
        self.engine.index(chunks)
        return lambda q, k: self.engine.score(q, top_k=k)

    def tokens(self):
        stats = self.engine.get_stats()
        return round(stats["num_docs"] * stats["avg_doc_length"])

    def save_load(self, directory):
        import morvane_native

        path = os.path.join(directory, "engine.bm25")
        save_s, _ = timed(lambda: self.engine.save(path))
        load_s, _ = min((timed(lambda: morvane_native.BM25Engine.load(path)) for _ in range(5)), key=lambda t: t[0])
        return save_s, load_s


class TantivyScaled:
    def build(self, chunks, path=None):
        import tantivy

        builder = tantivy.SchemaBuilder()
        builder.add_text_field("body", stored=False)
        self.schema = builder.build()
        self.index = tantivy.Index(self.schema, path=path)
        writer = self.index.writer()
        for c in chunks:
            writer.add_document(tantivy.Document(body=c))
        writer.commit()
        writer.wait_merging_threads()
        self.index.reload()
        searcher = self.index.searcher()
        return lambda q, k: searcher.search(self.index.parse_query(q, ["body"]), k).hits

    def save_load(self, directory, chunks):
        import tantivy

        # Its index lives in a directory from the start: indexing there is its save.
        save_s, _ = timed(lambda: TantivyScaled().build(chunks, path=directory))

        def load():
            index = tantivy.Index.open(directory)
            index.reload()
            return index.searcher()

        load_s, _ = min((timed(load) for _ in range(5)), key=lambda t: t[0])
        return save_s, load_s


class Bm25sScaled:
    def build(self, chunks):
        import bm25s

        self.retriever = bm25s.BM25(method="bm25+", k1=1.5, b=0.75, delta=1.0)
        self.retriever.index(bm25s.tokenize(chunks, stopwords=None, show_progress=False), show_progress=False)

        def search(q, k):
            tokens = bm25s.tokenize([q], stopwords=None, return_ids=False, show_progress=False)
            return self.retriever.retrieve(tokens, k=k, show_progress=False)

        return search

    def save_load(self, directory):
        import bm25s

        save_s, _ = timed(lambda: self.retriever.save(directory))
        load_s, _ = min((timed(lambda: bm25s.BM25.load(directory)) for _ in range(3)), key=lambda t: t[0])
        return save_s, load_s


SCALED = {"morvane_native": NativeScaled, "tantivy": TantivyScaled, "bm25s": Bm25sScaled}


def scaling_worker(name, copies, quick):
    base = js_chunks()
    chunks = replicated(base, copies)
    queries = make_queries(base, 100 if quick else 300)
    implementation = SCALED[name]()
    SCALED[name]().build(["warm up the imports"])("warm", 1)
    gc.collect()
    before = resident_bytes()
    index_s, search = timed(lambda: implementation.build(chunks))
    search(queries[0], 10)
    gc.collect()
    result = {"docs": len(chunks), "index_s": index_s, "retained_bytes": resident_bytes() - before}
    for k in (10, 50):
        search(queries[0], k)
        result[f"top{k}_median_s"], result[f"top{k}_p95_s"] = latencies(lambda q: search(q, k), queries)
    if name == "morvane_native":
        result["tokens"] = implementation.tokens()
    with tempfile.TemporaryDirectory() as directory:
        if name == "tantivy":
            result["save_s"], result["load_s"] = implementation.save_load(directory, chunks)
        else:
            result["save_s"], result["load_s"] = implementation.save_load(directory)
    print(json.dumps(result))


def cluster_worker(copies, quick):
    """Four shards on a local cluster of two worker processes against one engine."""
    from distributed import Client, LocalCluster

    import morvane_cluster
    import morvane_native

    chunks = replicated(js_chunks(), copies)
    queries = make_queries(chunks, 60 if quick else 200)
    single = morvane_native.BM25Engine()
    single.index(chunks)
    single_s = latencies(lambda q: single.score(q, top_k=10), queries)[0]
    directory = tempfile.mkdtemp()
    try:
        manifest = morvane_cluster.write_shards(morvane_cluster.split(chunks, 4), directory)
        with LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=":0") as cluster, Client(cluster) as client:
            with morvane_cluster.ShardedIndex(client, manifest) as index:
                index.score(queries[0], top_k=10)
                cluster_s = latencies(lambda q: index.score(q, top_k=10), queries)[0]
                batch_s = timed(lambda: index.batch_score(queries, top_k=10))[0] / len(queries)
    finally:
        shutil.rmtree(directory)
    loop_s = timed(lambda: [single.score(q, top_k=10) for q in queries])[0] / len(queries)
    print(json.dumps({"docs": len(chunks), "single_s": single_s, "cluster_s": cluster_s, "loop_s": loop_s,
                      "batch_s": batch_s, "queries": len(queries)}))


def info_row(benchmark, peer, value, target_value, met, unit):
    """A row for a figure that is not a time: the ratio is the target over the value."""
    return {"benchmark": f"{benchmark}: {value:.2f} {unit}", "peer": peer, "native_s": None, "peer_s": None,
            "ratio": target_value / value if value else float("inf"), "target": f"<= {target_value:g} {unit}",
            "met": met, "ratio_met": met}


def median_of(results, name):
    return statistics.median(field(results, name))


def growth_row(benchmark, peer, growths, target_value, met):
    """A row for a growth factor measured per round: the ratio is the target over it."""
    ratios = [target_value / g for g in growths]
    value = statistics.median(growths)
    return {"benchmark": f"{benchmark}: {value:.2f} times (range {min(growths):.2f}-{max(growths):.2f})",
            "peer": peer, "native_s": None, "peer_s": None, "ratio": statistics.median(ratios),
            "ratio_lo": min(ratios), "ratio_hi": max(ratios), "rounds": len(growths),
            "target": f"<= {target_value:g} times", "met": met,
            "ratio_met": met if peer == "morvane_native" else None}


def scaling_rows(quick):
    scales = QUICK_SCALES if quick else SCALES
    rows = []
    results = measure_rounds([(name, "--scale", copies) for copies in scales for name in SCALED], quick)
    results = {(key[0], key[2]): value for key, value in results.items()}
    top = scales[-1]
    for copies in scales:
        native = results["morvane_native", copies]
        tokens = native[0]["tokens"]
        label = f"JS corpus {copies}x ({native[0]['docs']} chunks, {tokens} tokens)"
        for name in ("tantivy", "bm25s"):
            peer = results[name, copies]
            rows.append(row(f"{label}: index; retained {median_of(native, 'retained_bytes') / tokens:.2f} vs "
                            f"{median_of(peer, 'retained_bytes') / tokens:.2f} bytes/token", name,
                            field(native, "index_s"), field(peer, "index_s"),
                            ">= 1.5x" if name == "tantivy" else "(none)", 1.5 if name == "tantivy" else None))
            for k in (10, 50):
                rows.append(row(f"{label}: query top_k={k} median (p95 {median_of(native, f'top{k}_p95_s') * 1e6:.0f}"
                                f" vs {median_of(peer, f'top{k}_p95_s') * 1e6:.0f} us)", name,
                                field(native, f"top{k}_median_s"), field(peer, f"top{k}_median_s"),
                                ">= 3x" if name == "tantivy" and k == 10 else "(none)",
                                3.0 if name == "tantivy" and k == 10 else None))
    native_top = results["morvane_native", top]
    tokens = native_top[0]["tokens"]
    bytes_per_token = median_of(native_top, "retained_bytes") / tokens
    tantivy_bpt = median_of(results["tantivy", top], "retained_bytes") / tokens
    # The memory target is set at 8x: smaller corpora carry a fixed part of a few megabytes.
    rows.append(info_row(f"retained index memory at {top}x", f"tantivy {tantivy_bpt:.2f} bytes/token",
                         bytes_per_token, 9.0, bytes_per_token <= 9.0 or top < 8, "bytes/token"))
    for name in SCALED:
        growths = [t / b for t, b in zip(field(results[name, top], "top10_median_s"),
                                         field(results[name, scales[0]], "top10_median_s"))]
        rows.append(growth_row(f"top_k=10 median latency {top}x over {scales[0]}x", name, growths, 2.0,
                               statistics.median(growths) <= 2.0 or name != "morvane_native"))
    for copies in scales:
        native = results["morvane_native", copies]
        rows.append(row(f"JS corpus {copies}x: load vs indexing the same corpus", "morvane_native index",
                        field(native, "load_s"), field(native, "index_s"), ">= 20x (load <= 5%)", 20.0))
        for name in ("tantivy", "bm25s"):
            peer = results[name, copies]
            rows.append(row(f"JS corpus {copies}x: load (save {median_of(native, 'save_s') * 1e3:.1f} vs "
                            f"{median_of(peer, 'save_s') * 1e3:.1f} ms)", f"{name} load", field(native, "load_s"),
                            field(peer, "load_s"), "(none)", None))
    cluster = measure_rounds([("cluster", "--scale", top)], quick)["cluster", "--scale", top]
    overhead = median_of(cluster, "cluster_s") - median_of(cluster, "single_s")
    rows.append(row(f"JS corpus {top}x, 4 shards on a local cluster of 2 worker processes, top_k=10 median "
                    f"(overhead {overhead * 1e3:.2f} ms/query)", "one engine, same process",
                    field(cluster, "cluster_s"), field(cluster, "single_s"), "(none)", None))
    overhead = median_of(cluster, "batch_s") - median_of(cluster, "loop_s")
    rows.append(row(f"JS corpus {top}x, the same, {cluster[0]['queries']} queries in one batch_score call, per query "
                    f"(overhead {overhead * 1e6:.1f} us/query)", "one engine, same process, a loop of score",
                    field(cluster, "batch_s"), field(cluster, "loop_s"), "(none)", None))
    return rows


# ---------------------------------------------------------------------------------------


def row(benchmark, peer, native_s, peer_s, target, minimum, native_mb=None, peer_mb=None):
    """native_s and peer_s hold one time per round; the ratio is taken per round and the row
    carries its median and range, and the median times."""
    ratios = [p / n for n, p in zip(native_s, peer_s)]
    ratio = statistics.median(ratios)
    out = {"benchmark": benchmark, "peer": peer, "native_s": statistics.median(native_s),
           "peer_s": statistics.median(peer_s), "ratio": ratio, "ratio_lo": min(ratios), "ratio_hi": max(ratios),
           "rounds": len(ratios), "target": target, "met": ratio >= minimum if minimum is not None else True,
           "ratio_met": ratio >= minimum if minimum is not None else None}
    if native_mb is not None:
        out["native_peak_mb"] = statistics.median(native_mb)
        out["peer_peak_mb"] = statistics.median(peer_mb)
    return out


def run(quick: bool = False) -> list[dict]:
    names = ("morvane_native", "bm25s", "rank_bm25", "tantivy")
    results = measure_rounds([(name,) for name in names], quick)
    native = results["morvane_native",]
    docs = native[0]["docs"]
    index_targets = {"bm25s": (">= 5x", 5.0), "rank_bm25": ("(none)", None), "tantivy": ("(none)", None)}
    query_targets = {"bm25s": (">= 5x", 5.0), "rank_bm25": (">= 100x", 100.0), "tantivy": ("> 1x", 1.0)}
    rows = []
    for name in names[1:]:
        peer = results[name,]
        rows.append(row(f"index {docs} chunks (tokenization included)", name, field(native, "index_s"),
                        field(peer, "index_s"), *index_targets[name], field(native, "peak_mb"),
                        field(peer, "peak_mb")))
    for name in names[1:]:
        rows.append(row(f"query latency, top_k={TOP_K} (median)", name, field(native, "query_s"),
                        field(results[name,], "query_s"), *query_targets[name]))
    rows.append(row(f"query latency with {docs} more docs holding no query term", "morvane_native, base corpus",
                    field(native, "query_doubled_s"), field(native, "query_s"), "> 0.77 (slowdown < 1.3x)", 1 / 1.3))
    return rows + scaling_rows(quick)


def markdown(rows):
    lines = ["| benchmark | peer | native | peer | ratio | target | met | native peak MB | peer peak MB |",
             "|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        mb = (f"{r['native_peak_mb']:.0f} | {r['peer_peak_mb']:.0f}" if "native_peak_mb" in r else " | ")
        lines.append(f"| {r['benchmark']} | {r['peer']} | {fmt_s(r['native_s'])} | {fmt_s(r['peer_s'])} "
                     f"| {r['ratio']:.2f} | {r['target']} | {'yes' if r['met'] else 'no'} | {mb} |")
    return "\n".join(lines)


if __name__ == "__main__":
    args = sys.argv[1:]
    if "--worker" in args:
        name = args[args.index("--worker") + 1]
        scale = int(args[args.index("--scale") + 1]) if "--scale" in args else None
        if name == "cluster":
            cluster_worker(scale, "--quick" in args)
        elif scale is not None:
            scaling_worker(name, scale, "--quick" in args)
        else:
            worker(name, "--quick" in args)
    else:
        print(markdown(run(quick="--quick" in args)))
