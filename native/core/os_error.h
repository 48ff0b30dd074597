// The operating system's description of an error number, on every platform.
#pragma once

#include <string.h>

#include <string>

namespace mn {

namespace internal {
// The GNU strerror_r returns the text; the POSIX one (musl, macOS) fills the buffer and
// returns an error number. Overloading on the result type serves both.
[[maybe_unused]] inline const char* error_description(const char* returned, const char*) { return returned; }
[[maybe_unused]] inline const char* error_description(int returned, const char* buffer) {
  return returned == 0 ? buffer : "Unknown error";
}
}  // namespace internal

inline std::string os_error_description(int code) {
  char buffer[256] = {};
#if defined(_WIN32)
  return strerror_s(buffer, sizeof buffer, code) == 0 ? buffer : "Unknown error";
#else
  return internal::error_description(strerror_r(code, buffer, sizeof buffer), buffer);
#endif
}

}  // namespace mn
