// What the task command handlers share: the handler context, the in-use guard of the common
// admission, the reply writer over the dispatcher's buffer, the task lookup and the adapter
// that makes a handler a dispatcher entry. UI thread only.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "app/base/errors.h"
#include "app/commands/application_pump.h"
#include "app/commands/run_attachment_source.h"
#include "app/commands/strict_payload.h"
#include "app/tasks/runtime/task_bridge_methods.h"
#include "ui/bridge/bridge_router.h"

namespace app::commands {

// The context of every "orvane.tasks.*" handler of this library: the method context of the
// common admission, and the pump the handlers run.
struct TaskCommandContext {
  BridgeMethodContext method;
  ApplicationPumpSlots pump;
  RunAttachmentSource attachments;  // the staged attachments of multimodal Runs
};

using TaskCommandHandler = BridgeMethodReply (*)(TaskCommandContext&, const BridgeMethodRequest&, char*,
                                                 std::size_t);

// Lowers the in-use counter on every way out of an admitted call.
struct InUseGuard {
  BridgeMethodContext& context;
  explicit InUseGuard(BridgeMethodContext& c) noexcept : context(c) {}
  InUseGuard(const InUseGuard&) = delete;
  InUseGuard& operator=(const InUseGuard&) = delete;
  ~InUseGuard() { --context.inUse; }
};

[[nodiscard]] inline BridgeMethodReply fail(Error e) noexcept { return {0, errorNumber(e)}; }
[[nodiscard]] inline BridgeMethodReply fail(std::uint16_t e) noexcept { return {0, e}; }

// A writer into the dispatcher's buffer; `ok` turns false once something does not fit.
struct ReplyWriter {
  char* out;
  std::size_t capacity;
  std::size_t length = 0;
  bool ok = true;

  void put(std::string_view text) noexcept {
    if (!ok || capacity - length < text.size()) {
      ok = false;
      return;
    }
    std::memcpy(out + length, text.data(), text.size());
    length += text.size();
  }
  // A value as a quoted decimal string.
  void quoted(std::uint64_t value) noexcept {
    char digits[24];
    digits[0] = '"';
    const auto r = std::to_chars(digits + 1, digits + sizeof(digits) - 1, value);
    *r.ptr = '"';
    put(std::string_view(digits, static_cast<std::size_t>(r.ptr + 1 - digits)));
  }
  // A fixed word of this system (snake_case ASCII) as a JSON string.
  void word(std::string_view text) noexcept {
    put("\"");
    put(text);
    put("\"");
  }
  void boolean(bool value) noexcept { put(value ? "true" : "false"); }
  [[nodiscard]] BridgeMethodReply done() const noexcept {
    return ok ? BridgeMethodReply{length, 0} : fail(Error::NoSpaceLeft);
  }
};

// The reply of a task command that starts something: {"accepted":…,"taskId":"…","<idKey>":"…"|null,
// "reason":null|"…"}. An accepted reply carries a non-zero id and no reason, a refusal a reason
// and no id; anything else is `invalid` (the method's result error).
[[nodiscard]] inline BridgeMethodReply writeAcceptedTaskReply(char* buffer, std::size_t capacity, Error invalid,
                                                              bool accepted, std::uint64_t taskId,
                                                              std::string_view idKey, std::optional<std::uint64_t> id,
                                                              std::string_view reason) noexcept {
  if (taskId == 0) return fail(invalid);
  if (accepted && (!id || *id == 0 || !reason.empty())) return fail(invalid);
  if (!accepted && (id || reason.empty())) return fail(invalid);
  ReplyWriter w{buffer, capacity};
  w.put(accepted ? "{\"accepted\":true,\"taskId\":" : "{\"accepted\":false,\"taskId\":");
  w.quoted(taskId);
  w.put(",\"");
  w.put(idKey);
  w.put("\":");
  if (id) {
    w.quoted(*id);
  } else {
    w.put("null");
  }
  w.put(",\"reason\":");
  if (accepted) {
    w.put("null");
  } else {
    w.word(reason);
  }
  w.put("}");
  return w.done();
}

// A payload of exactly two members, each a canonical decimal id, decoded in the members'
// order: the two ids, or the first refusal. Out of memory is OutOfMemory (or std::bad_alloc),
// which the bridge router answers as a shortage.
[[nodiscard]] inline std::expected<std::pair<std::uint64_t, std::uint64_t>, Error> readTwoIds(
    std::string_view text, const MemberSpec (&members)[2]) {
  auto payload = parseStrictObject(text, kTaskMethodPayloadLimit);
  if (!payload) return std::unexpected(payload.error());
  auto m = readMembers(payload->root, members);
  if (!m) return std::unexpected(m.error());
  auto first = parseCanonicalDecimalId(stringOf((*m)[0]));
  if (!first) return std::unexpected(first.error());
  auto second = parseCanonicalDecimalId(stringOf((*m)[1]));
  if (!second) return std::unexpected(second.error());
  return std::pair{*first, *second};
}

// The payload {"taskId","expectedBindingEpoch"} of the task commands that name a task at its
// binding epoch.
struct TaskEpochArguments {
  std::uint64_t taskId = 0;
  std::uint64_t epoch = 0;
};
[[nodiscard]] inline std::expected<TaskEpochArguments, Error> readTaskEpochArguments(std::string_view text) {
  static constexpr MemberSpec kMembers[] = {{"taskId"}, {"expectedBindingEpoch"}};
  auto ids = readTwoIds(text, kMembers);
  if (!ids) return std::unexpected(ids.error());
  return TaskEpochArguments{ids->first, ids->second};
}

// The payload {"taskId","runId"} of the task commands that name one Run of a task.
struct TaskRunRef {
  std::uint64_t taskId = 0;
  std::uint64_t runId = 0;
};
[[nodiscard]] inline std::expected<TaskRunRef, Error> readTaskRunRef(std::string_view text) {
  static constexpr MemberSpec kMembers[] = {{"taskId"}, {"runId"}};
  auto ids = readTwoIds(text, kMembers);
  if (!ids) return std::unexpected(ids.error());
  return TaskRunRef{ids->first, ids->second};
}

// The task's execution binding can carry work: it is active (else ExecutionUnavailable) and was
// made for the task's execution generation and protocol family (else
// ExecutionGenerationMismatch). 0 when usable, and then `secret`, when given, is the binding's
// secret text, which the task's texts are redacted with.
[[nodiscard]] inline std::uint16_t checkTaskBinding(const TaskSlot& task, std::string_view* secret = nullptr) noexcept {
  if (task.bindingState != 2) return errorNumber(Error::ExecutionUnavailable);
  if (task.boundBinding.executionGeneration != task.executionGeneration || task.boundBinding.protocol != task.protocol) {
    return errorNumber(Error::ExecutionGenerationMismatch);
  }
  if (secret != nullptr) *secret = task.bindingSecret.view();
  return 0;
}

[[nodiscard]] inline TaskSlot* findTask(Workbench& wb, std::uint64_t id) noexcept {
  if (id == 0) return nullptr;
  for (TaskSlot& t : wb.tasks)
    if (t.present != 0 && t.id == id) return &t;
  return nullptr;
}

// The services the handlers hand the availability check.
[[nodiscard]] inline TaskServices commandServices(const TaskCommandContext& c) noexcept {
  return c.pump.services.readAdmissionFacts != nullptr ? c.pump.services
                                                       : runtimeTaskServices(*c.method.runtime);
}

// The handler as a dispatcher entry: its error becomes the error's name.
template <TaskCommandHandler Method>
std::expected<std::string_view, std::string_view> commandEntry(void* context, const ui::bridge::BridgeCall& call,
                                                               char* buffer, std::size_t capacity) {
  const BridgeMethodReply reply = Method(*static_cast<TaskCommandContext*>(context),
                                         BridgeMethodRequest{call.payload, call.windowId}, buffer, capacity);
  if (reply.error != 0) return std::unexpected(errorName(static_cast<Error>(reply.error)));
  return std::string_view(buffer, reply.length);
}

}  // namespace app::commands
