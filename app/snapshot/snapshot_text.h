// The snapshot's small writing helper: literal pieces, masked texts, decimals and booleans
// appended to one bounded OutputSink, with the first failure kept (every later write is
// skipped) so that member writers read as the document they write and check once at the end.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string_view>

#include "app/base/errors.h"
#include "app/base/known_secrets.h"
#include "app/snapshot/snapshot_reuse.h"
#include "app/stores/workbench.h"
#include "app/tasks/json/json_writers.h"

namespace app::snapshot {

// A Workbench without secrets: the masking context of a snapshot built without one.
[[nodiscard]] const Workbench& noSecretsWorkbench() noexcept;

// Whether the masking set of `masking` holds any secret at all (the primary secret, or the
// credential of a task whose binding is pending or bound, or a captured secret): without one no
// text needs a search.
[[nodiscard]] bool holdsKnownSecrets(const Workbench* masking) noexcept;

// Whether `needle` occurs in `text` (an empty needle never does): the first and the last byte of
// the needle are looked for sixteen places at a time, and only where both are found is the rest
// compared.
[[nodiscard]] bool occursIn(std::string_view text, std::string_view needle) noexcept;

// The secrets of the masking set that the state itself holds: the primary secret and the
// credentials of the tasks whose binding is pending or bound, each once however many tasks share
// it. Only the UI thread changes them, and the snapshot is built there, so they are gathered once
// per build; the captured secrets of app/base/known_secrets.h are not among them, as another
// thread may capture one while the snapshot is built.
struct StateSecrets {
  std::array<std::string_view, kTaskRows + 1> secrets{};
  std::size_t count = 0;
};
[[nodiscard]] StateSecrets gatherStateSecrets(const Workbench& masking) noexcept;

// Whether a text up to this long that holds no secret is written as it stands, after one search
// of the set: the masking writer proves the same with one search of a window this long, and takes
// a longer text a window at a time, so that a secret captured meanwhile is masked in the windows
// written after it.
inline constexpr std::size_t kWholeSearchBytes = 4096;

// `text` as one JSON string escaped as writeJsonEscapedAscii escapes it, without masking; the
// body alone (no quotation marks) for a string written in pieces.
[[nodiscard]] bool writePlainJsonString(OutputSink& sink, std::string_view text) noexcept;
[[nodiscard]] bool writePlainJsonBody(OutputSink& sink, std::string_view text) noexcept;

struct SnapshotText {
  const Workbench* masking;  // null: nothing is masked
  OutputSink& sink;
  Error error = Error::Unexpected;
  bool failed = false;
  StateSecrets state{};
  bool gathered = false;
  // The long texts' JSON kept from the last builds (null: every text is written).
  SnapshotTextReuse* reuse = nullptr;
  // Set while the writers render what a task's objects are made of instead of the objects (the
  // key the task's kept JSON is found by, snapshot_reuse.h): every text goes in as its length and
  // its bytes, neither searched nor escaped, and a secret search answers no after putting its
  // text in. Everything else is written as it would be, so two equal renderings under one
  // masking set stand for equal JSON.
  bool inputsOnly = false;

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
  // Whether the masking set holds no secret now, so that no text needs a search. The state's
  // secrets are gathered at the first ask; the captured ones are counted at every ask.
  [[nodiscard]] bool plain() noexcept {
    if (masking == nullptr) return true;
    if (!gathered) {
      state = gatherStateSecrets(*masking);
      gathered = true;
    }
    return state.count == 0 && knownSecretCount() == 0;
  }
  // Whether a secret of the masking set occurs in `s`: the state's secrets gathered, and the
  // captured ones as they are now.
  [[nodiscard]] bool holdsSecret(std::string_view s) noexcept;
  // A JSON string with every known secret masked.
  void text(std::string_view s) noexcept {
    if (failed) return;
    if (inputsOnly) {
      input(s);
      return;
    }
    // Without a masking context nothing is masked, whatever the set: such a build neither copies
    // from the store nor fills it.
    if (reuse != nullptr && masking != nullptr && s.size() >= kReusedTextBytes) {
      reusedText(s);
      return;
    }
    writtenText(s);
  }
  // The text's length and bytes as they stand (the rendering of inputsOnly).
  void input(std::string_view s) noexcept {
    const std::uint64_t size = s.size();
    raw({reinterpret_cast<const char*>(&size), sizeof size});
    raw(s);
  }
  // The text's JSON copied from the reuse store when it holds it, else written and kept there.
  void reusedText(std::string_view s) noexcept;
  // The text written without the store.
  void writtenText(std::string_view s) noexcept {
    if (failed) return;
    const bool clear = plain() || (s.size() <= kWholeSearchBytes && !holdsSecret(s));
    const bool written = clear ? writePlainJsonString(sink, s) : writeJsonEscapedCallback(*masking, sink, s).has_value();
    if (!written) fail(Error::SnapshotTooLarge);
  }
  // writeSegmentedTextRedacted over the masking set, through the reuse store when there is one.
  [[nodiscard]] RedactedWriteResult segmented(std::string_view text, std::span<const std::uint64_t> ends) noexcept;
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
