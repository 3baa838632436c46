/*
 * Moves an idle session to another permission mode and accepts the result only when the session's
 * own description confirms it. One lock hold checks the slot and sets its busy mark; the engine
 * calls then run unlocked under that mark, and every path that took the mark ends in endChange.
 * The description step can itself retire the slot, so its callers only pass its error on or treat
 * the slot more severely. Engine statuses and descriptions both decide whether the slot becomes
 * idle again, is retired or is poisoned.
 */
#include "app/tasks/runtime/session_permission_mode.h"

#include <cstring>
#include <string_view>

#include "app/tasks/documents/session_description.h"

namespace app {
namespace {

constexpr std::uint8_t kStateExporting = 6;

std::uint16_t updateFailed() noexcept { return errorNumber(Error::PermissionModeUpdateFailed); }

// Clearing the buffer makes a second release do nothing, and a buffer the engine left empty is not
// handed back.
void releaseEngineBuffer(const DuvadAvazAbi* abi, AbiBuffer& buffer) noexcept {
  if (buffer.bytes != nullptr || buffer.length != 0) abi->freeAbiBuffer(&buffer);
  buffer = AbiBuffer{};
}

// Lock not held.
void retire(TaskSessionSlot& slot) noexcept { retireTaskSession(slot); }
// Takes the lock itself, so like retire it is called with the lock not held.
void poison(TaskSessionSlot& slot) noexcept {
  lockTaskSessionSlot(slot);
  poisonSessionSlot(slot);
  unlockTaskSessionSlot(slot);
}

std::uint8_t modeBits(std::uint8_t mode) noexcept { return readPermissionMode(mode); }

// Gives the slot back from the busy mark of the change: idle again unless the change retired or
// poisoned it.
void endChange(TaskSessionSlot& slot) noexcept {
  lockTaskSessionSlot(slot);
  // A slot retired meanwhile is in state 7; without this test it would be put back to 0 and used
  // again.
  if (slot.state == kStateExporting) slot.state = 0;
  notifyTaskSessionWaiters(slot);
  unlockTaskSessionSlot(slot);
}

}  // namespace

bool permissionModeNamesEqual(std::uint8_t a, std::uint8_t b) noexcept {
  const auto name = [](std::uint8_t m) -> std::string_view {
    // Only the low three bits count: 9 & 7 is 1, so 9 and 1 are both accept_edits.
    switch (m & 7) {
      case 0: return "default";
      case 1: return "accept_edits";
      case 2: return "auto";
      case 3: return "dont_ask";
      default: return "full_access";
    }
  };
  return name(a) == name(b);
}

DescribedTaskSession describeTaskSession(TaskSessionSlot& slot) noexcept {
  const DuvadAvazAbi* abi = slot.host->abi;
  AbiBuffer json{};
  AbiBuffer error{};
  const AbiStatus status = abi->settings->describeSession(slot.sessionHandle, &json, &error);
  releaseEngineBuffer(abi, error);
  DescribedTaskSession out;
  // A length without a pointer cannot be read or given back. It is tested ahead of the status, so
  // even status 3, otherwise a plain SessionNotIdle, retires the slot.
  const bool textWithoutPointer = json.bytes == nullptr && json.length != 0;
  if (status == 2 || status == 6 || status == 7 || textWithoutPointer) {
    if (!textWithoutPointer) releaseEngineBuffer(abi, json);
    retire(slot);
    out.error = updateFailed();
    return out;
  }
  if (status != 0) {
    releaseEngineBuffer(abi, json);
    if (status == 3) {
      out.error = errorNumber(Error::SessionNotIdle);
    } else {
      // 1 and 10 leave the session as it was; anything else leaves it in doubt.
      if (status != 1 && status != 10) retire(slot);
      out.error = updateFailed();
    }
    return out;
  }
  const std::string_view document(reinterpret_cast<const char*>(json.bytes), json.length);
  auto description = readSessionDescription(slot.host->allocator, document);
  // document points into this buffer, so only description may be read from here on.
  releaseEngineBuffer(abi, json);
  if (!description) {
    if (description.error() != Error::OutOfMemory) retire(slot);
    out.error = updateFailed();
    return out;
  }
  const std::string_view sessionId = description->sessionId.view();
  bool sameSession = false;
  // The size bound protects the memcpy below. An id may fill the whole array and leave no
  // terminator, which is why its length is kept separately.
  const bool wellFormed = description->lifecycle == 0 && description->registered && !sessionId.empty() &&
                          sessionId.size() <= sizeof(slot.latchedSessionId);
  // Latching and comparing share one lock hold, because a Run's callback may latch the id too.
  lockTaskSessionSlot(slot);
  // The first description (or the first callback of a Run) latches the session's id; every later
  // one must carry the same id.
  if (wellFormed && slot.identityLatch == 0) {
    std::memset(slot.latchedSessionId, 0, sizeof(slot.latchedSessionId));
    std::memcpy(slot.latchedSessionId, sessionId.data(), sessionId.size());
    slot.latchedSessionIdLength = sessionId.size();
    slot.identityLatch = 1;
  }
  // With any other latch value sameSession stays false and the slot is retired.
  if (slot.identityLatch == 1) {
    sameSession = std::string_view(slot.latchedSessionId, slot.latchedSessionIdLength) == sessionId;
  }
  unlockTaskSessionSlot(slot);
  if (!wellFormed || !sameSession) {
    retire(slot);
    out.error = updateFailed();
    return out;
  }
  out.policyGeneration = description->policyGeneration;
  out.permissionMode = description->permissionMode;
  return out;
}

PermissionModeChange setSessionPermissionMode(TaskSessionSlot& slot, std::uint8_t expected, std::uint8_t next) noexcept {
  PermissionModeChange out;
  SessionHost& host = *slot.host;
  // The checks and the busy mark share one lock hold, so two callers cannot both find the slot
  // idle. Closing and poisoned are tested before the general idle test, which would otherwise
  // report them as SessionNotIdle.
  lockTaskSessionSlot(slot);
  if (host.closing.load(std::memory_order_acquire) != 0) {
    out.error = errorNumber(Error::RuntimeShuttingDown);
  } else if (slot.state == 8 || slot.state == 9) {
    out.error = errorNumber(Error::SessionClosing);
  } else if (slot.state == 7) {
    out.error = errorNumber(Error::SessionPoisoned);
  } else if (slot.state != 0 || !slot.runDone || slot.operationActive || !slot.compactionDone) {
    out.error = errorNumber(Error::SessionNotIdle);
  } else if (slot.sessionHandle == nullptr) {
    out.error = errorNumber(Error::SessionClosing);
  } else {
    slot.state = kStateExporting;
  }
  unlockTaskSessionSlot(slot);
  // No endChange here: the mark was not taken, and a state 6 found by the checks belongs to
  // another caller, whose mark it would clear.
  if (out.error != 0) return out;

  const DescribedTaskSession before = describeTaskSession(slot);
  if (before.error != 0) {
    endChange(slot);
    out.error = before.error;
    return out;
  }
  // Readings are compared, not raw values, so an expected 6 matches a described 4.
  if (modeBits(before.permissionMode) != modeBits(expected)) {
    retire(slot);
    endChange(slot);
    out.error = updateFailed();
    return out;
  }
  AbiBuffer error{};
  const AbiStatus status = host.abi->settings->setPermissionMode(slot.sessionHandle, enginePermissionMode(next), &error);
  releaseEngineBuffer(host.abi, error);
  const DecodedAbiStatus decoded = abiStatusToError(status);
  if (decoded.error != 0) {
    retire(slot);
    out.error = updateFailed();
  } else if (status == 0) {
    const DescribedTaskSession after = describeTaskSession(slot);
    const bool changes = modeBits(next) != modeBits(expected);
    // The engine has already accepted the change, so a session that cannot be described now is
    // poisoned, even where describeTaskSession kept the slot.
    if (after.error != 0) {
      poison(slot);
      out.error = updateFailed();
    } else if (changes && before.policyGeneration == UINT64_MAX) {
      retire(slot);
      out.error = updateFailed();
    } else {
      // From generation 7, accept_edits to full_access must show 8, while full_access to
      // full_access must still show 7.
      const std::uint64_t wanted = changes ? before.policyGeneration + 1 : before.policyGeneration;
      if (modeBits(after.permissionMode) == modeBits(next) && after.policyGeneration == wanted) {
        out.policyGeneration = after.policyGeneration;
        out.changed = changes ? 1 : 0;
      } else {
        retire(slot);
        out.error = updateFailed();
      }
    }
  } else if (status == 1 || status == 2 || status == 10) {
    out.error = updateFailed();
  } else if (status == 3) {
    out.error = errorNumber(Error::SessionNotIdle);
  } else if (status == 6 || status == 7) {
    poison(slot);
    out.error = updateFailed();
  } else if (status == 18) {
    out.error = errorNumber(Error::PermissionModeBudgetRequired);
  } else {
    retire(slot);
    out.error = updateFailed();
  }
  endChange(slot);
  return out;
}

}  // namespace app
