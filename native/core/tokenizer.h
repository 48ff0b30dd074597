// Code-aware tokenizer: identifier words cut at joiners and camelCase boundaries,
// lowercased and filtered by a fixed stop-word set; query terms; batches on the worker
// pool. Results come as blocks of interned words, so that the caller can turn each
// distinct word into one string object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "hash_map.h"

namespace mn::tokenizer {

// Distinct tokens in order of first appearance, numbered 0, 1, 2, ... Their bytes sit
// back to back in one buffer; a flat table of (hash tag, number) finds them again. Each
// word keeps its short key, so a lookup compares two words and never reads the bytes of
// a word of up to 16 bytes. Numbers are 32-bit: 2^32 distinct tokens of two or more
// bytes would need a text far larger than memory.
class Vocabulary {
 public:
  // `expected` distinct words pre-size the table (within limits: it is only a hint).
  explicit Vocabulary(size_t expected = 0) {
    size_t slots = kInitialSlots;
    while (slots < expected * 2 && slots < kMaxInitialSlots) slots <<= 1;
    slots_.assign(slots, 0);
    mask_ = slots - 1;
  }

  size_t size() const { return entries_.size(); }
  std::string_view word(size_t id) const { return {bytes_.data() + entries_[id].begin, entries_[id].size}; }

  // The number of the word of `size` <= 16 bytes whose short key is `key`; its bytes are
  // written out only when it is new.
  uint32_t add_short(ShortKey key, size_t size) {
    if ((entries_.size() + 1) * 2 > slots_.size()) grow();
    uint64_t hash = hash_short(key, size);
    uint32_t tag = static_cast<uint32_t>(hash >> 32);
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      uint64_t slot = slots_[i];
      if (slot == 0) {
        size_t begin = bytes_.size();
        write_short(bytes_.extend(size), key, size);
        return insert(i, tag, key, begin, size);
      }
      uint32_t id = static_cast<uint32_t>(slot) - 1;
      const Entry& entry = entries_[id];
      if (static_cast<uint32_t>(slot >> 32) == tag && entry.size == size && entry.key == key) return id;
    }
  }

  uint32_t add(std::string_view word) {
    if (word.size() <= 16) return add_short(short_key(word.data(), word.size()), word.size());
    if ((entries_.size() + 1) * 2 > slots_.size()) grow();
    uint64_t hash = hash_bytes(word);
    uint32_t tag = static_cast<uint32_t>(hash >> 32);
    ShortKey key = short_key(word.data(), 16);
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      uint64_t slot = slots_[i];
      if (slot == 0) {
        size_t begin = bytes_.size();
        std::memcpy(bytes_.extend(word.size()), word.data(), word.size());
        return insert(i, tag, key, begin, word.size());
      }
      uint32_t id = static_cast<uint32_t>(slot) - 1;
      const Entry& entry = entries_[id];
      if (static_cast<uint32_t>(slot >> 32) == tag && entry.size == word.size() && entry.key == key &&
          std::memcmp(bytes_.data() + entry.begin, word.data(), word.size()) == 0) {
        return id;
      }
    }
  }

 private:
  static constexpr size_t kInitialSlots = 64, kMaxInitialSlots = size_t{1} << 16;
  struct Entry {
    ShortKey key;  // of the whole word, or of its first 16 bytes when longer
    size_t begin;
    size_t size;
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

  uint32_t insert(size_t slot, uint32_t tag, ShortKey key, size_t begin, size_t size) {
    entries_.push_back({key, begin, size});
    slots_[slot] = (uint64_t{tag} << 32) | entries_.size();
    return static_cast<uint32_t>(entries_.size() - 1);
  }

  void grow() {
    slots_.assign(slots_.size() * 2, 0);
    mask_ = slots_.size() - 1;
    for (size_t id = 0; id < entries_.size(); ++id) {
      uint64_t hash = entries_[id].size <= 16 ? hash_short(entries_[id].key, entries_[id].size) : hash_bytes(word(id));
      size_t i = hash & mask_;
      while (slots_[i] != 0) i = (i + 1) & mask_;
      slots_[i] = (uint64_t{static_cast<uint32_t>(hash >> 32)} << 32) | (id + 1);
    }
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
  std::vector<uint64_t> slots_;  // 0 = empty, else tag << 32 | (number + 1)
  size_t mask_;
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

// Identifier words of source text, lowercased, stop words dropped; repeats kept.
TextTokens extract_code_tokens(std::string_view text);
// Distinct lowercased letter runs of a query, stop words dropped, in first-seen order.
TextTokens tokenize_for_search(std::string_view query);
// The same for many texts at once on the worker pool; call without the interpreter lock.
TokenLists batch_extract_tokens(std::span<const std::string_view> texts);
TokenLists batch_tokenize_queries(std::span<const std::string_view> queries);

}  // namespace mn::tokenizer
