// The reader of the task record: one kind-3 payload into a TaskImage, in one pass.
//
// The payload is read value by value with a JsonScanner (json_scanner.h), no document tree in
// between, by the record's key rules: keys in any order, compared byte for byte after
// unescaping; a key given twice in one object refused with DuplicateField in both modes; a key
// the record does not know refused with UnknownField in strict mode and skipped whole in
// lenient mode; missing keys given their defaults ("completion_seen_run_id" and "checkpoint"
// null, "permission_review_delegated" false, "approval_revision" 1, "checkpoint_anchor" and
// "checkpoint_attempt" "none", and the defaults of the nested records) or refused with
// MissingField. Values follow the history's reading rules (history_json_reader.h): integers
// as numbers or strings holding one, texts as strings or arrays of byte values, null only where
// a record allows it, UnexpectedToken for a value of another kind.
//
// The value of an unknown key is read as JSON before the key is refused or skipped: a key
// repeated inside it is DuplicateField, a number beyond the range of a double Overflow, and
// nesting deeper than 256 levels SyntaxError, as for the record's own values. The first fault
// in reading order ends the read; after the record only whitespace may follow (SyntaxError).
//
// A text written without escapes is a view of the payload, which must stay in place as long as
// the image is used; a text with escapes, a byte array and every list are built in the arena
// (OutOfMemory when it refuses). The reader checks JSON forms and integer widths only; words,
// lengths, counts and relations are the invariants' (history_invariants.h).
#pragma once

#include <expected>
#include <string_view>

#include "app/base/errors.h"
#include "app/stores/history_arena.h"
#include "app/stores/history_json_reader.h"
#include "app/stores/history_records.h"

namespace app {

[[nodiscard]] std::expected<TaskImage, Error> readTaskRecord(HistoryArena& arena, std::string_view payload,
                                                             ReadMode mode) noexcept;

}  // namespace app
