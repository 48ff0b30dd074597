// Scoring a query: the exhaustive search, which scores every document a query term
// reaches, and the pruned search for the best k, which skips documents that provably
// cannot enter the result. Both return exactly the same hits with the same float bits.
//
// Exhaustive: term at a time, per range of documents on the worker pool. Each document's
// accumulator starts at 0.0 and receives the contributions of the query's tokens in query
// order, duplicates included, which is the formula's order of additions.
//
// Pruned (block-max MaxScore): documents are visited in ascending order, in windows that
// end where the first of the query terms' current blocks ends, so that inside a window
// each term's contribution is at most the largest contribution of its current block (a
// value computed at indexing, not an estimate). Two facts make the bounds exact:
//   - adding in single precision is monotone: a <= a' and b <= b' give fl(a + b) <=
//     fl(a' + b'); so summing, in query order, each token's bound (the contribution when
//     known, else max(block maximum, +0.0), since a missing term adds nothing) gives an
//     upper bound of the document's float score as the formula sums it;
//   - the running sum starts at +0.0 and can never become -0.0, so adding +0.0 for a
//     term the document lacks changes nothing, and with every contribution known that
//     same sum is the document's exact score.
// A document enters the result when its score exceeds the admission threshold: the
// caller's threshold until k hits are held, then the k-th best score (a later document
// with an equal score ranks after it, documents being visited in ascending order). So a
// window whose bound does not exceed the admission threshold is skipped whole; inside a
// window, the terms whose bounds together cannot pass it ("non-essential") only probe the
// documents that the other terms bring, and a document is dropped as soon as its bound,
// refined term by term, cannot pass.
//
// Where bounds are not sound the exhaustive search runs instead: without top_k, with a
// negative threshold (documents no term reaches then score 0.0 and pass), when a term's
// contributions include NaN, and for queries of more than kMaxPrunedTokens tokens.
// Infinite contributions need no special case: they make bounds infinite, which prunes
// nothing, and a NaN bound (+inf plus -inf) is never below a threshold either.
//
// Worked example: query "a b", k = 1, threshold 0. Once document 3 scored 2.5, a window
// where a's block maximum is 1.0 and b's is 1.2 has bound fl(fl(0 + 1.0) + 1.2) = 2.2 <=
// 2.5 and is skipped without decoding; in a window with maxima 2.0 and 1.2, b alone
// (bound 1.2) is non-essential: only documents holding a are candidates, and b's list is
// probed for those whose bound with a's exact contribution still exceeds 2.5.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bm25_index.h"
#include "pool.h"

namespace mn::bm25 {

namespace {

// Below this many postings a query is scored on the calling thread alone.
constexpr size_t kParallelPostings = size_t{1} << 16;
// Longer queries are scored exhaustively: each bound costs one addition per token.
constexpr size_t kMaxPrunedTokens = 64;
// Below this many postings per requested hit, decoding every posting costs less than the
// pruned search's windows and probes. Measured on code corpora of 4,000 to 33,000 chunks
// with three-word queries at k = 10, the exhaustive search keeping its best hits in a
// heap: the median latency fell by 10 to 25% from 100 to 400, and rose again past 800.
constexpr size_t kPruneFromPostingsPerHit = 400;
constexpr uint32_t kNoDoc = UINT32_MAX;
// Up to this many hits, the exhaustive search keeps the best in a heap as it reads the
// scores, instead of collecting every scored document and selecting afterwards.
constexpr uint64_t kHeapSelection = 64;

// The distinct vocabulary terms of a query, and per token (in query order, tokens outside
// the vocabulary left out, since they contribute to no document) which of them it is.
struct Query {
  std::vector<uint32_t> terms;
  std::vector<uint32_t> tokens;
};

Query parse_query(const Corpus& corpus, std::string_view text) {
  Query q;
  for (const std::string& token : tokenize(text)) {
    std::optional<uint32_t> term = corpus.terms.find(token);
    if (!term) continue;
    auto it = std::find(q.terms.begin(), q.terms.end(), *term);
    q.tokens.push_back(static_cast<uint32_t>(it - q.terms.begin()));
    if (it == q.terms.end()) q.terms.push_back(*term);
  }
  return q;
}

// Best first; equal scores in document order. A strict total order on hits (which are
// never NaN), so a partial selection yields exactly the prefix of the full sort.
inline bool ranks_before(const Hit& a, const Hit& b) {
  return a.second > b.second || (a.second == b.second && a.first < b.first);
}

// Adds `hit` to a heap of at most k best hits (the worst on top), dropping the worst when
// the heap is full. The caller has decided that `hit` enters.
void admit_among_best(std::vector<Hit>& best, size_t k, Hit hit) {
  auto worst_first = [](const Hit& a, const Hit& b) { return ranks_before(a, b); };
  if (best.size() == k) {
    std::pop_heap(best.begin(), best.end(), worst_first);
    best.pop_back();
  }
  best.push_back(hit);
  std::push_heap(best.begin(), best.end(), worst_first);
}

void sort_and_cut(std::vector<Hit>& hits, std::optional<uint64_t> top_k) {
  if (top_k && *top_k < hits.size()) {
    auto cut = hits.begin() + static_cast<std::ptrdiff_t>(*top_k);
    std::nth_element(hits.begin(), cut, hits.end(), ranks_before);
    hits.erase(cut, hits.end());
  }
  std::sort(hits.begin(), hits.end(), ranks_before);
}

// Document ranges [bounds[i], bounds[i + 1]) for `parts` workers.
std::vector<uint32_t> doc_ranges(uint64_t num_docs, size_t parts) {
  std::vector<uint32_t> bounds(parts + 1);
  for (size_t r = 0; r <= parts; ++r) bounds[r] = static_cast<uint32_t>(num_docs * r / parts);
  return bounds;
}

size_t postings_count(const Corpus& corpus, const Query& q) {
  size_t total = 0;
  for (uint32_t token : q.tokens) total += corpus.doc_freqs[q.terms[token]];
  return total;
}

// ---------------------------------------------------------------------------------------
// Exhaustive

struct ScratchLease {
  ScratchPool& pool;
  std::unique_ptr<Scratch> scratch;
  ~ScratchLease() { pool.give(std::move(scratch)); }
};

// Adds the contributions to documents [lo, hi) into the accumulators, token after token.
void accumulate(const Index& index, const Query& q, uint32_t lo, uint32_t hi, Scratch& scratch,
                std::vector<uint32_t>& touched) {
  const Corpus& c = index.corpus;
  const Scoring& s = index.scoring;
  const uint32_t generation = scratch.generation;
  float* score = scratch.score.data();
  uint32_t* stamp = scratch.stamp.data();
  for (uint32_t token : q.tokens) {
    uint32_t term = q.terms[token];
    float idf = s.idf[term];
    const uint32_t* first = c.block_last.data() + c.first_block[term];
    const uint32_t* last = c.block_last.data() + c.first_block[term + 1];
    // From the first block that reaches `lo` to the one that reaches past `hi`.
    auto block = static_cast<uint32_t>(std::lower_bound(first, last, lo) - c.block_last.data());
    for (; block < c.first_block[term + 1]; ++block) {
      BlockStart start = block_start(c, term, block);
      for_each_posting(start.bytes, start.count, start.next_doc, [&](uint32_t doc, uint32_t tf) {
        if (doc < lo || doc >= hi) return;
        if (stamp[doc] != generation) {
          stamp[doc] = generation;
          score[doc] = 0.0f;
          touched.push_back(doc);
        }
        score[doc] += doc_term_weight(s, doc, tf, idf);
      });
      if (uint64_t{c.block_last[block]} + 1 >= hi) break;
    }
  }
}

std::vector<Hit> exhaustive(const Index& index, const Query& q, std::optional<uint64_t> top_k, float threshold) {
  const Corpus& c = index.corpus;
  ScratchLease lease{index.scratch, index.scratch.take(c.num_docs)};
  Scratch& scratch = *lease.scratch;
  scratch.next_generation();
  size_t workers = pool::worker_count();
  size_t parts = postings_count(c, q) >= kParallelPostings && workers > 1 ? workers * 4 : 1;
  std::vector<uint32_t> bounds = doc_ranges(c.num_docs, parts);
  scratch.touched.resize(parts);
  pool::parallel_for(parts, 1, [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) {
      scratch.touched[r].clear();
      accumulate(index, q, bounds[r], bounds[r + 1], scratch, scratch.touched[r]);
    }
  });

  std::vector<Hit> hits;
  // Documents no posting reached score exactly 0.0; only a negative threshold lets them in.
  if (0.0f > threshold) {
    hits.reserve(c.num_docs);
    for (uint32_t doc = 0; doc < c.num_docs; ++doc) {
      float sc = scratch.stamp[doc] == scratch.generation ? scratch.score[doc] : 0.0f;
      if (sc > threshold) hits.emplace_back(doc, sc);
    }
  } else if (top_k && *top_k <= kHeapSelection) {
    // The best k in one pass: a hit replaces the worst held one when it ranks before it.
    // The documents come in no particular order, so the comparison is the full ranking.
    const size_t k = static_cast<size_t>(*top_k);
    hits.reserve(k);
    for (const std::vector<uint32_t>& touched : scratch.touched) {
      for (uint32_t doc : touched) {
        float sc = scratch.score[doc];
        if (!(sc > threshold)) continue;
        Hit hit(doc, sc);
        if (hits.size() < k || ranks_before(hit, hits.front())) admit_among_best(hits, k, hit);
      }
    }
  } else {
    for (const std::vector<uint32_t>& touched : scratch.touched) {
      for (uint32_t doc : touched) {
        float sc = scratch.score[doc];
        if (sc > threshold) hits.emplace_back(doc, sc);
      }
    }
  }
  sort_and_cut(hits, top_k);
  return hits;
}

// ---------------------------------------------------------------------------------------
// Pruned

// A position in one term's postings. The block index moves on without decoding
// (`skip_to`); a block is decoded only when a document inside it is needed (`advance`).
class Cursor {
 public:
  Cursor(const Corpus& c, uint32_t term) : c_(&c), term_(term), block_(c.first_block[term]) {}

  // Moves to the first block that may hold `target` or later; false when none is left.
  bool skip_to(uint32_t target) {
    uint32_t end = c_->first_block[term_ + 1];
    while (block_ < end && c_->block_last[block_] < target) ++block_;
    return block_ < end;
  }
  uint32_t block() const { return block_; }

  // After skip_to(target): the first document at or after `target` when the current
  // block is already decoded (moving within it, never decoding); else `target` itself.
  uint32_t peek(uint32_t target) {
    if (decoded_ != block_) return target;
    while (pos_ < count_ && docs_[pos_] < target) ++pos_;
    return pos_ < count_ ? docs_[pos_] : target;
  }

  // The first document at or after `target`, or kNoDoc.
  uint32_t advance(uint32_t target) {
    if (decoded_ == block_ && pos_ < count_ && docs_[pos_] >= target) return docs_[pos_];
    if (!skip_to(target)) return kNoDoc;
    if (decoded_ != block_) {
      BlockStart start = block_start(*c_, term_, block_);
      decode_postings(start.bytes, start.count, start.next_doc, docs_, tfs_);
      decoded_ = block_;
      count_ = start.count;
      pos_ = 0;
    }
    while (docs_[pos_] < target) ++pos_;  // the block's last document is at least target
    return docs_[pos_];
  }
  uint32_t term_freq() const { return tfs_[pos_]; }

 private:
  const Corpus* c_;
  uint32_t term_;
  uint32_t block_;
  uint32_t decoded_ = kNoDoc;
  uint32_t pos_ = 0, count_ = 0;
  uint32_t docs_[kBlockPostings];
  uint32_t tfs_[kBlockPostings];
};

class PrunedSearch {
 public:
  PrunedSearch(const Index& index, const Query& q, uint64_t k, float threshold)
      : c_(index.corpus),
        s_(index.scoring),
        k_(k),
        threshold_(threshold),
        m_(q.terms.size()),
        tokens_(q.tokens.size()) {
    for (size_t t = 0; t < tokens_; ++t) token_[t] = static_cast<uint8_t>(q.tokens[t]);
    cursors_.reserve(m_);
    for (size_t i = 0; i < m_; ++i) {
      cursors_.emplace_back(c_, q.terms[i]);
      idf_[i] = s_.idf[q.terms[i]];
      doc_freq_[i] = c_.doc_freqs[q.terms[i]];
    }
  }

  std::vector<Hit> run(uint32_t lo, uint32_t hi) {
    for (uint32_t up = lo; up < hi;) {
      // The window [up, end): every term's current block reaches at least to `end`.
      uint32_t end = hi;
      bool any = false;
      for (size_t i = 0; i < m_; ++i) {
        window_max_[i] = 0.0f;
        if (!cursors_[i].skip_to(up)) continue;
        any = true;
        uint32_t block = cursors_[i].block();
        window_max_[i] = std::max(s_.block_max[block], 0.0f);
        end = std::min<uint64_t>(end, uint64_t{c_.block_last[block]} + 1);
      }
      if (!any) break;
      // A term whose decoded block holds nothing before `end` adds nothing in the window.
      for (size_t i = 0; i < m_; ++i) {
        if (window_max_[i] != 0.0f && cursors_[i].peek(up) >= end) window_max_[i] = 0.0f;
      }
      const float admit = admission();
      if (ordered_sum(window_max_) > admit) score_window(up, end, admit);
      up = end;
    }
    return std::move(heap_);
  }

 private:
  // A document is admitted when its score exceeds this.
  float admission() const { return heap_.size() < k_ ? threshold_ : heap_.front().second; }

  // The formula's sum of per-term values, token by token in query order.
  float ordered_sum(const float* per_term) const {
    float sum = 0.0f;
    for (size_t t = 0; t < tokens_; ++t) sum += per_term[token_[t]];
    return sum;
  }

  float contribution(size_t i, uint32_t doc) const {
    return term_weight(cursors_[i].term_freq(), s_.norm[doc], idf_[i], s_.params);
  }

  // Scores the candidates of the window [lo, hi). The terms are ordered by window bound;
  // the longest prefix whose bounds together cannot pass is non-essential: a document
  // holding only those terms cannot enter, so candidates come from the other lists. A
  // term is required when the bounds of all the other terms together cannot pass: every
  // document that can enter holds it, so the candidates are then the documents all
  // required terms share, found by leapfrogging their cursors.
  void score_window(uint32_t lo, uint32_t hi, float admit) {
    for (size_t i = 0; i < m_; ++i) order_[i] = static_cast<uint8_t>(i);
    for (size_t i = 1; i < m_; ++i) {  // insertion sort: a few terms
      uint8_t term = order_[i];
      size_t j = i;
      for (; j > 0 && window_max_[order_[j - 1]] > window_max_[term]; --j) order_[j] = order_[j - 1];
      order_[j] = term;
    }
    std::fill(value_, value_ + m_, 0.0f);
    size_t essential_from = 0;
    while (essential_from < m_) {
      value_[order_[essential_from]] = window_max_[order_[essential_from]];
      if (ordered_sum(value_) > admit) break;
      ++essential_from;
    }
    size_t required = 0;
    for (size_t i = 0; i < m_; ++i) {
      std::copy(window_max_, window_max_ + m_, value_);
      value_[i] = 0.0f;
      if (ordered_sum(value_) <= admit) required_[required++] = static_cast<uint8_t>(i);
    }
    if (required == 0) {
      score_union(lo, hi, essential_from);
    } else {
      score_intersection(lo, hi, required);
    }
  }

  // Candidates: every document of an essential term.
  void score_union(uint32_t lo, uint32_t hi, size_t essential_from) {
    for (size_t i = 0; i < m_; ++i) known_[i] = false;
    for (size_t j = essential_from; j < m_; ++j) {
      uint8_t i = order_[j];
      known_[i] = true;
      current_[i] = cursors_[i].advance(lo);
    }
    for (;;) {
      uint32_t doc = kNoDoc;
      for (size_t j = essential_from; j < m_; ++j) doc = std::min(doc, current_[order_[j]]);
      if (doc >= hi) return;
      for (size_t i = 0; i < m_; ++i) {
        value_[i] = !known_[i] ? window_max_[i] : current_[i] == doc ? contribution(i, doc) : 0.0f;
      }
      score_candidate(doc);
      for (size_t j = essential_from; j < m_; ++j) {
        uint8_t i = order_[j];
        if (current_[i] == doc) current_[i] = cursors_[i].advance(doc + 1);
      }
    }
  }

  // Candidates: the documents every required term holds.
  void score_intersection(uint32_t lo, uint32_t hi, size_t required) {
    // The sparsest list leads; the others are asked for its documents.
    std::sort(required_, required_ + required, [&](uint8_t a, uint8_t b) { return doc_freq_[a] < doc_freq_[b]; });
    for (size_t i = 0; i < m_; ++i) known_[i] = false;
    for (size_t r = 0; r < required; ++r) known_[required_[r]] = true;
    const uint8_t lead = required_[0];
    uint32_t doc = cursors_[lead].advance(lo);
    while (doc < hi) {
      uint32_t next = doc;
      for (size_t r = 1; r < required && next == doc; ++r) next = cursors_[required_[r]].advance(doc);
      if (next != doc) {
        // Never past the window: the next window may require other terms.
        if (next >= hi) return;
        doc = cursors_[lead].advance(next);
        continue;
      }
      for (size_t i = 0; i < m_; ++i) value_[i] = known_[i] ? contribution(i, doc) : window_max_[i];
      score_candidate(doc);
      doc = cursors_[lead].advance(doc + 1);
    }
  }

  // With value_ holding each term's contribution where known_ and its window bound
  // elsewhere: probes the unknown terms, largest bound first, while the document can
  // still pass, and admits it if its exact score does.
  void score_candidate(uint32_t doc) {
    float admit = admission();
    float bound = ordered_sum(value_);
    for (size_t j = m_; j-- > 0 && !(bound <= admit);) {
      uint8_t i = order_[j];
      if (known_[i]) continue;
      value_[i] = cursors_[i].advance(doc) == doc ? contribution(i, doc) : 0.0f;
      bound = ordered_sum(value_);
    }
    // Every contribution is known: the exact score.
    if (bound > admit) admit_among_best(heap_, static_cast<size_t>(k_), Hit(doc, bound));
  }

  const Corpus& c_;
  const Scoring& s_;
  const uint64_t k_;
  const float threshold_;
  const size_t m_;                   // distinct terms
  const size_t tokens_;              // query tokens
  uint8_t token_[kMaxPrunedTokens];  // per token: its term
  std::vector<Cursor> cursors_;      // by term
  float idf_[kMaxPrunedTokens];
  uint32_t doc_freq_[kMaxPrunedTokens];
  float window_max_[kMaxPrunedTokens];  // by term: bound of its contribution in the window
  float value_[kMaxPrunedTokens];       // by term: its contribution or bound for the document at hand
  bool known_[kMaxPrunedTokens];        // by term: value_ holds its contribution, not a bound
  uint32_t current_[kMaxPrunedTokens];  // by essential term: its current document
  uint8_t order_[kMaxPrunedTokens];     // terms by window bound, smallest first
  uint8_t required_[kMaxPrunedTokens];  // terms every document that can enter holds
  std::vector<Hit> heap_;
};

bool prunable(const Index& index, const Query& q, uint64_t k, float threshold) {
  if (0.0f > threshold || q.tokens.size() > kMaxPrunedTokens || k >= index.corpus.num_docs) return false;
  for (uint32_t term : q.terms) {
    if (std::isnan(index.scoring.term_max[term])) return false;
  }
  return true;
}

std::vector<Hit> pruned(const Index& index, const Query& q, uint64_t k, float threshold) {
  const Corpus& c = index.corpus;
  size_t workers = pool::worker_count();
  size_t parts = postings_count(c, q) >= kParallelPostings && workers > 1 ? workers : 1;
  std::vector<uint32_t> bounds = doc_ranges(c.num_docs, parts);
  std::vector<std::vector<Hit>> found(parts);
  pool::parallel_for(parts, 1, [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) found[r] = PrunedSearch(index, q, k, threshold).run(bounds[r], bounds[r + 1]);
  });
  std::vector<Hit> hits;
  for (std::vector<Hit>& part : found) hits.insert(hits.end(), part.begin(), part.end());
  sort_and_cut(hits, k);
  return hits;
}

}  // namespace

std::vector<Hit> search(const Index& index, std::string_view text, std::optional<uint64_t> top_k, float threshold,
                        Search how) {
  if (index.corpus.num_docs == 0) return {};
  Query q = parse_query(index.corpus, text);
  if (how != Search::kExhaustive && top_k) {
    // Nothing exceeds a NaN threshold; with no vocabulary term every score is 0.0.
    if (*top_k == 0 || threshold != threshold || (q.tokens.empty() && !(0.0f > threshold))) return {};
    bool worth_it = how == Search::kPruned || postings_count(index.corpus, q) / kPruneFromPostingsPerHit >= *top_k;
    if (worth_it && prunable(index, q, *top_k, threshold)) return pruned(index, q, *top_k, threshold);
  }
  return exhaustive(index, q, top_k, threshold);
}

}  // namespace mn::bm25
