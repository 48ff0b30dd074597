"""A user's script that calls every function and method of morvane_native. The type
checkers read it against the installed stubs (scripts/test.sh): a wrong stub turns into an
error here, and reveal_type-free assignments pin the result types."""
from __future__ import annotations

import numpy as np
import numpy.typing as npt

import morvane_native as mn

version: str = mn.__version__

tokens: list[str] = mn.extract_code_tokens("parseHTTPResponse")
terms: list[str] = mn.tokenize_for_search("parse header")
token_batches: list[list[str]] = mn.batch_extract_tokens(["a_b", "cD"])
query_batches: list[list[str]] = mn.batch_tokenize_queries(["a b"])

engine = mn.BM25Engine(k1=1.2, b=0.75, delta=1.0)
engine.index(["def parse_header(line): ...", "class HttpClient: ..."])
hits: list[tuple[int, float]] = engine.score("parse_header", top_k=10, score_threshold=0.0)
stats: dict[str, float] = engine.get_stats()

vector: npt.NDArray[np.float32] = np.ones(4, dtype=np.float32)
matrix: npt.NDArray[np.float32] = np.ones((3, 4), dtype=np.float32)
similarity: float = mn.cosine_similarity(vector, vector)
similarities: npt.NDArray[np.float32] = mn.cosine_similarity_batch(vector, matrix)
fused: list[tuple[str, float]] = mn.reciprocal_rank_fusion([[("a", 1.0)], [("b", 0.5)]], k=60.0)
weighted: list[tuple[str, float]] = mn.reciprocal_rank_fusion_weighted([[("a", 1.0)]], [2.0], k=60.0)

supported: bool = mn.is_language_supported("python")
symbols = mn.extract_symbols("def f(): pass", "python", "a.py")
for name, kind, line_start, line_end, signature, docstring, parent, visibility, role in symbols:
    lines: int = line_end - line_start
    doc: str | None = docstring
calls = mn.extract_calls("f()", "python", current_function_name=None)
for callee, line, call_type, context, receiver, is_recursive in calls:
    recursive: bool = is_recursive
imports: list[str] = mn.extract_imports_ast("import os", "python")
for source, target, relation, line, weight in mn.extract_relationships("class A(B): pass", "python"):
    strength: float = weight

edges = [("a.py", "b.py"), ("b.py", "c.py")]
ranks: dict[str, float] = mn.pagerank(edges, damping=0.85, max_iterations=100, tolerance=1e-6)
hops: dict[str, int] = mn.bfs_expansion(edges, ["a.py"], max_hops=2, max_results=10, bidirectional=True)
for source_file, target_file, relation_type, hop_distance in mn.bfs_traversal_edges(edges, ["a.py"]):
    distance: int = hop_distance
components: list[list[str]] = mn.strongly_connected_components(edges)

digest: str = mn.compute_file_hash("text")
jaccard: float = mn.jaccard_similarity("a b", "b c")
jaccards: list[float] = mn.jaccard_similarity_batch("a b", ["b c"])
picked: list[int] = mn.mmr_select_indices([1.0, 0.5], ["a", "b"], 1, lambda_param=0.7)
extract = mn.extract_code_by_line_range(".", "README.md", 1, 2, max_code_chars=None)
code: str = extract["code"]
truncated: bool = extract["truncated"]
line_count: int = extract["file_line_count"]

threads: int = mn.get_thread_count()
mn.set_thread_count(2)
mn.set_thread_count(None)
