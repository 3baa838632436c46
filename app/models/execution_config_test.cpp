#include "app/models/execution_config.h"

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/scripted_random_test.h"
#include "app/base/state_allocator.h"
#include "app/models/models_open.h"
#include "app/models/redact_everywhere.h"
#include "app/skills/skill_catalog.h"
#include "app/skills/skill_catalog_coordinator.h"
#include "app/stores/budget.h"
#include "app/stores/compose.h"
#include "app/stores/workspace_registry.h"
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
  StoreWriteOutcome outcome = kStoreWritten;
  static StoreWriteOutcome write(ScheduledTasksFileStore* store, const char* bytes, std::size_t length) {
    auto& self = *reinterpret_cast<RecordingFile*>(store);
    self.writes.emplace_back(bytes, length);
    return self.outcome;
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
  // Withdrawing with nothing installed does nothing: no pump, no status, even while shutting down.
  int pumpRuns = 0;
  wb_->applicationPump.context = &pumpRuns;
  wb_->applicationPump.fn = [](void* context, Workbench&) { ++*static_cast<int*>(context); };
  retireExecutionConfig(context_);
  EXPECT_EQ(slot_.admissionReason, kAdmissionNone);
  wb_->shuttingDown = 1;
  retireExecutionConfig(context_);
  EXPECT_EQ(slot_.retireStatus, kAdmissionNone);
  EXPECT_EQ(pumpRuns, 0);
  wb_->shuttingDown = 0;
  wb_->applicationPump = ApplicationPumpSlot{};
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
  EXPECT_EQ(slot_.retireStatus, kAdmissionSchedulePersistenceUnavailable);
  EXPECT_EQ(slot_.credential, key(kA));
  // A withdrawal during a replacement cannot run: retire status 3.
  slot_.replacing = 1;
  retireExecutionConfig(context_);
  slot_.replacing = 0;
  EXPECT_EQ(slot_.retireStatus, kAdmissionInvalidCandidate);
  // The next install that succeeds clears it.
  scheduled_.health = 1;
  select(kB, "m1", 83);
  publishExecutionConfig(context_, false, false);
  EXPECT_EQ(slot_.credential, key(kB));
  EXPECT_EQ(slot_.retireStatus, kAdmissionNone);
}

// The masking of the scheduled tasks decides whether a replacement goes on: with no scheduled
// task nothing is copied, so not even a store out of memory stops it; a task that does not
// mention the new key is not rewritten; a write that fails (reason 6) or a copy that cannot be
// had (reason 4) stops it with the old configuration and the store's records as they were.
TEST_F(ExecutionConfigTest, TheScheduledTasksMaskingStopsAReplacementWithItsErrorsReason) {
  TestStateAllocator refusing;
  refusing.refuseAllFrom(1);
  scheduled_.allocator = &refusing.allocator();
  publishExecutionConfig(context_, false, false);
  scheduled_.allocator = &systemStateAllocator();
  ASSERT_TRUE(slot_.installed);
  EXPECT_EQ(slot_.admissionReason, kAdmissionNone);
  const std::string keyB(key(kB));
  addScheduledTask("nothing secret");
  select(kB, "m1", 90);
  publishExecutionConfig(context_, false, false);
  EXPECT_EQ(slot_.credential, keyB);
  EXPECT_TRUE(file_.writes.empty());

  destroyScheduledTaskList(scheduled_.list);
  scheduled_.list = *createScheduledTaskList(systemStateAllocator());
  addScheduledTask("run with " + std::string(key(kA)));
  const struct {
    const char* what;
    StoreWriteOutcome write;
    bool refuseCopy;
    std::uint8_t reason;
    std::size_t writes;
  } cases[] = {
      {"a failed write", kStoreWriteFailed, false, kAdmissionSchedulePersistenceFailed, 1},
      {"no memory for the copy", kStoreWritten, true, kAdmissionResourceExhausted, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    file_.writes.clear();
    file_.outcome = c.write;
    scheduled_.health = 1;
    if (c.refuseCopy) {
      refusing.refuseAllFrom(1);
      scheduled_.allocator = &refusing.allocator();
    }
    select(kA, "m1", 91);
    publishExecutionConfig(context_, false, false);
    scheduled_.allocator = &systemStateAllocator();
    EXPECT_EQ(slot_.admissionReason, c.reason);
    EXPECT_EQ(slot_.retireStatus, c.reason);
    EXPECT_EQ(slot_.credential, keyB);
    EXPECT_FALSE(slot_.changing);
    EXPECT_EQ(file_.writes.size(), c.writes);
    EXPECT_EQ(scheduled_.list.records[0].title.view(), "run with " + std::string(key(kA)));
  }
  EXPECT_EQ(refusing.liveBlocks(), 0u);
}

// A withdrawal runs the application pump first; one that finds a replacement started once the
// pump returned does not run: retire status 3, and the configuration stays installed with its
// credential. A shutdown that began inside the pump does not stop it: the credential still
// leaves the slot.
TEST_F(ExecutionConfigTest, AWithdrawalThatFindsAReplacementAfterThePumpDoesNotRun) {
  publishExecutionConfig(context_, false, false);
  ASSERT_TRUE(slot_.installed);
  struct Pump {
    ExecutionConfigSlot* slot;
    int runs = 0;
    bool startReplacement = false;
    bool startShutdown = false;
  } pump{&slot_};
  wb_->applicationPump.context = &pump;
  wb_->applicationPump.fn = [](void* context, Workbench& wb) {
    auto& p = *static_cast<Pump*>(context);
    ++p.runs;
    if (p.startReplacement) p.slot->replacing = 1;
    if (p.startShutdown) wb.shuttingDown = 1;
  };
  select("", "", 81);
  pump.startReplacement = true;
  int before = pump.runs;
  retireExecutionConfig(context_);
  EXPECT_EQ(pump.runs, before + 1);
  EXPECT_EQ(slot_.retireStatus, kAdmissionInvalidCandidate);
  slot_.replacing = 0;
  EXPECT_TRUE(slot_.installed);
  EXPECT_EQ(slot_.credential, key(kA));
  // Shutting down before it starts: not even the pump runs.
  wb_->shuttingDown = 1;
  pump.startReplacement = false;
  before = pump.runs;
  retireExecutionConfig(context_);
  EXPECT_EQ(pump.runs, before);
  EXPECT_EQ(slot_.retireStatus, kAdmissionInvalidCandidate);
  EXPECT_TRUE(slot_.installed);
  wb_->shuttingDown = 0;
  // A pump that changes nothing lets it run.
  retireExecutionConfig(context_);
  EXPECT_FALSE(slot_.installed);
  EXPECT_EQ(slot_.retireStatus, kAdmissionNone);
  // Installed again, then withdrawn by a call whose pump starts the shutdown.
  select(kA, "m1", 82);
  publishExecutionConfig(context_, false, false);
  ASSERT_TRUE(slot_.installed);
  select("", "", 83);
  pump.startShutdown = true;
  before = pump.runs;
  retireExecutionConfig(context_);
  EXPECT_EQ(pump.runs, before + 1);
  EXPECT_FALSE(slot_.installed);
  EXPECT_EQ(slot_.retireStatus, kAdmissionNone);
  EXPECT_EQ(slot_.credentialLength, 0u);
  for (std::uint64_t i = 0; i < slot_.credentialCapacity; ++i) ASSERT_EQ(slot_.credentialBuffer[i], 0) << i;
  wb_->shuttingDown = 0;
  wb_->applicationPump = ApplicationPumpSlot{};
}

// The epoch follows the endpoint: the same provider under another protocol, or under a new
// source generation, draws a new one, non-zero and not the old one; only another model keeps it.
TEST_F(ExecutionConfigTest, TheEpochChangesWithTheProtocolOrTheSourceGeneration) {
  publishExecutionConfig(context_, false, false);
  ASSERT_TRUE(slot_.installed);
  models::CustomProviderRecord& a = models_.document.providers[0];
  ASSERT_EQ(a.id, kA);

  std::uint64_t epoch = slot_.epoch;
  a.protocol = models::ProviderProtocol::openai_chat_completions;
  a.normalizedBaseUrl = "http://127.0.0.1:4000/v1/chat/completions";
  select(kA, "m1", 90);
  publishExecutionConfig(context_, false, false);
  ASSERT_EQ(slot_.admissionReason, kAdmissionNone);
  EXPECT_EQ(slot_.protocol, ExecutionProtocol::chat);
  EXPECT_EQ(slot_.baseUrl, "http://127.0.0.1:4000/v1/chat/completions");
  EXPECT_NE(slot_.epoch, 0u);
  EXPECT_NE(slot_.epoch, epoch);

  epoch = slot_.epoch;
  a.sourceGeneration = 5;
  for (models::CustomModelRecord& m : a.models) m.readySourceGeneration = 5;
  publishExecutionConfig(context_, false, false);
  ASSERT_EQ(slot_.admissionReason, kAdmissionNone);
  EXPECT_EQ(slot_.selectionSourceGeneration, 5u);
  EXPECT_NE(slot_.epoch, 0u);
  EXPECT_NE(slot_.epoch, epoch);

  epoch = slot_.epoch;
  select(kA, "m2", 91);
  publishExecutionConfig(context_, false, false);
  EXPECT_EQ(slot_.modelId, "m2");
  EXPECT_EQ(slot_.epoch, epoch);
}

// Another provider is another endpoint even when its source generation and protocol happen to
// equal the installed one's (a hand-edited file can make them so): the epoch is drawn anew.
TEST_F(ExecutionConfigTest, AnotherProviderUnderTheSameSourceGenerationDrawsANewEpoch) {
  publishExecutionConfig(context_, false, false);
  ASSERT_TRUE(slot_.installed);
  const std::uint64_t epoch = slot_.epoch;
  models::CustomProviderRecord& b = models_.document.providers[1];
  ASSERT_EQ(b.id, kB);
  b.sourceGeneration = models_.document.providers[0].sourceGeneration;
  for (models::CustomModelRecord& m : b.models) m.readySourceGeneration = b.sourceGeneration;
  select(kB, "m1", 90);
  publishExecutionConfig(context_, false, false);
  ASSERT_EQ(slot_.admissionReason, kAdmissionNone);
  EXPECT_EQ(slot_.credential, key(kB));
  EXPECT_NE(slot_.epoch, 0u);
  EXPECT_NE(slot_.epoch, epoch);
}

// The selection the slot is compared with: nothing is derived from a selection that does not
// resolve, and a Sorvik selection is one only while the Sorvik block has a principal (without
// one the id is looked up as a custom provider's, and none has it).
TEST_F(ExecutionConfigTest, TheBindingKeyIsDerivedOnlyFromAResolvedSelection) {
  const auto sorvik = [](models::ModelsStore& d) {
    d.sorvik.principalRef = "alice";
    d.sorvik.modelId = "s-one";
    d.sorvik.sourceGeneration = 21;
    d.sorvik.selectionRevision = 5;
    d.sorvik.protocol = models::ProviderProtocol::openai_responses;
    d.defaultSourceId = std::string(models::kSorvikSourceId);
    d.defaultModelId = "s-one";
  };
  struct Case {
    const char* what;
    std::function<void(models::ModelsStore&)> edit;
    std::optional<ExecutionBindingKey> want;
  };
  const Case cases[] = {
      {"the file's custom default", [](models::ModelsStore&) {},
       ExecutionBindingKey{kA, "m1", 4, 77, true, models::ProviderProtocol::anthropic_messages}},
      {"no default", [](models::ModelsStore& d) { d.defaultSourceId.clear(); }, std::nullopt},
      {"a custom default under selection revision 0", [](models::ModelsStore& d) { d.selectionRevision = 0; },
       std::nullopt},
      {"a custom default's model not ready",
       [](models::ModelsStore& d) { d.providers[0].models[0].readySourceGeneration = 0; }, std::nullopt},
      {"an unknown provider", [](models::ModelsStore& d) { d.defaultSourceId = "custom-provider-none"; },
       std::nullopt},
      {"the Sorvik default", sorvik,
       ExecutionBindingKey{"sorvik", "s-one", 21, 77, false, models::ProviderProtocol::openai_responses}},
      {"the Sorvik default without a protocol",
       [&](models::ModelsStore& d) {
         sorvik(d);
         d.sorvik.protocol.reset();
       },
       std::nullopt},
      {"the Sorvik default under source generation 0",
       [&](models::ModelsStore& d) {
         sorvik(d);
         d.sorvik.sourceGeneration = 0;
       },
       std::nullopt},
      {"the Sorvik default under selection revision 0",
       [&](models::ModelsStore& d) {
         sorvik(d);
         d.selectionRevision = 0;
       },
       std::nullopt},
      {"a Sorvik default without a principal",
       [&](models::ModelsStore& d) {
         sorvik(d);
         d.sorvik.principalRef.clear();
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = models::cloneModelsDocument(models_.document);
    ASSERT_TRUE(d.has_value());
    c.edit(*d);
    const auto key = deriveExecutionBindingKey(*d);
    ASSERT_EQ(key.has_value(), c.want.has_value());
    if (!key) continue;
    EXPECT_EQ(key->sourceId, c.want->sourceId);
    EXPECT_EQ(key->modelId, c.want->modelId);
    EXPECT_EQ(key->sourceGeneration, c.want->sourceGeneration);
    EXPECT_EQ(key->selectionRevision, c.want->selectionRevision);
    EXPECT_EQ(key->custom, c.want->custom);
    EXPECT_EQ(key->protocol, c.want->protocol);
  }
}

// An install zeroes the whole credential buffer before it copies the new credential: nothing of
// a longer old one, nor anything past it, is left behind a shorter new one.
TEST_F(ExecutionConfigTest, AnInstallZeroesTheWholeCredentialBuffer) {
  publishExecutionConfig(context_, false, false);
  ASSERT_TRUE(slot_.installed);
  slot_.credentialBuffer[slot_.credentialCapacity - 1] = 'Z';
  keys_.keys[std::string(kB)] = "short-b";
  select(kB, "m1", 90);
  publishExecutionConfig(context_, false, false);
  ASSERT_EQ(slot_.credential, "short-b");
  for (std::uint64_t i = slot_.credentialLength; i < slot_.credentialCapacity; ++i) {
    ASSERT_EQ(slot_.credentialBuffer[i], 0) << i;
  }
}

// A replacement runs the application pump before it starts; one that finds another
// replacement started once the pump returned gives up with reason 3 and changes nothing.
TEST_F(ExecutionConfigTest, AReplacementThatFindsAnotherAfterThePumpDoesNotRun) {
  publishExecutionConfig(context_, false, false);
  ASSERT_TRUE(slot_.installed);
  const std::uint64_t epoch = slot_.epoch;
  struct Pump {
    ExecutionConfigSlot* slot;
    int runs = 0;
  } pump{&slot_};
  wb_->applicationPump.context = &pump;
  wb_->applicationPump.fn = [](void* context, Workbench&) {
    auto& p = *static_cast<Pump*>(context);
    ++p.runs;
    p.slot->replacing = 1;
  };
  select(kB, "m1", 90);
  publishExecutionConfig(context_, false, false);
  EXPECT_EQ(pump.runs, 1);
  slot_.replacing = 0;
  EXPECT_EQ(slot_.admissionReason, kAdmissionInvalidCandidate);
  EXPECT_EQ(slot_.credential, key(kA));
  EXPECT_EQ(slot_.epoch, epoch);
  EXPECT_EQ(slot_.revision, 77u);
  // A replacement already running: not even the pump runs.
  slot_.replacing = 1;
  publishExecutionConfig(context_, false, false);
  slot_.replacing = 0;
  EXPECT_EQ(pump.runs, 1);
  EXPECT_EQ(slot_.credential, key(kA));
  wb_->applicationPump = ApplicationPumpSlot{};
  publishExecutionConfig(context_, false, false);
  EXPECT_EQ(slot_.credential, key(kB));
  EXPECT_EQ(slot_.admissionReason, kAdmissionNone);
}

// A new endpoint's epoch is drawn from the random source, again while it is 0 or the installed
// one; a source that fails leaves the installed configuration in place with reason 4.
TEST_F(ExecutionConfigTest, ANewEpochIsRedrawnWhileItRepeatsAndAFailedDrawKeepsTheOld) {
  publishExecutionConfig(context_, false, false);
  ASSERT_TRUE(slot_.installed);
  const std::uint64_t epochA = slot_.epoch;
  ScriptedRandom random;
  context_.io = random.io();

  select(kB, "m1", 90);
  publishExecutionConfig(context_, false, false);
  EXPECT_EQ(slot_.admissionReason, kAdmissionResourceExhausted);
  EXPECT_EQ(slot_.credential, key(kA));
  EXPECT_EQ(slot_.epoch, epochA);
  EXPECT_EQ(slot_.revision, 77u);

  random.values = {epochA, 0, 0x0102030405060708};
  publishExecutionConfig(context_, false, false);
  EXPECT_EQ(random.next, 3u);
  EXPECT_EQ(slot_.admissionReason, kAdmissionNone);
  EXPECT_EQ(slot_.credential, key(kB));
  EXPECT_EQ(slot_.epoch, std::uint64_t{0x0102030405060708});
  context_.io = posixStoreIo();
}

// A replacement never starts while the application shuts down: the pump does not even run,
// reason 3, and the installed configuration stays. One that was under way before a shutdown
// began inside the pump goes on: only a replacement the pump started stops it.
TEST_F(ExecutionConfigTest, AReplacementDoesNotStartDuringShutdown) {
  publishExecutionConfig(context_, false, false);
  ASSERT_TRUE(slot_.installed);
  const std::uint64_t epoch = slot_.epoch;
  struct Pump {
    int runs = 0;
    bool startShutdown = false;
  } pump;
  wb_->applicationPump.context = &pump;
  wb_->applicationPump.fn = [](void* context, Workbench& wb) {
    auto& p = *static_cast<Pump*>(context);
    ++p.runs;
    if (p.startShutdown) wb.shuttingDown = 1;
  };
  select(kB, "m1", 90);
  wb_->shuttingDown = 1;
  publishExecutionConfig(context_, false, false);
  EXPECT_EQ(pump.runs, 0);
  EXPECT_EQ(slot_.admissionReason, kAdmissionInvalidCandidate);
  EXPECT_EQ(slot_.credential, key(kA));
  EXPECT_EQ(slot_.epoch, epoch);
  wb_->shuttingDown = 0;
  pump.startShutdown = true;
  publishExecutionConfig(context_, false, false);
  EXPECT_EQ(pump.runs, 1);
  EXPECT_EQ(slot_.admissionReason, kAdmissionNone);
  EXPECT_EQ(slot_.credential, key(kB));
  EXPECT_NE(slot_.epoch, epoch);
  EXPECT_EQ(slot_.revision, 90u);
  EXPECT_FALSE(slot_.changing);
  // The shutdown that began holds the next one back before its pump.
  select(kA, "m1", 91);
  publishExecutionConfig(context_, false, false);
  EXPECT_EQ(pump.runs, 1);
  EXPECT_EQ(slot_.admissionReason, kAdmissionInvalidCandidate);
  EXPECT_EQ(slot_.credential, key(kB));
  wb_->shuttingDown = 0;
  wb_->applicationPump = ApplicationPumpSlot{};
}

// The binding comparison, each rule on its own, over a slot filled by hand: a built-in one and
// a custom provider's.
TEST(ExecutionBindingMatch, EachFieldAndTheSourceKindDecide) {
  char credential[16] = "service-key";
  char model[16] = "s-one";
  ExecutionConfigSlot builtin;
  builtin.credentialBuffer = credential;
  builtin.credentialCapacity = sizeof credential;
  builtin.credentialLength = 11;
  builtin.modelIdBuffer = model;
  builtin.modelIdCapacity = sizeof model;
  builtin.modelIdLength = 5;
  std::memcpy(builtin.sourceId, "sorvik", 6);
  builtin.sourceIdLength = 6;
  builtin.present = 1;
  builtin.epoch = 41;
  builtin.providerProtocol = models::ProviderProtocol::anthropic_messages;
  builtin.boundSourceGeneration = 9;
  builtin.builtinSourceGeneration = 9;
  builtin.boundSelectionRevision = 3;
  const ExecutionBindingKey sorvikKey{"sorvik", "s-one", 9, 3, false, models::ProviderProtocol::anthropic_messages};
  ASSERT_TRUE(matchExecutionBinding(builtin, sorvikKey));

  ExecutionConfigSlot custom = builtin;
  std::memcpy(custom.sourceId, "custom_provider:x", 17);
  custom.sourceIdLength = 17;
  custom.builtinSourceGeneration = 0;
  custom.customBinding = CustomBindingTexts{std::string(kA), "s-one", true};
  const ExecutionBindingKey customKey{kA, "s-one", 9, 3, true, models::ProviderProtocol::anthropic_messages};
  ASSERT_TRUE(matchExecutionBinding(custom, customKey));

  struct Case {
    const char* what;
    bool customSlot;
    std::function<void(ExecutionConfigSlot&, ExecutionBindingKey&)> edit;
    bool matches;
  };
  const Case cases[] = {
      {"no epoch", false, [](ExecutionConfigSlot& s, ExecutionBindingKey&) { s.epoch = 0; }, false},
      {"not installed", false, [](ExecutionConfigSlot& s, ExecutionBindingKey&) { s.present = 0; }, false},
      {"no source id", false, [](ExecutionConfigSlot& s, ExecutionBindingKey&) { s.sourceIdLength = 0; }, false},
      {"no credential", false, [](ExecutionConfigSlot& s, ExecutionBindingKey&) { s.credentialLength = 0; }, false},
      {"no model id", true, [](ExecutionConfigSlot& s, ExecutionBindingKey&) { s.modelIdLength = 0; }, false},
      {"being replaced", true, [](ExecutionConfigSlot& s, ExecutionBindingKey&) { s.replacing = 1; }, false},
      {"a retire status alone", true,
       [](ExecutionConfigSlot& s, ExecutionBindingKey&) { s.retireStatus = kAdmissionSchedulePersistenceFailed; },
       true},
      {"another source generation", true,
       [](ExecutionConfigSlot&, ExecutionBindingKey& k) { k.sourceGeneration = 10; }, false},
      {"another selection revision", false,
       [](ExecutionConfigSlot&, ExecutionBindingKey& k) { k.selectionRevision = 4; }, false},
      {"another protocol", true,
       [](ExecutionConfigSlot&, ExecutionBindingKey& k) { k.protocol = models::ProviderProtocol::openai_responses; },
       false},
      {"a model id differing in case", false, [](ExecutionConfigSlot&, ExecutionBindingKey& k) { k.modelId = "S-one"; },
       false},
      {"another custom provider", true, [](ExecutionConfigSlot&, ExecutionBindingKey& k) { k.sourceId = kB; }, false},
      {"a custom binding against the built-in source", false,
       [](ExecutionConfigSlot&, ExecutionBindingKey& k) { k.custom = true; }, false},
      {"a built-in binding against a custom provider", true,
       [](ExecutionConfigSlot&, ExecutionBindingKey& k) {
         k.custom = false;
         k.sourceId = "sorvik";
       },
       false},
      {"the built-in source generation not the binding's", false,
       [](ExecutionConfigSlot& s, ExecutionBindingKey&) { s.builtinSourceGeneration = 8; }, false},
      {"another built-in source id", false, [](ExecutionConfigSlot&, ExecutionBindingKey& k) { k.sourceId = "sorvic"; },
       false},
  };
  for (const Case& c : cases) {
    ExecutionConfigSlot s = c.customSlot ? custom : builtin;
    ExecutionBindingKey k = c.customSlot ? customKey : sorvikKey;
    c.edit(s, k);
    EXPECT_EQ(matchExecutionBinding(s, k), c.matches) << c.what;
  }
}

// An install checks the record once more: one that fails validation, or a custom provider's
// whose URL is not a request URL of its protocol, ends the process with the fixed text.
TEST(ExecutionConfigInstall, AnInvalidRecordEndsTheProcess) {
  std::vector<char> credential(4096), model(256), url(2048);
  ExecutionConfigSlot slot;
  slot.credentialBuffer = credential.data();
  slot.credentialCapacity = credential.size();
  slot.modelIdBuffer = model.data();
  slot.modelIdCapacity = model.size();
  slot.endpointUrlBuffer = url.data();
  slot.endpointUrlCapacity = url.size();
  const auto record = [](bool custom, std::string_view endpoint, std::string_view key, std::uint64_t epoch) {
    models::ProviderEndpoint e;
    e.sourceId = custom ? "custom_provider:" + std::string(kA) : "sorvik";
    e.modelId = "m1";
    e.endpointUrl = std::string(endpoint);
    e.credential = std::string(key);
    e.sourceGeneration = epoch;
    e.protocol = models::ProviderProtocol::anthropic_messages;
    e.custom = custom;
    return e;
  };
  const struct {
    const char* what;
    bool custom;
    std::string_view endpoint;
    std::string_view key;
    std::uint64_t epoch;
  } cases[] = {
      {"an epoch of 0", true, "https://a.example/v1/messages", "k", 0},
      {"an empty credential", false, "https://a.example/v1/messages", "", 7},
      {"a custom URL of another protocol", true, "https://a.example/chat/completions", "k", 7},
  };
  for (const auto& c : cases) {
    EXPECT_DEATH(
        {
          models::ProviderEndpoint e = record(c.custom, c.endpoint, c.key, c.epoch);
          installExecutionConfig(slot, e);
        },
        "Product received an invalid ExecutionConfig")
        << c.what;
  }
  models::ProviderEndpoint fine = record(true, "https://a.example/v1/messages", "k", 7);
  installExecutionConfig(slot, fine);
  EXPECT_EQ(slot.epoch, 7u);
  EXPECT_EQ(slot.credential, "k");
  EXPECT_TRUE(fine.credential.empty());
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

// Releasing a record gives back every text's memory, not only its length, and a second release
// of the emptied record changes nothing.
TEST(ExecutionConfigValidation, ReleasingARecordFreesEveryText) {
  const std::size_t empty = std::string().capacity();
  models::ProviderEndpoint e;
  e.sourceId = "custom_provider:" + std::string(kA);
  e.modelId = std::string(200, 'm');
  e.endpointUrl = "https://a.example/" + std::string(1000, 'p') + "/v1/messages";
  e.credential = std::string(4000, 'k');
  e.sourceGeneration = 12;
  for (int round = 0; round < 2; ++round) {
    models::releaseProviderEndpoint(e);
    SCOPED_TRACE(round);
    for (const std::string* text : {&e.sourceId, &e.modelId, &e.endpointUrl, &e.credential}) {
      EXPECT_TRUE(text->empty());
      EXPECT_EQ(text->capacity(), empty);
    }
    EXPECT_EQ(e.sourceGeneration, 0u);
  }
}

// A custom binding's copies are given back when it is released, and releasing it again does
// nothing.
TEST(ExecutionConfigValidation, ReleasingACustomBindingFreesBothCopies) {
  const std::size_t empty = std::string().capacity();
  auto binding = copyCustomBindingTexts(kA, std::string(100, 'm'));
  ASSERT_TRUE(binding.has_value());
  EXPECT_EQ(binding->providerId, kA);
  EXPECT_EQ(binding->modelId, std::string(100, 'm'));
  EXPECT_TRUE(binding->custom);
  for (int round = 0; round < 2; ++round) {
    releaseCustomBindingTexts(*binding);
    SCOPED_TRACE(round);
    EXPECT_TRUE(binding->providerId.empty());
    EXPECT_TRUE(binding->modelId.empty());
    EXPECT_EQ(binding->providerId.capacity(), empty);
    EXPECT_EQ(binding->modelId.capacity(), empty);
    EXPECT_FALSE(binding->custom);
  }
}

// A text charged to the workbench's budget, as the workspace rows' texts are.
ByteText budgetedText(Workbench& wb, std::string_view text) {
  auto block = dupeBudgetedString(wb, text, text.size());
  EXPECT_TRUE(block.has_value());
  return block ? ByteText{block->pointer, block->length} : ByteText{};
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
  // Two rows, each with the root it is found by beside the root it shows.
  const std::string root = "/w/" + s;
  const std::string name = "ws " + s;
  for (int w : {0, 5}) {
    wb->workspaces[w].present = 1;
    wb->workspaces[w].canonicalRoot = budgetedText(*wb, w == 0 ? root : name);
    wb->workspaces[w].displayRoot = budgetedText(*wb, w == 0 ? root : name);
    wb->workspaces[w].displayName = budgetedText(*wb, w == 0 ? name : root);
  }
  const std::uint64_t rowBytes = wb->budgetUsed;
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
  // Workspace rows shrink each occurrence to at most three '*'; the root each row is found by is
  // kept, and the root it shows is masked.
  for (int w : {0, 5}) {
    SCOPED_TRACE(w);
    const WorkspaceRow& row = wb->workspaces[w];
    EXPECT_EQ(row.canonicalRoot.view(), w == 0 ? root : name);
    EXPECT_EQ(row.displayRoot.view(), w == 0 ? "/w/***" : "ws ***");
    EXPECT_EQ(row.displayName.view(), w == 0 ? "ws ***" : "/w/***");
    EXPECT_EQ(row.redacted, 1);
  }
  // The shorter texts keep their blocks: the charge stays.
  EXPECT_EQ(wb->budgetUsed, rowBytes);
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
  EXPECT_EQ(wb->workspaces[0].displayRoot.view(), "/w/***");
  for (TaskSlot& slot : wb->tasks) slot = TaskSlot{};
  for (WorkspaceRow& row : wb->workspaces) releaseWorkspaceRowTexts(*wb, row);
  EXPECT_EQ(wb->budgetUsed, 0u);
  releaseKnownSecretRecord(*wb);
}

// One catalog descriptor of one skill and one issue; the policy key (also the invocation name),
// the description, the argument name, the issue's key, the skill's content revision and its
// display name are the caller's.
std::string catalogDescriptor(const std::string& key, const std::string& description, const std::string& argument,
                              const std::string& issueKey, const std::string& d = std::string(64, 'd'),
                              const std::string& displayName = "Lint") {
  return "{\"schema\":\"sorvik.skill-catalog/v1\",\"catalog_scope_id\":\"" + std::string(64, 'a') +
         "\",\"catalog_revision\":\"" + std::string(64, 'b') + "\",\"health\":\"degraded\",\"skills\":[{\"skill_id\":\"" +
         std::string(64, '1') + "\",\"skill_policy_key\":\"" + key + "\",\"invocation_name\":\"" + key +
         "\",\"source\":{\"provider_id\":\"agents.directory\",\"source_scope\":\"user\",\"source_instance_id\":"
         "\"agents.user.default\",\"contribution_id\":\"" + std::string(64, 'c') + "\"},\"content_revision\":\"" + d +
         "\",\"display_name\":\"" + displayName + "\",\"description\":\"" + description +
         "\",\"argument_schema\":{\"schema\":\"sorvik.skill-arguments/v1\",\"max_values\":64,\"names\":[\"" + argument +
         "\"]}}],\"issues\":[{\"kind\":\"invalid\",\"code\":\"invalid_definition\",\"reason\":null,\"skill_policy_key\":\"" +
         issueKey + "\",\"source_scope\":\"user\",\"provider_id\":\"agents.directory\",\"source_instance_id\":"
         "\"agents.user.default\"}]}";
}

// The skill catalogs (personal, per workspace, a task's bound copy) and a task's queued input
// and last queue result: a catalog whose identity texts hold the secret is dropped with its
// bytes given back; otherwise its shown texts are masked and it says "redacted".
TEST(RedactEverywhere, SkillCatalogsAndQueuedInputsLoseTheSecret) {
  const std::string secret = "sk_live_42";
  const std::string stars(secret.size(), '*');
  auto wb = std::make_unique<Workbench>();
  ASSERT_TRUE(createKnownSecretRecord(*wb).has_value());
  auto stores = std::make_unique<ComposedStores>();
  wb->stores = stores.get();
  skills::SkillCatalogCoordinator& c = stores->skills.catalogs;
  const StateBudgetCallbacks budget = stateBudgetCallbacks(*wb);
  c.budget = {budget.state, budget.stateBudgetRemaining, budget.adjustStateBudget};

  const std::string masked = catalogDescriptor("lint", "uses " + secret + " here", "a" + secret, "bad_" + secret,
                                               std::string(64, 'd'), "Lint " + secret);
  const std::string keyed = catalogDescriptor("k_" + secret, "plain", "path", "bad");
  struct SlotCase {
    const char* name;
    const std::string* descriptor;
    bool dropped;
  };
  const SlotCase cases[] = {{"personal, masked", &masked, false},
                            {"workspace 1, masked", &masked, false},
                            {"workspace 2, a key holds it", &keyed, true}};
  c.workspaces.resize(2);
  skills::SkillCatalogSlot* slots[] = {&c.personal.slot, &c.workspaces[0].scope.slot, &c.workspaces[1].scope.slot};
  std::uint64_t charged = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    auto read = skills::readSkillCatalogDescriptor(*cases[i].descriptor, systemStateAllocator());
    ASSERT_TRUE(read.has_value()) << cases[i].name << ": " << errorName(read.error());
    slots[i]->catalog = *read;
    slots[i]->state = 2;
    slots[i]->charge = skills::skillCatalogTextBytes(*read);
    charged += slots[i]->charge;
  }
  for (std::size_t w = 0; w < 2; ++w) {
    c.workspaces[w].present = true;
    c.workspaces[w].id = 11 + w;
    c.workspaces[w].scope.refreshDue = true;
    wb->workspaceCompanions[w].present = 1;
    wb->workspaceCompanions[w].id = 11 + w;
    wb->workspaceCompanions[w].catalogState = 2;
    wb->workspaceCompanions[w].skillCatalogCopy = &c.workspaces[w].scope.slot.catalog;
  }
  const std::uint64_t keyedCharge = slots[2]->charge;

  // Two tasks bound with a copy each: one to be masked, one whose key holds the secret; and one
  // whose binding is still pending (state 1), whose copy is masked as well.
  TaskSlot& kept = wb->tasks[1];
  TaskSlot& dropped = wb->tasks[2];
  TaskSlot& pending = wb->tasks[4];
  for (auto [task, descriptor] : {std::pair{&kept, &masked}, std::pair{&dropped, &keyed}, std::pair{&pending, &masked}}) {
    auto read = skills::readSkillCatalogDescriptor(*descriptor, systemStateAllocator());
    ASSERT_TRUE(read.has_value());
    task->present = 1;
    task->bindingState = task == &pending ? 1 : 2;
    task->skillSelection = new skills::SkillCatalogCopy(*read);
    task->skillSelectionCharge = skills::skillCatalogTextBytes(*read);
    task->skillSelectionRevision = 5;
    charged += task->skillSelectionCharge;
  }
  const std::uint64_t droppedTaskCharge = dropped.skillSelectionCharge;
  // A task with no binding keeps its copy unexamined.
  TaskSlot& unbound = wb->tasks[3];
  {
    auto read = skills::readSkillCatalogDescriptor(masked, systemStateAllocator());
    ASSERT_TRUE(read.has_value());
    unbound.present = 1;
    unbound.bindingState = 0;
    unbound.skillSelection = new skills::SkillCatalogCopy(*read);
  }
  wb->budgetUsed = charged;

  // Queued inputs: a skill input with the secret in an argument, a text input, and a result
  // whose operation id and withdrawn input hold it.
  std::string argument = "x " + secret;
  std::string skillId = std::string(64, '1');
  std::string queuedText = "do " + secret;
  std::string operation = "op-" + secret;
  std::string withdrawn = "w " + secret;
  ByteText arguments[1] = {byteText(argument)};
  kept.queuedInput.present = 1;
  kept.queuedInput.kind = 1;
  kept.queuedInput.text = byteText(skillId);
  kept.queuedInput.arguments = arguments;
  kept.queuedInput.argumentCount = 1;
  dropped.queuedInput.present = 1;
  dropped.queuedInput.kind = 0;
  dropped.queuedInput.text = byteText(queuedText);
  QueuedInputResult& result = dropped.queuedInputResult;
  result.present = 1;
  std::memcpy(result.operationId, operation.data(), operation.size());
  result.operationIdLength = static_cast<std::uint8_t>(operation.size());
  result.hasWithdrawnInput = 1;
  result.withdrawnInput.present = 1;
  result.withdrawnInput.text = byteText(withdrawn);

  // A row made at run time: the root it is found by stays, the one it shows is masked.
  const std::string exactRoot = "/w/" + secret;
  WorkspaceRow& row = wb->workspaces[4];
  row.present = 1;
  row.canonicalRoot = budgetedText(*wb, exactRoot);
  row.displayRoot = budgetedText(*wb, exactRoot);
  row.displayName = budgetedText(*wb, "plain");
  const std::uint64_t rowBytes = 2 * exactRoot.size() + 5;

  redactSecretEverywhere(*wb, secret);

  EXPECT_EQ(row.canonicalRoot.view(), exactRoot);
  EXPECT_EQ(row.displayRoot.view(), "/w/***");
  EXPECT_EQ(row.redacted, 1);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(cases[i].name);
    const skills::SkillCatalogCopy& catalog = slots[i]->catalog;
    if (cases[i].dropped) {
      EXPECT_FALSE(slots[i]->ready());
      EXPECT_EQ(slots[i]->state, 3);  // dropped: the page is told another catalog is coming
      EXPECT_EQ(catalog.skillCount, 0u);
      EXPECT_EQ(catalog.storage, nullptr);
      continue;
    }
    ASSERT_TRUE(slots[i]->ready());
    EXPECT_TRUE(catalog.redacted);
    ASSERT_EQ(catalog.skillCount, 1u);
    EXPECT_EQ(catalog.skills[0].displayName, "Lint " + stars);
    EXPECT_EQ(catalog.skills[0].description, "uses " + stars + " here");
    EXPECT_EQ(catalog.skills[0].argumentNames[0], "a" + stars);
    EXPECT_EQ(catalog.skills[0].skillPolicyKey, "lint");
    ASSERT_EQ(catalog.issueCount, 1u);
    EXPECT_EQ(catalog.issues[0].skillPolicyKey, "bad_" + stars);
  }
  // The dropped workspace catalog: no refresh due, its registry slot no longer shows it.
  EXPECT_TRUE(c.workspaces[0].scope.refreshDue);
  EXPECT_FALSE(c.workspaces[1].scope.refreshDue);
  EXPECT_EQ(wb->workspaceCompanions[0].catalogState, 2);
  EXPECT_EQ(wb->workspaceCompanions[1].catalogState, 1);
  EXPECT_EQ(wb->workspaceCompanions[1].skillCatalogCopy, nullptr);

  ASSERT_NE(kept.skillSelection, nullptr);
  EXPECT_TRUE(kept.skillSelection->redacted);
  EXPECT_EQ(kept.skillSelection->skills[0].description, "uses " + stars + " here");
  ASSERT_NE(pending.skillSelection, nullptr);
  EXPECT_TRUE(pending.skillSelection->redacted);
  EXPECT_EQ(pending.skillSelection->skills[0].displayName, "Lint " + stars);
  EXPECT_EQ(dropped.skillSelection, nullptr);
  EXPECT_EQ(dropped.skillSelectionCharge, 0u);
  EXPECT_EQ(dropped.skillSelectionRevision, 0u);
  ASSERT_NE(unbound.skillSelection, nullptr);
  EXPECT_FALSE(unbound.skillSelection->redacted);
  EXPECT_NE(unbound.skillSelection->skills[0].description.find(secret), std::string_view::npos);
  EXPECT_EQ(wb->budgetUsed, charged - keyedCharge - droppedTaskCharge + rowBytes);

  EXPECT_EQ(argument, "x " + stars);
  EXPECT_EQ(skillId, std::string(64, '1'));
  EXPECT_EQ(kept.queuedInput.redacted, 1);
  EXPECT_EQ(queuedText, "do " + stars);
  EXPECT_EQ(dropped.queuedInput.redacted, 1);
  EXPECT_EQ(std::string_view(result.operationId, result.operationIdLength), "op-" + stars);
  EXPECT_EQ(withdrawn, "w " + stars);
  EXPECT_EQ(result.withdrawnInput.redacted, 1);

  for (skills::SkillCatalogSlot* slot : slots) skills::freeSkillCatalogCopy(slot->catalog);
  for (TaskSlot* task : {&kept, &dropped, &unbound, &pending}) {
    if (task->skillSelection != nullptr) skills::freeSkillCatalogCopy(*task->skillSelection);
    delete task->skillSelection;
    *task = TaskSlot{};
  }
  for (WorkspaceSkillSlot& companion : wb->workspaceCompanions) companion = WorkspaceSkillSlot{};
  releaseWorkspaceRowTexts(*wb, row);
  wb->stores = nullptr;
  releaseKnownSecretRecord(*wb);
}

// The texts a catalog and its skills are known by are never masked: a catalog whose revision,
// or one of whose skills' ids, policy key, invocation name, source texts, contribution id or
// content revision holds the secret (a secret of hex digits fits a digest), is dropped, or the
// secret would stay.
TEST(RedactEverywhere, ACatalogWhoseKeysHoldTheSecretIsDropped) {
  const std::string secret = "0123456789abcdef";
  const std::string digest = std::string(24, 'd') + secret + std::string(24, 'd');
  const std::string plain = catalogDescriptor("lint", "plain", "path", "bad");
  // The descriptor with one text replaced by one that holds the secret.
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string d = plain;
    const std::size_t at = d.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) d.replace(at, from.size(), to);
    return d;
  };
  const struct {
    const char* what;
    std::string descriptor;
  } cases[] = {
      {"catalog revision", with("\"catalog_revision\":\"" + std::string(64, 'b'), "\"catalog_revision\":\"" + digest)},
      {"skill id", with("\"skill_id\":\"" + std::string(64, '1'), "\"skill_id\":\"" + digest)},
      {"skill policy key, which is the invocation name", catalogDescriptor("lint" + secret, "plain", "path", "bad")},
      {"content revision", catalogDescriptor("lint", "plain", "path", "bad", digest)},
      {"contribution id", with(std::string(64, 'c'), digest)},
      {"provider id", with("\"provider_id\":\"agents.directory", "\"provider_id\":\"agents." + secret)},
      {"source instance id", with("\"source_instance_id\":\"agents.user.default", "\"source_instance_id\":\"agents.user." + secret)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string* descriptor = &k.descriptor;
    auto wb = std::make_unique<Workbench>();
    ASSERT_TRUE(createKnownSecretRecord(*wb).has_value());
    auto stores = std::make_unique<ComposedStores>();
    wb->stores = stores.get();
    skills::SkillCatalogCoordinator& c = stores->skills.catalogs;
    const StateBudgetCallbacks budget = stateBudgetCallbacks(*wb);
    c.budget = {budget.state, budget.stateBudgetRemaining, budget.adjustStateBudget};
    auto read = skills::readSkillCatalogDescriptor(*descriptor, systemStateAllocator());
    ASSERT_TRUE(read.has_value()) << errorName(read.error());
    skills::SkillCatalogSlot& slot = c.personal.slot;
    slot.catalog = *read;
    slot.state = 2;
    slot.charge = skills::skillCatalogTextBytes(*read);
    wb->budgetUsed = slot.charge;

    redactSecretEverywhere(*wb, secret);

    EXPECT_FALSE(slot.ready());
    EXPECT_EQ(slot.catalog.storage, nullptr);
    EXPECT_EQ(wb->budgetUsed, 0u);
    skills::freeSkillCatalogCopy(slot.catalog);
    wb->stores = nullptr;
    releaseKnownSecretRecord(*wb);
  }
}

}  // namespace
}  // namespace app
