#include "engine/core/session_model.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "engine/core/admission.h"
#include "engine/core/runtime.h"
#include "engine/core/session_checkpoint.h"
#include "engine/core/session_settings.h"
#include "engine/skills/skill_binding.h"
#include "engine/support/text.h"

namespace engine::core {

namespace {

// The plugin composition a facade Runtime resolves declares no model profiles, so the lookup
// falls back to the provider client's own dialect, as at the Session's creation.
const std::span<const ModelProfile> kNoModelProfiles{};

providers::DialectTable lookupSwitchedModelDialect(const void* context, providers::WireFamily family,
                                                   std::string_view model) noexcept {
  const auto* profiles = static_cast<const std::span<const ModelProfile>*>(context);
  return lookupModelProfile(*profiles, static_cast<std::uint8_t>(family), model);
}

// A copy of the model text in heap storage of its own: a std::string longer than its inline
// buffer keeps its buffer when it is swapped, so the client that borrows these bytes keeps
// reading them once the core owns the string.
std::string stableModelCopy(std::string_view model) {
  std::string copy;
  copy.reserve(std::max<std::size_t>(model.size(), 2 * sizeof(std::string)));
  copy.assign(model);
  return copy;
}

// With the core in state 5: the new client made from the core's own credential and base URL and
// `model` (heap storage the core keeps), swapped in, the old one destroyed outside the lock, then
// the model text replaced. A failure leaves the old client and text in use. The core is back to
// idle on every path.
std::expected<void, Error> switchProvider(SessionCore& core, std::string& model) {
  const std::optional<std::string_view> endpoint =
      core.endpoint ? std::optional<std::string_view>(*core.endpoint) : std::nullopt;
  auto provider = providers::makeProvider(core.providerFamily, core.credential.view(), model, endpoint,
                                          core.wireMode == 1,
                                          providers::DialectLookup{&kNoModelProfiles, &lookupSwitchedModelDialect},
                                          sessionProviderOptions(core.providerFamily));
  if (!provider) {
    endPolicyChange(core);
    return std::unexpected(provider.error());
  }
  providers::ProviderHandle old;
  {
    std::lock_guard guard(core.lock);
    if (core.state != static_cast<std::uint8_t>(CoreState::SettingsUpdate)) std::abort();
    old = std::exchange(core.provider, std::move(*provider));
  }
  // The old client borrows the old model text, so it goes before the text is replaced.
  providers::destroyProvider(old);
  const char* borrowed = model.data();
  {
    std::lock_guard guard(core.lock);
    core.model.swap(model);
    if (core.model.data() != borrowed) std::abort();  // the new client would read freed bytes
  }
  endPolicyChange(core);
  return {};
}

}  // namespace

std::expected<void, Error> applySessionModel(::Session& session, std::string_view model) {
  SessionCore& core = *session.core;
  auto projected = checkCheckpointBudget(session, core.model.size(), model.size());
  if (!projected) return std::unexpected(projected.error());
  if (model.empty() || !support::isValidUtf8(model)) return std::unexpected(Error::InvalidModel);

  std::string copy = stableModelCopy(model);
  bool switching = false;
  {
    std::lock_guard guard(core.lock);
    if (core.cancelCalls != 0 || (core.state >= static_cast<std::uint8_t>(CoreState::Run) &&
                                  core.state <= static_cast<std::uint8_t>(CoreState::SnapshotHold))) {
      return std::unexpected(Error::SessionBusy);
    }
    if (core.state != static_cast<std::uint8_t>(CoreState::Idle)) return std::unexpected(Error::InvalidSessionState);
    // The model in use builds no provider.
    switching = core.model != model;
    if (switching) core.state = static_cast<std::uint8_t>(CoreState::SettingsUpdate);
  }
  if (switching) {
    auto switched = switchProvider(core, copy);
    if (!switched) return std::unexpected(switched.error());
  }
  commitCheckpointEstimate(session, *projected);
  return {};
}

AbiStatus setSessionModel(Session* session, const std::uint8_t* model, std::uint64_t model_length,
                          AbiBuffer* out_error) {
  clearAbiBuffer(out_error);
  RuntimeAdmission* owner =
      session != nullptr && session->runtime != nullptr ? &session->runtime->catalogs.admission : nullptr;
  auto call = admitSessionCall(session != nullptr ? &session->admission : nullptr, owner, kSessionSettingsAdmission);
  if (!call) return call.error().write(out_error);
  if (model_length == 0) return writeAbiFixedText(1, "model is required", out_error);
  if (model_length > kSessionModelMaxBytes) {
    return writeAbiFixedText(10, "model exceeds DuvadAvaz ABI v1 limit", out_error);
  }
  if (model == nullptr) return writeAbiStatusMessage(1, Error::InvalidArgument, out_error);
  const std::string_view text(reinterpret_cast<const char*>(model), model_length);
  if (!support::isValidUtf8(text)) return writeAbiStatusMessage(1, Error::InvalidUtf8, out_error);
  auto applied = applySessionModel(*session, text);
  if (!applied) {
    return writeAbiStatusMessage(skills::mapSessionSettingsErrorToAbiStatus(applied.error()), applied.error(),
                                 out_error);
  }
  return 0;
}

}  // namespace engine::core
