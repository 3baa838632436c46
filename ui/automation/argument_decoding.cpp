/*
 * Turns the argument text of automation commands into typed records, each returned with a status.
 * Every decode function first tests its hook: with one set, the whole text goes through askHook
 * and the matching byHook function copies the program's fields into the record. Without one, the
 * built-in grammar splits the text at whitespace and checks the tokens with the shared number
 * parsers. A built-in refusal is an empty record with InvalidCommand, while a hook failure keeps
 * its own status. Text in a built-in record is a view into the caller's text, which must outlive
 * it. Nothing is kept between calls.
 */
#include "ui/automation/argument_decoding.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "ui/runtime/automation_program.h"

namespace ui::automation {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// The record is value-initialised, so a caller that gets an error sees zeros and empty views, not
// half of the arguments.
template <typename Record>
Decoded<Record> invalid() noexcept {
  return {Record{}, PlatformError::InvalidCommand};
}
template <typename Record>
Decoded<Record> ok(const Record& r) noexcept {
  return {r, PlatformError::Success};
}

// Up to N tokens of text; count is how many there were (N + 1 means "more than N").
template <std::size_t N>
struct Tokens {
  // Slots at or beyond count stay empty views. When count is N + 1 all N slots are filled, and the
  // surplus text is still reachable through restAfter[N - 1].
  std::string_view token[N];
  std::string_view restAfter[N];  // the trimmed text after token i
  std::size_t count = 0;
};
// Each split takes at least one character off the text, so the loop ends. For N = 2, "a b c" gives
// the tokens "a" and "b", restAfter[0] "b c", restAfter[1] "c" and count 3.
template <std::size_t N>
Tokens<N> tokenize(std::string_view text) noexcept {
  Tokens<N> t;
  std::string_view rest = trimAutomationSpace(text);
  while (auto split = splitFirstToken(rest)) {
    // The surplus token is counted but not stored, which keeps the writes inside the arrays and
    // still lets callers refuse too many tokens by looking at count. One is enough to know, so the
    // rest is not scanned.
    if (t.count == N) {
      ++t.count;
      break;
    }
    t.token[t.count] = split->token;
    t.restAfter[t.count] = split->rest;
    ++t.count;
    rest = split->rest;
  }
  return t;
}

// Zero is refused as an id. The point form of the provenance arguments relies on this, as it puts
// 0 in the id's place.
std::optional<std::uint64_t> widgetId(std::string_view token) noexcept {
  auto v = parseAutomationUnsigned(token, kU64Max);
  if (!v || *v == 0) return std::nullopt;
  return v;
}

// For sizes and scales: zero and negative numbers are refused here, infinities and NaN already by
// the parser.
std::optional<float> positive(std::string_view token) noexcept {
  auto v = parseAutomationFloat(token);
  if (!v || !(*v > 0.0f)) return std::nullopt;
  return v;
}

// Folds only the ASCII letters and does not depend on the locale. Other bytes must match exactly.
bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// What may follow an action word: nothing, anything or nothing, at least one token, or exactly two
// unsigned numbers.
enum class Payload : std::uint8_t { none, optional, required, selection };
struct ActionWord {
  // An empty alternative means the word has a single spelling.
  std::string_view word, alternative;
  Payload payload;
};
// A row's position is its WidgetActionKind value, because the decoder casts the index. Rows must
// therefore stay in the enumerators' order, and a new action needs its row at the matching place.
constexpr ActionWord kActionWords[] = {
    {"focus", "", Payload::none},
    {"press", "", Payload::none},
    {"toggle", "", Payload::none},
    {"increment", "", Payload::none},
    {"decrement", "", Payload::none},
    {"set_text", "set-text", Payload::optional},
    {"set_selection", "set-selection", Payload::selection},
    {"set_composition", "set-composition", Payload::optional},
    {"commit_composition", "commit-composition", Payload::none},
    {"cancel_composition", "cancel-composition", Payload::none},
    {"select", "", Payload::none},
    {"drag", "", Payload::optional},
    {"drop_files", "drop-files", Payload::required},
    {"dismiss", "", Payload::none},
};

// The hook road: the conversion hook describes the text as a program, which is read field by
// field in record order (a missing required field, or one of the wrong kind, ends the process).
struct HookProgram {
  AutomationProgram program;
  PlatformError error;
};
// The program is moved out together with the status. Callers test the status before they read any
// field.
HookProgram askHook(ExtensionHook hook, AutomationProgramKind kind, std::string_view text) noexcept {
  AutomationProgramResult r = buildAutomationProgram(hook, kind, text, 0);
  return {std::move(r.program), r.status};
}
using P = AutomationProgramKind;
// Fields are counted from the front, so an optional field can be there only if the ones before it
// are. With three fields, index 2 is present and index 3 is not.
bool present(const AutomationProgram& p, std::uint32_t index) noexcept { return p.fieldCount() > index; }

Decoded<ResizeArguments> byHookResizeArguments(ExtensionHook hook, std::string_view text) noexcept {
  auto h = askHook(hook, P::resize, text);
  if (failed(h.error)) return {{}, h.error};
  const AutomationProgram& p = h.program;
  return ok(ResizeArguments{automationFloatField(p, 0), automationFloatField(p, 1),
                            present(p, 2) ? automationFloatField(p, 2) : 1.0f});
}
Decoded<ScreenshotArguments> byHookScreenshotArguments(ExtensionHook hook, std::string_view text) noexcept {
  auto h = askHook(hook, P::screenshot, text);
  if (failed(h.error)) return {{}, h.error};
  const AutomationProgram& p = h.program;
  // Kept in the record because an explicit 1.0 and the default 1.0 would otherwise look the same.
  const bool given = present(p, 1);
  return ok(ScreenshotArguments{automationTextField(p, 0), given ? automationFloatField(p, 1) : 1.0f, given});
}
Decoded<NativeCommandArguments> byHookNativeCommandArguments(ExtensionHook hook, std::string_view text) noexcept {
  auto h = askHook(hook, P::nativeCommand, text);
  if (failed(h.error)) return {{}, h.error};
  const AutomationProgram& p = h.program;
  return ok(NativeCommandArguments{automationTextField(p, 0), present(p, 1) ? automationTextField(p, 1) : std::string_view()});
}
Decoded<WidgetActionArguments> byHookWidgetActionArguments(ExtensionHook hook, std::string_view text) noexcept {
  auto h = askHook(hook, P::widgetAction, text);
  if (failed(h.error)) return {{}, h.error};
  const AutomationProgram& p = h.program;
  // The kind comes from the program's own action value and not from a field, so field 2 is already
  // the payload. In the text, the action word stands between the id and the payload.
  return ok(WidgetActionArguments{automationTextField(p, 0), automationIntegerField(p, 1),
                                  present(p, 2) ? automationTextField(p, 2) : std::string_view(),
                                  static_cast<WidgetActionKind>(p.action())});
}
Decoded<SelectionArguments> byHookSelectionPayload(ExtensionHook hook, std::string_view text) noexcept {
  auto h = askHook(hook, P::selection, text);
  if (failed(h.error)) return {{}, h.error};
  return ok(SelectionArguments{automationIntegerField(h.program, 0), automationIntegerField(h.program, 1)});
}
Decoded<WidgetTargetArguments> byHookWidgetTargetArguments(ExtensionHook hook, std::string_view text) noexcept {
  auto h = askHook(hook, P::widgetTarget, text);
  if (failed(h.error)) return {{}, h.error};
  return ok(WidgetTargetArguments{automationTextField(h.program, 0), automationIntegerField(h.program, 1)});
}
Decoded<ContextMenuArguments> byHookContextMenuArguments(ExtensionHook hook, std::string_view text) noexcept {
  auto h = askHook(hook, P::contextMenu, text);
  if (failed(h.error)) return {{}, h.error};
  const AutomationProgram& p = h.program;
  return ok(ContextMenuArguments{automationTextField(p, 0), automationIntegerField(p, 1), automationIntegerField(p, 2)});
}
Decoded<DragArguments> byHookDragArguments(ExtensionHook hook, std::string_view text) noexcept {
  auto h = askHook(hook, P::drag, text);
  if (failed(h.error)) return {{}, h.error};
  const AutomationProgram& p = h.program;
  // Field 4 decides for both 4 and 5: a program that has the one must have the other, as in the
  // built-in grammar's four or six tokens.
  const bool vertical = present(p, 4);
  return ok(DragArguments{automationTextField(p, 0), automationIntegerField(p, 1), automationFloatField(p, 2),
                          automationFloatField(p, 3), vertical ? automationFloatField(p, 4) : 0.5f,
                          vertical ? automationFloatField(p, 5) : 0.5f});
}
Decoded<WheelArguments> byHookWheelArguments(ExtensionHook hook, std::string_view text) noexcept {
  auto h = askHook(hook, P::wheel, text);
  if (failed(h.error)) return {{}, h.error};
  const AutomationProgram& p = h.program;
  return ok(WheelArguments{automationTextField(p, 0), automationIntegerField(p, 1), automationFloatField(p, 2),
                           present(p, 3) ? automationFloatField(p, 3) : 0.0f});
}
// The chord's modifiers are the program's flags: bit 0 shift, 1 control, 2 option, 3 command,
// 4 primary.
Decoded<KeyArguments> byHookKeyArguments(ExtensionHook hook, std::string_view text) noexcept {
  auto h = askHook(hook, P::key, text);
  if (failed(h.error)) return {{}, h.error};
  const AutomationProgram& p = h.program;
  // For example, flags of 9 (1 + 8) mean shift and command. Primary is a bit of its own and is not
  // derived from command here, whereas the built-in grammar sets both for "cmd".
  const std::uint32_t f = p.flags();
  KeyArguments k{automationTextField(p, 0), automationTextField(p, 1),
                 present(p, 2) ? automationTextField(p, 2) : std::string_view(),
                 (f & 1) != 0, (f & 2) != 0, (f & 4) != 0, (f & 8) != 0, (f & 16) != 0};
  return ok(k);
}
Decoded<PinchArguments> byHookPinchArguments(ExtensionHook hook, std::string_view text) noexcept {
  auto h = askHook(hook, P::pinch, text);
  if (failed(h.error)) return {{}, h.error};
  const AutomationProgram& p = h.program;
  // The point's two coordinates come together or not at all, and field 2 stands for both. The flag
  // in the record tells a given 0, 0 from no point.
  const bool point = present(p, 2);
  return ok(PinchArguments{automationTextField(p, 0), automationFloatField(p, 1), point ? automationFloatField(p, 2) : 0.0f,
                           point ? automationFloatField(p, 3) : 0.0f, point});
}
Decoded<WordArguments> byHookWordArgument(ExtensionHook hook, std::string_view text) noexcept {
  auto h = askHook(hook, P::word, text);
  if (failed(h.error)) return {{}, h.error};
  return ok(WordArguments{automationTextField(h.program, 0)});
}
Decoded<TrayActionArguments> byHookTrayActionArguments(ExtensionHook hook, std::string_view text) noexcept {
  auto h = askHook(hook, P::trayAction, text);
  if (failed(h.error)) return {{}, h.error};
  // One field is the item of status item 1, as the built-in grammar reads it; two name both.
  const AutomationProgram& p = h.program;
  // The number of fields changes what field 0 means: alone it is the item, but with a second field
  // it is the status item and field 1 is the item.
  if (!present(p, 1)) return ok(TrayActionArguments{1, static_cast<std::uint32_t>(automationIntegerField(p, 0, kU32Max))});
  return ok(TrayActionArguments{static_cast<std::uint32_t>(automationIntegerField(p, 0, kU32Max)),
                                static_cast<std::uint32_t>(automationIntegerField(p, 1, kU32Max))});
}
Decoded<FocusArguments> byHookFocusArguments(ExtensionHook hook, std::string_view text) noexcept {
  auto h = askHook(hook, P::focus, text);
  if (failed(h.error)) return {{}, h.error};
  return ok(FocusArguments{automationTextField(h.program, 0)});
}
// Flag bit 0: by point (label, x, y); else by id (label, id).
Decoded<ProvenanceArguments> byHookProvenanceArguments(ExtensionHook hook, std::string_view text) noexcept {
  auto h = askHook(hook, P::provenance, text);
  if (failed(h.error)) return {{}, h.error};
  const AutomationProgram& p = h.program;
  // The flag, and not the field count, picks the form, since field 1 is a float in one and an
  // integer in the other. The members of the form not used are set to zero.
  if ((p.flags() & 1) != 0)
    return ok(ProvenanceArguments{automationTextField(p, 0), 0, automationFloatField(p, 1), automationFloatField(p, 2), true});
  return ok(ProvenanceArguments{automationTextField(p, 0), automationIntegerField(p, 1), 0.0f, 0.0f, false});
}

}  // namespace

// A fixed set of four characters, whatever the locale. Vertical tab and form feed are not in it
// and so count as part of a token.
bool isAutomationSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimAutomationSpace(std::string_view text) noexcept {
  while (!text.empty() && isAutomationSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isAutomationSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Blank text gives no value, which is what ends the loop in tokenize. The rest is trimmed at both
// ends but keeps its inner spacing: "  set_text  a  b " splits into "set_text" and "a  b".
std::optional<SplitToken> splitFirstToken(std::string_view text) noexcept {
  text = trimAutomationSpace(text);
  if (text.empty()) return std::nullopt;
  std::size_t end = 0;
  while (end < text.size() && !isAutomationSpace(text[end])) ++end;
  return SplitToken{text.substr(0, end), trimAutomationSpace(text.substr(end))};
}

// Reads decimal digits with an optional leading "+" and underscores between them, so "+1_000" is
// 1000. Anything else, or a value above maxValue, gives no value.
std::optional<std::uint64_t> parseAutomationUnsigned(std::string_view token, std::uint64_t maxValue) noexcept {
  // Taken as a special case because the digit loop refuses every minus sign.
  if (token == "-0") return 0;
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  // This comes after the "+" is removed, so "+" alone and "+_1" are refused as well as "", "_1"
  // and "1_".
  if (token.empty() || token.front() == '_' || token.back() == '_') return std::nullopt;
  std::uint64_t value = 0;
  for (char c : token) {
    if (c == '_') continue;
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap. With a maximum of 4294967295 and
    // 429496729 read so far, a 5 passes, as (max - 5) / 10 is 429496729, but a 6 fails, as (max -
    // 6) / 10 is 429496728.
    if (value > (maxValue - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<float> parseAutomationFloat(std::string_view token) noexcept {
  // std::from_chars accepts a leading minus but not a plus, so the plus is taken off first.
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  float value = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  // Three refusals: no number or one out of a float's range, characters left over as in "1.5x",
  // and the "inf" and "nan" spellings that from_chars itself accepts.
  if (ec != std::errc() || end != token.data() + token.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

Decoded<ResizeArguments> decodeResizeArguments(ExtensionHook hook, std::string_view text) noexcept {
  if (hook != nullptr) return byHookResizeArguments(hook, text);
  const auto t = tokenize<3>(text);
  if (t.count < 2 || t.count > 3) return invalid<ResizeArguments>();
  auto w = positive(t.token[0]), h = positive(t.token[1]);
  // A missing third token means 1.0, but one that is there and does not parse refuses the whole
  // command instead of falling back to the default.
  auto s = t.count == 3 ? positive(t.token[2]) : std::optional<float>(1.0f);
  if (!w || !h || !s) return invalid<ResizeArguments>();
  return ok(ResizeArguments{*w, *h, *s});
}

Decoded<ScreenshotArguments> decodeScreenshotArguments(ExtensionHook hook, std::string_view text) noexcept {
  if (hook != nullptr) return byHookScreenshotArguments(hook, text);
  const auto t = tokenize<2>(text);
  if (t.count < 1 || t.count > 2) return invalid<ScreenshotArguments>();
  if (t.count == 1) return ok(ScreenshotArguments{t.token[0], 1.0f, false});
  auto s = positive(t.token[1]);
  if (!s) return invalid<ScreenshotArguments>();
  return ok(ScreenshotArguments{t.token[0], *s, true});
}

Decoded<NativeCommandArguments> decodeNativeCommandArguments(ExtensionHook hook, std::string_view text) noexcept {
  if (hook != nullptr) return byHookNativeCommandArguments(hook, text);
  auto split = splitFirstToken(text);
  if (!split) return invalid<NativeCommandArguments>();
  // The rest is passed on as one piece with its inner spaces, and is empty when the name stands
  // alone.
  return ok(NativeCommandArguments{split->token, split->rest});
}

Decoded<WidgetActionArguments> decodeWidgetActionArguments(ExtensionHook hook, std::string_view text) noexcept {
  if (hook != nullptr) return byHookWidgetActionArguments(hook, text);
  const auto t = tokenize<3>(text);
  // Only too few tokens are refused. A count of 4 just means the payload has several words: "main
  // 7 set_text hello world" gives the payload "hello world" from restAfter[2].
  if (t.count < 3) return invalid<WidgetActionArguments>();
  auto id = widgetId(t.token[1]);
  if (!id) return invalid<WidgetActionArguments>();
  const std::string_view payload = t.restAfter[2];
  for (std::size_t k = 0; k < std::size(kActionWords); ++k) {
    const ActionWord& a = kActionWords[k];
    if (!equalsIgnoringCase(t.token[2], a.word) &&
        (a.alternative.empty() || !equalsIgnoringCase(t.token[2], a.alternative)))
      continue;
    switch (a.payload) {
      case Payload::none:
        if (!payload.empty()) return invalid<WidgetActionArguments>();
        break;
      case Payload::required:
        if (payload.empty()) return invalid<WidgetActionArguments>();
        break;
      case Payload::selection:
        // Only checks that the payload is two numbers; the record still carries it as text. The
        // empty hook selects the built-in grammar, which is the one in use on this road.
        if (failed(decodeSelectionPayload(ExtensionHook{}, payload).error)) return invalid<WidgetActionArguments>();
        break;
      case Payload::optional:
        break;
    }
    // The table index becomes the kind: "set_text" and "set-text" are both row 5, whatever their
    // case.
    return ok(WidgetActionArguments{t.token[0], *id, payload, static_cast<WidgetActionKind>(k)});
  }
  return invalid<WidgetActionArguments>();
}

Decoded<SelectionArguments> decodeSelectionPayload(ExtensionHook hook, std::string_view text) noexcept {
  if (hook != nullptr) return byHookSelectionPayload(hook, text);
  const auto t = tokenize<2>(text);
  if (t.count != 2) return invalid<SelectionArguments>();
  // Zero is allowed for both numbers, and they are not compared with each other, so "5 2" decodes
  // as it stands.
  auto a = parseAutomationUnsigned(t.token[0], kU64Max), b = parseAutomationUnsigned(t.token[1], kU64Max);
  if (!a || !b) return invalid<SelectionArguments>();
  return ok(SelectionArguments{*a, *b});
}

Decoded<WidgetTargetArguments> decodeWidgetTargetArguments(ExtensionHook hook, std::string_view text) noexcept {
  if (hook != nullptr) return byHookWidgetTargetArguments(hook, text);
  const auto t = tokenize<2>(text);
  if (t.count != 2) return invalid<WidgetTargetArguments>();
  auto id = widgetId(t.token[1]);
  if (!id) return invalid<WidgetTargetArguments>();
  return ok(WidgetTargetArguments{t.token[0], *id});
}

Decoded<ContextMenuArguments> decodeContextMenuArguments(ExtensionHook hook, std::string_view text) noexcept {
  if (hook != nullptr) return byHookContextMenuArguments(hook, text);
  const auto t = tokenize<3>(text);
  if (t.count != 3) return invalid<ContextMenuArguments>();
  auto id = widgetId(t.token[1]);
  // Unlike the widget id before it, the index may be 0.
  auto index = parseAutomationUnsigned(t.token[2], kU64Max);
  if (!id || !index) return invalid<ContextMenuArguments>();
  return ok(ContextMenuArguments{t.token[0], *id, *index});
}

Decoded<DragArguments> decodeDragArguments(ExtensionHook hook, std::string_view text) noexcept {
  if (hook != nullptr) return byHookDragArguments(hook, text);
  const auto t = tokenize<6>(text);
  // Five tokens would give one of the last two numbers without the other, so only four or six are
  // accepted. A seventh makes count 7 and is refused too.
  if (t.count != 4 && t.count != 6) return invalid<DragArguments>();
  auto id = widgetId(t.token[1]);
  auto sx = parseAutomationFloat(t.token[2]), ex = parseAutomationFloat(t.token[3]);
  // These defaults are used when four tokens are given: "main 7 0.1 0.9" sets the last two numbers
  // to 0.5. No number here is held to a range.
  std::optional<float> sy = 0.5f, ey = 0.5f;
  if (t.count == 6) {
    sy = parseAutomationFloat(t.token[4]);
    ey = parseAutomationFloat(t.token[5]);
  }
  if (!id || !sx || !ex || !sy || !ey) return invalid<DragArguments>();
  return ok(DragArguments{t.token[0], *id, *sx, *ex, *sy, *ey});
}

Decoded<WheelArguments> decodeWheelArguments(ExtensionHook hook, std::string_view text) noexcept {
  if (hook != nullptr) return byHookWheelArguments(hook, text);
  const auto t = tokenize<4>(text);
  if (t.count != 3 && t.count != 4) return invalid<WheelArguments>();
  auto id = widgetId(t.token[1]);
  // The text gives dy before dx, and dx may be left out, in which case it is 0. Both may be
  // negative.
  auto dy = parseAutomationFloat(t.token[2]);
  auto dx = t.count == 4 ? parseAutomationFloat(t.token[3]) : std::optional<float>(0.0f);
  if (!id || !dy || !dx) return invalid<WheelArguments>();
  return ok(WheelArguments{t.token[0], *id, *dy, *dx});
}

// Takes a label, a chord and optional text. "main cmd+shift+p hello" gives the label "main", the
// primary, command and shift flags, the key "p" and the text "hello".
Decoded<KeyArguments> decodeKeyArguments(ExtensionHook hook, std::string_view text) noexcept {
  if (hook != nullptr) return byHookKeyArguments(hook, text);
  auto label = splitFirstToken(text);
  if (!label) return invalid<KeyArguments>();
  auto chord = splitFirstToken(label->rest);
  if (!chord) return invalid<KeyArguments>();
  KeyArguments k{};
  k.label = label->token;
  k.text = chord->rest;
  // Modifier names from the left, each followed by "+"; a "+" that starts what remains or ends
  // the token makes the remainder (that "+" included) the key.
  std::string_view remaining = chord->token;
  // Modifiers are gathered in this copy while k keeps none. If a later piece turns out not to be a
  // modifier, k is returned: "ctrl+a+b" is the key "ctrl+a+b" with control not set.
  KeyArguments accepted = k;
  for (;;) {
    const std::size_t plus = remaining.find('+');
    // These stops let "+" be a key. "ctrl++" takes off "ctrl+" and leaves the key "+", while in
    // "ctrl+" the plus is the last character, so the whole token is the key and no modifier is
    // set.
    if (plus == std::string_view::npos || plus == 0 || plus + 1 == remaining.size()) break;
    const std::string_view piece = remaining.substr(0, plus);
    if (equalsIgnoringCase(piece, "cmd") || equalsIgnoringCase(piece, "meta") || equalsIgnoringCase(piece, "super")) {
      // All three spellings set both flags; "ctrl" sets control alone.
      accepted.primary = accepted.command = true;
    } else if (equalsIgnoringCase(piece, "ctrl") || equalsIgnoringCase(piece, "control")) {
      accepted.control = true;
    } else if (equalsIgnoringCase(piece, "alt") || equalsIgnoringCase(piece, "option")) {
      accepted.option = true;
    } else if (equalsIgnoringCase(piece, "shift")) {
      accepted.shift = true;
    } else {
      // Not a modifier: the whole token is the key, with no modifier.
      k.key = chord->token;
      return ok(k);
    }
    remaining = remaining.substr(plus + 1);
  }
  accepted.key = remaining;
  return ok(accepted);
}

Decoded<PinchArguments> decodePinchArguments(ExtensionHook hook, std::string_view text) noexcept {
  if (hook != nullptr) return byHookPinchArguments(hook, text);
  const auto t = tokenize<4>(text);
  // A point needs both coordinates, so three tokens are refused. The scale must be above zero, but
  // the coordinates may be zero or negative.
  if (t.count != 2 && t.count != 4) return invalid<PinchArguments>();
  auto s = positive(t.token[1]);
  if (!s) return invalid<PinchArguments>();
  if (t.count == 2) return ok(PinchArguments{t.token[0], *s, 0.0f, 0.0f, false});
  auto x = parseAutomationFloat(t.token[2]), y = parseAutomationFloat(t.token[3]);
  if (!x || !y) return invalid<PinchArguments>();
  return ok(PinchArguments{t.token[0], *s, *x, *y, true});
}

Decoded<WordArguments> decodeWordArgument(ExtensionHook hook, std::string_view text) noexcept {
  if (hook != nullptr) return byHookWordArgument(hook, text);
  auto split = splitFirstToken(text);
  if (!split) return invalid<WordArguments>();
  // Only the first token counts and what follows it is ignored, unlike the focus arguments, which
  // keep the whole text.
  return ok(WordArguments{split->token});
}

Decoded<TrayActionArguments> decodeTrayActionArguments(ExtensionHook hook, std::string_view text) noexcept {
  if (hook != nullptr) return byHookTrayActionArguments(hook, text);
  // With room for one token, a second makes count 2 and is refused. This grammar cannot name a
  // status item, so the record gets 1 for it.
  const auto t = tokenize<1>(text);
  if (t.count != 1) return invalid<TrayActionArguments>();
  auto id = parseAutomationUnsigned(t.token[0], kU32Max);
  if (!id || *id == 0) return invalid<TrayActionArguments>();
  // The cast loses nothing, as the parser has already refused values above the 32-bit maximum.
  return ok(TrayActionArguments{1, static_cast<std::uint32_t>(*id)});
}

Decoded<FocusArguments> decodeFocusArguments(ExtensionHook hook, std::string_view text) noexcept {
  if (hook != nullptr) return byHookFocusArguments(hook, text);
  // The label is all of the trimmed text and not one token, so "main window" is a single label
  // with its space.
  const std::string_view label = trimAutomationSpace(text);
  if (label.empty()) return invalid<FocusArguments>();
  return ok(FocusArguments{label});
}

Decoded<ProvenanceArguments> decodeProvenanceArguments(ExtensionHook hook, std::string_view text) noexcept {
  if (hook != nullptr) return byHookProvenanceArguments(hook, text);
  const auto t = tokenize<3>(text);
  // The number of tokens picks the form: "main 7" is the widget with id 7, and "main 3 4.5" is the
  // point 3, 4.5. The last member of the record tells the two apart.
  if (t.count == 2) {
    auto id = widgetId(t.token[1]);
    if (!id) return invalid<ProvenanceArguments>();
    return ok(ProvenanceArguments{t.token[0], *id, 0.0f, 0.0f, false});
  }
  if (t.count != 3) return invalid<ProvenanceArguments>();
  auto x = parseAutomationFloat(t.token[1]), y = parseAutomationFloat(t.token[2]);
  if (!x || !y) return invalid<ProvenanceArguments>();
  return ok(ProvenanceArguments{t.token[0], 0, *x, *y, true});
}

}  // namespace ui::automation
