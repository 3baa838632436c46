/*
 * Carries a host's start-run call across the C ABI: it clears the outputs, admits the call, checks
 * the input records, drives the Run and turns the outcome into a status and a result record.
 * Checks go from record headers and lengths to pointers and then to bytes, so host memory is read
 * only within accepted limits. Decoded blocks and parts are views into the host's buffers, which
 * must stay valid until the call returns. Once a Run is driven, its end passes through
 * finishDrivenRun, which settles the checkpoint account, finishes the Run's phase and only then
 * fills the result. Failures that leave the Session unusable mark it poisoned.
 */
#include "engine/core/run_start.h"

#include <cstring>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "engine/core/abi_status.h"
#include "engine/core/admission.h"
#include "engine/core/checkpoint_image.h"
#include "engine/core/run_events.h"
#include "engine/core/runtime.h"
#include "engine/core/session.h"
#include "engine/core/skill_resolution.h"
#include "engine/core/skill_runs.h"
#include "engine/providers/model_limits.h"
#include "engine/support/text.h"

namespace engine::core {
namespace {

// With length 0 the pointer is ignored, so null is fine. With a positive length it is not tested:
// callers refuse null before they come here.
std::string_view viewOf(const std::uint8_t* bytes, std::uint64_t length) noexcept {
  return length == 0 ? std::string_view{} : std::string_view(reinterpret_cast<const char*>(bytes), length);
}

// Stricter than a zero length: a non-null pointer with length 0 is refused too, so an unused field
// has exactly one valid form.
bool canonicalEmpty(const void* pointer, std::uint64_t length) noexcept { return pointer == nullptr && length == 0; }

// ---- Context blocks ----

constexpr std::string_view kContextHeader =
    "<system-reminder>\nThe host application provided the following context for this request:\n";
// Starts with a newline although rendered blocks already end with one, which leaves a blank line
// before the notice.
constexpr std::string_view kContextTrailer =
    "\n      IMPORTANT: this context may or may not be relevant to your tasks. You should not respond to this "
    "context unless it is highly relevant to your task.\n</system-reminder>";

// Indexed by ContextBlockFailure::code. The order must match the codes 0 to 6 that
// validateContextBlocks returns; a new reason goes at the end together with its code.
constexpr std::string_view kContextReasons[] = {
    "there are more context blocks than allowed",
    "the label is not 1-64 bytes of [A-Za-z0-9 ._:/-] starting with a letter or digit",
    "the block text is empty",
    "the block text is larger than allowed",
    "the blocks together are larger than allowed",
    "the block text is not valid UTF-8",
    "the block text contains a system-reminder tag",
};

// Plain range tests keep the answer independent of the locale, and bytes above 127 simply fall
// outside the ranges.
bool asciiAlnum(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The empty test comes first because front() needs a character. "docs/api v2" passes and "-x"
// fails on its first character. A newline is refused as well, which keeps the label on its one
// heading line in renderHostContext.
bool validLabel(std::string_view label) noexcept {
  if (label.empty() || label.size() > kContextLabelMaxBytes || !asciiAlnum(label.front())) return false;
  for (char c : label) {
    if (!asciiAlnum(c) && c != ' ' && c != '.' && c != '_' && c != ':' && c != '/' && c != '-') return false;
  }
  return true;
}

// ---- Multimodal parts ----

bool validImageBase64(std::string_view data) noexcept {
  // Padded base64 comes in groups of four characters; line breaks and unpadded data are refused.
  if (data.empty() || data.size() % 4 != 0) return false;
  std::size_t padding = 0;
  for (char c : data) {
    // Only the form is checked, nothing is decoded. "QUI=" passes, "Q===" fails at the third '=',
    // and "QQ=A" fails because a character follows the padding.
    if (c == '=') {
      if (++padding > 2) return false;
      continue;
    }
    if (padding > 0) return false;
    if (!asciiAlnum(c) && c != '+' && c != '/') return false;
  }
  return true;
}

// An exact, case-sensitive comparison: "image/PNG", "image/jpg" and an empty type are all refused.
bool supportedImageMediaType(std::string_view type) noexcept {
  return type == "image/png" || type == "image/jpeg" || type == "image/gif" || type == "image/webp";
}

// Reduces an error of the input checks to out of memory (2), limit exceeded (10) or invalid input
// (1). Callers pass the error on with the status, so the message can still tell apart the errors
// that share 1.
AbiStatus statusOfCheckError(Error error) noexcept {
  if (error == Error::OutOfMemory) return 2;
  if (error == Error::ResourceLimit) return 10;
  return 1;
}

// ---- The Run's end ----

std::uint8_t checkpointStateOf(::Session& session) noexcept {
  // Takes the admission lock itself, so callers come here with it released. The value is a copy
  // and describes the moment of the read.
  std::lock_guard guard(session.admission.lock);
  return session.checkpoint.state;
}

// Offsets 16 to 39 from the Session's checkpoint account, and struct_size.
void fillCheckpointFields(::Session& session, RunResultV1& result) noexcept {
  // One lock over all the reads, so state, estimate and budget belong to the same moment.
  std::lock_guard guard(session.admission.lock);
  const SessionCheckpoint& checkpoint = session.checkpoint;
  // Set only here. On error paths that skip this function the host sees the zero that startRun
  // wrote.
  result.struct_size = RUN_RESULT_V1_SIZE;
  result.checkpoint_state = checkpoint.state;
  // Reaching the threshold counts: an estimate of 100 against a threshold of 100 gives 1.
  result.checkpoint_threshold_reached = checkpoint.estimate >= checkpoint.budget.budgetThreshold ? 1 : 0;
  result.checkpoint_size_estimate = checkpoint.estimate;
  result.required_checkpoint_budget = checkpoint.requiredBudget;
}

// The stored callback status as the host's answer: the Session is poisoned and the standard
// message names what failed (8 when nothing was stored).
AbiStatus reportCallbackStatus(::Session& session, AbiBuffer* out_error) noexcept {
  markSessionPoisoned(session.admission);
  std::uint32_t status = session.runEvents.callbackStatus.load(std::memory_order_acquire);
  // Zero means that no callback stored a status, yet the caller saw one fail; the host must not
  // receive 0, which stands for success.
  if (status == 0) status = kCallbackContractFailure;
  switch (status) {
    case kCallbackResourceLimit:
      return writeAbiStatusMessage(status, Error::ResourceLimit, out_error);
    case kCallbackOutOfMemory:
      return writeAbiStatusMessage(status, Error::OutOfMemory, out_error);
    case kCallbackInternalFailure:
      return writeAbiStatusMessage(status, Error::InternalError, out_error);
    // A status outside the three cases above goes back to the host unchanged, with the general
    // callback message.
    default:
      return writeAbiStatusMessage(status, Error::CallbackFailed, out_error);
  }
}

// Reads the state under the core's own lock, not the admission lock that guards the checkpoint
// account.
bool coreFailed(SessionCore& core) noexcept {
  std::lock_guard guard(core.lock);
  return core.state == static_cast<std::uint8_t>(CoreState::Failed);
}

// Running out of turns is a regular end and counts as completed. Reasons not named here become
// failed, including those for which mapStopReasonToAbi has no value.
RunPhase finalPhaseOf(run::StopReason reason) noexcept {
  switch (reason) {
    case run::StopReason::EndTurn:
    case run::StopReason::MaxTurns:
      return RunPhase::completed;
    case run::StopReason::Aborted:
      return RunPhase::aborted;
    default:
      return RunPhase::failed;
  }
}

// A Run the driver failed with `error` (finishRunResult).
AbiStatus finishFailedRun(::Session& session, std::uint64_t runId, Error error, RunResultV1* out_result,
                          AbiBuffer* out_error, bool skillRun) noexcept {
  // Here the result is filled although the call fails: the host needs the required budget to be
  // able to start again.
  if (error == Error::CheckpointBudgetRequired && out_result != nullptr) fillCheckpointFields(session, *out_result);
  // Read before the mapping, which returns this status itself when the error is a failed callback.
  const std::uint32_t stored = session.runEvents.callbackStatus.load(std::memory_order_acquire);
  const AbiStatus status =
      skillRun ? mapSkillRunErrorToAbiStatus(error, stored) : mapTextRunErrorToAbiStatus(error, stored);
  // A Run whose cleanup failed leaves state behind that no later Run may build on.
  const bool poison = error == Error::AdmittedCleanupFailed || coreFailed(*session.core);
  // The Session is marked before the phase is finished, so it is already closed to later Runs when
  // finishRunState does its work.
  if (poison) markSessionPoisoned(session.admission);
  // If finishing the phase fails in turn, the callback failure replaces the Run's original error
  // in the answer.
  if (!finishRunState(session, session.core->identity, runId, poison ? RunPhase::poisoned : RunPhase::failed)) {
    return reportCallbackStatus(session, out_error);
  }
  return writeAbiStatusMessage(status, error, out_error);
}

// Where a checked Run goes: the driver's result turned into the host's.
AbiStatus finishDrivenRun(::Session& session, std::uint64_t runId,
                          const std::expected<std::optional<run::RunOutcome>, Error>& driven, RunResultV1* out_result,
                          AbiBuffer* out_error, bool skillRun = false) noexcept {
  if (!driven) return finishFailedRun(session, runId, driven.error(), out_result, out_error, skillRun);
  SessionCheckpoint& checkpoint = session.checkpoint;
  {
    std::lock_guard guard(session.admission.lock);
    // When the account already carries this Run's id, the kind stored with it stands; otherwise
    // the Run is recorded as what settled it. The guard ends with this block because the helpers
    // below take the same lock.
    if (checkpoint.settleId != runId) {
      checkpoint.settleKind = kSettledByRun;
      checkpoint.settleId = runId;
    }
  }
  const std::string_view sessionId = session.core->identity;

  // No outcome and no error means the Run was aborted before it had one. That is a success with
  // status 0; turns and tool_calls keep the zeros from startRun.
  if (!driven->has_value()) {
    if (!finishRunState(session, sessionId, runId, RunPhase::aborted)) return reportCallbackStatus(session, out_error);
    if (out_result != nullptr) {
      fillCheckpointFields(session, *out_result);
      out_result->stop_reason = RUN_STOP_ABORTED;
    }
    return 0;
  }
  const run::RunOutcome& outcome = **driven;
  // The phase follows the driver's own stop reason, before the checkpoint state can change what
  // the host is told below.
  if (!finishRunState(session, sessionId, runId, finalPhaseOf(outcome.stopReason))) {
    return reportCallbackStatus(session, out_error);
  }
  std::optional<std::uint32_t> stop;
  const std::uint8_t checkpointState = checkpointStateOf(session);
  // Checkpoint states 2 and 3 outrank the driver's reason. A Run that ended with EndTurn while the
  // state is 2 finishes as completed, yet its result names the exhausted checkpoint budget.
  if (checkpointState == 2) {
    stop = RUN_STOP_CHECKPOINT_BUDGET_EXHAUSTED;
  } else if (checkpointState == 3) {
    stop = RUN_STOP_CHECKPOINT_PAYLOAD_LIMIT;
  } else {
    stop = mapStopReasonToAbi(outcome.stopReason);
  }
  // The phase is already finished at this point, but the outcome cannot be expressed in the ABI:
  // the host gets status 9, a zeroed result and a poisoned Session.
  if (!stop) {
    markSessionPoisoned(session.admission);
    return writeAbiFixedText(9, "core returned a stop reason unsupported by DuvadAvaz ABI v1", out_error);
  }
  if (out_result != nullptr) {
    out_result->stop_reason = *stop;
    out_result->turns = outcome.turns;
    out_result->tool_calls = outcome.toolCalls;
    fillCheckpointFields(session, *out_result);
  }
  // A Run the provider failed says why: the failure in words goes to the host with the result.
  if (*stop == RUN_STOP_API_ERROR && !outcome.providerError.empty()) {
    (void)writeAbiFixedText(0, outcome.providerError, out_error);
  }
  return 0;
}

// Steps 8 to 19: the records, the context and the input by kind, then the driver.
AbiStatus checkAndRun(::Session& session, std::uint64_t run_id, const RunInputV1* input, const RunOptionsV1* options,
                      RunResultV1* out_result, AbiBuffer* out_error) {
  // The three pointers are tested before the fields behind them are read; each has its own
  // message.
  if (input == nullptr) return writeAbiFixedText(1, "RunInputV1 is required", out_error);
  if (options == nullptr) return writeAbiFixedText(1, "run options are required", out_error);
  if (out_result == nullptr) return writeAbiFixedText(1, "out_result is required", out_error);
  // Sizes must match exactly, so a shorter or longer record is refused. Non-zero reserved fields
  // are refused as well, and so are run id 0 and zero turns.
  if (run_id == 0 || input->struct_size != RUN_INPUT_V1_SIZE || input->reserved[0] != 0 || input->reserved[1] != 0 ||
      options->struct_size != RUN_OPTIONS_V1_SIZE || options->max_turns == 0 || options->reserved[0] != 0 ||
      options->reserved[1] != 0) {
    return writeAbiFixedText(1, "invalid run id, RunInputV1, or RunOptionsV1", out_error);
  }
  // Too many turns is a limit (10), while zero turns was invalid input (1) above.
  if (options->max_turns > DUVADAVAZ_MAX_TURNS) {
    return writeAbiFixedText(10, "max_turns exceeds DuvadAvaz ABI v1 limit", out_error);
  }

  // Blocks are checked in two stages: decoding covers the records and their memory, validation the
  // content. Both come before the input kind is looked at, so a bad block is reported even when
  // the kind is unknown.
  auto blocks = decodeContextBlocks(options->context_blocks, options->context_block_count);
  if (!blocks) return writeAbiStatusMessage(statusOfCheckError(blocks.error()), blocks.error(), out_error);
  if (auto failure = validateContextBlocks(*blocks)) {
    return writeAbiFixedText(1, formatContextBlockError(*failure), out_error);
  }
  // Declared outside the switch because the parts built below refer to this string and the driver
  // reads them after the switch.
  std::string context;
  if (!blocks->empty()) context = renderHostContext(*blocks);

  TextRunInput runInput;
  switch (input->kind) {
    case RUN_INPUT_TEXT: {
      // Fields that belong to other kinds must be null with length zero, so a record filled for
      // the wrong kind is refused rather than partly ignored.
      if (!canonicalEmpty(input->skill_id, input->skill_id_length) ||
          !canonicalEmpty(input->catalog_revision, input->catalog_revision_length) ||
          !canonicalEmpty(input->skill_arguments, input->skill_arguments_length)) {
        return writeAbiFixedText(1, "TextInput Skill fields must be canonical empty", out_error);
      }
      if (!canonicalEmpty(input->parts, input->part_count)) {
        return writeAbiFixedText(1, "TextInput parts must be null with zero count", out_error);
      }
      // The length is tested before the pointer and the bytes. Host context is not counted here;
      // it has its own total.
      if (input->prompt_length > DUVADAVAZ_MAX_PROMPT_BYTES) {
        return writeAbiFixedText(10, "prompt exceeds DuvadAvaz ABI v1 limit", out_error);
      }
      if (input->prompt_length > 0 && input->prompt == nullptr) {
        return writeAbiStatusMessage(1, Error::InvalidArgument, out_error);
      }
      const std::string_view prompt = viewOf(input->prompt, input->prompt_length);
      if (!support::isValidUtf8(prompt)) return writeAbiStatusMessage(1, Error::InvalidUtf8, out_error);
      // Without context the prompt goes in as plain text. With context the Run uses parts, context
      // first, and an empty prompt adds no part. An empty prompt without context is not refused
      // here.
      if (context.empty()) {
        runInput.prompt = prompt;
      } else {
        runInput.usesParts = true;
        runInput.parts.push_back(RunInputPart{.text = context});
        if (!prompt.empty()) runInput.parts.push_back(RunInputPart{.text = prompt});
      }
      break;
    }
    case RUN_INPUT_SKILL_INVOCATION: {
      // Rendered context contains at least its header, so an empty string means that no blocks
      // were given.
      if (!context.empty()) {
        return writeAbiFixedText(1, "context blocks are not accepted with SkillInvocation input", out_error);
      }
      if (!canonicalEmpty(input->prompt, input->prompt_length)) {
        return writeAbiFixedText(1, "SkillInvocation text must be canonical empty", out_error);
      }
      if (!canonicalEmpty(input->parts, input->part_count)) {
        return writeAbiFixedText(1, "SkillInvocation parts must be null with zero count", out_error);
      }
      if (input->skill_id_length > kSkillIdentityMaxBytes || input->catalog_revision_length > kSkillIdentityMaxBytes) {
        return writeAbiFixedText(1, "Skill identity exceeds its canonical length", out_error);
      }
      if (input->skill_arguments_length > kSkillArgumentsMaxBytes) {
        return writeAbiFixedText(10, "Skill arguments exceed DuvadAvaz ABI v1 limit", out_error);
      }
      // Arguments may be empty, but then the pointer must be null; faults in the arguments carry
      // 14, not 1.
      if (input->skill_arguments_length == 0 && input->skill_arguments != nullptr) {
        return writeAbiFixedText(14, "empty Skill arguments must be canonical", out_error);
      }
      struct Field {
        const std::uint8_t* bytes;
        std::uint64_t length;
        AbiStatus status;
      };
      // The id and the revision report 1, the arguments 14. The loop runs before the test for
      // missing identities, so with an empty id and arguments in broken UTF-8 the host gets 14.
      for (const Field& f : {Field{input->skill_id, input->skill_id_length, 1},
                             Field{input->catalog_revision, input->catalog_revision_length, 1},
                             Field{input->skill_arguments, input->skill_arguments_length, 14}}) {
        if (f.length > 0 && f.bytes == nullptr) return writeAbiStatusMessage(f.status, Error::InvalidArgument, out_error);
        if (!support::isValidUtf8(viewOf(f.bytes, f.length))) {
          return writeAbiStatusMessage(f.status, Error::InvalidUtf8, out_error);
        }
      }
      if (input->skill_id_length == 0 || input->catalog_revision_length == 0) {
        return writeAbiFixedText(1, "Skill id and catalog revision are required", out_error);
      }
      // Leaves the function directly instead of going on to the text driver; the final true
      // selects the Skill error mapping in finishFailedRun.
      const auto driven =
          driveSkillInvocationRun(session, run_id, viewOf(input->catalog_revision, input->catalog_revision_length),
                                  viewOf(input->skill_id, input->skill_id_length),
                                  viewOf(input->skill_arguments, input->skill_arguments_length), options->max_turns);
      return finishDrivenRun(session, run_id, driven, out_result, out_error, true);
    }
    case RUN_INPUT_MULTIMODAL: {
      if (!canonicalEmpty(input->prompt, input->prompt_length) ||
          !canonicalEmpty(input->skill_id, input->skill_id_length) ||
          !canonicalEmpty(input->catalog_revision, input->catalog_revision_length) ||
          !canonicalEmpty(input->skill_arguments, input->skill_arguments_length)) {
        return writeAbiFixedText(1, "MultimodalInput text and Skill fields must be canonical empty", out_error);
      }
      // Conversion finishes before a part is added to the Run, so a bad later part leaves no
      // half-built input.
      auto converted = convertRunInputParts(input->parts, input->part_count);
      if (!converted) return writeAbiStatusMessage(statusOfCheckError(converted.error()), converted.error(), out_error);
      runInput.usesParts = true;
      if (!context.empty()) runInput.parts.push_back(RunInputPart{.text = context});
      for (RunInputPart& part : converted->parts) runInput.parts.push_back(part);
      // The provider is asked only when an image is present, so text parts work with a model that
      // has no image input. A provider without the query function counts as not supporting images.
      if (converted->hasImage) {
        const providers::ProviderRecord record = session.core->provider.record();
        const bool images = record.supportsCapability != nullptr &&
                            record.supportsCapability(record.client, providers::kCapabilityImageInput);
        if (!images) return writeAbiFixedText(28, "session model does not support image input", out_error);
      }
      break;
    }
    default:
      return writeAbiFixedText(1, "unknown RunInputV1 kind", out_error);
  }

  // Shared by text and multimodal input: the switch has either filled runInput or returned.
  const auto driven = driveTextRun(session, run_id, runInput, options->max_turns);
  return finishDrivenRun(session, run_id, driven, out_result, out_error);
}

}  // namespace

// Works in two passes. The first reads only the fixed-size records and bounds their lengths, the
// second looks at pointers and bytes. An oversized last block is therefore reported before a null
// pointer in the first one.
std::expected<std::vector<ContextBlock>, Error> decodeContextBlocks(const ContextBlockV1* blocks,
                                                                    std::uint64_t count) noexcept {
  if (count == 0) {
    if (blocks != nullptr) return std::unexpected(Error::InvalidContextBlocks);
    return std::vector<ContextBlock>{};
  }
  if (count > DUVADAVAZ_MAX_CONTEXT_BLOCKS) return std::unexpected(Error::ResourceLimit);
  if (blocks == nullptr) return std::unexpected(Error::InvalidContextBlocks);
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const ContextBlockV1& b = blocks[i];
    if (b.struct_size != CONTEXT_BLOCK_V1_SIZE || b.reserved0 != 0 || b.reserved1[0] != 0 || b.reserved1[1] != 0) {
      return std::unexpected(Error::InvalidContextBlocks);
    }
    if (b.label_length > kContextLabelMaxBytes || b.text_length > kContextTextMaxBytes) {
      return std::unexpected(Error::ResourceLimit);
    }
    // Both lengths were bounded just above and the total is tested after each block, so the sum
    // cannot wrap. A total exactly at the limit passes.
    total += b.label_length + b.text_length;
    if (total > kContextTotalMaxBytes) return std::unexpected(Error::ResourceLimit);
  }
  std::vector<ContextBlock> out;
  try {
    // The function is noexcept, so an escaping bad_alloc would end the process. With the space
    // reserved, push_back below does not allocate again.
    out.reserve(count);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    const ContextBlockV1& b = blocks[i];
    // Length 0 with a pointer is a malformed record, while a length without a pointer, tested
    // next, is an invalid argument. An empty label or text passes here and is refused by
    // validateContextBlocks.
    if ((b.label_length == 0 && b.label != nullptr) || (b.text_length == 0 && b.text != nullptr)) {
      return std::unexpected(Error::InvalidContextBlocks);
    }
    if ((b.label_length > 0 && b.label == nullptr) || (b.text_length > 0 && b.text == nullptr)) {
      return std::unexpected(Error::InvalidArgument);
    }
    const ContextBlock block{viewOf(b.label, b.label_length), viewOf(b.text, b.text_length)};
    if (!support::isValidUtf8(block.label) || !support::isValidUtf8(block.text)) {
      return std::unexpected(Error::InvalidUtf8);
    }
    out.push_back(block);
  }
  return out;
}

// Returns the first failure with the block's zero-based index and the code of its reason. The
// limits are tested again because a span need not come from decodeContextBlocks. An empty span is
// valid.
std::optional<ContextBlockFailure> validateContextBlocks(std::span<const ContextBlock> blocks) noexcept {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // Reached only when the blocks up to the limit were valid; the index reported is then the
    // limit itself.
    if (i >= DUVADAVAZ_MAX_CONTEXT_BLOCKS) return ContextBlockFailure{DUVADAVAZ_MAX_CONTEXT_BLOCKS, 0};
    const ContextBlock& b = blocks[i];
    if (!validLabel(b.label)) return ContextBlockFailure{i, 1};
    if (b.text.empty()) return ContextBlockFailure{i, 2};
    if (b.text.size() > kContextTextMaxBytes) return ContextBlockFailure{i, 3};
    total += b.label.size() + b.text.size();
    if (total > kContextTotalMaxBytes) return ContextBlockFailure{i, 4};
    if (!support::isValidUtf8(b.text)) return ContextBlockFailure{i, 5};
    // renderHostContext wraps the blocks in this tag, so a closing tag inside a text would end the
    // wrapper early. The search leaves out the final '>' to match tags with attributes too.
    if (b.text.find("<system-reminder") != std::string_view::npos ||
        b.text.find("</system-reminder") != std::string_view::npos) {
      return ContextBlockFailure{i, 6};
    }
  }
  return std::nullopt;
}

// Index 2 with code 2 gives "context block 2: the block text is empty". A code beyond the table
// gives an empty reason instead of reading past its end.
std::string formatContextBlockError(const ContextBlockFailure& failure) {
  const std::string_view reason = failure.code < std::size(kContextReasons) ? kContextReasons[failure.code] : "";
  std::string text = fmt::format("context block {}: {}", failure.index, reason);
  // The text must be shorter than the buffer; one of exactly its size already falls back to the
  // short message.
  if (text.size() >= kContextBlockErrorBufferBytes) return "invalid context block";
  return text;
}

// Label "a" with text "x" becomes "# a", then "x", on lines of their own. A text that already ends
// in a newline gets no second one. The blocks must have passed validation, as nothing is escaped
// here.
std::string renderHostContext(std::span<const ContextBlock> blocks) {
  std::string out(kContextHeader);
  for (const ContextBlock& b : blocks) {
    out += "# ";
    out += b.label;
    out += "\n";
    out += b.text;
    if (!b.text.ends_with('\n')) out += "\n";
  }
  out += kContextTrailer;
  return out;
}

// Follows the two passes of decodeContextBlocks: records and lengths first, then pointers and
// bytes. Zero parts is an error here, unlike zero context blocks. The returned parts view the
// host's memory.
std::expected<ConvertedParts, Error> convertRunInputParts(const RunInputPartV1* parts, std::uint64_t count) noexcept {
  if (count == 0) return std::unexpected(Error::EmptyMultimodalInput);
  if (count > DUVADAVAZ_MAX_INPUT_PARTS) return std::unexpected(Error::ResourceLimit);
  if (parts == nullptr) return std::unexpected(Error::InvalidMultimodalInput);
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const RunInputPartV1& p = parts[i];
    if (p.struct_size != RUN_INPUT_PART_V1_SIZE || p.reserved[0] != 0 || p.reserved[1] != 0) {
      return std::unexpected(Error::InvalidRunInputPart);
    }
    // Counts the base64 characters as sent, not the decoded bytes. The kind is not judged in this
    // pass; an unknown one is refused in the second.
    if (p.part_kind == RUN_INPUT_PART_IMAGE && p.data_length > kImagePartMaxBytes) {
      return std::unexpected(Error::ResourceLimit);
    }
    // Each length is checked against the limit before it is added, so the sum cannot wrap.
    for (std::uint64_t length : {p.text_length, p.media_type_length, p.data_length}) {
      if (length > DUVADAVAZ_MAX_PROMPT_BYTES) return std::unexpected(Error::ResourceLimit);
      // The lengths of all three fields of all parts share one total, so several images can exceed
      // the limit although each one is small enough.
      total += length;
      if (total > DUVADAVAZ_MAX_PROMPT_BYTES) return std::unexpected(Error::ResourceLimit);
    }
  }
  ConvertedParts out;
  try {
    out.parts.reserve(count);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    const RunInputPartV1& p = parts[i];
    if (p.part_kind == RUN_INPUT_PART_TEXT) {
      if (!canonicalEmpty(p.media_type, p.media_type_length) || !canonicalEmpty(p.data, p.data_length)) {
        return std::unexpected(Error::InvalidRunInputPart);
      }
      // The length is tested before the pointer, so a text part with null and length 0 is reported
      // as empty, not as an invalid argument.
      if (p.text_length == 0) return std::unexpected(Error::EmptyTextPart);
      if (p.text == nullptr) return std::unexpected(Error::InvalidArgument);
      const std::string_view text = viewOf(p.text, p.text_length);
      if (!support::isValidUtf8(text)) return std::unexpected(Error::InvalidUtf8);
      out.parts.push_back(RunInputPart{.text = text});
    } else if (p.part_kind == RUN_INPUT_PART_IMAGE) {
      if (!canonicalEmpty(p.text, p.text_length)) return std::unexpected(Error::InvalidRunInputPart);
      if (p.media_type_length > 0 && p.media_type == nullptr) return std::unexpected(Error::InvalidArgument);
      // A missing type gives an empty view, which is valid UTF-8 and is refused below as
      // unsupported. Missing data likewise ends as invalid base64.
      const std::string_view mediaType = viewOf(p.media_type, p.media_type_length);
      if (!support::isValidUtf8(mediaType)) return std::unexpected(Error::InvalidUtf8);
      if (p.data_length > 0 && p.data == nullptr) return std::unexpected(Error::InvalidArgument);
      if (!supportedImageMediaType(mediaType)) return std::unexpected(Error::UnsupportedImageMediaType);
      const std::string_view data = viewOf(p.data, p.data_length);
      if (!validImageBase64(data)) return std::unexpected(Error::InvalidImageBase64);
      out.parts.push_back(RunInputPart{.image = true, .mediaType = mediaType, .data = data});
      // Makes checkAndRun ask the provider for image support before the Run is driven.
      out.hasImage = true;
    } else {
      return std::unexpected(Error::UnknownRunInputPartKind);
    }
  }
  return out;
}

// The callback status matters only for CallbackFailed: a stored 12 is returned as 12, a stored 0
// becomes 8. Errors without a case of their own become 7.
AbiStatus mapTextRunErrorToAbiStatus(Error error, std::uint32_t callbackStatus) noexcept {
  switch (error) {
    case Error::OutOfMemory:
      return 2;
    case Error::InvalidSessionState:
      return 6;
    case Error::SessionBusy:
      return 3;
    case Error::CheckpointBudgetRequired:
      return 18;
    case Error::ImageInputUnsupported:
      return 28;
    case Error::StaleRun:
      return 4;
    case Error::CallbackFailed:
      return callbackStatus != 0 ? callbackStatus : 8;
    default:
      return 7;
  }
}

// Several reasons share one ABI value, so the host cannot tell exhausted tokens from an API error,
// or a stall from a tool loop. The three without a value give nullopt, which makes finishDrivenRun
// poison the Session.
std::optional<std::uint32_t> mapStopReasonToAbi(run::StopReason reason) noexcept {
  switch (reason) {
    case run::StopReason::EndTurn:
      return RUN_STOP_END_TURN;
    case run::StopReason::MaxTurns:
      return RUN_STOP_MAX_TURNS;
    case run::StopReason::Aborted:
      return RUN_STOP_ABORTED;
    case run::StopReason::ToolError:
      return RUN_STOP_TOOL_ERROR;
    case run::StopReason::ApiError:
    case run::StopReason::MaxTokensExhausted:
      return RUN_STOP_API_ERROR;
    case run::StopReason::ToolLoop:
    case run::StopReason::Stalled:
      return RUN_STOP_TOOL_LOOP;
    case run::StopReason::Suspended:
    case run::StopReason::Backgrounded:
    case run::StopReason::Budget:
      return std::nullopt;
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new reason is not handled.
  return std::nullopt;
}

AbiStatus startRun(::Session* session, std::uint64_t run_id, const RunInputV1* input, const RunOptionsV1* options,
                   RunResultV1* out_result, AbiBuffer* out_error) noexcept {
  // Cleared before admission, so a refused call leaves zeros and no message from an earlier call.
  if (out_result != nullptr) std::memset(out_result, 0, sizeof(*out_result));
  clearAbiBuffer(out_error);
  // Without a Session or its runtime the owner is null; the decision is left to admitSessionCall,
  // which gets both pointers.
  RuntimeAdmission* owner =
      session != nullptr && session->runtime != nullptr ? &session->runtime->catalogs.admission : nullptr;
  // A refusal writes its own status and message; the input records have not been read by then.
  // Past this check the Session may be dereferenced.
  auto call = admitSessionCall(session != nullptr ? &session->admission : nullptr, owner, kStartRunAdmission);
  if (!call) return call.error().write(out_error);
  // Rendering the context, formatting messages and adding parts can all allocate. Only bad_alloc
  // is turned into a status; since the function is noexcept, code called here must let no other
  // exception out.
  try {
    return checkAndRun(*session, run_id, input, options, out_result, out_error);
  } catch (const std::bad_alloc&) {
    return writeAbiFixedText(2, "out of memory", out_error);
  }
}

}  // namespace engine::core
