// Code-aware tokenizer: identifier words cut at joiners and camelCase boundaries,
// lowercased and filtered by a fixed stop-word set; query terms; batches on the worker
// pool. Results come as blocks of interned words, so that the caller can turn each
// distinct word into one string object.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error.h"
#include "flat_table.h"
#include "interrupt.h"

namespace mn::tokenizer {

// Distinct tokens in order of first appearance, numbered 0, 1, 2, ... Their bytes sit
// back to back in one buffer; a flat table of (hash tag, number) finds them again. Each
// word keeps its short key, so a lookup compares two words and never reads the bytes of
// a word of up to 16 bytes. Numbers are 32-bit: 2^32 - 1 distinct tokens of two or more
// bytes would need a text far larger than memory.
class Vocabulary {
 public:
  // `expected` distinct words pre-size the table (within limits: it is only a hint).
  explicit Vocabulary(size_t expected = 0) : table_(std::min(expected, kMaxExpected)) {}

  size_t size() const { return entries_.size(); }
  std::string_view word(size_t id) const { return {bytes_.data() + entries_[id].begin, entries_[id].size}; }

  // The number of the word of `size` <= 16 bytes whose short key is `key`; its bytes are
  // written out only when it is new.
  uint32_t add_short(ShortKey key, size_t size) {
    uint64_t hash = hash_short(key, size);
    auto [slot, found] = table_.locate(*this, ShortWord{key, size}, hash);
    if (found) return slot->id;
    size_t begin = bytes_.size();
    write_short(bytes_.extend(size), key, size);
    return insert(slot, hash, key, begin, size);
  }

  uint32_t add(std::string_view word) {
    if (word.size() <= 16) return add_short(short_key(word.data(), word.size()), word.size());
    uint64_t hash = hash_bytes(word);
    LongWord long_word{word, short_key(word.data(), 16)};
    auto [slot, found] = table_.locate(*this, long_word, hash);
    if (found) return slot->id;
    size_t begin = bytes_.size();
    std::memcpy(bytes_.extend(word.size()), word.data(), word.size());
    return insert(slot, hash, long_word.head, begin, word.size());
  }

 private:
  static constexpr size_t kMaxExpected = size_t{1} << 15;
  struct Entry {
    ShortKey key;  // of the whole word, or of its first 16 bytes when longer
    size_t begin;
    size_t size;
  };
  struct ShortWord {
    ShortKey key;
    size_t size;
  };
  struct LongWord {
    std::string_view bytes;
    ShortKey head;  // of the first 16 bytes
  };

  struct Policy : TaggedIdSlots {
    using Store = Vocabulary;
    static constexpr size_t kMinCapacity = 64;
    static bool matches(const Vocabulary& v, TaggedId slot, ShortWord word, uint64_t hash) {
      const Entry& entry = v.entries_[slot.id];
      return slot.tag == hash_tag(hash) && entry.size == word.size && entry.key == word.key;
    }
    static bool matches(const Vocabulary& v, TaggedId slot, const LongWord& word, uint64_t hash) {
      const Entry& entry = v.entries_[slot.id];
      return slot.tag == hash_tag(hash) && entry.size == word.bytes.size() && entry.key == word.head &&
             std::memcmp(v.bytes_.data() + entry.begin, word.bytes.data(), word.bytes.size()) == 0;
    }
    static uint64_t hash_of(const Vocabulary& v, TaggedId slot) {
      const Entry& entry = v.entries_[slot.id];
      return entry.size <= 16 ? hash_short(entry.key, entry.size) : hash_bytes(v.word(slot.id));
    }
  };

  // Writes the bytes that `key` describes (the inverse of short_key).
  static void write_short(char* out, ShortKey key, size_t size) {
    if (size >= 8) {
      std::memcpy(out + size - 8, &key.b, 8);
      std::memcpy(out, &key.a, 8);
    } else if (size >= 4) {
      uint32_t a = static_cast<uint32_t>(key.a), b = static_cast<uint32_t>(key.b);
      std::memcpy(out + size - 4, &b, 4);
      std::memcpy(out, &a, 4);
    } else if (size > 0) {
      out[size - 1] = static_cast<char>(key.a);
      out[size >> 1] = static_cast<char>(key.a >> 8);
      out[0] = static_cast<char>(key.a >> 16);
    }
  }

  uint32_t insert(TaggedId* slot, uint64_t hash, ShortKey key, size_t begin, size_t size) {
    auto id = static_cast<uint32_t>(entries_.size());
    entries_.push_back({key, begin, size});
    table_.occupy(slot, {hash_tag(hash), id});
    return id;
  }

  // Grows by doubling and never fills what it is about to overwrite.
  class Bytes {
   public:
    size_t size() const { return size_; }
    const char* data() const { return data_.get(); }
    char* extend(size_t n) {
      if (capacity_ - size_ < n) {
        size_t capacity = std::max({capacity_ * 2, size_ + n, size_t{256}});
        std::unique_ptr<char[]> bigger(new char[capacity]);
        if (size_) std::memcpy(bigger.get(), data_.get(), size_);
        data_ = std::move(bigger);
        capacity_ = capacity;
      }
      char* at = data_.get() + size_;
      size_ += n;
      return at;
    }

   private:
    std::unique_ptr<char[]> data_;
    size_t size_ = 0, capacity_ = 0;
  };

  Bytes bytes_;
  std::vector<Entry> entries_;
  FlatTable<Policy> table_;
};

// The token lists of consecutive texts: one vocabulary, and per text the numbers of its
// tokens. Tokens repeat heavily within and across texts, so each distinct token becomes
// one str object when the block is handed to Python.
struct Block {
  Vocabulary words;
  std::vector<uint32_t> ids;      // the tokens of all texts, back to back
  std::vector<size_t> text_ends;  // text t owns ids[text_ends[t - 1], text_ends[t])
};

// The tokens of one text.
struct TextTokens {
  Block block;
};

// The token lists of many texts, as consecutive blocks.
struct TokenLists {
  size_t texts = 0;
  std::vector<Block> blocks;
};

// What a batch makes of each text.
enum class BatchKind {
  CodeTokens,   // as extract_code_tokens
  SearchTerms,  // as tokenize_for_search
};

// A batch of texts cut into blocks of consecutive texts, each tokenized once by whichever
// thread claims it, so that a caller can take every block as soon as it is finished and
// turn it into its result while other threads tokenize the rest. Blocks hold about equal
// shares of the bytes. All members may be called from any thread.
class BlockBatch {
 public:
  BlockBatch(std::span<const std::string_view> texts, BatchKind kind, size_t blocks);
  BlockBatch(const BlockBatch&) = delete;
  BlockBatch& operator=(const BlockBatch&) = delete;

  size_t block_count() const { return blocks_.size(); }
  // Block b holds texts [first_text(b), first_text(b + 1)).
  size_t first_text(size_t b) const { return first_text_[b]; }

  // Claims the next unclaimed block and tokenizes it; false when none is left or the
  // batch was abandoned. Between two texts it stops early once `interrupt` has stopped;
  // with `poll` (on the thread that owns the interrupt) it also runs the interrupt's check
  // there. A block cut short still counts as finished.
  bool tokenize_next(Interrupt& interrupt, bool poll);
  // A finished block that nobody has taken yet, now taken; none if no such block exists
  // at the moment.
  std::optional<size_t> take_finished();
  // Returns once a block is finished and not yet taken, or after `timeout`.
  void wait_for_finished(std::chrono::milliseconds timeout);
  // Hands out no more blocks.
  void abandon() { abandoned_.store(true, std::memory_order_relaxed); }

  // Moves finished block b out of the batch.
  Block take_block(size_t b);

 private:
  std::span<const std::string_view> texts_;
  BatchKind kind_;
  std::vector<Block> blocks_;
  std::vector<size_t> first_text_;  // per block, and one past the last
  std::atomic<size_t> next_claim_{0};
  std::atomic<bool> abandoned_{false};
  std::mutex mu_;
  std::condition_variable finished_cv_;
  std::vector<size_t> finished_;  // in order of finishing; guarded by mu_
  size_t taken_ = 0;              // finished_[0 .. taken_) are taken; guarded by mu_
};

// Identifier words of source text, lowercased, stop words dropped; repeats kept.
TextTokens extract_code_tokens(std::string_view text);
// Distinct lowercased letter runs of a query, stop words dropped, in first-seen order.
TextTokens tokenize_for_search(std::string_view query);
// The same for many texts at once on the worker pool; call without the interpreter lock.
// When `interrupt` stops the work, the result is an Interrupted error.
Result<TokenLists> batch_extract_tokens(std::span<const std::string_view> texts, Interrupt& interrupt = no_interrupt());
Result<TokenLists> batch_tokenize_queries(std::span<const std::string_view> queries,
                                          Interrupt& interrupt = no_interrupt());

}  // namespace mn::tokenizer
