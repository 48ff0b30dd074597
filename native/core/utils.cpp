// Retrieval utilities: a truncated SHA-256 content hash, word-level Jaccard similarity,
// maximal-marginal-relevance selection of diverse results, and extraction of a line range
// from a file confined to a repository directory.

#include "utils.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "flat_table.h"
#include "os_error.h"
#include "pool.h"
#include "sha256.h"
#include "unicode.h"

#if defined(__SSE2__) && !defined(MN_FORCE_SCALAR)
#include <emmintrin.h>
#endif

// openat2 arrived with Linux 5.6; older kernel headers (those of manylinux_2_28, for one)
// lack its declarations, which are a fixed part of the kernel's interface. A build can
// leave it out (MN_NO_OPENAT2), so that the tests exercise the walk that other systems use.
#if defined(__linux__) && !defined(MN_NO_OPENAT2)
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#else
struct open_how {
  uint64_t flags, mode, resolve;
};
#define RESOLVE_NO_MAGICLINKS 0x02
#define RESOLVE_BENEATH 0x08
#endif
#if !defined(SYS_openat2) && (defined(__x86_64__) || defined(__aarch64__) || defined(__i386__) || defined(__arm__))
#define SYS_openat2 437
#endif
#if defined(SYS_openat2)
#define MN_HAVE_OPENAT2 1
#endif
#endif

namespace mn::utils {

std::string compute_file_hash(std::string_view content) {
  const sha256::Digest digest = sha256::digest(content);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (size_t i = 0; i < 8; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return out;
}

namespace {

// ---------------------------------------------------------------------------------------
// Word sets

// ASCII white space (space, and tab to carriage return) and bytes >= 0x80 among 64
// bytes, one bit per byte.
struct SpaceMasks {
  uint64_t space, non_ascii;
};

inline SpaceMasks classify64(const char* p) {
  SpaceMasks m{0, 0};
#if defined(__SSE2__) && !defined(MN_FORCE_SCALAR)
  for (int part = 0; part < 4; ++part) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * part));
    // Signed comparisons: bytes >= 0x80 are negative, so never in the control range.
    __m128i control =
        _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('\t' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('\r' + 1)));
    __m128i space = _mm_or_si128(control, _mm_cmpeq_epi8(v, _mm_set1_epi8(' ')));
    m.space |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(space))} << (16 * part);
    m.non_ascii |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(v))} << (16 * part);
  }
#else
  for (int i = 0; i < 64; ++i) {
    auto byte = static_cast<unsigned char>(p[i]);
    m.space |= uint64_t{byte == ' ' || (byte >= '\t' && byte <= '\r')} << i;
    m.non_ascii |= uint64_t{byte >= 0x80} << i;
  }
#endif
  return m;
}

// Calls fn(word) for every maximal run of non-White_Space characters, in text order.
// Blocks of 64 ASCII bytes are cut with bit masks (a word starts where a non-space byte
// follows a space, ends where a space follows a non-space); blocks holding other bytes,
// and the tail, go character by character.
template <class Fn>
void for_each_word(std::string_view text, Fn&& fn) {
  const char* s = text.data();
  const size_t n = text.size();
  size_t pos = 0, word_start = 0;
  bool in_word = false;
  // Character by character up to `limit` (or just past it, for a character that
  // straddles it).
  auto scalar_until = [&](size_t limit) {
    while (pos < limit) {
      size_t at = pos;
      auto byte = static_cast<unsigned char>(s[pos]);
      bool space;
      if (byte < 0x80) {
        ++pos;
        space = byte == ' ' || (byte >= '\t' && byte <= '\r');
      } else {
        space = unicode::is_white_space(unicode::decode_utf8(text, pos));
      }
      if (space) {
        if (in_word) fn(std::string_view(s + word_start, at - word_start));
        in_word = false;
      } else if (!in_word) {
        word_start = at;
        in_word = true;
      }
    }
  };
  while (pos + 64 <= n) {
    SpaceMasks m = classify64(s + pos);
    if (m.non_ascii) {
      scalar_until(pos + 64);
      continue;
    }
    uint64_t word = ~m.space;
    uint64_t before = (word << 1) | uint64_t{in_word};  // bit i: byte i - 1 is in a word
    uint64_t events = (word & ~before) | (~word & before);
    for (; events; events &= events - 1) {
      size_t at = pos + static_cast<size_t>(std::countr_zero(events));
      if (in_word) {
        fn(std::string_view(s + word_start, at - word_start));
      } else {
        word_start = at;
      }
      in_word = !in_word;
    }
    pos += 64;
  }
  scalar_until(n);
  if (in_word) fn(std::string_view(s + word_start, n - word_start));
}

// A word as the Jaccard sets keep it. A word of at most 16 bytes is its bytes, zero-padded,
// in two integers, compared without reading the text again; a longer one is its address and
// length. Short words are read with two whole loads wherever 16 bytes of the text follow
// their start, so hashing them takes no branch on their length. The hash is private to
// these sets: equal words hash alike, and nothing else depends on its values.
struct WordKey {
  uint64_t hash;
  uint64_t a, b;        // short: the bytes; long: the address and the length
  uint32_t short_size;  // short: the length; long: 0
};

std::string_view long_word(uint64_t address, uint64_t length) {
  return {reinterpret_cast<const char*>(static_cast<uintptr_t>(address)), static_cast<size_t>(length)};
}

// The bits of the first n bytes of a 16-byte key, by n, in its two halves.
constexpr auto kShortKeyMasks = [] {
  std::array<std::array<uint64_t, 2>, 17> masks{};
  for (size_t n = 0; n <= 16; ++n) {
    masks[n][0] = n >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * n)) - 1;
    masks[n][1] = n >= 16 ? ~uint64_t{0} : n > 8 ? (uint64_t{1} << (8 * (n - 8))) - 1 : 0;
  }
  return masks;
}();

[[gnu::always_inline]] inline WordKey word_key(std::string_view word, const char* text_end) {
  using internal::load64;
  const char* p = word.data();
  size_t n = word.size();
  if (n > 16) return {hash_bytes(word), reinterpret_cast<uintptr_t>(p), n, 0};
  uint64_t a, b;
  if (text_end - p >= 16) [[likely]] {
    a = load64(p);
    b = load64(p + 8);
  } else {
    char padded[16] = {};
    std::memcpy(padded, p, n);
    a = load64(padded);
    b = load64(padded + 8);
  }
  a &= kShortKeyMasks[n][0];
  b &= kShortKeyMasks[n][1];
  // One folded product of the two halves: the sets compare whole keys, so the hash only
  // has to spread them, and the seed keeps their collisions from being planned.
  uint64_t seed = internal::kStringHashSeed;
  uint64_t hash = fold_multiply(a ^ internal::kHashK1 ^ seed, b ^ internal::kHashK2 ^ (seed + n));
  return {hash, a, b, static_cast<uint32_t>(n)};
}

// A set of words, emptied in constant time. The slots hold the whole key, so a lookup
// reads no other memory unless two long words share a hash and a length; kept small and
// reused, the set stays in cache.
class WordSet {
 public:
  size_t size() const { return table_.size(); }
  void clear() { table_.clear(); }

  // Adds the word; false if it was already there.
  bool insert(const WordKey& word) {
    auto [slot, found] = table_.locate(word, word.hash);
    if (found) return false;
    table_.occupy(slot, {word.hash, word.a, word.b, word.short_size, 0});
    return true;
  }

  bool contains(const WordKey& word) const { return table_.find(word, word.hash) != nullptr; }

 private:
  struct Policy {
    struct Slot {
      uint64_t hash;
      uint64_t a, b;
      uint32_t short_size;
      uint32_t stamp;
    };
    using Store = NoStore;
    static constexpr Slot kFree{0, 0, 0, 0, 0};
    static constexpr bool kStamped = true;
    static constexpr size_t kMinCapacity = 64;
    static bool matches(NoStore, const Slot& slot, const WordKey& word, uint64_t hash) {
      if (slot.hash != hash || slot.b != word.b || slot.short_size != word.short_size) return false;
      if (word.short_size) return slot.a == word.a;
      return same_bytes(long_word(slot.a, slot.b), long_word(word.a, word.b));
    }
    static uint64_t hash_of(NoStore, const Slot& slot) { return slot.hash; }
  };

  FlatTable<Policy> table_;
};

// The word set of one reference text, compared with many others; each comparing thread
// brings its own scratch set for the other text's words.
class JaccardReference {
 public:
  explicit JaccardReference(std::string_view reference) {
    const char* end = reference.data() + reference.size();
    for_each_word(reference, [&](std::string_view word) { reference_.insert(word_key(word, end)); });
  }

  double similarity(std::string_view text, WordSet& words) const {
    words.clear();
    uint64_t common = 0;
    const char* end = text.data() + text.size();
    for_each_word(text, [&](std::string_view word) {
      WordKey key = word_key(word, end);
      if (words.insert(key) && reference_.contains(key)) ++common;
    });
    uint64_t reference_size = reference_.size(), distinct = words.size();
    if (reference_size == 0 && distinct == 0) return 1.0;
    return static_cast<double>(common) / static_cast<double>(reference_size + distinct - common);
  }

 private:
  WordSet reference_;
};

// Texts per range of a batch: handing fewer to another thread costs more than it saves.
constexpr size_t kMinTextsPerRange = 64;

}  // namespace

double jaccard_similarity(std::string_view text1, std::string_view text2) {
  WordSet words;
  return JaccardReference(text1).similarity(text2, words);
}

Result<std::vector<double>> jaccard_similarity_batch(std::string_view query, std::span<const std::string_view> texts,
                                                     Interrupt& interrupt) {
  const JaccardReference reference(query);
  std::vector<double> out(texts.size());
  pool::parallel_for(
      texts.size(), kMinTextsPerRange,
      [&](size_t begin, size_t end) {
        WordSet words;
        for (size_t i = begin; i < end && !interrupt.stopped(); ++i) out[i] = reference.similarity(texts[i], words);
      },
      interrupt);
  if (interrupt.stopped()) return interrupted();
  return out;
}

namespace {

// ---------------------------------------------------------------------------------------
// Maximal marginal relevance

// The distinct word ids of every item, back to back: item i owns ids[offsets[i], offsets[i + 1]).
struct ItemWords {
  std::vector<uint32_t> ids;
  std::vector<size_t> offsets;

  size_t size_of(size_t item) const { return offsets[item + 1] - offsets[item]; }
  const uint32_t* begin_of(size_t item) const { return ids.data() + offsets[item]; }
  const uint32_t* end_of(size_t item) const { return ids.data() + offsets[item + 1]; }
};

// Polls `interrupt` between items; once it has stopped, the words are incomplete.
ItemWords build_item_words(const std::vector<std::string_view>& contents, Interrupt& interrupt) {
  ItemWords words;
  words.offsets.reserve(contents.size() + 1);
  words.offsets.push_back(0);
  StringIndex ids;
  IdMarks seen;
  for (std::string_view content : contents) {
    if (interrupt.poll()) break;
    seen.clear();
    for_each_word(content, [&](std::string_view word) {
      uint32_t id = ids.find_or_add(word);
      if (seen.insert(id)) words.ids.push_back(id);
    });
    words.offsets.push_back(words.ids.size());
  }
  return words;
}

// Single precision throughout, in this order: near-ties between candidates depend on it.
float word_set_similarity(uint64_t common, uint64_t size_sum) {
  float intersection = static_cast<float>(common);
  float denominator = static_cast<float>(size_sum) - intersection;
  return denominator > 0.0f ? intersection / denominator : 0.0f;
}

// The greedy selection. Each candidate keeps its largest similarity to the selection so
// far, raised once per newly selected item: the maximum over the same set as a rescan of
// every selected item gives, at n similarities per step instead of n times the selection.
// Polls `interrupt` every kItemsPerPoll candidates; once it has stopped, the order is cut
// short.
std::vector<uint64_t> select_diverse(const std::vector<float>& scores, const std::vector<std::string_view>& contents,
                                     uint64_t target_count, float lambda, Interrupt& interrupt) {
  constexpr size_t kItemsPerPoll = 256;
  const size_t n = scores.size();
  const size_t k = static_cast<size_t>(std::min<uint64_t>(target_count, n));
  if (lambda < 0.0f) {
    lambda = 0.0f;
  } else if (lambda > 1.0f) {
    lambda = 1.0f;
  }
  const ItemWords words = build_item_words(contents, interrupt);
  if (interrupt.stopped()) return {};
  std::vector<char> selected(n, 0);
  std::vector<float> max_similarity(n, 0.0f);
  IdMarks marks;

  auto raise_similarities = [&](size_t chosen) {
    size_t chosen_size = words.size_of(chosen);
    if (chosen_size == 0) return;  // an empty set is similar to nothing
    marks.clear();
    for (const uint32_t* id = words.begin_of(chosen); id != words.end_of(chosen); ++id) marks.insert(*id);
    for (size_t i = 0; i < n; ++i) {
      if (i % kItemsPerPoll == 0 && interrupt.poll()) return;
      if (selected[i] || max_similarity[i] >= 1.0f) continue;
      uint64_t common = 0;
      for (const uint32_t* id = words.begin_of(i); id != words.end_of(i); ++id) common += marks.contains(*id);
      float similarity = word_set_similarity(common, uint64_t{words.size_of(i)} + chosen_size);
      if (similarity > max_similarity[i]) max_similarity[i] = similarity;
    }
  };

  std::vector<uint64_t> order;
  order.reserve(k);
  auto take = [&](size_t position) {
    order.push_back(position);
    selected[position] = 1;
    if (order.size() < k) raise_similarities(position);
  };

  take(0);
  const float relevance_weight = lambda;
  const float diversity_weight = 1.0f - lambda;
  while (order.size() < k && !interrupt.stopped()) {
    float best_value = -std::numeric_limits<float>::infinity();
    size_t best = n;
    for (size_t i = 0; i < n; ++i) {
      if (selected[i]) continue;
      float value = (1.0f - max_similarity[i]) * diversity_weight + scores[i] * relevance_weight;
      if (value > best_value) {
        best_value = value;
        best = i;
      }
    }
    if (best == n) break;  // only NaN or negative-infinity values remain
    take(best);
  }
  return order;
}

}  // namespace

Result<std::vector<uint64_t>> mmr_select_indices(const std::vector<float>& scores,
                                                 const std::vector<std::string_view>& contents, uint64_t target_count,
                                                 float lambda, Interrupt& interrupt) {
  if (scores.size() != contents.size()) {
    return make_error(ErrorKind::ValueError, "scores and contents must have the same length");
  }
  if (scores.empty() || target_count == 0) return std::vector<uint64_t>();
  std::vector<uint64_t> order = select_diverse(scores, contents, target_count, lambda, interrupt);
  if (interrupt.stopped()) return interrupted();
  return order;
}

// ---------------------------------------------------------------------------------------
// Line-range extraction
//
// The guarantee is that nothing outside the repository directory is read, whatever
// symbolic links exist or appear during the call. POSIX systems give it through openat
// and O_NOFOLLOW (and Linux's openat2); Windows has no such means here, so it refuses.

namespace {

bool has_parent_step(std::string_view filename) {
  for (size_t start = 0; start <= filename.size();) {
    size_t end = std::min(filename.find('/', start), filename.size());
    if (filename.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// The checks of a request that need no file system, in the order their errors win.
Status check_line_range_request(std::string_view filename, uint64_t line_start, uint64_t line_end) {
  if (line_start == 0) return make_error(ErrorKind::ValueError, "line_start must be >= 1");
  if (line_end < line_start) return make_error(ErrorKind::ValueError, "line_end must be >= line_start");
  if (!filename.empty() && filename[0] == '/')
    return make_error(ErrorKind::ValueError, "absolute paths are not allowed");
  if (has_parent_step(filename)) return make_error(ErrorKind::ValueError, "path traversal is not allowed");
  return ok_status();
}

}  // namespace

#if !defined(_WIN32)

namespace {

constexpr size_t kReadBufferSize = 8 * 1024;
constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";
constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

std::string os_error_text(int code) { return os_error_description(code) + " (os error " + std::to_string(code) + ")"; }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Resolves every symbolic link and "." / ".." step; the error text on failure.
Result<std::string> canonicalize(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Error{ErrorKind::ValueError, std::string(kNulInPath)};
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return Error{ErrorKind::ValueError, os_error_text(errno)};
  return std::string(resolved.get());
}

// The part of `path` below `root`, compared component by component; nullopt if outside.
std::optional<std::string_view> path_below(std::string_view path, std::string_view root) {
  if (root == "/") return path.substr(1);
  if (path == root) return std::string_view();
  if (path.size() > root.size() && path.substr(0, root.size()) == root && path[root.size()] == '/') {
    return path.substr(root.size() + 1);
  }
  return std::nullopt;
}

// Non-blocking, so that a FIFO cannot stall the open; the caller refuses anything that
// is not a regular file before reading.
constexpr int kFileFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

#if defined(MN_HAVE_OPENAT2)
std::atomic<bool> g_openat2_missing{false};

// openat2 with beneath-only resolution; -1 with errno, or -2 when the kernel (or a
// sandbox) does not offer it.
int open_with_kernel_confinement(int root, const char* relative) {
  if (g_openat2_missing.load(std::memory_order_relaxed)) return -2;
  open_how how{};
  how.flags = kFileFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    long fd = syscall(SYS_openat2, root, relative, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // The kernel asks for a retry when a concurrent rename may have moved a step.
    if (errno == EAGAIN && attempt < 3) continue;
    if (errno == EINTR) continue;
    if (errno == ENOSYS || errno == EPERM || errno == E2BIG || errno == EINVAL) {
      if (errno == ENOSYS) g_openat2_missing.store(true, std::memory_order_relaxed);
      return -2;
    }
    return -1;
  }
}
#else
// No openat2 here (another system, or a build that tests the walk below on Linux).
int open_with_kernel_confinement(int, const char*) { return -2; }
#endif

// Directories are opened only to serve as the base of further opens. Linux's O_PATH needs
// no read permission, like a path lookup, and never blocks; elsewhere the directory must
// be readable, and O_NONBLOCK keeps a FIFO swapped in for a directory from stalling.
#if defined(O_PATH)
constexpr int kBaseFlags = O_PATH | O_CLOEXEC;
#else
constexpr int kBaseFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
#endif

// Opens `relative` one component at a time without following any symbolic link. The
// path was canonical when checked, so a link found now was put there since: refusing
// it keeps the walk beneath the root whatever it points at.
int open_by_walking(int root, std::string_view relative) {
  Fd dir;
  int current = root;
  size_t start = 0;
  for (;;) {
    size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) break;
    std::string component(relative.substr(start, slash - start));
    Fd next(openat(current, component.c_str(), kBaseFlags | O_NOFOLLOW));
    if (!next) return -1;
    struct stat info;
    if (fstat(next.get(), &info) != 0) return -1;
    if (!S_ISDIR(info.st_mode)) {
      errno = S_ISLNK(info.st_mode) ? ELOOP : ENOTDIR;
      return -1;
    }
    dir = std::move(next);
    current = dir.get();
    start = slash + 1;
  }
  std::string last(relative.substr(start));
  return openat(current, last.empty() ? "." : last.c_str(), kFileFlags | O_NOFOLLOW);
}

int open_beneath(int root, std::string_view relative) {
  std::string path(relative.empty() ? "." : relative);
  int fd = open_with_kernel_confinement(root, path.c_str());
  if (fd != -2) return fd;
  return open_by_walking(root, relative);
}

// Line feeds never occur inside a valid multi-byte sequence, so a valid stream is exactly
// a stream of valid lines.
using unicode::Utf8Validator;

// The first `count` characters of valid UTF-8 `text`, or all of it.
std::string_view first_chars(std::string_view text, uint64_t count) {
  size_t pos = 0;
  for (uint64_t taken = 0; pos < text.size() && taken < count; ++taken) {
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  }
  return text.substr(0, pos);
}

// Collects the requested lines as the file streams past; see `offer` for the budget.
class LineCollector {
 public:
  LineCollector(uint64_t line_start, uint64_t line_end, std::optional<uint64_t> budget)
      : line_start_(line_start), line_end_(line_end), budget_(budget), last_taken_(line_start - 1) {
    // A line that overflows the budget contributes at most `budget` characters, which lie
    // within its first 4 * budget bytes: nothing beyond that needs keeping.
    if (budget_ && *budget_ <= std::numeric_limits<size_t>::max() / 4) keep_limit_ = *budget_ * 4;
  }

  // A piece of the current line; `ends_line` when it includes the line feed.
  void feed(std::string_view piece, bool ends_line) {
    if (!line_open_) {
      line_open_ = true;
      ++line_count_;
      line_length_ = 0;
      line_.clear();
    }
    if (collecting_ && line_count_ >= line_start_ && line_count_ <= line_end_) {
      line_length_ += piece.size();
      if (line_.size() < keep_limit_) line_.append(piece.substr(0, keep_limit_ - line_.size()));
    }
    if (ends_line) finish_line();
  }

  LineRange finish() && {
    if (line_open_) finish_line();
    bool short_file = std::max<uint64_t>(line_count_, 1) < line_end_;
    return LineRange{std::move(code_), line_start_, last_taken_, line_count_, short_file || budget_hit_};
  }

 private:
  void finish_line() {
    line_open_ = false;
    if (!collecting_ || line_count_ < line_start_ || line_count_ > line_end_) return;
    if (!budget_ || code_.size() + line_length_ <= *budget_) {
      code_ += line_;
      last_taken_ = line_count_;
      return;
    }
    collecting_ = false;
    budget_hit_ = true;
    if (code_.empty()) {
      code_ = first_chars(line_, *budget_);
      last_taken_ = line_count_;
    }
  }

  const uint64_t line_start_, line_end_;
  const std::optional<uint64_t> budget_;
  size_t keep_limit_ = std::numeric_limits<size_t>::max();
  uint64_t last_taken_;
  uint64_t line_count_ = 0;
  bool line_open_ = false;
  bool collecting_ = true;
  bool budget_hit_ = false;
  uint64_t line_length_ = 0;  // bytes of the current line, kept or not
  std::string line_;          // its kept prefix
  std::string code_;
};

Error read_failed(std::string text) { return make_error(ErrorKind::IOError, "read failed: " + text); }

Result<LineRange> read_line_range(int fd, uint64_t line_start, uint64_t line_end, std::optional<uint64_t> budget) {
  LineCollector collector(line_start, line_end, budget);
  Utf8Validator validator;
  unsigned char buffer[kReadBufferSize];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return read_failed(os_error_text(errno));
    }
    if (got == 0) break;
    if (!validator.feed(buffer, static_cast<size_t>(got))) return read_failed(std::string(kInvalidUtf8));
    std::string_view chunk(reinterpret_cast<const char*>(buffer), static_cast<size_t>(got));
    while (!chunk.empty()) {
      size_t newline = chunk.find('\n');
      size_t end = newline == std::string_view::npos ? chunk.size() : newline + 1;
      collector.feed(chunk.substr(0, end), newline != std::string_view::npos);
      chunk.remove_prefix(end);
    }
  }
  if (!validator.complete()) return read_failed(std::string(kInvalidUtf8));
  return std::move(collector).finish();
}

}  // namespace

Result<LineRange> extract_code_by_line_range(std::string_view repo_path, std::string_view filename, uint64_t line_start,
                                             uint64_t line_end, std::optional<uint64_t> max_code_chars) {
  MN_TRY(check_line_range_request(filename, line_start, line_end));

  auto cannot_read = [&](const std::string& text) {
    return make_error(ErrorKind::FileNotFoundError, "cannot read file: " + std::string(filename) + " (" + text + ")");
  };

  auto root = canonicalize(std::string(repo_path));
  if (!root) return make_error(ErrorKind::ValueError, "invalid repo_path: " + root.error().message);
  // Held from here on: the file is opened beneath this very directory, so a component
  // replaced by a symbolic link after the checks below cannot lead out of it.
  Fd root_fd(open(root->c_str(), kBaseFlags));
  if (!root_fd) return make_error(ErrorKind::ValueError, "invalid repo_path: " + os_error_text(errno));

  auto file = canonicalize(*root + "/" + std::string(filename));
  if (!file) return cannot_read(file.error().message);
  std::optional<std::string_view> relative = path_below(*file, *root);
  if (!relative) return make_error(ErrorKind::ValueError, "file escapes repo root");

  Fd fd(open_beneath(root_fd.get(), *relative));
  if (!fd) return cannot_read(os_error_text(errno));
  struct stat info;
  if (fstat(fd.get(), &info) != 0) return read_failed(os_error_text(errno));
  // A FIFO, socket or device could block or never end; only regular files are read.
  if (S_ISDIR(info.st_mode)) return read_failed(os_error_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return read_failed(os_error_text(EINVAL));

  LineRange range = MN_TRY(read_line_range(fd.get(), line_start, line_end, max_code_chars));
  if (std::max<uint64_t>(range.file_line_count, 1) < line_start) {
    return make_error(ErrorKind::ValueError,
                      "line_start beyond end of file (" + std::to_string(range.file_line_count) + " lines)");
  }
  return range;
}

#else  // _WIN32

Result<LineRange> extract_code_by_line_range(std::string_view, std::string_view filename, uint64_t line_start,
                                             uint64_t line_end, std::optional<uint64_t>) {
  MN_TRY(check_line_range_request(filename, line_start, line_end));
  return make_error(ErrorKind::IOError, "reading files confined to a repository directory is not supported on Windows");
}

#endif  // _WIN32

}  // namespace mn::utils
