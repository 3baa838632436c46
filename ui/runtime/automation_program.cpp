/*
 * Runs the two-pass exchange that turns an argument text into typed fields: the hook marks spans,
 * this code converts them, and the hook then admits or refuses the values. Both passes write to
 * one answer buffer, and checkProgram runs on each answer before it is read. The finished program
 * owns those bytes but only borrows the text, so the text must outlive it. The typed readers at
 * the end work on such a program and end the process when a field has the wrong kind.
 */
#include "ui/runtime/automation_program.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <new>

#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"

namespace ui {
namespace {

constexpr std::string_view kExtent = "invalid automation program extent";
constexpr std::string_view kHeader = "invalid automation program header";
constexpr std::string_view kCount = "invalid automation field count";
constexpr std::string_view kRecipe = "invalid automation conversion recipe";
constexpr std::string_view kSpan = "invalid automation borrowed span";

std::uint32_t read32(const std::uint8_t* at) noexcept { return get32(at); }
std::uint64_t read64(const std::uint8_t* at) noexcept {
  std::uint64_t v;
  std::memcpy(&v, at, 8);
  return v;
}

// A text of 20 bytes gives 10 fields and 48 + 240 = 288 bytes; texts under 12 bytes get the
// minimum of 168. Since the head takes only 24 of the 48, there is room for one field more than
// computed.
std::size_t answerCapacity(std::size_t textLength) noexcept {
  const std::size_t fields = textLength / 2 > 5 ? textLength / 2 : 5;
  return 48 + kAutomationFieldBytes * fields;
}

// Digits with "_" only between digits; a leading "+" when signs are allowed ("-0" reads 0).
std::optional<std::uint64_t> parseDecimal(std::string_view s, std::uint64_t most, bool signs) noexcept {
  bool negative = false;
  // Only one sign is removed. In "+-5" the minus reaches the digit loop and is refused there.
  if (signs && !s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Also catches a bare sign, which leaves nothing behind.
  if (s.empty() || s.front() == '_' || s.back() == '_') return std::nullopt;
  std::uint64_t value = 0;
  char previous = 0;
  for (const char c : s) {
    if (c == '_') {
      if (previous == '_') return std::nullopt;
    } else if (c >= '0' && c <= '9') {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Tests for overflow before multiplying. With most = 4294967295 and value = 429496729, digit
      // 5 gives a bound of 429496729 and passes, while digit 6 gives 429496728 and is refused. The
      // subtraction needs most to be at least 9.
      if (value > (most - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    } else {
      return std::nullopt;
    }
    previous = c;
  }
  // The result is unsigned, so a minus is accepted only in front of zero: "-5" does not convert.
  if (negative && value != 0) return std::nullopt;
  return value;
}

std::optional<float> parseFloat(std::string_view s) noexcept {
  // std::from_chars does not accept a leading plus, so it is removed here.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  float value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The end test refuses trailing characters, as in "1.5x". The finite test is needed because
  // std::from_chars also reads "inf" and "nan".
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Returns an empty view when all rules hold, otherwise the text of the first one broken. Here
// capacity is the answer buffer's size in bytes, while maxFields is the caller's field limit.
std::string_view checkProgram(CompiledAnswerView a, std::size_t capacity, std::uint8_t expectedKind,
                              std::size_t maxFields, std::string_view text) noexcept {
  if (a.size < kAutomationProgramHead || a.size > capacity) return kExtent;
  if (a.u32(kProgramVersionAt) != 1 || a.u32(kProgramKindAt) != expectedKind || a.u32(kProgramModeAt) > 2 ||
      a.u32(kProgramActionAt) > 13 || a.u32(kProgramFlagsAt) >= 32)
    return kHeader;
  const std::uint64_t count = a.u32(kProgramCountAt);
  // The size test above implies that capacity is at least 24, so this subtraction cannot wrap.
  // Bounding count by the buffer also keeps the field loop inside it.
  if (count > (capacity - kAutomationProgramHead) / kAutomationFieldBytes) return kCount;
  if (expectedKind == static_cast<std::uint8_t>(AutomationProgramKind::strings) && count > maxFields) return kCount;
  if (a.size != kAutomationProgramHead + kAutomationFieldBytes * count) return kExtent;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t at = kAutomationProgramHead + kAutomationFieldBytes * i;
    if (a.u32(at + kFieldKindAt) > 7 || a.u32(at + kFieldRecipeAt) > 3) return kRecipe;
    const std::uint64_t offset = a.u32(at + kFieldOffsetAt);
    const std::uint64_t length = a.u32(at + kFieldLengthAt);
    // The offset is tested first because the subtraction would wrap if it lay past the end. In a
    // text of 10 bytes, offset 8 with length 3 fails since only 2 bytes remain, while offset 10
    // with length 0 is a valid empty span. AutomationProgram::field relies on this, as substr
    // throws for an offset past the end.
    if (offset > text.size() || length > text.size() - offset) return kSpan;
  }
  return {};
}

// The bytes start uninitialised, so whoever fills a request has to write every one of them. Use
// size only after allocate has returned true.
struct Buffer {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size = 0;
  bool allocate(std::size_t n) noexcept {
    bytes.reset(new (std::nothrow) std::uint8_t[n]);
    size = n;
    return bytes != nullptr;
  }
};

// One pass: the request laid out, the hook asked, the answer checked.
std::size_t askPass(ExtensionHook hook, const Buffer& request, Buffer& answer, std::uint8_t kind,
                    std::size_t capacity, std::string_view text) noexcept {
  // Mind the two limits: answer.size is passed as the byte capacity, and this function's capacity
  // parameter is the field limit.
  return callCompiledHook(hook, request.bytes.get(), request.size, std::span<std::uint8_t>(answer.bytes.get(), answer.size),
                          CompiledAnswerSize{0, answer.size, kExtent}, [&](CompiledAnswerView a) {
                            return checkProgram(a, answer.size, kind, capacity, text);
                          });
}

// AutomationProgram::field does no bounds check, so the typed readers call this first purely for
// its panic and discard the pointer.
const std::uint8_t* fieldAt(const AutomationProgram& p, std::uint32_t index) noexcept {
  if (index >= p.fieldCount()) frameworkPanic("missing automation field");
  return p.bytes.get() + kAutomationProgramHead + kAutomationFieldBytes * index;
}

}  // namespace

// These accessors read straight from the owned bytes. A result with an error status holds a null
// pointer there, so the status has to be looked at first.
std::uint32_t AutomationProgram::mode() const noexcept { return read32(bytes.get() + kProgramModeAt); }
std::uint32_t AutomationProgram::action() const noexcept { return read32(bytes.get() + kProgramActionAt); }
std::uint32_t AutomationProgram::flags() const noexcept { return read32(bytes.get() + kProgramFlagsAt); }
std::uint32_t AutomationProgram::fieldCount() const noexcept { return read32(bytes.get() + kProgramCountAt); }

AutomationField AutomationProgram::field(std::uint32_t index) const noexcept {
  const std::uint8_t* f = bytes.get() + kAutomationProgramHead + kAutomationFieldBytes * index;
  return {read32(f + kFieldKindAt), text.substr(read32(f + kFieldOffsetAt), read32(f + kFieldLengthAt)),
          read32(f + kFieldRecipeAt), read64(f + kFieldValueAt)};
}

// Applies the same rules as the exchange to an answer obtained elsewhere, but ends the process
// itself instead of returning the text.
void validateAutomationProgram(const std::uint8_t* answer, std::size_t length, std::size_t capacity,
                               std::uint8_t expectedKind, std::size_t maxFields, std::string_view text) noexcept {
  const std::string_view failure = checkProgram(CompiledAnswerView{answer, length}, capacity, expectedKind, maxFields, text);
  if (!failure.empty()) frameworkPanic(failure);
}

std::optional<std::uint64_t> convertAutomationSpan(std::uint32_t fieldKind, std::string_view span) noexcept {
  switch (fieldKind) {
    case 1:
    case 3: return parseDecimal(span, UINT64_MAX, true);
    // Kinds 2 and 4 share the 32-bit limit and differ only in the sign: "+7" converts for kind 2
    // but not for kind 4.
    case 2: return parseDecimal(span, UINT32_MAX, true);
    case 4: return parseDecimal(span, UINT32_MAX, false);
    case 5: {
      const auto f = parseFloat(span);
      if (!f) return std::nullopt;
      std::uint32_t bits;
      // The float travels as its bit pattern in the low 32 bits, so "1.5" becomes 0x3FC00000.
      // automationFloatField reverses this.
      std::memcpy(&bits, &*f, 4);
      return bits;
    }
    default: return std::nullopt;
  }
}

AutomationProgramResult buildAutomationProgram(ExtensionHook hook, AutomationProgramKind kind, std::string_view text,
                                               std::size_t capacity) noexcept {
  AutomationProgramResult result;
  // Lengths and span offsets are 32-bit in both layouts, so a longer text could not be described.
  if (text.size() >= (std::uint64_t{1} << 32)) {
    result.status = PlatformError::InvalidCommand;
    return result;
  }
  const auto code = static_cast<std::uint8_t>(kind);
  Buffer answer, request;
  if (!answer.allocate(answerCapacity(text.size())) || !request.allocate(kAutomationRequestHead + text.size())) {
    result.status = PlatformError::OutOfMemory;
    return result;
  }
  // Rewrites only the 16 head bytes and leaves the text behind them alone. It captures request by
  // reference, so it writes to whichever buffer request owns at the time of the call.
  auto head = [&](std::uint8_t pass) {
    std::memset(request.bytes.get(), 0, kAutomationRequestHead);
    put16(request.bytes.get(), kAutomationProgramRequest);
    request.bytes[kAutomationRequestKindAt] = code;
    request.bytes[kAutomationRequestPassAt] = pass;
    put32(request.bytes.get() + kAutomationRequestLengthAt, static_cast<std::uint32_t>(text.size()));
    put32(request.bytes.get() + kAutomationRequestCapacityAt, static_cast<std::uint32_t>(capacity));
  };
  head(0);
  if (!text.empty()) std::memcpy(request.bytes.get() + kAutomationRequestHead, text.data(), text.size());

  std::size_t written = askPass(hook, request, answer, code, capacity, text);
  const std::uint32_t mode = get32(answer.bytes.get() + kProgramModeAt);
  const std::uint32_t count = get32(answer.bytes.get() + kProgramCountAt);
  if (mode == static_cast<std::uint32_t>(AutomationProgramMode::admitted))
    frameworkPanic("automation conversion recipe expected");
  if (mode == static_cast<std::uint32_t>(AutomationProgramMode::recipe)) {
    // The second pass carries the text again and one converted value per field.
    Buffer second;
    // Sized for head, text and one value per field: 4 bytes of text with 2 fields take 16 + 4 + 24
    // = 44 bytes.
    if (!second.allocate(kAutomationRequestHead + text.size() + kAutomationValueBytes * count)) {
      result.status = PlatformError::OutOfMemory;
      return result;
    }
    // Copies the head and text together, and must come before the move, which frees the old
    // request. The head is then rewritten with pass 1 in the new buffer.
    std::memcpy(second.bytes.get(), request.bytes.get(), request.size);
    request = std::move(second);
    head(1);
    // The spans are read from the first answer, so this loop has to finish before the second pass
    // overwrites that buffer.
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint8_t* f = answer.bytes.get() + kAutomationProgramHead + kAutomationFieldBytes * i;
      const std::uint32_t offset = get32(f + kFieldOffsetAt), length = get32(f + kFieldLengthAt);
      const auto value = convertAutomationSpan(get32(f + kFieldKindAt), text.substr(offset, length));
      std::uint8_t* out = request.bytes.get() + kAutomationRequestHead + text.size() + kAutomationValueBytes * i;
      // A span that does not convert is no error here: it is sent as presence 0 with value 0, and
      // the hook decides. The two writes cover all 12 bytes of the entry.
      put32(out, value ? 1 : 0);
      put64(out + 4, value.value_or(0));
    }
    written = askPass(hook, request, answer, code, capacity, text);
    const std::uint32_t admitted = get32(answer.bytes.get() + kProgramModeAt);
    if (admitted == static_cast<std::uint32_t>(AutomationProgramMode::refused)) {
      result.status = PlatformError::InvalidCommand;
      return result;
    }
    // The values were sent by field position, so an admitted program with another field count
    // would no longer match them.
    if (admitted != static_cast<std::uint32_t>(AutomationProgramMode::admitted) ||
        get32(answer.bytes.get() + kProgramCountAt) != count)
      frameworkPanic("automation admission expected");
  } else if (kind != AutomationProgramKind::strings) {
    // Only mode 0 gets this far. For the strings kind it falls through instead, so the caller gets
    // status Success with a program whose mode is still refused.
    result.status = PlatformError::InvalidCommand;
    return result;
  }
  // Ownership of the answer moves to the result; the request buffer is freed on return.
  result.program.bytes = std::move(answer.bytes);
  result.program.length = written;
  result.program.text = text;
  return result;
}

std::string_view automationTextField(const AutomationProgram& program, std::uint32_t index) noexcept {
  (void)fieldAt(program, index);
  const AutomationField f = program.field(index);
  if (f.kind != 0) frameworkPanic("invalid automation string kind");
  return f.span;
}

std::uint64_t automationIntegerField(const AutomationProgram& program, std::uint32_t index,
                                     std::uint64_t maxValue) noexcept {
  (void)fieldAt(program, index);
  const AutomationField f = program.field(index);
  // Field kinds above 7 were refused by checkProgram, so what passes here is 1 to 4 and 7.
  if (f.kind == 0 || f.kind == 5 || f.kind == 6) frameworkPanic("invalid automation integer kind");
  // Lets a caller narrow the result without losing bits: with maxValue 255, a value of 256 ends
  // the process instead of becoming 0.
  if (f.value > maxValue) frameworkPanic("invalid automation integer width");
  return f.value;
}

float automationFloatField(const AutomationProgram& program, std::uint32_t index) noexcept {
  (void)fieldAt(program, index);
  const AutomationField f = program.field(index);
  if (f.kind == 5) {
    float v;
    // Kind 5 keeps its float in the low half of the 64-bit value, so the upper half is dropped
    // before the bits are copied.
    const auto bits = static_cast<std::uint32_t>(f.value);
    std::memcpy(&v, &bits, 4);
    return v;
  }
  if (f.kind == 6) {
    double v;
    std::memcpy(&v, &f.value, 8);
    // Kind 6 holds a double, which is rounded to the nearest float precision here.
    return static_cast<float>(v);
  }
  frameworkPanic("invalid automation float kind");
}

}  // namespace ui
