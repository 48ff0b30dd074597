#!/usr/bin/env python3
"""Hybrid code search over a source tree, end to end with morvane_native.

    python examples/demo.py [PATH] [QUERY] [--top N] [--chunk-lines N]
                            [--embeddings FILE.npy [--query-embedding FILE.npy]] [--export-chunks FILE.jsonl]

PATH defaults to this interpreter's standard library sources. The demo walks the tree, parses
every file of a supported language once (batch_extract_structure, on every core, beside the
indexing), cuts the files into chunks of about 50 lines and ranks them three ways: BM25 over
the chunk text, the query's terms in symbol names, and cosine similarity of dense vectors. The vectors come from the tree itself (latent
semantic analysis: a truncated SVD of the chunk-term matrix) or from a file of one's own
(--embeddings). The three rankings are fused by weighted reciprocal rank fusion, near-duplicates
are dropped, and the files of the hits are widened along their resolved imports and ordered by
PageRank. The last line gives the time of each stage.
"""
import argparse
import importlib.util
import itertools
import json
import os
import sys
import sysconfig
import threading
import time
from contextlib import contextmanager

try:
    from tqdm import tqdm

    import morvane_native as mn
    from import_graph import ImportGraph

    MISSING = next((name for name in ("numpy", "scipy", "threadpoolctl") if importlib.util.find_spec(name) is None),
                   None)
except ImportError as error:  # reported as one line by main()
    MISSING = error.name or str(error)

np = scipy = threadpool_limits = None  # see load_numerics()


def load_numerics():
    """Imports NumPy and SciPy, which take a few tenths of a second: called once the parse
    runs in the background, so that the imports run beside it."""
    global np, scipy, threadpool_limits
    import numpy
    import scipy.linalg
    import scipy.sparse
    import scipy.sparse.linalg
    from threadpoolctl import threadpool_limits as limits

    np, threadpool_limits = numpy, limits


LANGUAGES = {
    ".py": "python", ".js": "javascript", ".mjs": "javascript", ".cjs": "javascript", ".jsx": "javascript",
    ".ts": "typescript", ".mts": "typescript", ".cts": "typescript", ".tsx": "tsx", ".go": "go", ".rs": "rust",
    ".c": "c", ".h": "c", ".cc": "cpp", ".cpp": "cpp", ".cxx": "cpp", ".hpp": "cpp", ".hh": "cpp", ".hxx": "cpp",
}
MANIFESTS = {"go.mod", "Cargo.toml"}
SKIP_DIRS = {"__pycache__", "node_modules", "site-packages", ".git", ".hg", ".svn", ".venv", "build", "dist"}
DEFAULT_QUERY = "parse http response headers"
# Latent dimensions of the corpus-derived vectors; more buys little on code and costs SVD time.
LSA_DIMENSIONS = 64
# Dense vectors made from the corpus alone are the weakest of the three signals.
FUSION_WEIGHTS = {"lexical": 1.0, "symbol": 1.0, "dense": 0.6}
# Files handed to one structure-extraction call: large enough to keep every core busy,
# small enough for the progress bar to move.
PARSE_BATCH_BYTES = 2 << 20


class DemoError(Exception):
    """A problem with the user's input, reported as one line."""


class Stages:
    """Wall-clock time per named stage, printed as the last line."""

    def __init__(self):
        self.seconds = {}
        self.started = time.perf_counter()

    @contextmanager
    def __call__(self, name):
        start = time.perf_counter()
        try:
            yield
        finally:
            self.seconds[name] = self.seconds.get(name, 0.0) + time.perf_counter() - start

    def summary(self):
        parts = [f"{name} {seconds:.2f}s" for name, seconds in self.seconds.items()]
        overlap = " (parse ran alongside index, vectors and rank)" if "parse" in self.seconds else ""
        return "Time: " + ", ".join(parts) + f"; total {time.perf_counter() - self.started:.2f}s" + overlap


def progress(iterable=None, **options):
    """A progress bar on standard error, shown only when it is a terminal."""
    return tqdm(iterable, file=sys.stderr, disable=None, leave=False, dynamic_ncols=True, **options)


class SourceFile:
    __slots__ = ("rel", "language", "text", "lines", "symbols", "imports", "qualified_calls")

    def __init__(self, rel, language, text):
        self.rel, self.language, self.text = rel, language, text
        # Lines as the parser counts them: only "\n" starts a new one.
        self.lines = text.split("\n")
        if len(self.lines) > 1 and self.lines[-1] == "":
            self.lines.pop()
        self.symbols = []
        self.imports = []
        self.qualified_calls = None  # Go: package name -> names called through it


def find_sources(root):
    """Tree-relative "/"-separated paths of the supported files and of the module manifests."""
    found, manifests = [], []
    bar = progress(desc="scanning", unit=" files")
    for directory, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("."))
        rel_dir = os.path.relpath(directory, root).replace(os.sep, "/")
        prefix = "" if rel_dir == "." else rel_dir + "/"
        before = len(found)
        for name in sorted(files):
            if os.path.splitext(name)[1] in LANGUAGES:
                found.append(prefix + name)
            elif name in MANIFESTS:
                manifests.append(prefix + name)
        bar.update(len(found) - before)
    bar.close()
    return found, manifests


def load_sources(root, paths):
    sources, skipped = [], 0
    for rel in progress(paths, desc="reading", unit=" files"):
        try:
            with open(os.path.join(root, rel), "rb") as f:
                text = f.read().decode("utf-8")
        except (OSError, UnicodeDecodeError):
            skipped += 1
            continue
        sources.append(SourceFile(rel, LANGUAGES[os.path.splitext(rel)[1]], text))
    return sources, skipped


def extract_structure(files):
    """(symbols, calls, imports, relationships) of each (code, language, filename), in order."""
    return mn.batch_extract_structure(files)


def parse_sources(sources, stop):
    """Fills in the symbols, imports and (Go) qualified calls of every file, batch by batch,
    until done or until ``stop`` is set."""
    bar = progress(total=sum(len(src.text) for src in sources), desc="parsing", unit="B", unit_scale=True)
    batch, size = [], 0
    for index, src in enumerate(sources):
        batch.append(src)
        size += len(src.text)
        if size >= PARSE_BATCH_BYTES or index == len(sources) - 1:
            if stop.is_set():
                break
            results = extract_structure([(s.text, s.language, s.rel) for s in batch])
            for s, (symbols, calls, imports, _relationships) in zip(batch, results):
                s.symbols, s.imports = symbols, imports
                if s.language == "go":
                    s.qualified_calls = {}
                    for callee, _line, _call_type, _context, receiver, _recursive in calls:
                        if receiver is not None:
                            s.qualified_calls.setdefault(receiver, set()).add(callee)
            bar.update(size)
            batch, size = [], 0
    bar.close()


class BackgroundParse(threading.Thread):
    """Parsing needs nothing of the chunks, the index or the vectors, and it works without
    the interpreter lock: run it beside them, so that both cores stay busy."""

    def __init__(self, sources):
        super().__init__(name="parse", daemon=True)
        self.sources, self.stop, self.error, self.seconds = sources, threading.Event(), None, 0.0

    def run(self):
        start = time.perf_counter()
        try:
            parse_sources(self.sources, self.stop)
        except BaseException as error:  # handed to the main thread by wait()
            self.error = error
        self.seconds = time.perf_counter() - start

    def wait(self):
        while self.is_alive():
            self.join(0.1)  # in short steps, so that Ctrl-C reaches the main thread
        if self.error is not None:
            raise self.error


class Chunks:
    """The indexed units: about chunk_lines lines of one file, prefixed by its path."""

    def __init__(self, sources, chunk_lines):
        self.chunk_lines = chunk_lines
        self.file_of, self.first, self.last, self.texts = [], [], [], []
        self.by_block = []  # per file: chunk id of each block of lines, or -1 for a blank block
        for file_index, src in enumerate(sources):
            blocks = []
            for start in range(0, max(len(src.lines), 1), chunk_lines):
                body = "\n".join(src.lines[start:start + chunk_lines])
                if body.strip():
                    blocks.append(len(self.texts))
                    self.file_of.append(file_index)
                    self.first.append(start + 1)
                    self.last.append(min(start + chunk_lines, len(src.lines)))
                    self.texts.append(src.rel + "\n" + body)
                else:
                    blocks.append(-1)
            self.by_block.append(blocks)

    def __len__(self):
        return len(self.texts)

    def at_line(self, file_index, line):
        blocks = self.by_block[file_index]
        block = (line - 1) // self.chunk_lines
        return blocks[block] if 0 <= block < len(blocks) and blocks[block] >= 0 else None


def symbol_ranking(sources, chunks, query, limit):
    """Chunks ranked by the share of query terms that their best symbol's name holds."""
    terms = set(mn.tokenize_for_search(query))
    if not terms:
        return [], {}
    candidates = []  # symbols whose name could hold a query term, checked exactly below
    for file_index, src in enumerate(sources):
        for symbol in src.symbols:
            lowered = symbol[0].lower()
            if any(term in lowered for term in terms):
                candidates.append((file_index, symbol))
    best = {}
    name_terms = mn.batch_tokenize_queries([symbol[0] for _, symbol in candidates])
    for (file_index, symbol), found in zip(candidates, name_terms):
        name, kind, line_start, _line_end, _sig, _doc, parent, _vis, _role = symbol
        score = len(terms.intersection(found)) / len(terms)
        chunk_id = chunks.at_line(file_index, line_start)
        if score > 0 and chunk_id is not None and score > best.get(chunk_id, (0, ""))[0]:
            label = f"{parent}.{name}" if parent else name
            best[chunk_id] = (score, f"{label} ({kind})")
    ranked = sorted(best.items(), key=lambda item: (-item[1][0], item[0]))[:limit]
    return [(str(chunk_id), score) for chunk_id, (score, _) in ranked], {c: label for c, (_, label) in best.items()}


class LatentSemanticVectors:
    """Chunk and query vectors from the corpus alone: tf-idf rows of the chunk-term matrix
    projected on its leading right singular vectors (latent semantic analysis)."""

    def __init__(self, texts, dimensions=LSA_DIMENSIONS):
        terms = mn.batch_tokenize_queries(texts)  # distinct terms per chunk
        vocabulary = {term: i for i, term in enumerate(dict.fromkeys(itertools.chain.from_iterable(terms)))}
        counts = np.fromiter(map(len, terms), dtype=np.int64, count=len(terms))
        columns = np.fromiter(map(vocabulary.__getitem__, itertools.chain.from_iterable(terms)), dtype=np.int64,
                              count=int(counts.sum()))
        rows = len(texts)
        # Terms in one chunk say nothing about its neighbours, terms in most chunks nothing at all.
        frequency = np.bincount(columns, minlength=len(vocabulary))
        kept = (frequency >= 2) & (frequency <= max(2, rows // 2))
        new_column = np.cumsum(kept) - 1
        idf = np.log(rows / np.maximum(frequency[kept], 1)).astype(np.float32)
        row_of = np.repeat(np.arange(rows), counts)
        mask = kept[columns]
        matrix = scipy.sparse.csr_matrix((idf[new_column[columns[mask]]], (row_of[mask], new_column[columns[mask]])),
                                         shape=(rows, int(kept.sum())), dtype=np.float32)
        norms = np.sqrt(np.asarray(matrix.multiply(matrix).sum(axis=1)).ravel())
        matrix = scipy.sparse.diags(np.where(norms > 0, 1.0 / np.maximum(norms, 1e-30), 0.0).astype(np.float32)) @ matrix
        self.columns = {term: int(new_column[i]) for term, i in vocabulary.items() if kept[i]}
        self.idf = idf
        rank = min(dimensions, min(matrix.shape) - 1)
        # The SVD's dense steps work on vectors too short to share between threads: more than
        # one BLAS thread only adds waiting, and a great deal of it on a busy machine.
        with threadpool_limits(1, user_api="blas"):
            self.basis = self._right_singular_vectors(matrix, rank)
        self.chunk_vectors = np.ascontiguousarray(matrix @ self.basis, dtype=np.float32)

    @staticmethod
    def _right_singular_vectors(matrix, rank):
        if rank < 1:
            return np.zeros((matrix.shape[1], 1), dtype=np.float32)
        if min(matrix.shape) <= 4 * rank:
            _, _, vt = scipy.linalg.svd(matrix.toarray(), full_matrices=False)
            return np.ascontiguousarray(vt[:rank].T, dtype=np.float32)
        _, _, vt = scipy.sparse.linalg.svds(matrix, k=rank, random_state=0)
        return np.ascontiguousarray(vt.T, dtype=np.float32)

    def query_vector(self, query):
        weights = np.zeros(self.basis.shape[0], dtype=np.float32)
        for term in mn.tokenize_for_search(query):
            column = self.columns.get(term)
            if column is not None:
                weights[column] = self.idf[column]
        return np.ascontiguousarray(weights @ self.basis, dtype=np.float32)


def load_embeddings(path, rows):
    try:
        vectors = np.load(path, allow_pickle=False)
    except (OSError, ValueError) as e:
        raise DemoError(f"cannot read {path}: {e}")
    if vectors.ndim != 2 or vectors.dtype.kind not in "fiu":
        raise DemoError(f"{path} must hold a two-dimensional array of numbers, not {vectors.dtype} {vectors.shape}")
    if vectors.shape[0] != rows:
        raise DemoError(f"{path} has {vectors.shape[0]} rows but the tree has {rows} chunks "
                        f"(--export-chunks writes them in order)")
    return np.ascontiguousarray(vectors, dtype=np.float32)


def load_query_embedding(path, dimensions):
    try:
        vector = np.load(path, allow_pickle=False)
    except (OSError, ValueError) as e:
        raise DemoError(f"cannot read {path}: {e}")
    if vector.dtype.kind not in "fiu" or vector.size != dimensions:
        raise DemoError(f"{path} must hold {dimensions} numbers, the width of the chunk vectors")
    return np.ascontiguousarray(vector.reshape(-1), dtype=np.float32)


def feedback_query_vector(chunk_vectors, seeds):
    """Without a query embedding: the mean direction of the best lexical and symbol hits."""
    if not seeds:
        return np.zeros(chunk_vectors.shape[1], dtype=np.float32)
    picked = chunk_vectors[seeds].astype(np.float64)
    norms = np.linalg.norm(picked, axis=1, keepdims=True)
    return np.ascontiguousarray((picked / np.where(norms > 0, norms, 1.0)).mean(axis=0), dtype=np.float32)


def dense_ranking(chunk_vectors, query_vector, limit):
    scores = np.asarray(mn.cosine_similarity_batch(query_vector, chunk_vectors))
    limit = min(limit, len(scores))
    if limit == 0 or not np.any(scores > 0):
        return []
    best = np.argpartition(-scores, limit - 1)[:limit]
    best = best[np.lexsort((best, -scores[best]))]
    return [(str(int(i)), float(scores[i])) for i in best if scores[i] > 0]


def export_chunks(path, sources, chunks):
    temporary = path + ".tmp"
    with open(temporary, "w", encoding="utf-8") as out:
        for chunk_id, text in enumerate(chunks.texts):
            record = {"chunk": chunk_id, "path": sources[chunks.file_of[chunk_id]].rel,
                      "first_line": chunks.first[chunk_id], "last_line": chunks.last[chunk_id], "text": text}
            out.write(json.dumps(record, ensure_ascii=False) + "\n")
    os.replace(temporary, path)


def search(root, paths, manifests, args, stage):
    query, top = args.query, args.top
    pool = max(100, top * 10)
    with stage("read"):
        sources, skipped = load_sources(root, paths)
    if not sources:
        raise DemoError(f"no source files of a supported language under {root}")
    parsing = BackgroundParse(sources)
    stage.seconds["parse"] = 0.0
    parsing.start()
    try:
        with stage("index"):
            load_numerics()
            chunks = Chunks(sources, args.chunk_lines)
            if args.export_chunks:
                try:
                    export_chunks(args.export_chunks, sources, chunks)
                except OSError as e:
                    raise DemoError(f"cannot write {args.export_chunks}: {e.strerror}")
            engine = mn.BM25Engine()
            engine.index(chunks.texts)
        with stage("vectors"):
            if args.embeddings:
                chunk_vectors = load_embeddings(args.embeddings, len(chunks))
                lsa = None
            else:
                lsa = LatentSemanticVectors(chunks.texts)
                chunk_vectors = lsa.chunk_vectors
        with stage("rank"):
            lexical = [(str(doc), score) for doc, score in engine.score(query, top_k=pool)]
            if lsa is not None:
                dense = dense_ranking(chunk_vectors, lsa.query_vector(query), pool)
            elif args.query_embedding:
                query_vector = load_query_embedding(args.query_embedding, chunk_vectors.shape[1])
                dense = dense_ranking(chunk_vectors, query_vector, pool)
        parsing.wait()
    finally:
        parsing.stop.set()
        parsing.join()
    stage.seconds["parse"] = parsing.seconds
    with stage("rank"):
        symbols, symbol_labels = symbol_ranking(sources, chunks, query, pool)
        if lsa is None and not args.query_embedding:
            seeds = mn.reciprocal_rank_fusion([lexical, symbols])[:3]
            query_vector = feedback_query_vector(chunk_vectors, [int(doc) for doc, _ in seeds])
            dense = dense_ranking(chunk_vectors, query_vector, pool)
        rankings = {"lexical": lexical, "symbol": symbols, "dense": dense}
        fused = mn.reciprocal_rank_fusion_weighted(list(rankings.values()), [FUSION_WEIGHTS[n] for n in rankings])
        candidates = fused[: top * 4]
        chosen = mn.mmr_select_indices([score for _, score in candidates],
                                       [chunks.texts[int(doc)].lower() for doc, _ in candidates], top)
        hits = [int(candidates[i][0]) for i in chosen]
    with stage("graph"):
        go_definitions = {src.rel: {s[0] for s in src.symbols if s[6] is None and s[1] != "method"}
                          for src in sources if src.language == "go"}
        graph = ImportGraph(root, {src.rel: src.language for src in sources}, manifests, go_definitions)
        edges = graph.edges((src.rel, src.language, src.imports, src.qualified_calls) for src in sources)
        hit_files = list(dict.fromkeys(sources[chunks.file_of[c]].rel for c in hits))
        widened = mn.bfs_traversal_edges(edges, hit_files, max_hops=1, max_results=len(hit_files) + top)
        ranks = mn.pagerank(edges) if edges else {}

    print(f"Searched {len(sources)} files ({skipped} skipped: unreadable or not UTF-8), {len(chunks)} chunks, "
          f"{len(edges)} import edges under {root}")
    print(f"Query: {query!r}{'' if lsa is not None else ' (chunk vectors from ' + args.embeddings + ')'}\n")
    positions = {name: {int(doc): rank for rank, (doc, _) in enumerate(ranking)} for name, ranking in rankings.items()}
    reasons = {"lexical": "lexical", "symbol": "symbol name", "dense": "dense"}
    rows = []
    for position, chunk_id in enumerate(hits, 1):
        src = sources[chunks.file_of[chunk_id]]
        first, last = chunks.first[chunk_id], chunks.last[chunk_id]
        why = [f"{reasons[name]} #{ranked[chunk_id] + 1}" for name, ranked in positions.items() if chunk_id in ranked]
        symbol = symbol_labels.get(chunk_id) or enclosing_symbol(src, first, last)
        rows.append((str(position), f"{src.rel}:{first}-{last}", symbol, ", ".join(why), pagerank_text(ranks, src.rel)))
    print_table(("#", "file:lines", "symbol", "why", "pagerank"), rows)

    related = {}
    for source_file, target_file, relation, _hop in widened:
        if target_file not in hit_files and target_file not in related:
            verb = "imported by" if relation == "imports" else "imports"
            related[target_file] = f"{verb} {source_file}"
    if related:
        print("\nRelated files along imports, by PageRank:")
        ordered = sorted(related, key=lambda f: (-ranks.get(f, 0.0), f))
        print_table(("file", "pagerank", "why"), [(f, pagerank_text(ranks, f), related[f]) for f in ordered])
    print()
    print(stage.summary())


def pagerank_text(ranks, path):
    return f"{ranks[path]:.6f}" if path in ranks else "-"


def enclosing_symbol(src, first, last):
    inside = [s for s in src.symbols if s[2] <= last and s[3] >= first]
    if not inside:
        return "-"
    name, kind, *_rest = min(inside, key=lambda s: s[3] - s[2])
    return f"{name} ({kind})"


def print_table(header, rows):
    widths = [min(max(len(str(x)) for x in column), 60) for column in zip(header, *rows)]
    line = "  ".join(f"{{:<{w}}}" for w in widths)
    print(line.format(*header).rstrip())
    print("  ".join("-" * w for w in widths))
    for row in rows:
        print(line.format(*(str(x)[:w] for x, w in zip(row, widths))).rstrip())


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description="Hybrid code search over a source tree.")
    parser.add_argument("path", nargs="?", default=sysconfig.get_paths()["stdlib"],
                        help="directory (or one file) to search; default: the Python standard library")
    parser.add_argument("query", nargs="?", default=DEFAULT_QUERY, help=f"what to look for (default: {DEFAULT_QUERY!r})")
    parser.add_argument("--top", type=int, default=10, help="number of results (default 10)")
    parser.add_argument("--chunk-lines", type=int, default=50, help="lines per indexed chunk (default 50)")
    parser.add_argument("--embeddings", metavar="FILE.npy",
                        help="one vector per chunk (rows in the order --export-chunks writes) instead of the "
                             "vectors the demo derives from the tree")
    parser.add_argument("--query-embedding", metavar="FILE.npy",
                        help="the query's vector, with --embeddings; without it the query vector is the mean "
                             "of the best lexical and symbol hits")
    parser.add_argument("--export-chunks", metavar="FILE.jsonl",
                        help="write the chunks (path, lines, text), one JSON object a line, e.g. to embed them")
    return parser.parse_args(argv)


def main(argv=None):
    args = parse_arguments(argv)
    stage = Stages()
    try:
        if MISSING:
            raise DemoError(f"the Python package {MISSING!r} is missing; bash scripts/demo.sh installs everything")
        if not args.query.strip():
            raise DemoError("the query is empty")
        if args.top < 1 or args.chunk_lines < 1:
            raise DemoError("--top and --chunk-lines must be at least 1")
        if args.query_embedding and not args.embeddings:
            raise DemoError("--query-embedding needs --embeddings")
        path = os.path.abspath(args.path)
        if os.path.isfile(path):
            try:
                with open(path, "rb"):
                    pass
            except OSError as e:
                raise DemoError(f"cannot read {args.path}: {e.strerror}")
            if os.path.splitext(path)[1] not in LANGUAGES:
                raise DemoError(f"{args.path} is not a file of a supported language")
            root, paths, manifests = os.path.dirname(path), [os.path.basename(path)], []
        elif os.path.isdir(path):
            root = path
            with stage("scan"):
                paths, manifests = find_sources(root)
        else:
            raise DemoError(f"no such directory: {args.path}")
        search(root, paths, manifests, args, stage)
        sys.stdout.flush()
        return 0
    except DemoError as e:
        print(f"demo: {e}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("demo: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader went away (e.g. "| head"); say nothing more on a closed pipe.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    except MemoryError:
        print("demo: out of memory", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
