// The bridge's texts: the request envelope and its parser, the two reply forms and their
// writers, the map from PlatformError to reply code and message, the JSON value validator that
// guards handler results, the payload field readers and the string writers.
//
// Everything works in place on length-counted bytes: the parser returns ranges into the
// message, the writers append to a caller-owned fixed buffer, and nothing allocates. Containers
// nest at most 512 levels (a deeper value is refused, never a stack overflow); scalars are the
// JSON literals and JSON numbers only ("inf", "nan", "+1" and hex forms are refused).
//
//   BridgeWriter out{buffer, sizeof buffer};
//   auto request = parseBridgeRequest(message);
//   std::string_view reply = request ? writeBridgeResult(out, request->id, "true")
//                                    : writeBridgeError(out, "", BridgeErrorCode::invalid_request, ...);
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "ui/runtime/platform_error.h"

namespace ui::bridge {

inline constexpr std::size_t kMaxBridgeRequestBytes = 1'048'576;
inline constexpr std::size_t kBridgeBufferCapacity = 1'048'576;
inline constexpr std::size_t kMaxBridgeIdBytes = 64;
inline constexpr std::size_t kMaxBridgeCommandBytes = 128;
inline constexpr std::size_t kMaxJsonDepth = 512;

enum class BridgeErrorCode : std::uint8_t {
  invalid_request = 0,
  unknown_command = 1,
  permission_denied = 2,
  handler_failed = 3,
  payload_too_large = 4,
  internal_error = 5,
};
// The code text; 6 and 7 (the code is 3 bits) are "internal_error".
std::string_view bridgeErrorCodeText(std::uint8_t code) noexcept;

// A parsed request: ranges into the message text. payload is "null" when the member is absent.
struct BridgeRequest {
  std::string_view id;
  std::string_view command;
  std::string_view payload;
};

// Errors: PayloadTooLarge past 1,048,576 bytes, InvalidRequest for every other defect.
[[nodiscard]] std::expected<BridgeRequest, PlatformError> parseBridgeRequest(std::string_view message) noexcept;

// A bounded byte writer over a caller's buffer. A write that does not fit fails with
// NoSpaceLeft and leaves the writer marked failed; what fit stays.
struct BridgeWriter {
  char* data;
  std::size_t capacity;
  std::size_t length = 0;
  bool failed = false;

  PlatformError put(std::string_view bytes) noexcept;
  PlatformError put(char byte) noexcept;
  PlatformError putUnsigned(std::uint64_t value) noexcept;
  PlatformError putSigned(std::int64_t value) noexcept;
  // The shortest plain decimal that reads back to the same value, never with an exponent.
  PlatformError putFloat(float value) noexcept;
  PlatformError putDouble(double value) noexcept;
  std::string_view text() const noexcept { return {data, length}; }
  void reset() noexcept { length = 0; failed = false; }
};

// A quoted JSON string: quote and backslash escaped, LF CR TAB as \n \r \t, other bytes below
// 0x20 as \u00XX (lower-case hex); every other byte, 0x7F and UTF-8 included, copied.
PlatformError writeBridgeJsonString(BridgeWriter& out, std::string_view bytes) noexcept;
// The same, but 0x7F is escaped too (as \u007f).
PlatformError writeAutomationJsonString(BridgeWriter& out, std::string_view bytes) noexcept;

// The success reply {"id":..,"ok":true,"result":..} with result copied byte for byte (empty
// means null). A result that is not exactly one JSON value becomes the handler_failed reply
// "Bridge command returned invalid JSON". A reply that does not fit the writer becomes the
// internal_error reply of NoSpaceLeft; only when even that cannot fit is the text empty.
std::string_view writeBridgeResult(BridgeWriter& out, std::string_view id, std::string_view result) noexcept;
// The failure reply {"id":..,"ok":false,"error":{"code":..,"message":..}}; the same fallback.
std::string_view writeBridgeError(BridgeWriter& out, std::string_view id, BridgeErrorCode code,
                                  std::string_view message) noexcept;
// The failure reply for an error a built-in handler reports.
std::string_view writeBridgePlatformError(BridgeWriter& out, std::string_view id, PlatformError error) noexcept;

BridgeErrorCode bridgeErrorCode(PlatformError error) noexcept;
std::string_view bridgeErrorMessage(PlatformError error) noexcept;
inline constexpr std::string_view kWebViewLayerNotBuiltMessage =
    "Built without the web layer since the build manifest declared no web use; add the \"webview\" "
    "capability (or a front-end block, or a shell web view) to the manifest and rebuild.";

// Validates one JSON value starting exactly at *position and moves *position past it.
// Whitespace inside containers is TAB, LF, CR, space, VT and FF.
bool skipJsonValue(std::string_view text, std::size_t* position) noexcept;
// True when text is one JSON value with only whitespace around it.
bool isSingleJsonValue(std::string_view text) noexcept;

// The raw value of the first top-level member named name (compared without decoding).
std::optional<std::string_view> findJsonField(std::string_view payload, std::string_view name) noexcept;

// Scratch space for decoded strings; decoding appends after what it holds.
struct JsonScratch {
  char* data;
  std::size_t capacity;
  std::size_t length = 0;
};
// A top-level string member: the bytes between the quotes when there is no escape, else the
// decoded bytes in scratch. Nothing for a missing member, another type, an escape that is not
// one of \\ \" \/ \b \f \n \r \t or \u below 0x80, a raw byte below 0x20, or a full scratch.
std::optional<std::string_view> readJsonStringField(std::string_view payload, std::string_view name,
                                                    JsonScratch& scratch) noexcept;
// Number members are taken only when the raw token is digits, "-" and "." alone.
std::optional<std::string_view> readJsonNumberToken(std::string_view payload, std::string_view name) noexcept;
// true, false, or nothing (missing or not exactly one of the two tokens).
std::optional<bool> readJsonBoolField(std::string_view payload, std::string_view name) noexcept;

// Event detail pieces: {"windowId":N ; ,"x":X,"y":Y ; ,"windowId":N,"modifiers":{...}}}
PlatformError writeWindowIdDetailStart(BridgeWriter& out, std::uint64_t windowId) noexcept;
PlatformError writePointDetailFields(BridgeWriter& out, float x, float y) noexcept;
struct ShortcutModifiers {
  bool primary, command, control, option, shift;
};
PlatformError writeShortcutDetailTail(BridgeWriter& out, std::uint64_t windowId,
                                      const ShortcutModifiers& modifiers) noexcept;

}  // namespace ui::bridge
