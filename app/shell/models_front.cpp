#include "app/shell/models_front.h"

#include <new>
#include <system_error>

#include "app/base/state_allocator.h"
#include "app/models/model_tests.h"
#include "app/models/models_operations.h"
#include "app/models/sorvik_catalog.h"
#include "platform/thread/thread_name.h"

namespace app::shell {
namespace {

using models::ModelsOutcome;

ModelsOutcome refused(std::uint8_t code) noexcept { return ModelsOutcome{false, code}; }

ModelCallFamily familyOf(std::uint8_t protocol) noexcept {
  switch (static_cast<models::ProviderProtocol>(protocol)) {
    case models::ProviderProtocol::openai_responses:
      return ModelCallFamily::OpenaiResponses;
    case models::ProviderProtocol::anthropic_messages:
      return ModelCallFamily::AnthropicMessages;
    case models::ProviderProtocol::openai_chat_completions:
      return ModelCallFamily::OpenaiChatCompletions;
    case models::ProviderProtocol::gemini_native:
      return ModelCallFamily::GeminiNative;
  }
  return ModelCallFamily::OpenaiResponses;
}

// The test worker's model call: one user message through the one-shot call. The worker's
// watchdog cuts it through the hook, which fires the call's own cancel record.
account::ModelReply callModelForTest(void* context, const account::ProviderRequestJob& job,
                                     const account::ModelCallRequest& request, account::ModelCancellation& cancel) {
  auto& record = *static_cast<ModelTestJobRecord*>(context);
  account::ModelReply out;
  ModelCallTarget target;
  target.allocator = systemStateAllocator();
  target.transport = record.transport;
  target.credential = job.credential.view();
  target.endpointUrl = job.baseUrl;
  target.modelId = job.model;
  target.family = familyOf(job.protocol);
  initModelCallCancel(record.callCancel, target);
  cancel.hookContext = &record.callCancel;
  cancel.hook.store([](void* c, std::atomic<std::uint32_t>*) { (void)fireModelCallCancel(*static_cast<ModelCallCancel*>(c)); },
                    std::memory_order_seq_cst);
  // A cut that came before the hook was in place is not lost.
  if (cancel.word.load(std::memory_order_seq_cst) != 0) (void)fireModelCallCancel(record.callCancel);
  const ModelCallMessage message{request.userMessage, 0};
  const ::app::ModelCallRequest call{request.system, &message, 1, request.maxOutputTokens};
  ModelCallResult result = callModelOnce(target, call, record.callCancel);
  record.failureKind = result.failed != 0 ? result.failure.kind : ModelCallFailureKind::Other;
  record.failureStatus = result.failed != 0 && result.failure.kind == ModelCallFailureKind::HttpStatus
                             ? result.failure.httpStatus()
                             : 0;
  if (result.failed == 0) {
    out.error = false;
    switch (result.reply.stop) {
      case ModelStopClass::Complete:
        out.stopReason = 0;
        break;
      // Only an answer that ended of itself passes: the test names no stop sequence, so an end
      // at one is not the ordinary end of the answer.
      case ModelStopClass::StopSequence:
        out.stopReason = 2;
        break;
      case ModelStopClass::MaxTokens:
        out.stopReason = 1;
        break;
      case ModelStopClass::Refusal:
      case ModelStopClass::Filtered:
        out.stopReason = 4;
        break;
    }
    try {
      out.text.assign(result.reply.view());
    } catch (const std::bad_alloc&) {
      out.error = true;
    }
  }
  freeModelReply(result);
  return out;
}

void testFinished(void* context, account::ModelTestJob&) noexcept {
  auto& front = *static_cast<ModelsFrontState*>(context);
  front.wake.wake(front.wake.context);
}

// What the page shows of a failed test: the provider's HTTP status, or that it could not be
// reached. (The one-shot call does not read a failure's body, so the provider's own message is
// not known.)
models::ModelTestFailure testFailureOf(const ModelTestJobRecord& r) noexcept {
  models::ModelTestFailure failure;
  if (r.failureStatus != 0) {
    failure.reason = "http_status";
    failure.httpStatus = r.failureStatus;
  } else if (r.failureKind == ModelCallFailureKind::Transport) {
    failure.reason = "unreachable";
  } else {
    failure.reason = "test_failed";
  }
  return failure;
}

models::ModelTestReference referenceOf(const ModelTestJobRecord& r) noexcept {
  return {r.providerId, r.modelId, r.providerRevision, r.sourceGeneration, r.catalogGeneration};
}

// The test operation: one test at a time, its worker started once the coordinator accepted it.
ModelsOutcome startTest(ModelsFrontState& front, const models::ModelsOperation& op) noexcept {
  if (front.wake.wake == nullptr || front.transport == nullptr) return refused(models::kModelsTestUnavailable);
  if (front.test != nullptr) return refused(models::kModelsOperationInProgress);
  std::unique_ptr<ModelTestJobRecord> record(new (std::nothrow) ModelTestJobRecord);
  if (record == nullptr) return refused(models::kModelsResourceExhausted);
  const models::ModelTestReference reference{op.providerId, op.modelId, op.expectedProviderRevision,
                                             op.expectedSourceGeneration, op.expectedCatalogGeneration};
  models::ModelTestStart start = models::startModelTest(*front.coordinator, reference);
  if (!start.outcome.accepted) return start.outcome;
  models::ModelTestRequest& request = *start.request;
  try {
    record->providerId = request.providerId;
    record->modelId = request.modelId;
    record->providerRevision = request.providerRevision;
    record->sourceGeneration = request.sourceGeneration;
    record->catalogGeneration = request.catalogGeneration;
    account::ProviderEndpoint& endpoint = record->job.endpoint;
    endpoint.baseUrl = request.endpoint.endpointUrl;
    endpoint.model = request.endpoint.modelId;
    endpoint.protocol = static_cast<std::uint8_t>(request.endpoint.protocol);
    endpoint.credential = oauth::SecretBytes(request.endpoint.credential);
  } catch (const std::bad_alloc&) {
    models::releaseProviderEndpoint(request.endpoint);
    (void)models::finishModelTest(*front.coordinator, reference, false);
    return refused(models::kModelsResourceExhausted);
  }
  models::releaseProviderEndpoint(request.endpoint);
  record->transport = front.transport->transport();
  record->job.io = front.io;
  record->job.model = account::ModelCaller{record.get(), &callModelForTest};
  record->job.completionContext = &front;
  record->job.completion = &testFinished;
  try {
    record->thread = std::thread([job = &record->job] { account::runModelTestWorker(*job); });
    platform::nameThread(record->thread.native_handle(), "orv-model-test");
  } catch (...) {
    // A thread the system would not start, or whose start record found no memory.
    (void)models::finishModelTest(*front.coordinator, referenceOf(*record), false);
    return refused(models::kModelsResourceExhausted);
  }
  front.test = std::move(record);
  return ModelsOutcome{true, 0};
}

ModelsOutcome runOperation(void* context, const models::ModelsOperation& op) noexcept {
  auto& front = *static_cast<ModelsFrontState*>(context);
  if (op.kind == models::ModelsOperationKind::testModel) return startTest(front, op);
  return models::applyModelsOperation(*front.coordinator, op);
}

ModelsOutcome reset(void* context, std::uint64_t expectedRevision) noexcept {
  auto& front = *static_cast<ModelsFrontState*>(context);
  if (front.catalog.job != nullptr) return refused(models::kModelsOperationInProgress);
  const models::ResetOutcome outcome = models::resetModelsStore(*front.coordinator, expectedRevision);
  if (outcome.accepted) {
    // A signed-in account gets a new fetch for the recovered store.
    front.catalog.requestedGeneration = 0;
    syncModelCatalogFetch(front);
  }
  return ModelsOutcome{outcome.accepted, outcome.code};
}

ModelsOutcome refreshCatalog(void* context) noexcept {
  return refreshModelCatalog(*static_cast<ModelsFrontState*>(context));
}

void joinTest(ModelsFrontState& front) noexcept {
  if (front.test->thread.joinable()) front.test->thread.join();
}

}  // namespace

std::expected<void, Error> composeModelsFront(ModelsFrontState& front, models::ModelsCoordinatorState& coordinator,
                                              ModelsCompletionWake wake, IoInterface io,
                                              HttpModelTransportOptions transport) noexcept {
  front.coordinator = &coordinator;
  front.wake = wake;
  front.io = io;
  front.front = ModelsFront{&front, &reset, &refreshCatalog, &runOperation};
  if (wake.wake == nullptr) return {};
  auto made = HttpModelTransport::create(std::move(transport));
  if (!made) return std::unexpected(made.error());
  front.transport = std::move(*made);
  return {};
}

namespace {

// A finished test is joined and its outcome handed to the coordinator.
void foldFinishedTest(ModelsFrontState& front) noexcept {
  if (front.test != nullptr && front.test->job.finished.load(std::memory_order_acquire) != 0) {
    joinTest(front);
    // Taken out before its outcome goes in: a passing test republishes the execution
    // configuration, whose work may fold the models' jobs again.
    const std::unique_ptr<ModelTestJobRecord> done = std::move(front.test);
    const bool succeeded = done->job.succeeded.load(std::memory_order_acquire) != 0;
    const models::ModelTestFailure failure = testFailureOf(*done);
    (void)models::finishModelTest(*front.coordinator, referenceOf(*done), succeeded, &failure);
    done->job.endpoint.credential.clear();
  }
}

}  // namespace

void foldModelsJobs(ModelsFrontState& front) noexcept {
  foldModelCatalogFetch(front);
  foldFinishedTest(front);
}

void stopModelsFront(ModelsFrontState& front) noexcept {
  releaseModelCatalogWorker(front, 1);
  // A test that ended before the stop keeps its outcome (a model that answered stays connected);
  // only one still in flight is cut, and the next opening settles it as failed.
  foldFinishedTest(front);
  if (front.test != nullptr) {
    front.test->job.cancelRequested.fetch_or(1, std::memory_order_acq_rel);
    joinTest(front);
    front.test->job.endpoint.credential.clear();
    front.test.reset();
  }
}

}  // namespace app::shell
