/*
 * Runs the split, the wrapper strip and the two screens over tables of command texts with the
 * answer wanted for each; no shell is started. The split helper puts each command through both the
 * list form and the visiting form, so a row of the split table also checks that the two agree. The
 * tables pair texts that differ by little but must be answered differently, and a change to a rule
 * should add rows on both sides of it.
 */
#include "engine/support/shell_words.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory_resource>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace engine::support {
namespace {

using ::testing::ElementsAreArray;
using testing_support::IsOk;

// Gives the parts as owned strings, so they can be compared with the table's strings. The checks
// inside are EXPECT ones because ASSERT cannot be used in a function that returns a value; a
// failed split is therefore recorded and answered with an empty list.
std::vector<std::string> split(std::string_view command) {
  auto parts = splitShellWords(command);
  EXPECT_THAT(parts, IsOk());
  if (!parts) return {};
  // The visit hands the same parts; one that stops after the first part hands only that one.
  std::vector<std::string> visited;
  // Captures nothing, so that it converts to the plain function pointer visitShellWords takes; the
  // vector to fill travels through the context pointer instead.
  const auto collect = [](void* context, std::string_view part) {
    static_cast<std::vector<std::string>*>(context)->emplace_back(part);
    return true;
  };
  EXPECT_TRUE(visitShellWords(command, collect, &visited));
  EXPECT_THAT(visited, ElementsAreArray(parts->begin(), parts->end()));
  std::vector<std::string> first;
  const auto firstOnly = [](void* context, std::string_view part) {
    static_cast<std::vector<std::string>*>(context)->emplace_back(part);
    return false;
  };
  // A visit that stops answers false, and this visitor stops at the first part it gets. The answer
  // is thus true only when there was no part: "a || b" gives false with one string collected, ""
  // gives true with none.
  EXPECT_EQ(visitShellWords(command, firstOnly, &first), parts->empty());
  EXPECT_EQ(first.size(), std::min<std::size_t>(parts->size(), 1));
  return {parts->begin(), parts->end()};
}

TEST(ShellWords, SplitsAtSeparatorsOutsideQuotes) {
  struct Case {
    std::string_view command;
    std::vector<std::string> want;
  };
  // Row three leaves one part because what lies between its semicolons is blank and dropped. In
  // "ls 2>&1 >| out <&0" each "&" and "|" touches a "<" or ">" and stays, while in "ls > f & rm x"
  // the "&" comes after the file name and splits. The row with an unclosed quote stays whole, so
  // its "rm x" is never listed as a command of its own.
  const Case cases[] = {
      {"git add . && git commit -m x", {"git add .", "git commit -m x"}},
      {"a || b | c |& d ; e\nf & g", {"a", "b", "c", "d", "e", "f", "g"}},
      {"  ls  ;; ; ", {"ls"}},
      {"", {}},
      {"echo 'a;b' \"c && d\" `e | f`", {"echo 'a;b' \"c && d\" `e | f`"}},
      {"echo a\\;b", {"echo a\\;b"}},
      {"ls 2>&1 >| out <&0", {"ls 2>&1 >| out <&0"}},
      {"ls > f & rm x", {"ls > f", "rm x"}},
      {"echo 'unterminated ; rm x", {"echo 'unterminated ; rm x"}},
      // A backslash escapes inside double quotes and in $'...', as the shell reads them.
      {"echo \"\\\"\" ; rm x", {"echo \"\\\"\"", "rm x"}},
      {"echo $'\\'' ; rm x", {"echo $'\\''", "rm x"}},
      {"echo 'a\\' ; rm x", {"echo 'a\\'", "rm x"}},
      {"\r\n\tls -la\r\n", {"ls -la"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command));
    EXPECT_THAT(split(c.command), ElementsAreArray(c.want));
    // Success is enough here, since this name only forwards to the function whose parts were
    // compared above.
    EXPECT_THAT(splitCompoundCommand(c.command), IsOk());
  }
}

// The null resource behind the buffer throws on any request, so a list that outgrew the buffer
// would fail the split instead of quietly moving to the heap.
TEST(ShellWords, SplitFromAStackArenaLeavesTheHeapAlone) {
  // A monotonic resource does not reuse memory given back to it, so these bytes must hold every
  // buffer the growing list asks for, not just the last one.
  std::array<std::byte, 256> arena;
  std::pmr::monotonic_buffer_resource resource(arena.data(), arena.size(),
                                               std::pmr::null_memory_resource());
  auto parts = splitShellWords("a; b; c; d", &resource);
  ASSERT_THAT(parts, IsOk());
  EXPECT_EQ(parts->size(), 4u);
}

TEST(ShellWords, StripCommandWrappers) {
  struct Case {
    std::string_view command;
    std::optional<std::string_view> want;
  };
  // In "nice -n 5 make", "-n" is skipped for its dash and "5" for being digits, so "make" starts
  // the answer. "timeout 30" and "env A=1" run out of words: "30" does not begin like a program
  // and "A=1" holds "=". In the last row "--" is skipped, and a last word that begins with a quote
  // is refused.
  const Case cases[] = {
      {"timeout 30 pytest -q", "pytest -q"},
      {"  nice -n 5 make  ", "make"},
      {"env FOO=bar BAZ=1 ./run.sh x", "./run.sh x"},
      {"timeout 1h30m ls", "ls"},
      {"nohup", std::nullopt},
      {"nohup ls", "ls"},
      {"nohup -x", std::nullopt},
      {"timeout 30", std::nullopt},
      {"env A=1", std::nullopt},
      {"ls -la", std::nullopt},
      {"xargs -0 rm -rf", "rm -rf"},
      {"command -- 'quoted'", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command));
    EXPECT_EQ(stripCommandWrappers(c.command), c.want);
  }
  // Repeated until none: the chain of the documented example.
  std::string_view text = "timeout 30 nice -n 5 pytest -q";
  while (auto rest = stripCommandWrappers(text)) text = *rest;
  // The first pass leaves "nice -n 5 pytest -q", the second "pytest -q", and the third answers
  // none because "pytest" is no wrapper, which ends the loop.
  EXPECT_EQ(text, "pytest -q");
}

TEST(ShellWords, Substitutions) {
  // Quotes make no difference to this screen, so even the single-quoted "$(literal)" counts, and a
  // bare "$(" counts without its closing parenthesis.
  for (std::string_view text : {"echo `id`", "echo $(id)", "echo \"$(id)\"", "cat <(ls)", "tee >(cat)",
                                "echo '$(literal)'", "$(", "a <(b) c", "x((y>(z"}) {
    EXPECT_TRUE(hasShellSubstitution(text)) << text;
  }
  // The two bytes must be adjacent, so "$ (x)" does not count. "$", "<" and "x$" end right on a
  // possible first byte, where the look at the next byte must not leave the text.
  for (std::string_view text : {"echo $HOME", "ls (x)", "echo ${x}", "(ls)", "a(b", "$ (x)", "((", "$", "<", "x$"}) {
    EXPECT_FALSE(hasShellSubstitution(text)) << text;
  }
}

TEST(ShellWords, OutputRedirections) {
  struct Case {
    std::string_view text;
    bool unsafe;
  };
  // In "ls &> f" and "ls <> f" the ">" counts whatever stands before it. An escaped quote does not
  // close the double quotes, so the ">" in the row with a backslash before its inner quote is
  // still quoted. "ls >&2 > f" shows that a harmless redirection must not end the search, and the
  // last row that several harmless ones together stay harmless.
  const Case cases[] = {
      {"ls > ~/.bashrc", true},  {"ls >> f", true},          {"ls >| f", true},
      {"ls >&f", true},          {"ls &> f", true},          {"ls <> f", true},
      {"ls > /dev/null", false}, {"ls >/dev/null 2>&1", false}, {"ls 2>&1", false},
      {"ls >&2", false},         {"ls >> /dev/null", false}, {"sort < in", false},
      {"echo 'a > b'", false},   {"echo \"a > b\"", false},  {"echo a \\> b", false},
      {"echo \"a\\\" > b\"", false}, {"echo 'x' > y", true},
      // A duplication is digits only or "-", and the null device the exact word; each must end
      // where the shell ends a word, or the shell reads a file name.
      {"git status >&2x", true},       {"git status >&1/../x", true},  {"echo hi > /dev/nullx", true},
      {"ls >&2-", true},               {"ls >&-x", true},              {"ls >&", true},
      {"ls > /dev/null/x", true},      {"ls >/dev/null\"\"", true},    {"ls > \"/dev/null\"", true},
      {"ls >&2\r", true},             {"ls >/dev/null\r", true},      {"ls >&2>x", true},
      {"ls 2>&1>/dev/nullx", true},    {"ls >&2 > f", true},
      {"git status >&2", false},       {"ls >&-", false},              {"ls >&12", false},
      {"ls >&2;", false},              {"ls >&2|cat", false},          {"ls >&2\tx", false},
      {"ls >/dev/null&", false},       {"ls > /dev/null;", false},     {"ls >/dev/null\n", false},
      {"ls 2>&1 >> /dev/null 3>&-", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hasUnsafeOutputRedirection(c.text), c.unsafe) << c.text;
  }
}

}  // namespace
}  // namespace engine::support
