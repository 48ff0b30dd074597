// The pruned top-k search against the exhaustive one it must equal bit for bit, and the
// index's bytes through a save-and-restore round trip, on random corpora.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bm25.h"
#include "bm25_index.h"

namespace mn::bm25 {
namespace {

// Serves both as a threshold and as a parameter value in the cases below.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Documents over words with Zipf-like frequencies: long postings lists for the common
// words (many blocks), short ones for the rare; a few repeated documents make ties.
std::vector<std::string> random_corpus(std::mt19937& rng, size_t count, size_t vocabulary) {
  // Word i gets weight 1/(i+1): w0 weighs 1, w1 0.5, and w399 1/400. With 400 words the weights
  // sum to about 6.57, so w0 is roughly 15% of all draws.
  std::vector<double> weights(vocabulary);
  for (size_t i = 0; i < vocabulary; ++i) weights[i] = 1.0 / static_cast<double>(i + 1);
  std::discrete_distribution<size_t> word(weights.begin(), weights.end());
  // Lengths run from 0 to 40 inclusive, so some documents are empty.
  std::uniform_int_distribution<size_t> length(0, 40);
  std::vector<std::string> docs(count);
  for (std::string& doc : docs) {
    // Each token is written as "w", its word number and a space; word 3 gives "w3 ".
    for (size_t n = length(rng); n > 0; --n) (doc += 'w') += std::to_string(word(rng)) + " ";
  }
  // Overwrites count/25 documents with copies of others (120 for 3000 documents) to create equal
  // scores. Source and target are drawn separately and may coincide.
  for (size_t i = 0; i < count / 25; ++i) docs[rng() % count] = docs[rng() % count];
  return docs;
}

std::string random_query(std::mt19937& rng, size_t vocabulary) {
  std::string query;
  size_t tokens = 1 + rng() % 5;
  for (size_t i = 0; i < tokens; ++i) {
    // Mostly common words, whose lists the search has to skip through.
    size_t w = rng() % 3 == 0 ? rng() % vocabulary : rng() % 12;
    std::string token = 'w' + std::to_string(w) + ' ';
    query += token;
    if (rng() % 6 == 0) query += token;  // a repeated token
  }
  return query;
}

// Scores are compared by their bit patterns, so 0.0 and -0.0 count as different and no tolerance
// is allowed.
std::vector<std::pair<uint64_t, uint32_t>> bits(const std::vector<Hit>& hits) {
  std::vector<std::pair<uint64_t, uint32_t>> out;
  for (const Hit& hit : hits) out.emplace_back(hit.first, std::bit_cast<uint32_t>(hit.second));
  return out;
}

// The views point into docs, which must outlive every use of them.
std::vector<std::string_view> views(const std::vector<std::string>& docs) {
  return std::vector<std::string_view>(docs.begin(), docs.end());
}

struct Case {
  Params params;
  size_t docs;
};

class PrunedSearch : public testing::TestWithParam<Case> {};

TEST_P(PrunedSearch, EqualsExhaustiveSearch) {
  const Case& c = GetParam();
  // The seed mixes the corpus size with the bits of k1, so each case gets its own repeatable
  // corpus.
  std::mt19937 rng(static_cast<uint32_t>(c.docs * 31 + std::bit_cast<uint32_t>(c.params.k1)));
  const size_t vocabulary = 400;
  std::vector<std::string> docs = random_corpus(rng, c.docs, vocabulary);
  Engine engine(c.params);
  ASSERT_TRUE(engine.index(views(docs)).ok());
  // The thresholds include both signed zeros and infinity.
  const float thresholds[] = {0.0f, -0.0f, 0.5f, 2.0f, 6.0f, kInf};
  for (int q = 0; q < 60; ++q) {
    std::string query = random_query(rng, vocabulary);
    for (float threshold : thresholds) {
      // Values of k range from 1 up to 400, which can exceed the number of matching documents.
      for (uint64_t k : {1, 2, 10, 50, 400}) {
        auto pruned = engine.score(query, k, threshold, Search::kPruned);
        auto best = engine.score(query, k, threshold, Search::kBest);
        auto exhaustive = engine.score(query, k, threshold, Search::kExhaustive);
        // The exhaustive search is the reference; the kBest and kPruned results must each equal
        // it.
        ASSERT_EQ(bits(best), bits(exhaustive)) << "query '" << query << "' k=" << k << " threshold=" << threshold;
        ASSERT_EQ(bits(pruned), bits(exhaustive)) << "query '" << query << "' k=" << k << " threshold=" << threshold;
      }
    }
  }
}

std::vector<uint32_t> float_bits(const std::vector<float>& values) {
  std::vector<uint32_t> out;
  for (float v : values) out.push_back(std::bit_cast<uint32_t>(v));
  return out;
}

// Loading derives the bounds again, by its own shortcuts; they must be the indexer's.
TEST_P(PrunedSearch, LoadedBoundsEqualIndexedBounds) {
  const Case& c = GetParam();
  std::mt19937 rng(static_cast<uint32_t>(c.docs * 7 + std::bit_cast<uint32_t>(c.params.delta)));
  std::vector<std::string> docs = random_corpus(rng, c.docs, 400);
  std::vector<std::string_view> texts = views(docs);
  auto built = build_index(texts, c.params);
  ASSERT_TRUE(built.ok());
  const Index& index = **built;
  // The buffer is sized exactly to serialized_size, so serialize must write no more than that.
  Buffer bytes = Buffer::allocate(serialized_size(index));
  serialize(index, bytes.data());
  auto loaded = parse_index(std::move(bytes), "");
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  // All three derived arrays must match the indexer's bit for bit.
  EXPECT_EQ(float_bits((*loaded)->scoring.block_max), float_bits(index.scoring.block_max));
  EXPECT_EQ(float_bits((*loaded)->scoring.term_max), float_bits(index.scoring.term_max));
  EXPECT_EQ(float_bits((*loaded)->scoring.idf), float_bits(index.scoring.idf));
}

// The cases push each of the three parameters to zero, negative or infinite values; one case uses
// a larger corpus of 20000 documents.
INSTANTIATE_TEST_SUITE_P(Parameters, PrunedSearch,
                         testing::Values(Case{{1.5f, 0.75f, 1.0f}, 3000}, Case{{1.2f, 0.3f, 0.0f}, 20000},
                                         Case{{0.0f, 0.75f, 1.0f}, 2000}, Case{{-0.5f, 0.75f, 1.0f}, 2000},
                                         Case{{1.5f, 0.0f, -2.0f}, 2000}, Case{{1.5f, 2.0f, 1.0f}, 2000},
                                         Case{{kInf, 0.75f, 1.0f}, 1000}, Case{{1.5f, 0.75f, kInf}, 1000},
                                         Case{{1.5f, -3.0f, 1.0f}, 1000}, Case{{-1.0f, 0.75f, 0.5f}, 1000},
                                         Case{{1.5f, 0.75f, -kInf}, 1000}));

TEST(IndexBytes, RestoreGivesTheSameEngineAndBytes) {
  std::mt19937 rng(5);
  std::vector<std::string> docs = random_corpus(rng, 2500, 300);
  Engine engine({1.2f, 0.7f, 0.5f});
  ASSERT_TRUE(engine.index(views(docs)).ok());
  std::vector<uint8_t> bytes(engine.serialized_size());
  engine.serialize(bytes.data());

  // The restored engine starts with all-zero parameters, so a k1 of 1.2 afterwards can only have
  // come from the bytes.
  Engine restored({0.0f, 0.0f, 0.0f});
  ASSERT_TRUE(restored.restore(bytes).ok());
  std::vector<uint8_t> again(restored.serialized_size());
  restored.serialize(again.data());
  // Serializing the restored engine must reproduce the saved bytes exactly.
  EXPECT_EQ(bytes, again);
  EXPECT_EQ(std::bit_cast<uint32_t>(restored.params().k1), std::bit_cast<uint32_t>(1.2f));
  for (int q = 0; q < 30; ++q) {
    std::string query = random_query(rng, 300);
    // With nullopt for k, every matching document is scored, not just the top ones.
    EXPECT_EQ(bits(restored.score(query, std::nullopt, 0.0f)), bits(engine.score(query, std::nullopt, 0.0f)));
    EXPECT_EQ(bits(restored.score(query, 10, 0.0f)), bits(engine.score(query, 10, 0.0f)));
  }

  // Any single damaged byte is refused, and the engine keeps what it had.
  for (size_t i = 0; i < bytes.size(); i += 7) {
    std::vector<uint8_t> damaged = bytes;
    damaged[i] ^= 0x40;
    EXPECT_FALSE(restored.restore(damaged).ok()) << "byte " << i;
  }
  // After all those failed restores, the engine still holds the 2500 documents it restored first.
  EXPECT_EQ(restored.stats().num_docs, 2500u);
}

}  // namespace
}  // namespace mn::bm25
