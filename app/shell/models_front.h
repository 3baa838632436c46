// The application shell's models front: what the models bridge methods reach besides the
// coordinator's own operations. It runs the custom model test on a worker thread of its own
// (one at a time: one short call, "Reply with OK.", through the one-shot model call under the
// test worker's 30-second watchdog), answers the store reset and the catalog refresh, and folds
// finished work back in on the UI thread (`foldModelsJobs`, the pump's models step).
//
// Workers touch only their job; they end with a done flag and the completion wake, and the fold
// joins them. The key the test carries is zeroed when its job is freed.
//
// UI thread only, except the workers.
//
//   ModelsFrontState front;
//   composeModelsFront(front, coordinator, wake, io, {});   // then point the bridge context at
//   context.front = &front.front;                           // front.front
//   ... on every pump pass: foldModelsJobs(front);
//   ... at shutdown: stopModelsFront(front);
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "app/account/provider_jobs.h"
#include "app/base/errors.h"
#include "app/base/io.h"
#include "app/modelcall/http_model_transport.h"
#include "app/modelcall/model_call.h"
#include "app/models/models_coordinator.h"
#include "app/shell/models_catalog_fetch.h"
#include "app/tasks/runtime/models_bridge_methods.h"

namespace app::shell {

// One model test in flight: the worker's job, the counters the test started under, and the
// cancel record of its model call (it lives here so a late watchdog cut never outlives it).
struct ModelTestJobRecord {
  account::ModelTestJob job;
  std::string providerId;
  std::string modelId;
  std::uint64_t providerRevision = 0;
  std::uint64_t sourceGeneration = 0;
  std::uint64_t catalogGeneration = 0;
  ModelCallCancel callCancel;
  ModelTransport transport{};
  std::thread thread;
  // Why the worker's last model call failed (written by the worker before it finishes).
  ModelCallFailureKind failureKind = ModelCallFailureKind::Other;
  std::uint16_t failureStatus = 0;
};

struct ModelsFrontState {
  models::ModelsCoordinatorState* coordinator = nullptr;
  ModelsCompletionWake wake;
  IoInterface io{};
  std::unique_ptr<HttpModelTransport> transport;  // the model tests' HTTP client
  std::unique_ptr<ModelTestJobRecord> test;       // the test in flight, or none
  ModelCatalogController catalog;                 // the maker service's catalog fetch
  ModelsFront front;                              // what the models methods call
};

// Fills the front over the coordinator. Without a wake the front offers no test and no fetch.
// OutOfMemory or the transport's error when the HTTP client cannot be made.
[[nodiscard]] std::expected<void, Error> composeModelsFront(ModelsFrontState& front,
                                                            models::ModelsCoordinatorState& coordinator,
                                                            ModelsCompletionWake wake, IoInterface io,
                                                            HttpModelTransportOptions transport) noexcept;

// The pump's models step: a finished test is joined and its outcome handed to the coordinator;
// a finished catalog fetch is joined and delivered (or reported failed, or dropped when the
// account changed meanwhile).
void foldModelsJobs(ModelsFrontState& front) noexcept;

// Cancels and joins every worker. A test that has already ended is folded in first, as the
// pump's step would; the catalog fetch and a test still in flight are dropped.
void stopModelsFront(ModelsFrontState& front) noexcept;

}  // namespace app::shell
