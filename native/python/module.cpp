// The module object: init, and registration of every function and the class in a fixed
// order that also fills `__all__`.

#include <Python.h>

#include <atomic>
#include <mutex>
#include <span>

#include "binder.h"
#include "entries.h"

namespace mn {
namespace {

// ---------------------------------------------------------------------------------------
// Module definition and registration

// Each family's functions, in registration order (also the order of `__all__`); the
// class takes its place between the vector and the graph functions. Functions added
// later go at the end, so that existing positions never move.
using FamilyFunctions = std::span<PyMethodDef> (*)();
constexpr FamilyFunctions kFamilies[] = {
    entries::vector_functions,  nullptr,  // BM25Engine
    entries::graph_functions,   entries::tokenizer_functions,
    entries::utility_functions, entries::code_structure_functions,
    entries::thread_functions,
};

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT, "morvane_native", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

std::atomic<int64_t> g_owner_interpreter{-1};
PyObject* g_module = nullptr;
std::mutex g_module_creation;

Status add_to_module(PyObject* module, PyObject* name, PyObject* object, bool exported = true) {
  if (!exported) return PyObject_SetAttr(module, name, object) < 0 ? python_raised() : ok_status();
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return python_raised();
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return python_raised();
  }
  if (PyList_Append(all.get(), name) < 0) {
    PyErr_Clear();
    return make_error(ErrorKind::InternalFault, "could not append __name__ to __all__");
  }
  if (PyObject_SetAttr(module, name, object) < 0) return python_raised();
  return ok_status();
}

Status register_function(PyObject* module, PyMethodDef* def, bool exported = true) {
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return python_raised();
  Ref function = Ref::steal(PyCMethod_New(def, module, module_name.get(), nullptr));
  if (!function) return python_raised();
  Ref name = Ref::steal(PyObject_GetAttrString(function.get(), "__name__"));
  if (!name) return python_raised();
  if (!PyUnicode_Check(name.get())) return type_mismatch(name.get(), "str");
  return add_to_module(module, name.get(), function.get(), exported);
}

Status register_class(PyObject* module, const char* name, PyObject* type) {
  if (!type) return python_raised();
  Ref name_object = Ref::steal(PyUnicode_FromString(name));
  if (!name_object) return python_raised();
  return add_to_module(module, name_object.get(), type);
}

Result<PyObject*> create_module() {
  Ref module = Ref::steal(PyModule_Create2(&kModuleDef, PYTHON_ABI_VERSION));
  if (!module) return python_raised();
  // The distribution's version (pyproject.toml, passed in by the build); not in __all__.
  if (PyModule_AddStringConstant(module.get(), "__version__", MORVANE_VERSION) < 0) return python_raised();
  for (FamilyFunctions family : kFamilies) {
    if (!family) {
      MN_TRY(register_class(module.get(), "BM25Engine", entries::bm25_engine_type()));
      continue;
    }
    for (PyMethodDef& def : family()) MN_TRY(register_function(module.get(), &def));
  }
  // After every earlier name, so that their positions in __all__ stay as they were.
  MN_TRY(register_class(module.get(), "CorpusStats", entries::corpus_stats_type()));
  for (PyMethodDef& def : entries::bm25_private_functions()) MN_TRY(register_function(module.get(), &def, false));
  return module.release();
}

Result<PyObject*> init_module() {
  int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) return python_raised();
  int64_t expected = -1;
  if (!g_owner_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    return make_error(ErrorKind::ImportError,
                      "morvane_native does not support sub-interpreters: it is already loaded in another interpreter");
  }
  if (!g_module) {
    // Wait for the creation lock without the interpreter lock, so that a concurrent first
    // import on another thread cannot deadlock against us.
    PyThreadState* state = PyEval_SaveThread();
    std::unique_lock<std::mutex> lock(g_module_creation);
    PyEval_RestoreThread(state);
    if (!g_module) g_module = MN_TRY(create_module());
  }
  Py_INCREF(g_module);
  return g_module;
}

}  // namespace
}  // namespace mn

PyMODINIT_FUNC PyInit_morvane_native(void) {
  return mn::fault_barrier([]() -> PyObject* {
    auto module = mn::init_module();
    if (!module.ok()) {
      mn::raise(module.error());
      return nullptr;
    }
    return module.value();
  });
}
