// Dense parse tables: every lookup of every grammar reads what the grammar's own table
// gives, and parsing with the dense grammar builds the same trees, damaged input included.
#include "dense_grammar.h"

#include <gtest/gtest.h>
#include <src/parser.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "grammars.h"

namespace {

struct Grammar {
  const char* name;
  const TSLanguage* (*make)();
  const char* sample;  // a few lines, with a syntax error or two
};

const Grammar kGrammars[] = {
    {"python", tree_sitter_python, "def f(a, b:\n    return [x for x in a if x > b\nclass C(object):\n  y = {1: (2,\n"},
    {"javascript", tree_sitter_javascript, "function f(a) { return a.b(c => c + ; }\nclass A extends { m() {} }\n"},
    {"typescript", tree_sitter_typescript, "function f<T>(a: T): { return a as ; }\ninterface I { x: number\n"},
    {"tsx", tree_sitter_tsx, "const X = () => <div className={a}>{b</div>;\nfunction g(: int) {}\n"},
    {"go", tree_sitter_go, "package p\nfunc (r *R) F(a int) (int, { return a +\n}\ntype T struct { x int\n"},
    {"rust", tree_sitter_rust, "fn f<'a>(x: &'a str) -> { match x { _ => , } }\nimpl T for { }\n"},
    {"c", tree_sitter_c, "#include <stdio.h>\n#define M(x) ((x) +\nint f(int a { return a * ; }\nstruct S { int x\n"},
    {"cpp", tree_sitter_cpp,
     "#include \"a.h\"\ntemplate <class T> class A : public { T x; };\nint main( { std::v<int> a{1,; }\n"},
};

// The grammar's own lookup, written out: a large state's row, or a small state's groups
// scanned for the first listing of the symbol.
uint16_t listed_lookup(const TSLanguage* language, uint32_t state, uint32_t symbol) {
  if (state < language->large_state_count) return language->parse_table[state * language->symbol_count + symbol];
  const uint16_t* data =
      &language->small_parse_table[language->small_parse_table_map[state - language->large_state_count]];
  for (uint16_t groups = *data++; groups > 0; --groups) {
    uint16_t value = *data++;
    for (uint16_t count = *data++; count > 0; --count) {
      if (*data++ == symbol) return value;
    }
  }
  return 0;
}

// The dense grammar of `g`, made once for all tests: like the module's, it lives as long as
// the process, held by a plain array that stays in place until the process ends.
const TSLanguage* dense_of(const Grammar& g) {
  static const TSLanguage* made[std::size(kGrammars)] = {};
  const TSLanguage*& dense = made[&g - kGrammars];
  if (!dense) dense = mn::code_parser::make_dense_language(g.make());
  return dense;
}

struct FreeString {
  void operator()(char* s) const { std::free(s); }
};

std::string tree_string(const TSLanguage* language, const std::string& text) {
  TSParser* parser = ts_parser_new();
  EXPECT_TRUE(ts_parser_set_language(parser, language));
  TSTree* tree = ts_parser_parse_string(parser, nullptr, text.data(), static_cast<uint32_t>(text.size()));
  std::unique_ptr<char, FreeString> s(ts_node_string(ts_tree_root_node(tree)));
  std::string out(s.get());
  ts_tree_delete(tree);
  ts_parser_delete(parser);
  return out;
}

TEST(DenseGrammar, EveryLookupReadsWhatTheGrammarLists) {
  for (const Grammar& g : kGrammars) {
    const TSLanguage* compiled = g.make();
    const TSLanguage* dense = dense_of(g);
    ASSERT_NE(dense, nullptr) << g.name;
    ASSERT_LT(compiled->large_state_count, compiled->state_count) << g.name << " has no listed state to test";
    EXPECT_EQ(dense->large_state_count, compiled->state_count) << g.name;
    for (uint32_t state = 0; state < compiled->state_count; ++state) {
      for (uint32_t symbol = 0; symbol < compiled->symbol_count; ++symbol) {
        ASSERT_EQ(dense->parse_table[state * compiled->symbol_count + symbol], listed_lookup(compiled, state, symbol))
            << g.name << ", state " << state << ", symbol " << symbol;
        ASSERT_EQ(ts_language_next_state(dense, TSStateId(state), TSSymbol(symbol)),
                  ts_language_next_state(compiled, TSStateId(state), TSSymbol(symbol)))
            << g.name << ", state " << state << ", symbol " << symbol;
      }
    }
    // Everything else is the grammar's own.
    EXPECT_EQ(dense->abi_version, compiled->abi_version);
    EXPECT_EQ(dense->lex_fn, compiled->lex_fn);
    EXPECT_EQ(dense->parse_actions, compiled->parse_actions);
    EXPECT_EQ(dense->external_scanner.scan, compiled->external_scanner.scan);
    EXPECT_EQ(dense->primary_state_ids, compiled->primary_state_ids);
    EXPECT_EQ(ts_language_symbol_count(dense), ts_language_symbol_count(compiled));
    EXPECT_EQ(ts_language_field_count(dense), ts_language_field_count(compiled));
  }
}

// Damage sends the parser into error recovery, which looks up every token in the states
// it tries: the trees must still agree, errors and all.
TEST(DenseGrammar, ParsesBuildTheSameTrees) {
  std::mt19937 rng(21);
  const std::string noise = "{}()[];:,<>\"'#/*\n +=.";
  for (const Grammar& g : kGrammars) {
    const TSLanguage* compiled = g.make();
    const TSLanguage* dense = dense_of(g);
    std::string text;
    for (int i = 0; i < 20; ++i) text += g.sample;
    EXPECT_EQ(tree_string(dense, text), tree_string(compiled, text)) << g.name;
    for (int round = 0; round < 20; ++round) {
      std::string damaged = text;
      for (int k = 0; k < 12; ++k) damaged[rng() % damaged.size()] = noise[rng() % noise.size()];
      ASSERT_EQ(tree_string(dense, damaged), tree_string(compiled, damaged)) << g.name << ": " << damaged;
    }
  }
}

}  // namespace
