// Python entry points of the worker pool's thread count.

#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>

#include "binder.h"
#include "entries.h"
#include "pool.h"

namespace mn {
namespace {

using SetThreadCount = Entry<"set_thread_count", Param<"count", kind::Optional<kind::UInt>>>;
using GetThreadCount = Entry<"get_thread_count">;

// Validates before touching the pool: a count of 0 or above the pool's limit gives a ValueError
// and leaves the current cap unchanged, while 1 through 1024 or None pass on.
PyObject* set_thread_count(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return SetThreadCount::call(args, nargs, kwnames, [](std::optional<uint64_t> count) -> Result<None> {
    // Fails the build if the pool's limit changes, so the hard-coded 1024 in the message below
    // cannot drift from it.
    static_assert(pool::kMaxThreadCount == 1024, "the message names the limit");
    if (count && (*count == 0 || *count > pool::kMaxThreadCount)) {
      return make_error(ErrorKind::ValueError, "count must be between 1 and 1024, or None");
    }
    // None is passed on as 0; for example, count=8 passes 8.
    pool::set_thread_count(count.value_or(0));
    return None{};
  });
}

PyObject* get_thread_count(PyObject*, PyObject*) {
  // The pool's count becomes a new Python int, whose reference `release` hands to the interpreter.
  return fault_barrier([] { return to_python(static_cast<uint64_t>(pool::thread_count())).release(); });
}

}  // namespace

std::span<PyMethodDef> entries::thread_functions() {
  // Static, because module registration passes the address of each entry to the function objects
  // it creates, so these entries must outlive this call.
  static PyMethodDef defs[] = {
      function_def<SetThreadCount, set_thread_count>(
          "Cap the threads that one call's parallel work runs on at once.\n"
          "\n"
          "The cap holds for the whole process (and a child forked from it) until it is set\n"
          "again; None restores the default, one thread per logical processor that the\n"
          "process may run on. The calling thread counts as one of them where it takes part;\n"
          "while work that answers Ctrl-C runs on pool threads, it only waits beside them.\n"
          "With 1, all work runs on the calling thread."),
      noargs_method_def<GetThreadCount, get_thread_count>(
          "Number of threads that one call's parallel work runs on at once."),
  };
  return defs;
}

}  // namespace mn
