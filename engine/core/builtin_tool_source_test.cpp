#include "engine/core/builtin_tool_source.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/host_tools.h"
#include "engine/core/host_tool_test.h"
#include "engine/tools/core/tool_args.h"
#include "engine/support/text.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::core {
namespace {

using testing_support::ErrorIs;

class BuiltinToolSourceTest : public testing::Test {
 protected:
  BuiltinToolSourceTest() {
    buffered_.userData = &host;
    buffered_.invoke = &TestHost::invoke;
    buffered_.release = &TestHost::release;
    streamed_.userData = &host;
    streamed_.invokeStream = &TestHost::invokeStream;
    streamed_.release = &TestHost::release;
    native_ = EngineNativeBinding{.handlerContext = &nativeCalls, .handler = &nativeHandler};

    entries_.push_back({.name = "Read", .row = tools::findBuiltinTool("Read"), .kind = ToolEntryKind::Builtin,
                        .effect = 0, .toolClass = 1, .tableRow = true});
    entries_.back().required = {"file_path"};
    entries_.push_back({.name = "Lookup", .binding = &buffered_, .kind = ToolEntryKind::HostBuffered, .effect = 2});
    entries_.push_back({.name = "Export", .binding = &streamed_, .kind = ToolEntryKind::HostStreamed, .effect = 2});
    entries_.push_back({.name = "Native", .binding = &native_, .kind = ToolEntryKind::EngineNative});
    entries_.back().required = {"a", "b"};
    // A second entry of an existing name is never reached.
    entries_.push_back({.name = "Lookup", .kind = ToolEntryKind::EngineNative, .effect = 1});
    for (const ToolRegistryEntry& e : entries_) pointers_.push_back(&e);

    context.hostRunIdentity.present = true;
    context.hostRunIdentity.words = {0, 7, 0, 0, 0};
    context.artifactStoreRoot = temp.path();
    context.abortFlag = &abort;
  }

  static std::expected<tools::ToolOutcome, Error> nativeHandler(const void* calls, tools::ToolContext&,
                                                                std::string_view input) {
    ++*static_cast<int*>(const_cast<void*>(calls));
    tools::ToolOutcome outcome;
    outcome.outputText = "native:" + std::string(input);
    return outcome;
  }

  BuiltinToolSource source() { return BuiltinToolSource(pointers_); }

  std::size_t spoolFiles() const {
    const auto dir = std::filesystem::path(tools::toolResultSpoolDir(temp.path()));
    if (!std::filesystem::exists(dir)) return 0;
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
  }

  testing_support::TempDir temp;
  TestHost host;
  int nativeCalls = 0;
  support::AbortFlag abort{0};
  tools::ToolContext context;

 private:
  HostToolBinding buffered_;
  HostToolBinding streamed_;
  EngineNativeBinding native_;
  std::vector<ToolRegistryEntry> entries_;
  std::vector<const ToolRegistryEntry*> pointers_;
};

TEST_F(BuiltinToolSourceTest, NamesTraitsAndLookupByExactName) {
  BuiltinToolSource s = source();
  EXPECT_EQ(s.toolNameAt(0), "Read");
  EXPECT_EQ(s.toolNameAt(3), "Native");
  EXPECT_EQ(s.toolNameAt(5), std::nullopt);

  const tools::ToolDescription read = s.describeTool("Read");
  EXPECT_TRUE(read.found);
  EXPECT_EQ(read.provenance, kToolOriginBuiltin);
  EXPECT_EQ(read.observation, tools::ObservationClass::ReadOnly);
  EXPECT_TRUE(read.flag);
  // The earlier of two entries named "Lookup" answers.
  const tools::ToolDescription lookup = s.describeTool("Lookup");
  EXPECT_EQ(lookup.provenance, kToolOriginHost);
  EXPECT_EQ(lookup.effect, 2);
  EXPECT_FALSE(lookup.flag);
  EXPECT_EQ(s.describeTool("Native").provenance, kToolOriginEngine);

  const tools::ToolDescription unknown = s.describeTool("read");
  EXPECT_FALSE(unknown.found);
  EXPECT_EQ(unknown.provenance, 0);
  EXPECT_EQ(unknown.effect, 0);
  EXPECT_FALSE(unknown.flag);
  EXPECT_THAT(s.invokeTool(context, "read", "{}"), ErrorIs(Error::UnknownTool));
}

TEST_F(BuiltinToolSourceTest, ABuiltinRowWithoutItsRequiredKeyFailsBeforeItsHandler) {
  BuiltinToolSource s = source();
  const auto result = s.invokeTool(context, "Read", "{}");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), tools::missingArgError("file_path"));
}

TEST_F(BuiltinToolSourceTest, ABufferedToolsReplyIsTheResult) {
  struct Case {
    std::string_view name;
    std::uint32_t status;
    std::string reply;
    tools::HostOutcome want;
    std::string wantText;
    int wantReleases;
  };
  const Case cases[] = {
      {"success", 0, "the answer", tools::HostOutcome::Ok, "the answer", 1},
      {"success, empty", 0, "", tools::HostOutcome::Ok, "", 0},
      {"failed with text", 1, "no such key", tools::HostOutcome::HostFailed, "no such key", 1},
      {"rejected without text", 2, "", tools::HostOutcome::HostRejected, "", 0},
      {"success past 16 MiB", 0, std::string(kHostReplyMaxBytes + 1, 'x'), tools::HostOutcome::HostFailed, "", 1},
      {"success not UTF-8", 0, std::string("\xFF\xFE", 2), tools::HostOutcome::HostFailed, "", 1},
      {"fatal", 7, "ignored", tools::HostOutcome::HostFatal, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.status = c.status;
    host.reply = c.reply;
    host.releases = 0;
    BuiltinToolSource s = source();
    auto result = s.invokeTool(context, "Lookup", R"({"q":1})");
    ASSERT_TRUE(result.has_value()) << errorName(result.error());
    EXPECT_EQ(result->hostOutcome, c.want);
    EXPECT_EQ(result->outputText, c.wantText);
    EXPECT_EQ(result->kind, tools::OutcomeKind::PlainText);
    EXPECT_EQ(host.releases, c.wantReleases);
  }
  EXPECT_EQ(host.lastRunId, 7u);
}

TEST_F(BuiltinToolSourceTest, HostToolsNeedTheRunsIdentityAndStreamsAnArtifactStore) {
  BuiltinToolSource s = source();
  context.hostRunIdentity.present = false;
  EXPECT_THAT(s.invokeTool(context, "Lookup", "{}"), ErrorIs(Error::HostRunIdentityMissing));
  EXPECT_THAT(s.invokeTool(context, "Export", "{}"), ErrorIs(Error::HostRunIdentityMissing));
  context.hostRunIdentity.present = true;
  context.artifactStoreRoot.clear();
  EXPECT_THAT(s.invokeTool(context, "Export", "{}"), ErrorIs(Error::ArtifactStoreRequired));
  EXPECT_EQ(host.calls, 0);
}

TEST_F(BuiltinToolSourceTest, AStreamToolWriting300KBYieldsASealedArtifact) {
  host.streamBytes.assign(300 * 1024, 'a');
  host.streamBytes[1000] = '\n';
  host.media = 2;
  BuiltinToolSource s = source();
  auto result = s.invokeTool(context, "Export", "{}");
  ASSERT_TRUE(result.has_value()) << errorName(result.error());
  EXPECT_EQ(result->hostOutcome, tools::HostOutcome::Ok);
  ASSERT_EQ(result->kind, tools::OutcomeKind::SealedCapture);
  ASSERT_EQ(result->captures.count, 1);
  const tools::CaptureSlot& slot = result->captures.slots[0];
  EXPECT_TRUE(slot.present);
  EXPECT_TRUE(slot.captureComplete);
  EXPECT_EQ(slot.mediaKind, tools::CaptureMediaKind::Json);
  EXPECT_EQ(slot.spool.size, 300u * 1024u);
  EXPECT_EQ(std::filesystem::file_size(slot.spool.tempPath), 300u * 1024u);
  EXPECT_THAT(host.writeAnswers, testing::Each(HOST_ARTIFACT_WRITE_OK));
}

TEST_F(BuiltinToolSourceTest, AStreamThatEndsBadlyLeavesNoSpoolFile) {
  struct Case {
    std::string_view name;
    std::uint32_t status;
    std::string reply;
    bool abortAfterFirst;
    std::optional<Error> wantError;
    tools::HostOutcome wantOutcome;
    std::string wantText;
  };
  const Case cases[] = {
      {"aborted while writing, success answered", 0, "", true, Error::Aborted, tools::HostOutcome::Ok, ""},
      {"failed with text", 1, "disk full", false, std::nullopt, tools::HostOutcome::HostFailed, "disk full"},
      {"rejected", 2, "", false, std::nullopt, tools::HostOutcome::HostRejected, ""},
      {"fatal", 9, "", false, std::nullopt, tools::HostOutcome::HostFatal, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    abort.store(0);
    host.writeAnswers.clear();
    host.streamBytes.assign(200000, 'b');
    host.status = c.status;
    host.reply = c.reply;
    host.abortAfterFirstPiece = c.abortAfterFirst ? &abort : nullptr;
    BuiltinToolSource s = source();
    auto result = s.invokeTool(context, "Export", "{}");
    if (c.wantError) {
      EXPECT_THAT(result, ErrorIs(*c.wantError));
      ASSERT_GE(host.writeAnswers.size(), 2u);
      EXPECT_EQ(host.writeAnswers[0], HOST_ARTIFACT_WRITE_OK);
      EXPECT_EQ(host.writeAnswers[1], HOST_ARTIFACT_WRITE_ABORTED);
    } else {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result->hostOutcome, c.wantOutcome);
      EXPECT_EQ(result->outputText, c.wantText);
      EXPECT_EQ(result->captures.count, 0);
    }
    EXPECT_EQ(spoolFiles(), 0u);
  }
}

TEST_F(BuiltinToolSourceTest, AFailedSinkStaysFailed) {
  auto spool = tools::spoolCreate(temp.path());
  ASSERT_TRUE(spool.has_value());
  ArtifactSink sink{.spool = &*spool, .abortFlag = nullptr};
  ASSERT_TRUE(writeArtifactChunk(sink, "abc").has_value());
  tools::spoolDiscard(*spool);  // the spool is closed under the sink
  EXPECT_THAT(writeArtifactChunk(sink, "d"), ErrorIs(Error::ArtifactSinkClosed));
  EXPECT_THAT(writeArtifactChunk(sink, "e"), ErrorIs(Error::ArtifactSinkClosed));
  EXPECT_THAT(artifactSinkStatus(sink), ErrorIs(Error::ArtifactSinkClosed));

  ArtifactSink aborted{.spool = nullptr, .abortFlag = &abort};
  abort.store(support::kAbortBit);
  EXPECT_THAT(artifactSinkStatus(aborted), ErrorIs(Error::Aborted));
  EXPECT_FALSE(aborted.failed);  // asking does not change the state
}

TEST_F(BuiltinToolSourceTest, AnEngineToolGetsOnlyAnObjectWithItsRequiredKeys) {
  BuiltinToolSource s = source();
  EXPECT_THAT(s.invokeTool(context, "Native", "[]"), ErrorIs(Error::InvalidToolInput));
  EXPECT_THAT(s.invokeTool(context, "Native", "{"), ErrorIs(Error::InvalidToolInput));
  EXPECT_THAT(s.invokeTool(context, "Native", R"({"a":1})"), ErrorIs(Error::MissingRequiredField));
  EXPECT_EQ(nativeCalls, 0);
  auto result = s.invokeTool(context, "Native", R"({"b":2, "a":1})");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->outputText, R"(native:{"b":2, "a":1})");
  EXPECT_EQ(nativeCalls, 1);
}

}  // namespace
}  // namespace engine::core
