// Text a provider sends that is not UTF-8 enters the Run with each bad byte as U+FFFD: the Run
// ends its turn, the host is shown valid text, and the transcript that later requests send holds
// no byte that is not UTF-8.
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/loop/loop_fixture_test.h"
#include "engine/support/text.h"

namespace engine::loop {
namespace {

using testing_loop::Reply;
using ::testing::HasSubstr;

class BrokenText : public testing_loop::LoopRun {};

TEST_F(BrokenText, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  // The reply's writer would escape the bytes itself, so they are put into its stream afterwards.
  std::string sse = Reply().text("BROKEN@1BYTES@2END").usage(5, 3).sse();
  sse.replace(sse.find("@1"), 2, "\xff");
  sse.replace(sse.find("@2"), 2, "\xc3");
  enqueue(testing_support::sseResponse(sse));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  EXPECT_EQ(outcome->stopReason, run::StopReason::EndTurn) << outcome->providerError;
  std::string shown;
  for (const testing_loop::SeenNotice& n : queue_.ofKind(static_cast<std::uint8_t>(run::NoticeKind::TextChunk)))
    shown += n.text;
  EXPECT_EQ(shown, "BROKEN\xEF\xBF\xBD" "BYTES\xEF\xBF\xBD" "END");
  std::string kept;
  for (const providers::TranscriptMessage& m : transcript_.messages) {
    if (!m.assistant) continue;
    for (const std::string& line : testing_loop::blockLines(m)) kept += line;
  }
  EXPECT_THAT(kept, HasSubstr("BROKEN\xEF\xBF\xBD" "BYTES\xEF\xBF\xBD" "END"));
  EXPECT_TRUE(support::isValidUtf8(kept));
}

}  // namespace
}  // namespace engine::loop
