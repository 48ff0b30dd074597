// Python entry points of code-structure extraction.

#include <Python.h>

#include <optional>
#include <span>
#include <string_view>

#include "binder.h"
#include "code_parser.h"
#include "entries.h"

namespace mn {
namespace {

using Code = Param<"code", kind::String>;
using Language = Param<"language", kind::String>;
using IsLanguageSupported = Entry<"is_language_supported", Language>;
using ExtractImportsAst = Entry<"extract_imports_ast", Code, Language>;
using ExtractSymbols = Entry<"extract_symbols", Code, Language, Param<"filename", kind::String>>;
using ExtractRelationships = Entry<"extract_relationships", Code, Language>;
using ExtractCalls =
    Entry<"extract_calls", Code, Language, Param<"current_function_name", kind::Optional<kind::String>, "None">>;

PyObject* is_language_supported(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return IsLanguageSupported::call(args, nargs, kwnames, code_parser::is_language_supported);
}

PyObject* extract_imports_ast(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return ExtractImportsAst::call(args, nargs, kwnames, code_parser::extract_imports);
}

PyObject* extract_symbols(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return ExtractSymbols::call(args, nargs, kwnames, code_parser::extract_symbols);
}

PyObject* extract_relationships(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return ExtractRelationships::call(args, nargs, kwnames, code_parser::extract_relationships);
}

PyObject* extract_calls(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return ExtractCalls::call(args, nargs, kwnames, code_parser::extract_calls);
}

}  // namespace

std::span<PyMethodDef> entries::code_structure_functions() {
  // These carry a text signature and no description.
  static PyMethodDef defs[] = {
      function_def<IsLanguageSupported, is_language_supported>(""),
      function_def<ExtractImportsAst, extract_imports_ast>(""),
      function_def<ExtractSymbols, extract_symbols>(""),
      function_def<ExtractRelationships, extract_relationships>(""),
      function_def<ExtractCalls, extract_calls>(""),
  };
  return defs;
}

}  // namespace mn
