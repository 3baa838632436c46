// The automation-conversion exchange: with an automation-conversion hook in the runtime's
// CompiledHookTable, an argument text (a command file's arguments, a widget action's text) is not
// split by the built-in decoders; the hook describes it as an AutomationProgram (fields pointing
// at spans of the text), the runtime converts the spans the program asks for, and the hook admits
// the result in a second pass. No application of this system installs such a hook.
//
// Request (little-endian; request family 346):
//   0  u16  346
//   2  u8   expected program kind
//   3  u8   pass: 0 first, 1 second
//   4  u32  text length
//   8  u32  capacity (the caller's field limit; it bounds program kind 14 only)
//   12 u32  zero
//   16      the text bytes
//   then, in the second pass, one 12-byte value per program field: u32 presence (1 converted,
//   0 not), u64 value
// Answer (AutomationProgram), into a buffer of 48 + 24 x F bytes filled with 0xA5, F the larger
// of 5 and half the text length:
//   0  u32 version 1, 4 u32 program kind, 8 u32 mode (0 not admitted, 1 conversion recipe,
//   2 admitted), 12 u32 action or variant (at most 13), 16 u32 flags (below 32), 20 u32 field
//   count; then per field 24 bytes: 0 u32 field kind (0 text, 1 to 4 and 7 integers, 5 and 6
//   floats), 4 u32 span offset, 8 u32 span length (inside the text), 12 u32 recipe (at most 3),
//   16 u64 value (integers: the value; kind 5: an f32 in the low four bytes; kind 6: an f64).
// Between the passes the runtime converts spans by field kind: 1 and 3 unsigned 64-bit decimal,
// 2 unsigned 32-bit decimal, 4 unsigned 32-bit decimal of digits and "_" only, 5 a 32-bit float.
//
// A hook answer that breaks these rules ends the process with its fixed text; a refusal is
// InvalidCommand. Buffers come from the heap and are released before the call returns, except
// the program, which the result owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/platform_error.h"

namespace ui {

inline constexpr std::uint16_t kAutomationProgramRequest = 346;
inline constexpr std::size_t kAutomationRequestHead = 16;
inline constexpr std::size_t kAutomationProgramHead = 24;
inline constexpr std::size_t kAutomationFieldBytes = 24;
inline constexpr std::size_t kAutomationValueBytes = 12;

// Request offsets.
inline constexpr std::size_t kAutomationRequestKindAt = 2;
inline constexpr std::size_t kAutomationRequestPassAt = 3;
inline constexpr std::size_t kAutomationRequestLengthAt = 4;
inline constexpr std::size_t kAutomationRequestCapacityAt = 8;

// Program header offsets.
inline constexpr std::size_t kProgramVersionAt = 0;
inline constexpr std::size_t kProgramKindAt = 4;
inline constexpr std::size_t kProgramModeAt = 8;
inline constexpr std::size_t kProgramActionAt = 12;
inline constexpr std::size_t kProgramFlagsAt = 16;
inline constexpr std::size_t kProgramCountAt = 20;
// Field offsets, from the field's start.
inline constexpr std::size_t kFieldKindAt = 0;
inline constexpr std::size_t kFieldOffsetAt = 4;
inline constexpr std::size_t kFieldLengthAt = 8;
inline constexpr std::size_t kFieldRecipeAt = 12;
inline constexpr std::size_t kFieldValueAt = 16;

// Program kinds of the decoders.
enum class AutomationProgramKind : std::uint8_t {
  word = 0, trayAction = 2, focus = 3, nativeCommand = 4, widgetAction = 5, widgetTarget = 6, provenance = 7,
  wheel = 8, contextMenu = 9, key = 10, pinch = 11, drag = 12, screenshot = 13, strings = 14, selection = 15,
  floatPair = 16, resize = 17,
};

enum class AutomationProgramMode : std::uint8_t { refused = 0, recipe = 1, admitted = 2 };

struct AutomationField {
  std::uint32_t kind;
  std::string_view span;  // inside the text
  std::uint32_t recipe;
  std::uint64_t value;
};

// A checked program: its bytes (owned) and the text its spans borrow.
struct AutomationProgram {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t length = 0;
  std::string_view text;

  [[nodiscard]] std::uint32_t mode() const noexcept;
  [[nodiscard]] std::uint32_t action() const noexcept;
  [[nodiscard]] std::uint32_t flags() const noexcept;
  [[nodiscard]] std::uint32_t fieldCount() const noexcept;
  [[nodiscard]] AutomationField field(std::uint32_t index) const noexcept;  // index below fieldCount
};

struct AutomationProgramResult {
  AutomationProgram program;
  PlatformError status = PlatformError::Success;  // InvalidCommand or OutOfMemory
};

// Checks one answer; ends the process with "invalid automation program extent", "... header",
// "invalid automation field count", "invalid automation conversion recipe" or "invalid automation
// borrowed span". maxFields limits program kind 14 only.
void validateAutomationProgram(const std::uint8_t* answer, std::size_t length, std::size_t capacity,
                               std::uint8_t expectedKind, std::size_t maxFields, std::string_view text) noexcept;

// The two-pass exchange. Mode 0 on the first pass is a refusal (InvalidCommand), except for
// program kind 14, whose caller reads the unadmitted program; mode 2 on the first pass ends the
// process with "automation conversion recipe expected", anything but mode 2 with the same field
// count on the second with "automation admission expected" (mode 0 there is a refusal). A text
// of 4 GiB or more is refused before the hook is asked. The hook must not be null.
[[nodiscard]] AutomationProgramResult buildAutomationProgram(ExtensionHook hook, AutomationProgramKind kind,
                                                             std::string_view text, std::size_t capacity) noexcept;

// The span conversions between the passes (exposed for tests): nothing for kinds 0, 6, 7 and a
// span that does not convert.
[[nodiscard]] std::optional<std::uint64_t> convertAutomationSpan(std::uint32_t fieldKind,
                                                                 std::string_view span) noexcept;

// Field readers of the decoders: the index-th field as text (kind 0: "invalid automation string
// kind"), integer (kinds 1 to 4 and 7: "invalid automation integer kind"; above maxValue:
// "invalid automation integer width") or float (kinds 5 and 6: "invalid automation float kind");
// an index at or past the count ends the process with "missing automation field".
[[nodiscard]] std::string_view automationTextField(const AutomationProgram& program, std::uint32_t index) noexcept;
[[nodiscard]] std::uint64_t automationIntegerField(const AutomationProgram& program, std::uint32_t index,
                                                   std::uint64_t maxValue = UINT64_MAX) noexcept;
[[nodiscard]] float automationFloatField(const AutomationProgram& program, std::uint32_t index) noexcept;

}  // namespace ui
