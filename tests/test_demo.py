"""The demonstration script: import resolution per language, a search over small trees, the
dense stage with vectors of one's own, and its one-line refusals."""
import json
import os
import subprocess
import sys

import pytest

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")
DEMO = os.path.join(EXAMPLES, "demo.py")
pytestmark = pytest.mark.skipif(not os.path.exists(DEMO), reason="source tree not available")


def run(*args):
    return subprocess.run([sys.executable, DEMO, *args], capture_output=True, text=True, timeout=300)


def make_tree(root, files):
    for path, text in files.items():
        target = root / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(text)
    return root


@pytest.fixture
def import_graph():
    sys.path.insert(0, EXAMPLES)
    try:
        import import_graph
        yield import_graph
    finally:
        sys.path.remove(EXAMPLES)


def graph_for(module, root, files, **options):
    make_tree(root, files)
    languages = {".py": "python", ".js": "javascript", ".mjs": "javascript", ".ts": "typescript", ".go": "go", ".rs": "rust",
                 ".c": "c", ".h": "c", ".cc": "cpp"}
    sources = {p: languages[os.path.splitext(p)[1]] for p in files if os.path.splitext(p)[1] in languages}
    manifests = [p for p in files if os.path.basename(p) in ("go.mod", "Cargo.toml")]
    return module.ImportGraph(str(root), sources, manifests, **options)


PYTHON_TREE = {
    "pkg/__init__.py": "", "pkg/core.py": "", "pkg/sub/__init__.py": "", "pkg/sub/leaf.py": "",
    "src/lib/__init__.py": "", "src/lib/api.py": "", "tools/script.py": "", "top.py": "",
}
JS_TREE = {
    "app/main.ts": "", "app/util.ts": "", "app/widgets/index.js": "", "app/esm.ts": "", "lib/a.js": "",
    "lib/a.d.ts": "", "lib/b.mjs": "", "lib/use.js": "",
}
C_TREE = {
    "src/main.c": "", "src/util.h": "", "include/proj/api.h": "", "vendor/other/api.h": "", "config.h": "",
    "src/deep/x.c": "",
}
RUST_TREE = {
    "Cargo.toml": "[package]\nname = \"my-crate\"\nversion = \"0.1.0\"\n", "src/lib.rs": "", "src/net.rs": "",
    "src/net/tcp.rs": "", "src/store/mod.rs": "", "src/store/disk.rs": "", "src/bin/tool.rs": "",
    "src/bin/helper.rs": "",
}


@pytest.mark.parametrize(
    "tree, path, target, expected",
    [
        (PYTHON_TREE, "top.py", "pkg.core", "pkg/core.py"),
        (PYTHON_TREE, "top.py", "pkg.core.Thing", "pkg/core.py"),  # a name inside the module
        (PYTHON_TREE, "top.py", "pkg.sub", "pkg/sub/__init__.py"),
        (PYTHON_TREE, "pkg/sub/leaf.py", ".", "pkg/sub/__init__.py"),
        (PYTHON_TREE, "pkg/sub/leaf.py", "..core", "pkg/core.py"),
        (PYTHON_TREE, "pkg/sub/__init__.py", ".leaf", "pkg/sub/leaf.py"),
        (PYTHON_TREE, "top.py", "lib.api", "src/lib/api.py"),  # named from its package chain
        (PYTHON_TREE, "top.py", "tools.script", "tools/script.py"),  # namespace-package path
        (PYTHON_TREE, "top.py", "json", None),
        (JS_TREE, "app/main.ts", "./util", "app/util.ts"),
        (JS_TREE, "app/main.ts", "./widgets", "app/widgets/index.js"),
        (JS_TREE, "app/main.ts", "./esm.js", "app/esm.ts"),  # TypeScript's ".js" for a ".ts" file
        (JS_TREE, "app/main.ts", "../lib/a", "lib/a.d.ts"),  # each language prefers its own files
        (JS_TREE, "lib/use.js", "./a", "lib/a.js"),
        (JS_TREE, "app/main.ts", "../lib/b", "lib/b.mjs"),
        (JS_TREE, "app/main.ts", "react", None),
        (JS_TREE, "app/main.ts", "../../outside", None),
        (C_TREE, "src/main.c", "util.h", "src/util.h"),
        (C_TREE, "src/main.c", "config.h", "config.h"),  # from the tree's root
        (C_TREE, "src/main.c", "proj/api.h", "include/proj/api.h"),  # an include directory
        (C_TREE, "src/deep/x.c", "../util.h", "src/util.h"),
        (C_TREE, "src/main.c", "stdio.h", None),
        (RUST_TREE, "src/lib.rs", "net", "src/net.rs"),
        (RUST_TREE, "src/net.rs", "tcp", "src/net/tcp.rs"),
        (RUST_TREE, "src/lib.rs", "store", "src/store/mod.rs"),
        (RUST_TREE, "src/store/mod.rs", "disk", "src/store/disk.rs"),
        (RUST_TREE, "src/bin/tool.rs", "helper", "src/bin/helper.rs"),  # a binary's crate root
        (RUST_TREE, "src/bin/tool.rs", "my_crate", "src/lib.rs"),  # the package's library crate
        (RUST_TREE, "src/net.rs", "serde", None),
    ],
)
def test_imports_resolve_to_tree_files(import_graph, tmp_path, tree, path, target, expected):
    graph = graph_for(import_graph, tmp_path, tree)
    language = graph.files[path]
    assert graph.resolve(path, language, target) == ([expected] if expected else [])


def test_c_include_prefers_the_closest_match(import_graph, tmp_path):
    graph = graph_for(import_graph, tmp_path, {"a/x/api.h": "", "b/api.h": "", "b/user.c": "", "a/x/y/z.c": ""})
    assert graph.resolve("b/user.c", "c", "api.h") == ["b/api.h"]
    assert graph.resolve("a/x/y/z.c", "c", "api.h") == ["a/x/api.h"]


GO_TREE = {
    "go.mod": "module example.com/app\n\ngo 1.22\n",
    "main.go": "", "internal/db/db.go": "", "internal/db/query.go": "", "internal/db/db_test.go": "",
    "vendor/github.com/lib/pq/conn.go": "",
    "tools/go.mod": "module example.com/app/tools\n", "tools/gen/gen.go": "",
}


@pytest.mark.parametrize(
    "path, target, expected",
    [
        ("main.go", "example.com/app/internal/db", ["internal/db/db.go", "internal/db/query.go"]),
        ("main.go", "github.com/lib/pq", ["vendor/github.com/lib/pq/conn.go"]),
        ("main.go", "example.com/app/tools/gen", ["tools/gen/gen.go"]),  # a nested module
        ("main.go", "fmt", []),
        ("tools/gen/gen.go", "github.com/lib/pq", []),  # another module's vendor directory
    ],
)
def test_go_import_paths_name_package_directories(import_graph, tmp_path, path, target, expected):
    graph = graph_for(import_graph, tmp_path, GO_TREE)
    assert graph.resolve(path, "go", target) == expected


def test_go_calls_narrow_a_package_to_the_files_that_define_them(import_graph, tmp_path):
    definitions = {"internal/db/db.go": {"Open", "DB"}, "internal/db/query.go": {"Query"}}
    graph = graph_for(import_graph, tmp_path, GO_TREE, go_definitions=definitions)
    target = "example.com/app/internal/db"
    assert graph.resolve("main.go", "go", target, {"db": {"Query"}}) == ["internal/db/query.go"]
    # Used for its types only, or called for something it does not define: the whole package.
    assert graph.resolve("main.go", "go", target, {"db": {"Missing"}}) == ["internal/db/db.go", "internal/db/query.go"]
    assert graph.resolve("main.go", "go", target, {}) == ["internal/db/db.go", "internal/db/query.go"]


def test_go_standard_library_and_trees_inside_a_module(import_graph, tmp_path):
    std = {"go.mod": "module std\n", "net/http/server.go": "", "net/http/client.go": "",
           "vendor/golang.org/x/net/idna/idna.go": "", "fmt/print.go": ""}
    graph = graph_for(import_graph, tmp_path / "src", std)
    assert graph.resolve("net/http/server.go", "go", "fmt") == ["fmt/print.go"]
    assert graph.resolve("fmt/print.go", "go", "golang.org/x/net/idna") == ["vendor/golang.org/x/net/idna/idna.go"]
    # A search rooted below the go.mod still knows the module.
    inner = import_graph.ImportGraph(str(tmp_path / "src" / "net"), {"http/server.go": "go", "http/client.go": "go"})
    assert inner.resolve("http/server.go", "go", "net/http") == ["http/client.go", "http/server.go"]
    assert inner.resolve("http/server.go", "go", "fmt") == []


def test_edges_are_unique_and_skip_self_imports(import_graph, tmp_path):
    graph = graph_for(import_graph, tmp_path, PYTHON_TREE)
    facts = [("pkg/sub/leaf.py", "python", ["..core", "pkg.core", "pkg.sub.leaf", "os"], None)]
    assert graph.edges(facts) == [("pkg/sub/leaf.py", "pkg/core.py")]


@pytest.mark.parametrize(
    "import_path, name",
    [("fmt", "fmt"), ("net/http", "http"), ("github.com/x/y/v2", "y"), ("gopkg.in/yaml.v3", "yaml")],
)
def test_go_package_name_of_an_import_path(import_graph, import_path, name):
    assert import_graph.go_package_name(import_path) == name


MIXED_TREE = {
    "pkg/__init__.py": "",
    "pkg/headers.py": "def parse_http_headers(lines):\n    '''Parse HTTP headers.'''\n"
                      "    return dict(l.split(':', 1) for l in lines)\n",
    "pkg/client.py": "from pkg.headers import parse_http_headers\n\nclass Client:\n"
                     "    def fetch(self):\n        return parse_http_headers([])\n",
    "web/util.js": "export function formatDate(d) { return d.toISOString(); }\n",
    "web/app.js": "import { formatDate } from './util';\nconsole.log(formatDate(new Date()));\n",
    "go.mod": "module example.com/m\n",
    "server/server.go": "package server\n\nimport \"example.com/m/headers\"\n\n"
                        "func Handle() { headers.Parse(nil) }\n",
    "headers/headers.go": "package headers\n\n// Parse reads HTTP headers.\nfunc Parse(b []byte) {}\n",
    "native/parse.c": "#include \"parse.h\"\nint parse_header(const char *s) { return 0; }\n",
    "native/parse.h": "int parse_header(const char *s);\n",
}


def test_search_over_a_small_tree(tmp_path):
    make_tree(tmp_path, MIXED_TREE)
    (tmp_path / "latin1.py").write_bytes(b"x = '\xe9'\n")
    result = run(str(tmp_path), "parse http headers", "--top", "3")
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert "1 skipped" in out and "4 import edges" in out
    assert "pkg/headers.py:1-3" in out and "parse_http_headers (function)" in out
    assert out.rstrip().splitlines()[-1].startswith("Time: scan ")
    for stage in ("read", "parse", "index", "vectors", "rank", "graph", "total"):
        assert f" {stage} " in out.rstrip().splitlines()[-1]
    assert "Traceback" not in result.stderr


def test_vectors_of_ones_own(tmp_path):
    np = pytest.importorskip("numpy")
    make_tree(tmp_path / "tree", MIXED_TREE)
    chunks_file = tmp_path / "chunks.jsonl"
    result = run(str(tmp_path / "tree"), "parse headers", "--export-chunks", str(chunks_file))
    assert result.returncode == 0, result.stderr
    chunks = [json.loads(line) for line in chunks_file.read_text().splitlines()]
    assert [c["chunk"] for c in chunks] == list(range(len(chunks)))
    assert {c["path"] for c in chunks} >= {"pkg/headers.py", "native/parse.c", "server/server.go"}

    # One-hot vectors: the query vector picks the C header's chunk, which no word of the query names.
    target = next(c["chunk"] for c in chunks if c["path"] == "native/parse.h")
    vectors = np.eye(len(chunks), dtype=np.float32)
    np.save(tmp_path / "vectors.npy", vectors)
    np.save(tmp_path / "query.npy", vectors[target])
    result = run(str(tmp_path / "tree"), "formatDate", "--embeddings", str(tmp_path / "vectors.npy"),
                 "--query-embedding", str(tmp_path / "query.npy"))
    assert result.returncode == 0, result.stderr
    assert "native/parse.h:1-1" in result.stdout and "dense #1" in result.stdout

    # Without a query vector the best lexical and symbol hits stand in for it.
    result = run(str(tmp_path / "tree"), "formatDate", "--embeddings", str(tmp_path / "vectors.npy"))
    assert result.returncode == 0, result.stderr
    assert "web/util.js:1-1" in result.stdout


@pytest.mark.parametrize(
    "vectors, message",
    [
        ("rows", "has 2 rows but the tree has"),
        ("flat", "must hold a two-dimensional array of numbers"),
        ("text", "cannot read"),
    ],
)
def test_bad_embedding_files_are_refused_in_one_line(tmp_path, vectors, message):
    np = pytest.importorskip("numpy")
    make_tree(tmp_path / "tree", MIXED_TREE)
    path = tmp_path / "vectors.npy"
    if vectors == "rows":
        np.save(path, np.ones((2, 4), dtype=np.float32))
    elif vectors == "flat":
        np.save(path, np.ones(4, dtype=np.float32))
    else:
        path.write_text("not an array")
    result = run(str(tmp_path / "tree"), "parse", "--embeddings", str(path))
    assert result.returncode == 2
    assert len(result.stderr.strip().splitlines()) == 1 and message in result.stderr


@pytest.mark.parametrize(
    "args, message",
    [
        (["/nonexistent/dir"], "demo: no such directory: /nonexistent/dir"),
        ([".", "   "], "demo: the query is empty"),
        ([".", "x", "--top", "0"], "demo: --top and --chunk-lines must be at least 1"),
        ([".", "x", "--query-embedding", "q.npy"], "demo: --query-embedding needs --embeddings"),
        (["{empty}"], "demo: no source files of a supported language under {empty}"),
    ],
)
def test_refusals_are_one_line(tmp_path, args, message):
    (tmp_path / "notes.txt").write_text("nothing to parse here\n")
    args = [a.replace("{empty}", str(tmp_path)) for a in args]
    result = run(*args)
    assert result.returncode != 0
    assert result.stderr.strip() == message.replace("{empty}", str(tmp_path))
