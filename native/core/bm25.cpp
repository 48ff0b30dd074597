// The lexical ranking engine: scoring setup (statistics in use, idf, length normalisers,
// contribution bounds), corpus statistics, and the Engine's methods. The index layout is
// described in bm25_index.h, indexing is in bm25_build.cpp, the searches in
// bm25_search.cpp, the file format in bm25_format.cpp.
#include "bm25.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "bm25_index.h"
#include "pool.h"

namespace mn::bm25 {

// ---------------------------------------------------------------------------------------
// Shared steps of building, loading and changing statistics

std::vector<uint32_t> term_ranges(const Corpus& corpus, size_t parts, uint64_t bytes_per_term) {
  // The cost of terms [0, t]: their postings bytes and bytes_per_term each.
  auto cost_through = [&](uint32_t t) { return corpus.postings_ends[t] + bytes_per_term * (uint64_t{t} + 1); };
  // The terms are cut into `parts` ranges of about equal cost. Each bound is found by a binary
  // search over cost_through, which only grows with t because postings_ends holds running ends.
  // Starting each search at the previous bound keeps the bounds non-decreasing. A single costly
  // term that spans several targets leaves empty ranges behind it.
  const auto num_terms = static_cast<uint32_t>(corpus.num_terms());
  uint64_t total = corpus.postings.size() + bytes_per_term * num_terms;
  std::vector<uint32_t> bounds{0};
  for (size_t i = 1; i < parts; ++i) {
    // Example: four terms with cost_through 300, 600, 900, 1000 and parts 2 give a target of 500.
    // Term 0 (300) stays at or below it and term 1 (600) passes it, so the bound is 1 and the
    // ranges are [0, 1) and [1, 4).
    uint64_t target = total * i / parts;
    uint32_t lo = bounds.back(), hi = num_terms;  // the first term whose cost passes target
    while (lo < hi) {
      uint32_t mid = lo + (hi - lo) / 2;
      if (cost_through(mid) <= target) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    bounds.push_back(lo);
  }
  // The closing bound makes parts + 1 entries, so the ranges cover every term exactly once. With
  // parts of 0 or 1 the loop does not run and one range [0, num_terms) results.
  bounds.push_back(num_terms);
  return bounds;
}

// Fills everything scoring needs except idf and the contribution bounds, which are zeroed here and
// filled later. The normalisers use this corpus's own document lengths but the average length from
// the given totals, which may be external statistics.
Scoring scoring_frame(const Corpus& corpus, const Params& params, bool external, uint64_t num_docs,
                      uint64_t total_tokens, uint64_t vocab_size, std::vector<uint64_t> doc_freqs) {
  Scoring s;
  s.params = params;
  s.external = external;
  s.num_docs = num_docs;
  s.total_tokens = total_tokens;
  s.vocab_size = vocab_size;
  s.doc_freqs = std::move(doc_freqs);
  s.avg_doc_length = average_length(total_tokens, num_docs);
  s.idf.resize(corpus.num_terms());
  s.norm.resize(corpus.num_docs);
  s.single_saturation.resize(corpus.num_docs);
  for (size_t d = 0; d < s.norm.size(); ++d) {
    s.norm[d] = length_norm(corpus.doc_lengths[d], s.avg_doc_length, params);
    s.single_saturation[d] = single_saturation(s.norm[d], params);
  }
  s.block_max.assign(corpus.block_last.size(), 0.0f);
  s.term_max.assign(corpus.num_terms(), 0.0f);
  return s;
}

void set_idf(const Corpus& corpus, Scoring& s, uint32_t begin, uint32_t end) {
  // Most terms are in a few documents: their logarithms are taken once per frequency.
  constexpr uint64_t kRemembered = 64;
  float remembered[kRemembered];
  bool known[kRemembered] = {};
  for (uint32_t t = begin; t < end; ++t) {
    // An empty doc_freqs means the corpus's own frequencies are used (the constructor and
    // encode_postings pass {}). Otherwise it holds external frequencies indexed by this corpus's
    // term ids.
    uint64_t df = s.doc_freqs.empty() ? corpus.doc_freqs[t] : s.doc_freqs[t];
    // The cache is keyed by df alone, which is sound because num_docs is fixed for the whole call.
    // For example, ten thousand terms of df 1 take one logarithm.
    if (df >= kRemembered) {
      s.idf[t] = inverse_document_frequency(s.num_docs, df);
      continue;
    }
    if (!known[df]) {
      remembered[df] = inverse_document_frequency(s.num_docs, df);
      known[df] = true;
    }
    s.idf[t] = remembered[df];
  }
}

Scoring scoring_base(const Corpus& corpus, const Params& params, bool external, uint64_t num_docs,
                     uint64_t total_tokens, uint64_t vocab_size, std::vector<uint64_t> doc_freqs) {
  Scoring s = scoring_frame(corpus, params, external, num_docs, total_tokens, vocab_size, std::move(doc_freqs));
  set_idf(corpus, s, 0, static_cast<uint32_t>(s.idf.size()));
  return s;
}

// Needs block_max already set for every block of the term; the term's blocks are
// [first_block[term], first_block[term + 1]).
void finish_term_bounds(const Corpus& corpus, Scoring& s, uint32_t term) {
  MaxContribution term_max;
  for (uint32_t b = corpus.first_block[term]; b < corpus.first_block[term + 1]; ++b) term_max.add(s.block_max[b]);
  s.term_max[term] = term_max.result();
}

namespace {

// Used when only the statistics change: the postings stay as they are, but idf and the normalisers
// differ, so each block is decoded again and rescored.
void compute_term_bounds(const Corpus& corpus, Scoring& s, uint32_t term) {
  uint32_t docs[kBlockPostings], tfs[kBlockPostings];
  float idf = s.idf[term];
  for (uint32_t b = corpus.first_block[term]; b < corpus.first_block[term + 1]; ++b) {
    BlockStart start = block_start(corpus, term, b);
    decode_postings(start.bytes, start.count, start.next_doc, docs, tfs);
    MaxContribution block_max;
    for (uint32_t i = 0; i < start.count; ++i) block_max.add(term_weight(tfs[i], s.norm[docs[i]], idf, s.params));
    s.block_max[b] = block_max.result();
  }
  finish_term_bounds(corpus, s, term);
}

// A varint of unchecked data: at most 5 bytes, inside [p, end), in its shortest form.
const uint8_t* get_varint_checked(const uint8_t* p, const uint8_t* end, uint64_t& v) {
  if (p < end && !(*p & 0x80)) {  // one byte: most of them
    v = *p;
    return p + 1;
  }
  // Seven bits per byte, low bits first, at most 5 bytes (35 bits). A final zero byte after the
  // first, as in 0x80 0x00 for 0, is not the shortest form and is refused. Running past `end`, or
  // 5 bytes that all continue, also gives nullptr.
  v = 0;
  for (unsigned i = 0; i < 5 && p < end; ++i) {
    uint64_t byte = *p++;
    v |= (byte & 0x7f) << (7 * i);
    if (!(byte & 0x80)) return byte == 0 && i > 0 ? nullptr : p;
  }
  return nullptr;
}

}  // namespace

void compute_bounds(const Corpus& corpus, Scoring& scoring) {
  // Four ranges per worker let uneven terms balance out. Each term writes only its own blocks'
  // block_max and its own term_max, so no two threads write the same slot.
  std::vector<uint32_t> ranges = term_ranges(corpus, pool::worker_count() * 4);
  pool::parallel_for(ranges.size() - 1, 1, [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) {
      for (uint32_t t = ranges[r]; t < ranges[r + 1]; ++t) compute_term_bounds(corpus, scoring, t);
    }
  });
}

// True only when k1 + 1 is finite and positive, delta is finite, and every normaliser is finite
// with 1 + norm finite and positive. An empty corpus passes.
bool single_weights_fall_with_norm(const Scoring& s) {
  float numerator = (s.params.k1 + 1.0f) * 1.0f;
  if (!(std::isfinite(numerator) && numerator > 0.0f && std::isfinite(s.params.delta))) return false;
  return std::all_of(s.norm.begin(), s.norm.end(), [](float norm) {
    float denominator = 1.0f + norm;
    return std::isfinite(norm) && std::isfinite(denominator) && denominator > 0.0f;
  });
}

// Decodes one term's postings from unchecked bytes. On the way it rebuilds block_last, block_end
// and the bounds, and adds each posting's frequency to length_sums[doc]. It returns false on a
// malformed varint, a frequency or gap out of range, a document past num_docs, or bytes left over.
bool check_term_postings(Corpus& corpus, Scoring& s, uint32_t term, uint64_t* length_sums, bool single_by_norm) {
  const uint8_t* data = corpus.postings.data();
  const uint8_t* p = data + corpus.postings_begin(term);
  const uint8_t* end = data + corpus.postings_ends[term];
  const uint64_t num_docs = corpus.num_docs;
  const float* norm = s.norm.data();
  const uint32_t count = corpus.doc_freqs[term];
  const float idf = s.idf[term];
  // With a positive idf besides, the largest weight of a block's postings of frequency 1
  // is the weight at their least normaliser: one weight per block instead of one each.
  single_by_norm = single_by_norm && std::isfinite(idf) && idf > 0.0f;
  constexpr float kNone = std::numeric_limits<float>::infinity();  // no such posting yet
  uint64_t next_doc = 0;
  uint32_t block = corpus.first_block[term];
  for (uint32_t first = 0; first < count; first += kBlockPostings, ++block) {
    uint32_t in_block = std::min(kBlockPostings, count - first);
    MaxContribution block_max;
    float least_single_norm = kNone;
    uint64_t doc = 0;
    for (uint32_t i = 0; i < in_block; ++i) {
      uint32_t tf = 1;
      // A posting is a head varint (gap << 1 | whether tf > 1) and, when that bit is set, a second
      // varint holding tf - 2. Example: the byte 0x06 gives a gap of 3 and tf 1.
      if (p < end && (*p & 0x81) == 0) {  // one byte: a small gap, frequency 1, as most are
        doc = next_doc + (*p++ >> 1);
      } else if (end - p >= 2 && (p[0] & 0x81) == 0x80 && uint8_t(p[1] - 1) < 0x7f) {
        // two bytes, frequency 1: the first posting of most rare terms
        doc = next_doc + ((p[0] & 0x7fu) >> 1 | uint64_t{p[1]} << 6);
        p += 2;
      } else {
        uint64_t head, rest;
        p = get_varint_checked(p, end, head);
        // A head above 2^33 would give a gap past 32 bits.
        if (!p || head >> 33) return false;
        doc = next_doc + (head >> 1);
        if (head & 1) {
          p = get_varint_checked(p, end, rest);
          // rest + 2 must fit in 32 bits; flagged postings always have tf of at least 2.
          if (!p || rest > UINT32_MAX - 2) return false;
          tf = static_cast<uint32_t>(rest + 2);
        }
      }
      // Checked before norm and length_sums are indexed. next_doc = doc + 1 makes the documents
      // strictly increasing.
      if (doc >= num_docs) return false;
      length_sums[doc] += tf;
      if (tf == 1 && single_by_norm) {
        least_single_norm = std::min(least_single_norm, norm[doc]);
      } else {
        block_max.add(term_weight(tf, norm[doc], idf, s.params));
      }
      next_doc = doc + 1;
    }
    // single_by_norm requires every normaliser to be finite, so infinity is never a real minimum
    // here.
    if (least_single_norm != kNone) block_max.add(term_weight(1, least_single_norm, idf, s.params));
    // After the inner loop, doc is the block's last document and p is its end as an offset into
    // the postings section.
    corpus.block_last[block] = static_cast<uint32_t>(doc);
    corpus.block_end[block] = static_cast<uint64_t>(p - data);
    s.block_max[block] = block_max.result();
  }
  // The declared count of postings must use up the term's bytes exactly. A term with a count of 0
  // must have no bytes at all.
  if (p != end) return false;
  finish_term_bounds(corpus, s, term);
  return true;
}

// Sections lie back to back from `start`. The 4-byte arrays and the term bytes are padded to 8, so
// the 8-byte arrays after them stay aligned when `start` is. Example: 3 documents take 12 bytes,
// padded to 16.
Layout Layout::of(uint64_t num_docs, uint64_t num_terms, uint64_t term_bytes, uint64_t postings_bytes, uint64_t start) {
  auto pad8 = [](uint64_t n) { return (n + 7) & ~uint64_t{7}; };
  Layout l;
  l.doc_lengths = start;
  l.term_ends = l.doc_lengths + pad8(4 * num_docs);
  l.term_bytes = l.term_ends + 8 * num_terms;
  l.doc_freqs = l.term_bytes + pad8(term_bytes);
  l.postings_ends = l.doc_freqs + pad8(4 * num_terms);
  l.postings = l.postings_ends + 8 * num_terms;
  l.end = l.postings + pad8(postings_bytes);
  return l;
}

// Every span points into storage's bytes at the layout's offsets. `sections` covers all of them
// from doc_lengths to the end.
void Corpus::view_sections(const Layout& l, uint64_t num_terms, uint64_t term_bytes_size, uint64_t postings_bytes) {
  const uint8_t* base = storage.data();
  doc_lengths = {reinterpret_cast<const uint32_t*>(base + l.doc_lengths), num_docs};
  term_ends = {reinterpret_cast<const uint64_t*>(base + l.term_ends), num_terms};
  term_bytes = {reinterpret_cast<const char*>(base + l.term_bytes), term_bytes_size};
  doc_freqs = {reinterpret_cast<const uint32_t*>(base + l.doc_freqs), num_terms};
  postings_ends = {reinterpret_cast<const uint64_t*>(base + l.postings_ends), num_terms};
  postings = {base + l.postings, postings_bytes};
  sections = {base + l.doc_lengths, l.end - l.doc_lengths};
}

// Counts blocks by ceiling division, so a term with kBlockPostings + 1 documents takes two.
// first_block gets num_terms + 1 entries. It returns false once the count reaches UINT32_MAX,
// because block numbers are 32-bit.
bool Corpus::size_blocks() {
  first_block.resize(num_terms() + 1);
  uint64_t blocks = 0;
  for (size_t t = 0; t < num_terms(); ++t) {
    first_block[t] = static_cast<uint32_t>(blocks);
    blocks += (uint64_t{doc_freqs[t]} + kBlockPostings - 1) / kBlockPostings;
    if (blocks >= UINT32_MAX) return false;
  }
  first_block[num_terms()] = static_cast<uint32_t>(blocks);
  block_last.resize(blocks);
  block_end.resize(blocks);
  return true;
}

namespace {

// Gives the memory that building freed back to the system: the build's temporaries are
// several times the index and were spread over the worker threads' arenas, which the
// allocator would otherwise keep for the life of the process.
void release_free_memory() {
#if defined(__GLIBC__)
  // On other C libraries nothing is returned to the system.
  malloc_trim(0);
#endif
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Corpus statistics

Result<CorpusStatistics> CorpusStatistics::merge(const CorpusStatistics& a, const CorpusStatistics& b) {
  // Sums are checked for overflow first. `a`'s terms keep their ids. Each of `b`'s terms is
  // interned into a copy of them, and a new term starts at 0 before its frequency is added.
  CorpusStatistics out;
  if (__builtin_add_overflow(a.num_docs, b.num_docs, &out.num_docs) ||
      __builtin_add_overflow(a.total_tokens, b.total_tokens, &out.total_tokens)) {
    return make_error(ErrorKind::OverflowError, "the merged statistics are too large");
  }
  out.terms = a.terms;
  out.doc_freqs = a.doc_freqs;
  out.terms.reserve(a.terms.size() + b.terms.size(), a.terms.bytes().size() + b.terms.bytes().size());
  for (uint32_t id = 0; id < b.terms.size(); ++id) {
    bool added;
    uint32_t t = out.terms.intern(b.terms.term(id), b.terms.hash_of(id), added);
    if (added) out.doc_freqs.push_back(0);
    out.doc_freqs[t] += b.doc_freqs[id];  // at most num_docs, which did not overflow
  }
  return out;
}

// Terms are matched by text, not by id, so the same terms in a different order compare equal.
// Equal sizes plus every term found make the match one to one.
bool CorpusStatistics::operator==(const CorpusStatistics& other) const {
  if (num_docs != other.num_docs || total_tokens != other.total_tokens || terms.size() != other.terms.size()) {
    return false;
  }
  for (uint32_t id = 0; id < terms.size(); ++id) {
    std::optional<uint32_t> t = other.terms.find(terms.term(id));
    if (!t || other.doc_freqs[*t] != doc_freqs[id]) return false;
  }
  return true;
}

namespace {

std::string quoted(std::string_view term) {
  constexpr size_t kShown = 80;
  std::string out = "'";
  out.append(term.substr(0, kShown));
  if (term.size() > kShown) out += "...";
  return out + "'";
}

// The scoring of `corpus` with `statistics`, which must include the corpus's own.
Result<Scoring> scoring_with(const Corpus& corpus, const Params& params, const CorpusStatistics& statistics) {
  // Refuses statistics that cannot include this corpus: fewer documents, fewer tokens, a missing
  // term, or a term with a lower frequency. The external frequencies are then placed in this
  // corpus's term order, and every bound is recomputed for the new idf and normalisers.
  if (statistics.num_docs < corpus.num_docs) {
    return make_error(ErrorKind::ValueError, "the statistics count fewer documents (" +
                                                 std::to_string(statistics.num_docs) + ") than this engine's corpus (" +
                                                 std::to_string(corpus.num_docs) + ")");
  }
  if (statistics.total_tokens < corpus.total_tokens) {
    return make_error(ErrorKind::ValueError,
                      "the statistics count fewer tokens (" + std::to_string(statistics.total_tokens) +
                          ") than this engine's corpus (" + std::to_string(corpus.total_tokens) + ")");
  }
  std::vector<uint64_t> doc_freqs(corpus.num_terms());
  for (uint32_t t = 0; t < corpus.num_terms(); ++t) {
    std::optional<uint32_t> id = statistics.terms.find(corpus.terms.term(t));
    if (!id) {
      return make_error(ErrorKind::ValueError,
                        "the statistics do not hold the term " + quoted(corpus.terms.term(t)) + " of this engine");
    }
    doc_freqs[t] = statistics.doc_freqs[*id];
    if (doc_freqs[t] < corpus.doc_freqs[t]) {
      return make_error(ErrorKind::ValueError, "the statistics give the term " + quoted(corpus.terms.term(t)) +
                                                   " fewer documents (" + std::to_string(doc_freqs[t]) +
                                                   ") than this engine's corpus (" +
                                                   std::to_string(corpus.doc_freqs[t]) + ")");
    }
  }
  Scoring s = scoring_base(corpus, params, true, statistics.num_docs, statistics.total_tokens, statistics.terms.size(),
                           std::move(doc_freqs));
  compute_bounds(corpus, s);
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The engine

Engine::Engine(const Params& params) : index_(std::make_unique<Index>()) {
  // An empty corpus gives first_block {0} and no blocks, and all statistics are zero.
  index_->corpus.size_blocks();
  index_->scoring = scoring_base(index_->corpus, params, false, 0, 0, 0, {});
}
Engine::~Engine() = default;

const Params& Engine::params() const { return index_->scoring.params; }

Status Engine::index(std::span<const std::string_view> documents, Interrupt& interrupt) {
  // Built aside first, so that a failure or an interrupt keeps the previous index whole.
  std::unique_ptr<Index> built = MN_TRY(build_index(documents, params(), interrupt));
  index_ = std::move(built);
  // The old index was destroyed by the move above, so its memory is trimmed too.
  release_free_memory();
  return ok_status();
}

std::vector<Hit> Engine::score(std::string_view query, std::optional<uint64_t> top_k, float threshold,
                               Search how) const {
  return search(*index_, query, top_k, threshold, how);
}

Engine::Stats Engine::stats() const {
  const Scoring& s = index_->scoring;
  // Reports the statistics in use, which may be external ones, not the corpus's own.
  return {s.num_docs, s.avg_doc_length, s.vocab_size};
}

CorpusStatistics Engine::corpus_statistics() const {
  const Corpus& c = index_->corpus;
  CorpusStatistics out;
  out.num_docs = c.num_docs;
  out.total_tokens = c.total_tokens;
  out.terms.reserve(c.num_terms(), c.term_bytes.size());
  out.doc_freqs.assign(c.doc_freqs.begin(), c.doc_freqs.end());
  // Interned in corpus order, so each id equals the corpus term id and lines up with the doc_freqs
  // copied above.
  for (uint32_t t = 0; t < c.num_terms(); ++t) {
    std::string_view term = c.terms.term(t);
    bool added;
    out.terms.intern(term, TermTable::hash(term), added);
  }
  return out;
}

Status Engine::use_statistics(const CorpusStatistics& statistics) {
  // Built aside, so index_ is untouched on error. Only the scoring is replaced; the corpus stays.
  Scoring scoring = MN_TRY(scoring_with(index_->corpus, params(), statistics));
  index_->scoring = std::move(scoring);
  return ok_status();
}

size_t Engine::serialized_size() const { return bm25::serialized_size(*index_); }
void Engine::serialize(uint8_t* out) const { bm25::serialize(*index_, out); }

Status Engine::restore(std::span<const uint8_t> data, std::string_view source) {
  // The corpus views point into its own storage, so the borrowed bytes are copied into a buffer
  // the index owns. MN_TRY returns before index_ is assigned, so a failed parse keeps the old
  // engine.
  Buffer copy = Buffer::allocate(data.size());
  std::copy(data.begin(), data.end(), copy.data());
  index_ = MN_TRY(parse_index(std::move(copy), source));
  return ok_status();
}

}  // namespace mn::bm25
