// The argument binder, the basic conversion kinds, result conversion, and the translation
// of error values into Python exceptions.

#include "binder.h"

#include <Python.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

namespace mn {

// ---------------------------------------------------------------------------------------
// Binding

namespace {

// Joins names the way Python's own messages do: {"a"} gives 'a', {"a","b"} gives 'a' and 'b', and
// {"a","b","c"} gives 'a', 'b', and 'c'. An empty list gives an empty string.
std::string quoted_name_list(const std::vector<const char*>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // With exactly two names the separator is " and "; with three or more, the last separator is
    // ", and " and the others are ", ".
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

// Always returns false, so a binder can return its result directly. When no parameter is optional
// the message gives one count; otherwise it gives a range. For example, with required 1, count 3
// and 4 given, the message is "f() takes from 1 to 3 positional arguments but 4 were given".
bool too_many_positional(const SignatureView& sig, Py_ssize_t given) {
  const char* verb = given == 1 ? "was" : "were";
  if (sig.required == sig.count) {
    PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given", sig.name, sig.count, given,
                 verb);
  } else {
    PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zd %s given", sig.name,
                 sig.required, sig.count, given, verb);
  }
  return false;
}

// Places one keyword argument into its slot.
bool bind_keyword(const SignatureView& sig, PyObject* keyword, PyObject* value, PyObject** slots) {
  Py_ssize_t length = 0;
  // A non-str keyword, or one whose UTF-8 encoding fails, leaves text null. The search loop is
  // then skipped, any encoding error is cleared, and the unexpected-keyword message is raised
  // instead.
  const char* text = PyUnicode_Check(keyword) ? PyUnicode_AsUTF8AndSize(keyword, &length) : nullptr;
  if (!text) PyErr_Clear();
  for (size_t i = 0; text && i < sig.count; ++i) {
    // Comparing lengths first means a keyword that only starts with a parameter name does not
    // match. A keyword holding an embedded NUL cannot match either.
    if (std::strlen(sig.params[i]) == static_cast<size_t>(length) && std::memcmp(sig.params[i], text, length) == 0) {
      // A filled slot means a positional argument or an earlier keyword already bound this
      // parameter.
      if (slots[i]) {
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%U'", sig.name, keyword);
        return false;
      }
      slots[i] = value;
      return true;
    }
  }
  // The %U format needs a str object. Non-str keys, which can arrive through the constructor's
  // keyword dict, are formatted with %S, which uses str().
  if (PyUnicode_Check(keyword)) {
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", sig.name, keyword);
  } else {
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", sig.name, keyword);
  }
  return false;
}

// If the positional count reaches the required count, every required slot is already filled.
// Otherwise the unfilled slots among the first `required` ones are reported, which relies on
// required parameters coming first. For example, with a, b, c required, a call f(1, c=3) reports
// "missing 1 required positional argument: 'b'".
bool check_missing(const SignatureView& sig, Py_ssize_t positional, PyObject** slots) {
  if (static_cast<size_t>(positional) >= sig.required) return true;
  std::vector<const char*> missing;
  for (size_t i = 0; i < sig.required; ++i) {
    if (!slots[i]) missing.push_back(sig.params[i]);
  }
  if (missing.empty()) return true;
  PyErr_Format(PyExc_TypeError, "%s missing %zu required positional argument%s: %s", sig.name, missing.size(),
               missing.size() == 1 ? "" : "s", quoted_name_list(missing).c_str());
  return false;
}

}  // namespace

bool bind_fastcall(const SignatureView& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** slots) {
  // Only the first sig.count positionals are copied, so the slot array is never written past its
  // end, even when too many are given.
  for (Py_ssize_t i = 0; i < nargs && static_cast<size_t>(i) < sig.count; ++i) slots[i] = args[i];
  if (static_cast<size_t>(nargs) > sig.count) return too_many_positional(sig, nargs);
  Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
  for (Py_ssize_t i = 0; i < nkw; ++i) {
    // In the fast-call layout, keyword values follow the positionals in args, so the i-th
    // keyword's value is at nargs + i.
    if (!bind_keyword(sig, PyTuple_GetItem(kwnames, i), args[nargs + i], slots)) return false;
  }
  return check_missing(sig, nargs, slots);
}

bool bind_tuple_dict(const SignatureView& sig, PyObject* args, PyObject* kwargs, PyObject** slots) {
  // A null args tuple counts as zero positionals. PyTuple_GetItem returns borrowed references,
  // matching the slots' contract.
  Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
  for (Py_ssize_t i = 0; i < nargs && static_cast<size_t>(i) < sig.count; ++i) slots[i] = PyTuple_GetItem(args, i);
  if (static_cast<size_t>(nargs) > sig.count) return too_many_positional(sig, nargs);
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    // Keywords are bound in dict order, and the first bad keyword stops binding with its error
    // set.
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!bind_keyword(sig, key, value, slots)) return false;
    }
  }
  return check_missing(sig, nargs, slots);
}

// ---------------------------------------------------------------------------------------
// Conversion kinds

std::string type_qualname(PyTypeObject* type) {
  // Any failure (no attribute, a non-str value, or an encoding error) is cleared and the
  // placeholder is returned. Building a message therefore never leaves an exception pending.
  Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__qualname__"));
  if (name && PyUnicode_Check(name.get())) {
    Py_ssize_t length = 0;
    if (const char* text = PyUnicode_AsUTF8AndSize(name.get(), &length)) return std::string(text, length);
  }
  PyErr_Clear();
  return "<failed to extract type name>";
}

std::string type_mismatch_message(PyObject* value, const char* target) {
  std::string message = "'";
  // For example, passing 3 where a str is expected gives "'int' object cannot be cast as 'str'".
  message.append(type_qualname(Py_TYPE(value))).append("' object cannot be cast as '").append(target).append("'");
  return message;
}

Error type_mismatch(PyObject* value, const char* target) {
  return make_error(ErrorKind::TypeError, type_mismatch_message(value, target));
}

Result<std::string_view> convert_string(CallScope& scope, PyObject* obj) {
  // Accepts str and its subclasses; bytes and every other type are a type mismatch.
  if (!PyUnicode_Check(obj)) return type_mismatch(obj, "str");
  Py_ssize_t length = 0;
  // The view points into UTF-8 bytes held by the str object, so the object is kept in the scope
  // for the whole call. Strings with lone surrogates fail to encode, and Python's error is passed
  // on.
  const char* text = PyUnicode_AsUTF8AndSize(obj, &length);
  if (!text) return python_raised();
  scope.keep(obj);
  return std::string_view(text, static_cast<size_t>(length));
}

Result<uint64_t> convert_uint(PyObject* obj) {
  Ref index;
  // Non-int objects go through __index__. Objects that define it are accepted, while floats are
  // rejected with Python's own TypeError. The Ref keeps the index result alive while it is read.
  if (!PyLong_Check(obj)) {
    index = Ref::steal(PyNumber_Index(obj));
    if (!index) return python_raised();
    obj = index.get();
  }
  unsigned long long value = PyLong_AsUnsignedLongLong(obj);
  // All-ones is both a valid value and the error sentinel, so only a pending exception marks
  // failure. Negative ints raise OverflowError here.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return python_raised();
  return static_cast<uint64_t>(value);
}

Result<double> convert_float(PyObject* obj) {
  // -1.0 is likewise both a value and the error sentinel. PyFloat_AsDouble also accepts objects
  // that define __float__ or __index__.
  double value = PyFloat_AsDouble(obj);
  if (value == -1.0 && PyErr_Occurred()) return python_raised();
  return value;
}

namespace {

// True when `obj` is an instance of NumPy's boolean scalar type.
bool is_numpy_bool(PyObject* obj) {
  // Matches on the type's __module__ and __name__ strings, so NumPy never has to be imported here.
  // Either of the two listed names is accepted.
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  auto attr_equals = [&](const char* attr, std::initializer_list<const char*> options) {
    Ref value = Ref::steal(PyObject_GetAttrString(type, attr));
    // A failed lookup or decode counts as no match and is cleared, so this check never leaves an
    // exception set.
    if (!value || !PyUnicode_Check(value.get())) {
      PyErr_Clear();
      return false;
    }
    const char* text = PyUnicode_AsUTF8AndSize(value.get(), nullptr);
    if (!text) {
      PyErr_Clear();
      return false;
    }
    for (const char* option : options) {
      if (std::strcmp(text, option) == 0) return true;
    }
    return false;
  };
  return attr_equals("__module__", {"numpy"}) && attr_equals("__name__", {"bool_", "bool"});
}

}  // namespace

// Only the True and False singletons and NumPy boolean scalars are accepted. Ints such as 1 are a
// type mismatch; arbitrary objects are not tested for truth.
Result<bool> convert_bool(PyObject* obj) {
  if (obj == Py_True) return true;
  if (obj == Py_False) return false;
  if (!is_numpy_bool(obj)) return type_mismatch(obj, "bool");
  // Reads the type's number-protocol truth slot directly; the slot is null when the type defines
  // none.
  auto nb_bool = reinterpret_cast<inquiry>(PyType_GetSlot(Py_TYPE(obj), Py_nb_bool));
  if (!nb_bool) {
    PyErr_Clear();
    return make_error(ErrorKind::TypeError,
                      "object of type '" + type_qualname(Py_TYPE(obj)) + "' does not define a '__bool__' conversion");
  }
  // The slot returns 1 or 0, or a negative value with an exception set.
  int truth = nb_bool(obj);
  if (truth < 0) return python_raised();
  return truth != 0;
}

Result<size_t> sequence_size_hint(PyObject* obj) {
  // A str satisfies the sequence protocol, so it is rejected explicitly. Otherwise "abc" would
  // become one item per character.
  if (PyUnicode_Check(obj)) {
    return make_error(ErrorKind::TypeError,
                      "Can't convert a 'str' to a list: a string is not a sequence of items here");
  }
  if (!PySequence_Check(obj)) return type_mismatch(obj, "Sequence");
  Py_ssize_t size = PySequence_Size(obj);
  // A failed len() is not an error here: the hint becomes 0, the vector grows as items arrive, and
  // iteration decides whether the object converts.
  if (size < 0) {
    PyErr_Clear();
    return size_t{0};
  }
  // The hint only pre-sizes the array; a length that lies must not exhaust memory.
  constexpr size_t kMaxHint = size_t{1} << 24;
  // The cap is 2^24 = 16,777,216 elements. A larger reported length only limits the reservation;
  // every item is still appended.
  return std::min(static_cast<size_t>(size), kMaxHint);
}

Status check_pair(PyObject* obj) {
  // Lists of two are rejected; only tuples and their subclasses pass.
  if (!PyTuple_Check(obj)) return type_mismatch(obj, "tuple");
  Py_ssize_t size = PyTuple_Size(obj);
  // For example, (1, 2, 3) gives a ValueError, "expected tuple of length 2, but got tuple of
  // length 3".
  if (size != 2) {
    return make_error(ErrorKind::ValueError,
                      "expected tuple of length 2, but got tuple of length " + std::to_string(size));
  }
  return ok_status();
}

// ---------------------------------------------------------------------------------------
// Results

Ref to_python(None) { return Ref::borrow(Py_None); }
// The singletons are returned with a new reference instead of being built.
Ref to_python(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
Ref to_python(unsigned long v) { return Ref::steal(PyLong_FromUnsignedLongLong(v)); }
Ref to_python(unsigned long long v) { return Ref::steal(PyLong_FromUnsignedLongLong(v)); }
Ref to_python(long v) { return Ref::steal(PyLong_FromSsize_t(v)); }
Ref to_python(long long v) { return Ref::steal(PyLong_FromLongLong(v)); }
Ref to_python(int v) { return Ref::steal(PyLong_FromLong(v)); }
Ref to_python(double v) { return Ref::steal(PyFloat_FromDouble(v)); }
Ref to_python(float v) { return Ref::steal(PyFloat_FromDouble(static_cast<double>(v))); }
// The length is passed explicitly, so embedded NULs survive. Invalid UTF-8 yields a null Ref with
// UnicodeDecodeError set.
Ref to_python(std::string_view v) {
  return Ref::steal(PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size())));
}

// ---------------------------------------------------------------------------------------
// Errors

namespace {

// The class is created on first use. If creation fails, null is returned with that error set, and
// the next call tries again.
PyObject* internal_fault_class() {
  static PyObject* cls = nullptr;  // created under the interpreter lock, never released
  if (!cls) {
    cls = PyErr_NewExceptionWithDoc("morvane_native.NativeFault",
                                    "Raised when the module's native code fails internally (a broken invariant).\n\n"
                                    "Like SystemExit it derives from BaseException, not Exception, so that it will\n"
                                    "typically propagate all the way through the stack and end the interpreter.",
                                    PyExc_BaseException, nullptr);
  }
  return cls;
}

// IOError maps to OSError. The three kinds that raise by their own rules are handled in raise; if
// one reaches this switch, it yields SystemError.
PyObject* exception_type(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::TypeError:
      return PyExc_TypeError;
    case ErrorKind::ValueError:
      return PyExc_ValueError;
    case ErrorKind::OverflowError:
      return PyExc_OverflowError;
    case ErrorKind::FileNotFoundError:
      return PyExc_FileNotFoundError;
    case ErrorKind::IOError:
      return PyExc_OSError;
    case ErrorKind::RuntimeError:
      return PyExc_RuntimeError;
    case ErrorKind::ImportError:
      return PyExc_ImportError;
    case ErrorKind::MemoryError:
      return PyExc_MemoryError;
    case ErrorKind::PythonRaised:
    case ErrorKind::InternalFault:
    case ErrorKind::Interrupted:
      break;
  }
  return PyExc_SystemError;
}

// Guarantees a null return always has an exception behind it; CPython treats NULL returned without
// an exception as a SystemError.
void ensure_raised() {
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
}

}  // namespace

// Always returns nullptr, so callers can return its result. A null or empty message is replaced by
// a default.
PyObject* raise_internal_fault(const char* message) {
  if (!message || !*message) message = "native code failed internally";
  PyObject* cls = internal_fault_class();
  if (!cls) return nullptr;
  PyErr_SetString(cls, message);
  return nullptr;
}

void raise(const Error& error) {
  switch (error.kind) {
    // The exception is already pending; this only checks that one exists.
    case ErrorKind::PythonRaised:
      ensure_raised();
      return;
    case ErrorKind::InternalFault:
      raise_internal_fault(error.message.c_str());
      return;
    case ErrorKind::Interrupted:
      // The check that reported the interrupt normally left its own exception set.
      // KeyboardInterrupt is only a fallback.
      if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
      return;
    default: {
      // Messages may quote caller text holding NUL characters (a file name, say), which
      // a C string would cut short.
      Ref message = Ref::steal(
          PyUnicode_DecodeUTF8(error.message.data(), static_cast<Py_ssize_t>(error.message.size()), "replace"));
      // "replace" turns invalid bytes into U+FFFD instead of failing. If decoding still fails, its
      // own error stays set.
      if (message) PyErr_SetObject(exception_type(error.kind), message.get());
    }
  }
}

// A native TypeError gets the prefix, and other native errors are raised unchanged. A Python
// exception is rebuilt with the prefix only when its type is exactly TypeError.
void raise_conversion_error(const Error& error, const char* param) {
  if (error.kind == ErrorKind::TypeError) {
    // For example, param "text" gives "argument 'text': 'int' object cannot be cast as 'str'".
    PyErr_Format(PyExc_TypeError, "argument '%s': %s", param, error.message.c_str());
    return;
  }
  if (error.kind != ErrorKind::PythonRaised) {
    raise(error);
    return;
  }
  ensure_raised();
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // The comparison is by identity, so exceptions of any other type, including subclasses of
  // TypeError, are restored untouched.
  if (type != PyExc_TypeError) {
    PyErr_Restore(type, value, traceback);
    return;
  }
  // Normalizing turns the value into an exception instance before str() and the cause lookup. The
  // Refs own the fetched references, so they are released on every return path.
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref owned_type = Ref::steal(type), owned_value = Ref::steal(value), owned_tb = Ref::steal(traceback);
  Ref text = Ref::steal(PyObject_Str(owned_value.get()));
  // If a later step fails, the original exception has already been consumed, and that step's own
  // error is what stays set.
  if (!text) return;
  Ref message = Ref::steal(PyUnicode_FromFormat("argument '%s': %U", param, text.get()));
  if (!message) return;
  Ref prefixed = Ref::steal(PyObject_CallFunctionObjArgs(PyExc_TypeError, message.get(), nullptr));
  if (!prefixed) return;
  // A fresh TypeError is raised and the original traceback is dropped, but its cause is carried
  // over. GetCause returns a new reference, and SetCause takes it.
  if (PyObject* cause = PyException_GetCause(owned_value.get())) PyException_SetCause(prefixed.get(), cause);
  PyErr_SetObject(PyExc_TypeError, prefixed.get());
}

namespace internal {
void bad_default(std::string_view text) {
  // Defaults are parsed lazily inside Param::convert, which runs within fault_barrier. A malformed
  // default therefore surfaces as the internal-fault exception on the first call that leaves the
  // parameter out.
  throw InternalFault("a declared default cannot be read: " + std::string(text));
}
}  // namespace internal

}  // namespace mn
