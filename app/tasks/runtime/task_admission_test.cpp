/*
 * Checks the admission facts that resolveTaskProviderModel answers for a task, read from the
 * workbench, the execution configuration slot, the runtime and, when one is set, the models
 * coordinator's state. Each test builds these objects by hand around one TaskRuntime, changes a
 * field or two and resolves again, so a changed fact can be traced to that edit. The first two
 * tests leave runtime.models null and cover store health, shutdown and the workspace row. The
 * third opens a coordinator over a models.json it has written, reads the slot's epoch only after
 * that, and closes the coordinator after the last resolve.
 */
#include "app/tasks/runtime/task_admission.h"

#include <initializer_list>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/base/state_allocator.h"
#include "app/models/coordinator_fixture_test.h"
#include "app/stores/job_queue.h"

namespace app {
namespace {

// This runtime has no models, executor or host, so the binding facts asserted in the loop are the
// ones given without a coordinator: run host open, no mismatch, worker availability 0.
TEST(TaskAdmission, TheStoreIsWritableOnlyWhileReadyOrDegradedAndShutdownIsEitherFlag) {
  auto wb = std::make_unique<Workbench>();
  ExecutionConfigSlot exec;
  TaskRuntime runtime;
  runtime.workbench = wb.get();
  runtime.execution = &exec;
  WorkspaceRow& row = wb->workspaces[0];
  row.present = 1;
  row.id = 4;
  row.epoch = 2;
  TaskFactsRequest request;
  request.workspaceId = 4;
  request.workspaceEpoch = 2;
  // Runs over the eight values that three bits can hold. Health 1 and 2 leave the store writable;
  // for 0 and for 3 to 7 the fact must be 0.
  for (std::uint8_t health = 0; health < 8; ++health) {
    SCOPED_TRACE(int(health));
    wb->historyHealth = health;
    const TaskAdmissionFacts f = resolveTaskProviderModel(runtime, request);
    EXPECT_EQ(f.facts[kFactTaskStoreWritable], health == 1 || health == 2 ? 1 : 0);
    EXPECT_EQ(f.facts[kFactShuttingDown], 0);
    // The facts not read yet: everything about the binding passes; the workspace row fits.
    EXPECT_EQ(f.facts[kFactRunHostOpen], 1);
    EXPECT_EQ(f.facts[kFactConfigurationMismatch], 0);
    EXPECT_EQ(f.facts[kFactWorkspaceMatches], 1);
    EXPECT_EQ(f.facts[kFactWorkspaceEpochCurrent], 1);
    EXPECT_EQ(f.facts[kFactWorkerAvailability], 0);
    EXPECT_EQ(f.facts[kFactWorkspaceKnown], 1);
    EXPECT_EQ(f.modelSelection, 0);
  }
  runtime.stopping = true;
  EXPECT_EQ(resolveTaskProviderModel(runtime, request).facts[kFactShuttingDown], 1);
  // Cleared before the other flag is set, so the next check rests on wb->shuttingDown alone. With
  // both left on, a resolver that ignored one of them would still pass.
  runtime.stopping = false;
  wb->shuttingDown = 1;
  EXPECT_EQ(resolveTaskProviderModel(runtime, request).facts[kFactShuttingDown], 1);
  // Naming a source turns modelSelection from the loop's 0 into 1. wb->shuttingDown is still 1
  // here, so the selection is reported during a shutdown too.
  exec.selectionSourceId = "sorvik";
  EXPECT_EQ(resolveTaskProviderModel(runtime, request).modelSelection, 1);
}

// The workspace facts come from the task's workspace row: present, not being removed, the same
// root when the task names one; the epoch the task's; found and not shutting down.
TEST(TaskAdmission, TheWorkspaceFactsFollowTheTasksWorkspaceRow) {
  auto wb = std::make_unique<Workbench>();
  TaskRuntime runtime;
  runtime.workbench = wb.get();
  std::string root = "/w/one";
  struct Case {
    const char* name;
    // A plain function pointer, which works because the lambdas below capture nothing: a case can
    // change only the row, the request and the workbench it is handed.
    void (*edit)(WorkspaceRow&, TaskFactsRequest&, Workbench&);
    std::uint8_t matches, epoch, known;
  };
  // The numbers stand for matches, epoch and known, in that order. Another root or a removal
  // clears only the first, another epoch (3 in the row, 2 in the request) only the second, a
  // shutdown only the third, and a workspace that is not found clears all three. Id 0 finds
  // nothing although the row with id 4 is present.
  const Case kCases[] = {
      {"the row fits", [](WorkspaceRow&, TaskFactsRequest&, Workbench&) {}, 1, 1, 1},
      {"no root named", [](WorkspaceRow&, TaskFactsRequest& r, Workbench&) { r.workspaceRoot = {}; }, 1, 1, 1},
      {"another root", [](WorkspaceRow&, TaskFactsRequest& r, Workbench&) { r.workspaceRoot = "/w/two"; }, 0, 1, 1},
      {"being removed", [](WorkspaceRow& w, TaskFactsRequest&, Workbench&) { w.removalState = 1; }, 0, 1, 1},
      {"another epoch", [](WorkspaceRow& w, TaskFactsRequest&, Workbench&) { w.epoch = 3; }, 1, 0, 1},
      {"no such row", [](WorkspaceRow& w, TaskFactsRequest&, Workbench&) { w.present = 0; }, 0, 0, 0},
      {"workspace id 0", [](WorkspaceRow&, TaskFactsRequest& r, Workbench&) { r.workspaceId = 0; }, 0, 0, 0},
      {"shutting down", [](WorkspaceRow&, TaskFactsRequest&, Workbench& w) { w.shuttingDown = 1; }, 1, 1, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WorkspaceRow& row = wb->workspaces[0];
    // The row is rebuilt for each case because edits stay in the workbench: the removalState of 1
    // set by "being removed" would otherwise reach "another epoch", which expects a match.
    row = WorkspaceRow{};
    row.present = 1;
    row.id = 4;
    row.epoch = 2;
    row.canonicalRoot = ByteText{root.data(), root.size()};
    wb->shuttingDown = 0;
    TaskFactsRequest request;
    request.workspaceId = 4;
    request.workspaceEpoch = 2;
    request.workspaceRoot = "/w/one";
    // Runs once the fitting row and request are in place, so a failing case points at its one
    // edit.
    c.edit(row, request, *wb);
    const TaskAdmissionFacts f = resolveTaskProviderModel(runtime, request);
    EXPECT_EQ(f.facts[kFactWorkspaceMatches], c.matches);
    EXPECT_EQ(f.facts[kFactWorkspaceEpochCurrent], c.epoch);
    EXPECT_EQ(f.facts[kFactWorkspaceKnown], c.known);
  }
  // root is declared after wb and so is destroyed before it; emptying the row first leaves nothing
  // in the workbench that was built from root's bytes.
  wb->workspaces[0] = WorkspaceRow{};
}

// With the models coordinator composed, the run host, the configuration and the Executor's room
// are the models' verdict on the task's binding: the installed configuration (the default, the
// first provider's Model-One) serves its own model and protocol; a task made on the second
// provider's Model-Two, or on another model of the first provider, is served while exactly one
// provider runs that model and protocol, as its restore takes its session from there (the
// coordinator opened over its file, as after a restart). A model two providers run is not
// guessed at, and the configuration's own model under another protocol is its restore's, which
// refuses it, even while a third provider runs that model under that protocol.
TEST(TaskAdmission, WithTheModelsComposedTheBindingFactsAreTheModelsVerdict) {
  // These ids tie the provider entries, the default selection and the key map together, so the
  // same constant has to be used in all three.
  constexpr std::string_view kFirst = "custom-provider-0123456789abcdef0123456789abcdef";
  constexpr std::string_view kSecond = "custom-provider-fedcba9876543210fedcba9876543210";
  constexpr std::string_view kThird = "custom-provider-00112233445566778899aabbccddeeff";
  // Builds one provider entry as JSON text. Nothing is escaped, so the arguments must not hold
  // quotes or backslashes.
  auto provider = [](std::string_view id, std::string_view protocol, std::string_view url,
                     std::initializer_list<std::string_view> models) {
    std::string out = R"({"id":")" + std::string(id) + R"(","display_name":"P","normalized_base_url":")" +
                      std::string(url) + R"(","protocol":")" + std::string(protocol) +
                      R"(","state":"ready","credential_status":"ready","enabled":true,)"
                      R"("provider_revision":5,"source_generation":4,"catalog_generation":2,"models":[)";
    for (std::string_view m : models) {
      // Right after the opening bracket the last character is '[', so the first model gets no
      // comma; after a model it is '}', so the next one does.
      if (out.back() == '}') out += ",";
      // The ready_source_generation of 4 equals the provider's source_generation of 4, which makes
      // the model count as tested. One case below breaks that equality.
      out += R"({"id":")" + std::string(m) +
             R"(","display_name":"","metadata":{},"metadata_provenance":0,"test_status":"connected","ready_source_generation":4})";
    }
    return out + "]}";
  };
  testing_support::TempDir tmp;
  // Written before the coordinator opens over this directory. Model-One appears under two
  // protocols (first and third provider) and Model-Shared twice under the same one (first and
  // second), and the cases below depend on that difference.
  tmp.write("models.json",
            R"({"schema":2,"sorvik":null,"default_selection":{"source_id":")" + std::string(kFirst) +
                R"(","model_id":"Model-One"},"selection_revision":77,"pending_credential_deletions":[],)"
                R"("custom_providers":[)" +
                provider(kFirst, "anthropic_messages", "http://127.0.0.1:4000/v1/messages",
                         {"Model-One", "Model-Also", "Model-Shared"}) +
                "," +
                provider(kSecond, "anthropic_messages", "http://127.0.0.1:4001/v1/messages",
                         {"Model-Two", "Model-Shared"}) +
                "," + provider(kThird, "openai_responses", "http://127.0.0.1:4002/v1/responses", {"Model-One"}) +
                "]}");
  models::testing::TestProviderKeys keys;
  keys.keys[std::string(kFirst)] = "sk-admission-key";
  keys.keys[std::string(kSecond)] = "sk-admission-second-key";
  keys.keys[std::string(kThird)] = "sk-admission-third-key";
  auto wb = std::make_unique<Workbench>();
  ExecutionConfigSlot slot;
  models::ModelsCoordinatorState state;
  ASSERT_TRUE(models::testing::attachCoordinatorWorkbench(*wb, slot, state));
  models::ModelsCoordinator coordinator = models::makeModelsCoordinator(state);
  ASSERT_TRUE(coordinator.open(state, posixStoreIo(), tmp.path(), keys.callbacks()).has_value());
  // Ends the test here if open left no configuration in the slot, since slot.epoch becomes the
  // request's generation and the cases are measured against this configuration.
  ASSERT_TRUE(slot.installed);
  auto executor = createJobQueue(posixStoreIo(), systemStateAllocator(), 1, 2);
  ASSERT_TRUE(executor.has_value());
  SessionHost host;
  TaskRuntime runtime;
  runtime.workbench = wb.get();
  runtime.execution = &slot;
  runtime.models = &state;
  runtime.executor = *executor;
  // With the models composed the run host fact depends on this pointer; a null host gives 0 near
  // the end of the test.
  runtime.host = &host;
  WorkspaceRow& row = wb->workspaces[0];
  row.present = 1;
  row.id = 4;
  row.epoch = 2;
  TaskFactsRequest request;
  request.workspaceId = 4;
  request.workspaceEpoch = 2;
  request.executionGeneration = slot.epoch;
  request.modelName = "Model-One";
  request.protocol = static_cast<std::uint8_t>(models::ProviderProtocol::anthropic_messages);
  // Captures by reference, so each call resolves the request, slot and state as they stand at that
  // moment, including the edit a case has just made.
  auto mismatch = [&] { return resolveTaskProviderModel(runtime, request).facts[kFactConfigurationMismatch]; };

  TaskAdmissionFacts f = resolveTaskProviderModel(runtime, request);
  EXPECT_EQ(f.facts[kFactRunHostOpen], 1);
  EXPECT_EQ(f.facts[kFactConfigurationMismatch], 0);
  EXPECT_EQ(f.facts[kFactWorkerAvailability], 0);
  // Each case: the task's model and protocol, what is changed first, the expected fact.
  struct Case {
    const char* name;
    std::string_view model;
    models::ProviderProtocol protocol;
    void (*edit)(ExecutionConfigSlot&, models::ModelsCoordinatorState&);
    std::uint8_t mismatch;
  };
  using P = models::ProviderProtocol;
  auto none = [](ExecutionConfigSlot&, models::ModelsCoordinatorState&) {};
  // providers[1] is the second provider, following the order in the file. The slot edits in the
  // last cases refuse Model-Two as well, although its own provider is untouched: a slot that is
  // being replaced, or whose replacement failed, blocks more than its own model.
  const Case kCases[] = {
      {"the configuration's model", "Model-One", P::anthropic_messages, none, 0},
      {"the configuration's model, another protocol (the third provider's)", "Model-One", P::openai_responses, none, 1},
      {"the second provider's model", "Model-Two", P::anthropic_messages, none, 0},
      {"the second provider's model, another protocol", "Model-Two", P::openai_responses, none, 1},
      {"a model no provider runs", "Model-Three", P::anthropic_messages, none, 1},
      {"another model of the configuration's provider", "Model-Also", P::anthropic_messages, none, 0},
      {"a model two providers run", "Model-Shared", P::anthropic_messages, none, 1},
      {"the second provider turned off", "Model-Two", P::anthropic_messages,
       [](ExecutionConfigSlot&, models::ModelsCoordinatorState& m) { m.store.document.providers[1].enabled = false; }, 1},
      {"the second provider's model not tested at its generation", "Model-Two", P::anthropic_messages,
       [](ExecutionConfigSlot&, models::ModelsCoordinatorState& m) {
         // The provider's source generation is 4, so readiness recorded at 3 is out of date and
         // nobody is left to serve Model-Two.
         m.store.document.providers[1].models[0].readySourceGeneration = 3;
       },
       1},
      {"a failed replacement left on the configuration", "Model-One", P::anthropic_messages,
       [](ExecutionConfigSlot& s, models::ModelsCoordinatorState&) { s.retireStatus = kAdmissionSchedulePersistenceFailed; },
       1},
      {"a failed replacement, the second provider's model", "Model-Two", P::anthropic_messages,
       [](ExecutionConfigSlot& s, models::ModelsCoordinatorState&) { s.retireStatus = kAdmissionSchedulePersistenceFailed; },
       1},
      {"being replaced, the second provider's model", "Model-Two", P::anthropic_messages,
       [](ExecutionConfigSlot& s, models::ModelsCoordinatorState&) { s.replacing = 1; }, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The two provider fields are saved before the edit and put back after the check, because the
    // cases share one coordinator state.
    const bool enabled = state.store.document.providers[1].enabled;
    const std::uint64_t ready = state.store.document.providers[1].models[0].readySourceGeneration;
    c.edit(slot, state);
    request.modelName = c.model;
    request.protocol = static_cast<std::uint8_t>(c.protocol);
    EXPECT_EQ(mismatch(), c.mismatch);
    // Without these resets a failed or running replacement would carry over, and the restored task
    // checked after the loop would be refused for the wrong reason.
    slot.retireStatus = kAdmissionNone;
    slot.replacing = 0;
    state.store.document.providers[1].enabled = enabled;
    state.store.document.providers[1].models[0].readySourceGeneration = ready;
  }
  // The task as the history gives it back after a restart: bound under the execution generation
  // of the run before, on the second provider's model; the new configuration's generation is
  // another one, and the task is still served.
  const std::string restoredModel = "Model-Two";
  TaskSlot restored;
  restored.id = 9;
  restored.workspaceId = 4;
  restored.workspaceEpoch = 2;
  // The XOR with a nonzero constant guarantees a value different from slot.epoch, whatever epoch
  // the coordinator chose.
  restored.executionGeneration = slot.epoch ^ 0x5a5a;
  restored.protocol = static_cast<std::uint8_t>(P::anthropic_messages);
  restored.model = ByteText{restoredModel.data(), restoredModel.size()};
  f = resolveTaskProviderModel(runtime, taskFactsRequest(restored));
  EXPECT_EQ(f.facts[kFactConfigurationMismatch], 0);
  EXPECT_EQ(f.facts[kFactRunHostOpen], 1);
  EXPECT_EQ(f.facts[kFactWorkerAvailability], 0);
  // No provider in the file uses this protocol, so the same model that was just served now has no
  // match.
  restored.protocol = static_cast<std::uint8_t>(P::openai_chat_completions);
  EXPECT_EQ(resolveTaskProviderModel(runtime, taskFactsRequest(restored)).facts[kFactConfigurationMismatch], 1);
  request.modelName = "Model-One";
  request.protocol = static_cast<std::uint8_t>(P::anthropic_messages);
  // Each of the next three blocks closes the run host by one condition alone (no host, runtime
  // stopping, workbench shutting down) and undoes it before the next.
  runtime.host = nullptr;
  EXPECT_EQ(resolveTaskProviderModel(runtime, request).facts[kFactRunHostOpen], 0);
  runtime.host = &host;
  runtime.stopping = true;
  EXPECT_EQ(resolveTaskProviderModel(runtime, request).facts[kFactRunHostOpen], 0);
  runtime.stopping = false;
  wb->shuttingDown = 1;
  f = resolveTaskProviderModel(runtime, request);
  EXPECT_EQ(f.facts[kFactRunHostOpen], 0);
  // The queue is still open here, so the 4 comes from the shutdown flag.
  EXPECT_EQ(f.facts[kFactWorkerAvailability], 4);
  wb->shuttingDown = 0;
  // The flag was cleared first, so the 3 below is the answer for a closed queue and not for a
  // shutdown.
  closeJobQueue(*executor);
  EXPECT_EQ(resolveTaskProviderModel(runtime, request).facts[kFactWorkerAvailability], 3);
  // runtime.executor still holds this queue afterwards, so no resolve may follow.
  destroyJobQueue(*executor);
  coordinator.close(state);
  releaseKnownSecretRecord(*wb);
}

}  // namespace
}  // namespace app
