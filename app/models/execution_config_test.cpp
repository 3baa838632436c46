#include "app/models/execution_config.h"

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/models/models_open.h"
#include "app/models/redact_everywhere.h"
#include "app/stores/budget.h"
#include "app/stores/compose.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace app {
namespace {

using testing_support::ErrorIs;
using testing_support::TempDir;

constexpr std::string_view kA = "custom-provider-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view kB = "custom-provider-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

std::string provider(std::string_view id, std::uint64_t generation) {
  const std::string g = std::to_string(generation);
  return R"({"id":")" + std::string(id) +
         R"(","display_name":"P","normalized_base_url":"http://127.0.0.1:4000/v1/messages",)"
         R"("protocol":"anthropic_messages","state":"ready","credential_status":"ready","enabled":true,)"
         R"("provider_revision":5,"source_generation":)" +
         g + R"(,"catalog_generation":2,"models":[)"
             R"({"id":"m1","display_name":"","metadata":{},"metadata_provenance":0,"test_status":"connected","ready_source_generation":)" +
         g +
         R"(},{"id":"m2","display_name":"","metadata":{},"metadata_provenance":0,"test_status":"connected","ready_source_generation":)" +
         g + "}]}";
}

std::string document() {
  return R"({"schema":2,"sorvik":null,"default_selection":{"source_id":")" + std::string(kA) +
         R"(","model_id":"m1"},"selection_revision":77,"pending_credential_deletions":[],"custom_providers":[)" +
         provider(kA, 4) + "," + provider(kB, 9) + "]}";
}

struct KeyTable {
  std::map<std::string, std::string, std::less<>> keys;
  models::ProviderCredentialCallbacks callbacks() {
    models::ProviderCredentialCallbacks c;
    c.context = this;
    c.present = true;
    c.deleteSecret = [](void*, std::string_view) noexcept -> std::expected<void, Error> { return {}; };
    c.readSecret = [](void* ctx, std::string_view id, std::span<char> buffer) noexcept
        -> std::expected<std::optional<std::string_view>, Error> {
      auto& self = *static_cast<KeyTable*>(ctx);
      auto it = self.keys.find(id);
      if (it == self.keys.end()) return std::optional<std::string_view>{};
      std::memcpy(buffer.data(), it->second.data(), it->second.size());
      return std::optional<std::string_view>(std::string_view(buffer.data(), it->second.size()));
    };
    return c;
  }
};

struct RecordingFile {
  std::vector<std::string> writes;
  static StoreWriteOutcome write(ScheduledTasksFileStore* store, const char* bytes, std::size_t length) {
    reinterpret_cast<RecordingFile*>(store)->writes.emplace_back(bytes, length);
    return kStoreWritten;
  }
};

class ExecutionConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_.keys[std::string(kA)] = "sk-aaaa-key-of-provider-a";
    keys_.keys[std::string(kB)] = "sk-bbbb-key-of-provider-b";
    tmp_.write("models.json", document());
    ASSERT_TRUE(models::openModelsStore(models_, posixStoreIo(), tmp_.path(), keys_.callbacks()).has_value());
    ASSERT_TRUE(models_.usable);

    wb_ = std::make_unique<Workbench>();
    ASSERT_TRUE(createKnownSecretRecord(*wb_).has_value());
    installRedactSecretEverywhere(*wb_);
    attachExecutionConfigSlot(slot_, wb_->knownSecrets);

    scheduled_.health = 1;
    scheduled_.file.store = reinterpret_cast<ScheduledTasksFileStore*>(&file_);
    scheduled_.file.write = &RecordingFile::write;
    scheduled_.file.available = 1;
    auto list = createScheduledTaskList(systemStateAllocator());
    ASSERT_TRUE(list.has_value());
    scheduled_.list = *list;

    context_.workbench = wb_.get();
    context_.models = &models_;
    context_.slot = &slot_;
    context_.scheduled = &scheduled_;
    context_.io = posixStoreIo();
  }
  void TearDown() override {
    destroyScheduledTaskList(scheduled_.list);
    releaseKnownSecretRecord(*wb_);
    models::closeModelsStore(models_);
  }
  std::string_view key(std::string_view id) { return keys_.keys.find(id)->second; }
  void select(std::string_view id, std::string_view model, std::uint64_t revision) {
    models_.document.defaultSourceId = std::string(id);
    models_.document.defaultModelId = std::string(model);
    models_.document.selectionRevision = revision;
  }
  void addScheduledTask(const std::string& title) {
    ScheduledTaskRow row;
    row.id = 1;
    row.epoch = 1;
    row.title = title;
    row.sourceId = "custom_provider:x";
    row.modelId = "m1";
    row.sourceGeneration = 1;
    row.selectionRevision = 1;
    row.input = "go";
    row.recurrence = ScheduledRecurrence{kRecurrenceInterval, 10, 60};
    row.nextRun = OptionalU64{70, 1};
    row.enabled = 1;
    ASSERT_TRUE(insertScheduledTask(scheduled_.list, row).has_value());
  }

  TempDir tmp_;
  KeyTable keys_;
  models::ModelsStoreState models_;
  std::unique_ptr<Workbench> wb_;
  ExecutionConfigSlot slot_;
  RecordingFile file_;
  ScheduledTaskStore scheduled_;
  ExecutionContext context_;
};

TEST_F(ExecutionConfigTest, FirstPublishInstallsTheDefaultAndASecondChangesNothing) {
  publishExecutionConfig(context_, false, false);
  ASSERT_TRUE(slot_.installed);
  EXPECT_EQ(slot_.providerId, "custom_provider:" + std::string(kA));
  EXPECT_EQ(slot_.modelId, "m1");
  EXPECT_EQ(slot_.baseUrl, "http://127.0.0.1:4000/v1/messages");
  EXPECT_EQ(slot_.credential, key(kA));
  EXPECT_EQ(slot_.protocol, ExecutionProtocol::messages);
  EXPECT_NE(slot_.epoch, 0u);
  EXPECT_EQ(slot_.id, slot_.epoch);
  EXPECT_EQ(slot_.revision, 77u);
  EXPECT_EQ(slot_.admissionReason, kAdmissionNone);
  EXPECT_EQ(installedConfigIsCustom(slot_), std::optional<bool>(true));
  // The installed credential is the primary known secret.
  EXPECT_TRUE(containsKnownSecret(*wb_, "x" + std::string(key(kA)) + "y"));
  EXPECT_EQ(TempDir::read(tmp_.file("models.json")).find(key(kA)), std::string::npos);

  const std::uint64_t epoch = slot_.epoch;
  keys_.keys.clear();  // a second publish must not even read the key
  publishExecutionConfig(context_, false, false);
  EXPECT_EQ(slot_.epoch, epoch);
  EXPECT_TRUE(slot_.installed);
  // Forced, the configuration is rebuilt from the key store: here it is gone, so the provider is
  // marked and the selection no longer resolves; the installed one stays with reason 3.
  publishExecutionConfig(context_, true, false);
  EXPECT_EQ(slot_.admissionReason, kAdmissionInvalidCandidate);
  EXPECT_EQ(slot_.epoch, epoch);
}

TEST_F(ExecutionConfigTest, AReplacementMasksSchedulesThenEveryTextThenInstalls) {
  publishExecutionConfig(context_, false, false);
  ASSERT_TRUE(slot_.installed);
  const std::uint64_t epochA = slot_.epoch;
  const std::string keyA(key(kA)), keyB(key(kB));

  addScheduledTask("every day " + keyB + " at nine");
  // A task whose title and tool row hold both keys.
  std::string title = "t " + keyA + " / " + keyB;
  std::string content = "echo " + keyA;
  std::vector<ToolRow> tools(1);
  tools[0].present = 1;
  tools[0].content = byteText(content);
  std::vector<RunSlot> runs(1);
  runs[0].present = 1;
  runs[0].tools = List<ToolRow>{tools.data(), 1};
  TaskSlot& task = wb_->tasks[0];
  task.present = 1;
  task.title = byteText(title);
  task.runs = List<RunSlot>{runs.data(), 1};

  select(kB, "m1", 78);
  publishExecutionConfig(context_, false, false);
  ASSERT_TRUE(slot_.installed);
  EXPECT_EQ(slot_.admissionReason, kAdmissionNone);
  EXPECT_EQ(slot_.credential, keyB);
  EXPECT_EQ(slot_.providerId, "custom_provider:" + std::string(kB));
  EXPECT_NE(slot_.epoch, 0u);
  EXPECT_NE(slot_.epoch, epochA);
  // The scheduled task was masked and committed before the install.
  const ScheduledTaskRecord& r = scheduled_.list.records[0];
  EXPECT_EQ(r.title.view(), "every day " + std::string(keyB.size(), '*') + " at nine");
  EXPECT_EQ(r.titleRedacted, 1);
  ASSERT_EQ(file_.writes.size(), 1u);
  EXPECT_EQ(file_.writes[0].find(keyB), std::string::npos);
  EXPECT_EQ(scheduled_.changed, 1);
  // Both keys left the task's title and the tool row.
  EXPECT_EQ(title, "t " + std::string(keyA.size(), '*') + " / " + std::string(keyB.size(), '*'));
  EXPECT_EQ(task.titleRedacted, 1);
  EXPECT_EQ(content, "echo " + std::string(keyA.size(), '*'));
  EXPECT_EQ(tools[0].redacted, 1);

  // Only the model changes: the epoch stays.
  const std::uint64_t epochB = slot_.epoch;
  select(kB, "m2", 79);
  publishExecutionConfig(context_, false, false);
  EXPECT_EQ(slot_.modelId, "m2");
  EXPECT_EQ(slot_.revision, 79u);
  EXPECT_EQ(slot_.epoch, epochB);

  // The scheduled store in outcome-unknown stops the replacement: reason 7, B stays.
  scheduled_.health = 5;
  select(kA, "m1", 80);
  publishExecutionConfig(context_, false, false);
  EXPECT_EQ(slot_.admissionReason, kAdmissionSchedulePersistenceOutcomeUnknown);
  EXPECT_EQ(slot_.credential, keyB);
  EXPECT_EQ(slot_.epoch, epochB);
  EXPECT_FALSE(slot_.changing);

  for (auto& t : wb_->tasks) t = TaskSlot{};
}

TEST_F(ExecutionConfigTest, WithdrawingZeroesTheWholeCredentialBuffer) {
  publishExecutionConfig(context_, false, false);
  ASSERT_TRUE(slot_.installed);
  const std::string keyA(key(kA));
  std::string title = "mentions " + keyA;
  wb_->tasks[0].present = 1;
  wb_->tasks[0].title = byteText(title);
  // Bytes past the credential (which an install zeroes) must go too: the whole buffer is wiped.
  slot_.credentialBuffer[slot_.credentialCapacity - 1] = 'Z';
  // Nothing left to resolve: the configuration is withdrawn and masked everywhere.
  select("", "", 81);
  publishExecutionConfig(context_, false, false);
  EXPECT_FALSE(slot_.installed);
  EXPECT_EQ(slot_.epoch, 0u);
  EXPECT_EQ(slot_.boundSelectionRevision, 0u);
  EXPECT_EQ(slot_.credentialLength, 0u);
  EXPECT_EQ(wb_->knownSecrets.primaryLength, 0u);
  EXPECT_EQ(installedConfigIsCustom(slot_), std::nullopt);
  for (std::uint64_t i = 0; i < slot_.credentialCapacity; ++i) ASSERT_EQ(slot_.credentialBuffer[i], 0) << i;
  EXPECT_EQ(title, "mentions " + std::string(keyA.size(), '*'));
  EXPECT_EQ(wb_->tasks[0].titleRedacted, 1);
  wb_->tasks[0] = TaskSlot{};
  // Withdrawing with nothing installed does nothing.
  retireExecutionConfig(context_);
  EXPECT_EQ(slot_.admissionReason, kAdmissionNone);
}

TEST_F(ExecutionConfigTest, AStoreThatCannotTakeTheMaskingKeepsTheConfiguration) {
  publishExecutionConfig(context_, false, false);
  ASSERT_TRUE(slot_.installed);
  addScheduledTask("plain");
  scheduled_.health = 4;
  select("", "", 82);
  publishExecutionConfig(context_, false, false);
  EXPECT_TRUE(slot_.installed);
  EXPECT_EQ(slot_.admissionReason, kAdmissionSchedulePersistenceUnavailable);
  EXPECT_EQ(slot_.credential, key(kA));
}

TEST(ExecutionConfigValidation, LimitsOfTheInstalledRecord) {
  const std::string credential4096(4096, 'k'), credential4097(4097, 'k');
  EXPECT_TRUE(models::validateExecutionConfig("s", "m", "https://x/v1", credential4096, 1).has_value());
  EXPECT_THAT(models::validateExecutionConfig("s", "m", "https://x/v1", credential4097, 1),
              ErrorIs(Error::FieldTooLarge));
  models::ProviderEndpoint candidate;
  candidate.sourceId = "sorvik";
  candidate.modelId = "m";
  candidate.endpointUrl = "https://x/v1";
  candidate.credential = "k";
  candidate.sourceGeneration = 3;
  EXPECT_THAT(prepareExecutionConfig(candidate, 0), ErrorIs(Error::InvalidGeneration));
  EXPECT_TRUE(candidate.credential.empty());
}

TEST(RedactEverywhere, EveryKeptTextIsMaskedByItsRuleAndFlagged) {
  auto wb = std::make_unique<Workbench>();
  ASSERT_TRUE(createKnownSecretRecord(*wb).has_value());
  const std::string secret = "SECRET-42";
  const std::string s = secret;
  auto text = [&](std::string_view prefix) { return std::string(prefix) + s; };
  // Owned texts the records point at.
  std::vector<std::string> texts;
  texts.reserve(64);
  auto t = [&](std::string_view prefix) {
    texts.push_back(text(prefix));
    return byteText(texts.back());
  };
  std::string root = "/w/" + s;
  std::string name = "ws " + s;
  for (int w : {0, 5}) {
    wb->workspaces[w].present = 1;
    wb->workspaces[w].canonicalRoot = byteText(w == 0 ? root : name);
    wb->workspaces[w].displayName = byteText(w == 0 ? name : root);
  }
  std::vector<FileRef> refs(1);
  refs[0].id = t("r");
  refs[0].title = t("ti");
  refs[0].displayPath = t("p");
  refs[0].kind = t("k");
  refs[0].locator = t("l");
  std::vector<ToolRow> tools(2);
  tools[0].present = 1;
  tools[0].name = t("n");
  tools[0].fileRefs = List<FileRef>{refs.data(), 1};
  tools[1].present = 1;
  tools[1].name = byteText("clean");
  std::vector<FileChange> changes(1);
  changes[0].present = 1;
  changes[0].fromDisplayPath = t("from");
  std::vector<RunAttachment> attachments(2);
  attachments[0].displayName = t("a");
  attachments[1].displayName = byteText("b.png");
  std::vector<RunSlot> runs(2);
  for (RunSlot& r : runs) r.present = 1;
  runs[0].input.kind = 2;
  runs[0].input.attachments = List<RunAttachment>{attachments.data(), 2};
  std::string assistant = "out " + s;
  runs[0].assistant = StateBuffer{assistant.data(), assistant.size(), assistant.size()};
  runs[0].tools = List<ToolRow>{tools.data(), 2};
  runs[0].fileChanges = List<FileChange>{changes.data(), 1};
  runs[0].diagnostic = t("d");
  runs[0].completionLatch.store(2);
  runs[1].input.kind = 0;
  runs[1].input.text = t("in");
  runs[1].diagnostic = t("d2");  // latch 0: nothing published, left alone
  std::vector<CompactionRow> compacts(1);
  compacts[0].present = 1;
  compacts[0].diagnostic = t("c");
  compacts[0].resultLatch.store(1);  // being written: the pass waits
  TaskSlot& task = wb->tasks[3];
  task.present = 1;
  task.title = t("title ");
  task.model = t("m");
  task.runs = List<RunSlot>{runs.data(), 2};
  task.compacts = List<CompactionRow>{compacts.data(), 1};
  task.uiHistory.count = 1;
  task.uiHistory.entries[0].detail = t("detail ");
  wb->tasks[7].present = 1;
  wb->tasks[7].title = t("other ");

  std::thread publisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    compacts[0].resultLatch.store(2, std::memory_order_release);
  });
  redactSecretEverywhere(*wb, secret);
  publisher.join();

  const std::string stars(secret.size(), '*');
  EXPECT_EQ(root, "/w/" + stars);
  EXPECT_EQ(name, "ws " + stars);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == "d2" + s) continue;
    EXPECT_EQ(texts[i].find(secret), std::string::npos) << texts[i];
    EXPECT_NE(texts[i].find(stars), std::string::npos) << texts[i];
  }
  EXPECT_EQ(runs[1].diagnostic.view(), "d2" + s);
  EXPECT_EQ(runs[1].diagnosticRedacted, 0);
  EXPECT_EQ(assistant, "out " + stars);
  EXPECT_EQ(runs[0].assistantRedacted, 1);
  EXPECT_EQ(tools[0].redacted, 1);
  EXPECT_EQ(tools[1].redacted, 0);
  EXPECT_EQ(changes[0].redacted, 1);
  EXPECT_EQ(attachments[0].redacted, 1);
  EXPECT_EQ(attachments[1].redacted, 0);
  EXPECT_EQ(runs[0].input.redacted, 1);
  EXPECT_EQ(runs[1].input.redacted, 1);
  EXPECT_EQ(runs[0].diagnosticRedacted, 1);
  EXPECT_EQ(compacts[0].diagnosticRedacted, 1);
  EXPECT_EQ(task.titleRedacted, 1);
  EXPECT_EQ(task.uiHistory.entries[0].redacted, 1);
  EXPECT_EQ(wb->tasks[7].titleRedacted, 1);

  // A second pass and an empty secret change nothing.
  const std::vector<std::string> after = texts;
  redactSecretEverywhere(*wb, secret);
  redactSecretEverywhere(*wb, "");
  EXPECT_EQ(texts, after);
  for (TaskSlot& slot : wb->tasks) slot = TaskSlot{};
  for (WorkspaceRow& row : wb->workspaces) row = WorkspaceRow{};
  releaseKnownSecretRecord(*wb);
}

}  // namespace
}  // namespace app
