// KgContext and KgRecall while memory runs out. The program's operator new is replaced here (this
// file builds into a program of its own): on the thread that arms it, it refuses exactly the Nth
// allocation of one kind, either one made inside the JSON reader (a frame of the reader's shared
// library is on the stack) or one made outside it. Each call is repeated with N = 1, 2, ... until
// a call completes without reaching N, and every refused call must answer as the tools promise:
// exhausted memory while reading JSON is OutOfMemory, never a fault of the text read; a detail
// message that cannot be made leaves the detail slot empty and the call keeps its own error.
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/kg/kg_context.h"
#include "engine/kg/kg_fake_cli_test.h"
#include "engine/kg/kg_recall.h"
#include "platform/json/parse.h"
#include "platform/json/value.h"
#include "platform/json/write.h"
#include "tests/support/matchers.h"
#include "tests/support/replaced_operator_new.h"

namespace {

enum class Where : std::uint8_t { nowhere, insideJsonReader, outsideJsonReader };

// The arming thread's books: which allocations count, the number of the one to refuse, how many
// counted so far, whether the refusal happened, and a guard against looking while looking.
thread_local Where tWhere = Where::nowhere;
thread_local std::uint64_t tRefuse = 0;
thread_local std::uint64_t tCount = 0;
thread_local bool tRefused = false;
thread_local bool tLooking = false;

bool madeInsideJsonReader() noexcept {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  for (int i = 1; i < n; ++i) {
    Dl_info info{};
    if (::dladdr(frames[i], &info) != 0 && info.dli_fname != nullptr &&
        std::strstr(info.dli_fname, "libplatform_json") != nullptr) {
      return true;
    }
  }
  return false;
}

bool refuseThisOne() noexcept {
  if (tWhere == Where::nowhere || tRefused || tLooking) return false;
  tLooking = true;
  const bool inside = madeInsideJsonReader();
  tLooking = false;
  if (inside != (tWhere == Where::insideJsonReader)) return false;
  if (++tCount < tRefuse) return false;
  tRefused = true;
  return true;
}

void* allocate(std::size_t size) noexcept {
  if (refuseThisOne()) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) noexcept {
  if (refuseThisOne()) return nullptr;
  return alignedTestBlock(size, alignment);
}

}  // namespace

// The refusal rule of the program's operator new (tests/support/replaced_operator_new.h).
void* refusingAllocate(std::size_t size) noexcept { return allocate(size); }
void* refusingAllocateAligned(std::size_t size, std::align_val_t alignment) noexcept {
  return allocateAligned(size, alignment);
}

namespace engine::tools {
namespace {

namespace json = platform::json;
using testing_support::ErrorIs;
using testing_support::IsOk;

using Result = std::expected<std::string, Error>;

// One refused call: which allocation, the answer and the detail it left.
struct Refused {
  std::uint64_t n = 0;
  Result result;
  std::string detail;
};

class KgAllocationTest : public FakeVexlinCliTest {
 protected:
  KgAllocationTest() {
    context_.errorDetail = &detail_;
    context_.kgTransport = &transport_;
    // The reader's first use on a thread picks its parser implementation once and for all; a
    // refusal there ends the process inside the parsing library, outside what is tested here.
    (void)platform::json::parse(R"({"warm":[1,"up"]})");
  }

  // Runs `call` with the Nth allocation of `where` refused, N = 1, 2, ..., and gives back every
  // refused call; `last` receives the answer of the first call that completed unrefused.
  template <typename Call>
  std::vector<Refused> sweep(Where where, Call call, Result& last) {
    std::vector<Refused> refused;
    for (std::uint64_t n = 1; n < 5000; ++n) {
      detail_.clear();
      tCount = 0;
      tRefused = false;
      tRefuse = n;
      tWhere = where;
      Result result = call();
      tWhere = Where::nowhere;
      if (!tRefused) {
        last = std::move(result);
        return refused;
      }
      refused.push_back(Refused{n, std::move(result), detail_});
    }
    ADD_FAILURE() << "the call never completed";
    return refused;
  }

  std::string detail_;
  ToolContext context_;
};

TEST_F(KgAllocationTest, KgContextAnswersOutOfMemoryForEveryRefusalInsideTheJsonReader) {
  // A current node with a one-node neighbourhood: the call parses its arguments, the node reply
  // and the neighbourhood reply.
  const std::string node =
      R"({"schema_version":"vexlin-agent-retrieval-v1","mode":"node","found":true,"node":{"id":7,)"
      R"("kind":"decision","text":"use the queue","status":{"current_generation":true,)"
      R"("deprecated_by":null}}})";
  const std::string neighbours =
      R"({"schema_version":"vexlin-agent-retrieval-v1","mode":"neighbors","query":{"root_id":7},)"
      R"("summary":{"truncated":false,"node_count":1},"root":{"id":7},"edges":[],"backrefs":[]})";
  // The fake side tool answers "get" and "neighbors" from the script.
  json::Value answers = json::Value::object();
  answers.set("get", json::Value::object().set("exit", 0).set("stdout", node + "\n"));
  answers.set("neighbors", json::Value::object().set("exit", 0).set("stdout", neighbours + "\n"));
  script(json::write(answers));
  Result last;
  const auto refused = sweep(
      Where::insideJsonReader,
      [&]() -> Result {
        auto got = runKgContext(context_, R"({"node_id":7})");
        if (!got) return std::unexpected(got.error());
        return std::move(got->output);
      },
      last);
  ASSERT_THAT(last, IsOk());
  EXPECT_THAT(*last, testing::HasSubstr(R"("node_id":7,"text":"use the queue")"));
  // The reader copes with some refusals on its own (the call then answers in full); every other
  // one is exhausted memory, whichever of the three documents was being read.
  std::size_t outOfMemory = 0;
  for (const Refused& r : refused) {
    SCOPED_TRACE(testing::Message() << "JSON allocation " << r.n << " refused");
    if (r.result.has_value()) {
      EXPECT_EQ(*r.result, *last);
      continue;
    }
    EXPECT_THAT(r.result, ErrorIs(Error::OutOfMemory));
    EXPECT_EQ(r.detail, "");
    ++outOfMemory;
  }
  EXPECT_GE(outOfMemory, 3u);
}

TEST_F(KgAllocationTest, AKgContextArgumentErrorKeepsItsErrorWhenItsMessageCannotBeMade) {
  Result last;
  const auto refused = sweep(
      Where::outsideJsonReader, [&] { return kgContextToolHandler(context_, R"({"node_id":-1})"); },
      last);
  ASSERT_THAT(last, ErrorIs(Error::InvalidArguments));
  EXPECT_EQ(detail_, "KgContext node_id 必须是非负整数");
  ASSERT_FALSE(refused.empty());
  for (const Refused& r : refused) {
    SCOPED_TRACE(testing::Message() << "allocation " << r.n << " refused");
    EXPECT_THAT(r.result, ErrorIs(Error::InvalidArguments));
    EXPECT_EQ(r.detail, "");
  }
}

TEST_F(KgAllocationTest, KgRecallPlanRefusalsKeepTheirErrorWhenTheirMessageCannotBeMade) {
  struct Case {
    std::string_view name;
    std::string_view input;
    Error want;
    std::string_view message;
  };
  const Case cases[] = {
      {"plan not an object", R"({"query":"a","lexical_plan":null})", Error::InvalidLexicalPlan,
       "KgRecall lexical_plan 非法: lexical_plan must be an object"},
      {"no ledger",
       R"({"query":"a","lexical_plan":{"schema_version":"lexical-query-plan-v3","intent":"other",)"
       R"("stage":"seed","variants":[{"kind":"exact","text":"a"}]}})",
       Error::LexicalPlanLedgerUnavailable,
       "KgRecall lexical_plan requires the session host ledger; governed information-gain "
       "metrics fail closed when it is unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result last;
    const auto refused =
        sweep(Where::outsideJsonReader, [&] { return runKgRecall(context_, c.input); }, last);
    ASSERT_THAT(last, ErrorIs(c.want));
    EXPECT_EQ(detail_, c.message);
    ASSERT_FALSE(refused.empty());
    for (const Refused& r : refused) {
      SCOPED_TRACE(testing::Message() << "allocation " << r.n << " refused");
      if (!r.result.has_value() && r.result.error() == Error::OutOfMemory) {
        // Building the plan itself ran out: no detail.
        EXPECT_EQ(r.detail, "");
      } else {
        EXPECT_THAT(r.result, ErrorIs(c.want));
        EXPECT_TRUE(r.detail.empty() || r.detail == c.message) << r.detail;
      }
    }
    // The last allocation of the call is its message: refused, the slot stays empty and the
    // call keeps its error.
    EXPECT_THAT(refused.back().result, ErrorIs(c.want));
    EXPECT_EQ(refused.back().detail, "");
  }
}

}  // namespace
}  // namespace engine::tools
