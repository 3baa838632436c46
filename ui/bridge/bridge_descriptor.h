// The descriptor values the web view, view and window commands take out of their payloads: the
// target window id, a frame, a layer and the origin of a web URL. Each reader works on the raw
// payload text in place and allocates nothing.
//
// Number forms: a window id or a frame member is taken only when its raw token is made of the
// bytes 0-9, '-' and '.' alone (no exponent, sign or quotes); frame members are then read as
// 32-bit floats. Layers are read as any JSON number that is a whole i32.
//
// With the runtime's bridge descriptor hook (CompiledHookTable.bridgeDescriptor) set, the forms
// taking an ExtensionHook send what they read to it and its answer decides (operation 343;
// little-endian, 96-byte requests, zero where not listed):
//   window id, kind 2: u8 1 at 3 for a web view command (0 a view command), u8 "windowId"
//     present at 4, u8 the value valid at 5, u64 the calling window at 16, u64 the value read
//     (0 when not valid) at 24;
//   frame, kind 3: u8 1 at 3 for a web view (members may stand in the payload itself), u8 the
//     frame required at 4, u8 "frame" present at 5, u8 width, height, x, y present at 6 to 9,
//     the four values as f64 at 16 (x), 24 (y), 32 (width), 40 (height), 0 when absent;
//   layer, kind 4: u8 1 at 3 for a web view, u8 "layer" present at 4, u8 parsed at 5, the value
//     as f64 at 16;
//   URL origin, kind 5, streamed in pieces of at most 256 bytes: u8 1 on the last piece at 3, u32
//     the continuation word of the previous answer at 4 (0 first), u64 the URL's length at 8, u64
//     the piece's offset at 16, u32 the piece's length at 24, the URL's first 6 bytes at 32, the
//     piece from 96; the answer's status 2 asks for the next piece, 0 gives the origin: its
//     continuation word at 12 (at most 4), at 16 u32 the origin's length (a prefix of the URL, at
//     most 512 bytes) and at 20 u32 its kind (0 that prefix, 1 "about://local");
//   enumeration, kind 0: u8 the enumeration at 3 (1 window titlebar style: ordinals 1 to 4 the
//     styles 0 to 3; 7 platform feature: ordinal n the PlatformFeature of value n, 1 to 27),
//     u64 the text's length at 8, its first 64 bytes from 96 (the request is 96 bytes plus them).
// Answer, exactly 64 bytes: u32 version 1, u32 the kind, u32 status (0 accepted, 1
// InvalidWebViewWindowId, 2 CrossWindowWebViewDenied, 3 InvalidViewWindowId, 4
// CrossWindowViewDenied, 5 InvalidViewOptions, 6 InvalidWebViewOptions, 8 UnsupportedViewKind),
// u32 presence (frame and layer: 0 or 1), from 16: window id the u64 target, frame four f64,
// layer one f64, enumeration u32 ordinal (0 no match, else value + 1).
// Broken answers end the process: a wrong size, version or echo "invalid compiled bridge
// descriptor header"; a status outside the list "invalid compiled bridge descriptor status"; a
// status 1 to 6 or 8 to an enumeration "invalid compiled bridge choice"; an ordinal past the
// enumeration "invalid compiled bridge enum ordinal"; a target other than the calling window
// "invalid compiled bridge window owner"; a presence above 1 "invalid compiled bridge frame
// presence"; no frame for a web view "missing compiled WebView frame"; a layer that is no whole
// i32 "invalid compiled bridge layer"; no layer for a web view "missing compiled WebView layer";
// an origin kind above 1 "invalid compiled origin kind", an origin longer than the URL or 512
// bytes "invalid compiled origin borrowed extent", a status 2 on the last piece or a continuation
// word above 4 "invalid compiled origin continuation".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "ui/bridge/bridge_authorization.h"
#include "ui/runtime/platform_types.h"

namespace ui::bridge {

inline constexpr std::size_t kMaxWebOriginBytes = 512;

// The unsigned decimal value of the member, or nothing when it is missing, empty, holds another
// byte, has a '-' or '.', or does not fit 64 bits. Leading zeros are fine ("007" is 7).
std::optional<std::uint64_t> readWindowIdValue(std::string_view payload, std::string_view key) noexcept;

// The window a web view command addresses: the calling window when "windowId" is absent or
// names it; InvalidWebViewWindowId for a value that is no window id, CrossWindowWebViewDenied
// for another window.
std::expected<std::uint64_t, PlatformError> checkWebViewWindowId(std::string_view payload,
                                                                 std::uint64_t callingWindow) noexcept;
// The same rule for the native view commands (InvalidViewWindowId, CrossWindowViewDenied).
std::expected<std::uint64_t, PlatformError> checkViewWindowId(std::string_view payload,
                                                              std::uint64_t callingWindow) noexcept;

// A web view frame from the "frame" object, or from the payload itself when it has none:
// width and height required and above 0, x and y optional (0 when missing or not a number) and
// not below 0. InvalidWebViewOptions otherwise.
std::expected<Rect, PlatformError> readWebViewFrame(std::string_view payload) noexcept;
// A view frame from the "frame" object only; nothing when it is missing and not required.
// Width and height required; all four at least 0 (a zero size is a valid view). InvalidViewOptions
// otherwise, and for a missing frame that is required.
std::expected<std::optional<Rect>, PlatformError> readViewFrame(std::string_view payload, bool required) noexcept;

// "layer": 0 when missing, else a finite whole number in the i32 range (InvalidWebViewOptions).
std::expected<std::int32_t, PlatformError> readWebViewLayer(std::string_view payload) noexcept;
// The same, but a missing layer is nothing and a bad one InvalidViewOptions.
std::expected<std::optional<std::int32_t>, PlatformError> readViewLayer(std::string_view payload) noexcept;

// The readers through the descriptor hook when it is set (else the forms above).
std::expected<std::uint64_t, PlatformError> checkWebViewWindowId(ExtensionHook hook, std::string_view payload,
                                                                 std::uint64_t callingWindow) noexcept;
std::expected<std::uint64_t, PlatformError> checkViewWindowId(ExtensionHook hook, std::string_view payload,
                                                              std::uint64_t callingWindow) noexcept;
std::expected<Rect, PlatformError> readWebViewFrame(ExtensionHook hook, std::string_view payload) noexcept;
std::expected<std::optional<Rect>, PlatformError> readViewFrame(ExtensionHook hook, std::string_view payload,
                                                                bool required) noexcept;
std::expected<std::int32_t, PlatformError> readWebViewLayer(ExtensionHook hook, std::string_view payload) noexcept;
std::expected<std::optional<std::int32_t>, PlatformError> readViewLayer(ExtensionHook hook,
                                                                        std::string_view payload) noexcept;

inline constexpr std::uint16_t kBridgeDescriptorOperation = 343;
inline constexpr std::uint8_t kTitlebarEnumeration = 1;
inline constexpr std::uint8_t kPlatformFeatureEnumeration = 7;

// The value an enumeration text names as the hook (not null) answers it: nothing for no match,
// else the value (below size). Enumerations: 0 view kind, 1 titlebar style, 2 GPU backend, 3
// pixel format, 4 present mode, 5 alpha mode, 6 colour space, 7 platform feature.
std::optional<std::uint32_t> askDescriptorEnumeration(ExtensionHook hook, std::uint8_t enumeration,
                                                      std::string_view text, std::uint32_t size) noexcept;

// The GPU descriptor request (kind 1): the setting just read (0 backend to 4 colour space) and
// the five ordinals so far (value + 1, 0 no match, all bits set absent); answers the status (0,
// 5 or 8).
std::uint32_t askGpuDescriptor(ExtensionHook hook, std::uint8_t setting, const std::uint32_t (&ordinals)[5]) noexcept;

// True when an entry is "*" or equals origin byte for byte.
bool originInList(const TextList& list, std::string_view origin) noexcept;
// The origin of a web URL: "about://local" for every "about:" URL, else scheme, "://" and the
// authority (up to the first '/', '?' or '#'). InvalidWebViewOptions without "://", with an
// empty authority or an origin over 512 bytes.
std::expected<std::string_view, PlatformError> webUrlOrigin(std::string_view url) noexcept;
// A URL a child web view may load: MissingWebViewUrl when empty, WebViewUrlTooLarge past 4,096
// bytes, the origin's error, then NavigationDenied unless the origin is in trusted.
PlatformError admitWebViewUrl(const TextList& trusted, std::string_view url) noexcept;
// The same, the origin decided by the authorization hook when it is set.
PlatformError admitWebViewUrl(ExtensionHook authorization, const TextList& trusted, std::string_view url) noexcept;
// The same, the origin taken from the descriptor hook when it is set.
PlatformError admitWebViewUrl(ExtensionHook descriptor, ExtensionHook authorization, const TextList& trusted,
                              std::string_view url) noexcept;

}  // namespace ui::bridge
