// ScriptedAbi: the engine's real entry table with chosen entries altered, for the answers a
// real engine cannot be made to give (bad Run results, statuses like 5, 7, 26 or 28, a failing
// destroySession or createRuntime, a malformed descriptor).
//
// The table's functions take no context, so one ScriptedAbi is current at a time: its entries
// reach it through a static pointer, set while it lives. Every entry forwards to the real
// engine unless its override is set; calls are counted either way.
//
//   testing_support::ScriptedAbi scripted;
//   scripted.startRun = [](auto&&...) -> AbiStatus { return 7; };
//   config.getAbi = &testing_support::ScriptedAbi::get;
//
// Header only; a test binary that uses it links the engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "engine/core/duvadavaz_abi.h"

namespace testing_support {

class ScriptedAbi {
 public:
  using StartRun = std::function<AbiStatus(Session*, std::uint64_t, const RunInputV1*, const RunOptionsV1*,
                                           RunResultV1*, AbiBuffer*)>;
  using StatusOf = std::function<AbiStatus()>;

  ScriptedAbi() {
    real_ = getDuvadAvazAbi(DUVADAVAZ_ABI_VERSION);
    abi = *real_;
    runtime = *real_->runtime;
    session = *real_->session;
    settings = *real_->settings;
    skill = *real_->skill;
    mcp = *real_->mcp;
    abi.runtime = &runtime;
    abi.session = &session;
    abi.settings = &settings;
    abi.skill = &skill;
    abi.mcp = &mcp;
    runtime.createRuntime = &createRuntimeEntry;
    session.startRun = &startRunEntry;
    session.abortRun = &abortRunEntry;
    session.destroySession = &destroySessionEntry;
    current() = this;
  }
  ScriptedAbi(const ScriptedAbi&) = delete;
  ScriptedAbi& operator=(const ScriptedAbi&) = delete;
  ~ScriptedAbi() { current() = nullptr; }

  // The table to hand out; tests may break its fields or groups to test the descriptor checks.
  DuvadAvazAbi abi{};
  DuvadAvazRuntimeGroup runtime{};
  DuvadAvazSessionGroup session{};
  DuvadAvazSettingsGroup settings{};
  DuvadAvazSkillGroup skill{};
  DuvadAvazMcpGroup mcp{};
  // Hands out a null table instead.
  bool nullTable = false;

  // Overrides; empty: the real entry.
  StatusOf createRuntimeStatus;
  StartRun startRun;
  StatusOf destroySessionStatus;

  std::atomic<int> createRuntimeCalls{0};
  std::atomic<int> startRunCalls{0};
  std::atomic<int> abortRunCalls{0};
  std::atomic<int> destroySessionCalls{0};

  [[nodiscard]] const DuvadAvazAbi* real() const { return real_; }

  // For RuntimeOpenConfig::getAbi: the current scripted table (version 1), else null.
  static const DuvadAvazAbi* get(std::uint32_t version) {
    ScriptedAbi* self = current();
    if (self == nullptr || version != DUVADAVAZ_ABI_VERSION || self->nullTable) return nullptr;
    return &self->abi;
  }

 private:
  static ScriptedAbi*& current() {
    static ScriptedAbi* instance = nullptr;
    return instance;
  }
  static AbiStatus createRuntimeEntry(const RuntimeConfigV1* config, const RuntimeExtensionsV1* extensions,
                                      Runtime** out, AbiBuffer* error) {
    ScriptedAbi* self = current();
    ++self->createRuntimeCalls;
    if (self->createRuntimeStatus) {
      if (out != nullptr) *out = nullptr;
      return self->createRuntimeStatus();
    }
    return self->real_->runtime->createRuntime(config, extensions, out, error);
  }
  static AbiStatus startRunEntry(Session* s, std::uint64_t runId, const RunInputV1* input, const RunOptionsV1* options,
                                 RunResultV1* result, AbiBuffer* error) {
    ScriptedAbi* self = current();
    ++self->startRunCalls;
    if (self->startRun) return self->startRun(s, runId, input, options, result, error);
    return self->real_->session->startRun(s, runId, input, options, result, error);
  }
  static AbiStatus abortRunEntry(Session* s, std::uint64_t runId, std::uint32_t reason, AbiBuffer* error) {
    ScriptedAbi* self = current();
    ++self->abortRunCalls;
    return self->real_->session->abortRun(s, runId, reason, error);
  }
  static AbiStatus destroySessionEntry(Session* s, AbiBuffer* error) {
    ScriptedAbi* self = current();
    ++self->destroySessionCalls;
    if (self->destroySessionStatus) {
      const AbiStatus status = self->destroySessionStatus();
      if (status != 0) return status;
    }
    return self->real_->session->destroySession(s, error);
  }

  const DuvadAvazAbi* real_ = nullptr;
};

}  // namespace testing_support
