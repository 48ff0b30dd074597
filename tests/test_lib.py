"""The module surface: registration, docstrings, binding messages, conversion kinds, the
worker pool across fork, and the shared library's exports."""
import ast
import ctypes
import inspect
import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

import morvane_native as mn

NAMES = [
    "cosine_similarity", "cosine_similarity_batch", "reciprocal_rank_fusion", "reciprocal_rank_fusion_weighted",
    "BM25Engine", "pagerank", "bfs_expansion", "bfs_traversal_edges", "strongly_connected_components",
    "extract_code_tokens", "tokenize_for_search", "batch_extract_tokens", "batch_tokenize_queries",
    "compute_file_hash", "jaccard_similarity", "jaccard_similarity_batch", "mmr_select_indices",
    "extract_code_by_line_range", "is_language_supported", "extract_imports_ast", "extract_symbols",
    "extract_relationships", "extract_calls", "extract_structure", "batch_extract_structure",
    "set_thread_count", "get_thread_count", "CorpusStats",
]

SIGNATURES = {
    "cosine_similarity": "(vec1, vec2)",
    "cosine_similarity_batch": "(query, documents)",
    "reciprocal_rank_fusion": "(ranked_lists, k=60.0)",
    "reciprocal_rank_fusion_weighted": "(ranked_lists, weights, k=60.0)",
    "pagerank": "(edges, damping=0.85, max_iterations=100, tolerance=1e-06)",
    "bfs_expansion": "(edges, start_nodes, max_hops=3, max_results=30, bidirectional=True)",
    "bfs_traversal_edges": "(edges, start_nodes, max_hops=3, max_results=30, bidirectional=True)",
    "strongly_connected_components": "(edges)",
    "extract_code_tokens": "(text)",
    "tokenize_for_search": "(query)",
    "batch_extract_tokens": "(texts)",
    "batch_tokenize_queries": "(queries)",
    "compute_file_hash": "(content)",
    "jaccard_similarity": "(text1, text2)",
    "jaccard_similarity_batch": "(query, texts)",
    "mmr_select_indices": "(scores, contents, target_count, lambda_param=0.7)",
    "extract_code_by_line_range": "(repo_path, filename, line_start, line_end, max_code_chars=None)",
    "is_language_supported": "(language)",
    "extract_imports_ast": "(code, language)",
    "extract_symbols": "(code, language, filename)",
    "extract_relationships": "(code, language)",
    "extract_calls": "(code, language, current_function_name=None)",
    "extract_structure": "(code, language, filename)",
    "batch_extract_structure": "(files)",
    "set_thread_count": "(count)",
    "get_thread_count": "()",
}


def test_registration_order_and_attributes():
    assert mn.__all__ == NAMES
    assert all(hasattr(mn, name) for name in NAMES)
    assert mn.__doc__ == ""


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_function_signature_and_module(name):
    import inspect

    fn = getattr(mn, name)
    assert fn.__module__ == "morvane_native"
    assert fn.__self__ is mn
    assert fn.__name__ == name
    assert str(inspect.signature(fn)) == SIGNATURES[name]


def test_docstrings():
    assert mn.extract_calls.__doc__ is None and mn.extract_calls.__text_signature__ == "(code, language, current_function_name=None)"
    assert mn.cosine_similarity.__text_signature__ == "(vec1, vec2)"
    assert mn.extract_code_tokens.__doc__ == "Extract code tokens from text, handling camelCase, snake_case, etc."
    assert mn.bfs_traversal_edges.__doc__.endswith(
        '- "imports" when traversing a forward edge (source -> target)\n'
        '- "imported_by" when traversing a reverse edge (target <- source)')
    assert mn.jaccard_similarity_batch.__doc__ == (
        "Batch compute Jaccard similarity of one text against many.\nReturns vec of similarities in same order as texts.")


def test_engine_class_record():
    cls = mn.BM25Engine
    assert (cls.__module__, cls.__name__, cls.__qualname__) == ("builtins", "BM25Engine", "BM25Engine")
    assert cls.__doc__ == "High-performance BM25 scoring engine with WAND-inspired optimization"
    assert cls.__text_signature__ == "(k1=1.5, b=0.75, delta=1.0)"
    assert cls.index.__text_signature__ == "($self, documents)"
    assert cls.score.__text_signature__ == "($self, query, top_k=None, score_threshold=0.0)"
    assert cls.get_stats.__doc__.startswith("Get statistics about the indexed corpus")
    with pytest.raises(TypeError):
        cls().get_stats(1)


def stub_parameters(node):
    """(name, default) of every parameter of a stub function; defaults as values."""
    positional = node.args.posonlyargs + node.args.args
    defaults = [inspect.Parameter.empty] * (len(positional) - len(node.args.defaults))
    defaults += [ast.literal_eval(d) for d in node.args.defaults]
    assert not node.args.vararg and not node.args.kwarg and not node.args.kwonlyargs, node.name
    pairs = [(arg.arg, default) for arg, default in zip(positional, defaults)]
    # A class method's class is bound before the runtime signature is read.
    if any(isinstance(d, ast.Name) and d.id == "classmethod" for d in node.decorator_list):
        pairs = pairs[1:]
    return pairs


def runtime_parameters(obj):
    parameters = list(inspect.signature(obj).parameters.values())
    # Every parameter but a method's receiver may be passed by position or by keyword, as in the stubs.
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in parameters if p.name != "self"), obj
    return [(p.name, p.default) for p in parameters]


def test_stubs_declare_the_runtime_parameters():
    """Names and default values in morvane_native.pyi are those the module declares (compared as values:
    the stub's 1e-06 is the module's 1e-6)."""
    stub = pathlib.Path(__file__).resolve().parent.parent / "morvane_native.pyi"
    tree = ast.parse(stub.read_text())
    functions = {n.name: n for n in tree.body if isinstance(n, ast.FunctionDef)}
    engine = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "BM25Engine")
    methods = {n.name: n for n in engine.body if isinstance(n, ast.FunctionDef)}
    classes = [n.name for n in tree.body if isinstance(n, ast.ClassDef) and not n.name.startswith("_")]
    assert sorted([*(f for f in functions if not f.startswith("_")), *classes]) == sorted(mn.__all__)
    methods = {name: node for name, node in methods.items() if name == "__new__" or not name.startswith("_")}
    assert sorted(methods) == sorted(["__new__", *(m for m in dir(mn.BM25Engine) if not m.startswith("_"))])

    pairs = [(name, stub_parameters(node), getattr(mn, name)) for name, node in functions.items()]
    # The constructor's signature is the class's, without the class parameter.
    pairs.append(("BM25Engine.__new__", stub_parameters(methods.pop("__new__"))[1:], mn.BM25Engine))
    pairs += [(f"BM25Engine.{name}", stub_parameters(node), getattr(mn.BM25Engine, name))
              for name, node in methods.items()]
    for name, declared, runtime in pairs:
        actual = runtime_parameters(runtime)
        assert [n for n, _ in declared] == [n for n, _ in actual], name
        for (parameter, stub_default), (_, runtime_default) in zip(declared, actual):
            assert type(stub_default) is type(runtime_default) and stub_default == runtime_default, (name, parameter)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: mn.extract_code_tokens(), "extract_code_tokens() missing 1 required positional argument: 'text'"),
        (lambda: mn.extract_code_tokens("a", "b"),
         "extract_code_tokens() takes 1 positional arguments but 2 were given"),
        (lambda: mn.extract_code_tokens(text="a", mode=1),
         "extract_code_tokens() got an unexpected keyword argument 'mode'"),
        (lambda: mn.extract_code_tokens("a", text="a"),
         "extract_code_tokens() got multiple values for argument 'text'"),
        (lambda: mn.tokenize_for_search(**{"query": "a", "é": 1}),
         "tokenize_for_search() got an unexpected keyword argument 'é'"),
        (lambda: mn.BM25Engine(1, 2, 3, 4),
         "BM25Engine.__new__() takes from 0 to 3 positional arguments but 4 were given"),
        (lambda: mn.BM25Engine(k=1.0), "BM25Engine.__new__() got an unexpected keyword argument 'k'"),
        (lambda: mn.BM25Engine(1.0, k1=2.0), "BM25Engine.__new__() got multiple values for argument 'k1'"),
        (lambda: mn.BM25Engine(b="x"), "argument 'b': must be real number, not str"),
        (lambda: mn.BM25Engine(k1=None), "argument 'k1': must be real number, not NoneType"),
        (lambda: mn.extract_code_tokens(5), "argument 'text': 'int' object cannot be cast as 'str'"),
        (lambda: mn.batch_extract_tokens({"a": 1}), "argument 'texts': 'dict' object cannot be cast as 'Sequence'"),
        (lambda: mn.batch_extract_tokens({"a"}), "argument 'texts': 'set' object cannot be cast as 'Sequence'"),
        (lambda: mn.batch_extract_tokens(["a", 5]), "argument 'texts': 'int' object cannot be cast as 'str'"),
        (lambda: mn.batch_tokenize_queries(x for x in "ab"),
         "argument 'queries': 'generator' object cannot be cast as 'Sequence'"),
    ],
)
def test_binding_and_conversion_messages(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
    assert type(info.value) is TypeError


def test_string_is_not_a_sequence():
    with pytest.raises(TypeError, match=r"^argument 'texts': .*'str'.*list"):
        mn.batch_extract_tokens("abc")


def test_sequence_kinds_accept_any_sequence():
    class Texts(list):
        pass

    class StrSub(str):
        pass

    expected = [["foo", "bar"], ["baz"]]
    for texts in (["fooBar", "baz"], ("fooBar", "baz"), Texts(["fooBar", "baz"]), [StrSub("fooBar"), "baz"]):
        assert mn.batch_extract_tokens(texts) == expected
    assert mn.batch_extract_tokens(range(0)) == []


def test_failing_length_and_iteration():
    class BadLen:
        def __len__(self):
            raise RuntimeError("no length")

        def __getitem__(self, i):
            if i < 2:
                return "fooBar"
            raise IndexError

    assert mn.batch_extract_tokens(BadLen()) == [["foo", "bar"]] * 2

    class BadItem(BadLen):
        def __getitem__(self, i):
            raise KeyError("boom")

    with pytest.raises(KeyError):  # not a TypeError, so no prefix
        mn.batch_extract_tokens(BadItem())


def test_lone_surrogates_raise_encoding_error_unchanged():
    with pytest.raises(UnicodeEncodeError):
        mn.extract_code_tokens("ab\udc80")
    with pytest.raises(UnicodeEncodeError):
        mn.batch_extract_tokens(["ok", "\ud800"])


def test_prefixed_type_error_keeps_cause():
    class Real:
        def __float__(self):
            try:
                raise ValueError("inner")
            except ValueError as e:
                raise TypeError("outer") from e

    with pytest.raises(TypeError) as info:
        mn.BM25Engine(delta=Real())
    assert str(info.value) == "argument 'delta': outer"
    assert isinstance(info.value.__cause__, ValueError)


def test_repeated_init_returns_same_module():
    lib = ctypes.PyDLL(mn.__file__)
    init = lib.PyInit_morvane_native
    init.restype = ctypes.py_object
    assert init() is mn
    assert init() is mn


def failure_in_subinterpreter(code):
    """The error that running `code` in a new sub-interpreter (sharing the main one's
    interpreter lock, so that the module's own check is what refuses) ends with; None if
    it ran."""
    try:
        import _interpreters  # Python 3.13 and later
    except ImportError:
        _interpreters = None
    if _interpreters is not None:
        iid = _interpreters.create("legacy")
        try:
            failure = _interpreters.run_string(iid, code)
            return None if failure is None else failure.formatted
        finally:
            _interpreters.destroy(iid)
    interpreters = pytest.importorskip("_xxsubinterpreters")
    iid = interpreters.create()
    try:
        interpreters.run_string(iid, code)
    except Exception as error:  # the module's own exception type varies with the version
        return str(error)
    finally:
        interpreters.destroy(iid)
    return None


def test_second_interpreter_is_refused():
    failure = failure_in_subinterpreter("import morvane_native")
    assert failure is not None and "ImportError" in failure and "sub-interpreters" in failure
    assert mn.extract_code_tokens("fooBar") == ["foo", "bar"]


def test_only_the_init_function_is_exported():
    out = subprocess.run(["nm", "-D", "--defined-only", mn.__file__], capture_output=True, text=True, check=True).stdout
    symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert symbols == ["PyInit_morvane_native"]


SANITIZED = bool(os.environ.get("MORVANE_SANITIZED"))


def test_imports_without_numpy_and_links_nothing_extra():
    code = textwrap.dedent("""
        import sys
        sys.modules['numpy'] = None
        import morvane_native
        assert 'numpy' not in sys.modules or sys.modules['numpy'] is None
        print(morvane_native.extract_code_tokens('fooBar'))
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "['foo', 'bar']"
    if SANITIZED:
        return  # the sanitizer build links its runtimes
    ldd = subprocess.run(["ldd", mn.__file__], capture_output=True, text=True).stdout
    needed = {line.split()[0] for line in ldd.splitlines() if "=>" in line}
    assert needed <= {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "linux-vdso.so.1"}, needed


def test_worker_pool_survives_fork():
    code = textwrap.dedent("""
        import os, morvane_native as mn
        texts = ['fooBar bazQux'] * 2000
        expected = [['foo', 'bar', 'baz', 'qux']] * 2000
        assert mn.batch_extract_tokens(texts) == expected  # starts the pool
        pid = os.fork()
        if pid == 0:
            queries = mn.batch_tokenize_queries(['ab cd', 'fooBar'])
            ok = mn.batch_extract_tokens(texts) == expected and [sorted(q) for q in queries] == [['ab', 'cd'], ['bar', 'foo', 'foobar']]
            os._exit(0 if ok else 3)
        _, status = os.waitpid(pid, 0)
        assert os.WEXITSTATUS(status) == 0, status
        assert mn.batch_extract_tokens(texts) == expected
        print('ok')
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0 and out.stdout.strip() == "ok", out.stderr


def test_pool_follows_affinity_mask():
    if not hasattr(os, "sched_setaffinity"):
        pytest.skip("no affinity control")
    code = textwrap.dedent("""
        import os, threading, morvane_native as mn
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
        before = len(os.listdir('/proc/self/task'))
        mn.batch_extract_tokens(['fooBar'] * 100000)
        print(mn.get_thread_count(), len(os.listdir('/proc/self/task')) - before)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    # One processor: the calling thread does all the work, and no pool thread starts.
    assert out.stdout.split() == ["1", "0"]


@pytest.fixture
def thread_cap():
    """mn.set_thread_count, with the default restored after the test."""
    yield mn.set_thread_count
    mn.set_thread_count(None)


def test_thread_count_default_and_cap(thread_cap):
    default = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    assert mn.get_thread_count() == default
    texts = [f"fooBar baz_qux{i} HTTPServer" for i in range(20000)]
    expected = mn.batch_extract_tokens(texts)
    engine = mn.BM25Engine()
    engine.index(texts)
    hits = engine.score("foo qux7 server", top_k=50)
    for count in (1, 2, 5):
        thread_cap(count)
        assert mn.get_thread_count() == count
        assert mn.batch_extract_tokens(texts) == expected
        engine.index(texts)
        assert engine.score("foo qux7 server", top_k=50) == hits
    thread_cap(None)
    assert mn.get_thread_count() == default


@pytest.mark.parametrize(
    "count, error", [(0, ValueError), (1025, ValueError), (-1, OverflowError), (2.0, TypeError), ("2", TypeError)]
)
def test_thread_count_refusals_change_nothing(thread_cap, count, error):
    thread_cap(3)
    with pytest.raises(error):
        mn.set_thread_count(count)
    assert mn.get_thread_count() == 3


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="counts threads through /proc")
def test_thread_cap_bounds_the_threads_started():
    code = textwrap.dedent("""
        import os, morvane_native as mn
        def started(): return len(os.listdir('/proc/self/task')) - before
        before = len(os.listdir('/proc/self/task'))
        texts = ['fooBar bazQux'] * 100000
        mn.set_thread_count(1)
        mn.batch_extract_tokens(texts)
        engine = mn.BM25Engine()
        engine.index(texts)
        engine.score('foo bar')
        one = started()
        mn.set_thread_count(3)
        mn.batch_extract_tokens(texts)
        mn.jaccard_similarity_batch('foo', texts)
        three = started()
        mn.set_thread_count(2)
        mn.batch_extract_tokens(texts)
        mn.jaccard_similarity_batch('foo', texts)
        print(one, three, started())
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    # None with one thread; with three, the token batch takes two pool threads beside the
    # calling thread, and the Jaccard batch three, while the caller waits beside them to
    # answer Ctrl-C; a lower cap stops none.
    assert out.stdout.split() == ["0", "3", "3"]


def test_thread_cap_across_fork():
    code = textwrap.dedent("""
        import os, morvane_native as mn
        texts = ['fooBar bazQux'] * 20000
        mn.get_thread_count()  # reads the default before any pool exists
        expected = mn.batch_extract_tokens(texts)
        mn.set_thread_count(2)
        pid = os.fork()
        if pid == 0:
            ok = mn.get_thread_count() == 2 and mn.batch_extract_tokens(texts) == expected
            mn.set_thread_count(None)
            if hasattr(os, 'sched_setaffinity'):
                # The default follows the child's own processors, not its parent's.
                os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
                ok = ok and mn.get_thread_count() == 1
            ok = ok and mn.batch_extract_tokens(texts) == expected
            os._exit(0 if ok else 3)
        _, status = os.waitpid(pid, 0)
        assert os.WEXITSTATUS(status) == 0, status
        assert mn.get_thread_count() == 2 and mn.batch_extract_tokens(texts) == expected
        print('ok')
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0 and out.stdout.strip() == "ok", out.stderr


def test_installed_wheel_carries_stubs_and_licences():
    from importlib import metadata

    try:
        dist = metadata.distribution("morvane_native")
    except metadata.PackageNotFoundError:
        pytest.skip("not installed from a wheel")
    if os.path.dirname(os.path.abspath(mn.__file__)) != os.path.abspath(dist.locate_file("")):
        pytest.skip("the module under test is not the installed one")
    files = {str(f).split(".dist-info/", 1)[-1] for f in dist.files}
    packages = ["tree-sitter"] + [f"tree-sitter-{g}" for g in ("python", "javascript", "typescript", "go", "rust", "c",
                                                               "cpp")]
    expected = {"licenses/LICENSE", "licenses/LICENSES/Unicode-3.0.txt", "morvane_native-stubs/__init__.pyi"}
    expected |= {f"licenses/{package}/LICENSE" for package in packages}
    assert expected <= files, expected - files
    assert dist.metadata["License-Expression"] == "MIT"


def test_version_is_the_distributions():
    assert "__version__" not in mn.__all__
    pyproject = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "pyproject.toml")
    if os.path.exists(pyproject):
        with open(pyproject, encoding="utf-8") as f:
            expected = re.search(r'^version = "([^"]+)"', f.read(), flags=re.M).group(1)
    else:
        from importlib.metadata import version

        expected = version("morvane_native")
    assert mn.__version__ == expected


def _array():
    import numpy as np

    return np.ones(3, np.float32)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: mn.cosine_similarity(_array()), TypeError,
         "cosine_similarity() missing 1 required positional argument: 'vec2'"),
        (lambda: mn.extract_symbols(), TypeError,
         "extract_symbols() missing 3 required positional arguments: 'code', 'language', and 'filename'"),
        (lambda: mn.jaccard_similarity(), TypeError,
         "jaccard_similarity() missing 2 required positional arguments: 'text1' and 'text2'"),
        (lambda: mn.is_language_supported("a", "b"), TypeError,
         "is_language_supported() takes 1 positional arguments but 2 were given"),
        (lambda: mn.reciprocal_rank_fusion([], 1.0, 2), TypeError,
         "reciprocal_rank_fusion() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda: mn.cosine_similarity(_array(), _array(), vec1=_array()), TypeError,
         "cosine_similarity() got multiple values for argument 'vec1'"),
        (lambda: mn.compute_file_hash(content="x", mode=1), TypeError,
         "compute_file_hash() got an unexpected keyword argument 'mode'"),
        (lambda: mn.compute_file_hash(5), TypeError, "argument 'content': 'int' object cannot be cast as 'str'"),
        (lambda: mn.BM25Engine().score("q", top_k=-1), OverflowError, "can't convert negative int to unsigned"),
        (lambda: mn.BM25Engine().index({"a": 1}), TypeError,
         "argument 'documents': 'dict' object cannot be cast as 'Sequence'"),
        (lambda: mn.bfs_expansion([("a", "b", "c")], ["a"]), ValueError,
         "expected tuple of length 2, but got tuple of length 3"),
        (lambda: mn.bfs_expansion([["a", "b"]], ["a"]), TypeError,
         "argument 'edges': 'list' object cannot be cast as 'tuple'"),
        (lambda: mn.bfs_expansion([], ["a"], bidirectional=1), TypeError,
         "argument 'bidirectional': 'int' object cannot be cast as 'bool'"),
        (lambda: mn.extract_code_by_line_range("r", "f", 1.5, 2), TypeError,
         "argument 'line_start': 'float' object cannot be interpreted as an integer"),
    ],
)
def test_binding_rules_across_families(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error and str(info.value) == message


def test_kinds_across_families():
    import numpy as np

    assert mn.BM25Engine().score("q", top_k=None) == []
    with pytest.raises(TypeError, match=r"^argument 'top_k': "):
        mn.BM25Engine().score("q", top_k=2.0)
    with pytest.raises(TypeError, match=r"^argument 'k': "):
        mn.reciprocal_rank_fusion([], k=None)
    assert mn.bfs_expansion((("a", "b"),), ("a",), bidirectional=np.bool_(False), max_hops=True) == {"a": 0, "b": 1}
    stats = mn.BM25Engine(k1=1.2, b=True, delta=np.float64(3)).get_stats()
    assert (stats["k1"], stats["b"], stats["delta"]) == (1.2000000476837158, 1.0, 3.0)
    with pytest.raises(TypeError) as info:
        mn.cosine_similarity([1.0], [1.0])
    qualname = np.ndarray.__qualname__
    assert str(info.value) == f"argument 'vec1': 'list' object cannot be cast as '{qualname}'"
    with pytest.raises(TypeError) as info:
        mn.cosine_similarity(np.ones(2), np.ones(2, np.float32))
    assert str(info.value) == f"argument 'vec1': '{qualname}' object cannot be cast as '{qualname}'"
