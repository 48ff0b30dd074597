// The in-memory index of the lexical ranking engine, shared by indexing (bm25.cpp),
// scoring (bm25_search.cpp) and the file format (bm25_format.cpp).
//
// An index has two parts. The corpus part holds what the documents determine: document
// lengths, the terms, their document frequencies and their postings. It is stored in one
// buffer laid out as the sections of the index file (docs/bm25_format.md), so that loading
// a file keeps the buffer it read and saving writes the buffer as it is. Postings are
// compressed: per term, in ascending document order, one varint for the document gap
// (with a flag bit for a term frequency above 1) and, when flagged, one for the frequency.
// Each term's postings form blocks of kBlockPostings; a block's last document and its end
// in the postings let a search skip whole blocks without decoding them.
//
// The scoring part holds what the statistics in use and the parameters determine: idf per
// term, the length normaliser per document, and, per block and per term, the largest
// contribution any of their postings makes to a score. Contributions themselves are
// recomputed from (term frequency, normaliser, idf) when a query needs them, with the
// operations of the formula in their written order, so every score is bit for bit the one
// the formula gives; the per-block maxima are those same computed values, so they bound
// contributions exactly and pruning never needs a safety margin. `use_statistics`
// replaces the scoring part only.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bm25.h"
#include "term_table.h"

namespace mn::bm25 {

inline constexpr uint32_t kBlockPostings = 128;

// Owned bytes, aligned for the 8-byte arrays the sections hold.
class Buffer {
 public:
  static Buffer allocate(size_t size) {
    Buffer buffer;
    buffer.words_.reset(new uint64_t[(size + 7) / 8]);
    buffer.size_ = size;
    return buffer;
  }
  uint8_t* data() { return reinterpret_cast<uint8_t*>(words_.get()); }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(words_.get()); }
  size_t size() const { return size_; }
  void shrink(size_t size) { size_ = std::min(size_, size); }

 private:
  std::unique_ptr<uint64_t[]> words_;
  size_t size_ = 0;
};

// Where the sections of a corpus lie in its buffer: from `start`, each padded to 8 bytes.
struct Layout {
  uint64_t doc_lengths, term_ends, term_bytes, doc_freqs, postings_ends, postings, end;
  static Layout of(uint64_t num_docs, uint64_t num_terms, uint64_t term_bytes, uint64_t postings_bytes, uint64_t start);
};

// What the documents determine. Immutable once built or loaded.
struct Corpus {
  Buffer storage;                     // holds the sections the spans below view
  std::span<const uint8_t> sections;  // all of them, as the file holds them
  uint64_t num_docs = 0;
  uint64_t total_tokens = 0;
  std::span<const uint32_t> doc_lengths;    // by document
  std::span<const uint64_t> term_ends;      // by term: end of its string in term_bytes
  std::string_view term_bytes;              // every term, back to back
  std::span<const uint32_t> doc_freqs;      // by term
  std::span<const uint64_t> postings_ends;  // by term: end of its postings in `postings`
  std::span<const uint8_t> postings;
  TermIndex terms;
  std::vector<uint32_t> first_block;  // by term, and one past: term t owns [first_block[t], first_block[t + 1])
  std::vector<uint32_t> block_last;   // by block: its last document
  std::vector<uint64_t> block_end;    // by block: its end in `postings`

  size_t num_terms() const { return doc_freqs.size(); }
  // Points the spans at the sections of `storage`.
  void view_sections(const Layout& layout, uint64_t num_terms, uint64_t term_bytes_size, uint64_t postings_bytes);
  // Sizes the block skip entries from the document frequencies; false if there would be
  // 2^32 blocks or more.
  bool size_blocks();
  uint64_t postings_begin(uint32_t term) const { return term == 0 ? 0 : postings_ends[term - 1]; }
};

// What the statistics in use and the parameters determine.
struct Scoring {
  Params params{};
  bool external = false;  // the statistics were given to use_statistics
  uint64_t num_docs = 0;  // the statistics in use
  uint64_t total_tokens = 0;
  uint64_t vocab_size = 0;
  std::vector<uint64_t> doc_freqs;  // by corpus term, when external
  float avg_doc_length = 0.0f;
  std::vector<float> idf;   // by term
  std::vector<float> norm;  // by document
  // By document: the saturation term_weight computes for a single occurrence, (k1 + 1) *
  // 1 / (1 + norm), by the same operations; most postings have frequency 1.
  std::vector<float> single_saturation;
  std::vector<float> block_max;  // by block: the largest contribution in it (NaN if any is NaN)
  std::vector<float> term_max;   // by term: the largest over its blocks
};

// Per-query accumulators of the exhaustive search, one slot per document. A slot is live
// only when its stamp equals the current generation, so a query never clears what
// earlier ones wrote.
struct Scratch {
  std::vector<float> score;
  std::vector<uint32_t> stamp;
  uint32_t generation = 0;
  std::vector<std::vector<uint32_t>> touched;  // documents first reached, per range

  explicit Scratch(size_t num_docs) : score(num_docs), stamp(num_docs) {}

  void next_generation() {
    if (++generation == 0) {
      std::fill(stamp.begin(), stamp.end(), 0);
      generation = 1;
    }
  }
};

// Scratch buffers for concurrent queries: each query takes one and gives it back.
class ScratchPool {
 public:
  std::unique_ptr<Scratch> take(size_t num_docs) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!free_.empty()) {
        std::unique_ptr<Scratch> scratch = std::move(free_.back());
        free_.pop_back();
        return scratch;
      }
    }
    return std::make_unique<Scratch>(num_docs);
  }

  void give(std::unique_ptr<Scratch> scratch) {
    std::lock_guard<std::mutex> lock(mu_);
    free_.push_back(std::move(scratch));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Scratch>> free_;
};

struct Index {
  Corpus corpus;
  Scoring scoring;
  mutable ScratchPool scratch;
};

// ---------------------------------------------------------------------------------------
// The formula, in single precision and in its written order.

// ln((N - n + 0.5) / (n + 0.5) + 1). The logarithm is taken in double precision and
// rounded once to single: that is the correctly rounded single-precision value, which the
// C library's logf does not always give.
inline float inverse_document_frequency(uint64_t num_docs, uint64_t doc_freq) {
  float n_docs = static_cast<float>(num_docs);
  float n = static_cast<float>(doc_freq);
  float ratio = (n_docs - n + 0.5f) / (n + 0.5f);
  return static_cast<float>(std::log(static_cast<double>(ratio + 1.0f)));
}

inline float average_length(uint64_t total_tokens, uint64_t num_docs) {
  return num_docs > 0 ? static_cast<float>(total_tokens) / static_cast<float>(num_docs) : 0.0f;
}

inline float length_norm(uint64_t doc_length, float avg_doc_length, const Params& p) {
  float avgdl = avg_doc_length > 0.0f ? avg_doc_length : 1.0f;
  return ((static_cast<float>(doc_length) / avgdl) * p.b + (1.0f - p.b)) * p.k1;
}

inline float term_weight(uint32_t term_freq, float norm, float idf, const Params& p) {
  float f = static_cast<float>(term_freq);
  float saturated = (p.k1 + 1.0f) * f / (f + norm);
  return (saturated + p.delta) * idf;
}

inline float single_saturation(float norm, const Params& p) { return (p.k1 + 1.0f) * 1.0f / (1.0f + norm); }

// ---------------------------------------------------------------------------------------
// Postings encoding

inline size_t varint_size(uint64_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

inline uint8_t* put_varint(uint8_t* out, uint64_t v) {
  for (; v >= 0x80; v >>= 7) *out++ = static_cast<uint8_t>(v | 0x80);
  *out++ = static_cast<uint8_t>(v);
  return out;
}

// The first varint of a posting: the gap to the previous document, and whether the term
// frequency follows (it does when above 1).
inline uint64_t posting_head(uint32_t gap, uint32_t term_freq) { return (uint64_t{gap} << 1) | (term_freq > 1); }

inline size_t posting_size(uint32_t gap, uint32_t term_freq) {
  return varint_size(posting_head(gap, term_freq)) + (term_freq > 1 ? varint_size(term_freq - 2) : 0);
}

inline uint8_t* put_posting(uint8_t* out, uint32_t gap, uint32_t term_freq) {
  out = put_varint(out, posting_head(gap, term_freq));
  return term_freq > 1 ? put_varint(out, term_freq - 2) : out;
}

// A varint of checked data (at most 5 bytes).
inline const uint8_t* get_varint(const uint8_t* p, uint64_t& v) {
  uint64_t byte = *p++;
  v = byte & 0x7f;
  for (unsigned shift = 7; byte & 0x80; shift += 7) {
    byte = *p++;
    v |= (byte & 0x7f) << shift;
  }
  return p;
}

// Calls fn(doc, term_freq) for `count` postings of checked data from `p`; the first
// document is at least `next_doc`. Returns the end of the postings read. Most postings are
// one byte (a small gap, frequency 1), which the first branch takes alone, passing the
// frequency as a constant.
template <class Fn>
inline const uint8_t* for_each_posting(const uint8_t* p, uint32_t count, uint32_t next_doc, Fn&& fn) {
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t byte = *p;
    uint32_t doc;
    if ((byte & 0x81) == 0) {
      ++p;
      doc = next_doc + (byte >> 1);
      fn(doc, uint32_t{1});
    } else {
      uint64_t head;
      p = get_varint(p, head);
      doc = next_doc + static_cast<uint32_t>(head >> 1);
      uint32_t tf = 1;
      if (head & 1) {
        uint64_t rest;
        p = get_varint(p, rest);
        tf = static_cast<uint32_t>(rest) + 2;
      }
      fn(doc, tf);
    }
    next_doc = doc + 1;
  }
  return p;
}

// The same into arrays.
inline const uint8_t* decode_postings(const uint8_t* p, uint32_t count, uint32_t next_doc, uint32_t* docs,
                                      uint32_t* term_freqs) {
  uint32_t i = 0;
  return for_each_posting(p, count, next_doc, [&](uint32_t doc, uint32_t tf) {
    docs[i] = doc;
    term_freqs[i] = tf;
    ++i;
  });
}

// Where block `block` of term `term` starts, how many postings it holds, and the least
// document its first posting may have.
struct BlockStart {
  const uint8_t* bytes;
  uint32_t count;
  uint32_t next_doc;
};

inline BlockStart block_start(const Corpus& c, uint32_t term, uint32_t block) {
  uint32_t first = c.first_block[term];
  uint32_t index_in_term = block - first;
  uint32_t count =
      block + 1 < c.first_block[term + 1] ? kBlockPostings : c.doc_freqs[term] - index_in_term * kBlockPostings;
  if (block == first) return {c.postings.data() + c.postings_begin(term), count, 0};
  return {c.postings.data() + c.block_end[block - 1], count, c.block_last[block - 1] + 1};
}

// The largest of a block's contributions, NaN when one of them is NaN (a NaN bound sends
// the queries of that term to the exhaustive search).
struct MaxContribution {
  float value = -std::numeric_limits<float>::infinity();
  bool nan = false;
  void add(float w) {  // without branches: the weights come in no order
    nan |= w != w;
    value = w > value ? w : value;
  }
  float result() const { return nan ? std::numeric_limits<float>::quiet_NaN() : value; }
};

// ---------------------------------------------------------------------------------------
// Shared steps

// Indexes `docs` (bm25_build.cpp): the corpus with its own statistics and bounds.
// Stops with an Interrupted error, building nothing, once `interrupt` has stopped.
Result<std::unique_ptr<Index>> build_index(std::span<const std::string_view> docs, const Params& params,
                                           Interrupt& interrupt = no_interrupt());

// The query's tokens, by the same tokenizer as the documents.
std::vector<std::string> tokenize(std::string_view text);

// A scoring without its bounds: parameters, statistics in use, idf and length
// normalisers. `doc_freqs` (by corpus term) are those of external statistics, or empty for
// the corpus's own.
Scoring scoring_base(const Corpus& corpus, const Params& params, bool external, uint64_t num_docs,
                     uint64_t total_tokens, uint64_t vocab_size, std::vector<uint64_t> doc_freqs);
// The same with every idf left unset (zero), for set_idf to fill range by range.
Scoring scoring_frame(const Corpus& corpus, const Params& params, bool external, uint64_t num_docs,
                      uint64_t total_tokens, uint64_t vocab_size, std::vector<uint64_t> doc_freqs);
// scoring.idf of the terms [begin, end).
void set_idf(const Corpus& corpus, Scoring& scoring, uint32_t begin, uint32_t end);

// term_weight(term_freq, scoring.norm[doc], idf, scoring.params), bit for bit, without
// its division for a single occurrence.
inline float doc_term_weight(const Scoring& s, uint32_t doc, uint32_t term_freq, float idf) {
  if (term_freq == 1) return (s.single_saturation[doc] + s.params.delta) * idf;
  return term_weight(term_freq, s.norm[doc], idf, s.params);
}

// Fills scoring.block_max and scoring.term_max from the corpus's checked postings.
void compute_bounds(const Corpus& corpus, Scoring& scoring);
// scoring.term_max[term] from the term's block bounds.
void finish_term_bounds(const Corpus& corpus, Scoring& scoring, uint32_t term);

// Decodes the unchecked postings of term `term` (a file being loaded): fills its block
// skip entries and its bounds, and adds its term frequencies to length_sums[doc] (which
// fewer than 2^32 terms cannot overflow). False when the postings are malformed.
// `single_by_norm` is single_weights_fall_with_norm(scoring), which lets the bounds of
// postings of frequency 1 be taken at their least normaliser.
bool check_term_postings(Corpus& corpus, Scoring& scoring, uint32_t term, uint64_t* length_sums, bool single_by_norm);

// Whether, under these parameters and normalisers, the weight of a posting of frequency 1
// never grows with its document's normaliser and is never NaN, for any term of positive
// finite idf. Every step of term_weight is then a correctly rounded operation monotone in
// the normaliser, so the largest such weight is, bit for bit, the weight at the least
// normaliser.
bool single_weights_fall_with_norm(const Scoring& scoring);

// Term ranges [parts[i], parts[i + 1]) of about equal cost: a range costs its postings
// bytes, and bytes_per_term more per term.
std::vector<uint32_t> term_ranges(const Corpus& corpus, size_t parts, uint64_t bytes_per_term = 0);

std::vector<Hit> search(const Index& index, std::string_view query, std::optional<uint64_t> top_k, float threshold,
                        Search how);

size_t serialized_size(const Index& index);
void serialize(const Index& index, uint8_t* out);
Result<std::unique_ptr<Index>> parse_index(Buffer data, std::string_view source);

}  // namespace mn::bm25
