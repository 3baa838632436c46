// The test-integrity comparison of one test file against its earlier version, both 262,144
// bytes, against the floor of splitting both texts into lines and hashing every line once:
// compareTestFile (reading the current file from disk, then comparing) and compareTestContents
// (the comparison alone). The current version has every 40th assertion removed and a skip
// marker added every 200 lines, so the count table, the line rules and the excerpt all work.
// BM_SplitStripAndHashBoth is the fair pair: the floor with each line's blanks taken out first.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/context/test_integrity_check.h"
#include "platform/hash/wyhash.h"

namespace {

constexpr std::size_t kFileBytes = 262'144;

// A test module of exactly kFileBytes bytes; `weakened` drops some assertions and adds markers.
std::string testModule(bool weakened) {
  std::string text = "import pytest\nfrom app import compute\n\n";
  for (int i = 0; text.size() < kFileBytes; ++i) {
    if (weakened && i % 200 == 0) text += "@pytest.mark.skip\n";
    text += "def test_case_" + std::to_string(i) + "():\n";
    text += "    value = compute(" + std::to_string(i) + ")\n";
    if (!(weakened && i % 40 == 0)) text += "    assert value == " + std::to_string(i * 3) + "\n";
    text += "\n";
  }
  text.resize(kFileBytes);
  return text;
}

// A scratch folder holding tests/test_big.py with the weakened module.
class Fixture {
 public:
  Fixture() {
    char pattern[] = "/tmp/quarniks-bench-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) std::abort();
    root_ = made;
    const std::string tests = root_ + "/tests";
    if (::mkdir(tests.c_str(), 0700) != 0) std::abort();
    const std::string current = testModule(true);
    const int fd = ::open((tests + "/test_big.py").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, current.data(), current.size()) != static_cast<ssize_t>(current.size())) {
      std::abort();
    }
    ::close(fd);
  }
  ~Fixture() {
    ::unlink((root_ + "/tests/test_big.py").c_str());
    ::rmdir((root_ + "/tests").c_str());
    ::rmdir(root_.c_str());
  }
  [[nodiscard]] const std::string& root() const { return root_; }

 private:
  std::string root_;
};

void setBytes(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(2 * kFileBytes));
}

void BM_CompareTestFile(benchmark::State& state) {
  const Fixture fixture;
  const std::string earlier = testModule(false);
  for (auto _ : state) {
    std::vector<engine::run::WeakenedFile> weakened;
    bool overflow = false;
    auto compared = engine::context::compareTestFile(weakened, overflow, "tests/test_big.py", earlier, fixture.root());
    if (!compared || weakened.size() != 1) {
      state.SkipWithError("the weakened file was not found");
      return;
    }
    benchmark::DoNotOptimize(weakened);
  }
  setBytes(state);
}
BENCHMARK(BM_CompareTestFile);

void BM_CompareTestContents(benchmark::State& state) {
  const std::string earlier = testModule(false);
  const std::string current = testModule(true);
  for (auto _ : state) {
    auto w = engine::context::compareTestContents("tests/test_big.py", earlier, current);
    if (!w) {
      state.SkipWithError("nothing weakened");
      return;
    }
    benchmark::DoNotOptimize(w);
  }
  setBytes(state);
}
BENCHMARK(BM_CompareTestContents);

// The floor: both texts split at "\n" and every line hashed once.
void BM_SplitAndHashBoth(benchmark::State& state) {
  const std::string earlier = testModule(false);
  const std::string current = testModule(true);
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (const std::string_view text : {std::string_view(earlier), std::string_view(current)}) {
      std::size_t start = 0;
      while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        sum += platform::hash::wyhash(text.substr(start, end - start));
        start = end + 1;
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  setBytes(state);
}
BENCHMARK(BM_SplitAndHashBoth);

// The fair pair: lines are compared without their blanks, so the least work is the floor above
// with each line's non-blank bytes copied out (into one reused buffer) before the hash.
void BM_SplitStripAndHashBoth(benchmark::State& state) {
  const std::string earlier = testModule(false);
  const std::string current = testModule(true);
  std::vector<char> stripped(earlier.size() + current.size() + 1);
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (const std::string_view text : {std::string_view(earlier), std::string_view(current)}) {
      std::size_t start = 0;
      while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        char* out = stripped.data();
        for (std::size_t i = start; i < end; ++i) {
          const char c = text[i];
          *out = c;
          out += c == ' ' || (c >= '\t' && c <= '\r') ? 0 : 1;
        }
        if (out != stripped.data())
          sum += platform::hash::wyhash(std::string_view(stripped.data(), static_cast<std::size_t>(out - stripped.data())));
        start = end + 1;
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  setBytes(state);
}
BENCHMARK(BM_SplitStripAndHashBoth);

}  // namespace

BENCHMARK_MAIN();
