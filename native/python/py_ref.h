// Ownership of Python references as a type. An owned reference (`Ref`) releases itself;
// a borrowed pointer stays a plain `PyObject*` and is never released by this code.
// Every function here must be called with the interpreter lock held.
#pragma once

#include <Python.h>

#include <utility>

namespace mn {

class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (may be NULL).
  static Ref steal(PyObject* obj) { return Ref(obj); }
  // Adds a reference to a borrowed object.
  static Ref borrow(PyObject* obj) {
    Py_XINCREF(obj);
    return Ref(obj);
  }

  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(obj_);
      obj_ = std::exchange(other.obj_, nullptr);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(obj_); }

  PyObject* get() const { return obj_; }
  explicit operator bool() const { return obj_ != nullptr; }
  // Hands the reference to the caller (for example to return it to the interpreter).
  PyObject* release() { return std::exchange(obj_, nullptr); }

 private:
  explicit Ref(PyObject* obj) : obj_(obj) {}
  PyObject* obj_ = nullptr;
};

// The cyclic garbage collector paused while a large result of fresh containers is built.
// Each few hundred new lists or tuples start a collection that traverses every young
// container and each of its items, again and again as the result grows, although nothing
// being built can be garbage yet. No Python code runs meanwhile (the interpreter lock is
// held throughout), so nobody else sees the pause; the collector's earlier state comes
// back at the end, and the next allocation starts the one collection that is due.
class GcPause {
 public:
  GcPause() : was_enabled_(PyGC_Disable() != 0) {}
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  bool was_enabled_;
};

}  // namespace mn
