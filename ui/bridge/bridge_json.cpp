/*
 * Reads and writes the bridge's JSON without building a tree: a cursor moves over the bytes, and a
 * result is a range of the input or bytes in a caller's buffer. The readers share one Skipper,
 * strict for the request envelope and wide for payloads and handler results. parseBridgeRequest
 * cuts out the payload as raw text, and each field reader scans the payload it is given again from
 * the start. The writers go through BridgeWriter, whose failed flag stays set until reset, so a
 * run of puts needs only one check at its end. Reply writers reset the writer first, so a returned
 * reply lasts only until the writer's next use.
 */
#include "ui/bridge/bridge_json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ui/runtime/float_text.h"
#include "platform/codec/hex_digit.h"

namespace ui::bridge {
namespace {

// Eight entries, one for each value of three bits, so that the masked index in bridgeErrorCodeText
// cannot leave the table. The order must follow the numbers of BridgeErrorCode.
constexpr std::string_view kCodeTexts[8] = {"invalid_request",   "unknown_command", "permission_denied",
                                            "handler_failed",    "payload_too_large", "internal_error",
                                            "internal_error",    "internal_error"};

bool isEnvelopeSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isWideSpace(char c) noexcept { return isEnvelopeSpace(c) || c == '\v' || c == '\f'; }

// The shared value skipper; wide selects the whitespace set of skipJsonValue.
class Skipper {
 public:
  // Keeps a view, not a copy, so the text must outlive the skipper. The wide flag also loosens the
  // escape check in string(), not only the whitespace.
  Skipper(std::string_view text, bool wide) noexcept : text_(text), wide_(wide) {}

  // Moves pos from the first byte of a value to just past it. depth is the number of containers
  // already open around the value. After a false return pos may stand anywhere in the value, so
  // callers give up instead of trying again from it.
  bool value(std::size_t& pos, std::size_t depth) noexcept {
    if (pos >= text_.size()) return false;
    char c = text_[pos];
    if (c == '"') return string(pos);
    if (c == '{' || c == '[') return container(pos, depth + 1);
    return scalar(pos);
  }
  void spaces(std::size_t& pos) const noexcept {
    while (pos < text_.size() && (wide_ ? isWideSpace(text_[pos]) : isEnvelopeSpace(text_[pos]))) ++pos;
  }
  // Expects pos on the opening quote, which it steps over unchecked; each caller has looked at
  // that byte first. On success pos is just past the closing quote, which is what the range
  // arithmetic in findJsonField counts on.
  bool string(std::size_t& pos) noexcept {
    ++pos;  // the opening quote
    while (pos < text_.size()) {
      pos = plainRun(pos);
      if (pos >= text_.size()) break;
      auto c = static_cast<unsigned char>(text_[pos]);
      if (c == '"') {
        ++pos;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        // Both bytes are passed together so that an escaped quote does not end the string: in
        // "a\"b" the scan goes from the backslash straight to b. The bound check keeps pos from
        // passing the end of the text.
        if (wide_) {
          if (pos + 1 >= text_.size()) return false;
          pos += 2;
        } else if (!escape(pos)) {
          return false;
        }
        continue;
      }
      // plainRun stops at the start of a word that holds a mark, up to seven bytes before the mark
      // itself, and near the end of the text it does not advance at all. Plain bytes are therefore
      // still met here and passed one at a time.
      ++pos;
    }
    return false;
  }

 private:
  // One escape of an envelope at pos (the backslash): the JSON escapes only, a \\u one with its
  // four hex digits. A lone surrogate is handed on: the readers behind take it as U+FFFD, as a
  // text the page cut inside a character must still arrive. (The wide skipper takes the byte
  // after a backslash as it is.)
  bool escape(std::size_t& pos) const noexcept {
    if (pos + 1 >= text_.size()) return false;
    const char e = text_[pos + 1];
    if (e != 'u') {
      if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') return false;
      pos += 2;
      return true;
    }
    // Six bytes are needed: the backslash, the u and four digits. With the backslash at 10 the
    // digits are at 12 to 15, so the text must be at least 16 long.
    if (pos + 6 > text_.size()) return false;
    for (std::size_t i = pos + 2; i < pos + 6; ++i)
      if (platform::codec::hexValue(text_[i]) < 0) return false;
    pos += 6;
    return true;
  }
  // The first position from pos on whose word of eight bytes holds a quote, a backslash or a
  // byte below 0x20 (the bytes a string's scan must look at); the last seven bytes of the text
  // are left to the bytewise scan. The first 32 bytes go a word at a time, so a short string (a
  // key, a word) costs what it did; a string that goes on past them is passed over 32 bytes at a
  // time, and the word that holds what stopped the block is found as before. A snapshot chunk's
  // base64 text of 350 KB, which the router checks in every chunk's reply, is passed over some
  // ten times faster than byte by byte.
  std::size_t plainRun(std::size_t pos) const noexcept {
    const char* data = text_.data();
    const std::size_t size = text_.size();
    // The bound pos + 8 <= size comes before the load, so a word is never read past the end of the
    // text.
    for (int words = 0; words < 4 && pos + 8 <= size; ++words, pos += 8)
      if (wordHoldsMark(data + pos)) return pos;
#if defined(__SSE2__)
    // SSE2 is part of every x86-64 CPU. A byte below 0x20 is one whose top three bits are clear.
    const __m128i quotes = _mm_set1_epi8('"');
    const __m128i backslashes = _mm_set1_epi8('\\');
    const __m128i top3 = _mm_set1_epi8(static_cast<char>(0xE0));
    const __m128i zero = _mm_setzero_si128();
    // Gives 0xFF in each byte position that holds a mark and 0 elsewhere. For the third test, 0x1F
    // & 0xE0 is 0 and counts, while 0x20 & 0xE0 is 0x20 and does not; the bytes of a UTF-8
    // character from 0x80 up keep their top bit and pass as plain.
    auto marks = [&](const char* at) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quotes), _mm_cmpeq_epi8(v, backslashes)),
                          _mm_cmpeq_epi8(_mm_and_si128(v, top3), zero));
    };
    // Two loads of 16 bytes are merged into one test. A block with a mark is not passed, so pos
    // stays at its start and the word loop below narrows the place down.
    while (pos + 32 <= size && _mm_movemask_epi8(_mm_or_si128(marks(data + pos), marks(data + pos + 16))) == 0)
      pos += 32;
#endif
    while (pos + 8 <= size && !wordHoldsMark(data + pos)) pos += 8;
    // Either a word with a mark starts here or fewer than eight bytes are left; string() handles
    // both by looking at the single byte.
    return pos;
  }
  // Whether the eight bytes at `at` hold a quote, a backslash or a byte below 0x20: a byte is zero
  // in quote or backslash, or below 0x20 in word, when its high bit is set in `found`.
  static bool wordHoldsMark(const char* at) noexcept {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHighs = 0x8080808080808080ull;
    std::uint64_t word;
    // A copy instead of a pointer cast, since `at` may have any alignment. Byte order does not
    // matter, because only the presence of a mark is asked for, not its place.
    std::memcpy(&word, at, 8);
    // XOR turns a matching byte into zero. Subtracting one from zero borrows into the high bit,
    // and the inverted operand keeps that bit only where the byte's own high bit was clear.
    const std::uint64_t quote = word ^ (kOnes * '"');
    const std::uint64_t backslash = word ^ (kOnes * '\\');
    // Worked for the last term: 0x1F - 0x20 gives 0xFF, and the high bit of ~0x1F is set, so it
    // counts. 0xC3 - 0x20 gives 0xA3, but ~0xC3 is 0x3C with the high bit clear, so it does not. A
    // borrow can mark a neighbour wrongly only when a lower byte is a real mark, so the yes or no
    // answer stays exact.
    const std::uint64_t found =
        (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((word - kOnes * 0x20) & ~word)) & kHighs;
    return found != 0;
  }
  // Expects pos on the opening bracket. depth already counts this container, so 512 nested arrays
  // pass and the 513th is refused before its contents are read; this bounds the recursion between
  // value() and container().
  bool container(std::size_t& pos, std::size_t depth) noexcept {
    if (depth > kMaxJsonDepth) return false;
    const bool object = text_[pos] == '{';
    const char closer = object ? '}' : ']';
    ++pos;
    spaces(pos);
    // The empty container is settled before the loop, so that inside the loop a member or element
    // is required each time. That is what refuses a trailing comma: in [1,] the closer is read as
    // a scalar with an empty token, and in {"a":1,} a quote is missing.
    if (pos < text_.size() && text_[pos] == closer) {
      ++pos;
      return true;
    }
    while (true) {
      if (object) {
        // The quote must be checked before string() is called, as string() skips its first byte
        // without looking at it.
        if (pos >= text_.size() || text_[pos] != '"' || !string(pos)) return false;
        spaces(pos);
        if (pos >= text_.size() || text_[pos] != ':') return false;
        ++pos;
        spaces(pos);
      }
      // depth goes on unchanged, because value() adds the one for a nested container itself.
      if (!value(pos, depth)) return false;
      spaces(pos);
      if (pos >= text_.size()) return false;
      if (text_[pos] == ',') {
        ++pos;
        spaces(pos);
        continue;
      }
      if (text_[pos] == closer) {
        ++pos;
        return true;
      }
      return false;
    }
  }
  // Takes the whole run up to a separator as one token and then judges it, so that junk stuck to a
  // literal is refused: truex is compared as a whole, not as true with something after it. pos
  // moves only on success.
  bool scalar(std::size_t& pos) noexcept {
    std::size_t end = pos;
    while (end < text_.size()) {
      char c = text_[end];
      if (isEnvelopeSpace(c) || c == ',' || c == ']' || c == '}') break;
      ++end;
    }
    std::string_view token = text_.substr(pos, end - pos);
    // Reached when a value is missing, as before the comma in [,1].
    if (token.empty()) return false;
    if (token == "true" || token == "null" || token == "false" || isJsonNumber(token)) {
      pos = end;
      return true;
    }
    return false;
  }
  // RFC 8259 numbers only: the forms a float parser also takes (inf, nan, +1, hex) are refused.
  static bool isJsonNumber(std::string_view t) noexcept {
    // i runs through sign, integer part, fraction and exponent in that order, and the token is a
    // number only if i ends at its last byte. For -0.5e+3 the parts are "-", "0", ".5" and "e+3".
    std::size_t i = 0;
    auto digits = [&] {
      std::size_t start = i;
      while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
      // At least one digit is required, which is what refuses "-", "1." and "1e".
      return i > start;
    };
    if (i < t.size() && t[i] == '-') ++i;
    // A leading zero stands alone: for 01 the scan stops at index 1, finds no point or exponent,
    // and the final length check fails.
    if (i < t.size() && t[i] == '0') {
      ++i;
    } else if (!digits()) {
      return false;
    }
    if (i < t.size() && t[i] == '.') {
      ++i;
      if (!digits()) return false;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
      ++i;
      if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
      if (!digits()) return false;
    }
    return i == t.size();
  }

  std::string_view text_;
  bool wide_;
};

// A plain envelope string (no escapes, no control bytes); answers the range between the quotes.
bool envelopeString(std::string_view text, std::size_t& pos, std::string_view* out) noexcept {
  if (pos >= text.size() || text[pos] != '"') return false;
  std::size_t start = ++pos;
  while (pos < text.size()) {
    auto c = static_cast<unsigned char>(text[pos]);
    if (c == '"') {
      *out = text.substr(start, pos - start);
      ++pos;
      return true;
    }
    if (c == '\\' || c < 0x20) return false;
    ++pos;
  }
  return false;
}

bool validId(std::string_view id) noexcept {
  // The limit counts bytes, not characters.
  return !id.empty() && id.size() <= kMaxBridgeIdBytes;  // quotes and backslashes cannot reach here
}

bool validCommand(std::string_view command) noexcept {
  if (command.empty() || command.size() > kMaxBridgeCommandBytes) return false;
  for (char ch : command) {
    auto c = static_cast<unsigned char>(ch);
    // Refuses space and all control bytes below it along with the three marks; 0x7F and bytes from
    // 0x80 up are accepted.
    if (c <= 0x20 || c == '"' || c == '/' || c == '\\') return false;
  }
  return true;
}

// Copies plain stretches in one put each and breaks them only at a byte that needs an escape. For
// a"b it puts the opening quote, a, the escaped quote, b and the closing quote.
PlatformError writeString(BridgeWriter& out, std::string_view bytes, bool escapeDelete) noexcept {
  static constexpr char kHex[] = "0123456789abcdef";
  if (out.put('"') != PlatformError::Success) return PlatformError::NoSpaceLeft;
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && !(escapeDelete && c == 0x7F)) continue;
    if (out.put(bytes.substr(run, i - run)) != PlatformError::Success) return PlatformError::NoSpaceLeft;
    // The escaped byte itself must not be copied, so the next plain stretch starts after it.
    run = i + 1;
    char escape[6] = {'\\', 0, 0, 0, 0, 0};
    std::size_t n = 2;
    switch (c) {
      case '"': escape[1] = '"'; break;
      case '\\': escape[1] = '\\'; break;
      case '\n': escape[1] = 'n'; break;
      case '\r': escape[1] = 'r'; break;
      case '\t': escape[1] = 't'; break;
      default:
        escape[1] = 'u';
        escape[2] = '0';
        escape[3] = '0';
        escape[4] = kHex[c >> 4];
        escape[5] = kHex[c & 15];
        n = 6;
    }
    if (out.put(std::string_view(escape, n)) != PlatformError::Success) return PlatformError::NoSpaceLeft;
  }
  if (out.put(bytes.substr(run)) != PlatformError::Success) return PlatformError::NoSpaceLeft;
  return out.put('"');
}

// The results of the single puts can be ignored because a failed writer refuses everything after
// the first miss, so the flag at the end speaks for the whole reply. id and message must not lie
// in the writer's buffer, which is overwritten from its start.
bool writeErrorInto(BridgeWriter& out, std::string_view id, BridgeErrorCode code, std::string_view message) noexcept {
  out.reset();
  out.put("{\"id\":");
  writeBridgeJsonString(out, id);
  out.put(",\"ok\":false,\"error\":{\"code\":");
  writeBridgeJsonString(out, bridgeErrorCodeText(static_cast<std::uint8_t>(code)));
  out.put(",\"message\":");
  writeBridgeJsonString(out, message);
  out.put("}}");
  return !out.failed;
}

// A reply that did not fit: the NoSpaceLeft error reply, which fits any sane buffer; the id is
// dropped when even that does not fit, and only then is the text empty.
std::string_view overflowReply(BridgeWriter& out, std::string_view id) noexcept {
  // The fixed part of this reply with an empty id is 102 bytes, so an id of 64 plain bytes needs
  // 166. Each try starts with a reset, so nothing of the reply that overflowed remains.
  if (writeErrorInto(out, id, BridgeErrorCode::internal_error, bridgeErrorMessage(PlatformError::NoSpaceLeft)))
    return out.text();
  if (writeErrorInto(out, "", BridgeErrorCode::internal_error, bridgeErrorMessage(PlatformError::NoSpaceLeft)))
    return out.text();
  // Clears the piece of the last try, so that out.text() does not show half a reply either.
  out.reset();
  return {};
}

// One row gives both the reply code and the message of an error, so the two cannot drift apart.
// The messages are literals or constants, so views of them stay valid for the whole run.
struct MessageRow {
  PlatformError error;
  BridgeErrorCode code;
  std::string_view message;
};

// Adds the two enum qualifiers, and is undefined after the table so that the short name does not
// reach other code.
#define ROW(name, code, text) {PlatformError::name, BridgeErrorCode::code, text}
constexpr MessageRow kMessages[] = {
    ROW(NoSpaceLeft, internal_error, "Native response buffer is too small"),
    ROW(CreateFailed, internal_error, "Native view creation failed"),
    ROW(UnsupportedWindowTransparency, invalid_request, "This backend cannot make window content transparent"),
    ROW(WindowNotFound, invalid_request, "Window was not found"),
    ROW(ViewNotFound, invalid_request, "View was not found"),
    ROW(InvalidCommand, invalid_request, "Command name is invalid"),
    ROW(InvalidViewOptions, invalid_request, "View options are invalid"),
    ROW(ViewLabelTooLarge, invalid_request, "View label is too large"),
    ROW(ViewRoleTooLarge, invalid_request, "View role is too large"),
    ROW(ViewAccessibilityLabelTooLarge, invalid_request, "View accessibility label is too large"),
    ROW(ViewTextTooLarge, invalid_request, "View text is too large"),
    ROW(UnsupportedViewKind, invalid_request, "This backend does not support this native view kind yet"),
    ROW(InvalidWindowOptions, invalid_request, "Window options are invalid"),
    ROW(InvalidWebViewOptions, invalid_request, "WebView options are invalid"),
    ROW(WebViewLabelTooLarge, invalid_request, "WebView label is too large"),
    ROW(ReservedWebViewLabel, invalid_request, "WebView label \"main\" is reserved for the startup WebView"),
    ROW(DuplicateWidgetId, internal_error, "Canvas widget id already exists"),
    ROW(WidgetSemanticsListFull, internal_error, "Canvas widget semantics limit reached"),
    ROW(UnsupportedService, invalid_request, "Native service is not available on this platform"),
    ROW(WindowLimitReached, invalid_request, "Window limit reached"),
    ROW(WindowSourceTooLarge, invalid_request, "Window source is too large"),
    ROW(UnsupportedViewFocus, invalid_request, "This backend does not support focusing this native view yet"),
    ROW(WidgetTextTooLarge, internal_error, "Canvas widget text is too large"),
    ROW(InvalidRevealPath, invalid_request, "Reveal path is invalid"),
    ROW(RevealPathTooLarge, invalid_request, "Reveal path is too large"),
    ROW(InvalidRecentDocumentPath, invalid_request, "Recent document path is invalid"),
    ROW(RecentDocumentPathTooLarge, invalid_request, "Recent document path is too large"),
    ROW(InvalidDialogOptions, invalid_request, "Dialog options are invalid"),
    ROW(DialogFieldTooLarge, invalid_request, "Dialog field is too large"),
    ROW(InvalidNotificationOptions, invalid_request, "Notification options are invalid"),
    ROW(NotificationFieldTooLarge, invalid_request, "Notification field is too large"),
    ROW(InvalidClipboardOptions, invalid_request, "Clipboard options are invalid"),
    ROW(ClipboardFieldTooLarge, invalid_request, "Clipboard field is too large"),
    ROW(WebViewLayerNotBuilt, invalid_request, kWebViewLayerNotBuiltMessage),
    ROW(InvalidExternalUrl, invalid_request, "External URL is invalid"),
    ROW(DuplicateWindowLabel, invalid_request, "Window id or label already exists"),
    ROW(MissingWindowSource, invalid_request, "Window source is missing"),
    ROW(MissingWebViewUrl, invalid_request, "WebView URL is missing"),
    ROW(InvalidWebViewWindowId, invalid_request, "windowId must be a non-negative integer"),
    ROW(CrossWindowWebViewDenied, invalid_request, "WebView windowId must match the calling window"),
    ROW(WebViewNotFound, invalid_request, "WebView was not found"),
    ROW(WebViewLimitReached, invalid_request, "WebView limit reached"),
    ROW(DuplicateWebViewLabel, invalid_request, "WebView label already exists"),
    ROW(WebViewUrlTooLarge, invalid_request, "WebView URL is too large"),
    ROW(UnsupportedChildWebViews, invalid_request, "This backend does not support child WebViews yet"),
    ROW(UnsupportedWebViewBridge, invalid_request, "This backend does not support bridge-enabled child WebViews yet"),
    ROW(UnsupportedMainWebViewFrame, invalid_request, "This backend does not support resizing the main WebView yet"),
    ROW(UnsupportedMainWebViewZoom, invalid_request, "This backend does not support zooming the main WebView yet"),
    ROW(UnsupportedMainWebViewLayer, invalid_request, "This backend does not support changing the main WebView layer"),
    ROW(NavigationDenied, invalid_request, "URL is not allowed by navigation policy"),
    ROW(ExternalUrlTooLarge, invalid_request, "External URL is too large"),
    ROW(InvalidCredentialOptions, invalid_request, "Credential options are invalid"),
    ROW(CredentialFieldTooLarge, invalid_request, "Credential field is too large"),
    ROW(CredentialNotFound, internal_error, "Credential was not found"),
    ROW(InvalidTrayOptions, invalid_request, "Tray options are invalid"),
    ROW(TrayFieldTooLarge, invalid_request, "Tray field is too large"),
    ROW(InvalidPlatformFeature, invalid_request, "Platform feature is invalid"),
    ROW(DuplicateWindowId, invalid_request, "Window id already exists"),
    ROW(InvalidViewWindowId, invalid_request, "view windowId must be a non-negative integer"),
    ROW(CrossWindowViewDenied, invalid_request, "view windowId must match the calling window"),
    ROW(ViewLimitReached, invalid_request, "View limit reached"),
    ROW(DuplicateViewLabel, invalid_request, "View label already exists"),
    ROW(WidgetNodeLimitReached, internal_error, "Canvas widget node limit reached"),
};
#undef ROW

// A linear search in which the first matching row wins. An error with no row yields null, and the
// two callers each supply their own default.
const MessageRow* findMessage(PlatformError error) noexcept {
  for (const MessageRow& row : kMessages)
    if (row.error == error) return &row;
  return nullptr;
}

using platform::codec::hexValue;

}  // namespace

// The mask makes any byte a legal index: 9 & 7 is 1, which reads as "unknown_command".
std::string_view bridgeErrorCodeText(std::uint8_t code) noexcept { return kCodeTexts[code & 7]; }

// The returned request holds views into text, so the message must be kept as long as the request
// is used. Members may come in any order, and unknown ones are checked as JSON and then ignored.
std::expected<BridgeRequest, PlatformError> parseBridgeRequest(std::string_view text) noexcept {
  // Size is tested before any scanning, which bounds the work for one message. Exactly 1,048,576
  // bytes is still accepted.
  if (text.size() > kMaxBridgeRequestBytes) return std::unexpected(PlatformError::PayloadTooLarge);
  const auto bad = std::unexpected(PlatformError::InvalidRequest);
  Skipper skipper(text, false);
  std::size_t pos = 0;
  skipper.spaces(pos);
  if (pos >= text.size() || text[pos] != '{') return bad;
  ++pos;
  skipper.spaces(pos);
  // Optional, so that an absent member can be told apart while parsing; an empty id or command is
  // refused later by validId and validCommand.
  std::optional<std::string_view> id, command;
  std::string_view payload = "null";
  if (pos < text.size() && text[pos] == '}') {
    ++pos;
  } else {
    while (true) {
      std::string_view name;
      if (!envelopeString(text, pos, &name)) return bad;
      skipper.spaces(pos);
      if (pos >= text.size() || text[pos] != ':') return bad;
      ++pos;
      skipper.spaces(pos);
      if (name == "id" || name == "command") {
        std::string_view value;
        // These two must be strings without escapes. A repeated member overwrites the earlier one,
        // so the last id, command or payload counts.
        if (!envelopeString(text, pos, &value)) return bad;
        (name == "id" ? id : command) = value;
      } else {
        std::size_t start = pos;
        // Depth starts at 0 here, so the envelope's own braces do not count towards the nesting
        // limit of the payload.
        if (!skipper.value(pos, 0)) return bad;
        if (name == "payload") payload = text.substr(start, pos - start);
      }
      skipper.spaces(pos);
      if (pos >= text.size()) return bad;
      if (text[pos] == ',') {
        // After a comma the loop goes back to envelopeString, which demands a quote, so a trailing
        // comma before the brace is refused.
        ++pos;
        skipper.spaces(pos);
        continue;
      }
      if (text[pos] != '}') return bad;
      ++pos;
      break;
    }
  }
  skipper.spaces(pos);
  // Only whitespace may follow the closing brace; a second value after the envelope makes the
  // whole message invalid.
  if (pos != text.size()) return bad;
  if (!id || !command || !validId(*id) || !validCommand(*command)) return bad;
  return BridgeRequest{*id, *command, payload};
}

PlatformError BridgeWriter::put(std::string_view bytes) noexcept {
  // length never exceeds capacity, so the subtraction cannot wrap, whereas length + bytes.size()
  // could. With capacity 10 and length 8, a put of 3 bytes fails, and a later put of 1 byte fails
  // too although it would fit; otherwise the text could have a hole in its middle.
  if (failed || bytes.size() > capacity - length) {
    failed = true;
    return PlatformError::NoSpaceLeft;
  }
  // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(data + length, bytes.data(), bytes.size());
  length += bytes.size();
  return PlatformError::Success;
}

PlatformError BridgeWriter::put(char byte) noexcept { return put(std::string_view(&byte, 1)); }

PlatformError BridgeWriter::putUnsigned(std::uint64_t value) noexcept {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room and its error
  // code needs no check.
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  return put(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

PlatformError BridgeWriter::putSigned(std::int64_t value) noexcept {
  // The lowest 64-bit value takes 20 characters with its sign.
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  return put(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

PlatformError BridgeWriter::putFloat(float value) noexcept {
  if (!std::isfinite(value)) return put("0");  // NaN and infinities have no JSON form
  char digits[kFloatTextCapacity];
  const std::size_t written = shortestFloatDigits(value, digits);
  // The fallback keeps a number in the place where the caller has already written a key and colon;
  // an empty value would break the JSON around it.
  if (written == 0) return put("0");
  return put(std::string_view(digits, written));
}

PlatformError BridgeWriter::putDouble(double value) noexcept {
  if (!std::isfinite(value)) return put("0");
  // Fixed notation writes every place out: the largest double has 309 digits before the point, and
  // the smallest ones need over 300 zeros after it. Both fit in 400 characters.
  char digits[400];
  auto result = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed);
  if (result.ec != std::errc()) return put("0");
  return put(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

PlatformError writeBridgeJsonString(BridgeWriter& out, std::string_view bytes) noexcept {
  return writeString(out, bytes, false);
}

PlatformError writeAutomationJsonString(BridgeWriter& out, std::string_view bytes) noexcept {
  return writeString(out, bytes, true);
}

bool skipJsonValue(std::string_view text, std::size_t* position) noexcept {
  Skipper skipper(text, true);
  std::size_t pos = *position;
  // *position is written only on success, so a caller keeps its old place after a refusal. Leading
  // whitespace is not skipped here.
  if (!skipper.value(pos, 0)) return false;
  *position = pos;
  return true;
}

bool isSingleJsonValue(std::string_view text) noexcept {
  Skipper skipper(text, true);
  std::size_t pos = 0;
  skipper.spaces(pos);
  if (!skipper.value(pos, 0)) return false;
  skipper.spaces(pos);
  // The end check is what makes it a single value: for "1 2" the cursor stops at index 2 of 3, so
  // the answer is false. Empty text has already failed in value().
  return pos == text.size();
}

std::string_view writeBridgeResult(BridgeWriter& out, std::string_view id, std::string_view result) noexcept {
  if (result.empty()) result = "null";
  // result goes into the reply unquoted, so it is checked first; text such as 1},{ would otherwise
  // change the shape of the reply around it. The check also runs before the writer is reset.
  if (!isSingleJsonValue(result))
    return writeBridgeError(out, id, BridgeErrorCode::handler_failed, "Bridge command returned invalid JSON");
  out.reset();
  out.put("{\"id\":");
  writeBridgeJsonString(out, id);
  out.put(",\"ok\":true,\"result\":");
  out.put(result);
  out.put('}');
  if (out.failed) return overflowReply(out, id);
  return out.text();
}

std::string_view writeBridgeError(BridgeWriter& out, std::string_view id, BridgeErrorCode code,
                                  std::string_view message) noexcept {
  // The fallback tries the same id again, but with the shorter fixed message, so a long message
  // can fail here and the reply still names its request.
  if (!writeErrorInto(out, id, code, message)) return overflowReply(out, id);
  return out.text();
}

std::string_view writeBridgePlatformError(BridgeWriter& out, std::string_view id, PlatformError error) noexcept {
  return writeBridgeError(out, id, bridgeErrorCode(error), bridgeErrorMessage(error));
}

BridgeErrorCode bridgeErrorCode(PlatformError error) noexcept {
  const MessageRow* row = findMessage(error);
  // The default for an error without a row; bridgeErrorMessage pairs it with a general text.
  return row ? row->code : BridgeErrorCode::internal_error;
}

std::string_view bridgeErrorMessage(PlatformError error) noexcept {
  const MessageRow* row = findMessage(error);
  return row ? row->message : "Native command failed";
}

// Unlike the envelope parser, the first member with the name wins, and the scan stops there, so
// the text after it is not checked. Nested members are not found, as skipper.value passes over a
// nested container whole. The result is a view into payload, quotes included for a string.
std::optional<std::string_view> findJsonField(std::string_view payload, std::string_view name) noexcept {
  Skipper skipper(payload, true);
  std::size_t pos = 0;
  skipper.spaces(pos);
  if (pos >= payload.size() || payload[pos] != '{') return std::nullopt;
  ++pos;
  skipper.spaces(pos);
  while (pos < payload.size() && payload[pos] == '"') {
    std::size_t nameStart = pos + 1;
    if (!skipper.string(pos)) return std::nullopt;
    // pos is one past the closing quote. In {"ab":1} nameStart is 2 and pos is 5, so the length is
    // 5 - 1 - 2 = 2.
    std::string_view memberName = payload.substr(nameStart, pos - 1 - nameStart);
    skipper.spaces(pos);
    if (pos >= payload.size() || payload[pos] != ':') return std::nullopt;
    ++pos;
    skipper.spaces(pos);
    std::size_t valueStart = pos;
    if (!skipper.value(pos, 0)) return std::nullopt;
    if (memberName == name) return payload.substr(valueStart, pos - valueStart);
    skipper.spaces(pos);
    // A closing brace ends the search here too: with no comma there are no more members, and the
    // field counts as missing.
    if (pos >= payload.size() || payload[pos] != ',') return std::nullopt;
    ++pos;
    skipper.spaces(pos);
  }
  return std::nullopt;
}

std::optional<std::string_view> readJsonStringField(std::string_view payload, std::string_view name,
                                                    JsonScratch& scratch) noexcept {
  auto raw = findJsonField(payload, name);
  if (!raw || raw->size() < 2 || raw->front() != '"' || raw->back() != '"') return std::nullopt;
  std::string_view inner = raw->substr(1, raw->size() - 2);
  // The common case costs no scratch space. The result then points into payload, otherwise into
  // scratch, so both must outlive it.
  if (inner.find('\\') == std::string_view::npos) return inner;
  // Decoding starts after what scratch already holds, so several fields can be read with the same
  // scratch and the earlier results stay valid.
  const std::size_t start = scratch.length;
  auto append = [&](char c) {
    if (scratch.length >= scratch.capacity) return false;
    scratch.data[scratch.length++] = c;
    return true;
  };
  for (std::size_t i = 0; i < inner.size(); ++i) {
    char c = inner[i];
    if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    if (c != '\\') {
      if (!append(c)) return std::nullopt;
      continue;
    }
    if (++i >= inner.size()) return std::nullopt;
    char decoded;
    switch (inner[i]) {
      case '\\': decoded = '\\'; break;
      case '"': decoded = '"'; break;
      case '/': decoded = '/'; break;
      case 'b': decoded = '\b'; break;
      case 'f': decoded = '\f'; break;
      case 'n': decoded = '\n'; break;
      case 'r': decoded = '\r'; break;
      case 't': decoded = '\t'; break;
      case 'u': {
        // i stands on the u, so the last digit is at i + 4 and must lie inside the string.
        if (i + 4 >= inner.size()) return std::nullopt;
        int code = 0;
        for (std::size_t k = 1; k <= 4; ++k) {
          int h = hexValue(inner[i + k]);
          if (h < 0) return std::nullopt;
          code = code * 16 + h;
        }
        if (code >= 0x80) return std::nullopt;
        decoded = static_cast<char>(code);
        // Leaves i on the last hex digit; the loop's own increment then moves to the next
        // character.
        i += 4;
        break;
      }
      default:
        return std::nullopt;
    }
    if (!append(decoded)) return std::nullopt;
  }
  return std::string_view(scratch.data + start, scratch.length - start);
}

std::optional<std::string_view> readJsonNumberToken(std::string_view payload, std::string_view name) noexcept {
  auto raw = findJsonField(payload, name);
  if (!raw || raw->empty()) return std::nullopt;
  // findJsonField has already checked the JSON form, so this only narrows it: 1e5 is refused for
  // its e, and strings, literals and containers for their first byte. The token is returned as
  // text, not converted.
  for (char c : *raw)
    if (!((c >= '0' && c <= '9') || c == '-' || c == '.')) return std::nullopt;
  return raw;
}

std::optional<bool> readJsonBoolField(std::string_view payload, std::string_view name) noexcept {
  auto raw = findJsonField(payload, name);
  // The raw token is compared, so the string "true" with its quotes does not count as a boolean.
  if (raw && *raw == "true") return true;
  if (raw && *raw == "false") return false;
  return std::nullopt;
}

// Leaves the object open; whoever calls this must add the closing brace.
PlatformError writeWindowIdDetailStart(BridgeWriter& out, std::uint64_t windowId) noexcept {
  out.put("{\"windowId\":");
  return out.putUnsigned(windowId);
}

PlatformError writePointDetailFields(BridgeWriter& out, float x, float y) noexcept {
  out.put(",\"x\":");
  out.putFloat(x);
  out.put(",\"y\":");
  // The last put also reports a failure of the earlier ones, since the writer stays failed.
  return out.putFloat(y);
}

PlatformError writeShortcutDetailTail(BridgeWriter& out, std::uint64_t windowId,
                                      const ShortcutModifiers& m) noexcept {
  auto flag = [&](std::string_view key, bool value) {
    out.put(key);
    out.put(value ? "true" : "false");
  };
  out.put(",\"windowId\":");
  out.putUnsigned(windowId);
  // This first key also opens the modifiers object, so it must stay the first of the five flags.
  flag(",\"modifiers\":{\"primary\":", m.primary);
  flag(",\"command\":", m.command);
  flag(",\"control\":", m.control);
  flag(",\"option\":", m.option);
  flag(",\"shift\":", m.shift);
  // Closes the modifiers object and then the outer one, which the caller must have opened with at
  // least one member in it.
  return out.put("}}");
}

}  // namespace ui::bridge
