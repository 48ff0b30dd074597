// Python entry points of code-structure extraction.

#include <Python.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "binder.h"
#include "code_parser.h"
#include "entries.h"

namespace mn {

namespace kind {
// A sequence of (code, language, filename) tuples of str.
struct SourceFiles {
  using native = std::vector<code_parser::SourceFile>;
};
}  // namespace kind

// Specializes the binder's conversion for kind::SourceFiles: every element of `files` is checked
// and turned into a SourceFile before the entry function runs, so a bad element stops the call
// before any parsing.
template <>
struct Converter<kind::SourceFiles> {
  static Result<std::vector<code_parser::SourceFile>> convert(CallScope& scope, PyObject* obj) {
    std::vector<code_parser::SourceFile> files;
    // The size hint only reserves room; an error from sequence_size_hint ends the conversion
    // through MN_TRY.
    files.reserve(MN_TRY(sequence_size_hint(obj)));
    Status st = for_each_item(obj, [&](PyObject* item) -> Status {
      // files.size() equals the index of the item being read, because each accepted item is pushed
      // before the next one is read; the third item is labelled "element 2".
      std::string element = "element " + std::to_string(files.size());
      if (!PyTuple_Check(item)) {
        return make_error(ErrorKind::TypeError, element + " must be a (code, language, filename) tuple, not '" +
                                                    type_qualname(Py_TYPE(item)) + "'");
      }
      // Only a tuple of exactly three passes; a pair gives "element N must be a (code, language,
      // filename) tuple, not a tuple of 2 items".
      if (PyTuple_Size(item) != 3) {
        return make_error(ErrorKind::TypeError, element +
                                                    " must be a (code, language, filename) tuple, not a tuple of " +
                                                    std::to_string(PyTuple_Size(item)) + " items");
      }
      std::string_view fields[3];
      static const char* const names[3] = {"code", "language", "filename"};
      for (Py_ssize_t i = 0; i < 3; ++i) {
        auto field = convert_string(scope, PyTuple_GetItem(item, i));
        if (!field.ok()) {
          Error error = field.take_error();
          // Only a TypeError gets the element and field prefix, as in "element 0, 'language': …";
          // an error of any other kind passes through unchanged.
          if (error.kind == ErrorKind::TypeError) error.message = element + ", '" + names[i] + "': " + error.message;
          return error;
        }
        fields[i] = field.value();
      }
      files.push_back({fields[0], fields[1], fields[2]});
      return ok_status();
    });
    // The first failing element's error is the whole result; no partial list is returned.
    if (!st.ok()) return st.take_error();
    return files;
  }
};

namespace {

using Code = Param<"code", kind::String>;
using Language = Param<"language", kind::String>;
using IsLanguageSupported = Entry<"is_language_supported", Language>;
using ExtractImportsAst = Entry<"extract_imports_ast", Code, Language>;
using ExtractSymbols = Entry<"extract_symbols", Code, Language, Param<"filename", kind::String>>;
using ExtractRelationships = Entry<"extract_relationships", Code, Language>;
using ExtractCalls =
    Entry<"extract_calls", Code, Language, Param<"current_function_name", kind::Optional<kind::String>, "None">>;
using ExtractStructure = Entry<"extract_structure", Code, Language, Param<"filename", kind::String>>;
using BatchExtractStructure = Entry<"batch_extract_structure", Param<"files", kind::SourceFiles>>;

// Each of these wrappers lets Entry::call parse the vectorcall arguments against its Param list
// (positional or keyword, with defaults) and pass the converted values to the matching code_parser
// function.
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

// The tuple order (symbols, calls, imports, relationships) is the order the extract_structure
// docstring promises; batch_extract_structure builds its tuples through this same function.
Ref structure_to_python(const code_parser::Structure& s) {
  return to_python(std::tie(s.symbols, s.calls, s.imports, s.relationships));
}

PyObject* extract_structure(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return ExtractStructure::call(
      args, nargs, kwnames, [](std::string_view code, std::string_view language, std::string_view filename) {
        // A lambda here wraps the parser's Structure as Python objects, since the parser returns a
        // native Structure rather than a Python result.
        return PyResult{structure_to_python(code_parser::extract_structure(code, language, filename))};
      });
}

PyObject* batch_extract_structure(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return BatchExtractStructure::call(
      args, nargs, kwnames, [](const std::vector<code_parser::SourceFile>& files) -> Result<PyResult> {
        // The interrupt object is made before the lock is released and handed to the batch parse;
        // an error from without_gil returns through MN_TRY before any Python object is built.
        SignalInterrupt interrupt(SignalInterrupt::Released);
        std::vector<code_parser::Structure> structures =
            MN_TRY(without_gil([&] { return code_parser::batch_extract_structure(files, interrupt); }));
        // The pause is held while the result list and its per-file tuples are built, which
        // allocates many objects in a row.
        GcPause pause;
        // PyList_New leaves the slots empty and PyList_SetItem steals the item, hence release();
        // if a later item fails, dropping `list` frees the partly filled list.
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(structures.size())));
        if (!list) return python_raised();
        // Results are stored by index i, so the list keeps the input order of `files`.
        for (size_t i = 0; i < structures.size(); ++i) {
          Ref item = structure_to_python(structures[i]);
          if (!item) return python_raised();
          PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());
        }
        return PyResult{std::move(list)};
      });
}

}  // namespace

// The array is static so the records outlive this call, as the function objects point to them; the
// first five entries pass an empty docstring.
std::span<PyMethodDef> entries::code_structure_functions() {
  // These carry a text signature and no description.
  static PyMethodDef defs[] = {
      function_def<IsLanguageSupported, is_language_supported>(""),
      function_def<ExtractImportsAst, extract_imports_ast>(""),
      function_def<ExtractSymbols, extract_symbols>(""),
      function_def<ExtractRelationships, extract_relationships>(""),
      function_def<ExtractCalls, extract_calls>(""),
      function_def<ExtractStructure, extract_structure>(
          "Symbols, calls, imports and relationships of one file, from a single parse.\n\n"
          "Returns (symbols, calls, imports, relationships): each list is exactly what\n"
          "extract_symbols(code, language, filename), extract_calls(code, language),\n"
          "extract_imports_ast(code, language) and extract_relationships(code, language) return."),
      function_def<BatchExtractStructure, batch_extract_structure>(
          "extract_structure for many files at once, in parallel.\n\n"
          "files is a sequence of (code, language, filename) tuples of str. Returns one\n"
          "(symbols, calls, imports, relationships) tuple per file, in input order. The files are\n"
          "parsed on the worker pool without the interpreter lock, so other Python threads keep\n"
          "running; an element that is not such a tuple raises TypeError before any file is parsed."),
  };
  // The span covers all seven records in registration order.
  return defs;
}

}  // namespace mn
