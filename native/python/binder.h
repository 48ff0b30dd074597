// The boundary between Python and native code: one table-driven binder for every entry
// point, the argument conversion kinds, the result conversions and the fault barrier.
//
// An entry point is declared once, as a type: its name and, per parameter, its name, its
// conversion kind and (for an optional parameter) its default as Python source text. The
// binder's messages, the docstring's text signature and the default values all come from
// that declaration:
//
//   using ExtractCodeTokens = Entry<"extract_code_tokens", Param<"text", kind::String>>;
//   PyObject* extract_code_tokens(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
//     return ExtractCodeTokens::call(args, n, kw, [](std::string_view text) {
//       return tokenizer::extract_code_tokens(text);
//     });
//   }
//
// Binding, conversion (in parameter order, first failure wins) and result building all
// happen here, so every entry point reports the same messages. Bodies return a native
// value or a Result<value>; see `to_python` for the value kinds.
#pragma once

#include <Python.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "block_cache.h"
#include "error.h"
#include "interrupt.h"
#include "py_ref.h"

namespace mn {

// ---------------------------------------------------------------------------------------
// Binding

// What the binder needs of a declaration: the name shown in messages ("pagerank()"),
// the parameter names in order, and how many of them are required.
struct SignatureView {
  const char* name;
  const char* const* params;
  size_t count;
  size_t required;
};

// Binds fast-call arguments to parameter slots (borrowed references; NULL when absent).
// Returns false with a TypeError set on a binding error.
bool bind_fastcall(const SignatureView& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** slots);
// Binds constructor arguments (tuple and optional dict) to slots.
bool bind_tuple_dict(const SignatureView& sig, PyObject* args, PyObject* kwargs, PyObject** slots);

// ---------------------------------------------------------------------------------------
// Conversion kinds

// Keeps Python objects alive for the duration of one call, so that borrowed views into
// them (string bytes, array buffers) stay valid while the interpreter lock is released.
class CallScope {
 public:
  void keep(PyObject* obj) { kept_.push_back(Ref::borrow(obj)); }

  // Lends the call the objects that `argument`'s containers hold, without a reference
  // per object (the str IDs of ranked lists: tens of thousands per call, where taking and
  // dropping each reference cost a fourteenth of the call). They stay alive while the
  // containers stay as they are, that is, while no Python code runs. Two things could run
  // some: the collector, whose finalizers may run at any allocation, is paused until the
  // call ends; and before the binder converts a later argument whose conversion could
  // call into Python, `keep_all(*this, argument)` takes the references after all. A body
  // that reads lent objects keeps the interpreter lock throughout.
  void lend(PyObject* argument, void (*keep_all)(CallScope&, PyObject*)) {
    if (!collector_paused_) collector_paused_.emplace();
    if (lent_) keep_lent_(*this, lent_);  // one argument lends at a time
    lent_ = argument;
    keep_lent_ = keep_all;
  }

  // The binder's call before it converts `obj`, the next argument (null: not given).
  void before_converting(PyObject* obj) {
    if (lent_ && !converts_without_code(obj)) keep_lent_(*this, std::exchange(lent_, nullptr));
  }

 private:
  // Whether converting `obj` is sure to call no Python code: exact builtin scalars and
  // exact lists and tuples of them.
  static bool converts_without_code(PyObject* obj) {
    auto scalar = [](PyObject* o) {
      return o == Py_None || PyFloat_CheckExact(o) || PyLong_CheckExact(o) || PyBool_Check(o) ||
             PyUnicode_CheckExact(o);
    };
    if (obj == nullptr || scalar(obj)) return true;
    bool list = PyList_CheckExact(obj);
    if (!list && !PyTuple_CheckExact(obj)) return false;
    Py_ssize_t size = list ? PyList_Size(obj) : PyTuple_Size(obj);
    for (Py_ssize_t i = 0; i < size; ++i) {
      if (!scalar(list ? PyList_GetItem(obj, i) : PyTuple_GetItem(obj, i))) return false;
    }
    return true;
  }

  std::vector<Ref, CachingAllocator<Ref>> kept_;
  std::optional<GcPause> collector_paused_;  // ends before the kept references are dropped
  PyObject* lent_ = nullptr;
  void (*keep_lent_)(CallScope&, PyObject*) = nullptr;
};

// Builds the type-mismatch message "'T' object cannot be cast as 'U'".
std::string type_mismatch_message(PyObject* value, const char* target);
Error type_mismatch(PyObject* value, const char* target);
// The __qualname__ of a type, or "<failed to extract type name>".
std::string type_qualname(PyTypeObject* type);

// A string argument whose object is also kept, so that results can hand the caller's own
// str back instead of building an equal one. Native code reads only `text`.
struct StrArg {
  std::string_view text;
  PyObject* object;  // borrowed; kept alive by the call's CallScope
};

namespace kind {
struct String {
  using native = std::string_view;
};
struct StringObject {
  using native = StrArg;
};
struct UInt {
  using native = uint64_t;
};
struct Float {
  using native = double;
};
struct Single {
  using native = float;
};
struct Bool {
  using native = bool;
};
template <class K>
struct Optional {
  using native = std::optional<typename K::native>;
};
template <class K>
struct Sequence {
  using native = std::vector<typename K::native>;
};
template <class A, class B>
struct Pair {
  using native = std::pair<typename A::native, typename B::native>;
};
}  // namespace kind

// Converter<K>::convert(scope, obj) -> Result<K::native>. Families may add kinds by
// specialising Converter.
template <class K>
struct Converter;

Result<std::string_view> convert_string(CallScope& scope, PyObject* obj);
Result<uint64_t> convert_uint(PyObject* obj);
Result<double> convert_float(PyObject* obj);
Result<bool> convert_bool(PyObject* obj);
// Checks the sequence protocol; returns the size hint (0 if the length fails).
Result<size_t> sequence_size_hint(PyObject* obj);
// Calls visit(item) for each element in iteration order; stops at the first error.
template <class Visit>
Status for_each_item(PyObject* obj, Visit&& visit);
Status check_pair(PyObject* obj);

template <>
struct Converter<kind::String> {
  static Result<std::string_view> convert(CallScope& scope, PyObject* obj) { return convert_string(scope, obj); }
};
template <>
struct Converter<kind::StringObject> {
  static Result<StrArg> convert(CallScope& scope, PyObject* obj) {
    std::string_view text = MN_TRY(convert_string(scope, obj));
    return StrArg{text, obj};
  }
};
template <>
struct Converter<kind::UInt> {
  static Result<uint64_t> convert(CallScope&, PyObject* obj) { return convert_uint(obj); }
};
template <>
struct Converter<kind::Float> {
  static Result<double> convert(CallScope&, PyObject* obj) { return convert_float(obj); }
};
template <>
struct Converter<kind::Single> {
  static Result<float> convert(CallScope&, PyObject* obj) {
    double v = MN_TRY(convert_float(obj));
    return static_cast<float>(v);
  }
};
template <>
struct Converter<kind::Bool> {
  static Result<bool> convert(CallScope&, PyObject* obj) { return convert_bool(obj); }
};
template <class K>
struct Converter<kind::Optional<K>> {
  static Result<std::optional<typename K::native>> convert(CallScope& scope, PyObject* obj) {
    if (obj == nullptr || obj == Py_None) return std::optional<typename K::native>();
    auto value = MN_TRY(Converter<K>::convert(scope, obj));
    return std::optional<typename K::native>(std::move(value));
  }
};
template <class K>
struct Converter<kind::Sequence<K>> {
  static Result<std::vector<typename K::native>> convert(CallScope& scope, PyObject* obj) {
    size_t hint = MN_TRY(sequence_size_hint(obj));
    std::vector<typename K::native> out;
    out.reserve(hint);
    Status st = for_each_item(obj, [&](PyObject* item) -> Status {
      out.push_back(MN_TRY(Converter<K>::convert(scope, item)));
      return ok_status();
    });
    if (!st.ok()) return st.take_error();
    return out;
  }
};
template <class A, class B>
struct Converter<kind::Pair<A, B>> {
  static Result<std::pair<typename A::native, typename B::native>> convert(CallScope& scope, PyObject* obj) {
    MN_TRY(check_pair(obj));
    auto first = MN_TRY(Converter<A>::convert(scope, PyTuple_GetItem(obj, 0)));
    auto second = MN_TRY(Converter<B>::convert(scope, PyTuple_GetItem(obj, 1)));
    return std::pair<typename A::native, typename B::native>(std::move(first), std::move(second));
  }
};

template <class Visit>
Status for_each_item(PyObject* obj, Visit&& visit) {
  if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
    bool is_list = PyList_CheckExact(obj);
    // Re-read the size each time: element conversion may run Python code.
    for (Py_ssize_t i = 0;; ++i) {
      Py_ssize_t size = is_list ? PyList_Size(obj) : PyTuple_Size(obj);
      if (i >= size) break;
      Ref item = Ref::borrow(is_list ? PyList_GetItem(obj, i) : PyTuple_GetItem(obj, i));
      MN_TRY(visit(item.get()));
    }
    return ok_status();
  }
  Ref iter = Ref::steal(PyObject_GetIter(obj));
  if (!iter) return python_raised();
  while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
    MN_TRY(visit(item.get()));
  }
  if (PyErr_Occurred()) return python_raised();
  return ok_status();
}

// ---------------------------------------------------------------------------------------
// Results

// A Python object built by a body itself (for example a NumPy array).
struct PyResult {
  Ref object;
};
struct None {};

// A string-keyed map returned as a dict in the order of `items`.
template <class T>
struct StrMap {
  std::vector<std::pair<std::string, T>> items;
};

Ref to_python(None);
Ref to_python(bool v);
Ref to_python(unsigned long v);
Ref to_python(unsigned long long v);
Ref to_python(long v);
Ref to_python(long long v);
Ref to_python(int v);
Ref to_python(double v);
Ref to_python(float v);
Ref to_python(std::string_view v);
inline Ref to_python(const std::string& v) { return to_python(std::string_view(v)); }
inline Ref to_python(const char* v) { return to_python(std::string_view(v)); }
// The caller's own object when it is an exact str; a str subclass comes back as an equal
// exact str, as the result type says.
inline Ref to_python(const StrArg& v) {
  return PyUnicode_CheckExact(v.object) ? Ref::borrow(v.object) : to_python(v.text);
}
inline Ref to_python(PyResult&& v) { return std::move(v.object); }
inline Ref to_python(PyResult& v) { return std::move(v.object); }

template <class T>
Ref to_python(const std::vector<T>& v);
template <class T>
Ref to_python(const std::optional<T>& v);
template <class... T>
Ref to_python(const std::tuple<T...>& v);
template <class A, class B>
Ref to_python(const std::pair<A, B>& v);
template <class T>
Ref to_python(const StrMap<T>& v);

template <class T>
Ref to_python(const std::vector<T>& v) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
  if (!list) return list;
  for (size_t i = 0; i < v.size(); ++i) {
    Ref item = to_python(v[i]);
    if (!item) return Ref();
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

template <class T>
Ref to_python(const std::optional<T>& v) {
  if (!v) return to_python(None{});
  return to_python(*v);
}

template <class... T>
Ref to_python(const std::tuple<T...>& v) {
  Ref tuple = Ref::steal(PyTuple_New(sizeof...(T)));
  if (!tuple) return tuple;
  bool ok = true;
  Py_ssize_t index = 0;
  std::apply(
      [&](const auto&... field) {
        ((ok = ok &&
               [&] {
                 Ref item = to_python(field);
                 if (!item) return false;
                 PyTuple_SetItem(tuple.get(), index++, item.release());
                 return true;
               }()),
         ...);
      },
      v);
  return ok ? std::move(tuple) : Ref();
}

template <class A, class B>
Ref to_python(const std::pair<A, B>& v) {
  return to_python(std::tuple<const A&, const B&>(v.first, v.second));
}

namespace internal {
template <class Range>
Ref dict_from_range(const Range& range) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return dict;
  for (const auto& [key, value] : range) {
    Ref k = to_python(key);
    Ref v = to_python(value);
    if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return Ref();
  }
  return dict;
}
}  // namespace internal

template <class T>
Ref to_python(const StrMap<T>& v) {
  return internal::dict_from_range(v.items);
}

// ---------------------------------------------------------------------------------------
// Errors at the boundary

// Sets the Python exception for an error value.
void raise(const Error& error);
// Applies the "argument 'NAME': " prefix to a failed conversion (TypeErrors only) and
// sets the resulting exception.
void raise_conversion_error(const Error& error, const char* param);

// Runs `body` (returning a PyObject* new reference or NULL) and turns any C++ exception
// into the internal-fault exception (or MemoryError), so none unwinds into the interpreter.
template <class Body>
PyObject* fault_barrier(Body&& body) noexcept;
PyObject* raise_internal_fault(const char* message);

template <class Body>
PyObject* fault_barrier(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    return raise_internal_fault(e.what());
  } catch (...) {
    return raise_internal_fault(nullptr);
  }
}

// ---------------------------------------------------------------------------------------
// Entry wrappers

namespace internal {

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};

template <class R>
PyObject* finish(R&& r) {
  if constexpr (is_result<std::decay_t<R>>::value) {
    if (!r.ok()) {
      raise(r.error());
      return nullptr;
    }
    return to_python(std::move(r).value()).release();
  } else {
    return to_python(std::forward<R>(r)).release();
  }
}

// Converts slot I with kind K; on failure raises with the parameter's prefix.
template <class... Params, size_t... I>
std::optional<std::tuple<typename Params::kind::native...>> convert_all(CallScope& scope, const SignatureView& sig,
                                                                        [[maybe_unused]] PyObject** slots,
                                                                        std::index_sequence<I...>) {
  std::tuple<std::optional<typename Params::kind::native>...> values;
  bool ok = true;
  ((ok = ok &&
         [&] {
           if constexpr (I > 0) scope.before_converting(slots[I]);
           auto r = Params::convert(scope, slots[I]);
           if (!r.ok()) {
             raise_conversion_error(r.error(), sig.params[I]);
             return false;
           }
           std::get<I>(values).emplace(std::move(r).value());
           return true;
         }()),
   ...);
  if (!ok) return std::nullopt;
  return std::tuple<typename Params::kind::native...>(std::move(*std::get<I>(values))...);
}

template <class... Params, class Body, class... Extra>
PyObject* convert_and_run(const SignatureView& sig, PyObject** slots, Body& body, Extra&&... extra) {
  CallScope scope;
  auto values = convert_all<Params...>(scope, sig, slots, std::index_sequence_for<Params...>{});
  if (!values) return nullptr;
  return finish(std::apply([&](auto&... v) { return body(std::forward<Extra>(extra)..., v...); }, *values));
}

}  // namespace internal

// ---------------------------------------------------------------------------------------
// Declarations

// A string known at compile time, usable as a template argument.
template <size_t N>
struct Text {
  char chars[N] = {};
  constexpr Text() = default;
  constexpr Text(const char (&text)[N]) { std::copy_n(text, N, chars); }
  constexpr std::string_view view() const { return {chars, N - 1}; }
};

template <size_t A, size_t B>
constexpr Text<A + B - 1> operator+(const Text<A>& a, const Text<B>& b) {
  Text<A + B - 1> out;
  std::copy_n(a.chars, A - 1, out.chars);
  std::copy_n(b.chars, B, out.chars + A - 1);
  return out;
}

// The value of a default written as Python source, for the kinds that take defaults.
template <class K>
struct DefaultParser;

namespace internal {
[[noreturn]] void bad_default(std::string_view text);
template <class T>
T parse_number(std::string_view text) {
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) bad_default(text);
  return value;
}
}  // namespace internal

template <>
struct DefaultParser<kind::UInt> {
  static uint64_t parse(std::string_view text) { return internal::parse_number<uint64_t>(text); }
};
template <>
struct DefaultParser<kind::Float> {
  static double parse(std::string_view text) { return internal::parse_number<double>(text); }
};
template <>
struct DefaultParser<kind::Single> {
  // Rounded from the double the source text denotes, as a passed Python float would be.
  static float parse(std::string_view text) { return static_cast<float>(internal::parse_number<double>(text)); }
};
template <>
struct DefaultParser<kind::Bool> {
  static bool parse(std::string_view text) {
    if (text != "True" && text != "False") internal::bad_default(text);
    return text == "True";
  }
};
template <class K>
struct DefaultParser<kind::Optional<K>> {
  static std::optional<typename K::native> parse(std::string_view text) {
    if (text == "None") return std::nullopt;
    if constexpr (requires { DefaultParser<K>::parse(text); }) {
      return DefaultParser<K>::parse(text);
    } else {
      internal::bad_default(text);
    }
  }
};

// One parameter of an entry point: its name, its conversion kind and, where it may be
// left out, its default as it reads in Python source ("0.85", "None", "True"). The text
// is what the text signature shows; it is parsed once into the value the body receives
// when the parameter is left out. A passed `None` is converted like any other value.
template <Text Name, class Kind, Text Default = "">
struct Param {
  using kind = Kind;
  static constexpr const char* name = Name.chars;
  static constexpr std::string_view default_text = Default.view();
  static constexpr bool required = default_text.empty();

  static Result<typename Kind::native> convert(CallScope& scope, PyObject* obj) {
    if constexpr (!required) {
      if (obj == nullptr) {
        static const typename Kind::native value = DefaultParser<Kind>::parse(default_text);
        return value;
      }
    }
    return Converter<Kind>::convert(scope, obj);
  }
};

// One entry point: "function", "Class.method" or "Class.__new__" (the constructor), and
// its parameters. Required parameters come first.
template <Text Name, class... Params>
struct Entry {
  static constexpr size_t count = sizeof...(Params);
  static constexpr size_t required = (size_t{0} + ... + size_t{Params::required});
  static constexpr auto display = Name + Text("()");
  static constexpr std::array<const char*, count> params{Params::name...};

  // The name the object is known by in its module or class.
  static constexpr const char* python_name() {
    size_t dot = Name.view().rfind('.');
    return Name.chars + (dot == std::string_view::npos ? 0 : dot + 1);
  }
  static SignatureView view() { return {display.chars, params.data(), count, required}; }

  // "name(a, b=1)"; for a method "name($self, a)"; for a constructor "Class(a=1)".
  static std::string text_signature() {
    std::string_view name = Name.view();
    size_t dot = name.rfind('.');
    std::string out;
    bool method = false;
    if (dot == std::string_view::npos) {
      out = name;
    } else if (name.substr(dot + 1) == "__new__") {
      out = name.substr(0, dot);
    } else {
      out = name.substr(dot + 1);
      method = true;
    }
    out += method ? "($self" : "(";
    bool first = !method;
    ((out += first ? "" : ", ", first = false, out += Params::name, out += Params::required ? "" : "=",
      out += Params::default_text),
     ...);
    out += ')';
    return out;
  }

  // Module-level function through the fast-call protocol.
  template <class Body>
  static PyObject* call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Body&& body) {
    return fault_barrier([&]() -> PyObject* {
      PyObject* slots[count > 0 ? count : 1] = {};
      if (!bind_fastcall(view(), args, nargs, kwnames, slots)) return nullptr;
      return internal::convert_and_run<Params...>(view(), slots, body);
    });
  }

  // Method through the fast-call protocol. After binding, `prelude()` runs (receiver
  // check, borrow) and returns Result<Guard>; the guard lives until the call ends and the
  // body receives it as its first argument.
  template <class Prelude, class Body>
  static PyObject* call_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Prelude&& prelude,
                               Body&& body) {
    return fault_barrier([&]() -> PyObject* {
      PyObject* slots[count > 0 ? count : 1] = {};
      if (!bind_fastcall(view(), args, nargs, kwnames, slots)) return nullptr;
      auto guard = prelude();
      if (!guard.ok()) {
        raise(guard.error());
        return nullptr;
      }
      return internal::convert_and_run<Params...>(view(), slots, body, guard.value());
    });
  }

  // Constructor (`tp_new`) with a positional tuple and a keyword dict.
  template <class Body>
  static PyObject* call_new(PyObject* args, PyObject* kwargs, Body&& body) {
    return fault_barrier([&]() -> PyObject* {
      PyObject* slots[count > 0 ? count : 1] = {};
      if (!bind_tuple_dict(view(), args, kwargs, slots)) return nullptr;
      return internal::convert_and_run<Params...>(view(), slots, body);
    });
  }

 private:
  static constexpr bool required_first() {
    [[maybe_unused]] bool seen_optional = false;
    bool ok = true;
    ((ok = ok && !(seen_optional && Params::required), seen_optional = seen_optional || !Params::required), ...);
    return ok;
  }
  static_assert(required_first(), "required parameters come before optional ones");
};

// The docstring of entry E: its text signature, "--", an empty line, and `description`.
// Built once and kept for the process, like the function objects that point to it.
template <class E>
const char* docstring(const char* description) {
  static const std::string doc = E::text_signature() + "\n--\n\n" + description;
  return doc.c_str();
}

// Registration records of entry E, whose wrapper is `Fn`.
template <class E, auto Fn>
PyMethodDef function_def(const char* description) {
  return {E::python_name(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Fn)),
          METH_FASTCALL | METH_KEYWORDS, docstring<E>(description)};
}
template <class E, PyCFunction Fn>
PyMethodDef noargs_method_def(const char* description) {
  static_assert(E::count == 0, "a method without arguments declares no parameters");
  return {E::python_name(), Fn, METH_NOARGS, docstring<E>(description)};
}

// Runs `work` with the interpreter lock released; `work` must not touch Python objects.
template <class Work>
auto without_gil(Work&& work) {
  struct Reacquire {
    PyThreadState* state;
    ~Reacquire() { PyEval_RestoreThread(state); }
  } reacquire{PyEval_SaveThread()};
  return work();
}

// Runs `work` with the interpreter lock, on a thread that released it (in without_gil).
template <class Work>
auto with_gil(Work&& work) {
  struct Release {
    PyGILState_STATE state;
    ~Release() { PyGILState_Release(state); }
  } release{PyGILState_Ensure()};
  return work();
}

// Runs the interpreter's pending signal handlers for long native work, with the
// interpreter lock held; true when one raised (KeyboardInterrupt for SIGINT), whose
// exception stays set. The collector stays paused during the check: since Python 3.12
// the check also runs a collection that fell due (3.12 even while paused; 3.13 and later
// only when not), whose finalizers run Python code, and such code handles the pending
// signal itself. A KeyboardInterrupt raised inside a finalizer is only reported as
// ignored, so the work would never learn of the Ctrl-C.
inline bool signal_raised() {
  GcPause pause;
  return PyErr_CheckSignals() < 0;
}

// Ctrl-C for long native work: an Interrupt whose check is signal_raised. A raised
// handler stops the work, and the entry point reports its exception through
// ErrorKind::Interrupted. `Held` is for work during which the calling thread keeps the
// interpreter lock, `Released` for work inside without_gil, where the check takes the
// lock for a moment.
class SignalInterrupt : public Interrupt {
 public:
  enum Lock { Held, Released };
  explicit SignalInterrupt(Lock lock) : Interrupt(lock == Held ? check_held : check_released, nullptr) {}

 private:
  static bool check_held(void*) { return signal_raised(); }
  static bool check_released(void*) {
    PyGILState_STATE state = PyGILState_Ensure();
    bool raised = signal_raised();
    PyGILState_Release(state);
    return raised;
  }
};

// ---------------------------------------------------------------------------------------
// Borrow counter of an object that native code reads without the interpreter lock.
// 0 free, n > 0 shared borrows, -1 one exclusive borrow.

class BorrowCounter;

class BorrowGuard {
 public:
  BorrowGuard() = default;
  BorrowGuard(BorrowGuard&& other) noexcept
      : counter_(std::exchange(other.counter_, nullptr)), exclusive_(other.exclusive_) {}
  BorrowGuard& operator=(BorrowGuard&&) = delete;
  ~BorrowGuard();

 private:
  friend class BorrowCounter;
  BorrowGuard(BorrowCounter* counter, bool exclusive) : counter_(counter), exclusive_(exclusive) {}
  BorrowCounter* counter_ = nullptr;
  bool exclusive_ = false;
};

class BorrowCounter {
 public:
  Result<BorrowGuard> borrow_shared() {
    int64_t current = state_.load(std::memory_order_relaxed);
    do {
      if (current == -1) return make_error(ErrorKind::RuntimeError, "Already mutably borrowed");
    } while (!state_.compare_exchange_weak(current, current + 1, std::memory_order_acquire));
    return BorrowGuard(this, false);
  }
  Result<BorrowGuard> borrow_exclusive() {
    int64_t expected = 0;
    if (!state_.compare_exchange_strong(expected, -1, std::memory_order_acquire))
      return make_error(ErrorKind::RuntimeError, "Already borrowed");
    return BorrowGuard(this, true);
  }

 private:
  friend class BorrowGuard;
  std::atomic<int64_t> state_{0};
};

inline BorrowGuard::~BorrowGuard() {
  if (!counter_) return;
  if (exclusive_) {
    counter_->state_.store(0, std::memory_order_release);
  } else {
    counter_->state_.fetch_sub(1, std::memory_order_release);
  }
}

}  // namespace mn
