// Grammars whose parse tables answer every lookup with one read.
#pragma once

#include <tree_sitter/api.h>

namespace mn::code_parser {

// A grammar that parses exactly as `language` does, with every parse state stored in the
// table of directly indexed ("large") states; it is never freed. The runtime looks a
// small state's actions up by scanning its list of symbols, and in error recovery it
// does so for every token of the grammar in turn. `language` itself when it has no small
// state or a language record of another ABI version; null when the table cannot be built
// (memory).
const TSLanguage* make_dense_language(const TSLanguage* language);

}  // namespace mn::code_parser
