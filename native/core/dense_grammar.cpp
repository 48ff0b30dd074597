// Dense parse tables for the grammars.
//
// A grammar's parse table has two parts. The first `large_state_count` states have a row
// of `symbol_count` entries each, read directly. The others, usually most of them, are
// lists: groups of symbols that share one entry, scanned symbol by symbol for the one
// wanted, the first match counting (no match reads as 0, no action). Which states go in
// which part is the grammar generator's choice of size, not of meaning: a lookup gives
// the same value from either part, and a parse makes nothing but lookups of the table.
// (Only the runtime's lookahead iterators, which this module does not use, walk a row
// and a list in different orders.)
//
// Here the listed states are written out as rows, and a copy of the grammar's language
// record points at the full table with every state counted large. The copy keeps the
// fields of the grammar's ABI version and leaves the later ones zero, as the runtime
// expects of an older grammar. Neither copy nor table is ever freed: a grammar compiled
// into the module lives as long as the process, and so do they.
//
// Costs: symbol_count x state_count 16-bit entries per grammar used, built once in a few
// milliseconds: 0.6 MB for Go, 1.5 MB for C and for Python, 9.3 MB for C++; about 26 MB
// for all eight.

#include "dense_grammar.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

// The runtime's definition of the language record (lib/src/parser.h).
#include <src/parser.h>

namespace mn::code_parser {
namespace {

// The ABI versions whose language record this file knows: from 14, the first with
// `primary_state_ids`, to the runtime's own, whose record src/parser.h defines. Version 15
// added the fields from `name` on.
constexpr uint32_t kOldestAbi = 14;
constexpr uint32_t kAbiWithName = 15;
static_assert(TREE_SITTER_LANGUAGE_VERSION == kAbiWithName, "a newer runtime: check the fields copied below");

}  // namespace

const TSLanguage* make_dense_language(const TSLanguage* language) {
  const size_t states = language->state_count;
  const size_t symbols = language->symbol_count;
  const size_t large = language->large_state_count;
  if (large >= states) return language;  // dense already
  if (language->abi_version < kOldestAbi || language->abi_version > kAbiWithName) return language;
  std::unique_ptr<uint16_t[]> table(new (std::nothrow) uint16_t[states * symbols]());
  std::unique_ptr<TSLanguage> copy(new (std::nothrow) TSLanguage{});
  if (!table || !copy) return nullptr;
  if (large > 0) std::memcpy(table.get(), language->parse_table, large * symbols * sizeof(uint16_t));
  std::vector<bool> seen(symbols);
  for (size_t state = large; state < states; ++state) {
    uint16_t* row = table.get() + state * symbols;
    const uint16_t* data = &language->small_parse_table[language->small_parse_table_map[state - large]];
    std::fill(seen.begin(), seen.end(), false);
    for (uint16_t groups = *data++; groups > 0; --groups) {
      uint16_t value = *data++;
      for (uint16_t count = *data++; count > 0; --count) {
        uint16_t symbol = *data++;
        // The scan stops at a symbol's first listing.
        if (symbol < symbols && !seen[symbol]) {
          seen[symbol] = true;
          row[symbol] = value;
        }
      }
    }
  }
  std::memcpy(copy.get(), language,
              language->abi_version >= kAbiWithName ? sizeof(TSLanguage) : offsetof(TSLanguage, name));
  copy->parse_table = table.release();
  copy->large_state_count = static_cast<uint32_t>(states);
  return copy.release();
}

}  // namespace mn::code_parser
