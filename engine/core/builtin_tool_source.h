// The built-in tool source: the bottom layer of a facade Run's tool sources, with no parent. It
// exposes the Session's tools (entries of the Runtime's tool registry, in the Session's order) and
// answers which tool stands at a position, what traits a named tool has, and what a call of it
// does. It decides nothing about permission: the executor calls it after its own policy and
// permission steps.
//
// Lookup is by exact name; the first entry of that name wins. Calls by the entry's kind:
//   builtin       the row's required-key and core argument checks, then its handler (either
//                 calling form); the outcome as the handler made it.
//   hostBuffered  the host tool's reply: success with its text (at most 16 MiB of UTF-8, copied)
//                 as plain output, failed / rejected with their text as the detail, fatal; a text
//                 that is too long or not UTF-8 is dropped (a success then reads as failed).
//                 Every text the host filled is given back to it once.
//   hostStreamed  the output goes through an artifact sink into a spool under the call's artifact
//                 store root; a success seals it into a sealed capture; every other end discards
//                 the spool, so no file remains.
//   engineNative  the input must be a JSON object holding the entry's required keys; the handler
//                 gets the unchanged text.
// Errors: UnknownTool, HostRunIdentityMissing (a host tool without the Run's identity),
// ArtifactStoreRequired (a stream tool without an artifact store root), InvalidToolInput,
// MissingRequiredField, OutOfMemory, Aborted, ArtifactTooLarge, ArtifactSinkFailed,
// ArtifactSinkClosed, and what the argument checks, handlers and spools return.
//
// The layer keeps no state between calls and reads only immutable entries, so calls may come
// from the executor's parallel tool threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/tool_registry.h"
#include "engine/support/abort_flag.h"
#include "engine/support/errors.h"
#include "engine/tools/artifacts/spool.h"
#include "engine/tools/core/tool_context.h"
#include "engine/tools/core/tool_contract.h"

namespace engine::core {

// Origin of a tool as the layer describes it (ToolDescription::provenance).
inline constexpr std::uint8_t kToolOriginBuiltin = 0;
inline constexpr std::uint8_t kToolOriginHost = 1;
inline constexpr std::uint8_t kToolOriginEngine = 2;

// An engine-native tool's handler: called with the unchanged input once it passed the object and
// required-key checks; its result is the call's.
using EngineNativeToolHandler = std::expected<tools::ToolOutcome, Error> (*)(const void* handlerContext,
                                                                            tools::ToolContext& context,
                                                                            std::string_view input);

// What an engineNative entry's `binding` points at.
struct EngineNativeBinding {
  const void* handlerContext = nullptr;
  EngineNativeToolHandler handler = nullptr;
};

class BuiltinToolSource final : public tools::ToolSource {
 public:
  // The entries belong to the Runtime and outlive every Run; the list must outlive the source.
  explicit BuiltinToolSource(std::span<const ToolRegistryEntry* const> entries) noexcept : entries_(entries) {}

  [[nodiscard]] std::expected<tools::ToolOutcome, Error> invokeTool(tools::ToolContext& context,
                                                                    std::string_view name,
                                                                    std::string_view input) override;
  // Found: {origin by kind, effect, class, table flag, found}; otherwise all zero.
  [[nodiscard]] tools::ToolDescription describeTool(std::string_view name) override;
  [[nodiscard]] std::optional<std::string> toolNameAt(std::size_t index) override;

 private:
  [[nodiscard]] const ToolRegistryEntry* find(std::string_view name) const noexcept;

  std::span<const ToolRegistryEntry* const> entries_;
};

// ---- The artifact sink of one streamed call ----

enum class ArtifactSinkReason : std::uint8_t { Aborted = 0, TooLarge = 1, SinkFailed = 2, SinkClosed = 3 };

struct ArtifactSink {
  tools::OutputSpool* spool = nullptr;
  const support::AbortFlag* abortFlag = nullptr;  // may be null
  bool failed = false;                             // sticky
  ArtifactSinkReason reason = ArtifactSinkReason::Aborted;
};

// Appends one piece: the sticky error of a failed sink; Aborted once the abort flag is raised;
// the spool's ArtifactTooLarge; ArtifactSinkClosed for a closed spool; ArtifactSinkFailed for
// any other spool failure. Each failure makes the sink fail for good.
[[nodiscard]] std::expected<void, Error> writeArtifactChunk(ArtifactSink& sink, std::string_view bytes) noexcept;

// After the handler answered success: the sticky error, else Aborted when the abort flag is set;
// the state is not changed.
[[nodiscard]] std::expected<void, Error> artifactSinkStatus(const ArtifactSink& sink) noexcept;

}  // namespace engine::core
