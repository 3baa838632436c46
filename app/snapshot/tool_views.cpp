/*
 * Writes JSON members for a tool call into a SnapshotText: its bash command and result, a
 * presentation chosen by tool name, and an error detail. Each of the three public writers parses
 * the call's stored input or content into an array of values through a Scratch buffer, then emits
 * the shown texts through a Shown, which remembers whether a known secret was among them. A
 * document that can't be read becomes null instead of an error, so the member stays well formed.
 * Write failures collect in the SnapshotText and are looked at once, when the writer returns its
 * result.
 */
#include "app/snapshot/tool_views.h"

#include <array>
#include <cstring>

#include "app/snapshot/stored_document.h"
#include "app/stores/budget.h"

namespace app::snapshot {

namespace {

using T = StoredType;

// The scratch area of one writer call, zero-filled on every way out.
struct Scratch {
  // Left uninitialised on construction. It must stay declared before area, whose initialiser takes
  // its address.
  std::array<char, kStoredTextMaxBytes> bytes;
  ScratchArea area{bytes.data(), bytes.size()};
  Scratch() = default;
  // Copying is deleted because area points into this object's own bytes; a copied area would still
  // point at the source's buffer.
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  // Only the bytes a parse wrote can hold a decoded text; wiping those is enough.
  ~Scratch() { ::explicit_bzero(bytes.data(), area.highWater); }
  // Makes the whole buffer available to the next parse. Call it only once the texts of the
  // previous parse have been written, since their views may point into the bytes cleared here.
  void reset() noexcept {
    std::memset(bytes.data(), 0, area.highWater);
    area.used = 0;
    area.highWater = 0;
  }
};

bool parseable(const ByteText& text, std::uint8_t truncated) noexcept {
  // The limit is inclusive: a text of exactly kStoredTextMaxBytes still parses. A truncated text
  // is refused whatever its size, as its JSON may be cut off midway.
  return truncated == 0 && text.size <= kStoredTextMaxBytes;
}

template <std::size_t N>
bool readDocument(const ByteText& text, std::uint8_t truncated, const std::array<StoredField, N>& fields,
                  std::array<StoredValue, N>& values, Scratch& scratch) noexcept {
  // The shared N makes fields and values equally long, and values[i] belongs to fields[i]. Callers
  // rely on this and read values by fixed index.
  if (!parseable(text, truncated)) return false;
  return readStoredObject(text.view(), fields, values, scratch.area);
}

// Writes a shown text, noting whether it holds a known secret.
struct Shown {
  SnapshotText& out;
  // Only ever goes from false to true, so one hit among several texts is kept until result().
  bool secret = false;

  void text(std::string_view s) noexcept {
    // A hit sets the flag and nothing more; the text is still passed on to out.text. Text from a
    // stored document should come through here, because writing it straight to out would skip the
    // check.
    if (out.holdsSecret(s)) secret = true;
    out.text(s);
  }
  void optionalText(const StoredValue& v) noexcept {
    // A missing optional text becomes the bare word null, which a reader can tell from an empty
    // string.
    if (v.present)
      text(v.text);
    else
      out.raw("null");
  }
  void optionalCount(const StoredValue& v) noexcept { out.optionalQuoted(v.present, v.unsignedValue); }
  [[nodiscard]] std::expected<bool, Error> result() const noexcept {
    // A failed write takes precedence over the secret flag. On success the bool means "a secret
    // was shown", not "it worked", so callers must test the expected and its value separately.
    if (out.failed) return std::unexpected(out.error);
    return secret;
  }
};

constexpr std::array<StoredField, 2> kBashInput = {{{"command", T::String, true}, {"description", T::StringOrNull}}};
// The order matters: the code below uses positions, such as r[1] for exit_code, r[2] for stdout
// and r[6] for stderr. Inserting an entry in the middle shifts them all, so add new ones at the
// end.
constexpr std::array<StoredField, 10> kBashResult = {{{"schema_version", T::String, true},
                                                      {"exit_code", T::Signed32, true},
                                                      {"stdout", T::String, true},
                                                      {"stdout_encoding", T::String, true},
                                                      {"stdout_truncated", T::Bool, true},
                                                      {"stdout_capture_complete", T::Bool, true},
                                                      {"stderr", T::String, true},
                                                      {"stderr_encoding", T::String, true},
                                                      {"stderr_truncated", T::Bool, true},
                                                      {"stderr_capture_complete", T::Bool, true}}};

bool isSupportedBashResult(const std::array<StoredValue, 10>& r) noexcept {
  // Needs a successful parse first. Another schema version, or an encoding other than utf-8 on
  // either stream, makes the whole result null, even if only stderr differs.
  return r[0].text == "quarniks.bash-result.v2" && r[3].text == "utf-8" && r[7].text == "utf-8";
}

// The status is later written with out.word and not through Shown, so this closed list is what
// limits it to three known words.
bool isShellJobStatusWord(std::string_view s) noexcept { return s == "running" || s == "exited" || s == "killed"; }

// A result is read only from a call that is not running, within the parse limits.
bool resultReadable(const ToolRow& call) noexcept { return call.state != 0 && parseable(call.content, call.contentTruncated); }

template <std::size_t N>
bool readResult(const ToolRow& call, const std::array<StoredField, N>& fields, std::array<StoredValue, N>& values,
                Scratch& scratch) noexcept {
  // The state and size checks come first, so the content of a running call is never parsed.
  return resultReadable(call) && readStoredObject(call.content.view(), fields, values, scratch.area);
}

constexpr std::array<StoredField, 2> kWebFetchInput = {{{"url", T::String, true}, {"prompt", T::StringOrNull}}};
constexpr std::array<StoredField, 3> kWebFetchResult = {
    {{"url", T::String, true}, {"content", T::String, true}, {"bytes", T::UnsignedOrNull}}};
constexpr std::array<StoredField, 1> kJobIdInput = {{{"job_id", T::String, true}}};
constexpr std::array<StoredField, 5> kBashOutputResult = {{{"status", T::String, true},
                                                           {"stdout", T::String},
                                                           {"stderr", T::String},
                                                           {"stdout_truncated", T::Bool},
                                                           {"stderr_truncated", T::Bool}}};

// The stored documents, each read from the call's input or (for a call that is not running)
// its content; false when the text is not one.
bool parseBashInput(const ToolRow& call, std::array<StoredValue, 2>& v, Scratch& scratch) noexcept {
  return readDocument(call.input, call.inputTruncated, kBashInput, v, scratch);
}
bool parseBashResultDocument(const ToolRow& call, std::array<StoredValue, 10>& v, Scratch& scratch) noexcept {
  return readResult(call, kBashResult, v, scratch);
}
bool parseWebFetchInput(const ToolRow& call, std::array<StoredValue, 2>& v, Scratch& scratch) noexcept {
  return readDocument(call.input, call.inputTruncated, kWebFetchInput, v, scratch);
}
bool parseWebFetchResult(const ToolRow& call, std::array<StoredValue, 3>& v, Scratch& scratch) noexcept {
  return readResult(call, kWebFetchResult, v, scratch);
}
bool parseJobIdInput(const ToolRow& call, std::array<StoredValue, 1>& v, Scratch& scratch) noexcept {
  // Serves both KillShell and BashOutput, whose inputs are read for the same single job_id.
  return readDocument(call.input, call.inputTruncated, kJobIdInput, v, scratch);
}
bool parseBashOutputResult(const ToolRow& call, std::array<StoredValue, 5>& v, Scratch& scratch) noexcept {
  // The status word is tested only after the parse has filled v[0]. An unknown word counts as an
  // unreadable result, which the caller shows as null.
  return readResult(call, kBashOutputResult, v, scratch) && isShellJobStatusWord(v[0].text);
}

// {"exitCode":N,"stdout": ... the opening of a bash result up to its "stdout" key.
void writeExitCodeKeys(SnapshotText& out, std::int32_t exitCode) noexcept {
  // Leaves the object open right after the "stdout" key; the caller must write that value next,
  // then stderr, then the closing flags.
  out.raw("{\"exitCode\":");
  out.signedNumber(exitCode);
  out.raw(",\"stdout\":");
}

// ,"stdoutIncomplete":..,"stderrIncomplete":..} : the two flags, closing the result object.
void writeOutputIncompleteFlags(SnapshotText& out, bool stdoutIncomplete, bool stderrIncomplete) noexcept {
  out.raw(",\"stdoutIncomplete\":");
  out.boolean(stdoutIncomplete);
  out.raw(",\"stderrIncomplete\":");
  out.boolean(stderrIncomplete);
  out.raw("}");
}

// The optional members: the key with its leading comma, then the value or null.
void writePrompt(Shown& shown, const StoredValue& v) noexcept {
  shown.out.raw(",\"prompt\":");
  shown.optionalText(v);
}
void writeScope(Shown& shown, const StoredValue& v) noexcept {
  shown.out.raw(",\"scope\":");
  shown.optionalText(v);
}
void writeInclude(Shown& shown, const StoredValue& v) noexcept {
  shown.out.raw(",\"include\":");
  shown.optionalText(v);
}
void writeBytes(Shown& shown, const StoredValue& v) noexcept {
  shown.out.raw(",\"bytes\":");
  shown.optionalCount(v);
}
void writeOffset(Shown& shown, const StoredValue& v) noexcept {
  shown.out.raw(",\"offset\":");
  shown.optionalCount(v);
}
void writeLimit(Shown& shown, const StoredValue& v) noexcept {
  shown.out.raw(",\"limit\":");
  shown.optionalCount(v);
}

}  // namespace

std::expected<bool, Error> writeBashCallSnapshot(SnapshotText& out, const ToolRow& call) noexcept {
  Shown shown{out};
  // The leading comma means this member has to follow another one in an object that is already
  // open.
  out.raw(",\"bash\":");
  // Other tools still get the key, with null as its value, so the member is present for every
  // call.
  if (call.name.view() != "Bash") {
    out.raw("null");
    return shown.result();
  }
  Scratch scratch;
  std::array<StoredValue, 2> input{};
  out.raw("{\"command\":");
  if (parseBashInput(call, input, scratch)) {
    shown.text(input[0].text);
    out.raw(",\"description\":");
    shown.optionalText(input[1]);
  } else {
    // Unreadable input nulls both members but does not stop the result below from being read; the
    // two documents are independent.
    out.raw("null,\"description\":null");
  }
  // The command and description are written by now, so the result can have the full buffer.
  scratch.reset();
  out.raw(",\"result\":");
  std::array<StoredValue, 10> r{};
  if (parseBashResultDocument(call, r, scratch) && isSupportedBashResult(r)) {
    writeExitCodeKeys(out, r[1].signedValue);
    shown.text(r[2].text);
    out.raw(",\"stderr\":");
    shown.text(r[6].text);
    // A stream is incomplete if it was truncated or its capture did not finish. With
    // stdout_truncated false and stdout_capture_complete false, false || !false gives true.
    writeOutputIncompleteFlags(out, r[4].boolValue || !r[5].boolValue, r[8].boolValue || !r[9].boolValue);
  } else {
    out.raw("null");
  }
  out.raw("}");
  return shown.result();
}

std::expected<bool, Error> writeToolPresentation(SnapshotText& out, const ToolRow& call) noexcept {
  Shown shown{out};
  out.raw(",\"presentation\":");
  const std::string_view name = call.name.view();
  Scratch scratch;
  // Handles tools shown by one input text. It parses before writing anything, so a false return
  // leaves the output untouched for the null fallback. For simple("edit", "file_path", "target")
  // and a file_path of a.txt it writes {"kind":"edit","target":"a.txt"}.
  auto simple = [&](std::string_view kind, std::string_view member, std::string_view key) {
    const std::array<StoredField, 1> fields = {{{member, T::String, true}}};
    std::array<StoredValue, 1> v{};
    if (!readDocument(call.input, call.inputTruncated, fields, v, scratch)) return false;
    out.raw("{\"kind\":");
    out.word(kind);
    out.raw(",\"");
    // Written raw between quotes, so key must be a literal that needs no escaping.
    out.raw(key);
    out.raw("\":");
    shown.text(v[0].text);
    out.raw("}");
    return true;
  };
  // Must become true in every branch that has written its object; otherwise the fallback at the
  // end would add a null after it.
  bool written = false;
  // Input that is truncated or too long gives null for every tool, before the name is considered.
  if (!parseable(call.input, call.inputTruncated)) {
    written = false;
  } else if (name == "Read") {
    constexpr std::array<StoredField, 3> f = {
        {{"file_path", T::String, true}, {"offset", T::UnsignedOrNull}, {"limit", T::UnsignedOrNull}}};
    std::array<StoredValue, 3> v{};
    if (readDocument(call.input, call.inputTruncated, f, v, scratch)) {
      out.raw("{\"kind\":\"read\",\"target\":");
      shown.text(v[0].text);
      writeOffset(shown, v[1]);
      writeLimit(shown, v[2]);
      out.raw("}");
      written = true;
    }
  } else if (name == "Write") {
    written = simple("write", "file_path", "target");
  } else if (name == "Edit") {
    written = simple("edit", "file_path", "target");
  } else if (name == "Glob") {
    constexpr std::array<StoredField, 2> f = {{{"pattern", T::String, true}, {"path", T::StringOrNull}}};
    std::array<StoredValue, 2> v{};
    if (readDocument(call.input, call.inputTruncated, f, v, scratch)) {
      out.raw("{\"kind\":\"glob\",\"pattern\":");
      shown.text(v[0].text);
      writeScope(shown, v[1]);
      out.raw("}");
      written = true;
    }
  } else if (name == "Grep") {
    constexpr std::array<StoredField, 3> f = {
        {{"pattern", T::String, true}, {"path", T::StringOrNull}, {"glob", T::StringOrNull}}};
    std::array<StoredValue, 3> v{};
    if (readDocument(call.input, call.inputTruncated, f, v, scratch)) {
      out.raw("{\"kind\":\"grep\",\"pattern\":");
      shown.text(v[0].text);
      writeScope(shown, v[1]);
      writeInclude(shown, v[2]);
      out.raw("}");
      written = true;
    }
  } else if (name == "WebSearch") {
    written = simple("web_search", "query", "query");
  } else if (name == "KillShell") {
    std::array<StoredValue, 1> v{};
    if (parseJobIdInput(call, v, scratch)) {
      out.raw("{\"kind\":\"kill_shell\",\"jobId\":");
      shown.text(v[0].text);
      out.raw("}");
      written = true;
    }
  } else if (name == "WebFetch") {
    std::array<StoredValue, 2> v{};
    if (parseWebFetchInput(call, v, scratch)) {
      out.raw("{\"kind\":\"web_fetch\",\"url\":");
      shown.text(v[0].text);
      writePrompt(shown, v[1]);
      // The input's texts are written; the result may reuse the whole scratch area.
      scratch.reset();
      out.raw(",\"result\":");
      std::array<StoredValue, 3> r{};
      // By now the outer object is open, so a result that can't be read, for instance from a call
      // still running, turns only "result" into null and keeps the url and prompt.
      if (parseWebFetchResult(call, r, scratch)) {
        out.raw("{\"url\":");
        shown.text(r[0].text);
        writeBytes(shown, r[2]);
        out.raw(",\"content\":");
        shown.text(r[1].text);
        out.raw("}");
      } else {
        out.raw("null");
      }
      out.raw("}");
      written = true;
    }
  } else if (name == "BashOutput") {
    std::array<StoredValue, 1> v{};
    if (parseJobIdInput(call, v, scratch)) {
      out.raw("{\"kind\":\"bash_output\",\"jobId\":");
      shown.text(v[0].text);
      // The job id has been written, so its bytes can be given up before the result is parsed.
      scratch.reset();
      out.raw(",\"result\":");
      std::array<StoredValue, 5> r{};
      if (parseBashOutputResult(call, r, scratch)) {
        out.raw("{\"status\":");
        out.word(r[0].text);
        out.raw(",\"stdout\":");
        shown.text(r[1].text);
        out.raw(",\"stderr\":");
        shown.text(r[2].text);
        // This document has no capture-complete fields, so truncation alone decides the flags
        // here, unlike in the bash result.
        writeOutputIncompleteFlags(out, r[3].boolValue, r[4].boolValue);
      } else {
        out.raw("null");
      }
      out.raw("}");
      written = true;
    }
  }
  // Reached by unknown tool names as well as failed parses; the key is already out and needs a
  // value.
  if (!written) out.raw("null");
  return shown.result();
}

std::expected<bool, Error> writeToolErrorDetail(SnapshotText& out, const ToolRow& call) noexcept {
  Shown shown{out};
  out.raw(",\"errorDetail\":");
  Scratch scratch;
  bool written = false;
  // Only calls in state 2 can have a detail; any other state gives null without parsing.
  if (call.state == 2 && parseable(call.content, call.contentTruncated)) {
    constexpr std::array<StoredField, 1> outer = {{{"error", T::Object, true}}};
    constexpr std::array<StoredField, 1> inner = {{{"detail", T::String, true}}};
    std::array<StoredValue, 1> e{}, d{};
    // Two parses in a row: the first yields the text of the nested object, the second reads detail
    // from it. Don't reset the scratch between them, since e[0].text is the second one's input.
    // Content of {"error":{"detail":"no such file"}} gives "errorDetail":"no such file".
    if (readStoredObject(call.content.view(), outer, e, scratch.area) &&
        readStoredObject(e[0].text, inner, d, scratch.area)) {
      shown.text(d[0].text);
      written = true;
    }
  }
  if (!written) out.raw("null");
  return shown.result();
}

}  // namespace app::snapshot
