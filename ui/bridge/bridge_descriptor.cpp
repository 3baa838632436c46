/*
 * Turns raw command payload text into window ids, frames and layers, and decides whether a web URL
 * may be loaded. The public readers come in two forms: one parses and judges the text locally, the
 * other takes a hook and falls back to the local form when that hook is null. On the hook route
 * the parsed facts are packed into a DescriptorRequest, askDescriptor rejects malformed answers
 * before a caller reads them, and statusError turns a refusal into a PlatformError. URL origins
 * have their own loop, because a URL can be longer than one request. Nothing is kept between
 * calls, and an origin is either a slice of the caller's URL or a literal, so it must not outlive
 * that URL text.
 */
#include "ui/bridge/bridge_descriptor.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "ui/bridge/bridge_json.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"

namespace ui::bridge {
namespace {

// Inclusive limit: 4,096 bytes pass and 4,097 do not. It also bounds the hook route, since 4,096 /
// 256 gives at most 16 pieces per URL.
inline constexpr std::size_t kMaxUrlBytes = 4'096;

// A frame member: a number token (digits, '-', '.') that reads whole as a 32-bit float.
std::optional<float> frameMember(std::string_view source, std::string_view name) noexcept {
  auto raw = readJsonNumberToken(source, name);
  if (!raw || raw->empty()) return std::nullopt;
  float value = 0;
  auto r = std::from_chars(raw->data(), raw->data() + raw->size(), value, std::chars_format::fixed);
  // The end pointer matters because the allowed bytes can still form a bad number: for "1.2.3"
  // from_chars stops after "1.2" and reports success. A value outside the float range comes back
  // as an error code and is refused too.
  if (r.ec != std::errc() || r.ptr != raw->data() + raw->size()) return std::nullopt;
  return value;
}

// Presence is tested apart from the value, so a missing id falls back to the caller while a
// present but unreadable one is an error. With caller 3, no id gives 3, id 4 gives crossWindow and
// a quoted "3" gives invalid. A successful result therefore always equals caller.
std::expected<std::uint64_t, PlatformError> checkWindowId(std::string_view payload, std::uint64_t caller,
                                                          PlatformError invalid, PlatformError crossWindow) noexcept {
  if (!findJsonField(payload, "windowId")) return caller;
  auto id = readWindowIdValue(payload, "windowId");
  if (!id) return std::unexpected(invalid);
  if (*id != caller) return std::unexpected(crossWindow);
  return caller;
}

// Width and height required, x and y 0 when missing or not a number.
std::optional<Rect> frameMembers(std::string_view source) noexcept {
  auto width = frameMember(source, "width"), height = frameMember(source, "height");
  if (!width || !height) return std::nullopt;
  // A bad x or y becomes 0 instead of failing the frame, so a quoted x of "7" is read as 0. The
  // sign and size rules differ between web views and views and are left to the callers.
  return Rect{frameMember(source, "x").value_or(0.0f), frameMember(source, "y").value_or(0.0f), *width, *height};
}

// Parses through double so that whole numbers in other spellings count: 2.0 gives 2 and 1e2 gives
// 100, while 2.5 fails the floor test. A double holds each 32-bit integer exactly, so nothing is
// rounded on the way.
std::optional<std::int32_t> wholeI32(std::string_view raw) noexcept {
  double value = 0;
  auto r = std::from_chars(raw.data(), raw.data() + raw.size(), value);
  // The range must be tested before the cast below, because converting an out-of-range double to
  // an integer is undefined. from_chars also accepts "inf" and "nan" as text, which isfinite turns
  // away.
  if (raw.empty() || r.ec != std::errc() || r.ptr != raw.data() + raw.size() || !std::isfinite(value) ||
      value != std::floor(value) || value < -2147483648.0 || value > 2147483647.0)
    return std::nullopt;
  return static_cast<std::int32_t>(value);
}

}  // namespace

std::optional<std::uint64_t> readWindowIdValue(std::string_view payload, std::string_view key) noexcept {
  auto raw = findJsonField(payload, key);
  if (!raw || raw->empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : *raw) {
    if (c == '-' || c == '.' || c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, as unsigned arithmetic would wrap silently. For
    // 18446744073709551615 the last step compares 1844674407370955161 with (max - 5) / 10, which
    // is equal, so it passes; with a final 6 the bound drops to 1844674407370955160 and the value
    // is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::expected<std::uint64_t, PlatformError> checkWebViewWindowId(std::string_view payload,
                                                                 std::uint64_t callingWindow) noexcept {
  return checkWindowId(payload, callingWindow, PlatformError::InvalidWebViewWindowId,
                       PlatformError::CrossWindowWebViewDenied);
}

std::expected<std::uint64_t, PlatformError> checkViewWindowId(std::string_view payload,
                                                              std::uint64_t callingWindow) noexcept {
  return checkWindowId(payload, callingWindow, PlatformError::InvalidViewWindowId,
                       PlatformError::CrossWindowViewDenied);
}

std::expected<Rect, PlatformError> readWebViewFrame(std::string_view payload) noexcept {
  // The fallback to the payload applies only when "frame" is absent. An empty "frame" object next
  // to a top-level width and height is still refused, because members are then looked up in the
  // object alone.
  auto f = frameMembers(findJsonField(payload, "frame").value_or(payload));
  if (!f || !(f->width > 0 && f->height > 0 && f->x >= 0 && f->y >= 0))
    return std::unexpected(PlatformError::InvalidWebViewOptions);
  return *f;
}

std::expected<std::optional<Rect>, PlatformError> readViewFrame(std::string_view payload, bool required) noexcept {
  auto frame = findJsonField(payload, "frame");
  if (!frame) {
    if (required) return std::unexpected(PlatformError::InvalidViewOptions);
    return std::optional<Rect>();
  }
  // From here on the member exists, so a value that is no usable frame, such as null, is an error
  // even when the frame is optional.
  auto f = frameMembers(*frame);
  if (!f || !(f->x >= 0 && f->y >= 0 && f->width >= 0 && f->height >= 0))
    return std::unexpected(PlatformError::InvalidViewOptions);
  return std::optional<Rect>(*f);
}

std::expected<std::int32_t, PlatformError> readWebViewLayer(std::string_view payload) noexcept {
  auto raw = findJsonField(payload, "layer");
  if (!raw) return 0;
  auto layer = wholeI32(*raw);
  if (!layer) return std::unexpected(PlatformError::InvalidWebViewOptions);
  return *layer;
}

std::expected<std::optional<std::int32_t>, PlatformError> readViewLayer(std::string_view payload) noexcept {
  using Answer = std::expected<std::optional<std::int32_t>, PlatformError>;
  auto raw = findJsonField(payload, "layer");
  // The in_place form builds a success that holds an empty optional, which keeps "no layer given"
  // distinct from the error case below.
  if (!raw) return Answer(std::in_place, std::nullopt);
  auto layer = wholeI32(*raw);
  if (!layer) return std::unexpected(PlatformError::InvalidViewOptions);
  return Answer(std::in_place, *layer);
}

bool originInList(const TextList& list, std::string_view origin) noexcept {
  for (std::size_t i = 0; i < list.count; ++i)
    if (list.items[i] == "*" || list.items[i] == origin) return true;
  return false;
}

std::expected<std::string_view, PlatformError> webUrlOrigin(std::string_view url) noexcept {
  // Must come before the "://" search, since a URL such as about:blank has no "://" and would be
  // refused there.
  if (url.size() >= 6 && url.substr(0, 6) == "about:") return std::string_view("about://local");
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme + 3 >= url.size())
    return std::unexpected(PlatformError::InvalidWebViewOptions);
  std::size_t end = url.find_first_of("/?#", scheme + 3);
  if (end == std::string_view::npos) end = url.size();
  if (end == scheme + 3 || end > kMaxWebOriginBytes) return std::unexpected(PlatformError::InvalidWebViewOptions);
  return url.substr(0, end);
}

// The shorter overloads only add null hooks and pass the call on, so the four-argument form holds
// the checks for all three.
PlatformError admitWebViewUrl(const TextList& trusted, std::string_view url) noexcept {
  return admitWebViewUrl(nullptr, trusted, url);
}

PlatformError admitWebViewUrl(ExtensionHook authorization, const TextList& trusted, std::string_view url) noexcept {
  return admitWebViewUrl(nullptr, authorization, trusted, url);
}

namespace {
// Declared ahead because admitWebViewUrl needs it before the request and answer types it is built
// from are defined. Both unnamed namespace blocks are the same namespace within this source file,
// so the later definition matches.
std::expected<std::string_view, PlatformError> originByHook(ExtensionHook hook, std::string_view url) noexcept;
}  // namespace

PlatformError admitWebViewUrl(ExtensionHook descriptor, ExtensionHook authorization, const TextList& trusted,
                              std::string_view url) noexcept {
  // The order decides which error is reported when several apply. It also means the hook is never
  // called with an empty or oversized URL.
  if (url.empty()) return PlatformError::MissingWebViewUrl;
  if (url.size() > kMaxUrlBytes) return PlatformError::WebViewUrlTooLarge;
  auto origin = descriptor != nullptr ? originByHook(descriptor, url) : webUrlOrigin(url);
  if (!origin) return origin.error();
  return admitWebViewOrigin(authorization, trusted, *origin) ? PlatformError::Success : PlatformError::NavigationDenied;
}

namespace {

constexpr std::size_t kDescriptorRequestBytes = 96;

// Holds the raw answer, uninitialised until callCompiledHook has filled it, so the accessors are
// meant for use after that call. The 8-byte values are read with memcpy because a byte array
// promises no alignment for a double or a 64-bit integer.
struct DescriptorAnswer {
  std::uint8_t bytes[64];
  std::uint32_t status() const noexcept { return get32(bytes + 8); }
  std::uint32_t presence() const noexcept { return get32(bytes + 12); }
  double f64(std::size_t at) const noexcept {
    double v;
    std::memcpy(&v, bytes + at, 8);
    return v;
  }
  std::uint64_t u64(std::size_t at) const noexcept {
    std::uint64_t v;
    std::memcpy(&v, bytes + at, 8);
    return v;
  }
};

// The array starts zeroed, which gives fields a caller does not set the zero the protocol asks
// for. The 64 bytes behind the fixed part hold enumeration text only; other kinds send just the
// first 96.
struct DescriptorRequest {
  std::uint8_t bytes[kDescriptorRequestBytes + 64] = {};
  explicit DescriptorRequest(std::uint8_t kind) noexcept {
    put16(bytes, kBridgeDescriptorOperation);
    bytes[2] = kind;
  }
  void f64(std::size_t at, double v) noexcept { std::memcpy(bytes + at, &v, 8); }
};

// 7 is not a valid status, so an answer carrying it is rejected before statusError sees it.
bool knownStatus(std::uint32_t s) noexcept { return s <= 6 || s == 8; }

// Sends one request and validates the reply for kinds 0 to 4; an empty string from the lambda
// means the answer is accepted. Refusals are not treated as broken answers for kinds 2 to 4: a
// known non-zero status passes here and the caller maps it to an error. Kind 5 goes through
// originByHook, which needs a larger buffer and other checks.
DescriptorAnswer askDescriptor(ExtensionHook hook, const DescriptorRequest& r, std::size_t length) noexcept {
  // Taken from the request itself, so the echo check and the per-kind rules cannot disagree with
  // what was sent.
  const std::uint32_t kind = r.bytes[2];
  DescriptorAnswer a;
  callCompiledHook(hook, r.bytes, length, a.bytes, exactAnswer("invalid compiled bridge descriptor header"),
                   [kind](CompiledAnswerView v) -> std::string_view {
                     if (v.u32(0) != 1 || v.u32(4) != kind) return "invalid compiled bridge descriptor header";
                     if (!knownStatus(v.u32(8))) return "invalid compiled bridge descriptor status";
                     if (kind == 0 && v.u32(8) != 0) return "invalid compiled bridge choice";
                     if (kind == 1 && v.u32(8) != 0 && v.u32(8) != 5 && v.u32(8) != 8)
                       return "invalid compiled GPU descriptor";
                     if ((kind == 3 || kind == 4) && v.u32(12) > 1) return "invalid compiled bridge frame presence";
                     return "";
                   });
  return a;
}

PlatformError statusError(std::uint32_t status) noexcept {
  constexpr PlatformError kErrors[9] = {PlatformError::Success,
                                        PlatformError::InvalidWebViewWindowId,
                                        PlatformError::CrossWindowWebViewDenied,
                                        PlatformError::InvalidViewWindowId,
                                        PlatformError::CrossWindowViewDenied,
                                        PlatformError::InvalidViewOptions,
                                        PlatformError::InvalidWebViewOptions,
                                        PlatformError::InvalidViewOptions,
                                        PlatformError::UnsupportedViewKind};
  // The table is indexed by status, and its slot 7 keeps UnsupportedViewKind at index 8. The clamp
  // keeps the index inside the nine entries.
  return kErrors[std::min<std::uint32_t>(status, 8)];
}

// Sends presence and validity as separate flags so the hook can tell three cases apart: absent (0,
// 0), present but unreadable (1, 0) and readable (1, 1). With caller 3 and id 4 it sends 1, 1, 3
// and 4.
std::expected<std::uint64_t, PlatformError> windowIdByHook(ExtensionHook hook, std::string_view payload,
                                                           std::uint64_t caller, bool webView) noexcept {
  DescriptorRequest r(2);
  r.bytes[3] = webView ? 1 : 0;
  r.bytes[4] = findJsonField(payload, "windowId").has_value() ? 1 : 0;
  const std::optional<std::uint64_t> value = readWindowIdValue(payload, "windowId");
  r.bytes[5] = value ? 1 : 0;
  put64(r.bytes + 16, caller);
  put64(r.bytes + 24, value.value_or(0));
  const DescriptorAnswer a = askDescriptor(hook, r, kDescriptorRequestBytes);
  if (a.status() != 0) return std::unexpected(statusError(a.status()));
  // The hook can refuse but cannot redirect: an accepted answer has to name the calling window.
  requireCompiled(a.u64(16) == caller, "invalid compiled bridge window owner");
  return caller;
}

// The frame's facts as the readers find them; the hook answers the frame.
std::expected<std::optional<Rect>, PlatformError> frameByHook(ExtensionHook hook, std::string_view payload,
                                                              bool webView, bool required) noexcept {
  DescriptorRequest r(3);
  const std::optional<std::string_view> frame = findJsonField(payload, "frame");
  // For a view without "frame" the source is empty, so the four members read as absent. For a web
  // view the members may stand in the payload, as in the local reader.
  const std::string_view source = frame.value_or(webView ? payload : std::string_view());
  const std::optional<float> members[4] = {frameMember(source, "width"), frameMember(source, "height"),
                                           frameMember(source, "x"), frameMember(source, "y")};
  r.bytes[3] = webView ? 1 : 0;
  r.bytes[4] = required ? 1 : 0;
  r.bytes[5] = frame ? 1 : 0;
  // The flags follow the order width, height, x, y, while the values below go out as x, y, width,
  // height. Changing one order without the other would pair a flag with the wrong value.
  for (int k = 0; k < 4; ++k) r.bytes[6 + k] = members[k] ? 1 : 0;
  r.f64(16, members[2].value_or(0.0f));
  r.f64(24, members[3].value_or(0.0f));
  r.f64(32, members[0].value_or(0.0f));
  r.f64(40, members[1].value_or(0.0f));
  const DescriptorAnswer a = askDescriptor(hook, r, kDescriptorRequestBytes);
  if (a.status() != 0) return std::unexpected(statusError(a.status()));
  if (a.presence() == 0) {
    // An accepted web view answer must carry a frame; readWebViewFrame relies on this when it
    // dereferences the optional.
    requireCompiled(!webView, "missing compiled WebView frame");
    return std::optional<Rect>();
  }
  return std::optional<Rect>(Rect{static_cast<float>(a.f64(16)), static_cast<float>(a.f64(24)),
                                  static_cast<float>(a.f64(32)), static_cast<float>(a.f64(40))});
}

// Only the parse is done here; whether the number is whole and in range is left to the hook. A
// layer of 2.5 is thus sent as parsed with the value 2.5, where the local reader would refuse it.
std::expected<std::optional<std::int32_t>, PlatformError> layerByHook(ExtensionHook hook, std::string_view payload,
                                                                      bool webView) noexcept {
  DescriptorRequest r(4);
  const std::optional<std::string_view> raw = findJsonField(payload, "layer");
  double parsed = 0;
  bool parsedOk = false;
  if (raw && !raw->empty()) {
    auto p = std::from_chars(raw->data(), raw->data() + raw->size(), parsed);
    parsedOk = p.ec == std::errc() && p.ptr == raw->data() + raw->size();
  }
  r.bytes[3] = webView ? 1 : 0;
  r.bytes[4] = raw ? 1 : 0;
  r.bytes[5] = parsedOk ? 1 : 0;
  // A parse that stops part-way may already have stored a number, so parsed is sent only when the
  // whole token was read.
  r.f64(16, parsedOk ? parsed : 0.0);
  const DescriptorAnswer a = askDescriptor(hook, r, kDescriptorRequestBytes);
  if (a.status() != 0) return std::unexpected(statusError(a.status()));
  if (a.presence() == 0) {
    requireCompiled(!webView, "missing compiled WebView layer");
    return std::expected<std::optional<std::int32_t>, PlatformError>(std::in_place, std::nullopt);
  }
  const double v = a.f64(16);
  // The answer is checked again before the cast, which is undefined for a double outside the
  // 32-bit range.
  requireCompiled(std::isfinite(v) && v == std::floor(v) && v >= -2147483648.0 && v <= 2147483647.0,
                  "invalid compiled bridge layer");
  return std::optional<std::int32_t>(static_cast<std::int32_t>(v));
}

}  // namespace

std::expected<std::uint64_t, PlatformError> checkWebViewWindowId(ExtensionHook hook, std::string_view payload,
                                                                 std::uint64_t callingWindow) noexcept {
  if (hook == nullptr) return checkWebViewWindowId(payload, callingWindow);
  return windowIdByHook(hook, payload, callingWindow, true);
}

std::expected<std::uint64_t, PlatformError> checkViewWindowId(ExtensionHook hook, std::string_view payload,
                                                              std::uint64_t callingWindow) noexcept {
  if (hook == nullptr) return checkViewWindowId(payload, callingWindow);
  return windowIdByHook(hook, payload, callingWindow, false);
}

std::expected<Rect, PlatformError> readWebViewFrame(ExtensionHook hook, std::string_view payload) noexcept {
  if (hook == nullptr) return readWebViewFrame(payload);
  // Passes required as true because a web view must have a frame, wherever its members stand in
  // the payload.
  auto f = frameByHook(hook, payload, true, true);
  if (!f) return std::unexpected(f.error());
  // The first star opens the expected, the second the optional. The optional is set here, since
  // frameByHook does not return an empty one for a web view.
  return **f;
}

std::expected<std::optional<Rect>, PlatformError> readViewFrame(ExtensionHook hook, std::string_view payload,
                                                                bool required) noexcept {
  if (hook == nullptr) return readViewFrame(payload, required);
  return frameByHook(hook, payload, false, required);
}

std::expected<std::int32_t, PlatformError> readWebViewLayer(ExtensionHook hook, std::string_view payload) noexcept {
  if (hook == nullptr) return readWebViewLayer(payload);
  auto l = layerByHook(hook, payload, true);
  if (!l) return std::unexpected(l.error());
  // The optional is set for the same reason as in readWebViewFrame: layerByHook stops on an
  // accepted web view answer without a layer.
  return **l;
}

std::expected<std::optional<std::int32_t>, PlatformError> readViewLayer(ExtensionHook hook,
                                                                        std::string_view payload) noexcept {
  if (hook == nullptr) return readViewLayer(payload);
  return layerByHook(hook, payload, false);
}

std::optional<std::uint32_t> askDescriptorEnumeration(ExtensionHook hook, std::uint8_t enumeration,
                                                      std::string_view text, std::uint32_t size) noexcept {
  DescriptorRequest r(0);
  r.bytes[3] = enumeration;
  // The full length goes out even when the text is cut, so the hook can recognise a longer text.
  // For 70 bytes it sends the length 70, 64 bytes of text and a 160-byte request.
  put64(r.bytes + 8, text.size());
  const std::size_t copied = std::min<std::size_t>(text.size(), 64);
  // Skipped for empty text, whose data pointer may be null; memcpy does not allow a null pointer
  // even for zero bytes.
  if (copied != 0) std::memcpy(r.bytes + kDescriptorRequestBytes, text.data(), copied);
  const DescriptorAnswer a = askDescriptor(hook, r, kDescriptorRequestBytes + copied);
  const std::uint32_t ordinal = get32(a.bytes + 16);
  // Ordinals are one-based, so size itself is valid: with size 4, ordinal 4 gives value 3 and
  // ordinal 5 is rejected. The status needs no look here, as askDescriptor accepts only 0 for this
  // kind.
  requireCompiled(ordinal <= size, "invalid compiled bridge enum ordinal");
  if (ordinal == 0) return std::nullopt;
  return ordinal - 1;
}

std::uint32_t askGpuDescriptor(ExtensionHook hook, std::uint8_t setting, const std::uint32_t (&ordinals)[5]) noexcept {
  DescriptorRequest r(1);
  r.bytes[3] = setting;
  // Puts the five ordinals at offsets 16, 20, 24, 28 and 32.
  for (int k = 0; k < 5; ++k) put32(r.bytes + 16 + 4 * k, ordinals[k]);
  return askDescriptor(hook, r, kDescriptorRequestBytes).status();
}

namespace {

// Streams the URL until the hook settles on an origin, which may happen before the last piece. A
// 600-byte URL goes out as 256, 256 and 88 bytes at offsets 0, 256 and 512. The hook's progress
// travels in the continuation word, sent back unchanged with the next piece.
std::expected<std::string_view, PlatformError> originByHook(ExtensionHook hook, std::string_view url) noexcept {
  constexpr std::size_t kPiece = 256;
  std::uint32_t continuation = 0;
  std::size_t offset = 0;
  while (true) {
    const std::size_t piece = std::min(kPiece, url.size() - offset);
    // True for the piece that reaches the end exactly, so a 512-byte URL takes two pieces and no
    // empty third one.
    const bool last = offset + piece == url.size();
    DescriptorRequest r(5);
    r.bytes[3] = last ? 1 : 0;
    put32(r.bytes + 4, continuation);
    put64(r.bytes + 8, url.size());
    put64(r.bytes + 16, offset);
    put32(r.bytes + 24, static_cast<std::uint32_t>(piece));
    // Sent with each piece, so the start of the URL stays available when a later piece is being
    // handled.
    std::memcpy(r.bytes + 32, url.data(), std::min<std::size_t>(url.size(), 6));
    static_assert(sizeof r.bytes >= kDescriptorRequestBytes + 64);
    // A separate buffer is needed because a 256-byte piece does not fit behind the header in
    // DescriptorRequest; only the 96 header bytes are copied over.
    std::uint8_t request[kDescriptorRequestBytes + kPiece];
    std::memcpy(request, r.bytes, kDescriptorRequestBytes);
    if (piece != 0) std::memcpy(request + kDescriptorRequestBytes, url.data() + offset, piece);
    DescriptorAnswer a;
    const std::size_t urlSize = url.size();
    callCompiledHook(hook, request, kDescriptorRequestBytes + piece, a.bytes,
                     exactAnswer("invalid compiled bridge descriptor header"),
                     [last, urlSize](CompiledAnswerView v) -> std::string_view {
                       if (v.u32(0) != 1 || v.u32(4) != 5) return "invalid compiled bridge descriptor header";
                       if (!knownStatus(v.u32(8))) return "invalid compiled bridge descriptor status";
                       // Refusing status 2 on the last piece is what guarantees that the loop ends
                       // and offset stays within the URL.
                       if (v.u32(12) > 4 || (v.u32(8) == 2 && last)) return "invalid compiled origin continuation";
                       if (v.u32(8) != 0) return "";
                       if (v.u32(20) > 1) return "invalid compiled origin kind";
                       // Both limits apply because the length is used to slice the URL below. The
                       // check is skipped for refusals and for kind 1, where that length is not
                       // read.
                       if (v.u32(20) == 0 && (v.u32(16) > urlSize || v.u32(16) > kMaxWebOriginBytes))
                         return "invalid compiled origin borrowed extent";
                       return "";
                     });
    const std::uint32_t status = a.status();
    continuation = a.presence();
    // For this kind 2 means "send the next piece", so it must be handled before statusError, which
    // would map it to CrossWindowWebViewDenied.
    if (status == 2) {
      offset += piece;
      continue;
    }
    if (status != 0) return std::unexpected(statusError(status));
    if (get32(a.bytes + 20) == 1) return std::string_view("about://local");
    return url.substr(0, get32(a.bytes + 16));
  }
}

}  // namespace

}  // namespace ui::bridge
