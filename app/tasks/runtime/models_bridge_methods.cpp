#include "app/tasks/runtime/models_bridge_methods.h"

#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "app/models/models_reply.h"
#include "app/models/selection_methods.h"
#include "platform/json/document.h"

namespace app {
namespace {

BridgeMethodReply fail(Error e) noexcept { return {0, errorNumber(e)}; }
BridgeMethodReply fail(std::uint16_t e) noexcept { return {0, e}; }

// The common admission of the models methods. Unlike the task methods they need no task
// runtime: a missing coordinator is reported only after the payload was read.
std::uint16_t admitModelsMethod(ModelsBridgeContext& context, const BridgeMethodRequest& request) noexcept {
  if (context.bridge == nullptr) return errorNumber(Error::BridgeStopping);
  BridgeMethodContext& c = *context.bridge;
  if (!c.composed || c.stopping) return errorNumber(Error::BridgeStopping);
  if (c.inUse == UINT64_MAX) return errorNumber(Error::BridgeCallbackCapacity);
  ++c.inUse;
  std::uint16_t e = 0;
  if (!c.connected) {
    e = errorNumber(Error::NoConnection);
  } else if (!c.connectionCurrent) {
    e = errorNumber(Error::StaleConnection);
  } else if (request.windowId == 0 || request.windowId != c.windowId) {
    e = errorNumber(Error::EventWindowMismatch);
  } else if (request.payload.size() > kModelsMethodPayloadLimit) {
    e = errorNumber(Error::InvalidBridgePayload);
  }
  if (e != 0) --c.inUse;
  return e;
}

struct InUseGuard {
  BridgeMethodContext& context;
  ~InUseGuard() { --context.inUse; }
};

// The string members of a payload that is exactly an object of those keys, each once. The views
// point into the document, which the caller keeps alive.
template <std::size_t N>
std::expected<std::array<std::string_view, N>, Error> readStringMembers(platform::json::Document& doc,
                                                                        std::string_view payload,
                                                                        const std::array<std::string_view, N>& keys) {
  auto root = doc.parse(payload);
  if (!root || !root->isObject() || root->size() != N) return std::unexpected(Error::InvalidBridgePayload);
  std::array<std::string_view, N> values{};
  for (std::size_t i = 0; i < N; ++i) {
    const std::optional<platform::json::Node> member = root->find(keys[i]);
    if (!member || !member->isString()) return std::unexpected(Error::InvalidBridgePayload);
    values[i] = *member->asString();
  }
  return values;
}

bool sourceAndModelFit(std::string_view sourceId, std::string_view modelId) noexcept {
  return !sourceId.empty() && sourceId.size() <= 144 && !modelId.empty() && modelId.size() <= 256;
}

BridgeMethodReply reply(char* buffer, std::size_t capacity, models::ModelsOutcome outcome) noexcept {
  auto written = models::writeModelsReply(buffer, capacity, outcome.accepted, outcome.code);
  if (!written) return fail(written.error());
  return {*written, 0};
}

template <BridgeMethodReply (*Method)(ModelsBridgeContext&, const BridgeMethodRequest&, char*, std::size_t) noexcept>
std::expected<std::string_view, std::string_view> bridgeEntry(void* context, const ui::bridge::BridgeCall& call,
                                                              char* buffer, std::size_t capacity) {
  const BridgeMethodReply r = Method(*static_cast<ModelsBridgeContext*>(context),
                                     BridgeMethodRequest{call.payload, call.windowId}, buffer, capacity);
  if (r.error != 0) return std::unexpected(errorName(static_cast<Error>(r.error)));
  return std::string_view(buffer, r.length);
}

}  // namespace

BridgeMethodReply selectDefaultMethod(ModelsBridgeContext& context, const BridgeMethodRequest& request, char* buffer,
                                      std::size_t capacity) noexcept {
  if (const std::uint16_t e = admitModelsMethod(context, request); e != 0) return fail(e);
  InUseGuard guard{*context.bridge};
  // The parsed document is released before the operation runs; the texts it needs are copied.
  std::string sourceId;
  std::string modelId;
  std::array<std::uint64_t, 3> counters{};
  try {
    platform::json::Document doc;
    auto members = readStringMembers<5>(doc, request.payload,
                                        {"sourceId", "modelId", "expectedSourceGeneration",
                                         "expectedSelectionRevision", "expectedCatalogGeneration"});
    if (!members) return fail(members.error());
    const auto& m = *members;
    if (!sourceAndModelFit(m[0], m[1])) return fail(Error::InvalidBridgePayload);
    if (context.coordinator == nullptr) return fail(Error::DispatcherUnavailable);
    // Read in their fixed order: the selection revision, then the two generations.
    const std::string_view texts[3] = {m[3], m[2], m[4]};
    for (std::size_t i = 0; i < 3; ++i) {
      auto value = models::parseExpectedCounter(texts[i]);
      if (!value) return fail(value.error());
      counters[i] = *value;
    }
    sourceId.assign(m[0]);
    modelId.assign(m[1]);
  } catch (const std::bad_alloc&) {
    return reply(buffer, capacity, {false, models::kModelsResourceExhausted});
  }
  models::SelectDefaultRequest r;
  r.sourceId = sourceId;
  r.modelId = modelId;
  r.expectedSelectionRevision = counters[0];
  r.expectedSourceGeneration = counters[1];
  r.expectedCatalogGeneration = counters[2];
  return reply(buffer, capacity, models::selectDefaultModel(*context.coordinator, r));
}

BridgeMethodReply configureSorvikSelectionMethod(ModelsBridgeContext& context, const BridgeMethodRequest& request,
                                                 char* buffer, std::size_t capacity) noexcept {
  if (const std::uint16_t e = admitModelsMethod(context, request); e != 0) return fail(e);
  InUseGuard guard{*context.bridge};
  std::string sourceId;
  std::string modelId;
  std::array<std::uint64_t, 2> counters{};
  try {
    platform::json::Document doc;
    auto members = readStringMembers<4>(
        doc, request.payload, {"sourceId", "expectedSorvikSelectionRevision", "modelId", "expectedCatalogGeneration"});
    if (!members) return fail(members.error());
    const auto& m = *members;
    if (!sourceAndModelFit(m[0], m[2])) return fail(Error::InvalidBridgePayload);
    if (context.coordinator == nullptr) return fail(Error::DispatcherUnavailable);
    const std::string_view texts[2] = {m[1], m[3]};
    for (std::size_t i = 0; i < 2; ++i) {
      auto value = models::parseExpectedCounter(texts[i]);
      if (!value) return fail(value.error());
      counters[i] = *value;
    }
    sourceId.assign(m[0]);
    modelId.assign(m[2]);
  } catch (const std::bad_alloc&) {
    return reply(buffer, capacity, {false, models::kModelsResourceExhausted});
  }
  const models::SorvikSelectionRequest r{sourceId, modelId, counters[0], counters[1]};
  return reply(buffer, capacity, models::configureSorvikSelection(*context.coordinator, r));
}

std::array<ui::bridge::BridgeHandlerEntry, 2> modelsSelectionBridgeEntries(ModelsBridgeContext& context) noexcept {
  return {{{kSelectDefaultMethod, &context, &bridgeEntry<&selectDefaultMethod>},
           {kConfigureSorvikSelectionMethod, &context, &bridgeEntry<&configureSorvikSelectionMethod>}}};
}

}  // namespace app
