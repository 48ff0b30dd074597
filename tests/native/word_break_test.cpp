// Runs every case of the Unicode Consortium's WordBreakTest.txt through the word
// segmenter. The file's path is the first argument, or MORVANE_WORD_BREAK_TEST.
#include "word_break.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string g_test_file;

struct Case {
  int line;
  std::string text;              // the code points as UTF-8
  std::vector<size_t> expected;  // byte offsets of the boundaries, both ends included
  std::string source;
};

// A data line reads "÷ 0041 × 0308 ÷ 0020 ÷	# comment".
std::vector<Case> read_cases(const std::string& path) {
  std::ifstream in(path);
  std::vector<Case> cases;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    std::string data = line.substr(0, line.find('#'));
    std::istringstream fields(data);
    Case c{number, {}, {}, line};
    for (std::string field; fields >> field;) {
      if (field == "\xC3\xB7") {  // ÷
        c.expected.push_back(c.text.size());
      } else if (field != "\xC3\x97") {  // ×
        mn::unicode::append_utf8(c.text, static_cast<char32_t>(std::stoul(field, nullptr, 16)));
      }
    }
    if (!c.expected.empty()) cases.push_back(std::move(c));
  }
  return cases;
}

template <bool kPassRuns = true>
std::vector<size_t> segment_boundaries(std::string_view text) {
  std::vector<size_t> boundaries{0};
  size_t covered = 0;
  mn::unicode::for_each_word_segment<kPassRuns>(text, [&](size_t begin, size_t end) {
    EXPECT_EQ(begin, covered) << "segments must be contiguous";
    EXPECT_LT(begin, end) << "segments must not be empty";
    covered = end;
    boundaries.push_back(end);
  });
  return boundaries;
}

TEST(WordBreak, EveryConformanceCasePasses) {
  std::vector<Case> cases = read_cases(g_test_file);
  // A missing or truncated file must fail, not pass with nothing checked.
  ASSERT_GT(cases.size(), 1000u) << "no test cases read from '" << g_test_file << "'";
  for (const Case& c : cases) {
    EXPECT_EQ(segment_boundaries(c.text), c.expected) << "line " << c.line << ": " << c.source;
  }
}

// Random texts of up to 24 pieces: the fast paths find the boundaries that the rules,
// applied character by character, find.
void expect_fast_paths_agree(std::span<const char* const> pieces, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1), length(0, 24);
  for (int i = 0; i < 200000; ++i) {
    std::string text;
    for (size_t n = length(rng); n-- > 0;) text += pieces[pick(rng)];
    ASSERT_EQ(segment_boundaries<true>(text), segment_boundaries<false>(text)) << "text: " << text;
  }
}

TEST(WordBreak, PassingRunsChangesNoBoundary) {
  // Texts where ASCII runs and lone ASCII characters (punctuation, spaces, line breaks)
  // meet every class the rules look at around them: mid-word punctuation, digits,
  // ignorables, spaces, newlines, Hebrew, Katakana, flags, pictographs.
  const char* pieces[] = {"a",
                          "Z",
                          "7",
                          "_",
                          " ",
                          "  ",
                          ".",
                          ",",
                          "'",
                          ":",
                          "\n",
                          "\r",
                          "\t",
                          "\x0c",
                          "-",
                          "\"",
                          "$",
                          "\xCC\x81" /* U+0301 */,
                          "\xE2\x80\x8D" /* ZWJ */,
                          "\xD7\x90" /* alef */,
                          "\xE3\x82\xA2" /* katakana a */,
                          "\xF0\x9F\x87\xA6" /* RI A */,
                          "\xE2\x80\xAF" /* narrow no-break space */,
                          "\xC2\xAD" /* soft hyphen */,
                          "\xC2\xA9" /* copyright sign, pictographic */,
                          "\xFF"};
  expect_fast_paths_agree(pieces, 29);
}

TEST(WordBreak, AsciiTextsSegmentAsTheRulesSay) {
  // ASCII texts take their own path; every class ASCII has, and the pairs and triples that
  // the rules join, against the rules applied character by character.
  const char* pieces[] = {"a",  "Zq", "7",    "42",   "_",    " ",  "  ", ".", ",", ";",   ":",   "'",  "\"",
                          "\n", "\r", "\r\n", "\x0b", "\x0c", "\t", "-",  "$", "#", "a.b", "1.5", "x'y"};
  expect_fast_paths_agree(pieces, 31);
  std::string every_byte;
  for (int c = 1; c < 0x80; ++c)
    every_byte += {static_cast<char>(c), 'a', static_cast<char>(c), '1', static_cast<char>(c)};
  EXPECT_EQ(segment_boundaries<true>(every_byte), segment_boundaries<false>(every_byte));
}

TEST(WordBreak, EmptyTextHasNoSegment) {
  int calls = 0;
  mn::unicode::for_each_word_segment("", [&](size_t, size_t) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(WordBreak, MalformedUtf8IsSegmentedLikeReplacementCharacters) {
  // Each stray byte decodes as U+FFFD (Other), so each is a segment of its own.
  EXPECT_EQ(segment_boundaries("a\xFF\xFE"
                               "b"),
            (std::vector<size_t>{0, 1, 2, 3, 4}));
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (argc > 1) {
    g_test_file = argv[1];
  } else if (const char* env = std::getenv("MORVANE_WORD_BREAK_TEST")) {
    g_test_file = env;
  } else {
    g_test_file = "/usr/share/unicode/auxiliary/WordBreakTest.txt";
  }
  return RUN_ALL_TESTS();
}
