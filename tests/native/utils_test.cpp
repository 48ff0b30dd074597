// Retrieval utilities against plain models: word-level Jaccard over Unicode white space
// (the 64-byte block scan must cut words exactly where a character-by-character scan
// does), MMR selection that rescans the selection at every step, and line ranges read
// from real files, with the repository confinement checked on symbolic links.
#include "utils.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "unicode.h"

namespace {

namespace fs = std::filesystem;
using mn::ErrorKind;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// ---------------------------------------------------------------------------------------
// Word sets and Jaccard

std::set<std::string> model_words(std::string_view text) {
  // Splits on each code point that mn::unicode::is_white_space accepts, reading one decoded
  // character at a time, and keeps each word as its original bytes. A run of separators gives no
  // empty word, and the set drops repeats, so "a a b" gives two words.
  std::set<std::string> words;
  std::string word;
  for (size_t pos = 0; pos < text.size();) {
    size_t start = pos;
    // decode_utf8 moves pos past the character it reads, so pos - start is that character's length
    // in bytes. The bytes of a cut or invalid sequence go into the word unchanged, as many as the
    // decoder consumes.
    char32_t cp = mn::unicode::decode_utf8(text, pos);
    if (mn::unicode::is_white_space(cp)) {
      if (!word.empty()) words.insert(word);
      word.clear();
    } else {
      word.append(text.substr(start, pos - start));
    }
  }
  // A text that does not end in white space still has its last word counted.
  if (!word.empty()) words.insert(word);
  return words;
}

// Reference Jaccard index |A ∩ B| / |A ∪ B| over the two word sets, with the union size taken as
// |A| + |B| - |A ∩ B|.
double model_jaccard(std::string_view a, std::string_view b) {
  std::set<std::string> wa = model_words(a), wb = model_words(b);
  // Two texts without words, such as "" and "\t\n", count as identical. When only one is empty,
  // the intersection is 0 and the result is 0.0.
  if (wa.empty() && wb.empty()) return 1.0;
  uint64_t common = 0;
  for (const std::string& w : wa) common += wb.count(w);
  return static_cast<double>(common) / static_cast<double>(wa.size() + wb.size() - common);
}

// Words from a small vocabulary (so that texts share some) separated by white space of
// every kind, and words that hold non-ASCII characters, so that 64-byte blocks are cut
// in the middle of words, separators and multi-byte characters.
const std::vector<std::string> kSeparators = {
    " ",
    "  ",
    "\t",
    "\n",
    "\r\n",
    "\x0b",
    "\x0c",
    "\xc2\x85",      // next line
    "\xc2\xa0",      // no-break space
    "\xe1\x9a\x80",  // ogham space mark
    "\xe2\x80\x83",  // em space
    "\xe2\x80\xa8",  // line separator
    "\xe2\x80\xaf",  // narrow no-break space
    "\xe3\x80\x80",  // ideographic space
};
// Multi-byte characters emitted as words of their own. Whether they split words is decided by
// mn::unicode::is_white_space in the model, and the block scan must agree with it.
const std::vector<std::string> kNotSeparators = {"\xe2\x80\x8b", "\xe2\x80\x8d", "\xef\xbb\xbf", "\xc2\xad"};

// Each of the count words is followed by one separator, so a non-empty result always ends in white
// space. Digits on a few stems make the same word recur within and across texts.
std::string random_words(std::mt19937& rng, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    // Of ten outcomes, six give w0 to w11 and two give the accented stem with a digit 0 to 2. One
    // gives a character from kNotSeparators, and one gives a run of 1 to 70 'x' bytes.
    uint32_t r = rng() % 10;
    if (r < 6) {
      text.push_back('w');
      text += std::to_string(rng() % 12);
    } else if (r < 8) {
      text += "\xc3\xa9t\xc3\xa9";
      text += std::to_string(rng() % 3);
    } else if (r < 9) {
      text += kNotSeparators[rng() % kNotSeparators.size()];  // inside a word
    } else {
      text += std::string(1 + rng() % 70, 'x');  // long enough to span a block
    }
    text += kSeparators[rng() % kSeparators.size()];
  }
  return text;
}

// ASSERT_EQ compares the doubles exactly, so any word cut differently from the model shows up as a
// different ratio.
TEST(Jaccard, MatchesTheModel) {
  std::mt19937 rng(51);
  for (int round = 0; round < 3000; ++round) {
    std::string a = random_words(rng, rng() % 40), b = random_words(rng, rng() % 40);
    // One round in three makes b a prefix of a, giving pairs that share most words. A cut inside a
    // multi-byte character leaves an incomplete sequence at the end of b.
    if (round % 3 == 0) b = a.substr(0, rng() % (a.size() + 1));  // cut anywhere, even inside a character
    ASSERT_EQ(mn::utils::jaccard_similarity(a, b), model_jaccard(a, b)) << "'" << a << "' / '" << b << "'";
  }
  EXPECT_EQ(mn::utils::jaccard_similarity("", ""), 1.0);
  EXPECT_EQ(mn::utils::jaccard_similarity("   ", "\t\n"), 1.0);
  EXPECT_EQ(mn::utils::jaccard_similarity("", "foo"), 0.0);
  // Punctuation stays part of a word: {"foo,", "bar"} and {"foo", "bar"} share one word out of
  // three, so the result is 1/3.
  EXPECT_EQ(mn::utils::jaccard_similarity("foo, bar", "foo bar"), 1.0 / 3.0);
}

TEST(Jaccard, BatchEqualsSingleCalls) {
  std::mt19937 rng(52);
  for (int round = 0; round < 50; ++round) {
    // The first round uses an empty query, against which empty documents score 1.0 and all others
    // 0.0.
    std::string query = round == 0 ? "" : random_words(rng, rng() % 30);
    std::vector<std::string> texts;
    // Builds 0 to 39 texts, leaving empty each text whose countdown value is a multiple of 7, so
    // empty documents meet both empty and non-empty queries.
    for (size_t i = rng() % 40; i > 0; --i) texts.push_back(i % 7 == 0 ? "" : random_words(rng, rng() % 30));
    std::vector<std::string_view> views(texts.begin(), texts.end());
    std::vector<double> batch = mn::utils::jaccard_similarity_batch(query, views);
    ASSERT_EQ(batch.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(batch[i], model_jaccard(query, texts[i])) << i;
  }
}

// ---------------------------------------------------------------------------------------
// MMR

std::vector<uint64_t> model_mmr(const std::vector<float>& scores, const std::vector<std::string>& contents,
                                uint64_t target_count, float lambda) {
  // Reference greedy MMR: no candidates or a zero target gives an empty selection. Otherwise
  // lambda is clamped to [0, 1], and at most min(target_count, n) indices come back.
  if (scores.empty() || target_count == 0) return {};
  // A NaN lambda passes both comparisons unchanged. Every value below is then NaN, no candidate
  // beats -inf, and the selection stops after index 0.
  if (lambda < 0.0f) lambda = 0.0f;
  if (lambda > 1.0f) lambda = 1.0f;
  size_t n = scores.size(), k = std::min<uint64_t>(target_count, n);
  std::vector<std::set<std::string>> words;
  for (const std::string& c : contents) words.push_back(model_words(c));
  // Word-set Jaccard as a float. Unlike model_jaccard, two empty word sets give 0.0 here, because
  // the denominator is 0.
  auto similarity = [&](size_t i, size_t j) {
    uint64_t common = 0;
    for (const std::string& w : words[i]) common += words[j].count(w);
    float intersection = static_cast<float>(common);
    float d = static_cast<float>(words[i].size() + words[j].size()) - intersection;
    return d > 0.0f ? intersection / d : 0.0f;
  };
  // Index 0 is always taken first, whatever its score. Each later step picks the unselected index
  // with the highest value.
  std::vector<uint64_t> order{0};
  std::vector<bool> selected(n, false);
  selected[0] = true;
  while (order.size() < k) {
    float best_value = -kInf;
    size_t best = n;
    for (size_t i = 0; i < n; ++i) {
      if (selected[i]) continue;
      float m = 0.0f;
      // m is the highest similarity to anything already selected, recomputed against the whole
      // selection at every step.
      for (uint64_t s : order) m = std::max(m, similarity(i, s));
      float value = (1.0f - m) * (1.0f - lambda) + scores[i] * lambda;
      // Strict > keeps the lowest index on ties and never picks a NaN value. If no value exceeds
      // -inf, best stays n and the selection ends short of k. This happens when every remaining
      // value is NaN, or every remaining score is -inf with lambda > 0.
      if (value > best_value) {
        best_value = value;
        best = i;
      }
    }
    if (best == n) break;
    order.push_back(best);
    selected[best] = true;
  }
  return order;
}

TEST(Mmr, MatchesTheModel) {
  std::mt19937 rng(53);
  // The lambdas cover both clamp edges, values outside [0, 1] and NaN.
  const float lambdas[] = {0.7f, 0.0f, 1.0f, 0.5f, 0.3f, -2.0f, 5.0f, kNaN};
  for (int round = 0; round < 1500; ++round) {
    size_t n = rng() % 25;
    std::vector<float> scores(n);
    std::vector<std::string> contents(n);
    for (size_t i = 0; i < n; ++i) {
      uint32_t r = rng() % 20;
      // About one score in twenty is NaN, one -inf and one +inf. The rest are multiples of 1/8 in
      // [0, 7/8], so ties are frequent.
      scores[i] = r == 0 ? kNaN : r == 1 ? -kInf : r == 2 ? kInf : static_cast<float>(rng() % 8) / 8.0f;
      contents[i] = rng() % 6 == 0 ? "" : random_words(rng, rng() % 6);
    }
    // The target goes up to n + 2, so it can exceed the candidate count.
    uint64_t target = rng() % (n + 3);
    float lambda = lambdas[round % std::size(lambdas)];
    std::vector<std::string_view> views(contents.begin(), contents.end());
    auto selected = mn::utils::mmr_select_indices(scores, views, target, lambda);
    ASSERT_TRUE(selected.ok());
    ASSERT_EQ(*selected, model_mmr(scores, contents, target, lambda)) << "round " << round;
  }
}

TEST(Mmr, KnownSelectionsAndLengthMismatch) {
  std::vector<std::string_view> contents{"x y", "x y", "z"};
  // Index 0 comes first. Then index 1 scores (1 - 1) * 0.3 + 0.9 * 0.7 = 0.63 and index 2 scores
  // (1 - 0) * 0.3 + 0.5 * 0.7 = 0.65, so 2 comes before 1.
  EXPECT_EQ(mn::utils::mmr_select_indices({1.0f, 0.9f, 0.5f}, contents, 3, 0.7f).value(),
            (std::vector<uint64_t>{0, 2, 1}));
  // A target of 0 does not skip the length check: one score against three contents is still
  // refused.
  auto mismatch = mn::utils::mmr_select_indices({1.0f}, contents, 0, 0.7f);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().kind, ErrorKind::ValueError);
  EXPECT_EQ(mismatch.error().message, "scores and contents must have the same length");
}

// ---------------------------------------------------------------------------------------
// Line ranges

class LineRangeTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the X characters of pattern in place, so base_ becomes a fresh directory. The
  // sibling "repository" shares the prefix "repo" with the root, for the confinement test.
  void SetUp() override {
    char pattern[] = "/tmp/morvane_lines_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base_ = pattern;
    repo_ = base_ / "repo";
    fs::create_directories(repo_ / "sub");
    fs::create_directories(base_ / "repository");
  }
  // Removes the whole temporary tree, symbolic links included.
  void TearDown() override { fs::remove_all(base_); }

  void write(const fs::path& path, std::string_view content) {
    // Binary mode, so "\r\n" and every other byte reach the file exactly as given.
    std::ofstream out(path, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }

  mn::Result<mn::utils::LineRange> extract(std::string_view name, uint64_t start, uint64_t end,
                                           std::optional<uint64_t> budget = std::nullopt) {
    // Every read uses repo_ as the root. budget stays empty unless a test passes one.
    return mn::utils::extract_code_by_line_range(repo_.string(), name, start, end, budget);
  }

  fs::path base_, repo_;
};

// The model: lines end with and include a line feed; whole lines while the text fits the
// budget in bytes, and the first line alone cut to `budget` characters when it does not.
mn::utils::LineRange model_range(std::string_view content, uint64_t start, uint64_t end,
                                 std::optional<uint64_t> budget) {
  // Each line keeps its terminating line feed. A final line without one is still a line, and empty
  // content has zero lines.
  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos < content.size();) {
    size_t newline = content.find('\n', pos);
    size_t stop = newline == std::string_view::npos ? content.size() : newline + 1;
    lines.push_back(content.substr(pos, stop - pos));
    pos = stop;
  }
  // line_end starts at start - 1, so a range that takes no line shows it. truncated starts true
  // when end lies past the last line, with an empty file counting as one line.
  mn::utils::LineRange r{"", start, start - 1, lines.size(), std::max<uint64_t>(lines.size(), 1) < end};
  for (uint64_t number = start; number <= end && number <= lines.size(); ++number) {
    std::string_view line = lines[number - 1];
    // The budget compares bytes, line feeds included. With budget 5, "ab\n" (3 bytes) fits, and a
    // following "cd\n" would make 6 and stop the range.
    if (!budget || r.code.size() + line.size() <= *budget) {
      r.code += line;
      r.line_end = number;
      continue;
    }
    r.truncated = true;
    // Only an overflowing first line is cut, and the cut counts code points, not bytes. With
    // budget 2, the line "éa\n" becomes "éa", which is 3 bytes. A budget of 0 gives empty code
    // with line_end still set to that line.
    if (r.code.empty()) {
      size_t pos = 0;
      for (uint64_t taken = 0; pos < line.size() && taken < *budget; ++taken) {
        mn::unicode::decode_utf8(line, pos);
      }
      r.code = line.substr(0, pos);
      r.line_end = number;
    }
    // A later line that does not fit ends the range and is not partly included.
    break;
  }
  return r;
}

TEST_F(LineRangeTest, MatchesTheModel) {
  std::mt19937 rng(54);
  // Lines of lengths around the 8 KiB read buffer, multi-byte characters across its
  // edges, CRLF, and files with and without a final line feed.
  for (int round = 0; round < 40; ++round) {
    std::string content;
    for (size_t lines = rng() % 12; lines > 0; --lines) {
      // Length counts units, each a two-byte é, a carriage return or an 'a', so these long lines
      // take between 8190 and 16390 bytes.
      size_t length = rng() % 3 == 0 ? 8190 + rng() % 6 : rng() % 40;
      for (size_t i = 0; i < length; ++i) content += rng() % 5 == 0 ? "\xc3\xa9" : rng() % 7 == 0 ? "\r" : "a";
      content += '\n';
    }
    // Odd rounds end the file with a line that has no line feed and ends in a three-byte
    // character.
    if (round % 2) content += "tail \xe4\xb8\xad";
    write(repo_ / "f.txt", content);
    // The model's line count for this content, used to pick starts up to one past the last line.
    size_t line_count = model_range(content, 1, 1, std::nullopt).file_line_count;
    for (int q = 0; q < 20; ++q) {
      uint64_t start = 1 + rng() % (line_count + 1);
      uint64_t end = start + rng() % 4;
      std::optional<uint64_t> budget;
      // Half the queries get a budget. A third of those are 0 to 3, small enough to force the cut
      // to characters, and the rest are below 20000.
      if (rng() % 2) budget = rng() % 3 == 0 ? rng() % 4 : rng() % 20000;
      auto got = extract("f.txt", start, end, budget);
      // A start beyond the last line must fail with the line count in the message, an empty file
      // counting as one line.
      if (std::max<uint64_t>(line_count, 1) < start) {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().message, "line_start beyond end of file (" + std::to_string(line_count) + " lines)");
        continue;
      }
      ASSERT_TRUE(got.ok()) << got.error().message;
      mn::utils::LineRange expected = model_range(content, start, end, budget);
      std::string what = "lines " + std::to_string(start) + "-" + std::to_string(end) + " budget " +
                         (budget ? std::to_string(*budget) : "none");
      ASSERT_EQ(got->code, expected.code) << what;
      ASSERT_EQ(got->line_start, start) << what;
      ASSERT_EQ(got->line_end, expected.line_end) << what;
      ASSERT_EQ(got->file_line_count, expected.file_line_count) << what;
      ASSERT_EQ(got->truncated, expected.truncated) << what;
    }
  }
}

TEST_F(LineRangeTest, ConfinedToTheRepository) {
  write(repo_ / "sub" / "inside.txt", "inside\n");
  write(base_ / "outside.txt", "outside\n");
  write(base_ / "repository" / "x.txt", "sibling\n");
  fs::create_symlink(repo_ / "sub" / "inside.txt", repo_ / "link_in");
  fs::create_symlink(base_ / "outside.txt", repo_ / "link_out");
  // The relative target resolves from repo_ to base_/repository. It must be refused even though
  // the resolved path's text begins with the root's text.
  fs::create_symlink("../repository/x.txt", repo_ / "link_sibling");  // shares the root's name as a prefix
  // sub/up points at base_, so "sub/up/outside.txt" reaches a file outside the root through a
  // directory link.
  fs::create_symlink(base_, repo_ / "sub" / "up");
  fs::create_symlink(repo_ / "missing", repo_ / "dangling");

  auto read = [&](std::string_view name) { return extract(name, 1, 1); };
  EXPECT_EQ(read("sub/inside.txt")->code, "inside\n");
  // A link whose target stays inside the root is followed.
  EXPECT_EQ(read("link_in")->code, "inside\n");
  // A "." component is accepted. Any ".." component, listed below, is refused even when the path
  // stays inside.
  EXPECT_EQ(read("sub/./inside.txt")->code, "inside\n");
  struct Refused {
    std::string name;
    ErrorKind kind;
    std::string message;  // a prefix
  };
  const Refused refused[] = {
      {"link_out", ErrorKind::ValueError, "file escapes repo root"},
      {"link_sibling", ErrorKind::ValueError, "file escapes repo root"},
      {"sub/up/outside.txt", ErrorKind::ValueError, "file escapes repo root"},
      {"/etc/passwd", ErrorKind::ValueError, "absolute paths are not allowed"},
      {"../repo/sub/inside.txt", ErrorKind::ValueError, "path traversal is not allowed"},
      {"sub/../sub/inside.txt", ErrorKind::ValueError, "path traversal is not allowed"},
      {"sub/..", ErrorKind::ValueError, "path traversal is not allowed"},
      {"dangling", ErrorKind::FileNotFoundError, "cannot read file: dangling ("},
      {"missing.txt", ErrorKind::FileNotFoundError, "cannot read file: missing.txt ("},
      {"sub", ErrorKind::IOError, "read failed: "},
  };
  for (const Refused& r : refused) {
    auto got = read(r.name);
    ASSERT_FALSE(got.ok()) << r.name;
    EXPECT_EQ(got.error().kind, r.kind) << r.name;
    // rfind(prefix, 0) == 0 holds only when the message starts with the expected prefix; the rest
    // of the message is free text.
    EXPECT_EQ(got.error().message.rfind(r.message, 0), 0u) << r.name << ": " << got.error().message;
  }
  // The root does not exist, and the error is about the root, not about the missing file "x".
  auto bad_root = mn::utils::extract_code_by_line_range((base_ / "nope").string(), "x", 1, 1, std::nullopt);
  ASSERT_FALSE(bad_root.ok());
  EXPECT_EQ(bad_root.error().kind, ErrorKind::ValueError);
  EXPECT_EQ(bad_root.error().message.rfind("invalid repo_path: ", 0), 0u);
  // A repository reached through a symbolic link is resolved before the comparison.
  fs::create_symlink(repo_, base_ / "repo_link");
  auto through_link =
      mn::utils::extract_code_by_line_range((base_ / "repo_link").string(), "link_in", 1, 1, std::nullopt);
  ASSERT_TRUE(through_link.ok());
  EXPECT_EQ(through_link->code, "inside\n");
}

TEST_F(LineRangeTest, ArgumentsAndContentChecks) {
  write(repo_ / "abc.txt", "a\nb\nc\n");
  write(repo_ / "bad.txt", std::string(10000, 'a') + "\n\xff\n");
  // Line numbers are 1-based, so 0 is refused.
  EXPECT_EQ(extract("abc.txt", 0, 3).error().message, "line_start must be >= 1");
  // An inverted range is refused. A single line is asked for with line_end equal to line_start.
  EXPECT_EQ(extract("abc.txt", 3, 2).error().message, "line_end must be >= line_start");
  auto bad = extract("bad.txt", 1, 1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, ErrorKind::IOError);
  EXPECT_EQ(bad.error().message, "read failed: stream did not contain valid UTF-8");
}

TEST(ContentHash, KnownDigests) {
  // Digests come back as 16 hex characters. These two pin the output for an empty input and a
  // short one.
  EXPECT_EQ(mn::utils::compute_file_hash(""), "e3b0c44298fc1c14");
  EXPECT_EQ(mn::utils::compute_file_hash("abc"), "ba7816bf8f01cfea");
}

}  // namespace
