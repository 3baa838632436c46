// startRun: one Run on a Session, from the host's RunInputV1 and RunOptionsV1 to its RunResultV1.
//
// The call admits the Run (one facade call per Session; a poisoned Session is refused), checks
// the two records in a fixed order with fixed texts, frames the host's context blocks into one
// "<system-reminder>" text placed before the prompt, converts multimodal parts, and hands the
// Run to the text Run driver (run_driver.h). The whole Run executes on the caller's thread; the
// host follows it through run events. Whatever happens, the Session's call state returns to idle
// and the Runtime hold is given back before the call returns.
//
// Results: status 0 with struct_size 72, the ABI stop reason, the loop's turn and tool-call
// counts and the checkpoint fields; a failure leaves the result zero (except the checkpoint
// fields of CheckpointBudgetRequired) and writes the error text. The Session is poisoned (every
// later startRun is refused with 6) when the final run_state cannot be delivered, when the core
// ends failed, or when the loop stops for a reason version 1 has no value for. A Run whose replies
// were all cut at the output limit (max_tokens_exhausted) ends with stop reason 5 and status 0,
// and leaves the Session usable.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/duvadavaz_abi.h"
#include "engine/core/run_driver.h"
#include "engine/run/run_outcome.h"
#include "engine/support/errors.h"

namespace engine::core {

inline constexpr std::uint64_t kContextLabelMaxBytes = 64;
inline constexpr std::uint64_t kContextTextMaxBytes = 65536;
inline constexpr std::uint64_t kContextTotalMaxBytes = 262144;
inline constexpr std::uint64_t kSkillIdentityMaxBytes = 64;
inline constexpr std::uint64_t kImagePartMaxBytes = 5000000;
inline constexpr std::size_t kContextBlockErrorBufferBytes = 256;

// A host context block, checked for shape; its texts are the host's.
struct ContextBlock {
  std::string_view label;
  std::string_view text;
};

// The host's blocks as label/text pairs: InvalidContextBlocks, ResourceLimit, InvalidArgument,
// InvalidUtf8, OutOfMemory.
[[nodiscard]] std::expected<std::vector<ContextBlock>, Error> decodeContextBlocks(const ContextBlockV1* blocks,
                                                                                  std::uint64_t count) noexcept;

// The first block that breaks a rule, and the rule: 0 too many blocks (index 32), 1 the label,
// 2 an empty text, 3 a text too large, 4 the total too large, 5 invalid UTF-8, 6 a
// system-reminder tag in the text.
struct ContextBlockFailure {
  std::size_t index = 0;
  std::uint8_t code = 0;
};
[[nodiscard]] std::optional<ContextBlockFailure> validateContextBlocks(std::span<const ContextBlock> blocks) noexcept;

// "context block <index>: <reason>", or "invalid context block" when it does not fit 256 bytes.
[[nodiscard]] std::string formatContextBlockError(const ContextBlockFailure& failure);

// The framed context text of at least one block.
[[nodiscard]] std::string renderHostContext(std::span<const ContextBlock> blocks);

// The host's parts as the driver's list, and whether one is an image: EmptyMultimodalInput,
// InvalidMultimodalInput, ResourceLimit, InvalidRunInputPart, EmptyTextPart, InvalidArgument,
// InvalidUtf8, UnsupportedImageMediaType, InvalidImageBase64, OutOfMemory.
struct ConvertedParts {
  std::vector<RunInputPart> parts;
  bool hasImage = false;
};
[[nodiscard]] std::expected<ConvertedParts, Error> convertRunInputParts(const RunInputPartV1* parts,
                                                                        std::uint64_t count) noexcept;

// The status of a failed text or multimodal Run; CallbackFailed gives the stored callback status
// (8 when none is given).
[[nodiscard]] AbiStatus mapTextRunErrorToAbiStatus(Error error, std::uint32_t callbackStatus) noexcept;

// The ABI stop reason of a loop stop reason; none for suspended, backgrounded and budget, which
// version 1 has no value for. max_tokens_exhausted is an ordinary model outcome and reads as
// api_error (5).
[[nodiscard]] std::optional<std::uint32_t> mapStopReasonToAbi(run::StopReason reason) noexcept;

// The entry.
AbiStatus startRun(::Session* session, std::uint64_t run_id, const RunInputV1* input, const RunOptionsV1* options,
                   RunResultV1* out_result, AbiBuffer* out_error) noexcept;

}  // namespace engine::core
