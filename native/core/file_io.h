// The few file operations that saved indexes need, over POSIX descriptors or, on Windows,
// the C runtime's descriptors (binary mode, never inherited, wide-character paths from the
// UTF-8 the callers hold). Failures leave the reason in errno.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace mn::file_io {

enum class Kind { Regular, Directory, Other };

struct Status {
  Kind kind;
  uint64_t size;
};

#if defined(_WIN32)

namespace internal {

// The path as UTF-16; empty (with errno set) when it is not valid UTF-8.
inline std::wstring widen(const std::string& path) {
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()), nullptr, 0);
  if (n <= 0) {
    errno = EINVAL;
    return {};
  }
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()), wide.data(), n);
  return wide;
}

inline int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return EACCES;
    default:
      return EIO;
  }
}

}  // namespace internal

inline int open_for_reading(const std::string& path) {
  std::wstring wide = internal::widen(path);
  return wide.empty() ? -1 : _wopen(wide.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

// A new file, failing with EEXIST when one is there.
inline int create_new(const std::string& path) {
  std::wstring wide = internal::widen(path);
  if (wide.empty()) return -1;
  return _wopen(wide.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

inline bool status_of(int fd, Status& out) {
  struct _stat64 info;
  if (_fstat64(fd, &info) != 0) return false;
  bool directory = (info.st_mode & _S_IFMT) == _S_IFDIR, regular = (info.st_mode & _S_IFMT) == _S_IFREG;
  out = {regular ? Kind::Regular : directory ? Kind::Directory : Kind::Other, static_cast<uint64_t>(info.st_size)};
  return true;
}

inline int64_t read_some(int fd, void* data, size_t size) {
  return _read(fd, data, static_cast<unsigned>(size < (1u << 30) ? size : (1u << 30)));
}
inline int64_t write_some(int fd, const void* data, size_t size) {
  return _write(fd, data, static_cast<unsigned>(size < (1u << 30) ? size : (1u << 30)));
}
inline int close_file(int fd) { return _close(fd); }
inline int flush_to_disk(int fd) { return _commit(fd); }

// Puts `from` in the place of `to`, replacing a file there in one step.
inline int replace(const std::string& from, const std::string& to) {
  std::wstring wide_from = internal::widen(from), wide_to = internal::widen(to);
  if (wide_from.empty() || wide_to.empty()) return -1;
  if (MoveFileExW(wide_from.c_str(), wide_to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
  errno = internal::errno_of(GetLastError());
  return -1;
}

inline int remove_file(const std::string& path) {
  std::wstring wide = internal::widen(path);
  return wide.empty() ? -1 : _wunlink(wide.c_str());
}

// The file system records the rename itself (MOVEFILE_WRITE_THROUGH); nothing to flush.
inline void flush_directory_of(const std::string&) {}

#else

// O_NONBLOCK keeps a FIFO from blocking the open; only regular files are read after it.
inline int open_for_reading(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }

// A new file, failing with EEXIST when one is there.
inline int create_new(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

inline bool status_of(int fd, Status& out) {
  struct stat info;
  if (fstat(fd, &info) != 0) return false;
  out = {S_ISREG(info.st_mode)   ? Kind::Regular
         : S_ISDIR(info.st_mode) ? Kind::Directory
                                 : Kind::Other,
         static_cast<uint64_t>(info.st_size)};
  return true;
}

// At most 1 GiB per call: some systems refuse counts above INT_MAX.
inline int64_t read_some(int fd, void* data, size_t size) {
  return ::read(fd, data, size < (size_t{1} << 30) ? size : (size_t{1} << 30));
}
inline int64_t write_some(int fd, const void* data, size_t size) {
  return ::write(fd, data, size < (size_t{1} << 30) ? size : (size_t{1} << 30));
}
inline int close_file(int fd) { return ::close(fd); }
inline int flush_to_disk(int fd) { return ::fsync(fd); }

// Puts `from` in the place of `to`, replacing a file there in one step.
inline int replace(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()); }

inline int remove_file(const std::string& path) { return ::unlink(path.c_str()); }

// Flushes the directory holding `path`, so that a rename into it reaches the disk.
inline void flush_directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

#endif

}  // namespace mn::file_io
