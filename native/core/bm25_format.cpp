// The index file of BM25Engine (and the pickle state, which is the same bytes), and the
// pickle state of CorpusStatistics. The layout is documented in docs/bm25_format.md.
//
// Reading trusts nothing until it is checked, in this order: not empty, the magic string,
// the version, the length the header declares, the checksum, then every count, offset and
// posting. (The checksum is computed beside the postings pass, whose checks are safe on
// any bytes, but its verdict is given first.) Only then does the data become an engine; an
// error leaves everything as it was. The postings pass that checks the data also derives
// what scoring needs (idf, block skip entries and contribution bounds), so a load decodes
// each posting once, on the pool.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bm25_index.h"
#include "file_io.h"
#include "hash.h"
#include "os_error.h"
#include "pool.h"
#include "sha256.h"
#include "unicode.h"

namespace mn::bm25 {

// The sections are read in place as arrays of little-endian integers.
static_assert(std::endian::native == std::endian::little, "the index file format is read in place: little-endian");

namespace {

constexpr char kIndexMagic[8] = {'\x89', 'M', 'N', 'B', 'M', '2', '5', '\n'};
constexpr char kStatsMagic[8] = {'\x89', 'M', 'N', 'B', 'M', 'S', 'T', '\n'};
// Version 2 checksums with the module's 64-bit hash; version 1 (the first 8 bytes of a
// SHA-256) is still read.
constexpr uint32_t kVersion = 2;
constexpr uint32_t kSha256Version = 1;
constexpr uint64_t kHeaderSize = 128;
constexpr uint64_t kStatsHeaderSize = 56;
constexpr uint64_t kChecksumSize = 8;
constexpr uint32_t kExternalStatistics = 1;  // flag: scores with statistics given to use_statistics

// Header fields of the index file.
enum IndexField : size_t {
  kVersionAt = 8,
  kHeaderSizeAt = 12,
  kFileSizeAt = 16,
  kK1At = 24,
  kBAt = 28,
  kDeltaAt = 32,
  kFlagsAt = 36,
  kNumDocsAt = 40,
  kNumTermsAt = 48,
  kTermBytesAt = 56,
  kPostingsBytesAt = 64,
  kTotalTokensAt = 72,
  kStatsDocsAt = 80,
  kStatsTokensAt = 88,
  kStatsVocabAt = 96,
  kReservedAt = 104,
};

// Header fields of the statistics state.
enum StatsField : size_t {
  kStatsReservedAt = 12,
  kStatsSizeAt = 16,
  kStatsNumDocsAt = 24,
  kStatsTotalTokensAt = 32,
  kStatsNumTermsAt = 40,
  kStatsTermBytesAt = 48,
};

uint64_t pad8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

template <class T>
void put(uint8_t* out, size_t at, T value) {
  std::memcpy(out + at, &value, sizeof value);
}
template <class T>
T get(const uint8_t* in, size_t at) {
  T value;
  std::memcpy(&value, in + at, sizeof value);
  return value;
}

// The checksum of version 2: the data cut into chunks of kChecksumChunk bytes (the last
// one shorter), each hashed with hash_bytes_seeded under kChecksumSeed + its index, and
// the chunks' hashes (as little-endian u64) hashed under kChecksumSeed ^ the data's size.
// The hash reads 16 bytes per multiplication, several times faster than SHA-256 even on
// the processor's SHA instructions, and chunks let a writer compute it while streaming.
constexpr size_t kChecksumChunk = size_t{1} << 20;
constexpr uint64_t kChecksumSeed = 0x6d6e626d32357631ull;

size_t checksum_chunks(size_t size) { return std::max<size_t>(1, (size + kChecksumChunk - 1) / kChecksumChunk); }

uint64_t chunk_checksum(const uint8_t* data, size_t size, size_t index) {
  return hash_bytes_seeded(std::string_view(reinterpret_cast<const char*>(data), size), kChecksumSeed + index);
}

// The hash of chunk `index` of the `size` bytes at `data`.
uint64_t nth_chunk_checksum(const uint8_t* data, size_t size, size_t index) {
  size_t at = index * kChecksumChunk;
  return chunk_checksum(data + at, std::min(kChecksumChunk, size - at), index);
}

// The checksum of `size` bytes from its chunks' hashes (little-endian in memory, as the
// format is).
uint64_t combine_checksum(const std::vector<uint64_t>& chunks, uint64_t size) {
  std::string_view hashes(reinterpret_cast<const char*>(chunks.data()), 8 * chunks.size());
  return hash_bytes_seeded(hashes, kChecksumSeed ^ size);
}

class Checksum {
 public:
  void update(const uint8_t* data, size_t size) {
    size_ += size;
    while (size > 0) {
      if (pending_.empty() && size >= kChecksumChunk) {
        add_chunk(data, kChecksumChunk);
        data += kChecksumChunk;
        size -= kChecksumChunk;
        continue;
      }
      size_t take = std::min(size, kChecksumChunk - pending_.size());
      pending_.insert(pending_.end(), data, data + take);
      data += take;
      size -= take;
      if (pending_.size() == kChecksumChunk) {
        add_chunk(pending_.data(), pending_.size());
        pending_.clear();
      }
    }
  }

  uint64_t finish() {
    if (!pending_.empty() || chunks_.empty()) add_chunk(pending_.data(), pending_.size());
    return combine_checksum(chunks_, size_);
  }

 private:
  void add_chunk(const uint8_t* data, size_t size) { chunks_.push_back(chunk_checksum(data, size, chunks_.size())); }

  uint64_t size_ = 0;
  std::vector<uint8_t> pending_;
  std::vector<uint64_t> chunks_;
};

uint64_t checksum(const uint8_t* data, size_t size) {
  std::vector<uint64_t> chunks(checksum_chunks(size));
  for (size_t i = 0; i < chunks.size(); ++i) chunks[i] = nth_chunk_checksum(data, size, i);
  return combine_checksum(chunks, size);
}

// Version 1: the first 8 bytes of the SHA-256 of the data, read as a little-endian u64.
uint64_t sha256_checksum(const uint8_t* data, size_t size) {
  sha256::Digest digest = sha256::digest(std::string_view(reinterpret_cast<const char*>(data), size));
  uint64_t sum = 0;
  for (int i = 7; i >= 0; --i) sum = (sum << 8) | digest[static_cast<size_t>(i)];
  return sum;
}

std::string with_source(std::string_view source, std::string message) {
  return source.empty() ? message : std::string(source) + ": " + message;
}

// The checks every state shares before its checksum: `what` names the kind of data in
// messages. Returns the format version.
Result<uint32_t> check_envelope_fields(std::span<const uint8_t> data, const char (&magic)[8], uint64_t header_size,
                                       const char* what, std::string_view source) {
  auto fail = [&](std::string message) { return make_error(ErrorKind::ValueError, with_source(source, message)); };
  if (data.empty()) return fail(std::string(source.empty() ? "the data" : "the file") + " is empty, not a " + what);
  if (std::memcmp(data.data(), magic, std::min<size_t>(data.size(), sizeof magic)) != 0) {
    return fail(std::string("not a ") + what + " (unknown magic bytes)");
  }
  if (data.size() < header_size) {
    return fail("truncated: " + std::to_string(data.size()) + " bytes, shorter than the " +
                std::to_string(header_size) + "-byte header");
  }
  uint32_t version = get<uint32_t>(data.data(), kVersionAt);
  if (version > kVersion) {
    return fail("format version " + std::to_string(version) + " is newer than the supported version " +
                std::to_string(kVersion));
  }
  if (version != kVersion && version != kSha256Version) {
    return fail("unsupported format version " + std::to_string(version));
  }
  uint64_t declared = get<uint64_t>(data.data(), kFileSizeAt);
  if (data.size() < declared) {
    return fail("truncated: " + std::to_string(data.size()) + " bytes, the header declares " +
                std::to_string(declared));
  }
  if (data.size() > declared) {
    return fail("trailing data: " + std::to_string(data.size()) + " bytes, the header declares " +
                std::to_string(declared));
  }
  return version;
}

// Whether the checksum at the end of checked envelope fields matches `expected`.
Status check_checksum(std::span<const uint8_t> data, uint64_t expected, std::string_view source) {
  if (get<uint64_t>(data.data(), data.size() - kChecksumSize) == expected) return ok_status();
  return make_error(ErrorKind::ValueError, with_source(source, "checksum mismatch: the data is corrupted"));
}

uint64_t expected_checksum(std::span<const uint8_t> data, uint32_t version) {
  size_t summed = data.size() - kChecksumSize;
  return version == kSha256Version ? sha256_checksum(data.data(), summed) : checksum(data.data(), summed);
}

// The envelope fields, then the checksum.
Status check_envelope(std::span<const uint8_t> data, const char (&magic)[8], uint64_t header_size, const char* what,
                      std::string_view source) {
  uint32_t version = MN_TRY(check_envelope_fields(data, magic, header_size, what, source));
  return check_checksum(data, expected_checksum(data, version), source);
}

bool all_zero(const uint8_t* begin, const uint8_t* end) {
  return std::all_of(begin, end, [](uint8_t b) { return b == 0; });
}

bool valid_utf8(std::string_view bytes) {
  unicode::Utf8Validator validator;
  return validator.feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) && validator.complete();
}

// Term ends strictly increasing from 0 to `total` (every term non-empty).
bool valid_ends(std::span<const uint64_t> ends, uint64_t total) {
  uint64_t previous = 0;
  for (uint64_t end : ends) {
    if (end <= previous) return false;
    previous = end;
  }
  return previous == total;
}

// ---------------------------------------------------------------------------------------
// Reading the index

// What checking a term costs beside its postings, in postings bytes: half the terms of a
// code corpus are in one document, and their fixed cost would otherwise make the ranges
// of rare terms (the last ones) take longer than the others. Measured on code corpora.
constexpr uint64_t kCheckBytesPerTerm = 4;

class IndexReader {
 public:
  IndexReader(Buffer data, std::string_view source) : source_(source) { index_->corpus.storage = std::move(data); }

  Result<std::unique_ptr<Index>> read() {
    const Buffer& storage = index_->corpus.storage;
    std::span<const uint8_t> data(storage.data(), storage.size());
    version_ = MN_TRY(check_envelope_fields(data, kIndexMagic, kHeaderSize, "BM25Engine index", source_));
    // The checks below are safe on any bytes (a crafted file can carry a valid checksum),
    // so the checksum is computed on the pool beside the postings pass; its verdict still
    // comes first.
    Status structure = check_header();
    if (structure.ok()) structure = check_sections();
    if (structure.ok()) structure = check_postings();
    MN_TRY(check_checksum(data, checksum_ ? *checksum_ : expected_checksum(data, version_), source_));
    MN_TRY(structure);
    return std::move(index_);
  }

 private:
  Error corrupted(const std::string& what) const {
    return make_error(ErrorKind::ValueError, with_source(source_, "corrupted: " + what));
  }
  const uint8_t* base() const { return index_->corpus.storage.data(); }
  uint64_t field(size_t at) const { return get<uint64_t>(base(), at); }

  Status check_header() {
    const uint8_t* h = base();
    uint64_t size = index_->corpus.storage.size();
    if (get<uint32_t>(h, kHeaderSizeAt) != kHeaderSize) return corrupted("unexpected header size");
    uint32_t flags = get<uint32_t>(h, kFlagsAt);
    if (flags & ~kExternalStatistics) return corrupted("unknown flags");
    if (!all_zero(h + kReservedAt, h + kHeaderSize)) return corrupted("reserved header bytes are not zero");
    external_ = flags & kExternalStatistics;
    num_docs_ = field(kNumDocsAt);
    num_terms_ = field(kNumTermsAt);
    term_bytes_ = field(kTermBytesAt);
    postings_bytes_ = field(kPostingsBytesAt);
    // Bounded by the size first, so that the layout arithmetic cannot overflow.
    if (num_docs_ > UINT32_MAX || num_docs_ > size / 4 || num_terms_ > UINT32_MAX || num_terms_ > size / 8 ||
        term_bytes_ > size || postings_bytes_ > size) {
      return corrupted("section sizes do not fit the file");
    }
    layout_ = Layout::of(num_docs_, num_terms_, term_bytes_, postings_bytes_, kHeaderSize);
    uint64_t expected = layout_.end + (external_ ? 8 * num_terms_ : 0) + kChecksumSize;
    if (expected != size) return corrupted("section sizes do not add up to the file size");
    Corpus& c = index_->corpus;
    c.num_docs = num_docs_;
    c.total_tokens = field(kTotalTokensAt);
    params_ = {get<float>(h, kK1At), get<float>(h, kBAt), get<float>(h, kDeltaAt)};
    return ok_status();
  }

  Status check_sections() {
    Corpus& c = index_->corpus;
    c.view_sections(layout_, num_terms_, term_bytes_, postings_bytes_);
    const uint8_t* h = base();
    if (!all_zero(h + layout_.doc_lengths + 4 * num_docs_, h + layout_.term_ends) ||
        !all_zero(h + layout_.term_bytes + term_bytes_, h + layout_.doc_freqs) ||
        !all_zero(h + layout_.doc_freqs + 4 * num_terms_, h + layout_.postings_ends) ||
        !all_zero(h + layout_.postings + postings_bytes_, h + layout_.end)) {
      return corrupted("padding bytes are not zero");
    }
    uint64_t total = 0;
    for (uint32_t length : c.doc_lengths) total += length;
    if (total != c.total_tokens) return corrupted("the document lengths do not add up to the token count");
    if (!valid_ends(c.term_ends, term_bytes_)) return corrupted("term boundaries out of order");
    for (uint32_t df : c.doc_freqs) {
      if (df == 0 || df > num_docs_) return corrupted("a document frequency is out of range");
    }
    if (!valid_ends(c.postings_ends, postings_bytes_)) return corrupted("postings boundaries out of order");
    if (!c.size_blocks()) return corrupted("too many postings");

    uint64_t stats_docs = field(kStatsDocsAt), stats_tokens = field(kStatsTokensAt), stats_vocab = field(kStatsVocabAt);
    std::vector<uint64_t> doc_freqs;
    if (external_) {
      if (stats_docs < num_docs_ || stats_tokens < c.total_tokens || stats_vocab < num_terms_) {
        return corrupted("the statistics in use do not include the corpus");
      }
      const uint8_t* at = h + layout_.end;
      doc_freqs.resize(num_terms_);
      std::memcpy(doc_freqs.data(), at, 8 * num_terms_);
      for (size_t t = 0; t < num_terms_; ++t) {
        if (doc_freqs[t] < c.doc_freqs[t] || doc_freqs[t] > stats_docs) {
          return corrupted("a document frequency of the statistics in use is out of range");
        }
      }
    } else {
      if (stats_docs || stats_tokens || stats_vocab) return corrupted("statistics in use without their flag");
      stats_docs = num_docs_;
      stats_tokens = c.total_tokens;
      stats_vocab = num_terms_;
    }
    // The idf values are left to the postings pass.
    index_->scoring = scoring_frame(c, params_, external_, stats_docs, stats_tokens, stats_vocab, std::move(doc_freqs));
    return ok_status();
  }

  // Decodes every posting on the pool, each range of terms with its own per-document sums
  // of term frequencies, which must come to the documents' lengths; a range sets its terms'
  // idf first. Beside them, tasks that need nothing of the postings: the table of the
  // terms (with their UTF-8 check) and the checksum's chunks. So that the threads end
  // together, the tasks are handed out longest first: the table, then the ranges, which
  // are several per thread and of about equal cost, then the chunks.
  Status check_postings() {
    Corpus& c = index_->corpus;
    Scoring& s = index_->scoring;
    size_t workers = pool::worker_count();
    size_t parts = std::max<size_t>(1, std::min<size_t>(workers > 1 ? 4 * workers : 1, num_terms_));
    std::vector<uint32_t> ranges = term_ranges(c, parts, kCheckBytesPerTerm);
    std::vector<std::vector<uint64_t>> sums(parts);
    std::vector<char> ok(parts, 1);
    bool utf8 = true, repeated_term = false;
    const Buffer& storage = c.storage;
    size_t summed = storage.size() - kChecksumSize;
    std::vector<uint64_t> chunks(version_ == kVersion ? checksum_chunks(summed) : 0);
    bool single_by_norm = single_weights_fall_with_norm(s);
    auto run = [&](size_t task) {
      if (task == 0) {
        utf8 = valid_utf8(c.term_bytes);
        repeated_term = c.terms.build(c.term_ends, c.term_bytes.data()).has_value();
      } else if (task > parts) {
        chunks[task - 1 - parts] = nth_chunk_checksum(storage.data(), summed, task - 1 - parts);
      } else {
        size_t r = task - 1;
        sums[r].assign(num_docs_, 0);
        uint64_t* range_sums = sums[r].data();
        bool range_ok = true;  // kept here: the ranges' flags share a cache line
        set_idf(c, s, ranges[r], ranges[r + 1]);
        for (uint32_t t = ranges[r]; t < ranges[r + 1] && range_ok; ++t) {
          range_ok = check_term_postings(c, s, t, range_sums, single_by_norm);
        }
        ok[r] = range_ok;
      }
    };
    pool::parallel_for_each(1 + chunks.size() + parts, [&](size_t begin, size_t end) {
      for (size_t task = begin; task < end; ++task) run(task);
    });
    if (!chunks.empty()) checksum_ = combine_checksum(chunks, summed);
    if (!utf8) return corrupted("a term is not valid UTF-8");
    if (repeated_term) return corrupted("a term appears twice");
    if (std::find(ok.begin(), ok.end(), 0) != ok.end()) return corrupted("malformed postings");
    for (size_t d = 0; d < num_docs_; ++d) {
      uint64_t total = 0;
      for (const std::vector<uint64_t>& part : sums) total += part[d];
      if (total != c.doc_lengths[d]) return corrupted("postings do not match the document lengths");
    }
    return ok_status();
  }

  std::string_view source_;
  uint32_t version_ = 0;
  std::optional<uint64_t> checksum_;  // of the current version, when the postings pass computed it
  std::unique_ptr<Index> index_ = std::make_unique<Index>();
  Params params_{};
  bool external_ = false;
  uint64_t num_docs_ = 0, num_terms_ = 0, term_bytes_ = 0, postings_bytes_ = 0;
  Layout layout_{};
};

// ---------------------------------------------------------------------------------------
// Files

std::string quoted_path(const std::string& path) { return "'" + path + "'"; }

Error os_error(int code, const std::string& path) {
  std::string message = "[Errno " + std::to_string(code) + "] " + os_error_description(code) + ": " + quoted_path(path);
  return make_error(code == ENOENT ? ErrorKind::FileNotFoundError : ErrorKind::IOError, message);
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() { close(); }
  int get() const { return fd_; }
  int close() { return fd_ < 0 ? 0 : file_io::close_file(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

Status write_all(int fd, const uint8_t* data, size_t size, const std::string& path) {
  while (size > 0) {
    int64_t n = file_io::write_some(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno, path);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return ok_status();
}

// Reads a regular file whole.
Result<Buffer> read_file(const std::string& path) {
  Fd fd(file_io::open_for_reading(path));
  if (fd.get() < 0) return os_error(errno, path);
  file_io::Status info;
  if (!file_io::status_of(fd.get(), info)) return os_error(errno, path);
  if (info.kind == file_io::Kind::Directory) return os_error(EISDIR, path);
  if (info.kind != file_io::Kind::Regular) return make_error(ErrorKind::ValueError, path + ": not a regular file");
  Buffer data = Buffer::allocate(static_cast<size_t>(info.size));
  size_t got = 0;
  while (got < data.size()) {
    int64_t n = file_io::read_some(fd.get(), data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno, path);
    }
    if (n == 0) break;  // shrank while being read: the checks see a truncated file
    got += static_cast<size_t>(n);
  }
  data.shrink(got);
  return data;
}

struct Temporary {
  Fd fd;
  std::string name;
};

// A new file beside `path` that no one else has opened: its name has a random suffix.
Result<Temporary> create_temporary(const std::string& path) {
  std::random_device random;
  for (int attempt = 0;; ++attempt) {
    char suffix[32];
    snprintf(suffix, sizeof suffix, ".tmp-%08x%08x", random(), random());
    std::string name = path + suffix;
    int fd = file_io::create_new(name);
    if (fd >= 0) return Temporary{Fd(fd), std::move(name)};
    if (errno != EEXIST || attempt >= 16) return os_error(errno, path);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The index as bytes

size_t serialized_size(const Index& index) {
  const Corpus& c = index.corpus;
  Layout layout = Layout::of(c.num_docs, c.num_terms(), c.term_bytes.size(), c.postings.size(), kHeaderSize);
  return layout.end + (index.scoring.external ? 8 * c.num_terms() : 0) + kChecksumSize;
}

namespace {

void fill_header(const Index& index, uint8_t* out) {
  const Corpus& c = index.corpus;
  const Scoring& s = index.scoring;
  std::memset(out, 0, kHeaderSize);
  std::memcpy(out, kIndexMagic, sizeof kIndexMagic);
  put<uint32_t>(out, kVersionAt, kVersion);
  put<uint32_t>(out, kHeaderSizeAt, kHeaderSize);
  put<uint64_t>(out, kFileSizeAt, serialized_size(index));
  put<float>(out, kK1At, s.params.k1);
  put<float>(out, kBAt, s.params.b);
  put<float>(out, kDeltaAt, s.params.delta);
  put<uint32_t>(out, kFlagsAt, s.external ? kExternalStatistics : 0);
  put<uint64_t>(out, kNumDocsAt, c.num_docs);
  put<uint64_t>(out, kNumTermsAt, c.num_terms());
  put<uint64_t>(out, kTermBytesAt, c.term_bytes.size());
  put<uint64_t>(out, kPostingsBytesAt, c.postings.size());
  put<uint64_t>(out, kTotalTokensAt, c.total_tokens);
  if (s.external) {
    put<uint64_t>(out, kStatsDocsAt, s.num_docs);
    put<uint64_t>(out, kStatsTokensAt, s.total_tokens);
    put<uint64_t>(out, kStatsVocabAt, s.vocab_size);
  }
}

// Calls piece(bytes, size) for each part of the file before its checksum, in order. The
// corpus keeps its sections exactly as the file lays them out.
template <class Piece>
void for_each_piece(const Index& index, Piece&& piece) {
  uint8_t header[kHeaderSize];
  fill_header(index, header);
  piece(header, kHeaderSize);
  const std::span<const uint8_t> sections = index.corpus.sections;
  if (!sections.empty()) piece(sections.data(), sections.size());
  const std::vector<uint64_t>& doc_freqs = index.scoring.doc_freqs;
  if (index.scoring.external && !doc_freqs.empty()) {
    piece(reinterpret_cast<const uint8_t*>(doc_freqs.data()), 8 * doc_freqs.size());
  }
}

}  // namespace

void serialize(const Index& index, uint8_t* out) {
  size_t at = 0;
  for_each_piece(index, [&](const uint8_t* bytes, size_t size) {
    std::memcpy(out + at, bytes, size);
    at += size;
  });
  put<uint64_t>(out, at, checksum(out, at));
}

Result<std::unique_ptr<Index>> parse_index(Buffer data, std::string_view source) {
  return IndexReader(std::move(data), source).read();
}

Status Engine::save(const std::string& path) const {
  if (path.find('\0') != std::string::npos) return make_error(ErrorKind::ValueError, "embedded null byte");
  Temporary file = MN_TRY(create_temporary(path));
  Fd& fd = file.fd;
  const std::string& temporary = file.name;
  // Written piece by piece, the checksum computed on the way: no copy of the index.
  Checksum checksum;
  Status written = ok_status();
  for_each_piece(*index_, [&](const uint8_t* bytes, size_t size) {
    checksum.update(bytes, size);
    if (written.ok()) written = write_all(fd.get(), bytes, size, temporary);
  });
  uint64_t sum = checksum.finish();
  if (written.ok()) written = write_all(fd.get(), reinterpret_cast<const uint8_t*>(&sum), sizeof sum, temporary);
  if (written.ok() && file_io::flush_to_disk(fd.get()) != 0) written = os_error(errno, temporary);
  if (fd.close() != 0 && written.ok()) written = os_error(errno, temporary);
  if (written.ok() && file_io::replace(temporary, path) != 0) written = os_error(errno, path);
  if (!written.ok()) {
    file_io::remove_file(temporary);
    return written;
  }
  // The rename itself reaches the disk with the directory.
  file_io::flush_directory_of(path);
  return ok_status();
}

Status Engine::load(const std::string& path) {
  if (path.find('\0') != std::string::npos) return make_error(ErrorKind::ValueError, "embedded null byte");
  Buffer data = MN_TRY(read_file(path));
  index_ = MN_TRY(parse_index(std::move(data), path));
  return ok_status();
}

// ---------------------------------------------------------------------------------------
// Corpus statistics as bytes

size_t CorpusStatistics::serialized_size() const {
  return kStatsHeaderSize + 8 * terms.size() + pad8(terms.bytes().size()) + 8 * terms.size() + kChecksumSize;
}

void CorpusStatistics::serialize(uint8_t* out) const {
  size_t size = serialized_size();
  std::memset(out, 0, size);
  std::memcpy(out, kStatsMagic, sizeof kStatsMagic);
  put<uint32_t>(out, kVersionAt, kVersion);
  put<uint64_t>(out, kStatsSizeAt, size);
  put<uint64_t>(out, kStatsNumDocsAt, num_docs);
  put<uint64_t>(out, kStatsTotalTokensAt, total_tokens);
  put<uint64_t>(out, kStatsNumTermsAt, terms.size());
  put<uint64_t>(out, kStatsTermBytesAt, terms.bytes().size());
  uint8_t* at = out + kStatsHeaderSize;
  std::memcpy(at, terms.ends().data(), 8 * terms.size());
  at += 8 * terms.size();
  std::memcpy(at, terms.bytes().data(), terms.bytes().size());
  at += pad8(terms.bytes().size());
  std::memcpy(at, doc_freqs.data(), 8 * doc_freqs.size());
  put<uint64_t>(out, size - kChecksumSize, checksum(out, size - kChecksumSize));
}

Result<CorpusStatistics> CorpusStatistics::parse(std::span<const uint8_t> data) {
  MN_TRY(check_envelope(data, kStatsMagic, kStatsHeaderSize, "CorpusStats state", {}));
  auto corrupted = [](const char* what) {
    return make_error(ErrorKind::ValueError, std::string("corrupted: ") + what);
  };
  const uint8_t* h = data.data();
  uint64_t size = data.size();
  uint64_t num_terms = get<uint64_t>(h, kStatsNumTermsAt), term_bytes = get<uint64_t>(h, kStatsTermBytesAt);
  if (get<uint32_t>(h, kStatsReservedAt) != 0) return corrupted("reserved header bytes are not zero");
  if (num_terms > size / 16 || term_bytes > size ||
      kStatsHeaderSize + 16 * num_terms + pad8(term_bytes) + kChecksumSize != size) {
    return corrupted("section sizes do not add up to the size");
  }
  std::vector<uint64_t> ends(num_terms), doc_freqs(num_terms);
  const uint8_t* at = h + kStatsHeaderSize;
  std::memcpy(ends.data(), at, 8 * num_terms);
  std::string_view bytes(reinterpret_cast<const char*>(at + 8 * num_terms), term_bytes);
  const uint8_t* padding = at + 8 * num_terms + term_bytes;
  std::memcpy(doc_freqs.data(), at + 8 * num_terms + pad8(term_bytes), 8 * num_terms);
  if (!all_zero(padding, at + 8 * num_terms + pad8(term_bytes))) return corrupted("padding bytes are not zero");
  if (!valid_ends(ends, term_bytes)) return corrupted("term boundaries out of order");
  if (!valid_utf8(bytes)) return corrupted("a term is not valid UTF-8");

  CorpusStatistics out;
  out.num_docs = get<uint64_t>(h, kStatsNumDocsAt);
  out.total_tokens = get<uint64_t>(h, kStatsTotalTokensAt);
  out.terms.reserve(num_terms, term_bytes);
  uint64_t begin = 0;
  for (uint64_t t = 0; t < num_terms; ++t) {
    if (doc_freqs[t] == 0 || doc_freqs[t] > out.num_docs) return corrupted("a document frequency is out of range");
    std::string_view term = bytes.substr(begin, ends[t] - begin);
    begin = ends[t];
    bool added;
    out.terms.intern(term, TermTable::hash(term), added);
    if (!added) return corrupted("a term appears twice");
  }
  out.doc_freqs = std::move(doc_freqs);
  return out;
}

}  // namespace mn::bm25
