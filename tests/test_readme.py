"""The README tells the truth: its examples print what they show, and its language table
says which extractor gives something for which language."""
import doctest
import os
import re

import pytest

import morvane_native as mn

README = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "README.md")
pytestmark = pytest.mark.skipif(not os.path.exists(README), reason="source tree not available")

EXTRACTORS = {
    "extract_symbols": lambda code, language: mn.extract_symbols(code, language, "sample"),
    "extract_calls": mn.extract_calls,
    "extract_imports_ast": mn.extract_imports_ast,
    "extract_relationships": mn.extract_relationships,
}

# Each sample holds every construct that some extractor reports for some language.
SAMPLES = {
    "python": "import os\nclass A(B):\n    def f(self):\n        g()\n",
    "javascript": "import x from 'x';\nclass A extends B { m() { f(); } }\nfunction g() { h(); }\n",
    "typescript": "import x from 'x';\ninterface I {}\nclass A extends B implements I { m(): void { f(); } }\n",
    "tsx": "import x from 'x';\ninterface I {}\nclass A extends B implements I { m(): void { f(); } }\n",
    "go": 'package p\nimport "fmt"\ntype T struct{}\nfunc (t T) M() { fmt.Println() }\n',
    "rust": "use std::fmt;\nstruct S;\ntrait T {}\nimpl S { fn m(&self) { f(); } }\n",
    "c": "#include <stdio.h>\nstruct S { int x; };\nint f(void) { return g(); }\n",
    "cpp": "#include <vector>\nclass A : public B { void m() { f(); } };\nint main() { return g(); }\n",
}


def readme_text():
    with open(README, encoding="utf-8") as f:
        return f.read()


def example_blocks():
    return re.findall(r"^```(?:pycon|python)\n(.*?)^```", readme_text(), flags=re.S | re.M)


def test_every_python_example_is_a_session_that_prints_what_it_shows():
    blocks = example_blocks()
    assert blocks and all(block.lstrip().startswith(">>>") for block in blocks)
    # One session, as a reader would type the blocks one after another.
    test = doctest.DocTestParser().get_doctest("\n".join(blocks), {}, "README.md", README, 0)
    runner = doctest.DocTestRunner()
    failures = []
    runner.run(test, out=failures.append)
    assert runner.summarize(verbose=False).failed == 0, "".join(failures)


def language_table():
    """{language: {extractor: cell}} from the README's table."""
    lines = [line for line in readme_text().splitlines() if line.startswith("| ")]
    header = [cell.strip(" `") for cell in lines[0].strip("|").split("|")]
    assert header[0] == "language" and header[1:] == list(EXTRACTORS)
    table = {}
    for line in lines[1:]:
        cells = [cell.strip() for cell in line.strip("|").split("|")]
        for language in re.findall(r"`([^`]+)`", cells[0]):
            table[language] = dict(zip(header[1:], cells[1:]))
    return table


def test_the_table_lists_exactly_the_supported_languages():
    table = language_table()
    assert sorted(table) == sorted(SAMPLES)
    assert all(mn.is_language_supported(language) for language in table)


@pytest.mark.parametrize("language", sorted(SAMPLES))
def test_the_table_says_which_extractor_gives_something(language):
    for extractor, cell in language_table()[language].items():
        found = EXTRACTORS[extractor](SAMPLES[language], language)
        assert (cell != "no") == bool(found), (extractor, cell, found)
