// Code-structure extraction: parses source text with the bundled grammars and walks the
// syntax tree for symbols, calls, imports and inheritance links.
//
// Every walk is iterative (one tree cursor plus explicit stacks of what is handed down),
// so input nesting depth costs heap, not native stack.

#include "code_parser.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "dense_grammar.h"
#include "flat_table.h"
#include "grammars.h"
#include "parse_memory.h"
#include "pool.h"
#include "syntax.h"
#include "unicode.h"

namespace mn::code_parser {

// ---------------------------------------------------------------------------------------
// Grammar registry

namespace {

struct GrammarRow {
  std::string_view name;
  Lang lang;
  const TSLanguage* (*make)();
};

constexpr GrammarRow kGrammars[] = {
    {"python", Lang::Python, tree_sitter_python},
    {"javascript", Lang::JavaScript, tree_sitter_javascript},
    {"typescript", Lang::TypeScript, tree_sitter_typescript},
    {"tsx", Lang::Tsx, tree_sitter_tsx},
    {"go", Lang::Go, tree_sitter_go},
    {"rust", Lang::Rust, tree_sitter_rust},
    {"c", Lang::C, tree_sitter_c},
    {"cpp", Lang::Cpp, tree_sitter_cpp},
};

constexpr uint32_t kMinAbi = 13;
constexpr uint32_t kMaxAbi = 15;

GrammarTables build_tables(const TSLanguage* language) {
  // Name i is that of Kind(i + 1): the kinds in the order of the enumeration, after `other`.
  static const StringIndex kinds_by_name = [] {
    StringIndex index;
    for (std::string_view name : {
#define MN_KIND_NAME(name) std::string_view(#name),
             MN_NODE_KINDS(MN_KIND_NAME)
#undef MN_KIND_NAME
         }) {
      index.find_or_add(name);
    }
    return index;
  }();
  static const char* const field_names[] = {
#define MN_FIELD_NAME(name) #name,
      MN_FIELDS(MN_FIELD_NAME)
#undef MN_FIELD_NAME
  };
  GrammarTables tables;
  uint32_t symbols = ts_language_symbol_count(language);
  tables.kind_of_symbol.assign(symbols, Kind::other);
  for (uint32_t symbol = 0; symbol < symbols; ++symbol) {
    const char* name = ts_language_symbol_name(language, TSSymbol(symbol));
    if (!name) continue;
    if (std::optional<uint32_t> kind = kinds_by_name.find(name)) {
      tables.kind_of_symbol[symbol] = static_cast<Kind>(*kind + 1);
    }
  }
  for (size_t f = 0; f < size_t(Field::count); ++f) {
    tables.field_ids[f] = ts_language_field_id_for_name(language, field_names[f], uint32_t(strlen(field_names[f])));
  }
  return tables;
}

// The grammar that parsing uses: the dense form of the compiled one (dense_grammar.h),
// made on the first parse in the language.
const TSLanguage* parsing_language(Lang lang) {
  static std::once_flag made[std::size(kGrammars)];
  static const TSLanguage* languages[std::size(kGrammars)];
  size_t i = size_t(lang);
  std::call_once(made[i], [&] {
    const TSLanguage* compiled = kGrammars[i].make();
    const TSLanguage* dense = make_dense_language(compiled);
    languages[i] = dense ? dense : compiled;
  });
  return languages[i];
}

}  // namespace

std::optional<Lang> find_grammar(std::string_view name) {
  for (const GrammarRow& row : kGrammars) {
    if (row.name == name) return row.lang;
  }
  return std::nullopt;
}

const GrammarTables& grammar_tables(Lang lang) {
  // Derived from the grammars' static tables, which never change within a process.
  static const std::array<GrammarTables, std::size(kGrammars)> all = [] {
    std::array<GrammarTables, std::size(kGrammars)> tables;
    for (const GrammarRow& row : kGrammars) {
      const TSLanguage* language = row.make();
      tables[size_t(row.lang)] = build_tables(language);
      ts_language_delete(language);
    }
    return tables;
  }();
  return all[size_t(lang)];
}

// ---------------------------------------------------------------------------------------
// Text

std::string_view trim_white_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    if (!unicode::is_white_space(unicode::decode_utf8(s, next))) break;
    begin = next;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t pos = start;
    if (!unicode::is_white_space(unicode::decode_utf8(s, pos)) || pos != end) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

namespace {
bool is_char_boundary(std::string_view text, size_t pos) {
  return pos >= text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}
}  // namespace

std::string_view Source::node_text(TSNode node) const {
  size_t start = ts_node_start_byte(node);
  size_t end = ts_node_end_byte(node);
  if (end > text_.size() || start > end) return {};
  // The whole text is valid UTF-8 (it comes from a str), so a slice is valid exactly when
  // both of its ends fall on character boundaries.
  if (!is_char_boundary(text_, start) || !is_char_boundary(text_, end)) return {};
  return text_.substr(start, end - start);
}

// ---------------------------------------------------------------------------------------
// Parsing

namespace {

struct TreeDeleter {
  void operator()(TSTree* tree) const { ts_tree_delete(tree); }
};
struct ParserDeleter {
  void operator()(TSParser* parser) const { ts_parser_delete(parser); }
};
struct LanguageDeleter {
  void operator()(const TSLanguage* language) const { ts_language_delete(language); }
};

// A parser, its grammar and the tree it built, freed together.
struct ParsedSource {
  std::unique_ptr<const TSLanguage, LanguageDeleter> language;
  std::unique_ptr<TSParser, ParserDeleter> parser;
  std::unique_ptr<TSTree, TreeDeleter> tree;

  TSNode root() const { return ts_tree_root_node(tree.get()); }
};

std::optional<ParsedSource> parse_source(Lang lang, std::string_view text) {
  // Byte offsets in the runtime are 32-bit; a longer text would be parsed cut short.
  if (text.size() > UINT32_MAX) return std::nullopt;
  ParsedSource parsed;
  parsed.language.reset(parsing_language(lang));
  uint32_t abi = ts_language_abi_version(parsed.language.get());
  if (abi < kMinAbi || abi > kMaxAbi) return std::nullopt;
  parsed.parser.reset(ts_parser_new());
  if (!ts_parser_set_language(parsed.parser.get(), parsed.language.get())) return std::nullopt;
  parsed.tree.reset(ts_parser_parse_string_encoding(parsed.parser.get(), nullptr, text.data(),
                                                    static_cast<uint32_t>(text.size()), TSInputEncodingUTF8));
  if (!parsed.tree) return std::nullopt;
  return parsed;
}

// The shared front of every extractor: empty text and unknown names find nothing.
template <class Extract>
auto run_extractor(std::string_view code, std::string_view language, Extract&& extract)
    -> decltype(extract(std::declval<const Source&>(), TSNode{})) {
  if (trim_white_space(code).empty()) return {};
  std::optional<Lang> lang = find_grammar(language);
  if (!lang) return {};
  parse_memory::Scope scope;
  std::optional<ParsedSource> parsed = parse_source(*lang, code);
  if (!parsed) return {};
  Source src(code, *lang);
  return extract(src, parsed->root());
}

// Walks the tree with one collector (see the collectors below) and returns its records.
// Collectors see each node with its kind, looked up once per node.
template <class Collector>
auto collect(const Source& src, TSNode root, Collector&& collector) {
  walk_preorder(root, [&](TSNode node, uint32_t depth) { return collector.visit(node, src.kind(node), depth); });
  return collector.take();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Symbols

namespace {

// The name of the enclosing class handed down the walk, or none. Two plain words: the
// walk copies one in and out of its stack at every node, and an optional's flag byte
// makes the compiler stage those copies through memory, stalling each visit.
class Parent {
 public:
  Parent() = default;
  Parent(std::nullopt_t) {}
  Parent(std::string_view name) : data_(name.data() ? name.data() : ""), size_(name.size()) {}
  explicit operator bool() const { return data_ != nullptr; }
  std::string_view operator*() const { return {data_, size_}; }
  operator std::optional<std::string_view>() const {
    return data_ ? std::optional<std::string_view>(std::string_view(data_, size_)) : std::nullopt;
  }

 private:
  const char* data_ = nullptr;
  size_t size_ = 0;
};

struct DefinitionRule {
  const char* kind;
  TSNode name_node;
};

// Matches the node against the definition table of its language.
std::optional<DefinitionRule> match_definition(TSNode node, Kind k, const Source& src) {
  auto named = [&](const char* kind) { return DefinitionRule{kind, src.field(node, Field::name)}; };
  switch (src.lang()) {
    case Lang::Python:
      if (k == Kind::class_definition) return named("class");
      if (k == Kind::function_definition) return named("function");
      return std::nullopt;
    case Lang::TypeScript:
    case Lang::Tsx:
      if (k == Kind::interface_declaration) return named("interface");
      if (k == Kind::type_alias_declaration) return named("type");
      if (k == Kind::enum_declaration) return named("enum");
      [[fallthrough]];
    case Lang::JavaScript:
      if (k == Kind::class_declaration) return named("class");
      if (k == Kind::method_definition) return named("method");
      if (k == Kind::function_declaration) return named("function");
      return std::nullopt;
    case Lang::Go:
      if (k == Kind::function_declaration) return named("function");
      if (k == Kind::method_declaration) return named("method");
      if (k == Kind::type_declaration) {
        for (uint32_t i = 0, n = ts_node_child_count(node); i < n; ++i) {
          TSNode spec = ts_node_child(node, i);
          if (src.kind(spec) != Kind::type_spec) continue;
          TSNode type = src.field(spec, Field::type);
          bool interface = !is_null(type) && src.kind(type) == Kind::interface_type;
          return DefinitionRule{interface ? "interface" : "class", src.field(spec, Field::name)};
        }
        return DefinitionRule{"class", TSNode{}};
      }
      return std::nullopt;
    case Lang::Rust:
      if (k == Kind::struct_item || k == Kind::enum_item) return named("class");
      if (k == Kind::trait_item) return named("interface");
      if (k == Kind::function_item) return named("function");
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

bool starts_with_upper(std::string_view s, size_t pos) {
  if (pos >= s.size()) return false;
  return unicode::is_uppercase(unicode::decode_utf8(s, pos));
}

const char* binding_kind(std::string_view name) {
  if (name == "use" || (name.starts_with("use") && starts_with_upper(name, 3))) return "hook";
  return starts_with_upper(name, 0) ? "component" : "function";
}

class SymbolCollector {
 public:
  SymbolCollector(const Source& src, bool is_test_file) : src_(src), is_test_file_(is_test_file) {}

  bool visit(TSNode node, Kind k, uint32_t depth) {
    Parent parent = parents_.enter(depth);
    Lang lang = src_.lang();
    if (lang == Lang::Rust && k == Kind::impl_item) {
      TSNode type = src_.field(node, Field::type);
      parents_.hand_down(is_null(type) ? parent : Parent(src_.trimmed_text(type)));
      return true;
    }
    if (is_js_family(lang) && k == Kind::lexical_declaration) {
      collect_bindings(node, parent);
      return false;
    }
    Parent for_children = parent;
    if (auto rule = match_definition(node, k, src_); rule && !is_null(rule->name_node)) {
      std::string_view name = src_.trimmed_text(rule->name_node);
      const char* kind = rule->kind;
      if (std::strcmp(kind, "function") == 0 && parent) kind = "method";
      std::optional<std::string> doc;
      if (lang == Lang::Python) {
        if (auto docstring = python_docstring_of(node, src_)) doc.emplace(*docstring);
      }
      if (!doc) doc = doc_comment_of(node, src_);
      out_.emplace_back(name, kind, start_line(node), end_line(node), signature_of(node, src_), std::move(doc), parent,
                        visibility_of(name, node, src_), role_of(name));
      if ((lang == Lang::Python && k == Kind::class_definition) ||
          (is_js_family(lang) && k == Kind::class_declaration)) {
        for_children = name;
      }
    }
    parents_.hand_down(for_children);
    return true;
  }

  std::vector<SymbolRecord> take() { return std::move(out_); }

 private:
  // Functions bound to constants; what the bound functions contain is not looked at.
  void collect_bindings(TSNode declaration, Parent parent) {
    for (uint32_t i = 0, n = ts_node_child_count(declaration); i < n; ++i) {
      TSNode declarator = ts_node_child(declaration, i);
      if (src_.kind(declarator) != Kind::variable_declarator) continue;
      TSNode name_node = src_.field(declarator, Field::name);
      TSNode value = src_.field(declarator, Field::value);
      if (is_null(name_node) || is_null(value)) continue;
      std::string_view name = src_.trimmed_text(name_node);
      if (!name.empty() && (name[0] == '{' || name[0] == '[')) continue;
      Kind value_kind = src_.kind(value);
      if (value_kind != Kind::arrow_function && value_kind != Kind::function_expression) continue;
      out_.emplace_back(name, binding_kind(name), start_line(declaration), end_line(declaration),
                        signature_of(declaration, src_), doc_comment_of(declaration, src_), parent, "public",
                        role_of(name));
    }
  }

  const char* role_of(std::string_view name) const {
    return is_test_file_ || is_test_name(name, src_.lang()) ? "test" : "implementation";
  }

  const Source& src_;
  bool is_test_file_;
  InheritedStack<Parent> parents_{std::nullopt};
  std::vector<SymbolRecord> out_;
};

}  // namespace

namespace {
// TypeScript in a file named *.tsx is read as TSX for its symbols (only).
std::string_view symbols_language(std::string_view language, std::string_view filename) {
  return language == "typescript" && unicode::to_lower(filename).ends_with(".tsx") ? "tsx" : language;
}
}  // namespace

std::vector<SymbolRecord> extract_symbols(std::string_view code, std::string_view language, std::string_view filename) {
  if (trim_white_space(code).empty()) return {};
  language = symbols_language(language, filename);
  return run_extractor(code, language, [&](const Source& src, TSNode root) {
    return collect(src, root, SymbolCollector(src, classify_test_file(filename)));
  });
}

// ---------------------------------------------------------------------------------------
// Calls

namespace {

const char* context_marker(Kind k) {
  switch (k) {
    case Kind::if_statement:
    case Kind::elif_clause:
    case Kind::else_clause:
    case Kind::conditional_expression:
      return "conditional";
    case Kind::for_statement:
    case Kind::for_in_clause:
    case Kind::while_statement:
      return "loop";
    case Kind::try_statement:
    case Kind::except_clause:
      return "try_block";
    case Kind::with_statement:
      return "with_block";
    case Kind::lambda:
      return "lambda";
    default:
      return nullptr;
  }
}

// The markers of the enclosing control constructs on the walk's current path, so a
// call's context costs the markers above it, not its depth.
class ContextStack {
 public:
  void enter(uint32_t depth) {
    while (!markers_.empty() && markers_.back().depth >= depth) markers_.pop_back();
  }
  void push(uint32_t depth, const char* marker) { markers_.push_back({depth, marker}); }

  // Innermost first, joined with ", ".
  std::optional<std::string> context() const {
    if (markers_.empty()) return std::nullopt;
    std::string joined;
    for (auto it = markers_.rbegin(); it != markers_.rend(); ++it) {
      if (!joined.empty()) joined.append(", ");
      joined.append(it->marker);
    }
    return joined;
  }

 private:
  struct Entry {
    uint32_t depth;
    const char* marker;
  };
  std::vector<Entry> markers_;
};

// Calls of Python ("call") and Go ("call_expression") code; other languages have no rule.
class CallCollector {
 public:
  CallCollector(const Source& src, std::optional<std::string_view> current_function)
      : src_(src), current_function_(current_function) {}

  bool visit(TSNode node, Kind k, uint32_t depth) {
    if (src_.lang() == Lang::Python) visit_python(node, k, depth);
    if (src_.lang() == Lang::Go && k == Kind::call_expression) visit_go_call(node);
    return true;
  }

  std::vector<CallRecord> take() { return std::move(out_); }

 private:
  void visit_python(TSNode node, Kind k, uint32_t depth) {
    contexts_.enter(depth);
    if (k == Kind::call) {
      TSNode function = src_.field(node, Field::function);
      Kind function_kind = is_null(function) ? Kind::other : src_.kind(function);
      std::string_view callee;
      const char* call_type = nullptr;
      std::optional<std::string_view> receiver;
      if (function_kind == Kind::identifier) {
        callee = src_.trimmed_text(function);
        call_type = "function_call";
      } else if (function_kind == Kind::attribute) {
        TSNode attribute = src_.field(function, Field::attribute);
        if (!is_null(attribute)) {
          TSNode object = src_.field(function, Field::object);
          callee = src_.trimmed_text(attribute);
          call_type = "method_call";
          Kind object_kind = is_null(object) ? Kind::other : src_.kind(object);
          if (object_kind == Kind::identifier) receiver = src_.trimmed_text(object);
          if (object_kind == Kind::call) receiver = "[chained]";
        }
      }
      if (call_type) {
        bool recursive = current_function_ && *current_function_ == callee;
        out_.emplace_back(callee, start_line(node), call_type, contexts_.context(), receiver, recursive);
      }
    }
    if (const char* marker = context_marker(k)) contexts_.push(depth, marker);
  }

  void visit_go_call(TSNode node) {
    TSNode function = src_.field(node, Field::function);
    if (is_null(function)) return;
    Kind function_kind = src_.kind(function);
    if (function_kind == Kind::identifier) {
      out_.emplace_back(src_.trimmed_text(function), start_line(node), "function_call", std::nullopt, std::nullopt,
                        false);
    } else if (function_kind == Kind::selector_expression) {
      TSNode field = src_.field(function, Field::field);
      if (is_null(field)) return;
      TSNode operand = src_.field(function, Field::operand);
      std::optional<std::string_view> receiver;
      if (!is_null(operand) && src_.kind(operand) == Kind::identifier) receiver = src_.trimmed_text(operand);
      out_.emplace_back(src_.trimmed_text(field), start_line(node), "method_call", std::nullopt, receiver, false);
    }
  }

  const Source& src_;
  std::optional<std::string_view> current_function_;
  ContextStack contexts_;
  std::vector<CallRecord> out_;
};

}  // namespace

std::vector<CallRecord> extract_calls(std::string_view code, std::string_view language,
                                      std::optional<std::string_view> current_function) {
  return run_extractor(code, language, [&](const Source& src, TSNode root) {
    return collect(src, root, CallCollector(src, current_function));
  });
}

// ---------------------------------------------------------------------------------------
// Imports

namespace {

std::string_view strip_ends(std::string_view s, std::string_view chars) {
  size_t begin = s.find_first_not_of(chars);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(chars) - begin + 1);
}

std::string_view unquote(std::string_view t) { return strip_ends(trim_white_space(t), "\"'"); }

// Every import string is a slice of the source, so the result holds views into it.
class ImportList {
 public:
  void add(std::string_view s) {
    if (s.empty()) return;
    size_t known = seen_.size();
    if (seen_.find_or_add(s) == known) out_.push_back(s);
  }
  std::vector<std::string_view> take() { return std::move(out_); }

 private:
  StringIndex seen_;
  std::vector<std::string_view> out_;
};

template <class Each>
void for_each_child(TSNode node, Each&& each) {
  for (uint32_t i = 0, n = ts_node_child_count(node); i < n; ++i) each(ts_node_child(node, i));
}

// The first white-space-separated word of t.
std::string_view first_word(std::string_view t) {
  size_t pos = 0;
  while (pos < t.size()) {
    size_t next = pos;
    if (unicode::is_white_space(unicode::decode_utf8(t, next))) break;
    pos = next;
  }
  return t.substr(0, pos);
}

// The crate a use declaration starts from. A leading visibility modifier ("pub use",
// "pub(crate) use") is skipped, so re-exports name their crate too.
std::string_view rust_use_root(TSNode node, const Source& src) {
  std::string_view t = src.trimmed_text(node);
  if (ts_node_child_count(node) > 0) {
    TSNode first = ts_node_child(node, 0);
    if (src.kind(first) == Kind::visibility_modifier) {
      size_t skip = ts_node_end_byte(first) - ts_node_start_byte(node);
      std::string_view whole = src.node_text(node);
      t = skip <= whole.size() ? trim_white_space(whole.substr(skip)) : std::string_view();
    }
  }
  if (!t.starts_with("use")) return {};
  while (t.ends_with(';')) t.remove_suffix(1);
  t = trim_white_space(t.substr(3));
  std::string_view w = first_word(t);
  w = trim_white_space(w.substr(0, w.find('{')));
  std::string_view c = trim_white_space(w.substr(0, w.find("::")));
  return c == "crate" ? std::string_view() : c;
}

void match_import(TSNode node, Kind k, const Source& src, ImportList& imports) {
  switch (src.lang()) {
    case Lang::Python:
      if (k == Kind::import_statement) {
        for_each_child(node, [&](TSNode child) {
          Kind ck = src.kind(child);
          if (ck == Kind::dotted_name) imports.add(src.trimmed_text(child));
          if (ck == Kind::aliased_import) {
            TSNode name = src.field(child, Field::name);
            if (!is_null(name)) imports.add(src.trimmed_text(name));
          }
        });
      } else if (k == Kind::import_from_statement) {
        TSNode module = src.field(node, Field::module_name);
        if (!is_null(module)) imports.add(src.trimmed_text(module));
      }
      return;
    case Lang::JavaScript:
    case Lang::TypeScript:
    case Lang::Tsx:
      if (k == Kind::import_statement || k == Kind::export_statement) {
        TSNode source = src.field(node, Field::source);
        if (!is_null(source) && src.kind(source) == Kind::string) imports.add(unquote(src.node_text(source)));
      } else if (k == Kind::call_expression) {
        TSNode function = src.field(node, Field::function);
        if (is_null(function) || src.kind(function) != Kind::identifier || src.trimmed_text(function) != "require")
          return;
        TSNode arguments = src.field(node, Field::arguments);
        if (is_null(arguments)) return;
        for (uint32_t i = 0, n = ts_node_child_count(arguments); i < n; ++i) {
          TSNode argument = ts_node_child(arguments, i);
          if (src.kind(argument) != Kind::string) continue;
          imports.add(unquote(src.node_text(argument)));
          break;
        }
      }
      return;
    case Lang::Go:
      if (k == Kind::import_spec) {
        for_each_child(node, [&](TSNode child) {
          if (src.kind(child) == Kind::interpreted_string_literal) {
            imports.add(strip_ends(src.trimmed_text(child), "\"'"));
          }
        });
      }
      return;
    case Lang::Rust:
      if (k == Kind::use_declaration) {
        imports.add(rust_use_root(node, src));
      } else if (k == Kind::mod_item || k == Kind::extern_crate_declaration) {
        TSNode name = src.field(node, Field::name);
        if (!is_null(name)) imports.add(src.trimmed_text(name));
      }
      return;
    case Lang::C:
    case Lang::Cpp:
      if (k == Kind::preproc_include) {
        for_each_child(node, [&](TSNode child) {
          Kind ck = src.kind(child);
          if (ck == Kind::system_lib_string || ck == Kind::string_literal) {
            imports.add(strip_ends(src.trimmed_text(child), "<>\""));
          }
        });
      }
      return;
  }
}

// The places of "#" in a C or C++ text. There an import is an include directive, whose
// node starts with its "#" (the grammars' directive tokens are "#", blanks, a name), so a
// subtree whose bytes hold no "#" holds no import. Asked about the nodes of a preorder
// walk, whose starts never decrease, it answers each with a cursor that only moves on.
class DirectiveMarks {
 public:
  explicit DirectiveMarks(std::string_view text) {
    for (size_t at = text.find('#'); at != std::string_view::npos; at = text.find('#', at + 1)) {
      marks_.push_back(static_cast<uint32_t>(at));  // parsed texts are shorter than 4 GiB
    }
  }
  bool inside(TSNode node) {
    uint32_t start = ts_node_start_byte(node);
    while (next_ < marks_.size() && marks_[next_] < start) ++next_;
    return next_ < marks_.size() && marks_[next_] < ts_node_end_byte(node);
  }

 private:
  std::vector<uint32_t> marks_;
  size_t next_ = 0;
};

class ImportCollector {
 public:
  explicit ImportCollector(const Source& src)
      : src_(src),
        by_directives_(src.lang() == Lang::C || src.lang() == Lang::Cpp),
        directives_(by_directives_ ? src.text() : std::string_view()) {}

  // False for a subtree that can hold no import: the walk need not go into it.
  bool visit(TSNode node, Kind k, uint32_t) {
    if (by_directives_ && !directives_.inside(node)) return false;
    match_import(node, k, src_, imports_);
    return true;
  }
  std::vector<std::string_view> take() { return imports_.take(); }

 private:
  const Source& src_;
  bool by_directives_;  // C and C++
  DirectiveMarks directives_;
  ImportList imports_;
};

}  // namespace

std::vector<std::string_view> extract_imports(std::string_view code, std::string_view language) {
  return run_extractor(code, language,
                       [&](const Source& src, TSNode root) { return collect(src, root, ImportCollector(src)); });
}

// ---------------------------------------------------------------------------------------
// Relationships

namespace {

// Inheritance links: Python base lists, TypeScript extends and implements clauses.
class RelationshipCollector {
 public:
  explicit RelationshipCollector(const Source& src)
      : src_(src),
        python_(src.lang() == Lang::Python),
        typescript_(src.lang() == Lang::TypeScript || src.lang() == Lang::Tsx) {}

  bool visit(TSNode node, Kind k, uint32_t depth) {
    Parent current = classes_.enter(depth);
    if (k == Kind::class_declaration || k == Kind::class_definition) {
      TSNode name = src_.field(node, Field::name);
      if (!is_null(name)) {
        current = src_.trimmed_text(name);
        if (python_) add_python_bases(node, *current);
      }
    }
    if (typescript_ && current && (k == Kind::extends_clause || k == Kind::implements_clause)) {
      const char* relation = k == Kind::extends_clause ? "extends" : "implements";
      for_each_child(node, [&](TSNode child) {
        Kind ck = src_.kind(child);
        if (ck == Kind::type_identifier || ck == Kind::identifier) {
          out_.emplace_back(*current, src_.trimmed_text(child), relation, start_line(node), 1.0f);
        }
      });
    }
    classes_.hand_down(current);
    return true;
  }

  std::vector<RelationshipRecord> take() { return std::move(out_); }

 private:
  void add_python_bases(TSNode node, std::string_view name) {
    for_each_child(node, [&](TSNode bases) {
      if (src_.kind(bases) != Kind::argument_list) return;
      for_each_child(bases, [&](TSNode base) {
        if (src_.kind(base) != Kind::identifier) return;
        std::string_view b = src_.trimmed_text(base);
        if (b == "ABC" || b == "object") return;
        out_.emplace_back(name, b, "extends", start_line(node), 1.0f);
      });
    });
  }

  const Source& src_;
  bool python_;
  bool typescript_;
  InheritedStack<Parent> classes_{std::nullopt};
  std::vector<RelationshipRecord> out_;
};

}  // namespace

std::vector<RelationshipRecord> extract_relationships(std::string_view code, std::string_view language) {
  return run_extractor(code, language,
                       [&](const Source& src, TSNode root) { return collect(src, root, RelationshipCollector(src)); });
}

// ---------------------------------------------------------------------------------------
// All four from one parse

namespace {

// Which languages each collector can find anything in; the others are left out of the
// walk, which would otherwise maintain their state at every node for nothing.
bool has_symbol_rules(Lang lang) { return lang != Lang::C && lang != Lang::Cpp; }
bool has_call_rules(Lang lang) { return lang == Lang::Python || lang == Lang::Go; }
bool has_relationship_rules(Lang lang) { return lang == Lang::Python || lang == Lang::TypeScript || lang == Lang::Tsx; }

// The four collectors over one walk. Each sees the nodes its own walk would: the symbol
// rules do not look inside a JavaScript constant binding (they record its functions whole)
// while the other rules do, so the walk goes everywhere and leaves the symbol collector out
// below a node it declined to enter.
class StructureCollector {
 public:
  StructureCollector(const Source& src, bool is_test_file, bool with_symbols)
      : symbols_(src, is_test_file),
        calls_(src, std::nullopt),
        imports_(src),
        relationships_(src),
        with_symbols_(with_symbols && has_symbol_rules(src.lang())),
        with_calls_(has_call_rules(src.lang())),
        with_relationships_(has_relationship_rules(src.lang())) {}

  bool visit(TSNode node, Kind k, uint32_t depth) {
    if (with_symbols_) {
      if (declined_depth_ && depth <= *declined_depth_) declined_depth_.reset();
      if (!declined_depth_ && !symbols_.visit(node, k, depth)) declined_depth_ = depth;
    }
    if (with_calls_) calls_.visit(node, k, depth);
    bool imports_below = imports_.visit(node, k, depth);
    if (with_relationships_) relationships_.visit(node, k, depth);
    return imports_below || with_symbols_ || with_calls_ || with_relationships_;
  }

  void take_into(Structure& out) {
    if (with_symbols_) out.symbols = symbols_.take();
    out.calls = calls_.take();
    out.imports = imports_.take();
    out.relationships = relationships_.take();
  }

 private:
  SymbolCollector symbols_;
  CallCollector calls_;
  ImportCollector imports_;
  RelationshipCollector relationships_;
  bool with_symbols_;
  bool with_calls_;
  bool with_relationships_;
  std::optional<uint32_t> declined_depth_;
};

}  // namespace

Structure extract_structure(std::string_view code, std::string_view language, std::string_view filename) {
  Structure out;
  if (trim_white_space(code).empty()) return out;
  std::string_view symbol_language = symbols_language(language, filename);
  bool one_parse = symbol_language == language;
  if (!one_parse) out.symbols = extract_symbols(code, language, filename);
  std::optional<Lang> lang = find_grammar(language);
  if (!lang) return out;
  parse_memory::Scope scope;
  std::optional<ParsedSource> parsed = parse_source(*lang, code);
  if (!parsed) return out;
  Source src(code, *lang);
  StructureCollector collector(src, one_parse && classify_test_file(filename), one_parse);
  walk_preorder(parsed->root(),
                [&](TSNode node, uint32_t depth) { return collector.visit(node, src.kind(node), depth); });
  collector.take_into(out);
  return out;
}

Result<std::vector<Structure>> batch_extract_structure(std::span<const SourceFile> files, Interrupt& interrupt) {
  // Parse time grows with size, so taking the largest files first leaves only small ones
  // for the end, when the workers run out of files one by one.
  std::vector<size_t> order(files.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return files[a].code.size() > files[b].code.size(); });
  std::vector<Structure> out(files.size());
  pool::parallel_for_each(
      order.size(),
      [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end && !interrupt.stopped(); ++i) {
          const SourceFile& file = files[order[i]];
          out[order[i]] = extract_structure(file.code, file.language, file.filename);
        }
      },
      interrupt);
  if (interrupt.stopped()) return interrupted();
  return out;
}

bool is_language_supported(std::string_view language) { return find_grammar(language).has_value(); }

}  // namespace mn::code_parser
