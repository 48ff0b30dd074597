// Code-structure extraction straight from the core: one small source per language gives
// the expected symbols (with signature, documentation, parent, visibility and role),
// calls, imports and inheritance links, and the records' views point into the source.
#include "code_parser.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace {

namespace cp = mn::code_parser;
using std::nullopt;
using Opt = std::optional<std::string>;

// Owned copy of a SymbolRecord, so that the expected tables can be written as literals and
// compared field by field with the defaulted ==.
struct Symbol {
  std::string name, kind;
  uint64_t line_start, line_end;
  std::string signature;
  Opt doc, parent;
  std::string visibility, role;
  bool operator==(const Symbol&) const = default;
};
// GoogleTest calls PrintTo to show values in failure messages.
void PrintTo(const Symbol& s, std::ostream* os) {
  *os << "(" << s.name << ", " << s.kind << ", " << s.line_start << "-" << s.line_end << ", '" << s.signature
      << "', doc " << s.doc.value_or("-") << ", parent " << s.parent.value_or("-") << ", " << s.visibility << ", "
      << s.role << ")";
}

// Owned copy of a CallRecord; recursive is compared as well.
struct Call {
  std::string callee;
  uint64_t line;
  std::string type;
  Opt context, receiver;
  bool recursive;
  bool operator==(const Call&) const = default;
};
void PrintTo(const Call& c, std::ostream* os) {
  *os << "(" << c.callee << ", " << c.line << ", " << c.type << ", " << c.context.value_or("-") << ", "
      << c.receiver.value_or("-") << ", " << c.recursive << ")";
}

// Owned copy of a RelationshipRecord; weight is compared exactly.
struct Link {
  std::string source, target, relation;
  uint64_t line;
  float weight;
  bool operator==(const Link&) const = default;
};
void PrintTo(const Link& l, std::ostream* os) {
  *os << "(" << l.source << ", " << l.target << ", " << l.relation << ", " << l.line << ", " << l.weight << ")";
}

// Every view a record holds must lie inside the code it came from.
bool inside(std::string_view view, std::string_view code) {
  // An empty view passes wherever it points; any other view must start and end within the code's
  // bytes.
  return view.empty() || (view.data() >= code.data() && view.data() + view.size() <= code.data() + code.size());
}

// Fields bind in the record's order; only name, signature and parent are checked as views into the
// code, and everything is copied out before the code can go away.
std::vector<Symbol> symbols(std::string_view code, std::string_view language, std::string_view filename) {
  std::vector<Symbol> out;
  for (const cp::SymbolRecord& r : cp::extract_symbols(code, language, filename)) {
    const auto& [name, kind, start, end, signature, doc, parent, visibility, role] = r;
    // EXPECT rather than ASSERT, so a bad view is reported and the remaining records are still
    // collected.
    EXPECT_TRUE(inside(name, code) && inside(signature, code) && (!parent || inside(*parent, code))) << name;
    out.push_back({std::string(name), kind, start, end, std::string(signature), doc,
                   parent ? Opt(std::string(*parent)) : nullopt, visibility, role});
  }
  return out;
}

// current names the enclosing function; in the table below the call to run made from run is marked
// recursive, and other calls are not.
std::vector<Call> calls(std::string_view code, std::string_view language, std::optional<std::string_view> current) {
  std::vector<Call> out;
  for (const cp::CallRecord& r : cp::extract_calls(code, language, current)) {
    const auto& [callee, line, type, context, receiver, recursive] = r;
    EXPECT_TRUE(inside(callee, code)) << callee;
    out.push_back(
        {std::string(callee), line, type, context, receiver ? Opt(std::string(*receiver)) : nullopt, recursive});
  }
  return out;
}

std::vector<std::string> imports(std::string_view code, std::string_view language) {
  std::vector<std::string> out;
  for (std::string_view module : cp::extract_imports(code, language)) {
    EXPECT_TRUE(inside(module, code)) << module;
    out.emplace_back(module);
  }
  return out;
}

std::vector<Link> links(std::string_view code, std::string_view language) {
  std::vector<Link> out;
  for (const cp::RelationshipRecord& r : cp::extract_relationships(code, language)) {
    const auto& [source, target, relation, line, weight] = r;
    out.push_back({std::string(source), std::string(target), relation, line, weight});
  }
  return out;
}

// One language's source with every record it is expected to give.
struct Source {
  const char* language;
  const char* filename;
  std::string code;
  std::vector<Symbol> symbols;
  std::vector<Call> calls;  // with "run" as the current function
  std::vector<std::string> imports;
  std::vector<Link> links;
};

// Built once, on first use; the tables are shared by the three tests below.
const std::vector<Source>& sources() {
  static const std::vector<Source> all = {
      {"python",
       "pkg/a.py",
       "import os, sys\nfrom a.b import c\n"
       "class A(Base):\n    def __init__(self):\n        pass\n\n    def run(self):\n        \"\"\"Go.\"\"\"\n"
       "        self.db.save(x)\n        if x:\n            run()\n",
       {{"A", "class", 3, 11, "class A(Base):", nullopt, nullopt, "public", "implementation"},
        {"__init__", "method", 4, 5, "def __init__(self):", nullopt, "A", "internal", "implementation"},
        {"run", "method", 7, 11, "def run(self):", "Go.", "A", "public", "implementation"}},
       {{"save", 9, "method_call", nullopt, nullopt, false},
        {"run", 11, "function_call", "conditional", nullopt, true}},
       {"os", "sys", "a.b"},
       {{"A", "Base", "extends", 3, 1.0f}}},
      {"javascript",
       "src/a.js",
       "import React from 'react';\n/** Adds. */\nfunction add(a, b) { return a + b; }\n"
       "const useCounter = () => {};\nclass A extends B { m() { run(); } }\n",
       {{"add", "function", 3, 3, "function add(a, b)", "Adds.", nullopt, "public", "implementation"},
        {"useCounter", "hook", 4, 4, "const useCounter = () =>", nullopt, nullopt, "public", "implementation"},
        {"A", "class", 5, 5, "class A extends B", nullopt, nullopt, "public", "implementation"},
        {"m", "method", 5, 5, "m()", nullopt, "A", "public", "implementation"}},
       {},
       {"react"},
       {}},
      {"typescript",
       "src/a.ts",
       "import type { T } from \"./types\";\nexport interface I {}\ntype U = number;\n"
       "class A extends B implements I, J { private m(): void {} }\n",
       {{"I", "interface", 2, 2, "interface I", nullopt, nullopt, "public", "implementation"},
        {"U", "type", 3, 3, "type U = number;", nullopt, nullopt, "public", "implementation"},
        {"A", "class", 4, 4, "class A extends B implements I, J", nullopt, nullopt, "public", "implementation"},
        {"m", "method", 4, 4, "private m(): void", nullopt, "A", "public", "implementation"}},
       {},
       {"./types"},
       {{"A", "B", "extends", 4, 1.0f}, {"A", "I", "implements", 4, 1.0f}, {"A", "J", "implements", 4, 1.0f}}},
      {"tsx",
       "src/App.tsx",
       "import * as R from 'react';\nfunction App() { return <div>{'x'}</div>; }\n",
       {{"App", "function", 2, 2, "function App()", nullopt, nullopt, "public", "implementation"}},
       {},
       {"react"},
       {}},
      {"go",
       "p/a_test.go",
       "package p\n\nimport (\n  \"fmt\"\n  m \"math\"\n)\n\n// F does it.\nfunc F() "
       "{\n\tfmt.Println(m.Pi)\n\tg()\n}\n\n"
       "type R interface { Read() }\nfunc (r *R) m() {}\n",
       {{"F", "function", 9, 12, "func F()", nullopt, nullopt, "public", "test"},
        {"R", "interface", 14, 14, "type R interface", nullopt, nullopt, "public", "test"},
        {"m", "method", 15, 15, "func (r *R) m()", nullopt, nullopt, "internal", "test"}},
       {{"Println", 10, "method_call", nullopt, "fmt", false}, {"g", 11, "function_call", nullopt, nullopt, false}},
       {"fmt", "math"},
       {}},
      {"rust",
       "src/lib.rs",
       "use std::fmt;\n/// A thing.\npub struct S;\nimpl Display for S { fn fmt(&self) {} }\ntrait Tr { fn t(); }\n"
       "fn free() {}\n",
       {{"S", "class", 3, 3, "pub struct S;", "A thing.", nullopt, "public", "implementation"},
        {"fmt", "method", 4, 4, "fn fmt(&self)", nullopt, "S", "private", "implementation"},
        {"Tr", "interface", 5, 5, "trait Tr", nullopt, nullopt, "private", "implementation"},
        {"free", "function", 6, 6, "fn free()", nullopt, nullopt, "private", "implementation"}},
       {},
       {"std"},
       {}},
      {"c",
       "a.c",
       "#include <stdio.h>\n#include \"util.h\"\nint main(){return run();}\n",
       {},
       {},
       {"stdio.h", "util.h"},
       {}},
      {"cpp", "a.cpp", "#include <vector>\nclass A : public B { void f() {} };\n", {}, {}, {"vector"}, {}},
  };
  return all;
}

// Expected line numbers start at 1; the Go file's _test.go name makes every one of its symbols a
// test, while the Python file's symbols are implementation.
TEST(CodeStructure, EachLanguageGivesItsRecords) {
  for (const Source& s : sources()) {
    SCOPED_TRACE(s.language);
    EXPECT_TRUE(cp::is_language_supported(s.language));
    EXPECT_EQ(symbols(s.code, s.language, s.filename), s.symbols);
    EXPECT_EQ(calls(s.code, s.language, "run"), s.calls);
    EXPECT_EQ(imports(s.code, s.language), s.imports);
    EXPECT_EQ(links(s.code, s.language), s.links);
  }
}

// Language names must match exactly: capitals or a trailing space make a language unknown, and an
// unknown language gives empty results rather than an error.
TEST(CodeStructure, NothingForUnknownLanguagesOrEmptyCode) {
  for (std::string_view language : {"Python", "java", "", "python "}) {
    EXPECT_FALSE(cp::is_language_supported(language));
    EXPECT_TRUE(cp::extract_symbols("def f(): pass", language, "a.py").empty());
    EXPECT_TRUE(cp::extract_calls("f()", language, nullopt).empty());
    EXPECT_TRUE(cp::extract_imports("import os", language).empty());
    EXPECT_TRUE(cp::extract_relationships("class A(B): pass", language).empty());
  }
  // Empty code gives no records in any supported language.
  for (const Source& s : sources()) {
    EXPECT_TRUE(cp::extract_symbols("", s.language, s.filename).empty());
    EXPECT_TRUE(cp::extract_calls("", s.language, nullopt).empty());
    EXPECT_TRUE(cp::extract_imports("", s.language).empty());
    EXPECT_TRUE(cp::extract_relationships("", s.language).empty());
  }
}

// Broken or truncated sources still parse; whatever comes out stays inside the source.
TEST(CodeStructure, TruncatedSourcesNeverFail) {
  // Every prefix, from empty to whole, so cuts fall inside tokens, strings and blocks; the results
  // are thrown away, but the helpers check that each view lies inside the prefix, not merely the
  // full source.
  for (const Source& s : sources()) {
    for (size_t n = 0; n <= s.code.size(); ++n) {
      std::string_view prefix(s.code.data(), n);
      symbols(prefix, s.language, s.filename);
      calls(prefix, s.language, "run");
      imports(prefix, s.language);
      links(prefix, s.language);
    }
  }
}

}  // namespace
