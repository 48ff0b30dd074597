// The lexical engine against the BM25+ formula evaluated directly, document by document,
// in single precision and in the written order of operations: the engine's precomputed
// postings must give the same bits, the same ranking (ties in document order), and the
// same cuts by threshold and top_k.
#include "bm25.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

using mn::bm25::Engine;
using mn::bm25::Hit;
using mn::bm25::Params;

// Quiet NaN, used below both as a parameter (k1) and as a threshold; every comparison with it is
// false, so a NaN threshold admits no document in Model::cut.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The corpora below hold ASCII words of letters and digits between white space, which the
// engine's word segmentation cuts exactly at the white space; only capitals need lowering.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    }
  }
  // Flushes a last word that has no separator after it.
  if (!word.empty()) words.push_back(word);
  return words;
}

// Reference scorer: holds the corpus statistics in plain maps and evaluates BM25+ one document at
// a time, with no postings, so that its float results can be compared bit for bit with the
// engine's.
class Model {
 public:
  // Each document adds its token count and a token-to-count map; df_ gains one per distinct word
  // per document, because the map lists each word once however often it occurs.
  Model(const Params& p, const std::vector<std::string>& documents) : p_(p) {
    uint64_t total = 0;
    for (const std::string& text : documents) {
      std::vector<std::string> tokens = words_of(text);
      lengths_.push_back(tokens.size());
      total += tokens.size();
      tf_.emplace_back();
      for (const std::string& token : tokens) ++tf_.back()[token];
      for (const auto& [word, f] : tf_.back()) ++df_[word];
    }
    // Mean length in float, 0 for an empty corpus; for {"a b", "a"} this is 3 / 2 = 1.5.
    avg_ = documents.empty() ? 0.0f : static_cast<float>(total) / static_cast<float>(documents.size());
    float n_docs = static_cast<float>(documents.size());
    // idf = ln((N - df + 0.5) / (df + 0.5) + 1), with the ratio in float; for N = 2, "a" (df 2)
    // gives ln 1.2 ≈ 0.18232 and "b" (df 1) gives ln 2 ≈ 0.693147.
    for (const auto& [word, n] : df_) {
      float df = static_cast<float>(n);
      // A single-precision logarithm, correctly rounded.
      idf_[word] = static_cast<float>(std::log(static_cast<double>((n_docs - df + 0.5f) / (df + 0.5f) + 1.0f)));
    }
  }

  float avg_doc_length() const { return avg_; }
  size_t vocab_size() const { return df_.size(); }

  // Adds one term per query token, repeats included, so "w0 w0 W0" counts w0 three times; an empty
  // query or a document without tokens scores exactly 0.
  float score(size_t doc, const std::vector<std::string>& query) const {
    const std::map<std::string, uint64_t>& tf = tf_[doc];
    if (query.empty() || lengths_[doc] == 0) return 0.0f;
    float dl = static_cast<float>(lengths_[doc]);
    float avgdl = avg_ > 0.0f ? avg_ : 1.0f;
    // Depends only on the document, so it is computed once; the grouping and the order of the
    // multiplications must stay as written, or the rounding and so the bits change.
    float norm = ((dl / avgdl) * p_.b + (1.0f - p_.b)) * p_.k1;
    float score = 0.0f;
    for (const std::string& q : query) {
      auto f_it = tf.find(q);
      auto idf_it = idf_.find(q);
      // A word missing from the document adds nothing, not even delta, so a document that shares
      // no word with the query stays at 0.
      if (f_it == tf.end() || idf_it == idf_.end()) continue;
      float f = static_cast<float>(f_it->second);
      // Written as score = score + term, in query order, because float addition is not associative
      // and the engine must give the same bits.
      score = score + (((p_.k1 + 1.0f) * f) / (f + norm) + p_.delta) * idf_it->second;
    }
    return score;
  }

  // One score per document, indexed by document number.
  std::vector<float> scores(std::string_view query_text) const {
    std::vector<std::string> query = words_of(query_text);
    std::vector<float> scores;
    for (size_t doc = 0; doc < lengths_.size(); ++doc) scores.push_back(score(doc, query));
    return scores;
  }

  std::vector<Hit> hits(std::string_view query, std::optional<uint64_t> top_k, float threshold) const {
    return cut(scores(query), top_k, threshold);
  }

  // The documents scoring above the threshold, best first, ties in document order.
  static std::vector<Hit> cut(const std::vector<float>& scores, std::optional<uint64_t> top_k, float threshold) {
    std::vector<Hit> hits;
    for (size_t doc = 0; doc < scores.size(); ++doc) {
      if (scores[doc] > threshold) hits.emplace_back(doc, scores[doc]);
    }
    std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.second > b.second; });
    // top_k 0 empties the list; a top_k at or above the count, UINT64_MAX included, leaves it
    // whole.
    if (top_k && *top_k < hits.size()) hits.resize(*top_k);
    return hits;
  }

 private:
  Params p_;
  std::vector<uint64_t> lengths_;                    // tokens per document
  std::vector<std::map<std::string, uint64_t>> tf_;  // per document: token -> count
  // Word to number of documents that contain it.
  std::map<std::string, uint64_t> df_;
  // Word to its idf, filled once in the constructor.
  std::map<std::string, float> idf_;
  float avg_ = 0.0f;
};

// Indexes views of the given strings; a failed index is recorded as a test failure, but the engine
// is still returned.
std::unique_ptr<Engine> indexed(const Params& p, const std::vector<std::string>& documents) {
  auto engine = std::make_unique<Engine>(p);
  std::vector<std::string_view> views(documents.begin(), documents.end());
  EXPECT_TRUE(engine->index(std::span<const std::string_view>(views)).ok());
  return engine;
}

// Scores are compared as bit patterns, so 0.0 and -0.0 differ; an ASSERT here returns only from
// this helper, so the caller's loop goes on to the next case.
void expect_same_hits(const std::vector<Hit>& expected, const std::vector<Hit>& actual, const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(actual[i].first, expected[i].first) << what << ", place " << i;
    ASSERT_EQ(std::bit_cast<uint32_t>(actual[i].second), std::bit_cast<uint32_t>(expected[i].second))
        << what << ", place " << i << ": expected " << expected[i].second << ", got " << actual[i].second;
  }
}

// Documents over a small vocabulary with skewed frequencies, so that terms repeat within
// documents, document frequencies range from one to nearly all, and lengths vary; some
// documents are copies of others (equal scores) and some are empty.
std::vector<std::string> random_corpus(std::mt19937& rng, size_t count, size_t vocabulary) {
  std::vector<std::string> documents;
  for (size_t d = 0; d < count; ++d) {
    if (d > 0 && rng() % 10 == 0) {
      documents.push_back(documents[rng() % d]);
      continue;
    }
    std::string text;
    size_t length = rng() % 4 == 0 ? 0 : rng() % 40;
    for (size_t i = 0; i < length; ++i) {
      // Squaring a uniform index skews towards the first words.
      size_t r = rng() % vocabulary;
      // With vocabulary 10, r = 0..9 gives w = 0,0,0,0,1,2,3,4,6,8, so w0 takes four draws in ten
      // and w5, w7 and w9 never occur.
      size_t w = r * r / vocabulary;
      text.push_back(rng() % 8 == 0 ? 'W' : 'w');  // matched case-insensitively
      text += std::to_string(w);
      // Every word is followed by a separator, and sometimes a newline with indentation, which the
      // tokenizers must treat as white space.
      text += rng() % 5 == 0 ? "\n  " : " ";
    }
    documents.push_back(text);
  }
  return documents;
}

// Zero to five words, so the query may be empty; words range up to vocabulary + 2, above the
// corpus's words.
std::string random_query(std::mt19937& rng, size_t vocabulary) {
  std::string query;
  size_t length = rng() % 6;
  for (size_t i = 0; i < length; ++i) {
    // Now and then a word that no document has.
    query.push_back('w');
    query += std::to_string(rng() % (vocabulary + 3));
    query.push_back(' ');
  }
  return query;
}

// Each entry is {k1, b, delta}; negative k1 or delta, b above 1, and NaN or infinite k1 must still
// give the same bits as the formula, whatever the numbers mean.
const Params kParams[] = {
    {1.5f, 0.75f, 1.0f}, {1.2f, 0.0f, 0.5f},   {0.0f, 1.0f, 0.0f},  {2.0f, 1.5f, 0.25f},
    {-0.5f, 0.3f, 1.0f}, {1.5f, 0.75f, -2.0f}, {kNaN, 0.75f, 1.0f}, {kInf, 0.75f, 1.0f},
};

TEST(Bm25, ScoresMatchTheFormula) {
  std::mt19937 rng(41);
  for (const Params& p : kParams) {
    for (size_t count : {1, 2, 5, 60, 3000}) {
      // A vocabulary of 1 + count % 50 + 0..29 words; for 60 documents, 11 to 40.
      std::vector<std::string> documents = random_corpus(rng, count, 1 + count % 50 + rng() % 30);
      Model model(p, documents);
      std::unique_ptr<Engine> owner = indexed(p, documents);
      Engine& engine = *owner;
      Engine::Stats stats = engine.stats();
      EXPECT_EQ(stats.num_docs, count);
      // Bit equality of the mean means the engine must sum and divide the same way.
      EXPECT_EQ(std::bit_cast<uint32_t>(stats.avg_doc_length), std::bit_cast<uint32_t>(model.avg_doc_length()));
      EXPECT_EQ(stats.vocab_size, model.vocab_size());
      for (int q = 0; q < 25; ++q) {
        std::string query = random_query(rng, 60);
        if (q == 0) query = "w0 w0 W0";  // a query token counts once per occurrence
        std::string what = "k1 " + std::to_string(p.k1) + " b " + std::to_string(p.b) + " delta " +
                           std::to_string(p.delta) + ", " + std::to_string(count) + " documents, query '" + query + "'";
        // Threshold 0 with no top_k: every document with a positive score, best first.
        expect_same_hits(model.hits(query, std::nullopt, 0.0f), engine.score(query, std::nullopt, 0.0f), what);
      }
    }
  }
}

// Enough postings per query that the documents are scored in ranges on the pool.
TEST(Bm25, LargeCorpusMatchesTheFormula) {
  // With a vocabulary of 6, r = 0..5 gives w = 0,0,0,1,2,4, so w3 and w5 never occur and the
  // second query tests words without postings.
  std::mt19937 rng(43);
  const Params p{1.2f, 0.7f, 0.8f};
  std::vector<std::string> documents = random_corpus(rng, 40000, 6);
  Model model(p, documents);
  std::unique_ptr<Engine> owner = indexed(p, documents);
  for (std::string query : {"w0 w1 w0 w2", "w3 w4 w5 w0", "w1"}) {
    // At -1 all 40000 documents pass, the zero scores included, in document order after the
    // positive ones.
    for (float threshold : {0.0f, -1.0f}) {
      expect_same_hits(model.hits(query, std::nullopt, threshold), owner->score(query, std::nullopt, threshold),
                       "query '" + query + "'");
      expect_same_hits(model.hits(query, 100, threshold), owner->score(query, 100, threshold),
                       "query '" + query + "', top 100");
    }
  }
}

// The model's scores are computed once per query and then cut every way, so the only thing that
// varies is how the engine filters and ranks.
TEST(Bm25, ThresholdsAndTopK) {
  std::mt19937 rng(42);
  const Params p{1.5f, 0.75f, 1.0f};
  std::vector<std::string> documents = random_corpus(rng, 500, 20);
  Model model(p, documents);
  std::unique_ptr<Engine> owner = indexed(p, documents);
  Engine& engine = *owner;
  for (int q = 0; q < 30; ++q) {
    // Query 0 is empty and query 1 has words that no document holds, so all scores are 0.
    std::string query = q == 0 ? "" : q == 1 ? "nothing matches" : random_query(rng, 20);
    std::vector<float> scores = model.scores(query);
    // Under -inf every score that is not NaN or -inf passes, so the size check shows that all
    // scores are real numbers.
    std::vector<Hit> all = Model::cut(scores, std::nullopt, -kInf);
    ASSERT_EQ(all.size(), documents.size());
    // Thresholds at, just below and just above a score that occurs, and the special values.
    std::vector<float> thresholds = {0.0f, -0.0f, -1.0f, -kInf, kInf, kNaN};
    // The best score, one a third of the way down, and the median.
    for (size_t i : {size_t{0}, all.size() / 3, all.size() / 2}) {
      float s = all[i].second;
      // nextafter gives the neighbouring floats, so the strict comparison is tested on both sides
      // of a score that occurs.
      thresholds.insert(thresholds.end(), {s, std::nextafter(s, -kInf), std::nextafter(s, kInf)});
    }
    for (float threshold : thresholds) {
      for (std::optional<uint64_t> top_k :
           {std::optional<uint64_t>{}, std::optional<uint64_t>{0}, std::optional<uint64_t>{1},
            std::optional<uint64_t>{7}, std::optional<uint64_t>{UINT64_MAX}}) {
        std::string what = "query '" + query + "' threshold " + std::to_string(threshold) + " top_k " +
                           (top_k ? std::to_string(*top_k) : "none");
        expect_same_hits(Model::cut(scores, top_k, threshold), engine.score(query, top_k, threshold), what);
      }
    }
  }
}

TEST(Bm25, KnownValues) {
  // Two documents, mean length 1.5; idf(a) = ln 1.2 ≈ 0.18232 and idf(b) = ln 2 ≈ 0.693147.
  std::unique_ptr<Engine> owner = indexed({1.5f, 0.75f, 1.0f}, {"a b", "a"});
  Engine& engine = *owner;
  std::vector<Hit> hits = engine.score("a", std::nullopt, 0.0f);
  ASSERT_EQ(hits.size(), 2u);
  // The shorter document wins: its norm is ((1 / 1.5) * 0.75 + 0.25) * 1.5 = 1.125, against 1.875
  // for the document of length 2.
  EXPECT_EQ(hits[0].first, 1u);
  // (2.5 * 1 / (1 + 1.125) + 1) * 0.18232 ≈ 0.396818.
  EXPECT_NEAR(hits[0].second, 0.396818f, 1e-6f);
  EXPECT_EQ(hits[1].first, 0u);
  // (2.5 / (1 + 1.875) + 1) * 0.18232 ≈ 0.340862.
  EXPECT_NEAR(hits[1].second, 0.340862f, 1e-6f);
  hits = engine.score("b", std::nullopt, 0.0f);
  ASSERT_EQ(hits.size(), 1u);
  // Only document 0 holds b: (2.5 / 2.875 + 1) * 0.693147 ≈ 1.295884.
  EXPECT_NEAR(hits[0].second, 1.295884f, 1e-6f);
}

// Unlike words_of, the engine splits at punctuation but keeps dotted names and numbers whole, and
// it lowers non-ASCII capitals.
TEST(Bm25, UnicodeWordSegments) {
  std::unique_ptr<Engine> owner =
      indexed({1.5f, 0.75f, 1.0f}, {"Hello, World! os.path e-mail 3.14 \xce\xa3\xce\x91\xce\xa3", "os path"});
  Engine& engine = *owner;
  Engine::Stats stats = engine.stats();
  // hello, world, os.path, e, mail, 3.14, σας; then os, path.
  EXPECT_EQ(stats.vocab_size, 9u);
  // Seven tokens and two tokens give 9 / 2 = 4.5.
  EXPECT_EQ(stats.avg_doc_length, 4.5f);
  auto docs_hit = [&](std::string_view query) {
    std::vector<uint64_t> docs;
    for (const Hit& hit : engine.score(query, std::nullopt, 0.0f)) docs.push_back(hit.first);
    return docs;
  };
  // Document 1's separate os and path do not match the single token os.path.
  EXPECT_EQ(docs_hit("OS.PATH"), std::vector<uint64_t>{0});
  EXPECT_EQ(docs_hit("os"), std::vector<uint64_t>{1});
  EXPECT_EQ(docs_hit("\xcf\x83\xce\xb1\xcf\x82"), std::vector<uint64_t>{0});  // σας
  EXPECT_EQ(docs_hit("\xce\xa3\xce\x91\xce\xa3"), std::vector<uint64_t>{0});  // ΣΑΣ
  // The dots alone make no token, so only 3.14 counts.
  EXPECT_EQ(docs_hit("3.14 ..."), std::vector<uint64_t>{0});
}

TEST(Bm25, EmptyEnginesAndReindexing) {
  Engine engine({1.5f, 0.75f, 1.0f});
  // An engine that has never indexed anything returns no hits even under a negative threshold.
  EXPECT_TRUE(engine.score("a", std::nullopt, -1.0f).empty());
  Engine::Stats stats = engine.stats();
  EXPECT_EQ(stats.num_docs, 0u);
  EXPECT_EQ(stats.avg_doc_length, 0.0f);
  EXPECT_EQ(stats.vocab_size, 0u);

  // Each index call replaces what was indexed before, so after the second call the counts below
  // describe only foo, bar, baz and the empty document: 3 tokens over 4 documents is 0.75.
  std::vector<std::string_view> first{"hello world", "hello"}, second{"foo", "bar", "baz", ""}, none;
  ASSERT_TRUE(engine.index(std::span<const std::string_view>(first)).ok());
  ASSERT_TRUE(engine.index(std::span<const std::string_view>(second)).ok());
  stats = engine.stats();
  EXPECT_EQ(stats.num_docs, 4u);
  EXPECT_EQ(stats.vocab_size, 3u);
  EXPECT_EQ(stats.avg_doc_length, 0.75f);
  EXPECT_TRUE(engine.score("hello", std::nullopt, 0.0f).empty());
  // A negative threshold lets in every document, those without tokens at 0.0, in order.
  std::vector<Hit> hits = engine.score("", std::nullopt, -1.0f);
  ASSERT_EQ(hits.size(), 4u);
  for (size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i], (Hit{i, 0.0f}));

  // Indexing an empty list leaves an empty engine.
  ASSERT_TRUE(engine.index(std::span<const std::string_view>(none)).ok());
  EXPECT_EQ(engine.stats().num_docs, 0u);
  EXPECT_TRUE(engine.score("foo", std::nullopt, -1.0f).empty());
}

}  // namespace
