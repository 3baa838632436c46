// How every entry of the table answers: the status texts, the error text written into out_error
// (a fixed text, or "<status text>: <engine error name>"), the release of engine-allocated
// buffers, and the maps from engine errors to statuses that the Runtime-level entries and
// createSession use.
//
// Every writer here touches no shared state and never throws. A text that cannot be allocated is
// dropped silently: out_error stays {null, 0} and the entry still returns its status.
//
//   if (config == nullptr) return writeAbiFixedText(1, "runtime config is required", out_error);
//   if (!limits) return writeAbiStatusMessage(mapArgumentCheckErrorToAbiStatus(limits.error()),
//                                             limits.error(), out_error);
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/core/duvadavaz_abi.h"
#include "engine/support/errors.h"

namespace engine::core {

// The size of the buffer the status message is formatted into; a message that does not fit
// (with its terminating zero) is replaced by kAbiMessageOverflowText.
inline constexpr std::size_t kAbiStatusMessageBufferBytes = 192;
inline constexpr std::string_view kAbiMessageOverflowText = "DuvadAvaz operation failed";

// The status's text: "invalid argument", "busy", ...; "DuvadAvaz error" for 0, 7, 9 and every
// value without a text of its own.
[[nodiscard]] std::string_view abiStatusText(AbiStatus status) noexcept;

// Clears a buffer output to {null, 0}; a null output is skipped.
void clearAbiBuffer(AbiBuffer* out) noexcept;

// Copies text out into max(length, 8) malloc'ed bytes; on an allocation failure *out stays
// {null, 0}. An empty text gives the empty output and allocates nothing. A null out is skipped.
void copyAbiOutBytes(std::string_view text, AbiBuffer* out) noexcept;

// An empty output: length 0 with a non-null dummy pointer (all bits set), never freed or read.
void setAbiEmptyOutput(AbiBuffer* out) noexcept;

// Writes a fixed text into out_error and returns status.
AbiStatus writeAbiFixedText(AbiStatus status, std::string_view text, AbiBuffer* out_error) noexcept;

// Writes "<status text>: <error name>" into out_error ("busy: SessionBusy") and returns status.
AbiStatus writeAbiStatusMessage(AbiStatus status, Error error, AbiBuffer* out_error) noexcept;

// The message writeAbiStatusMessage formats for a status and an error name, or the overflow
// text when it does not fit the buffer; exposed for the test of names longer than today's.
[[nodiscard]] std::string_view formatAbiStatusMessage(AbiStatus status, std::string_view errorName,
                                                      char (&buffer)[kAbiStatusMessageBufferBytes]) noexcept;

// The table's buffer release: a null buffer does nothing; the bytes of a non-empty buffer with a
// pointer are freed; both words are then zeroed.
void freeAbiBuffer(AbiBuffer* buffer) noexcept;

// An entry's answer before it is written out: its status, the engine error behind it, or the
// fixed text it has instead.
struct AbiOutcome {
  AbiStatus status = 0;
  std::optional<Error> error;
  std::string_view fixedText;

  // Writes the fixed text, else "<status text>: <error name>", else the status text alone, into
  // out_error (nothing for success) and returns the status.
  AbiStatus write(AbiBuffer* out_error) const noexcept;
  [[nodiscard]] bool ok() const noexcept { return status == 0; }
};

// Failures at the level of a Runtime (createRuntime, createSession, restoreSession,
// applyMcpConfiguration, querySkillCatalog): OutOfMemory 2, ResourceLimit 10,
// RuntimeUnavailable and InvalidSessionState 6, RuntimeBusy and SessionBusy 3, the workspace and
// source errors 1, UnsupportedFilesystem 16, anything else 7.
[[nodiscard]] AbiStatus mapRuntimeErrorToAbiStatus(Error error) noexcept;

// The final Session build of createSession: OutOfMemory 2, RuntimeUnavailable 6, NotRefreshed 24,
// InvalidMcpBinding and InvalidSelection 25, DuplicateToolName and the budget, profile, workspace
// and tool errors 1, anything else 7.
[[nodiscard]] AbiStatus mapSessionCreateErrorToAbiStatus(Error error) noexcept;

// The tool registry build of createRuntime, by number: OutOfMemory 2; TooManyEffects (168),
// TooManyServices (169), TooManyPlugins (219) 10; InvalidPluginForm (206), InvalidStaticTool
// (214), InvalidBuiltinTool (215), InvalidProviderDialect (216), DuplicateProviderDialect (218) 7;
// every other plugin and registry error from InvalidEffect (165) to InvalidHostTool (222) 1;
// NotRegularFile (a package manifest that is a FIFO or a folder) 1; anything else 7.
[[nodiscard]] AbiStatus mapRegistryErrorToAbiStatus(Error error) noexcept;

// After a record copy or validation: OutOfMemory 2, ResourceLimit 10, anything else 1.
[[nodiscard]] AbiStatus mapArgumentCheckErrorToAbiStatus(Error error) noexcept;

}  // namespace engine::core
