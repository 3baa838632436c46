// A facade Session and Run with the fake side tool staged where the engine looks for Vexlin
// beside its program (<program dir>/../vendor/vexlin/vexlin): the Run's store is made ready
// under the Session's state root before its first model request.
//
// The logger reads its configuration once per process, so the Run happens in a child process
// of this test program with the "kg" module at info level; the child checks the side tool's
// command lines and writes the ready line it expects for the parent to find.
//
// The build's kg folder may lie under a folder open to others (a clone under /tmp): this program
// takes the folders above that one as given and has the engine check the ones the build made.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/run_fixture_test.h"
#include "engine/kg/kg_transport.h"
#include "engine/support/log_capture_test.h"
#include "engine/support/program_location.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

// The folder of the build that holds bin/ (this program) and vendor/vexlin/vexlin.
std::string kgFolder() {
  const auto program = engine::support::executablePath();
  if (!program) return "/";
  const std::string bin = program->substr(0, program->rfind('/'));
  return bin.substr(0, bin.rfind('/'));
}

}  // namespace

std::string_view engine::tools::programTrustAnchor() {
  static const std::string anchor = kgFolder();
  return anchor;
}

namespace engine::core {
namespace {

using testing::HasSubstr;
using testing_run::Reply;
using testing_run::RunFixture;

constexpr std::string_view kChild = "KgSessionChild.DISABLED_Run";

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The argv log as it stood when the first model answer reached the host.
struct FirstAnswerWatch {
  static std::uint8_t onEvent(void* user, const RunEventHeaderV1*, const std::uint8_t* json,
                              std::uint64_t length) {
    auto* self = static_cast<FirstAnswerWatch*>(user);
    const std::string_view event(reinterpret_cast<const char*>(json), length);
    std::lock_guard guard(self->mutex);
    if (!self->seen && event.starts_with(R"({"text_chunk":)")) {
      self->seen = true;
      self->argvAtFirstAnswer = readAll(self->argvLog);
    }
    return 1;
  }
  std::mutex mutex;
  std::string argvLog;
  bool seen = false;
  std::string argvAtFirstAnswer;
};

class KgSessionChild : public RunFixture {};

TEST_F(KgSessionChild, DISABLED_Run) {
  ASSERT_NE(support::testing_logs::loggerScenario(), nullptr);
  const std::string state = workspace + "/.quarniks";
  FirstAnswerWatch watch;
  watch.argvLog = std::getenv("FAKE_VEXLIN_ARGV_LOG");
  callbacks.user_data = &watch;
  callbacks.on_event = &FirstAnswerWatch::onEvent;
  ASSERT_NO_FATAL_FAILURE(openSession());
  EXPECT_EQ(readAll(watch.argvLog), "");  // the Session itself starts nothing
  enqueue(Reply().text("hello").usage(10));
  const testing_run::RunAnswer answer = startText(1, "hi");
  ASSERT_EQ(answer.status, 0u) << answer.error;

  const std::string store = state + "/kg/store.kg";
  ASSERT_TRUE(watch.seen);
  const std::vector<std::string> expected = {
      R"(["init",")" + store + R"(","--"])",
      R"(["store-info",")" + store + R"(","--"])",
      R"(["list-recent",")" + store + R"(","--kind","project","--limit","200","--"])",
  };
  std::string lines;
  for (const std::string& line : expected) lines += line + "\n";
  EXPECT_EQ(watch.argvAtFirstAnswer, lines);

  const auto program = support::executablePath();
  ASSERT_TRUE(program.has_value());
  const std::string d1 = program->substr(0, program->rfind('/'));
  const std::string d2 = d1.substr(0, d1.rfind('/'));
  std::ofstream(std::getenv("KG_E2E_EXPECT"))
      << "ready bin=" << d2 << "/vendor/vexlin/vexlin store=" << store << " domain=ws\n";
}

TEST(KgSessionE2e, ARunIsReadyBeforeItsFirstModelRequest) {
  testing_support::TempDir dir;
  const std::string expect = dir.file("expect.txt");
  // Closed to others whatever the umask of the build was.
  const std::string kg = kgFolder();
  for (const std::string& p : {kg, kg + "/vendor", kg + "/vendor/vexlin", kg + "/vendor/vexlin/vexlin", kg + "/bin"})
    ASSERT_EQ(::chmod(p.c_str(), 0755), 0) << p;
  const auto run = support::testing_logs::runLoggerScenario(
      kChild, "kg-session",
      {"QUARNIKS_LOG=kg:info", "FAKE_VEXLIN_ARGV_LOG=" + dir.file("argv.log"),
       "KG_E2E_EXPECT=" + expect});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string ready = readAll(expect);
  ASSERT_FALSE(ready.empty());
  EXPECT_THAT(run.err, HasSubstr(support::testing_logs::linePrefix(support::LogLevel::Info, "kg") + ready));
}

}  // namespace
}  // namespace engine::core
