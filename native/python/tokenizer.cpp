// Python entry points of the code-aware tokenizer.

#include "tokenizer.h"

#include <Python.h>

#include <span>
#include <string_view>
#include <vector>

#include "binder.h"
#include "entries.h"
#include "hash.h"
#include "pool.h"

namespace mn {
namespace {

using tokenizer::Block;
using tokenizer::TextTokens;

// The str objects of recent short tokens, handed out again by later calls: the same
// words come back in every text of a code base, and sharing an existing str costs a
// fraction of making one and freeing it after use (making the token strings was a
// quarter of a call's work). Direct-mapped and bounded, so memory stays flat; used only
// with the interpreter lock held. Strings are immutable, so sharing one changes no result.
class TokenStrCache {
 public:
  // A new reference to a str equal to `word`, or null with an exception set.
  PyObject* get(std::string_view word) {
    if (word.size() > kLongest) return make(word);
    ShortKey key = short_key(word.data(), word.size());
    Slot& slot = slots_[hash_short(key, word.size()) & (kSlots - 1)];
    if (slot.str && slot.size == word.size() && slot.key == key) {
      Py_INCREF(slot.str);
      return slot.str;
    }
    PyObject* str = make(word);
    if (!str) return nullptr;
    Py_INCREF(str);
    PyObject* old = slot.str;
    slot = {key, word.size(), str};
    Py_XDECREF(old);
    return str;
  }

 private:
  static constexpr size_t kLongest = 16;  // what a short key holds
  static constexpr size_t kSlots = size_t{1} << 13;
  struct Slot {
    ShortKey key{0, 0};
    size_t size = 0;
    PyObject* str = nullptr;  // owned
  };
  static PyObject* make(std::string_view word) {
    return PyUnicode_FromStringAndSize(word.data(), static_cast<Py_ssize_t>(word.size()));
  }
  Slot slots_[kSlots];
};

// The str objects of a block's words, made with the interpreter lock held.
bool words_to_python(const tokenizer::Vocabulary& words, std::vector<Ref>& out) {
  static TokenStrCache* cache = new TokenStrCache();  // lives as long as the process
  out.clear();
  out.reserve(words.size());
  for (size_t id = 0; id < words.size(); ++id) {
    out.push_back(Ref::steal(cache->get(words.word(id))));
    if (!out.back()) return false;
  }
  return true;
}

// The list of text `text` of a block; each distinct word is one shared str object.
Ref text_to_python(const Block& block, const std::vector<Ref>& words, size_t text) {
  size_t begin = text == 0 ? 0 : block.text_ends[text - 1], end = block.text_ends[text];
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(end - begin)));
  if (!list) return list;
  for (size_t i = begin; i < end; ++i) {
    PyObject* word = words[block.ids[i]].get();
    Py_INCREF(word);
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i - begin), word);
  }
  return list;
}

PyResult to_list(const TextTokens& tokens) {
  std::vector<Ref> words;
  if (!words_to_python(tokens.block.words, words)) return {};
  return {text_to_python(tokens.block, words, 0)};
}

// Blocks of a batch per thread. The calling thread makes the lists of each finished
// block while the pool's threads tokenize the blocks after it (making the lists, which
// needs the interpreter lock, is about a third of a batch's work); smaller blocks leave
// less of that work for the end, when nothing else runs beside it, and cost more in
// making the same words' strings once per block.
constexpr size_t kBlocksPerThread = 8;

// The token lists of every text: the calling thread turns finished blocks into lists,
// with the interpreter lock, and tokenizes a block itself, without it, whenever none is
// finished; the pool's threads tokenize. Called without the interpreter lock.
Result<PyResult> tokenize_to_lists(std::span<const std::string_view> texts, tokenizer::BatchKind kind,
                                   SignalInterrupt& interrupt) {
  Ref result = with_gil([&] { return Ref::steal(PyList_New(static_cast<Py_ssize_t>(texts.size()))); });
  auto drop = [&] { with_gil([&] { result = Ref(); }); };
  if (!result) return PyResult{};
  tokenizer::BlockBatch batch(texts, kind, pool::worker_count() * kBlocksPerThread);
  bool failed = false;
  // With the lock: the lists of block b, into their places in the result.
  auto make_lists = [&](size_t b) {
    tokenizer::Block block = batch.take_block(b);
    GcPause pause;
    std::vector<Ref> words;
    if (!words_to_python(block.words, words)) return false;
    for (size_t t = 0; t < block.text_ends.size(); ++t) {
      Ref list = text_to_python(block, words, t);
      if (!list) return false;
      PyList_SetItem(result.get(), static_cast<Py_ssize_t>(batch.first_text(b) + t), list.release());
    }
    return true;
  };
  auto lead = [&] {
    struct AbandonAtEnd {
      tokenizer::BlockBatch& batch;
      ~AbandonAtEnd() { batch.abandon(); }  // the helpers stop too, whatever ended the loop
    } abandon_at_end{batch};
    for (size_t made = 0; made < batch.block_count() && !interrupt.stopped() && !failed;) {
      if (std::optional<size_t> b = batch.take_finished()) {
        failed = !with_gil([&] { return make_lists(*b); });
        ++made;
      } else if (!batch.tokenize_next(interrupt, true)) {
        batch.wait_for_finished(Interrupt::kCheckInterval);
        interrupt.poll();
      }
    }
  };
  auto help = [&] {
    while (batch.tokenize_next(interrupt, false)) {
    }
  };
  try {
    pool::lead_with_helpers(pool::worker_count() - 1, lead, help);
  } catch (...) {
    drop();
    throw;
  }
  if (interrupt.stopped() || failed) {
    drop();
    if (interrupt.stopped()) return interrupted();
    return PyResult{};
  }
  return PyResult{std::move(result)};
}

using Texts = kind::Sequence<kind::String>;
using ExtractCodeTokens = Entry<"extract_code_tokens", Param<"text", kind::String>>;
using TokenizeForSearch = Entry<"tokenize_for_search", Param<"query", kind::String>>;
using BatchExtractTokens = Entry<"batch_extract_tokens", Param<"texts", Texts>>;
using BatchTokenizeQueries = Entry<"batch_tokenize_queries", Param<"queries", Texts>>;

PyObject* extract_code_tokens(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return ExtractCodeTokens::call(args, nargs, kwnames,
                                 [](std::string_view text) { return to_list(tokenizer::extract_code_tokens(text)); });
}

PyObject* tokenize_for_search(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return TokenizeForSearch::call(args, nargs, kwnames,
                                 [](std::string_view query) { return to_list(tokenizer::tokenize_for_search(query)); });
}

PyObject* batch_extract_tokens(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return BatchExtractTokens::call(
      args, nargs, kwnames, [](const std::vector<std::string_view>& texts) -> Result<PyResult> {
        SignalInterrupt interrupt(SignalInterrupt::Released);
        return without_gil([&] { return tokenize_to_lists(texts, tokenizer::BatchKind::CodeTokens, interrupt); });
      });
}

PyObject* batch_tokenize_queries(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return BatchTokenizeQueries::call(
      args, nargs, kwnames, [](const std::vector<std::string_view>& queries) -> Result<PyResult> {
        SignalInterrupt interrupt(SignalInterrupt::Released);
        return without_gil([&] { return tokenize_to_lists(queries, tokenizer::BatchKind::SearchTerms, interrupt); });
      });
}

}  // namespace

std::span<PyMethodDef> entries::tokenizer_functions() {
  static PyMethodDef defs[] = {
      function_def<ExtractCodeTokens, extract_code_tokens>(
          "Extract code tokens from text, handling camelCase, snake_case, etc."),
      function_def<TokenizeForSearch, tokenize_for_search>("Tokenize a search query"),
      function_def<BatchExtractTokens, batch_extract_tokens>("Batch tokenize multiple texts in parallel"),
      function_def<BatchTokenizeQueries, batch_tokenize_queries>("Batch tokenize queries in parallel"),
  };
  return defs;
}

}  // namespace mn
