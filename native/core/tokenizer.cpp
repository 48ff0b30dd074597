// Code-aware tokenizer: identifier words cut at joiners and camelCase boundaries,
// lowercased and filtered by a fixed stop-word set; query terms; batch entry points.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__) && !defined(MN_FORCE_SCALAR)
#include <emmintrin.h>
#endif

#include "flat_table.h"
#include "pool.h"
#include "tokenizer.h"
#include "unicode.h"

namespace mn::tokenizer {
namespace {

// clang-format off
constexpr std::string_view kStopWords[] = {
    "if", "else", "elif", "then", "endif", "switch", "case", "default", "for", "while", "do", "loop", "break",
    "continue", "goto", "return", "try", "catch", "except", "finally", "throw", "raise", "throws", "yield", "await",
    "async", "def", "func", "fn", "function", "proc", "sub", "method", "class", "struct", "enum", "interface",
    "trait", "type", "typedef", "var", "let", "const", "val", "mut", "static", "final", "readonly", "import", "from",
    "export", "require", "include", "using", "use", "package", "module", "mod", "namespace", "crate", "extern", "new",
    "this", "self", "super", "extends", "implements", "override", "public", "private", "protected", "internal",
    "abstract", "virtual", "sealed", "partial", "void", "null", "nil", "none", "undefined", "true", "false", "int",
    "integer", "float", "double", "bool", "boolean", "string", "str", "char", "byte", "short", "long", "unsigned",
    "signed", "size", "object", "any", "dynamic", "auto", "impl", "pub", "where", "dyn", "ref", "box", "move",
    "unsafe", "match", "i", "j", "k", "n", "m", "x", "y", "z", "a", "b", "c", "e", "f", "p", "q", "r", "s", "t", "v",
    "w", "id", "ok", "err", "io", "os", "fs", "db", "ui", "tx", "rx", "tmp", "temp", "arg", "args", "param", "params",
    "ret", "res", "result", "out", "output", "in", "input", "buf", "buffer", "ptr", "ctx", "cfg", "opt", "opts", "idx",
    "len", "num", "cnt", "pos", "key", "get", "set", "has", "is", "can", "should", "will", "did", "was", "are", "add",
    "remove", "delete", "update", "create", "init", "load", "save", "read", "write", "open", "close", "start", "stop",
    "run", "exec", "on", "to", "with", "by", "at", "of", "as", "or", "and", "not", "an", "the", "be", "it", "its",
    "data", "info", "item", "items", "list", "array", "map", "node", "elem", "element", "entry", "record", "row", "col",
    "src", "dst", "source", "dest", "target", "origin", "old", "prev", "next", "cur", "current", "last", "first",
    "min", "max", "sum", "avg", "total", "count", "name", "value", "kind", "mode", "state", "status", "msg", "message",
    "text", "content", "body", "payload", "path", "file", "dir", "url", "uri", "cb", "callback", "handler", "listener",
    "observer",
};
// clang-format on
static_assert(std::size(kStopWords) == 263);

// The words of a key of at most 16 bytes, as `short_key` reads them (little-endian
// loads), computed at compile time for the stop-word table.
constexpr ShortKey constant_short_key(std::string_view w) {
  auto load = [&](size_t at, size_t bytes) {
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v |= uint64_t{static_cast<unsigned char>(w[at + i])} << (8 * i);
    return v;
  };
  size_t n = w.size();
  if (n >= 8) return {load(0, 8), load(n - 8, 8)};
  if (n >= 4) return {load(0, 4), load(n - 4, 4)};
  if (n > 0) {
    return {uint64_t{static_cast<unsigned char>(w[0])} << 16 | uint64_t{static_cast<unsigned char>(w[n >> 1])} << 8 |
                static_cast<unsigned char>(w[n - 1]),
            0};
  }
  return {0, 0};
}
static_assert(std::endian::native == std::endian::little, "short keys are read as little-endian words");

// Open-addressing table over the stop words, keyed by their short keys: a lookup is a
// multiply, a shift and one or two comparisons of two words, with no byte access. It is
// built by the compiler, which FlatTable cannot be: its slots live on the heap and its
// hash takes a seed chosen at run time. The keys here are fixed, so a fixed hash serves.
class StopWordTable {
 public:
  static constexpr size_t kLongest = 10;

  constexpr StopWordTable() {
    for (std::string_view word : kStopWords) {
      Entry entry{constant_short_key(word), word.size()};
      size_t slot = hash(entry.key, entry.size);
      while (slots_[slot].size != 0) slot = (slot + 1) & kMask;
      slots_[slot] = entry;
    }
  }
  // `key` holds the lowercased part's words; `size` is its length in bytes.
  constexpr bool contains(ShortKey key, size_t size) const {
    if (size > kLongest) return false;
    for (size_t slot = hash(key, size);; slot = (slot + 1) & kMask) {
      if (slots_[slot].size == 0) return false;
      if (slots_[slot].size == size && slots_[slot].key == key) return true;
    }
  }
  constexpr bool contains(std::string_view word) const {
    return word.size() <= kLongest && contains(constant_short_key(word), word.size());
  }

 private:
  static constexpr size_t kSlots = 1024, kMask = kSlots - 1;
  struct Entry {
    ShortKey key{0, 0};
    size_t size = 0;  // 0: empty slot
  };
  static constexpr size_t hash(ShortKey key, size_t size) {
    return static_cast<size_t>(((key.a * 0x9E3779B97F4A7C15ull) ^ (key.b * 0xC2B2AE3D27D4EB4Full) ^ size) >> 54);
  }
  Entry slots_[kSlots] = {};
};

constexpr StopWordTable kStopWordTable;
static_assert(kStopWordTable.contains("observer") && kStopWordTable.contains("implements") &&
              kStopWordTable.contains("if") && !kStopWordTable.contains("parser") && !kStopWordTable.contains("ifx") &&
              !kStopWordTable.contains(""));

inline bool is_stop_word(std::string_view word) {
  size_t size = word.size();
  return size <= StopWordTable::kLongest && kStopWordTable.contains(short_key(word.data(), size), size);
}

bool is_word_char(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '_' || cp == '-';
  }
  return unicode::char_flags(cp) & (unicode::tables::kCharFlagAlphabetic | unicode::tables::kCharFlagNumberN);
}

bool is_letter(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  return unicode::is_alphabetic(cp);
}

// Classes of ASCII bytes for the word scan; every byte >= 0x80 starts a non-ASCII character.
enum ByteClass : uint8_t { kSeparator, kLowerByte, kUpperByte, kDigitByte, kNonAscii };

constexpr std::array<ByteClass, 256> make_byte_classes() {
  std::array<ByteClass, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    classes[c] = c >= 0x80                ? kNonAscii
                 : (c >= 'a' && c <= 'z') ? kLowerByte
                 : (c >= 'A' && c <= 'Z') ? kUpperByte
                 : (c >= '0' && c <= '9') ? kDigitByte
                                          : kSeparator;  // joiners included: pieces end there
  }
  return classes;
}
constexpr std::array<ByteClass, 256> kByteClass = make_byte_classes();

inline ByteClass byte_class(char c) { return kByteClass[static_cast<unsigned char>(c)]; }

}  // namespace

namespace {

// The short key of an ASCII part of letters and digits, lowercased: for these bytes
// lowercasing is setting bit 0x20 (digits already have it).
inline ShortKey lowered_ascii_key(const char* p, size_t n) {
  ShortKey key = short_key(p, n);
  uint64_t mask = n >= 8 ? 0x2020202020202020ull : n >= 4 ? 0x20202020ull : 0x202020ull;
  return {key.a | mask, n >= 4 ? key.b | mask : key.b};
}

// One character of a piece: where it starts and its case.
struct PieceChar {
  uint32_t offset;
  bool upper;
  bool lower;
};

// Receives the parts of the texts of one block: filters them and numbers the survivors.
// With `distinct` set, a text keeps only the first occurrence of each token.
class PartSink {
 public:
  PartSink(Block& block, bool distinct) : block_(block), distinct_(distinct) {}

  void end_text() {
    block_.text_ends.push_back(block_.ids.size());
    if (distinct_) seen_in_text_.clear();
  }

  // A part of ASCII letters and digits.
  void ascii_part(const char* p, size_t n) {
    if (n < 2) return;
    if (n <= 16) {
      ShortKey key = lowered_ascii_key(p, n);
      if (kStopWordTable.contains(key, n)) return;
      keep(block_.words.add_short(key, n));
      return;
    }
    scratch_.assign(p, n);
    for (char& c : scratch_) c = static_cast<char>(c | 0x20);
    keep(block_.words.add(scratch_));
  }

  // A lowercased part.
  void part(std::string_view lowered) {
    if (lowered.size() < 2 || is_stop_word(lowered)) return;
    keep(block_.words.add(lowered));
  }

  // Cuts a piece of ASCII letters and digits into camel-case parts.
  void split_ascii(const char* piece, size_t n) {
    size_t part_start = 0;
    for (size_t i = 1; i < n; ++i) {
      if (byte_class(piece[i]) != kUpperByte) continue;
      if (byte_class(piece[i - 1]) == kUpperByte && !(i + 1 < n && byte_class(piece[i + 1]) == kLowerByte)) {
        continue;
      }
      ascii_part(piece + part_start, i - part_start);
      part_start = i;
    }
    ascii_part(piece + part_start, n - part_start);
  }

  // The same for a piece of fewer than 64 bytes whose capitals and small letters are
  // given as bit masks: a part starts at a capital that follows a non-capital or that
  // comes before a small letter.
  void split_ascii_masked(const char* piece, size_t n, uint64_t upper, uint64_t lower) {
    uint64_t starts = upper & ((~upper << 1) | (lower >> 1)) & ~uint64_t{1};
    size_t part_start = 0;
    for (; starts; starts &= starts - 1) {
      size_t i = static_cast<size_t>(std::countr_zero(starts));
      ascii_part(piece + part_start, i - part_start);
      part_start = i;
    }
    ascii_part(piece + part_start, n - part_start);
  }

  // Scans the piece that starts at `start` character by character (it holds non-ASCII
  // characters), cuts it into camel-case parts and returns where it ends.
  size_t split_general_piece(std::string_view text, size_t start) {
    chars_.clear();
    size_t pos = start;
    while (pos < text.size()) {
      size_t at = pos;
      char32_t cp = unicode::decode_utf8(text, pos);
      if (cp == '_' || cp == '-' || !is_word_char(cp)) {
        pos = at;
        break;
      }
      uint8_t flags = unicode::char_flags(cp);
      chars_.push_back({static_cast<uint32_t>(at - start), (flags & unicode::tables::kCharFlagUppercase) != 0,
                        (flags & unicode::tables::kCharFlagLowercase) != 0});
    }
    std::string_view piece = text.substr(start, pos - start);
    size_t part_start = 0;
    for (size_t i = 1; i < chars_.size(); ++i) {
      if (!chars_[i].upper) continue;
      bool boundary = !chars_[i - 1].upper || (i + 1 < chars_.size() && chars_[i + 1].lower);
      if (!boundary) continue;
      lowered_part(piece.substr(chars_[part_start].offset, chars_[i].offset - chars_[part_start].offset));
      part_start = i;
    }
    if (!chars_.empty()) lowered_part(piece.substr(chars_[part_start].offset));
    return pos;
  }

 private:
  void lowered_part(std::string_view part) {
    scratch_.clear();
    unicode::append_lowercase(scratch_, part);
    this->part(scratch_);
  }

  [[gnu::always_inline]] void keep(uint32_t id) {
    if (distinct_ && !seen_in_text_.insert(id)) return;
    block_.ids.push_back(id);
  }

  Block& block_;
  bool distinct_;
  IdMarks seen_in_text_;  // the words the current text kept, when distinct
  std::vector<PieceChar> chars_;
  std::string scratch_;
};

// Classes of 16 bytes at once, one bit per byte: ASCII letters and digits, ASCII
// capitals, ASCII small letters, and bytes >= 0x80.
struct ByteMasks {
  uint32_t word, upper, lower, non_ascii;
};

inline ByteMasks classify16(const char* p) {
#if defined(__SSE2__) && !defined(MN_FORCE_SCALAR)
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
  // Signed comparisons: bytes >= 0x80 are negative and fall outside every range.
  __m128i letter =
      _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(folded, _mm_set1_epi8('z' + 1)));
  __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
  __m128i lower = _mm_and_si128(letter, _mm_cmpeq_epi8(v, folded));
  auto bits = [](__m128i m) { return static_cast<uint32_t>(_mm_movemask_epi8(m)); };
  uint32_t letters = bits(letter), lowers = bits(lower);
  return {letters | bits(digit), letters & ~lowers, lowers, bits(v)};
#else
  ByteMasks m{0, 0, 0, 0};
  for (int i = 0; i < 16; ++i) {
    ByteClass c = byte_class(p[i]);
    m.word |= uint32_t{c == kLowerByte || c == kUpperByte || c == kDigitByte} << i;
    m.upper |= uint32_t{c == kUpperByte} << i;
    m.lower |= uint32_t{c == kLowerByte} << i;
    m.non_ascii |= uint32_t{c == kNonAscii} << i;
  }
  return m;
#endif
}

// The non-ASCII character at `pos` either continues the piece that began at `start` (a
// word character: the piece is scanned in full by characters) or ends it. Returns where
// the scan goes on.
size_t at_non_ascii(std::string_view text, size_t start, size_t pos, PartSink& sink) {
  size_t after = pos;
  char32_t cp = unicode::decode_utf8(text, after);
  if (is_word_char(cp)) {
    size_t end = sink.split_general_piece(text, start);
    return end > start ? end : after;  // a word character always extends the piece
  }
  if (pos > start) sink.split_ascii(text.data() + start, pos - start);
  return after;
}

// One step of the word scan: skips the separators at `pos`, hands the piece after them
// to the sink and returns where the scan goes on. A piece ends at a joiner or at any
// non-word character, which is exactly where the identifier split would cut the word.
// Separators and short ASCII pieces are handled 16 bytes at a time; longer pieces, the
// end of the text and non-ASCII characters byte by byte.
size_t scan_piece(std::string_view text, size_t pos, PartSink& sink) {
  const char* s = text.data();
  const size_t n = text.size();
  while (pos + 16 <= n) {
    ByteMasks m = classify16(s + pos);
    uint32_t stop = m.word | m.non_ascii;
    if (stop) {
      pos += static_cast<size_t>(std::countr_zero(stop));
      break;
    }
    pos += 16;
  }
  while (pos < n && byte_class(s[pos]) == kSeparator) ++pos;
  if (pos >= n) return n;
  size_t start = pos;
  if (pos + 16 <= n) {
    ByteMasks m = classify16(s + pos);
    uint32_t not_word = ~m.word & 0xFFFFu;
    if (not_word) {
      size_t length = static_cast<size_t>(std::countr_zero(not_word));
      pos += length;
      if ((m.non_ascii >> length) & 1) return at_non_ascii(text, start, pos, sink);
      uint32_t inside = (1u << length) - 1;
      sink.split_ascii_masked(s + start, length, m.upper & inside, m.lower & inside);
      return pos;
    }
  }
  ByteClass cls = kSeparator;
  while (pos < n && (cls = byte_class(s[pos])) != kSeparator && cls != kNonAscii) ++pos;
  if (pos < n && cls == kNonAscii) return at_non_ascii(text, start, pos, sink);
  sink.split_ascii(s + start, pos - start);
  return pos;
}

// The byte classes of kBlockBytes bytes, one bit per byte.
constexpr size_t kBlockBytes = 64;
struct BlockMasks {
  uint64_t word, upper, lower, non_ascii;
};

inline BlockMasks classify_block(const char* p) {
  BlockMasks out{0, 0, 0, 0};
  for (size_t k = 0; k < kBlockBytes / 16; ++k) {
    ByteMasks m = classify16(p + 16 * k);
    out.word |= uint64_t{m.word} << (16 * k);
    out.upper |= uint64_t{m.upper} << (16 * k);
    out.lower |= uint64_t{m.lower} << (16 * k);
    out.non_ascii |= uint64_t{m.non_ascii} << (16 * k);
  }
  return out;
}

// Word scan and identifier split in one pass. Text is classified a block of 64 bytes at a
// time, and every piece that starts and ends inside the block, in plain ASCII, is cut
// from its masks with bit operations. A piece that reaches the block's end or the first
// non-ASCII byte (a non-ASCII character next to a piece may continue it) goes the
// step-by-step way of scan_piece, which also takes the end of the text. Every block
// starts where no piece is under way: after a non-word byte, or at a piece's start.
void scan_code_tokens(std::string_view text, PartSink& sink) {
  const char* s = text.data();
  const size_t n = text.size();
  size_t pos = 0;
  while (pos < n) {
    if (pos + kBlockBytes <= n) {
      BlockMasks m = classify_block(s + pos);
      const size_t limit = m.non_ascii ? static_cast<size_t>(std::countr_zero(m.non_ascii)) : kBlockBytes;
      size_t resume = limit;
      for (uint64_t word = m.word; word;) {
        size_t start = static_cast<size_t>(std::countr_zero(word));
        if (start >= limit) break;
        size_t end = start + static_cast<size_t>(std::countr_zero(~(word >> start)));
        if (end >= limit) {
          resume = start;
          break;
        }
        uint64_t inside = (uint64_t{1} << (end - start)) - 1;
        sink.split_ascii_masked(s + pos + start, end - start, (m.upper >> start) & inside, (m.lower >> start) & inside);
        word &= ~uint64_t{0} << end;
      }
      pos += resume;
      if (resume == kBlockBytes) continue;
    }
    pos = scan_piece(text, pos, sink);
  }
}

// The query's letter runs: ASCII capitals lowered, other letters unchanged.
void scan_letter_runs(std::string_view query, PartSink& sink, std::string& run) {
  run.clear();
  for (size_t pos = 0; pos < query.size();) {
    size_t start = pos;
    char32_t cp = unicode::decode_utf8(query, pos);
    if (!is_letter(cp)) {
      if (run.size() > 1) sink.part(run);
      run.clear();
      continue;
    }
    if (cp >= 'A' && cp <= 'Z') {
      run.push_back(static_cast<char>(cp + 32));
    } else {
      run.append(query.substr(start, pos - start));
    }
  }
  if (run.size() > 1) sink.part(run);
}

void code_tokens_into(std::string_view text, PartSink& sink, std::string&) {
  scan_code_tokens(text, sink);
  sink.end_text();
}

void search_terms_into(std::string_view query, PartSink& sink, std::string& run) {
  scan_code_tokens(query, sink);
  scan_letter_runs(query, sink, run);
  sink.end_text();
}

using Routine = void (*)(std::string_view, PartSink&, std::string&);

}  // namespace

template <Routine R, bool Distinct>
TextTokens tokenize_one(std::string_view text) {
  TextTokens out{Block{Vocabulary(text.size() / 32), {}, {}}};
  out.block.ids.reserve(text.size() / 8);
  PartSink sink(out.block, Distinct);
  std::string run;
  R(text, sink, run);
  return out;
}

TextTokens extract_code_tokens(std::string_view text) { return tokenize_one<code_tokens_into, false>(text); }
TextTokens tokenize_for_search(std::string_view query) { return tokenize_one<search_terms_into, true>(query); }

// The texts are cut into consecutive blocks of about equal size in bytes; each block
// interns its own tokens.
BlockBatch::BlockBatch(std::span<const std::string_view> texts, BatchKind kind, size_t blocks)
    : texts_(texts), kind_(kind) {
  if (texts.empty()) {
    first_text_.push_back(0);
    return;
  }
  size_t total = 0;
  for (std::string_view text : texts) total += text.size() + 1;
  blocks = std::clamp<size_t>(blocks, 1, texts.size());
  first_text_.push_back(0);
  size_t bytes = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    bytes += texts[i].size() + 1;
    // Cut after text i once this block holds its share of the bytes.
    if (first_text_.size() < blocks && bytes * blocks >= total * first_text_.size() && i + 1 < texts.size()) {
      first_text_.push_back(i + 1);
    }
  }
  first_text_.push_back(texts.size());
  blocks_.resize(first_text_.size() - 1);
  finished_.reserve(blocks_.size());
}

bool BlockBatch::tokenize_next(Interrupt& interrupt, bool poll) {
  if (abandoned_.load(std::memory_order_relaxed)) return false;
  size_t b = next_claim_.fetch_add(1, std::memory_order_relaxed);
  if (b >= blocks_.size()) return false;
  const bool search = kind_ == BatchKind::SearchTerms;
  const Routine routine = search ? search_terms_into : code_tokens_into;
  size_t bytes = 0;
  for (size_t i = first_text_[b]; i < first_text_[b + 1]; ++i) bytes += texts_[i].size();
  Block& block = blocks_[b];
  block.words = Vocabulary(bytes / 256);
  block.text_ends.reserve(first_text_[b + 1] - first_text_[b]);
  PartSink sink(block, search);
  std::string run;
  for (size_t i = first_text_[b]; i < first_text_[b + 1]; ++i) {
    if (poll ? interrupt.poll() : interrupt.stopped()) break;
    routine(texts_[i], sink, run);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    finished_.push_back(b);
  }
  finished_cv_.notify_all();
  return true;
}

std::optional<size_t> BlockBatch::take_finished() {
  std::lock_guard<std::mutex> lock(mu_);
  if (taken_ == finished_.size()) return std::nullopt;
  return finished_[taken_++];
}

void BlockBatch::wait_for_finished(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  finished_cv_.wait_for(lock, timeout, [&] { return taken_ < finished_.size(); });
}

Block BlockBatch::take_block(size_t b) { return std::move(blocks_[b]); }

namespace {

// Every block of `texts` on the worker pool, until `interrupt` stops the work.
Result<TokenLists> tokenize_batch(std::span<const std::string_view> texts, BatchKind kind, Interrupt& interrupt) {
  TokenLists out;
  out.texts = texts.size();
  if (texts.empty()) return out;
  // A few blocks per worker, so that the workers finish together.
  BlockBatch batch(texts, kind, pool::worker_count() * 4);
  pool::parallel_for(
      batch.block_count(), 1,
      [&](size_t begin, size_t end) {
        for (size_t b = begin; b < end; ++b) batch.tokenize_next(interrupt, false);
      },
      interrupt);
  if (interrupt.stopped()) return interrupted();
  out.blocks.reserve(batch.block_count());
  for (size_t b = 0; b < batch.block_count(); ++b) out.blocks.push_back(batch.take_block(b));
  return out;
}

}  // namespace

Result<TokenLists> batch_extract_tokens(std::span<const std::string_view> texts, Interrupt& interrupt) {
  return tokenize_batch(texts, BatchKind::CodeTokens, interrupt);
}
Result<TokenLists> batch_tokenize_queries(std::span<const std::string_view> queries, Interrupt& interrupt) {
  return tokenize_batch(queries, BatchKind::SearchTerms, interrupt);
}

}  // namespace mn::tokenizer
