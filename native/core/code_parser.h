// Code-structure extraction: parses source text in one of eight languages with the
// bundled grammars and walks the syntax tree for symbols, calls, imports and inheritance
// links. An unsupported language or empty code gives empty results. Views in the records
// point into the code they were extracted from.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "error.h"
#include "interrupt.h"

namespace mn::code_parser {

// name, kind, line_start, line_end, signature, docstring, parent, visibility, role
using SymbolRecord = std::tuple<std::string_view, const char*, uint64_t, uint64_t, std::string_view,
                                std::optional<std::string>, std::optional<std::string_view>, const char*, const char*>;
// callee, line, call_type, context, receiver, is_recursive
using CallRecord = std::tuple<std::string_view, uint64_t, const char*, std::optional<std::string>,
                              std::optional<std::string_view>, bool>;
// source, target, relation, line, weight
using RelationshipRecord = std::tuple<std::string_view, std::string_view, const char*, uint64_t, float>;

// The four record lists of one file, each exactly what its single extractor returns.
struct Structure {
  std::vector<SymbolRecord> symbols;
  std::vector<CallRecord> calls;
  std::vector<std::string_view> imports;
  std::vector<RelationshipRecord> relationships;
};

// One file of a batch; the views must outlive the results.
struct SourceFile {
  std::string_view code;
  std::string_view language;
  std::string_view filename;
};

bool is_language_supported(std::string_view language);
std::vector<SymbolRecord> extract_symbols(std::string_view code, std::string_view language, std::string_view filename);
std::vector<CallRecord> extract_calls(std::string_view code, std::string_view language,
                                      std::optional<std::string_view> current_function);
std::vector<std::string_view> extract_imports(std::string_view code, std::string_view language);
std::vector<RelationshipRecord> extract_relationships(std::string_view code, std::string_view language);

// What extract_symbols(code, language, filename), extract_calls(code, language),
// extract_imports(code, language) and extract_relationships(code, language) return, from
// one parse and one walk. (TypeScript code in a file named *.tsx is the exception: its
// symbols are read with the TSX grammar and the rest with the TypeScript one, as the single
// extractors do, so it is parsed twice.)
Structure extract_structure(std::string_view code, std::string_view language, std::string_view filename);

// extract_structure of every file, in input order, on the worker pool: each worker takes
// the next file when it is free, largest files first, and keeps one syntax tree at a time.
// Once `interrupt` stops the work, the files not yet started are skipped and the result is
// an Interrupted error.
Result<std::vector<Structure>> batch_extract_structure(std::span<const SourceFile> files,
                                                       Interrupt& interrupt = no_interrupt());

}  // namespace mn::code_parser
