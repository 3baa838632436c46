// The snapshot's small writing helper: literal pieces, masked texts, decimals and booleans
// appended to one bounded OutputSink, with the first failure kept (every later write is
// skipped) so that member writers read as the document they write and check once at the end.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string_view>

#include "app/base/errors.h"
#include "app/stores/workbench.h"
#include "app/tasks/json/json_writers.h"

namespace app::snapshot {

// A Workbench without secrets: the masking context of a snapshot built without one.
[[nodiscard]] const Workbench& noSecretsWorkbench() noexcept;

// Whether the masking set of `masking` holds any secret at all (the primary secret, or the
// credential of a task whose binding is pending or bound, or a captured secret): without one no
// text needs a search.
[[nodiscard]] bool holdsKnownSecrets(const Workbench* masking) noexcept;

// `text` as one JSON string escaped as writeJsonEscapedAscii escapes it, without masking; the
// body alone (no quotation marks) for a string written in pieces.
[[nodiscard]] bool writePlainJsonString(OutputSink& sink, std::string_view text) noexcept;
[[nodiscard]] bool writePlainJsonBody(OutputSink& sink, std::string_view text) noexcept;

struct SnapshotText {
  const Workbench* masking;  // null: nothing is masked
  OutputSink& sink;
  Error error = Error::Unexpected;
  bool failed = false;
  std::int8_t secrets = -1;  // whether the masking set holds any secret; -1 until first asked

  void fail(Error e) noexcept {
    if (!failed) {
      failed = true;
      error = e;
    }
  }
  void raw(std::string_view s) noexcept {
    if (failed) return;
    // Most pieces fit the sink's room: copied here, without the call that could drain it.
    if (s.size() <= sink.capacity - sink.length) {
      if (!s.empty()) std::memcpy(sink.data + sink.length, s.data(), s.size());
      sink.length += s.size();
      return;
    }
    if (!sink.write(s)) fail(Error::SnapshotTooLarge);
  }
  // Whether the masking set holds no secret, so that no text needs a search (asked once).
  [[nodiscard]] bool plain() noexcept {
    if (secrets < 0) secrets = holdsKnownSecrets(masking) ? 1 : 0;
    return secrets == 0;
  }
  // A JSON string with every known secret masked.
  void text(std::string_view s) noexcept {
    if (failed) return;
    const bool written = plain() ? writePlainJsonString(sink, s) : writeJsonEscapedCallback(*masking, sink, s).has_value();
    if (!written) fail(Error::SnapshotTooLarge);
  }
  // Null for an empty text, else text().
  void optionalText(std::string_view s) noexcept {
    if (s.empty())
      raw("null");
    else
      text(s);
  }
  void bareNumber(std::uint64_t v) noexcept {
    char digits[20];
    const auto r = std::to_chars(digits, digits + sizeof digits, v);
    raw({digits, static_cast<std::size_t>(r.ptr - digits)});
  }
  void signedNumber(std::int64_t v) noexcept {
    char digits[21];
    const auto r = std::to_chars(digits, digits + sizeof digits, v);
    raw({digits, static_cast<std::size_t>(r.ptr - digits)});
  }
  void quoted(std::uint64_t v) noexcept {
    raw("\"");
    bareNumber(v);
    raw("\"");
  }
  void optionalQuoted(bool present, std::uint64_t v) noexcept {
    if (present)
      quoted(v);
    else
      raw("null");
  }
  void boolean(bool v) noexcept { raw(v ? "true" : "false"); }
  // A fixed word as a JSON string (words hold nothing to escape).
  void word(std::string_view w) noexcept {
    raw("\"");
    raw(w);
    raw("\"");
  }
  void pass(std::expected<void, Error> r) noexcept {
    if (!failed && !r) fail(r.error());
  }
  [[nodiscard]] std::expected<void, Error> result() const noexcept {
    if (failed) return std::unexpected(error);
    return {};
  }
};

}  // namespace app::snapshot
