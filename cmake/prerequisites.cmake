# What a build needs besides the sources, each checked up front with a message that names
# what is missing and how to install it; and the flags of the toolchain in use.

# --- The compiler ------------------------------------------------------------------------
# cl.exe lacks the GNU extensions the sources use (statement expressions, vector
# built-ins); clang-cl, the Clang that Visual Studio ships, has them.
if(CMAKE_CXX_COMPILER_ID STREQUAL "MSVC")
  message(FATAL_ERROR "Microsoft's cl compiler cannot build this module. Use clang-cl: install the \"C++ Clang "
                      "tools for Windows\" component of Visual Studio 2022, then configure with "
                      "CC=clang-cl CXX=clang-cl and the Ninja generator.")
endif()

# The C++20 the sources rely on, tried on a small program: a compiler that only accepts
# -std=c++20 (GCC 10, for one) fails here rather than deep inside the build.
include(CheckCXXSourceCompiles)
check_cxx_source_compiles([[
#include <bit>
#include <concepts>
#include <cstddef>
#include <span>
template <std::size_t N> struct Text {
  char chars[N] = {};
  constexpr Text(const char (&text)[N]) { for (std::size_t i = 0; i < N; ++i) chars[i] = text[i]; }
};
template <Text Name> struct Named { static constexpr const char* name = Name.chars; };
template <std::integral T> T twice(T v) { return v + v; }
int main() {
  int values[2] = {1, 2};
  std::span<const int> view(values);
  return std::bit_cast<int>(0.0f) + twice(static_cast<int>(view.size())) - 4 + (Named<"x">::name[0] == 'x' ? 0 : 1);
}
]] MORVANE_COMPILER_HAS_CXX20)
if(NOT MORVANE_COMPILER_HAS_CXX20)
  message(FATAL_ERROR "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} (${CMAKE_CXX_COMPILER}) cannot compile "
                      "the C++20 this module is written in. Install GCC 11 or newer or Clang 14 or newer "
                      "(Debian/Ubuntu: apt-get install g++; Fedora: dnf install gcc-c++; macOS: "
                      "xcode-select --install) and point CXX at it.")
endif()

# --- The interpreter's development files --------------------------------------------------
find_package(Python 3.10 COMPONENTS Interpreter Development.SABIModule)
if(NOT Python_Development.SABIModule_FOUND)
  message(FATAL_ERROR "The development files of Python 3.10 or newer (Python.h, and python3.lib on Windows) were "
                      "not found for ${Python_EXECUTABLE}. Install them (Debian/Ubuntu: apt-get install "
                      "python3-dev; Fedora: dnf install python3-devel; the python.org installers and Homebrew "
                      "include them), or set Python_EXECUTABLE to an interpreter that has them.")
endif()
find_package(Threads REQUIRED)

# --- Flags ----------------------------------------------------------------------------------
# Results must follow the written order of single-precision operations exactly.
if(CMAKE_CXX_COMPILER_FRONTEND_VARIANT STREQUAL "MSVC")
  add_compile_options(/fp:precise "$<$<COMPILE_LANGUAGE:C,CXX>:/clang:-ffp-contract=off>")
  set(MORVANE_CXX_OPTIONS /O2 /W3)
  set(MORVANE_C_OPTIONS /O2 /w)
else()
  add_compile_options(-ffp-contract=off -fno-fast-math)
  set(MORVANE_CXX_OPTIONS -O3 -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
  set(MORVANE_C_OPTIONS -O2 -w)
endif()

# Only the init function leaves the module, and the C++ runtime travels inside it, each
# in the way the linker at hand offers: a version script and a static runtime for GNU ld
# and LLVM's lld, an export list for Apple's linker; on Windows only functions marked
# for export (the init function) leave a DLL, and the runtime is the interpreter's own.
include(CheckLinkerFlag)
set(MORVANE_MODULE_LINK_OPTIONS)
if(APPLE)
  list(APPEND MORVANE_MODULE_LINK_OPTIONS "LINKER:-exported_symbol,_PyInit_morvane_native" "LINKER:-dead_strip")
elseif(NOT WIN32)
  set(_exports "${CMAKE_CURRENT_SOURCE_DIR}/native/python/exports.map")
  foreach(flag "LINKER:--version-script=${_exports}" "LINKER:--exclude-libs,ALL" "LINKER:--as-needed")
    string(MAKE_C_IDENTIFIER "MORVANE_LINKER_HAS_${flag}" _var)
    check_linker_flag(CXX "${flag}" ${_var})
    if(${_var})
      list(APPEND MORVANE_MODULE_LINK_OPTIONS "${flag}")
    endif()
  endforeach()
  if(NOT MORVANE_SANITIZE)
    foreach(flag -static-libstdc++ -static-libgcc)
      string(MAKE_C_IDENTIFIER "MORVANE_LINKER_HAS_${flag}" _var)
      check_linker_flag(CXX "${flag}" ${_var})
      if(${_var})
        list(APPEND MORVANE_MODULE_LINK_OPTIONS "${flag}")
      endif()
    endforeach()
  endif()
endif()
