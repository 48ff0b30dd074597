"""Shared helpers for the benchmark scripts: timing in interleaved rounds, the machine
limits every row is set against, peer versions, peak memory, corpora, tables.

A row compares the module with one peer (ratio = the peer's time over the module's, so
above 1 means the module is faster) and with one limit: what the machine or the
interpreter cannot go below for the same work (reading the buffer once, touching every
byte once, a bare Python loop over the same input). The fraction is the limit's time over
the module's: 1 means the module runs at the limit.
"""
import ctypes
import glob
import importlib.metadata
import os
import platform
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
import tracemalloc


def stdlib_dir():
    return sysconfig.get_paths()["stdlib"]


def stdlib_sources(limit=None):
    """(path, text) of the standard library's .py files, in a stable order."""
    out = []
    for path in sorted(glob.glob(os.path.join(stdlib_dir(), "**", "*.py"), recursive=True)):
        if "site-packages" in path:
            continue
        try:
            with open(path, encoding="utf-8") as f:
                out.append((path, f.read()))
        except (UnicodeDecodeError, OSError):
            continue
        if limit and len(out) >= limit:
            break
    return out


def best_time(fn, repeat=5, number=1):
    """Best wall time per call of `number` calls, over `repeat` rounds."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - start) / number)
    return best


def median_time(fn, inputs):
    samples = []
    for item in inputs:
        start = time.perf_counter()
        fn(item)
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def resident_peak_mb():
    """The peak resident set of this process image, in MiB. It is read from VmHWM:
    getrusage's maximum would also carry the peak of the process that this one was forked
    from before it started its interpreter."""
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:")) / 1024


def peak_mb(fn):
    """Peak Python-allocated memory of one call, in MiB (native allocations are not seen)."""
    tracemalloc.start()
    try:
        fn()
        return tracemalloc.get_traced_memory()[1] / 2**20
    finally:
        tracemalloc.stop()


# ---------------------------------------------------------------------------------------
# Timing in interleaved rounds


def interleaved(fns, rounds, repeat=1, number=1, settle=0.0):
    """{name: [seconds per call, one figure per round]} for a dict of callables. Every
    round times each callable in turn (best of `repeat` runs of `number` calls), starting
    from a different one each round, so that a slow spell of the shared machine falls on
    all of them alike and the spread of the rounds shows how noisy the run was.

    settle: seconds of idleness before each callable's turn. A BLAS or OpenMP pool keeps
    its threads spinning for a while after a call (OpenBLAS for about 0.1 s); without the
    pause, whichever callable comes next shares the cores with them."""
    names = list(fns)
    for name in names:  # warm caches, imports and lazily built state
        fns[name]()
    samples = {name: [] for name in names}
    for r in range(rounds):
        for name in names[r % len(names):] + names[: r % len(names)]:
            if settle:
                time.sleep(settle)
            samples[name].append(best_time(fns[name], repeat=repeat, number=number))
    return samples


def compare(benchmark, samples, peers, limit=None, native="native", **extra):
    """Rows of one benchmark from interleaved samples: one row per peer.

    peers: [(key, label, minimum ratio or None, target text or None)]; with no peer, one
    row against the limit alone.
    limit: (key, label, minimum fraction or None), the machine limit of the same work.
    Each ratio is taken per round; the row carries its median and its range."""
    mine = samples[native]
    rows = []
    for key, label, minimum, target in peers or [(None, "-", None, None)]:
        out = {"benchmark": benchmark, "peer": label, "native_s": statistics.median(mine), "rounds": len(mine),
               "target": target or (f">= {minimum:g}x" if minimum is not None else "-")}
        if key is not None:
            ratios = [p / m for p, m in zip(samples[key], mine)]
            out.update({"peer_s": statistics.median(samples[key]), "ratio": statistics.median(ratios),
                        "ratio_lo": min(ratios), "ratio_hi": max(ratios)})
        out["ratio_met"] = None if minimum is None else out["ratio"] >= minimum
        if limit is not None:
            add_limit(out, limit, samples[limit[0]], mine)
        out["met"] = out["ratio_met"] is not False and out.get("limit_met") is not False
        out.update(extra)
        rows.append(out)
    return rows


def add_limit(out, limit, limit_samples, native_samples):
    """Adds the limit columns to a row: the limit, its time, the fraction reached (median
    and range over the rounds) and whether that meets the fraction's target."""
    _, label, minimum = limit
    fractions = [l / m for l, m in zip(limit_samples, native_samples)]
    fraction = statistics.median(fractions)
    out.update({"limit": label, "limit_s": statistics.median(limit_samples), "fraction": fraction,
                "fraction_lo": min(fractions), "fraction_hi": max(fractions),
                "limit_target": f">= {minimum:.2g}" if minimum is not None else "-",
                "limit_met": None if minimum is None else fraction >= minimum})


# ---------------------------------------------------------------------------------------
# Limits


def byte_scan(blobs):
    """The touch-every-byte floor: one bytes.count over each blob."""
    def scan():
        for blob in blobs:
            blob.count(b"\n")
    return scan


_probe = None


def read_probe():
    """read_all(address, nbytes, threads) from read_probe.c, built here with the system C
    compiler; None when there is no compiler. ctypes releases the interpreter lock while
    the probe runs."""
    global _probe
    if _probe is None:
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "read_probe.c")
        target = os.path.join(tempfile.mkdtemp(prefix="read-probe-"), "read_probe.so")
        compiler = os.environ.get("CC", "cc")
        try:
            subprocess.run([compiler, "-O2", "-march=native", "-fPIC", "-shared", "-pthread", source, "-o", target],
                           check=True, capture_output=True)
        except (OSError, subprocess.CalledProcessError):
            _probe = False
            return None
        function = ctypes.CDLL(target).read_all
        function.restype = ctypes.c_uint64
        function.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
        _probe = function
    return _probe or None


def read_probe_of(array, threads=None):
    """A callable that reads every byte of a C-contiguous NumPy array once with `threads`
    threads (default: one per logical processor), or None without a compiler."""
    probe = read_probe()
    if probe is None:
        return None
    threads = threads or os.cpu_count() or 1
    address, nbytes = array.ctypes.data, array.nbytes - array.nbytes % 8
    return lambda: probe(address, nbytes, threads)


# ---------------------------------------------------------------------------------------
# Environment and versions

# Older OpenBLAS builds need these on some processors; a current one runs a slower kernel
# with them, so NumPy would not be measured at its full speed.
BLAS_OVERRIDES = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")


def blas_at_full_speed():
    """Re-runs this process without the OpenBLAS overrides if they are set. Call before
    NumPy is imported: OpenBLAS reads them once, when it is loaded."""
    if any(name in os.environ for name in BLAS_OVERRIDES):
        env = {k: v for k, v in os.environ.items() if k not in BLAS_OVERRIDES}
        os.execve(sys.executable, [sys.executable] + sys.argv, env)


def blas_info():
    """Which BLAS NumPy runs, its kernel and thread count, as threadpoolctl reports it."""
    try:
        from threadpoolctl import threadpool_info
    except ImportError:
        return "BLAS unknown (threadpoolctl missing)"
    found = [f"{p.get('internal_api')} {p.get('version')} {p.get('architecture') or ''}".strip()
             + f", {p.get('num_threads')} threads (from {os.path.basename(os.path.dirname(p.get('filepath', '')))})"
             for p in threadpool_info() if p.get("user_api") == "blas"]
    overrides = [name for name in BLAS_OVERRIDES if name in os.environ]
    note = f" (slowed by {', '.join(overrides)})" if overrides else ""
    return ("; ".join(found) or "no BLAS loaded") + note


def version(distribution):
    try:
        return importlib.metadata.version(distribution)
    except importlib.metadata.PackageNotFoundError:
        return None


def peer(name, distribution=None):
    """A peer's label with its installed version, e.g. 'numpy 2.4.6'."""
    found = version(distribution or name)
    return f"{name} {found}" if found else name


def machine():
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            model = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return f"{model}, {os.cpu_count()} logical processors, Python {platform.python_version()}"


# ---------------------------------------------------------------------------------------
# Tables


def fmt_range(value, lo, hi, unit=""):
    if value is None or value != value:
        return "-"
    if lo is None:
        return f"{value:.2f}{unit}"
    return f"{value:.2f}{unit} ({lo:.2f}–{hi:.2f})"


def markdown_table(rows):
    """The table every script prints and the report writes: the peer's time and ratio
    with its range over the rounds, then the limit's time and the fraction reached."""
    peak = any("native_peak_mb" in r or "peer_peak_mb" in r for r in rows)
    head = ("| benchmark | peer | module | peer time | ratio (range) | target | limit | limit time "
            "| fraction of limit (range) | limit target | rounds | met |")
    rule = "|---|---|---|---|---|---|---|---|---|---|---|---|"
    if peak:
        head += " module peak MB | peer peak MB |"
        rule += "---|---|"
    lines = [head, rule]
    for r in rows:
        line = (f"| {r['benchmark']} | {r['peer']} | {fmt_s(r.get('native_s'))} | {fmt_s(r.get('peer_s'))} "
                f"| {fmt_range(r.get('ratio'), r.get('ratio_lo'), r.get('ratio_hi'), 'x')} | {r.get('target', '-')} "
                f"| {r.get('limit', '-')} | {fmt_s(r.get('limit_s'))} "
                f"| {fmt_range(r.get('fraction'), r.get('fraction_lo'), r.get('fraction_hi'))} "
                f"| {r.get('limit_target', '-')} | {r.get('rounds', 1)} | {'yes' if r.get('met') else '**no**'} |")
        if peak:
            line += f" {fmt_mb(r.get('native_peak_mb'))} | {fmt_mb(r.get('peer_peak_mb'))} |"
        lines.append(line)
    return "\n".join(lines)


def fmt_mb(value):
    return "-" if value is None or value != value else f"{value:.1f}"


def fmt_s(seconds):
    if seconds is None or seconds != seconds:
        return "-"
    if seconds >= 1:
        return f"{seconds:.2f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds * 1e6:.2f} µs"


def main(run):
    quick = "--quick" in sys.argv
    print(f"Machine: {machine()}")
    print(markdown_table(run(quick=quick)))
