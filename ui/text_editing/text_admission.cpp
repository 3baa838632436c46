/*
 * Settles which text an edit may carry into a field. admitTextInput picks the path: typed or
 * composed text for a single-line field with a hook is put to the hook, and a null hook or any
 * other kind goes to sanitizeSingleLineInput. Both answer through out, where present 0 tells the
 * caller to drop the edit.
 */
#include "ui/text_editing/text_admission.h"


#include <algorithm>

#include "ui/text_editing/edit_hooks.h"
#include "ui/text_editing/text_scratch.h"

namespace ui::widgets {
namespace {

// Bytes are judged one at a time, so a CR LF pair counts as two removed bytes in the caret
// arithmetic.
bool isLineBreak(char c) noexcept { return c == '\r' || c == '\n'; }

}  // namespace

bool isTextInputKind(std::uint8_t kind) noexcept {
  const unsigned code = kind & 0x3Fu;
  return code >= 35 && code <= 39;
}

bool isSingleLineInputKind(std::uint8_t kind) noexcept {
  const unsigned code = kind & 0x3Fu;
  return code >= 35 && code <= 38;
}

void sanitizeSingleLineInput(OptionalTextEditIntent& out, std::uint8_t kind, const TextEditIntent& intent) noexcept {
  out.intent = intent;
  out.present = 1;
  if (!isSingleLineInputKind(kind)) return;
  if (intent.kind != TextEditKind::insertText && intent.kind != TextEditKind::setComposition) return;
  const TextPayload& p = intent.payload.text;
  if (p.length > kAdmissionScratchBytes || p.text == nullptr) return;
  // Text without a break keeps the caller's pointer; the scratch is written only when a byte has
  // to go.
  if (std::none_of(p.text, p.text + p.length, isLineBreak)) return;

  char* scratch = admissionScratch();
  // A caret that is not given, or lies at or past the end, counts as the end.
  const std::uint64_t caret = (p.caretGiven != 0 && p.caret < p.length) ? p.caret : p.length;
  std::uint64_t kept = 0;
  std::uint64_t removedBeforeCaret = 0;
  for (std::uint64_t i = 0; i < p.length; ++i) {
    if (isLineBreak(p.text[i])) {
      if (i < caret) ++removedBeforeCaret;
      continue;
    }
    scratch[kept++] = p.text[i];
  }
  if (intent.kind == TextEditKind::insertText) {
    // An insertion of nothing but breaks is dropped, while a composition emptied the same way
    // still goes on with length 0.
    if (kept == 0) {
      out.present = 0;
      return;
    }
    out.intent = insertTextIntent(scratch, kept);
    return;
  }
  const std::uint64_t newCaret = caret - removedBeforeCaret;
  // With no caret given, every removed break lies before caret, so newCaret equals kept and the
  // caret stays not given.
  const bool given = p.caretGiven != 0 || newCaret != kept;
  out.intent = setCompositionIntent(scratch, kept, given ? newCaret : 0, given);
}

PlatformError admitTextInput(OptionalTextEditIntent& out, const void* hook, std::uint8_t kind,
                             const TextEditIntent& intent, TextAdmissionMode mode) noexcept {
  if (hook == nullptr || !isSingleLineInputKind(kind)) {
    sanitizeSingleLineInput(out, kind, intent);
    return PlatformError::Success;
  }
  // A single-line field's own program admits typed and composed text; other edits pass.
  out = OptionalTextEditIntent{intent, 1};
  const bool composition = intent.kind == TextEditKind::setComposition;
  if ((intent.kind != TextEditKind::insertText && !composition) || intent.payload.text.length > kTextBudget)
    return PlatformError::Success;
  const TextPayload& p = intent.payload.text;
  const AdmittedInput a = askTextAdmission(hook, kind, p.text, p.length, static_cast<std::uint8_t>(mode),
                                           composition && p.caretGiven != 0, p.caret, 0);
  if (a.present == 0) {
    out.present = 0;
    return PlatformError::Success;
  }
  out.intent = composition ? setCompositionIntent(a.text, a.length, a.caret, a.caretGiven != 0)
                           : insertTextIntent(a.text, a.length);
  return PlatformError::Success;
}

}  // namespace ui::widgets
