// A queued input as the queue replies and the task snapshot show it: the text and skill forms,
// the selection revision only where the caller asks for it, masked texts, and a sink that ends
// anywhere inside the object reported as SnapshotTooLarge.
#include "app/tasks/json/queued_input_json.h"

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/base/known_secrets.h"
#include "app/base/state_allocator.h"
#include "app/stores/budget.h"

namespace app {
namespace {

// Gives each test a workbench that knows one secret and a skill input whose second argument
// contains it, so the skill form also exercises the masking.
class QueuedInputJsonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wb->allocator = &alloc.allocator();
    ASSERT_TRUE(createKnownSecretRecord(*wb).has_value());
    const std::string_view secret = "sk-queued-secret";
    std::memcpy(wb->knownSecrets.primary, secret.data(), secret.size());
    // The copy brings no terminator, so the length must be set along with the bytes.
    wb->knownSecrets.primaryLength = secret.size();
    skill.kind = 1;
    skill.text = byteText("lint");
    skill.catalogRevision = byteText("c-3");
    skill.selectionRevision = 7;
    skill.invocationName = byteText("/lint");
    skill.displayName = byteText("Lint");
    // The input refers to the fixture's array, and `argumentCount` must match its two elements.
    skill.arguments = arguments;
    skill.argumentCount = 2;
  }
  void TearDown() override { releaseKnownSecretRecord(*wb); }
  // Writes into a 4096-byte buffer, roomy enough for the inputs here, and returns just the bytes
  // the sink counted.
  std::string written(const QueuedInput& input, bool selection) {
    std::string bytes(4096, '\0');
    OutputSink sink{bytes.data(), bytes.size(), 0};
    auto r = writeQueuedInput(*wb, sink, input, selection);
    // gtest evaluates the streamed part only when the check fails, so `error()` is not called on a
    // result that holds a value.
    EXPECT_TRUE(r.has_value()) << errorName(r.error());
    return bytes.substr(0, sink.length);
  }
  TestStateAllocator alloc;
  std::unique_ptr<Workbench> wb = std::make_unique<Workbench>();
  ByteText arguments[2] = {byteText("src"), byteText("key sk-queued-secret")};
  QueuedInput skill;
};

TEST_F(QueuedInputJsonTest, WritesEachFormWithTheSelectionRevisionOnlyWhenAsked) {
  // `kind` keeps its default, and the expected text form relies on that being 0.
  QueuedInput text;
  text.text = byteText("next \"step\"");
  text.redacted = 1;
  EXPECT_EQ(written(text, true), R"({"kind":"text","text":"next \"step\"","redacted":true})");
  EXPECT_EQ(written(skill, true),
            R"({"kind":"skill","skillId":"lint","catalogRevision":"c-3","selectionRevision":"7",)"
            R"("invocationName":"/lint","displayName":"Lint","argumentValues":["src","key ***"],"redacted":false})");
  EXPECT_EQ(written(skill, false),
            R"({"kind":"skill","skillId":"lint","catalogRevision":"c-3",)"
            R"("invocationName":"/lint","displayName":"Lint","argumentValues":["src","key ***"],"redacted":false})");
}

TEST_F(QueuedInputJsonTest, ASinkThatEndsAnywhereInsideIsSnapshotTooLarge) {
  QueuedInput text;
  text.text = byteText("next");
  // The flag changes the skill form alone; the text form gives the same bytes on both passes.
  for (const bool selection : {true, false}) {
    for (const QueuedInput* input : {&text, &skill}) {
      const std::string whole = written(*input, selection);
      // Tries each length short of the whole: the text input gives 46 bytes, so `room` runs from 0
      // to 45.
      for (std::size_t room = 0; room < whole.size(); ++room) {
        SCOPED_TRACE(whole.substr(0, room));
        std::string bytes(room, '\0');
        OutputSink sink{bytes.data(), room, 0};
        auto r = writeQueuedInput(*wb, sink, *input, selection);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), Error::SnapshotTooLarge);
      }
    }
  }
}

}  // namespace
}  // namespace app
