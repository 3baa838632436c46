// operator new is replaced here (this file builds into a program of its own): once a thread has
// armed it, that thread's Nth allocation is refused, or every one. Each case runs in a child
// forked before this process parsed anything, so the child's first parse and first UTF-8 check
// are the process's first uses of the parser, whatever ran before them in this program.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/json/document.h"
#include "platform/json/utf8.h"
#include "tests/support/replaced_operator_new.h"

namespace {

thread_local long tRefuseAt = -2;  // -2: nothing refused, -1: everything
thread_local long tCounted = 0;
thread_local bool tRefused = false;

bool refuseThis() noexcept {
  if (tRefuseAt == -2) return false;
  if (tRefuseAt != -1 && tCounted++ != tRefuseAt) return false;
  tRefused = true;
  return true;
}

}  // namespace

void* refusingAllocate(std::size_t size) noexcept {
  if (refuseThis()) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}
void* refusingAllocateAligned(std::size_t size, std::align_val_t alignment) noexcept {
  if (refuseThis()) return nullptr;
  return alignedTestBlock(size, alignment);
}

namespace platform::json {
namespace {

// What a child says through its exit status.
constexpr int kAnswered = 0;       // the step answered as it should, an allocation was refused
constexpr int kNothingRefused = 3;  // the step answered and no allocation was refused
constexpr int kWrongAnswer = 4;

// Runs step in a forked child with allocation n of its thread refused (-1: all of them) and
// answers the child's exit status, or -1 when it did not exit (a signal, an abort).
template <class Step>
int inChildRefusing(long n, Step step) {
  const pid_t pid = fork();
  if (pid == 0) {
    tCounted = 0;
    tRefused = false;
    tRefuseAt = n;
    const bool right = step();
    tRefuseAt = -2;
    _exit(!right ? kWrongAnswer : tRefused ? kAnswered : kNothingRefused);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(JsonShortOfMemory, TheUtf8CheckAnswersWithEveryAllocationRefused) {
  EXPECT_EQ(inChildRefusing(-1, [] { return isValidUtf8("caf\xC3\xA9") && !isValidUtf8("caf\xC3"); }), kNothingRefused);
}

// A first parse with each allocation refused in turn answers the document or OutOfMemory and
// never ends the process.
TEST(JsonShortOfMemory, AFirstParseShortOfMemoryAnswersOutOfMemory) {
  const auto parse = [] {
    Document doc;
    auto root = doc.parse(R"({"a":[1,"two",{"b":null}],"c":"\u00e9"})");
    if (!root) return root.error().code == ParseErrorCode::OutOfMemory;
    const auto c = root->find("c");
    return c && c->asString() == "\xC3\xA9";
  };
  for (long n = 0;; ++n) {
    ASSERT_LT(n, 1000) << "a parse that allocates without end";
    const int said = inChildRefusing(n, parse);
    ASSERT_NE(said, -1) << "the child ended without an answer with allocation " << n << " refused";
    ASSERT_NE(said, kWrongAnswer) << "allocation " << n;
    if (said == kNothingRefused) break;
  }
}

}  // namespace
}  // namespace platform::json
