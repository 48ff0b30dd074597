// The lexical ranking engine: a corpus indexed with precomputed BM25+ term weights, and
// query scoring over it. Its own Unicode word tokenizer (word segments holding a letter
// or number, lowercased) serves both indexing and queries.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

namespace mn::bm25 {

struct Params {
  float k1, b, delta;
};

using Hit = std::pair<uint64_t, float>;  // (document index, score)

struct Corpus;

// The parameters and the current corpus of one engine. `index` replaces the corpus whole;
// `score` and `stats` only read, so any number of them may run at once between indexes.
class Engine {
 public:
  struct Stats {
    uint64_t num_docs = 0;
    float avg_doc_length = 0.0f;
    size_t vocab_size = 0;
  };

  explicit Engine(const Params& params);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const Params& params() const { return params_; }
  // Indexes `documents` on the worker pool; on failure the previous corpus stays.
  Status index(std::span<const std::string_view> documents);
  // Hits above `threshold`, by score descending then document index, cut to `top_k`.
  std::vector<Hit> score(std::string_view query, std::optional<uint64_t> top_k, float threshold) const;
  Stats stats() const;

 private:
  Params params_;
  std::unique_ptr<Corpus> corpus_;  // null until the first `index`
};

}  // namespace mn::bm25
