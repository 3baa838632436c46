// Field reads of a span program with defaults, shared by the record readers.
#pragma once

#include <cstdint>
#include <string_view>

#include "ui/runtime/platform_event.h"
#include "ui/session_journal/journal_codec.h"

namespace ui {

ModifierFlags readModifierSpans(JournalSpanReader& reader, std::string_view prefix) noexcept;

// Field reads with the kind's defaults: a field is present when a span carries its name or a
// dotted member of it; an absent field takes the default, a present one without a span of its
// own reads 0 (the typed reader's answer for a missing exact span).
struct SpanFields {
  JournalSpanReader& r;

  bool has(std::string_view name) const noexcept { return hasJournalSpan(r.program, name); }
  std::uint64_t u64(std::string_view name, std::uint64_t fallback = 0) noexcept {
    return has(name) ? r.integer(name) : fallback;
  }
  std::uint64_t count(std::string_view name, std::uint64_t fallback = 0) noexcept {
    return has(name) ? r.usize(name) : fallback;
  }
  std::uint32_t count32(std::string_view name) noexcept { return saturate(count(name)); }
  std::uint32_t u32(std::string_view name, std::uint32_t fallback = 0) noexcept {
    return has(name) ? r.u32(name) : fallback;
  }
  float f32(std::string_view name, float fallback = 0.0f) noexcept { return has(name) ? r.floating(name) : fallback; }
  bool flag(std::string_view name, bool fallback = false) noexcept { return has(name) ? r.boolean(name) : fallback; }
  std::uint8_t enumeration(std::string_view name, std::uint8_t count, std::uint8_t fallback = 0) noexcept {
    return has(name) ? r.enumeration(name, count, 0) : fallback;
  }
  Text text(std::string_view name, std::string_view fallback = {}) noexcept {
    const std::string_view t = has(name) ? r.text(name) : fallback;
    return Text(t.data(), t.size());
  }
  Rect rect(std::string_view prefix, Rect fallback) noexcept {
    if (!has(prefix)) return fallback;
    float v[4];
    readRectSpans(v, r, prefix);
    return {v[0], v[1], v[2], v[3]};
  }
  void insets(std::string_view prefix, float (&out)[4]) noexcept {
    if (has(prefix)) readInsetsSpans(out, r, prefix);
    else out[0] = out[1] = out[2] = out[3] = 0.0f;
  }
  void size(std::string_view prefix, float* width, float* height, float defaultWidth, float defaultHeight) noexcept {
    if (!has(prefix)) {
      *width = defaultWidth, *height = defaultHeight;
      return;
    }
    *width = memberFloat(prefix, "width");
    *height = memberFloat(prefix, "height");
  }
  float memberFloat(std::string_view prefix, std::string_view suffix) noexcept {
    char buffer[kJournalFieldNameBytes];
    std::string_view name;
    return failed(journalFieldName(name, buffer, prefix, suffix)) ? 0.0f : r.floating(name);
  }
  std::uint64_t memberCount(std::string_view prefix, std::string_view suffix) noexcept {
    char buffer[kJournalFieldNameBytes];
    std::string_view name;
    return failed(journalFieldName(name, buffer, prefix, suffix)) ? 0 : r.usize(name);
  }
  ModifierFlags modifiers(std::string_view prefix) noexcept {
    return has(prefix) ? readModifierSpans(r, prefix) : ModifierFlags{};
  }
  static std::uint32_t saturate(std::uint64_t v) noexcept {
    return v > 0xFFFF'FFFFu ? 0xFFFF'FFFFu : static_cast<std::uint32_t>(v);
  }
};

}  // namespace ui
