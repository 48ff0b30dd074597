"""Code-token extraction over a large real corpus: Go's sources when Go is installed (about
87 MB of .go files), else the Python standard library.

Rows: single native calls against a straightforward pure-Python implementation of the same
rules (on a sample, the Python version being slow); single calls over the whole corpus;
the batch entry point against a loop of single native calls. The limit is the byte-scan
floor: one bytes.count over every file, which touches each byte once (for the batch, that
floor shared by every processor).
"""
import glob
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import byte_scan, compare, interleaved, machine, markdown_table, stdlib_sources  # noqa: E402

import morvane_native as mn  # noqa: E402

STOP_WORDS = frozenset("""
if else elif then endif switch case default for while do loop break continue goto return try catch except finally
throw raise throws yield await async def func fn function proc sub method class struct enum interface trait type
typedef var let const val mut static final readonly import from export require include using use package module mod
namespace crate extern new this self super extends implements override public private protected internal abstract
virtual sealed partial void null nil none undefined true false int integer float double bool boolean string str char
byte short long unsigned signed size object any dynamic auto impl pub where dyn ref box move unsafe match i j k n m x
y z a b c e f p q r s t v w id ok err io os fs db ui tx rx tmp temp arg args param params ret res result out output in
input buf buffer ptr ctx cfg opt opts idx len num cnt pos key get set has is can should will did was are add remove
delete update create init load save read write open close start stop run exec on to with by at of as or and not an
the be it its data info item items list array map node elem element entry record row col src dst source dest target
origin old prev next cur current last first min max sum avg total count name value kind mode state status msg message
text content body payload path file dir url uri cb callback handler listener observer
""".split())

# Words: letters, digits and joiners (Python's \w is close to the rule for these corpora).
WORD = re.compile(r"[\w-]+")


def py_split_camel(piece):
    parts, start = [], 0
    for i in range(1, len(piece)):
        c = piece[i]
        if c.isupper() and (not piece[i - 1].isupper() or (i + 1 < len(piece) and piece[i + 1].islower())):
            parts.append(piece[start:i])
            start = i
    parts.append(piece[start:])
    return parts


def py_extract_code_tokens(text):
    out = []
    for word in WORD.findall(text):
        for piece in re.split(r"[_-]", word):
            if not piece:
                continue
            for part in py_split_camel(piece):
                low = part.lower()
                if len(low.encode()) >= 2 and low not in STOP_WORDS:
                    out.append(low)
    return out


def go_sources(limit=None):
    """The .go files under Go's source tree, in a stable order, or [] without Go."""
    root = ""
    try:
        root = subprocess.run(["go", "env", "GOROOT"], capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        if os.path.isdir("/usr/local/go/src"):
            root = "/usr/local/go"
    if not root:
        return []
    out = []
    for path in sorted(glob.glob(os.path.join(root, "src", "**", "*.go"), recursive=True)):
        try:
            with open(path, encoding="utf-8") as f:
                out.append(f.read())
        except (UnicodeDecodeError, OSError):
            continue
        if limit and len(out) >= limit:
            break
    return out


def run(quick=False):
    sources = go_sources(limit=1500 if quick else None)
    corpus = "Go's sources"
    if not sources:
        sources = [text for _, text in stdlib_sources(limit=150 if quick else None)]
        corpus = "the standard library"
    rounds = 3 if quick else 5
    blobs = [t.encode() for t in sources]
    total_mb = sum(map(len, blobs)) / 2**20
    sample = sources[:: 20 if not quick else 10]
    sample_blobs = [t.encode() for t in sample]
    sample_mb = sum(map(len, sample_blobs)) / 2**20
    differ = sum(py_extract_code_tokens(t) != mn.extract_code_tokens(t) for t in sample[:200])

    cpus = os.cpu_count() or 1
    samples = interleaved({"native": lambda: [mn.extract_code_tokens(t) for t in sample],
                           "python": lambda: [py_extract_code_tokens(t) for t in sample],
                           "scan": byte_scan(sample_blobs)}, max(2, rounds - 2))
    note = f", {differ} of the first 200 files differ" if differ else ""
    rows = compare(f"extract_code_tokens, single calls, sample of {corpus} ({len(sample)} files, "
                   f"{sample_mb:.1f} MB{note})", samples, [("python", "pure Python", 30.0, None)],
                   ("scan", "byte-scan floor (bytes.count)", 0.25))

    scan = byte_scan(blobs)
    samples = interleaved({"native": lambda: mn.batch_extract_tokens(sources),
                           "single": lambda: [mn.extract_code_tokens(t) for t in sources],
                           "scan": scan}, rounds)
    samples["scan_shared"] = [s / cpus for s in samples["scan"]]
    tokens = sum(len(x) for x in mn.batch_extract_tokens(sources))
    info = f"{corpus}, {len(sources)} files, {total_mb:.1f} MB, {tokens:,} tokens"
    rows += compare(f"extract_code_tokens, single calls, {info}", samples, [],
                    ("scan", "byte-scan floor (bytes.count)", 0.25), native="single")
    rows += compare(f"batch_extract_tokens, {info}", samples,
                    [("single", "loop of single native calls", 1.8, None)],
                    ("scan_shared", f"byte-scan floor / {cpus} processors", None))
    return rows


if __name__ == "__main__":
    print(f"Machine: {machine()}")
    print(markdown_table(run(quick="--quick" in sys.argv)))
