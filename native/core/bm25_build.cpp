// Indexing for the lexical ranking engine: its tokenizer, and a corpus of documents
// turned into compressed postings with their contribution bounds (see bm25_index.h). Kept
// apart from the rest of the engine so that the tokenizer's hot loop, which every
// indexed byte goes through, is compiled with nothing else competing for inlining.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bm25_index.h"
#include "pool.h"
#include "unicode.h"
#include "word_break.h"

namespace mn::bm25 {

// ---------------------------------------------------------------------------------------
// Tokenizer: UAX #29 word segments holding a letter or number, fully lowercased.

namespace {

constexpr bool is_ascii_alnum(unsigned char c) { return unsigned(c | 0x20) - 'a' < 26u || unsigned(c) - '0' < 10u; }
constexpr bool is_ascii_upper(unsigned char c) { return unsigned(c) - 'A' < 26u; }

// What a segment's bytes say about it, or-ed together: whether it holds an ASCII letter or
// digit, an ASCII capital, a byte of a non-ASCII character.
enum : uint8_t { kByteAlnum = 1, kByteUpper = 2, kByteNonAscii = 4 };
inline constexpr auto kByteFlags = [] {
  struct Table {
    uint8_t of[256];
  } table{};
  for (int c = 0; c < 256; ++c) {
    auto byte = static_cast<unsigned char>(c);
    table.of[c] = static_cast<uint8_t>((c >= 0x80 ? kByteNonAscii : 0) | (is_ascii_alnum(byte) ? kByteAlnum : 0) |
                                       (is_ascii_upper(byte) ? kByteUpper : 0));
  }
  return table;
}();

// Calls emit(token) for each token of `text`; the view is valid only during the call.
template <class Emit>
void for_each_token(std::string_view text, std::string& lowered, Emit&& emit) {
  unicode::for_each_word_segment(text, [&](size_t begin, size_t end) {
    std::string_view segment = text.substr(begin, end - begin);
    uint8_t flags = 0;
    for (char c : segment) flags |= kByteFlags.of[static_cast<unsigned char>(c)];
    bool alnum = flags & kByteAlnum;
    bool plain = !(flags & (kByteUpper | kByteNonAscii));  // already its own lowercase form
    // Without an ASCII letter or digit, a non-ASCII one may still make it a token.
    for (size_t i = 0; !alnum && (flags & kByteNonAscii) && i < segment.size();) {
      if (static_cast<unsigned char>(segment[i]) < 0x80) {
        ++i;
        continue;
      }
      char32_t cp = unicode::decode_utf8(segment, i);
      alnum = unicode::char_flags(cp) & (unicode::tables::kCharFlagAlphabetic | unicode::tables::kCharFlagNumberN);
    }
    if (!alnum) return;
    if (plain) {
      emit(segment);
      return;
    }
    lowered.clear();
    if (flags & kByteNonAscii) {
      unicode::append_lowercase(lowered, segment);
    } else {
      lowered.resize(segment.size());
      for (size_t i = 0; i < segment.size(); ++i) {
        auto c = static_cast<unsigned char>(segment[i]);
        lowered[i] = static_cast<char>(is_ascii_upper(c) ? c + 32 : c);
      }
    }
    emit(std::string_view(lowered));
  });
}

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> tokens;
  std::string lowered;
  for_each_token(text, lowered, [&](std::string_view token) { tokens.emplace_back(token); });
  return tokens;
}

// ---------------------------------------------------------------------------------------
// Indexing

namespace {

struct TermCount {
  uint32_t term;   // block-local term id
  uint32_t count;  // wraps only in a document too long to index, which is refused
};

// The tokens of a contiguous block of documents, counted per document against a
// vocabulary local to the block, so that blocks are built on separate threads.
struct Block {
  size_t first_doc = 0;
  TermTable terms;                   // block-local ids
  std::vector<uint32_t> doc_freq;    // by local id: documents of the block holding it
  std::vector<TermCount> counts;     // each document's distinct terms, document after document
  std::vector<size_t> counts_end;    // by document of the block
  std::vector<uint64_t> doc_length;  // by document of the block
  std::vector<uint32_t> global_id;   // by local id, filled by the merge
  std::vector<size_t> cursor;        // by local id: next slot in the postings list, filled by the merge
};

// Stops early, leaving the block partial, once `interrupt` has stopped.
void tokenize_block(std::span<const std::string_view> docs, Block& block, const Interrupt& interrupt) {
  std::vector<uint32_t> last_doc;  // by local id: 1 + the block document that last held it
  std::vector<size_t> slot;        // by local id: its entry in `counts` for that document
  std::string lowered;
  for (size_t i = 0; i < docs.size() && !interrupt.stopped(); ++i) {
    auto marker = static_cast<uint32_t>(i + 1);
    uint64_t length = 0;
    for_each_token(docs[i], lowered, [&](std::string_view token) {
      ++length;
      bool added;
      uint32_t id = block.terms.intern(token, TermTable::hash(token), added);
      if (added) {
        block.doc_freq.push_back(0);
        last_doc.push_back(0);
        slot.push_back(0);
      }
      if (last_doc[id] == marker) {
        ++block.counts[slot[id]].count;
        return;
      }
      last_doc[id] = marker;
      slot[id] = block.counts.size();
      block.counts.push_back({id, 1});
      ++block.doc_freq[id];
    });
    block.counts_end.push_back(block.counts.size());
    block.doc_length.push_back(length);
  }
}

// A posting before encoding.
struct DocCount {
  uint32_t doc;
  uint32_t count;
};

// Gives every block term its global id and every (block, term) its first slot in the
// postings lists, in block order so that each term's postings come out sorted by
// document. list_ends[t] is the end of term t's list.
void merge_vocabularies(std::vector<Block>& blocks, TermTable& terms, std::vector<uint64_t>& list_ends) {
  std::vector<uint64_t> doc_freq;
  for (Block& block : blocks) {
    block.global_id.resize(block.terms.size());
    for (uint32_t id = 0; id < block.terms.size(); ++id) {
      bool added;
      uint32_t term = terms.intern(block.terms.term(id), block.terms.hash_of(id), added);
      if (added) doc_freq.push_back(0);
      block.global_id[id] = term;
      doc_freq[term] += block.doc_freq[id];
    }
  }
  list_ends.resize(doc_freq.size());
  uint64_t end = 0;
  for (size_t t = 0; t < doc_freq.size(); ++t) list_ends[t] = end += doc_freq[t];
  std::vector<uint64_t> next(doc_freq.size());
  for (size_t t = 0; t < doc_freq.size(); ++t) next[t] = list_ends[t] - doc_freq[t];
  for (Block& block : blocks) {
    block.cursor.resize(block.terms.size());
    for (size_t id = 0; id < block.terms.size(); ++id) {
      uint32_t term = block.global_id[id];
      block.cursor[id] = next[term];
      next[term] += block.doc_freq[id];
    }
  }
}

void fill_lists(Block& block, std::vector<DocCount>& lists) {
  size_t entry = 0;
  for (size_t i = 0; i < block.doc_length.size(); ++i) {
    auto doc = static_cast<uint32_t>(block.first_doc + i);
    for (; entry < block.counts_end[i]; ++entry) {
      const TermCount& tc = block.counts[entry];
      lists[block.cursor[tc.term]++] = {doc, tc.count};
    }
  }
}

// Term ranges of about equal numbers of postings, from the ends of their lists.
std::vector<uint32_t> ranges_by_ends(const std::vector<uint64_t>& ends, size_t parts) {
  uint64_t total = ends.empty() ? 0 : ends.back();
  std::vector<uint32_t> bounds{0};
  for (size_t i = 1; i < parts; ++i) {
    auto it = std::partition_point(ends.begin(), ends.end(), [&](uint64_t end) { return end <= total * i / parts; });
    bounds.push_back(std::max(bounds.back(), static_cast<uint32_t>(it - ends.begin())));
  }
  bounds.push_back(static_cast<uint32_t>(ends.size()));
  return bounds;
}

// Ranges not started once `interrupt` has stopped are skipped.
template <class Fn>
void for_term_ranges(const std::vector<uint32_t>& ranges, Interrupt& interrupt, Fn&& fn) {
  pool::parallel_for(
      ranges.size() - 1, 1,
      [&](size_t begin, size_t end) {
        for (size_t r = begin; r < end && !interrupt.stopped(); ++r) {
          for (uint32_t t = ranges[r]; t < ranges[r + 1]; ++t) fn(t);
        }
      },
      interrupt);
}

template <class T>
std::span<T> section(uint8_t* base, size_t offset, size_t count) {
  return {reinterpret_cast<T*>(base + offset), count};
}

// Every term's (document, frequency) pairs, by document, back to back in term order:
// the postings before encoding.
struct PostingLists {
  TermTable terms;
  std::vector<uint64_t> ends;  // ends[t]: the end of term t's pairs
  std::vector<DocCount> pairs;
  std::vector<uint32_t> doc_lengths;
  uint64_t total_tokens = 0;

  std::span<const DocCount> of(uint32_t t) const {
    uint64_t begin = t == 0 ? 0 : ends[t - 1];
    return {pairs.data() + begin, ends[t] - begin};
  }
};

// Tokenizes the documents in blocks on the worker pool and gathers the blocks' counts
// into the postings lists. The blocks are freed before returning, so that their memory
// is back before the index is allocated.
Result<PostingLists> collect_postings(std::span<const std::string_view> docs, Interrupt& interrupt) {
  size_t block_count = std::min(docs.size(), pool::worker_count() * 4);
  std::vector<Block> blocks(block_count);
  for (size_t b = 0; b < block_count; ++b) blocks[b].first_doc = docs.size() * b / block_count;
  auto block_docs = [&](size_t b) {
    size_t end = b + 1 < block_count ? blocks[b + 1].first_doc : docs.size();
    return std::span<const std::string_view>(docs.data() + blocks[b].first_doc, end - blocks[b].first_doc);
  };
  pool::parallel_for(
      block_count, 1,
      [&](size_t begin, size_t end) {
        for (size_t b = begin; b < end && !interrupt.stopped(); ++b)
          tokenize_block(block_docs(b), blocks[b], interrupt);
      },
      interrupt);
  if (interrupt.check_now()) return interrupted();

  PostingLists lists;
  for (const Block& block : blocks) {
    for (uint64_t length : block.doc_length) {
      if (length > UINT32_MAX) return make_error(ErrorKind::MemoryError, "a document has too many tokens to index");
      lists.total_tokens += length;
    }
  }
  merge_vocabularies(blocks, lists.terms, lists.ends);
  // Term ids and block numbers are 32-bit; no corpus of 2^32 documents gets this far.
  if (lists.terms.size() >= UINT32_MAX) {
    return make_error(ErrorKind::MemoryError, "too many distinct terms for one index");
  }
  if (interrupt.check_now()) return interrupted();
  lists.pairs.resize(lists.ends.empty() ? 0 : lists.ends.back());
  pool::parallel_for(
      block_count, 1,
      [&](size_t begin, size_t end) {
        for (size_t b = begin; b < end && !interrupt.stopped(); ++b) fill_lists(blocks[b], lists.pairs);
      },
      interrupt);
  if (interrupt.check_now()) return interrupted();
  lists.doc_lengths.reserve(docs.size());
  for (Block& block : blocks) {
    for (uint64_t length : block.doc_length) lists.doc_lengths.push_back(static_cast<uint32_t>(length));
    block = Block();
  }
  return lists;
}

// The running ends of the terms' encoded postings, each term sized on the pool.
Result<std::vector<uint64_t>> encoded_ends(const PostingLists& lists, const std::vector<uint32_t>& ranges,
                                           Interrupt& interrupt) {
  std::vector<uint64_t> ends(lists.terms.size());  // sizes first, then running ends
  for_term_ranges(ranges, interrupt, [&](uint32_t t) {
    uint64_t size = 0;
    uint32_t next_doc = 0;
    for (const DocCount& p : lists.of(t)) {
      size += posting_size(p.doc - next_doc, p.count);
      next_doc = p.doc + 1;
    }
    ends[t] = size;
  });
  if (interrupt.check_now()) return interrupted();
  for (size_t t = 1; t < ends.size(); ++t) ends[t] += ends[t - 1];
  return ends;
}

// The index with its sections laid out and filled, all but the postings and their bounds.
Result<std::unique_ptr<Index>> lay_out_index(const PostingLists& lists, const std::vector<uint64_t>& postings_ends) {
  const size_t num_terms = lists.terms.size();
  uint64_t postings_bytes = num_terms ? postings_ends.back() : 0;
  auto index = std::make_unique<Index>();
  Corpus& c = index->corpus;
  c.num_docs = lists.doc_lengths.size();
  c.total_tokens = lists.total_tokens;
  const std::span<const char> term_bytes = lists.terms.bytes();
  Layout layout = Layout::of(c.num_docs, num_terms, term_bytes.size(), postings_bytes, 0);
  c.storage = Buffer::allocate(layout.end);
  uint8_t* base = c.storage.data();
  std::fill(base, base + layout.end, uint8_t{0});  // padding
  std::ranges::copy(lists.doc_lengths, section<uint32_t>(base, layout.doc_lengths, c.num_docs).data());
  std::ranges::copy(lists.terms.ends(), section<uint64_t>(base, layout.term_ends, num_terms).data());
  std::ranges::copy(term_bytes, section<char>(base, layout.term_bytes, 0).data());
  std::span<uint32_t> doc_freqs = section<uint32_t>(base, layout.doc_freqs, num_terms);
  for (size_t t = 0; t < num_terms; ++t) doc_freqs[t] = static_cast<uint32_t>(lists.of(t).size());
  std::ranges::copy(postings_ends, section<uint64_t>(base, layout.postings_ends, num_terms).data());
  c.view_sections(layout, num_terms, term_bytes.size(), postings_bytes);
  if (!c.size_blocks()) return make_error(ErrorKind::MemoryError, "too many postings for one index");
  return index;
}

// Encodes every term's postings into the laid-out index, with the bounds computed on the
// way from the same (document, frequency) pairs.
void encode_postings(const PostingLists& lists, const std::vector<uint32_t>& ranges, const Params& params, Index& index,
                     Interrupt& interrupt) {
  Corpus& c = index.corpus;
  index.scoring = scoring_base(c, params, false, c.num_docs, c.total_tokens, lists.terms.size(), {});
  Scoring& s = index.scoring;
  // The postings section, writable: the corpus views it read-only.
  uint8_t* postings = c.storage.data() + (c.postings.data() - c.storage.data());
  for_term_ranges(ranges, interrupt, [&](uint32_t t) {
    uint8_t* out = postings + c.postings_begin(t);
    uint32_t next_doc = 0;
    uint32_t block = c.first_block[t];
    float idf = s.idf[t];
    MaxContribution block_max;
    std::span<const DocCount> list = lists.of(t);
    for (size_t i = 0; i < list.size(); ++i) {
      out = put_posting(out, list[i].doc - next_doc, list[i].count);
      next_doc = list[i].doc + 1;
      block_max.add(term_weight(list[i].count, s.norm[list[i].doc], idf, params));
      if ((i + 1) % kBlockPostings == 0 || i + 1 == list.size()) {
        c.block_last[block] = list[i].doc;
        c.block_end[block] = static_cast<uint64_t>(out - postings);
        s.block_max[block] = block_max.result();
        block_max = MaxContribution();
        ++block;
      }
    }
    finish_term_bounds(c, s, t);
  });
}

}  // namespace

Result<std::unique_ptr<Index>> build_index(std::span<const std::string_view> docs, const Params& params,
                                           Interrupt& interrupt) {
  if (docs.size() > UINT32_MAX) return make_error(ErrorKind::MemoryError, "too many documents for one index");
  PostingLists lists = MN_TRY(collect_postings(docs, interrupt));
  std::vector<uint32_t> ranges = ranges_by_ends(lists.ends, pool::worker_count() * 4);
  std::vector<uint64_t> postings_ends = MN_TRY(encoded_ends(lists, ranges, interrupt));
  std::unique_ptr<Index> index = MN_TRY(lay_out_index(lists, postings_ends));
  encode_postings(lists, ranges, params, *index, interrupt);
  if (interrupt.check_now()) return interrupted();
  index->corpus.terms.adopt(index->corpus.term_ends, index->corpus.term_bytes.data(), lists.terms.release_slots());
  return index;
}

}  // namespace mn::bm25
