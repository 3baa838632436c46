// "orvane.tasks.setApprovalMode": {"taskId","targetMode","expectedBindingEpoch",
// "expectedApprovalRevision"} switches a task between "manual", "auto_review" and "full_access"
// (the mode also as the number 0 to 2, bare or as text). The reply leaves at once:
// {"accepted":true,"taskId":"1","approvalRevision":"2","reason":null}, or "accepted":false with
// the refusal's reason word ("stale_revision", "busy", "task_closed", ...).
//
// An accepted change holds the task's queued input ("approval_mode_changed"), makes any review
// of the task stale (a request pending when switching to "manual" is never reviewed later),
// stops an active Run when the switch goes to or from "full_access", and records the pending
// change that the durable-job collector carries through (app/tasks/runtime/approval_change.h);
// the task takes the new mode and revision when the change is committed. Asking for the current
// mode changes nothing and answers the current revision.
#pragma once

#include <cstddef>
#include <string_view>

#include "app/commands/command_support.h"

namespace app::commands {

inline constexpr std::string_view kSetApprovalModeMethod = "orvane.tasks.setApprovalMode";

BridgeMethodReply setTaskApprovalMode(TaskCommandContext& context, const BridgeMethodRequest& request, char* buffer,
                                      std::size_t capacity);

}  // namespace app::commands
