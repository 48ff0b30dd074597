// The lexical ranking engine: a corpus indexed into compressed postings, BM25+ scoring
// over it (exhaustive, or pruned when only the best k are wanted), corpus statistics that
// let shards of one corpus score exactly as the whole, and the index's file format. Its
// own Unicode word tokenizer (word segments holding a letter or number, lowercased) serves
// both indexing and queries.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "interrupt.h"
#include "term_table.h"

namespace mn::bm25 {

struct Params {
  float k1, b, delta;
};

using Hit = std::pair<uint64_t, float>;  // (document index, score)

// What idf and the average document length are computed from: the number of documents,
// the number of tokens and each term's document frequency. The statistics of a corpus
// split into parts are the sum of the parts' statistics.
struct CorpusStatistics {
  uint64_t num_docs = 0;
  uint64_t total_tokens = 0;
  TermTable terms;
  std::vector<uint64_t> doc_freqs;  // by term id

  // The statistics of both corpora together; an error only if a count overflows.
  static Result<CorpusStatistics> merge(const CorpusStatistics& a, const CorpusStatistics& b);
  bool operator==(const CorpusStatistics& other) const;

  // The pickle state (format in docs/bm25_format.md), and back with every check.
  size_t serialized_size() const;
  void serialize(uint8_t* out) const;
  static Result<CorpusStatistics> parse(std::span<const uint8_t> data);
};

struct Index;

// How `score` finds the best k: by whichever search is expected to be faster (kBest); pruned
// wherever its bounds are sound, whatever it costs (kPruned, for tests); or always by
// scoring every document (kExhaustive, the reference the pruned search is tested against).
// All three give the same hits with the same float bits.
enum class Search { kBest, kPruned, kExhaustive };

// The parameters and the current index of one engine. `index`, `use_statistics` and the
// loaders replace the index whole and keep the previous one on failure; `score`, `stats`,
// `corpus_statistics` and the writers only read, so any number of them may run at once.
class Engine {
 public:
  struct Stats {
    uint64_t num_docs = 0;
    float avg_doc_length = 0.0f;
    uint64_t vocab_size = 0;
  };

  explicit Engine(const Params& params);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const Params& params() const;
  // Indexes `documents` on the worker pool; the engine scores with their own statistics.
  // On failure, or when `interrupt` stops the work, the previous index stays.
  Status index(std::span<const std::string_view> documents, Interrupt& interrupt = no_interrupt());
  // Hits above `threshold`, by score descending then document index, cut to `top_k`.
  std::vector<Hit> score(std::string_view query, std::optional<uint64_t> top_k, float threshold,
                         Search search = Search::kBest) const;
  // The statistics scoring uses: the corpus's own, or those given to `use_statistics`.
  Stats stats() const;
  // The statistics of this engine's own corpus, whatever it scores with.
  CorpusStatistics corpus_statistics() const;
  // Scores with `statistics` from now on (until the next `index`). Refused with a
  // ValueError, and nothing changed, when they cannot include this corpus's own.
  Status use_statistics(const CorpusStatistics& statistics);

  // The whole engine (parameters, index, statistics in use) as the bytes of its file.
  size_t serialized_size() const;
  void serialize(uint8_t* out) const;
  // Replaces the whole engine with the one `data` holds, after checking all of it.
  // `source` names the data in error messages (a file name, or empty).
  Status restore(std::span<const uint8_t> data, std::string_view source = {});
  // Writes the file atomically: a temporary file in the same directory, flushed, renamed.
  Status save(const std::string& path) const;
  Status load(const std::string& path);

 private:
  std::unique_ptr<Index> index_;
};

}  // namespace mn::bm25
