/*
 * Looks up a tool by name among the registry entries and runs it in the way its kind asks for: a
 * built-in handler, a host call that returns its text, a host call that streams into a spool file,
 * or an engine handler. The outcomes share one shape, where an Error means the call itself broke
 * down and a host outcome says how the host judged it. A streaming host writes through an
 * ArtifactSink, which remembers its first failure; that record is consulted again before the spool
 * is sealed as a capture. Host reply texts are borrowed, so they are copied first and then
 * released.
 */
#include "engine/core/builtin_tool_source.h"

#include <new>
#include <utility>

#include "engine/core/host_tools.h"
#include "engine/core/internal/sealed_capture.h"
#include "engine/support/text.h"
#include "engine/tools/core/tool_args.h"
#include "platform/json/document.h"

namespace engine::core {
namespace {

// Buffered and streamed host tools share one origin, so a description does not tell them apart. A
// value outside the named kinds reads as built-in.
std::uint8_t originOf(ToolEntryKind kind) noexcept {
  switch (kind) {
    case ToolEntryKind::Builtin:
      return kToolOriginBuiltin;
    case ToolEntryKind::HostBuffered:
    case ToolEntryKind::HostStreamed:
      return kToolOriginHost;
    case ToolEntryKind::EngineNative:
      return kToolOriginEngine;
  }
  return kToolOriginBuiltin;
}

tools::HostOutcome hostOutcomeOf(HostReplyTag tag) noexcept {
  switch (tag) {
    case HostReplyTag::Success:
      return tools::HostOutcome::Ok;
    case HostReplyTag::Failed:
      return tools::HostOutcome::HostFailed;
    case HostReplyTag::Rejected:
      return tools::HostOutcome::HostRejected;
    case HostReplyTag::Fatal:
      return tools::HostOutcome::HostFatal;
  }
  // A tag outside the enum counts as fatal, the strictest reading, so an unknown reply cannot pass
  // for a success.
  return tools::HostOutcome::HostFatal;
}

// Gives a kept reply text back to the host, exactly once.
void releaseReplyText(HostToolReply& reply) noexcept {
  // An empty text, or one without a release function, makes no call to the host.
  if (reply.text.release != nullptr && reply.text.length != 0) {
    reply.text.release(reply.text.releaseContext, reply.text.bytes, reply.text.length);
  }
  // Clearing the pointer, length and function makes a second call on the same reply do nothing,
  // which is what keeps the release to one.
  reply.text = {};
}

std::string_view replyText(const HostToolReply& reply) noexcept {
  // A null pointer reads as empty text whatever the length says, as a view over null with a
  // nonzero length must not be read.
  if (reply.text.bytes == nullptr) return {};
  return {reinterpret_cast<const char*>(reply.text.bytes), static_cast<std::size_t>(reply.text.length)};
}

// A reply text the engine keeps: at most 16 MiB of UTF-8.
bool acceptableReplyText(std::string_view text) noexcept {
  // The size is tested first, so an oversized text is turned away without scanning it for UTF-8.
  return text.size() <= kHostReplyMaxBytes && support::isValidUtf8(text);
}

// The text of a reply as the call's outcome text: copied when acceptable, dropped otherwise; the
// host's bytes are released in every case. Only a failed copy is an error.
std::expected<std::string, Error> takeReplyText(HostToolReply& reply, bool& accepted) noexcept {
  accepted = false;
  std::string copy;
  // This view looks straight into the host's bytes, so the release has to wait until the copy is
  // made.
  const std::string_view text = replyText(reply);
  if (acceptableReplyText(text)) {
    try {
      copy.assign(text);
      // Set only after the copy has succeeded. The caller needs this flag because a dropped text
      // and a truly empty one both come back as an empty string.
      accepted = true;
    } catch (const std::bad_alloc&) {
      releaseReplyText(reply);
      return std::unexpected(Error::OutOfMemory);
    }
  }
  releaseReplyText(reply);
  return copy;
}

// The write callback handed to the host. The untyped pointer is the ArtifactSink that
// invokeStreamed puts in the writer, and passing any other object here would be undefined
// behaviour.
std::expected<void, Error> sinkWrite(void* sink, std::string_view bytes) noexcept {
  return writeArtifactChunk(*static_cast<ArtifactSink*>(sink), bytes);
}

Error sinkError(ArtifactSinkReason reason) noexcept {
  switch (reason) {
    case ArtifactSinkReason::Aborted:
      return Error::Aborted;
    case ArtifactSinkReason::TooLarge:
      return Error::ArtifactTooLarge;
    case ArtifactSinkReason::SinkFailed:
      return Error::ArtifactSinkFailed;
    case ArtifactSinkReason::SinkClosed:
      return Error::ArtifactSinkClosed;
  }
  return Error::ArtifactSinkFailed;
}

std::expected<tools::ToolOutcome, Error> invokeBuiltinRow(const ToolRegistryEntry& entry,
                                                          tools::ToolContext& context, std::string_view input) {
  const tools::ToolRecord* row = entry.row;
  if (row == nullptr) return std::unexpected(Error::NotImplemented);
  // Arguments are checked before the handler runs, so bad input is refused without side effects
  // from the tool: first that the required ones are there, then the rules of the core tools.
  if (auto r = tools::checkRequiredArgs(row->name, input); !r) return std::unexpected(r.error());
  if (auto r = tools::checkCoreToolArgs(row->name, input); !r) return std::unexpected(r.error());
  auto outcome = tools::invokeToolHandler(tools::builtinHandler(*row), row->form, context, input);
  if (!outcome) return std::unexpected(outcome.error());
  // A built-in tool has no host to judge it, so a handler that returns without an Error is marked
  // Ok.
  outcome->hostOutcome = tools::HostOutcome::Ok;
  return outcome;
}

std::expected<tools::ToolOutcome, Error> invokeBuffered(const ToolRegistryEntry& entry, tools::ToolContext& context,
                                                        std::string_view input) {
  if (!context.hostRunIdentity.present) return std::unexpected(Error::HostRunIdentityMissing);
  const auto* binding = static_cast<const HostToolBinding*>(entry.binding);
  if (binding == nullptr) return std::unexpected(Error::NotImplemented);
  const tools::HostRunIdentity identity = context.hostRunIdentity;
  HostToolReply reply = invokeHostTool(*binding, identity, input);
  // A nonzero error means the call broke down, and it takes precedence over the tag. The text is
  // released unread and the number is handed on as the engine's Error.
  if (reply.error != 0) {
    releaseReplyText(reply);
    return std::unexpected(static_cast<Error>(reply.error));
  }
  tools::ToolOutcome outcome;
  outcome.hostOutcome = hostOutcomeOf(reply.tag);
  // A fatal reply is still returned as an outcome, not as an Error, and its text is dropped: the
  // caller has to look at hostOutcome to notice it.
  if (reply.tag == HostReplyTag::Fatal) {
    releaseReplyText(reply);
    return outcome;
  }
  // A failure or rejection may come without text. A success goes on regardless, and with null
  // bytes it ends up as a success with empty text.
  if (reply.tag != HostReplyTag::Success && !reply.textPresent) return outcome;
  bool accepted = false;
  auto text = takeReplyText(reply, accepted);
  if (!text) return std::unexpected(text.error());
  outcome.outputText = std::move(*text);
  // A success whose text could not be kept reads as a failure without text.
  if (!accepted && reply.tag == HostReplyTag::Success) outcome.hostOutcome = tools::HostOutcome::HostFailed;
  return outcome;
}

std::expected<tools::ToolOutcome, Error> invokeStreamed(const ToolRegistryEntry& entry, tools::ToolContext& context,
                                                        std::string_view input) {
  if (!context.hostRunIdentity.present) return std::unexpected(Error::HostRunIdentityMissing);
  // Checked before the host is called, because the streamed bytes need a place on disk from the
  // first chunk on.
  if (context.artifactStoreRoot.empty()) return std::unexpected(Error::ArtifactStoreRequired);
  const auto* binding = static_cast<const HostToolBinding*>(entry.binding);
  if (binding == nullptr) return std::unexpected(Error::NotImplemented);
  auto spool = tools::spoolCreate(context.artifactStoreRoot);
  if (!spool) return std::unexpected(spool.error());

  // Sink and spool live in this stack frame and the writer points at them, so the host may use the
  // writer only until invokeHostStreamTool returns.
  ArtifactSink sink{.spool = &*spool, .abortFlag = context.abortFlag};
  const EngineArtifactWriter writer{.sink = &sink, .write = sinkWrite};
  const tools::HostRunIdentity identity = context.hostRunIdentity;
  HostToolReply reply = invokeHostStreamTool(*binding, identity, input, writer);
  if (reply.error != 0) {
    releaseReplyText(reply);
    tools::spoolDiscard(*spool);
    return std::unexpected(static_cast<Error>(reply.error));
  }

  tools::ToolOutcome outcome;
  outcome.hostOutcome = hostOutcomeOf(reply.tag);
  switch (reply.tag) {
    case HostReplyTag::Success: {
      // The host's word is not enough: it may have ignored a failed write. If, say, its third
      // chunk was refused as too large, sealing now would present a truncated spool as complete,
      // so the remembered failure or a requested abort becomes the result instead.
      if (auto status = artifactSinkStatus(sink); !status) {
        tools::spoolDiscard(*spool);
        return std::unexpected(status.error());
      }
      // The media kind comes from the host as a number; anything above 2 is taken as 2, so 1 stays
      // 1 and 7 becomes 2.
      auto slot = internal::sealCompleteCapture(
          *spool, static_cast<tools::CaptureMediaKind>(reply.media <= 2 ? reply.media : 2));
      if (!slot) return std::unexpected(slot.error());
      // The output travels as a capture on this path, and outputText stays empty.
      outcome.kind = tools::OutcomeKind::SealedCapture;
      (void)tools::attachCapture(outcome.captures, std::move(*slot));
      return outcome;
    }
    case HostReplyTag::Failed:
    case HostReplyTag::Rejected: {
      // What was streamed before a failure or rejection is thrown away; the reply text is all that
      // the caller gets.
      tools::spoolDiscard(*spool);
      if (!reply.textPresent) return outcome;
      bool accepted = false;
      // The accepted flag is not needed here: the outcome is already a failure, so a text that
      // cannot be kept simply becomes empty.
      auto text = takeReplyText(reply, accepted);
      if (!text) return std::unexpected(text.error());
      outcome.outputText = std::move(*text);
      return outcome;
    }
    // Leaves the switch for the shared ending below, which a tag outside the enum reaches too;
    // both return HostFatal with no text and no capture.
    case HostReplyTag::Fatal:
      break;
  }
  releaseReplyText(reply);
  tools::spoolDiscard(*spool);
  return outcome;
}

std::expected<tools::ToolOutcome, Error> invokeEngineNative(const ToolRegistryEntry& entry,
                                                            tools::ToolContext& context, std::string_view input) {
  {
    // The input (a file's whole content, say) is only checked here: no tree is built.
    platform::json::Document document;
    // The document lives in its own block, so its memory is given back before the handler runs
    // with the raw input text.
    auto value = document.parse(input);
    if (!value || !value->isObject()) return std::unexpected(Error::InvalidToolInput);
    for (const std::string& key : entry.required) {
      if (!value->find(key)) return std::unexpected(Error::MissingRequiredField);
    }
  }
  // Looked at after the input, so malformed input to an entry without a handler reports
  // InvalidToolInput and not NotImplemented.
  const auto* binding = static_cast<const EngineNativeBinding*>(entry.binding);
  if (binding == nullptr || binding->handler == nullptr) return std::unexpected(Error::NotImplemented);
  return binding->handler(binding->handlerContext, context, input);
}

}  // namespace

// A linear search in which the first entry of a name wins, so a later duplicate cannot be reached.
// The result points at the registered entry and is not a copy.
const ToolRegistryEntry* BuiltinToolSource::find(std::string_view name) const noexcept {
  for (const ToolRegistryEntry* entry : entries_) {
    if (entry != nullptr && entry->name == name) return entry;
  }
  return nullptr;
}

std::optional<std::string> BuiltinToolSource::toolNameAt(std::size_t index) {
  // A null slot answers just like an index past the end, so an empty answer does not prove that
  // the list is finished.
  if (index >= entries_.size() || entries_[index] == nullptr) return std::nullopt;
  return entries_[index]->name;
}

tools::ToolDescription BuiltinToolSource::describeTool(std::string_view name) {
  const ToolRegistryEntry* entry = find(name);
  if (entry == nullptr) return {};
  // Effect and class are cut to their two lowest bits, which keeps them within 0 to 3: a stored 5
  // would read as 1.
  return {.provenance = originOf(entry->kind),
          .effect = static_cast<std::uint8_t>(entry->effect & 0x3),
          .observation = static_cast<tools::ObservationClass>(entry->toolClass & 0x3),
          .flag = entry->tableRow,
          .found = true};
}

// The name is resolved anew on every call. The helpers get the entry by reference and do not keep
// it beyond the call.
std::expected<tools::ToolOutcome, Error> BuiltinToolSource::invokeTool(tools::ToolContext& context,
                                                                       std::string_view name,
                                                                       std::string_view input) {
  const ToolRegistryEntry* entry = find(name);
  if (entry == nullptr) return std::unexpected(Error::UnknownTool);
  switch (entry->kind) {
    case ToolEntryKind::Builtin:
      return invokeBuiltinRow(*entry, context, input);
    case ToolEntryKind::HostBuffered:
      return invokeBuffered(*entry, context, input);
    case ToolEntryKind::HostStreamed:
      return invokeStreamed(*entry, context, input);
    case ToolEntryKind::EngineNative:
      return invokeEngineNative(*entry, context, input);
  }
  return std::unexpected(Error::UnknownTool);
}

std::expected<void, Error> writeArtifactChunk(ArtifactSink& sink, std::string_view bytes) noexcept {
  // The first failure sticks: after one chunk was too large, a later chunk of a single byte gets
  // ArtifactTooLarge again and never reaches the spool, so no gap can arise in the middle of the
  // data.
  if (sink.failed) return std::unexpected(sinkError(sink.reason));
  auto fail = [&sink](ArtifactSinkReason reason) {
    sink.failed = true;
    sink.reason = reason;
    return std::unexpected(sinkError(reason));
  };
  // Tested on every chunk, so a long stream stops at its next write after an abort is requested.
  if (support::abortRequested(sink.abortFlag)) return fail(ArtifactSinkReason::Aborted);
  if (sink.spool == nullptr) return fail(ArtifactSinkReason::SinkClosed);
  std::expected<void, Error> written;
  // The function is noexcept, so an escaping bad_alloc would end the process; it is turned into a
  // lasting sink failure instead.
  try {
    written = tools::spoolWrite(*sink.spool, bytes);
  } catch (const std::bad_alloc&) {
    return fail(ArtifactSinkReason::SinkFailed);
  }
  if (written) return {};
  // Spool errors are narrowed to the sink's own reasons: a closed spool comes out as
  // ArtifactSinkClosed, and anything not listed as ArtifactSinkFailed.
  switch (written.error()) {
    case Error::ArtifactTooLarge:
      return fail(ArtifactSinkReason::TooLarge);
    case Error::ArtifactSpoolClosed:
      return fail(ArtifactSinkReason::SinkClosed);
    default:
      return fail(ArtifactSinkReason::SinkFailed);
  }
}

std::expected<void, Error> artifactSinkStatus(const ArtifactSink& sink) noexcept {
  // A remembered failure is reported ahead of an abort requested later, so the original cause is
  // kept. Unlike a write, this check records nothing in the sink.
  if (sink.failed) return std::unexpected(sinkError(sink.reason));
  if (support::abortRequested(sink.abortFlag)) return std::unexpected(Error::Aborted);
  return {};
}

}  // namespace engine::core
