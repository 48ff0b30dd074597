// What each family's entry file gives the module: its functions' registration records,
// in registration order, and the BM25Engine class. Records and docstrings are built on
// first use and kept for the life of the process, as the function objects point to them.
#pragma once

#include <Python.h>

#include <span>

namespace mn::entries {

std::span<PyMethodDef> vector_functions();          // vectors.cpp
std::span<PyMethodDef> graph_functions();           // graphs.cpp
std::span<PyMethodDef> tokenizer_functions();       // tokenizer.cpp
std::span<PyMethodDef> utility_functions();         // utils.cpp
std::span<PyMethodDef> code_structure_functions();  // code_structure.cpp
std::span<PyMethodDef> thread_functions();          // threads.cpp

// bm25.cpp: the BM25Engine class object, created on first call and kept for the life of
// the process. Returns a borrowed reference, or NULL with an exception set.
PyObject* bm25_engine_type();
// bm25.cpp: the CorpusStats class object, likewise.
PyObject* corpus_stats_type();
// bm25.cpp: functions that pickled engines call; attributes of the module, not in __all__.
std::span<PyMethodDef> bm25_private_functions();

}  // namespace mn::entries
