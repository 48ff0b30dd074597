// One-parse structure extraction and its batch, against the single extractors, and the
// pool's per-element scheduling that the batch runs on.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "code_parser.h"
#include "pool.h"

namespace mn::code_parser {
namespace {

// Calls are compared with no current function, since a Structure is built without one.
bool same_as_single_extractors(const Structure& s, const SourceFile& f) {
  return s.symbols == extract_symbols(f.code, f.language, f.filename) &&
         s.calls == extract_calls(f.code, f.language, std::nullopt) &&
         s.imports == extract_imports(f.code, f.language) &&
         s.relationships == extract_relationships(f.code, f.language);
}

// Python sources of (i * 37) % 200 classes each, for example 37 for i = 1 and 22 for i = 6,
// followed by a TypeScript source, a Go source and an empty one.
std::vector<std::string> sample_codes() {
  std::vector<std::string> codes;
  for (int i = 0; i < 60; ++i) {
    std::string code = "import os\n";
    for (int j = 0; j < (i * 37) % 200; ++j) {
      code += "class C" + std::to_string(j) + "(Base):\n    def m(self):\n        return os.f(g())\n";
    }
    codes.push_back(std::move(code));
  }
  codes.push_back("const f = () => require('x');\nclass A extends B implements I {}\n");
  codes.push_back("package p\nimport \"fmt\"\nfunc F() { fmt.Println(1) }\n");
  codes.push_back("");
  return codes;
}

std::vector<SourceFile> files_of(const std::vector<std::string>& codes) {
  std::vector<SourceFile> files;
  const char* languages[] = {"python", "typescript", "go", "cobol"};
  for (size_t i = 0; i < codes.size(); ++i) {
    // The last three codes take languages[1..3]: for i = size - 3 the index is 1, typescript, then
    // go, then cobol for the empty code.
    std::string_view language = i + 3 >= codes.size() ? languages[i + 4 - codes.size()] : "python";
    files.push_back({codes[i], language, i % 2 ? "tests/test_a.py" : "src/a.tsx"});
  }
  return files;
}

// The batch must keep input order and agree with both the one-parse extractor and the four single
// ones.
TEST(CodeStructure, BatchEqualsSingleExtractorsInInputOrder) {
  std::vector<std::string> codes = sample_codes();
  std::vector<SourceFile> files = files_of(codes);
  auto batch = batch_extract_structure(files);
  ASSERT_TRUE(batch.ok());
  ASSERT_EQ(batch->size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_TRUE(same_as_single_extractors((*batch)[i], files[i])) << "file " << i;
    EXPECT_TRUE(
        same_as_single_extractors(extract_structure(files[i].code, files[i].language, files[i].filename), files[i]))
        << "file " << i;
  }
}

TEST(CodeStructure, WatchedBatchFinishesUnlessStopped) {
  std::vector<std::string> codes = sample_codes();
  std::vector<SourceFile> files = files_of(codes);
  struct Check {
    bool answer;
    static bool run(void* self) { return static_cast<Check*>(self)->answer; }
  };
  // A check that never says yes: the caller watches while the pool parses every file.
  Check no{false};
  Interrupt watched(Check::run, &no);
  auto batch = batch_extract_structure(files, watched);
  ASSERT_TRUE(batch.ok());
  for (size_t i = 0; i < files.size(); ++i) EXPECT_TRUE(same_as_single_extractors((*batch)[i], files[i])) << i;

  // After check_now on a check that answers yes, the batch fails with Interrupted.
  Check yes{true};
  Interrupt stopped(Check::run, &yes);
  stopped.check_now();
  auto none = batch_extract_structure(files, stopped);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind, ErrorKind::Interrupted);
  // An empty batch still succeeds under a check that answers yes.
  Interrupt idle(Check::run, &yes);
  EXPECT_TRUE(batch_extract_structure({}, idle).ok());
}

// Ranges of exactly one element, each run once; an exception thrown for one element reaches the
// caller as the same exception type.
TEST(WorkerPool, ParallelForEachRunsEveryElementOnceAndReportsFailures) {
  constexpr size_t kCount = 1000;
  std::vector<std::atomic<int>> runs(kCount);
  pool::parallel_for_each(kCount, [&](size_t begin, size_t end) {
    EXPECT_EQ(end, begin + 1);
    runs[begin].fetch_add(1);
  });
  for (size_t i = 0; i < kCount; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
  EXPECT_THROW(pool::parallel_for_each(kCount,
                                       [](size_t begin, size_t) {
                                         if (begin == 500) throw std::runtime_error("element 500");
                                       }),
               std::runtime_error);
}

}  // namespace
}  // namespace mn::code_parser
