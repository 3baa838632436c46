/*
 * Turns engine failures into a status number and an optional error text for the caller of the ABI.
 * AbiOutcome::write chooses the text; a message with an error name is formatted in a stack buffer,
 * and copyAbiOutBytes gives the caller a heap copy, to be released through freeAbiBuffer. The
 * length carries the ownership: a buffer of length 0 owns nothing, whatever its pointer holds. The
 * map functions are plain lookups, and which one applies depends on the operation that failed.
 */
#include "engine/core/abi_status.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "engine/skills/skill_catalog_registry.h"

namespace engine::core {

// The qualifier matters: without it the function would call itself.
std::string_view abiStatusText(AbiStatus status) noexcept { return skills::abiStatusText(status); }

void clearAbiBuffer(AbiBuffer* out) noexcept {
  if (out == nullptr) return;
  out->bytes = nullptr;
  out->length = 0;
}

void copyAbiOutBytes(std::string_view text, AbiBuffer* out) noexcept {
  if (out == nullptr) return;
  // Overwrites the old words without freeing them, so a buffer that still owns bytes must go
  // through freeAbiBuffer first. It also makes the early return after a failed malloc leave {null,
  // 0}.
  clearAbiBuffer(out);
  // An empty copy would be a block that freeAbiBuffer never frees (its length is 0), so it is the
  // empty output instead, which allocates nothing.
  if (text.empty()) return setAbiEmptyOutput(out);
  // A 3-byte text gets an 8-byte block, but the length reported below is still 3.
  auto* bytes = static_cast<uint8_t*>(std::malloc(std::max<std::size_t>(text.size(), 8)));
  if (bytes == nullptr) return;
  std::memcpy(bytes, text.data(), text.size());
  out->bytes = bytes;
  out->length = text.size();
}

void setAbiEmptyOutput(AbiBuffer* out) noexcept {
  if (out == nullptr) return;
  // Non-null, so that a caller can tell an empty output from the {null, 0} of a failed copy.
  out->bytes = reinterpret_cast<uint8_t*>(~std::uintptr_t{0});
  out->length = 0;
}

AbiStatus writeAbiFixedText(AbiStatus status, std::string_view text, AbiBuffer* out_error) noexcept {
  copyAbiOutBytes(text, out_error);
  return status;
}

// The view returned points into buffer or at the constant overflow text, so the caller must use or
// copy it while buffer is alive. The 2 in the size check counts the ": " between the two parts.
std::string_view formatAbiStatusMessage(AbiStatus status, std::string_view errorName,
                                        char (&buffer)[kAbiStatusMessageBufferBytes]) noexcept {
  const std::string_view text = abiStatusText(status);
  // The message and its terminating zero must fit the buffer.
  if (text.size() + 2 + errorName.size() >= kAbiStatusMessageBufferBytes) return kAbiMessageOverflowText;
  const auto end = fmt::format_to(buffer, "{}: {}", text, errorName);
  return {buffer, static_cast<std::size_t>(end - buffer)};
}

AbiStatus writeAbiStatusMessage(AbiStatus status, Error error, AbiBuffer* out_error) noexcept {
  if (out_error == nullptr) return status;
  char buffer[kAbiStatusMessageBufferBytes];
  copyAbiOutBytes(formatAbiStatusMessage(status, errorName(error), buffer), out_error);
  return status;
}

void freeAbiBuffer(AbiBuffer* buffer) noexcept {
  if (buffer == nullptr) return;
  // Both tests are needed: the empty output has a dummy pointer with length 0, and a null pointer
  // may come with a length.
  if (buffer->length != 0 && buffer->bytes != nullptr) std::free(buffer->bytes);
  // After zeroing, a second release of the same buffer finds length 0 and frees nothing.
  buffer->bytes = nullptr;
  buffer->length = 0;
}

AbiStatus AbiOutcome::write(AbiBuffer* out_error) const noexcept {
  // Success returns before out_error is touched, so what the caller had there stays, even if an
  // error or a fixed text is set.
  if (status == 0) return status;
  if (!fixedText.empty()) return writeAbiFixedText(status, fixedText, out_error);
  if (error) return writeAbiStatusMessage(status, *error, out_error);
  return writeAbiFixedText(status, abiStatusText(status), out_error);
}

AbiStatus mapRuntimeErrorToAbiStatus(Error error) noexcept {
  switch (error) {
    case Error::OutOfMemory: return 2;
    case Error::ResourceLimit: return 10;
    case Error::RuntimeUnavailable:
    case Error::InvalidSessionState: return 6;
    case Error::RuntimeBusy:
    case Error::SessionBusy: return 3;
    case Error::InvalidWorkspace:
    case Error::WrongRuntime:
    case Error::WrongWorkspace:
    case Error::InvalidSource: return 1;
    case Error::UnsupportedFilesystem: return 16;
    default: return 7;
  }
}

// The same error can get another status than at Runtime level: ResourceLimit is 10 there but falls
// to 7 here, and InvalidWorkspace is 1 there and 7 here.
AbiStatus mapSessionCreateErrorToAbiStatus(Error error) noexcept {
  switch (error) {
    case Error::OutOfMemory: return 2;
    case Error::RuntimeUnavailable: return 6;
    case Error::NotRefreshed: return 24;
    case Error::InvalidMcpBinding:
    case Error::InvalidSelection: return 25;
    case Error::DuplicateToolName:
    case Error::InvalidBudget:
    case Error::InvalidProfile:
    case Error::InvalidWorkspaceRoot:
    case Error::InvalidWorkspaceHome:
    case Error::ToolNotInRuntime:
    case Error::ShellToolDisabled: return 1;
    default: return 7;
  }
}

AbiStatus mapRegistryErrorToAbiStatus(Error error) noexcept {
  // By number: the plugin and registry errors form one block, InvalidEffect (165) to
  // InvalidHostTool (222), and not every number in it has a name yet.
  const std::uint16_t n = errorNumber(error);
  if (error == Error::OutOfMemory) return 2;
  // The exceptions must come before the range test below, which would answer 1 for 168 or 206 as
  // well.
  if (n == 168 || n == 169 || n == 219) return 10;
  if (n == 206 || n == 214 || n == 215 || n == 216 || n == 218) return 7;
  if (n >= 165 && n <= 222) return 1;
  // A package manifest that is no regular file (a FIFO, a folder) is the host's to fix.
  if (error == Error::NotRegularFile) return 1;
  return 7;
}

// Here the fallback is 1 and not 7: what fails a check of the arguments counts as an invalid
// argument.
AbiStatus mapArgumentCheckErrorToAbiStatus(Error error) noexcept {
  if (error == Error::OutOfMemory) return 2;
  if (error == Error::ResourceLimit) return 10;
  return 1;
}

}  // namespace engine::core
