// "orvane.tasks.selectModel": switches a task to another model of the built-in provider's
// catalog. {"taskId","expectedModel","targetModelRef":{"sourceId","modelId"},
// "expectedExecutionGeneration","expectedSourceGeneration","expectedCatalogGeneration"} ->
// {"accepted":true,"taskId":"1","model":"<modelId>","reason":null}, or a refusal with a reason
// word and "model":null. An idle task's session takes the model at once; while an operation of
// the task runs, the choice is kept as its pending model for the next Run. Only a model the
// built-in provider's loaded catalog lists (the models coordinator's) can be selected.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "app/commands/command_support.h"

namespace app::commands {

inline constexpr std::string_view kSelectModelMethod = "orvane.tasks.selectModel";

struct ModelRef {
  std::string_view sourceId;
  std::string_view modelId;
};

// InvalidTaskModelSelectionResult for an accepted reply without a model (or with a reason) or a
// refused one with a model or without a reason; the task id is written as given, 0 included.
[[nodiscard]] BridgeMethodReply writeTaskModelSelectionReply(char* buffer, std::size_t capacity, bool accepted,
                                                             std::uint64_t taskId, std::optional<std::string_view> model,
                                                             std::string_view reason) noexcept;
[[nodiscard]] std::optional<std::string_view> modelSelectionReason(std::uint16_t error) noexcept;

// The built-in catalog's answer whether it lists the model for the protocol at these
// generations (false without a models coordinator).
[[nodiscard]] bool sorvikModelMatches(const TaskRuntime& runtime, const ModelRef& model, std::uint64_t sourceGeneration,
                                      std::uint64_t catalogGeneration, std::uint8_t protocol) noexcept;

// Whether the reference may be selected now: the execution configuration settled, installed,
// at the expected generation and of the task's protocol, then the built-in catalog's answer.
[[nodiscard]] bool modelRefSelectable(const TaskRuntime& runtime, std::uint64_t expectedExecutionGeneration,
                                      std::uint8_t protocol, const ModelRef& model, std::uint64_t sourceGeneration,
                                      std::uint64_t catalogGeneration) noexcept;

// UnknownTask, TaskClosing, TaskBusy, TaskModelMismatch, OutOfMemory, or setTaskSessionModel's
// errors; success sets the model on the idle session and the task, or keeps it as pending model
// while an operation runs.
[[nodiscard]] std::uint16_t applyTaskModelSelection(TaskRuntime& runtime, std::uint64_t taskId,
                                                    std::string_view expectedModel, std::string_view modelId) noexcept;

BridgeMethodReply selectTaskModel(TaskCommandContext& context, const BridgeMethodRequest& request, char* buffer,
                                  std::size_t capacity);

}  // namespace app::commands
