"""Turns the import strings that morvane_native extracts into edges between files of one tree.

Each language names its dependencies differently, so each has its own resolver:

- Python: dotted modules (``a.b.c``, resolved to the longest prefix that is a module of the tree)
  and relative imports (``.``, ``..pkg``), found from the importing file's directory;
- JavaScript/TypeScript: relative specifiers (``./x``, ``../y/z.js``) with the file extension
  and ``index`` file added the way bundlers and Node.js do; bare package names are left alone;
- Go: import paths name a package, i.e. a directory; the path is mapped to a directory through
  the ``module`` line of the governing ``go.mod`` (or the tree itself when it is the standard
  library, whose ``go.mod`` says ``module std``) and the edge goes to every non-test file there;
- Rust: ``mod name;`` to ``name.rs`` or ``name/mod.rs`` beside the declaring file (or below it,
  for a file that is not a crate root or ``mod.rs``), and crate names to the crate's root file
  when the crate is part of the tree;
- C/C++: includes relative to the including file, then to the tree's root, then the tree file
  whose path ends with the included path and lies closest to the including file.

Paths are relative to the tree's root and use "/" on every platform, as the demo prints them.
"""
import os
import posixpath
import re

GO_MODULE_LINE = re.compile(r"^\s*module\s+\"?([^\s\"]+)\"?", re.MULTILINE)
CARGO_PACKAGE_NAME = re.compile(r"^\s*\[package\][^\[]*?^\s*name\s*=\s*\"([^\"]+)\"", re.MULTILINE | re.DOTALL)
# TypeScript's compiler prefers its own files, Node.js and bundlers the JavaScript ones.
TS_FIRST = (".ts", ".tsx", ".d.ts", ".mts", ".cts", ".js", ".jsx", ".mjs", ".cjs")
JS_FIRST = (".js", ".jsx", ".mjs", ".cjs", ".ts", ".tsx", ".d.ts", ".mts", ".cts")
JS_TO_TS = {".js": (".ts", ".tsx"), ".jsx": (".tsx",), ".mjs": (".mts",), ".cjs": (".cts",)}
LEADING_DOTS = re.compile(r"^(?:\.\.?/)+")
RUST_CRATE_ROOT_NAMES = {"lib.rs", "main.rs", "mod.rs", "build.rs"}
RUST_CRATE_ROOT_DIRS = {"bin", "tests", "examples", "benches"}


def go_package_name(import_path):
    """The name a package is used under by default: its path's last element, without a major
    version element ("/v2") or a gopkg.in-style suffix (".v3")."""
    parts = import_path.split("/")
    name = parts[-1]
    if len(parts) > 1 and re.fullmatch(r"v[0-9]+", name):
        name = parts[-2]
    return re.sub(r"\.v[0-9]+$", "", name)


def read_text(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except (OSError, UnicodeDecodeError):
        return None


class ImportGraph:
    """Resolves import strings of the files of one tree.

    ``files`` maps each file's tree-relative path ("/"-separated) to its language;
    ``manifests`` lists the tree-relative paths of the ``go.mod`` and ``Cargo.toml`` files
    found while walking the tree (read here, lazily).
    """

    def __init__(self, root, files, manifests=(), go_definitions=None):
        self.root = root
        self.files = files
        self.manifests = list(manifests)
        self.go_definitions = go_definitions or {}
        self.dir_files = {}
        for path in files:
            self.dir_files.setdefault(posixpath.dirname(path), []).append(path)
        self._python_modules = None
        self._suffixes = None
        self._go_modules = None
        self._go_package_cache = {}
        self._crates = None

    # ---- entry points ------------------------------------------------------------------

    def resolve(self, path, language, target, qualified_calls=None):
        """Tree files that ``target``, imported by ``path``, names (possibly none).
        ``qualified_calls`` (Go) maps a qualifier to the names called through it in ``path``."""
        if not target:
            return []
        if language == "python":
            found = self.resolve_python(path, target)
        elif language in ("javascript", "typescript", "tsx"):
            found = self.resolve_js(path, target, JS_FIRST if language == "javascript" else TS_FIRST)
        elif language == "go":
            return self.resolve_go(path, target, qualified_calls)
        elif language == "rust":
            found = self.resolve_rust(path, target)
        elif language in ("c", "cpp"):
            found = self.resolve_include(path, target)
        else:
            found = None
        return [found] if found else []

    def edges(self, facts):
        """(importer, imported) pairs, each once, for an iterable of
        (path, language, import strings, qualified calls or None)."""
        edges = []
        for path, language, imports, qualified_calls in facts:
            seen = set()
            for target in imports:
                for resolved in self.resolve(path, language, target, qualified_calls):
                    if resolved != path and resolved not in seen:
                        seen.add(resolved)
                        edges.append((path, resolved))
        return edges

    # ---- Python ------------------------------------------------------------------------

    def python_modules(self):
        """Dotted module name -> file. A file's name comes from the chain of packages
        (directories with ``__init__.py``) above it, so ``src/pkg/mod.py`` is ``pkg.mod``;
        the root-relative dotted path is kept as a fallback for namespace packages."""
        if self._python_modules is None:
            packages = {posixpath.dirname(p) for p in self.files if posixpath.basename(p) == "__init__.py"}
            named, fallback = {}, {}
            for path, language in self.files.items():
                if language != "python" or not path.endswith(".py"):
                    continue
                directory, stem = posixpath.split(path[:-3])
                parts = [] if stem == "__init__" else [stem]
                top = directory
                while top in packages:
                    parts.insert(0, posixpath.basename(top))
                    top = posixpath.dirname(top)
                if parts:
                    name = ".".join(parts)
                    if name not in named or len(path) < len(named[name]):
                        named[name] = path
                full = [p for p in directory.split("/") if p] + ([] if stem == "__init__" else [stem])
                if full:
                    fallback.setdefault(".".join(full), path)
            for name, path in fallback.items():
                named.setdefault(name, path)
            self._python_modules = named
        return self._python_modules

    def resolve_python(self, path, target):
        if target.startswith("."):
            remainder = target.lstrip(".")
            base = posixpath.dirname(path)
            for _ in range(len(target) - len(remainder) - 1):
                base = posixpath.dirname(base)
            parts = [p for p in remainder.split(".") if p]
            while True:
                stem = posixpath.join(base, *parts) if parts else base
                for candidate in (stem + ".py", posixpath.join(stem, "__init__.py")):
                    candidate = candidate.lstrip("/")
                    if candidate in self.files:
                        return candidate
                if not parts:
                    return None
                parts.pop()
        modules = self.python_modules()
        while target:
            if target in modules:
                return modules[target]
            target = target.rpartition(".")[0]
        return None

    # ---- JavaScript / TypeScript -------------------------------------------------------

    def resolve_js(self, path, target, extensions=TS_FIRST):
        if not (target.startswith("./") or target.startswith("../") or target in (".", "..")):
            return None
        stem = posixpath.normpath(posixpath.join(posixpath.dirname(path), target))
        if stem.startswith("../") or stem == "..":
            return None
        stem = "" if stem == "." else stem
        candidates = [stem] if stem else []
        base, ext = posixpath.splitext(stem)
        candidates += [base + swapped for swapped in JS_TO_TS.get(ext, ())]
        candidates += [stem + extension for extension in extensions]
        candidates += [posixpath.join(stem, "index" + extension) for extension in extensions]
        for candidate in candidates:
            if candidate in self.files:
                return candidate
        return None

    # ---- Go ----------------------------------------------------------------------------

    def go_modules(self):
        """(module path, tree-relative directory) pairs, longest module path first. A
        ``go.mod`` above the root counts too (a tree that is part of a module); its
        directory is then given relative to the root, with "../" parts."""
        if self._go_modules is None:
            modules = []
            for manifest in self.manifests:
                if posixpath.basename(manifest) == "go.mod":
                    text = read_text(os.path.join(self.root, manifest))
                    match = GO_MODULE_LINE.search(text or "")
                    if match:
                        modules.append((match.group(1), posixpath.dirname(manifest)))
            if not any(directory == "" for _, directory in modules):
                directory, up = os.path.abspath(self.root), ""
                while os.path.dirname(directory) != directory:
                    directory, up = os.path.dirname(directory), up + "../"
                    match = GO_MODULE_LINE.search(read_text(os.path.join(directory, "go.mod")) or "")
                    if match:
                        modules.append((match.group(1), up.rstrip("/")))
                        break
            modules.sort(key=lambda m: -len(m[0]))
            self._go_modules = modules
        return self._go_modules

    def go_module_of(self, path):
        """The (module path, directory) of the innermost go.mod governing ``path``."""
        best = None
        for module, directory in self.go_modules():
            if directory == ".." or directory.startswith("../"):
                depth = -1
            elif directory == "":
                depth = 0
            elif path.startswith(directory + "/"):
                depth = directory.count("/") + 1
            else:
                continue
            if best is None or depth > best[0]:
                best = (depth, module, directory)
        return best[1:] if best else None

    def go_package_files(self, directory):
        if directory not in self._go_package_cache:
            self._go_package_cache[directory] = sorted(
                p for p in self.dir_files.get(directory, ())
                if p.endswith(".go") and not p.endswith("_test.go"))
        return self._go_package_cache[directory]

    def go_directory(self, module_dir, relative):
        """Tree-relative directory of ``relative`` (a path inside a module rooted at
        ``module_dir``, which may lie above the tree), or None when outside the tree."""
        joined = posixpath.normpath(posixpath.join(module_dir, relative))
        if joined == ".." or joined.startswith("../"):
            # The module starts above the tree: climb to it, then come back down.
            root = os.path.abspath(self.root).replace(os.sep, "/")
            joined = posixpath.relpath(posixpath.normpath(posixpath.join(root, joined)), root)
        if joined == ".." or joined.startswith("../"):
            return None
        return "" if joined == "." else joined

    def resolve_go(self, path, target, qualified_calls=None):
        files = self.go_package(path, target)
        if len(files) > 1 and qualified_calls:
            # A package is many files; the ones that define what this file calls through the
            # package's name say more than all of them. A package used only for its types
            # (or under another name) keeps every file.
            called = qualified_calls.get(go_package_name(target))
            if called:
                used = [f for f in files if not called.isdisjoint(self.go_definitions.get(f, ()))]
                if used:
                    return used
        return files

    def go_package(self, path, target):
        """The non-test files of the package that import path ``target`` names."""
        own = self.go_module_of(path)
        candidates = []
        if own is not None:
            # Go vendoring: a module's own vendor directory comes first.
            candidates.append(self.go_directory(own[1], posixpath.join("vendor", target)))
        for module, directory in self.go_modules():
            if target == module or target.startswith(module + "/"):
                candidates.append(self.go_directory(directory, target[len(module) + 1:]))
            elif module == "std" and "." not in target.split("/", 1)[0]:
                candidates.append(self.go_directory(directory, target))
        if not self.go_modules():
            # No module information: a GOPATH-style tree, or a copy of some repository.
            parts = target.split("/")
            candidates.append(target)
            candidates += ["/".join(parts[i:]) for i in range(1, len(parts) - 1)]
        for directory in candidates:
            if directory is not None:
                files = self.go_package_files(directory)
                if files:
                    return files
        return []

    # ---- Rust --------------------------------------------------------------------------

    def crates(self):
        """Crate name (with "-" read as "_") -> root file of that library crate in the tree."""
        if self._crates is None:
            self._crates = {}
            for manifest in self.manifests:
                if posixpath.basename(manifest) != "Cargo.toml":
                    continue
                match = CARGO_PACKAGE_NAME.search(read_text(os.path.join(self.root, manifest)) or "")
                lib = posixpath.join(posixpath.dirname(manifest), "src", "lib.rs")
                if match and lib in self.files:
                    self._crates.setdefault(match.group(1).replace("-", "_"), lib)
        return self._crates

    def resolve_rust(self, path, target):
        directory, name = posixpath.split(path)
        crate_root = name in RUST_CRATE_ROOT_NAMES or posixpath.basename(directory) in RUST_CRATE_ROOT_DIRS
        base = directory if crate_root else posixpath.join(directory, name[:-3] if name.endswith(".rs") else name)
        for candidate in (posixpath.join(base, target + ".rs"), posixpath.join(base, target, "mod.rs")):
            if candidate in self.files:
                return candidate
        return self.crates().get(target)

    # ---- C / C++ -----------------------------------------------------------------------

    def suffixes(self):
        """Trailing path ("b/c.h" and "c.h" for "a/b/c.h") -> the C/C++ files with it."""
        if self._suffixes is None:
            self._suffixes = {}
            for path, language in self.files.items():
                if language in ("c", "cpp"):
                    parts = path.split("/")
                    for i in range(len(parts)):
                        self._suffixes.setdefault("/".join(parts[i:]), []).append(path)
        return self._suffixes

    def resolve_include(self, path, target):
        target = target.replace("\\", "/")
        for candidate in (posixpath.join(posixpath.dirname(path), target), target):
            candidate = posixpath.normpath(candidate)
            if candidate in self.files:
                return candidate
        matches = self.suffixes().get(LEADING_DOTS.sub("", posixpath.normpath(target)))
        if not matches:
            return None
        directory = posixpath.dirname(path).split("/")

        def closeness(candidate):
            parts = candidate.split("/")[:-1]
            shared = 0
            while shared < min(len(parts), len(directory)) and parts[shared] == directory[shared]:
                shared += 1
            return (-shared, len(parts), candidate)

        return min(matches, key=closeness)
