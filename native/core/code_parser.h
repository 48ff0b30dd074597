// Code-structure extraction: parses source text in one of eight languages with the
// bundled grammars and walks the syntax tree for symbols, calls, imports and inheritance
// links. An unsupported language or empty code gives empty results. Views in the records
// point into the code they were extracted from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace mn::code_parser {

// name, kind, line_start, line_end, signature, docstring, parent, visibility, role
using SymbolRecord = std::tuple<std::string_view, const char*, uint64_t, uint64_t, std::string_view,
                                std::optional<std::string>, std::optional<std::string_view>, const char*, const char*>;
// callee, line, call_type, context, receiver, is_recursive
using CallRecord = std::tuple<std::string_view, uint64_t, const char*, std::optional<std::string>,
                              std::optional<std::string_view>, bool>;
// source, target, relation, line, weight
using RelationshipRecord = std::tuple<std::string_view, std::string_view, const char*, uint64_t, float>;

bool is_language_supported(std::string_view language);
std::vector<SymbolRecord> extract_symbols(std::string_view code, std::string_view language, std::string_view filename);
std::vector<CallRecord> extract_calls(std::string_view code, std::string_view language,
                                      std::optional<std::string_view> current_function);
std::vector<std::string_view> extract_imports(std::string_view code, std::string_view language);
std::vector<RelationshipRecord> extract_relationships(std::string_view code, std::string_view language);

}  // namespace mn::code_parser
