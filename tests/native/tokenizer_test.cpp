// The code-aware tokenizer against a plain model that follows the rules one character at
// a time: word scan, cuts at joiners, camel-case split, full lowercasing, length and
// stop-word filter; query terms add the letter runs. Random texts mix ASCII and other
// scripts so that the 16-byte scan, the short-key paths and the character-by-character
// path all run, and batches must equal one call per text.
#include "tokenizer.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "unicode.h"

namespace {

namespace unicode = mn::unicode;
using Tokens = std::vector<std::string>;

// clang-format off
const std::set<std::string, std::less<>> kStopWords = {
    "if", "else", "elif", "then", "endif", "switch", "case", "default", "for", "while", "do", "loop", "break",
    "continue", "goto", "return", "try", "catch", "except", "finally", "throw", "raise", "throws", "yield", "await",
    "async", "def", "func", "fn", "function", "proc", "sub", "method", "class", "struct", "enum", "interface",
    "trait", "type", "typedef", "var", "let", "const", "val", "mut", "static", "final", "readonly", "import", "from",
    "export", "require", "include", "using", "use", "package", "module", "mod", "namespace", "crate", "extern", "new",
    "this", "self", "super", "extends", "implements", "override", "public", "private", "protected", "internal",
    "abstract", "virtual", "sealed", "partial", "void", "null", "nil", "none", "undefined", "true", "false", "int",
    "integer", "float", "double", "bool", "boolean", "string", "str", "char", "byte", "short", "long", "unsigned",
    "signed", "size", "object", "any", "dynamic", "auto", "impl", "pub", "where", "dyn", "ref", "box", "move",
    "unsafe", "match", "i", "j", "k", "n", "m", "x", "y", "z", "a", "b", "c", "e", "f", "p", "q", "r", "s", "t", "v",
    "w", "id", "ok", "err", "io", "os", "fs", "db", "ui", "tx", "rx", "tmp", "temp", "arg", "args", "param", "params",
    "ret", "res", "result", "out", "output", "in", "input", "buf", "buffer", "ptr", "ctx", "cfg", "opt", "opts", "idx",
    "len", "num", "cnt", "pos", "key", "get", "set", "has", "is", "can", "should", "will", "did", "was", "are", "add",
    "remove", "delete", "update", "create", "init", "load", "save", "read", "write", "open", "close", "start", "stop",
    "run", "exec", "on", "to", "with", "by", "at", "of", "as", "or", "and", "not", "an", "the", "be", "it", "its",
    "data", "info", "item", "items", "list", "array", "map", "node", "elem", "element", "entry", "record", "row", "col",
    "src", "dst", "source", "dest", "target", "origin", "old", "prev", "next", "cur", "current", "last", "first",
    "min", "max", "sum", "avg", "total", "count", "name", "value", "kind", "mode", "state", "status", "msg", "message",
    "text", "content", "body", "payload", "path", "file", "dir", "url", "uri", "cb", "callback", "handler", "listener",
    "observer",
};
// clang-format on

// ---------------------------------------------------------------------------------------
// The model

struct Char {
  char32_t cp;
  std::string_view bytes;
};

std::vector<Char> chars_of(std::string_view text) {
  std::vector<Char> chars;
  for (size_t pos = 0; pos < text.size();) {
    size_t start = pos;
    char32_t cp = unicode::decode_utf8(text, pos);
    chars.push_back({cp, text.substr(start, pos - start)});
  }
  return chars;
}

bool ascii_alnum(char32_t cp) {
  return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
}

bool word_char(char32_t cp) {
  if (cp < 0x80) return ascii_alnum(cp) || cp == '_' || cp == '-';
  return unicode::is_alphabetic(cp) || (unicode::char_flags(cp) & unicode::tables::kCharFlagNumberN);
}

void filter(const std::string& lowered, Tokens& out) {
  if (lowered.size() >= 2 && !kStopWords.count(lowered)) out.push_back(lowered);
}

void camel_split(const std::vector<Char>& piece, Tokens& out) {
  std::string part;
  for (size_t i = 0; i < piece.size(); ++i) {
    bool upper = unicode::is_uppercase(piece[i].cp);
    bool starts =
        i > 0 && upper &&
        (!unicode::is_uppercase(piece[i - 1].cp) || (i + 1 < piece.size() && unicode::is_lowercase(piece[i + 1].cp)));
    if (starts) {
      filter(unicode::to_lower(part), out);
      part.clear();
    }
    part += piece[i].bytes;
  }
  if (!piece.empty()) filter(unicode::to_lower(part), out);
}

Tokens model_code_tokens(std::string_view text) {
  Tokens out;
  std::vector<Char> word;
  auto finish_word = [&] {
    std::vector<Char> piece;
    for (const Char& c : word) {
      if (c.cp == '_' || c.cp == '-') {
        camel_split(piece, out);
        piece.clear();
      } else {
        piece.push_back(c);
      }
    }
    camel_split(piece, out);
    word.clear();
  };
  for (const Char& c : chars_of(text)) {
    if (word_char(c.cp)) {
      word.push_back(c);
    } else {
      finish_word();
    }
  }
  finish_word();
  return out;
}

// Distinct terms in first-seen order: the code tokens, then the letter runs.
Tokens model_query_terms(std::string_view query) {
  Tokens terms;
  std::set<std::string> seen;
  auto add = [&](const std::string& term) {
    if (seen.insert(term).second) terms.push_back(term);
  };
  for (const std::string& token : model_code_tokens(query)) add(token);
  std::string run;
  auto finish_run = [&] {
    if (run.size() > 1 && !kStopWords.count(run)) add(run);
    run.clear();
  };
  for (const Char& c : chars_of(query)) {
    bool letter =
        c.cp < 0x80 ? ((c.cp >= 'a' && c.cp <= 'z') || (c.cp >= 'A' && c.cp <= 'Z')) : unicode::is_alphabetic(c.cp);
    if (!letter) {
      finish_run();
    } else if (c.cp >= 'A' && c.cp <= 'Z') {
      run.push_back(static_cast<char>(c.cp + 32));
    } else {
      run += c.bytes;
    }
  }
  finish_run();
  return terms;
}

// ---------------------------------------------------------------------------------------
// Reading the results

Tokens tokens_of(const mn::tokenizer::Block& block, size_t text) {
  size_t begin = text == 0 ? 0 : block.text_ends[text - 1];
  Tokens tokens;
  for (size_t i = begin; i < block.text_ends[text]; ++i) tokens.emplace_back(block.words.word(block.ids[i]));
  return tokens;
}

Tokens tokens_of(const mn::tokenizer::TextTokens& result) {
  EXPECT_EQ(result.block.text_ends.size(), 1u);
  return tokens_of(result.block, 0);
}

std::vector<Tokens> lists_of(const mn::tokenizer::TokenLists& lists) {
  std::vector<Tokens> out;
  for (const mn::tokenizer::Block& block : lists.blocks) {
    for (size_t t = 0; t < block.text_ends.size(); ++t) out.push_back(tokens_of(block, t));
  }
  EXPECT_EQ(out.size(), lists.texts);
  return out;
}

// ---------------------------------------------------------------------------------------
// Random texts

// Pieces chosen to hit the paths: camel case and acronyms, stop words, joiners, digits,
// cased and uncased letters of other scripts, characters whose lowercase is longer or
// shorter, numbers that are not digits, marks, symbols, white space of several kinds, and
// the odd malformed byte.
const std::vector<std::string> kPieces = {
    "get",
    "User",
    "XML",
    "Parser",
    "HTTPServer",
    "utf8",
    "Decode",
    "ID",
    "readOnly",
    "data",
    "max_retry_count",
    "user-id",
    "__init__",
    "a",
    "B",
    "x1",
    "fooBAR",
    "ABCd",
    "html5",
    "veryLongIdentifierNameThatGoesOn",
    "snake_case_identifier_with_many_parts",
    "0x1F",
    "42",
    "_",
    "-",
    "--",
    " ",
    "  ",
    "\t",
    "\n",
    ".",
    "(",
    ")",
    "::",
    "->",
    "/",
    "\"",
    "'",
    ",",
    ";",
    "=",
    "+",
    "#",
    "@",
    "$",
    "\xc3\x89",               // É
    "\xc3\xa9t\xc3\xa9",      // été
    "\xc3\x84rger\xc3\x96l",  // ÄrgerÖl
    "Stra\xc3\x9f"
    "e",                                                 // Straße
    "\xc4\xb0stanbul",                                   // İstanbul: İ lowercases to two characters
    "\xe2\x84\xaa",                                      // Kelvin sign: lowercases to one byte
    "\xce\xa3\xce\x91\xce\xa3",                          // ΣΑΣ: final sigma
    "\xce\xbf\xce\xb4\xcf\x8c\xcf\x82",                  // οδός
    "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97",              // 中文字
    "\xd9\xa3\xd9\xa4",                                  // Arabic-Indic digits (Nd)
    "\xc2\xb2",                                          // superscript two (No)
    "\xe2\x85\xab",                                      // Roman numeral twelve (Nl)
    "\xcc\x81",                                          // combining acute accent
    "\xc2\xa0",                                          // no-break space
    "\xe2\x80\x8d",                                      // zero-width joiner
    "\xf0\x9f\x98\x80",                                  // an emoji
    "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",  // Привет
    "\xe1\xba\x9e",                                      // capital sharp s
    "\xef\xbc\xa1\xef\xbc\xa2",                          // fullwidth AB
    "\xff",
    "\x80",  // malformed bytes
};

std::string random_text(std::mt19937& rng, size_t pieces) {
  std::string text;
  for (size_t i = 0; i < pieces; ++i) {
    if (rng() % 4 == 0) {
      // A run of ASCII word bytes of random length: 15, 16, 17 bytes and longer reach the
      // block boundaries.
      size_t n = 1 + rng() % 40;
      for (size_t j = 0; j < n; ++j) {
        uint32_t r = rng() % 10;
        text.push_back(r < 5   ? static_cast<char>('a' + rng() % 26)
                       : r < 8 ? static_cast<char>('A' + rng() % 26)
                               : static_cast<char>('0' + rng() % 10));
      }
    } else {
      text += kPieces[rng() % kPieces.size()];
    }
  }
  return text;
}

std::vector<std::string> random_texts(std::mt19937& rng, size_t count) {
  std::vector<std::string> texts;
  for (size_t i = 0; i < count; ++i) texts.push_back(random_text(rng, rng() % 60));
  return texts;
}

// ---------------------------------------------------------------------------------------

TEST(CodeTokens, KnownCases) {
  struct Case {
    std::string text;
    Tokens tokens;
  };
  const Case cases[] = {
      {"", {}},
      {"getUserName", {"user"}},
      {"XMLParser", {"xml", "parser"}},
      {"getXMLResponse", {"xml", "response"}},
      {"parseJSONData", {"parse", "json"}},
      {"ABCd", {"ab", "cd"}},
      {"HTML5Parser", {"html5", "parser"}},
      {"max_retry_count", {"retry"}},
      {"foo.bar(baz)", {"foo", "bar", "baz"}},
      {"foo foo foo", {"foo", "foo", "foo"}},
      {"__init__ and --", {}},
      {"\xc3\x89", {"\xc3\xa9"}},
      {"\xc3\x84rger\xc3\x96l", {"\xc3\xa4rger", "\xc3\xb6l"}},
      {"\xe2\x84\xaa", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(tokens_of(mn::tokenizer::extract_code_tokens(c.text)), c.tokens) << c.text;
}

// Each stop word is dropped however it is cased or joined, and no word next to one is.
TEST(CodeTokens, DropExactlyTheStopWords) {
  for (const std::string& word : kStopWords) {
    std::string capitalised = word, upper = word;
    capitalised[0] = static_cast<char>(capitalised[0] - 32);
    for (char& c : upper) c = static_cast<char>(c - 32);
    for (const std::string& form : {word, capitalised, upper, "x_" + word + "-y", "get" + capitalised}) {
      EXPECT_EQ(tokens_of(mn::tokenizer::extract_code_tokens(form)), Tokens{}) << form;
    }
    for (const std::string& near : {word + "q", "q" + word, word.substr(0, word.size() - 1) + "0"}) {
      Tokens expected;
      if (near.size() >= 2 && !kStopWords.count(near)) expected.push_back(near);
      EXPECT_EQ(tokens_of(mn::tokenizer::extract_code_tokens(near)), expected) << near;
    }
  }
}

TEST(CodeTokens, MatchTheModelOnRandomText) {
  std::mt19937 rng(31);
  for (int round = 0; round < 4000; ++round) {
    std::string text = random_text(rng, rng() % 80);
    ASSERT_EQ(tokens_of(mn::tokenizer::extract_code_tokens(text)), model_code_tokens(text)) << text;
  }
}

// Every cut of a text into a prefix ending at each byte: the scan must not read or decide
// past the end of the text, whatever lies beyond it in memory.
TEST(CodeTokens, PrefixesMatchTheModel) {
  std::mt19937 rng(32);
  for (int round = 0; round < 40; ++round) {
    std::string text = random_text(rng, 30);
    for (size_t n = 0; n <= text.size(); ++n) {
      std::string_view prefix(text.data(), n);
      ASSERT_EQ(tokens_of(mn::tokenizer::extract_code_tokens(prefix)), model_code_tokens(prefix)) << prefix;
    }
  }
}

TEST(QueryTerms, MatchTheModelOnRandomText) {
  std::mt19937 rng(33);
  for (int round = 0; round < 4000; ++round) {
    std::string text = random_text(rng, rng() % 80);
    ASSERT_EQ(tokens_of(mn::tokenizer::tokenize_for_search(text)), model_query_terms(text)) << text;
  }
  // A plain letter run is kept whole beside its camel-case parts; non-ASCII letters keep
  // their case in runs.
  EXPECT_EQ(tokens_of(mn::tokenizer::tokenize_for_search("getUserName \xc3\x89t\xc3\xa9")),
            (Tokens{"user", "\xc3\xa9t\xc3\xa9", "getusername", "\xc3\x89t\xc3\xa9"}));
}

TEST(Batches, EqualOneCallPerText) {
  std::mt19937 rng(34);
  for (size_t count : {0, 1, 2, 7, 100, 3000}) {
    std::vector<std::string> texts = random_texts(rng, count);
    if (count == 100) texts[50].assign(100000, 'a');  // one text far longer than the rest
    std::vector<std::string_view> views(texts.begin(), texts.end());
    std::span<const std::string_view> span(views);
    std::vector<Tokens> code = lists_of(mn::tokenizer::batch_extract_tokens(span).value());
    std::vector<Tokens> queries = lists_of(mn::tokenizer::batch_tokenize_queries(span).value());
    ASSERT_EQ(code.size(), count);
    ASSERT_EQ(queries.size(), count);
    for (size_t i = 0; i < count; ++i) {
      ASSERT_EQ(code[i], tokens_of(mn::tokenizer::extract_code_tokens(texts[i]))) << "text " << i;
      ASSERT_EQ(queries[i], tokens_of(mn::tokenizer::tokenize_for_search(texts[i]))) << "text " << i;
    }
  }
}

// A consumer takes blocks as they finish while another thread tokenizes: every block
// arrives once, with the tokens of one call per text; abandon() stops the hand-out.
TEST(Batches, BlocksArriveOnceAsTheyFinish) {
  std::mt19937 rng(35);
  std::vector<std::string> texts = random_texts(rng, 500);
  std::vector<std::string_view> views(texts.begin(), texts.end());
  mn::tokenizer::BlockBatch batch(views, mn::tokenizer::BatchKind::CodeTokens, 16);
  ASSERT_EQ(batch.block_count(), 16u);
  mn::Interrupt never;
  std::thread helper([&] {
    while (batch.tokenize_next(never, false)) {
    }
  });
  std::vector<Tokens> lists(texts.size());
  std::set<size_t> taken;
  while (taken.size() < batch.block_count()) {
    std::optional<size_t> b = batch.take_finished();
    if (!b) {
      if (!batch.tokenize_next(never, true)) batch.wait_for_finished(std::chrono::milliseconds(10));
      continue;
    }
    ASSERT_TRUE(taken.insert(*b).second) << "block " << *b << " taken twice";
    mn::tokenizer::Block block = batch.take_block(*b);
    ASSERT_EQ(block.text_ends.size(), batch.first_text(*b + 1) - batch.first_text(*b));
    for (size_t t = 0; t < block.text_ends.size(); ++t) lists[batch.first_text(*b) + t] = tokens_of(block, t);
  }
  helper.join();
  EXPECT_FALSE(batch.take_finished());
  for (size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(lists[i], tokens_of(mn::tokenizer::extract_code_tokens(texts[i]))) << "text " << i;
  }

  mn::tokenizer::BlockBatch abandoned(views, mn::tokenizer::BatchKind::SearchTerms, 4);
  ASSERT_TRUE(abandoned.tokenize_next(never, false));
  abandoned.abandon();
  EXPECT_FALSE(abandoned.tokenize_next(never, false));
  EXPECT_EQ(abandoned.take_finished(), std::optional<size_t>(0));
  EXPECT_FALSE(abandoned.take_finished());
}

}  // namespace
