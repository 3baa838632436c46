// operator new is replaced here (this file builds into a program of its own): once a thread has
// armed it, that thread's Nth allocation is refused, or every one. Each case runs in a child
// forked before this process parsed anything, so the child's first parse and first UTF-8 check
// are the process's first uses of the parser, whatever ran before them in this program.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory_resource>
#include <new>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/json/document.h"
#include "platform/json/utf8.h"
#include "tests/support/thread_refusal.h"

namespace platform::json {
namespace {

// What a child says through its exit status.
constexpr int kAnswered = 0;       // the step answered as it should, an allocation was refused
constexpr int kNothingRefused = 3;  // the step answered and no allocation was refused
constexpr int kWrongAnswer = 4;

// Runs step in a forked child with allocation n of its thread refused (kRefuseEvery: all of
// them) and answers the child's exit status, or -1 when it did not exit (a signal, an abort).
template <class Step>
int inChildRefusing(long n, Step step) {
  const pid_t pid = fork();
  if (pid == 0) {
    bool right = false;
    const bool refused = testing_support::refusingAllocationNumber(n, [&] { right = step(); });
    _exit(!right ? kWrongAnswer : refused ? kAnswered : kNothingRefused);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(JsonShortOfMemory, TheUtf8CheckAnswersWithEveryAllocationRefused) {
  EXPECT_EQ(inChildRefusing(testing_support::kRefuseEvery, [] { return isValidUtf8("caf\xC3\xA9") && !isValidUtf8("caf\xC3"); }), kNothingRefused);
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

// A document given a memory takes none of the heap's: with every heap allocation refused, it
// reads a text of containers, numbers, many keys and escapes from its memory alone (once the
// thread's reader index has room for the text). The memory is a fixed buffer of its own.
TEST(JsonShortOfMemory, ADocumentInGivenMemoryTakesNothingFromTheHeap) {
  const auto parse = [] {
    static char buffer[1 << 20];
    std::pmr::monotonic_buffer_resource memory(buffer, sizeof buffer, std::pmr::null_memory_resource());
    std::string text = R"({"a":[1,"two",{"b":null}],"c":"\u00e9","wide":{)";
    for (int i = 0; i < 20; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ".5,";
    text.back() = '}';
    text += "}";
    Document warm(&memory);
    if (!warm.parse(text)) return false;  // sizes the thread's reader index
    bool right = false;
    const bool refused = testing_support::refusingAllocationNumber(testing_support::kRefuseEvery, [&] {
      Document doc(&memory);
      auto root = doc.parse(text);
      right = root && root->find("c")->asString() == "\xC3\xA9" && root->find("wide")->find("k7")->asDouble() == 7.5;
    });
    return right && !refused;
  };
  EXPECT_EQ(inChildRefusing(testing_support::kRefuseNothing, parse), kNothingRefused);
}

}  // namespace
}  // namespace platform::json
