// Divisions: building responses (frames, keepalives, faults, recordings); scenario files; the
// server (routing and the request log).
#include "tests/support/fake_provider.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/json/parse.h"
#include "platform/json/value.h"
#include "platform/json/write.h"

namespace testing_support {
namespace {

namespace json = platform::json;
using namespace std::chrono_literals;

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values, which a plain char can hold, hence the cast.
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

// Returns a view into the caller's text, so it lives only as long as that text. The end also loses
// a carriage return, the front does not.
std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Names the headers that describe how a recorded connection carried its body.
// responseFromRecording leaves them out, since the replay has a framing of its own.
bool isFramingHeader(std::string_view name) {
  return equalsIgnoreCase(name, "content-length") || equalsIgnoreCase(name, "transfer-encoding") ||
         equalsIgnoreCase(name, "connection");
}

}  // namespace

// ---- building responses -----------------------------------------------------------------------

std::vector<ScriptedResponse::Piece> sseFrames(std::string_view text,
                                               std::chrono::milliseconds delay) {
  // Cuts the text after each blank line and copies the bytes unchanged, so the pieces joined
  // together equal the input. For example, "data: a\n\ndata: b\n\n" gives two frames, each with
  // its blank line.
  std::vector<ScriptedResponse::Piece> frames;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) break;
    // A line that holds nothing but an optional carriage return ends the frame.
    const std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    // A blank line that is the first line of a frame does not end it, because pos - start is then
    // just that line and its newline. In "data: a\n\n\ndata: b\n\n" the third newline therefore
    // opens the second frame instead of becoming a frame of its own.
    if ((line.empty() || line == "\r") && pos - start > line.size() + 1) {
      frames.push_back({std::string(text.substr(start, pos - start)), delay});
      start = pos;
    }
  }
  // Text after the last blank line is kept as a final piece, so a stream cut off in mid-event is
  // replayed that way.
  if (start < text.size()) frames.push_back({std::string(text.substr(start)), delay});
  return frames;
}

// Builds a 200 event stream with one piece for each frame. An empty requestId leaves the
// request-id header out.
ScriptedResponse sseResponse(std::string_view text, std::string_view requestId) {
  ScriptedResponse r;
  r.status = 200;
  r.headers.emplace_back("content-type", "text/event-stream");
  if (!requestId.empty()) r.headers.emplace_back("request-id", std::string(requestId));
  r.framing = ScriptedResponse::Framing::Chunked;
  r.pieces = sseFrames(text);
  return r;
}

// Makes count equal pieces, each with the same text and delay; a count of 0 gives none.
std::vector<ScriptedResponse::Piece> keepalivePieces(std::size_t count,
                                                     std::chrono::milliseconds interval,
                                                     std::string_view text) {
  return std::vector<ScriptedResponse::Piece>(count, {std::string(text), interval});
}

void setBodyFault(ScriptedResponse& response, ScriptedResponse::Fault fault, std::size_t pieces,
                  std::size_t bytes) {
  // The offset is measured on the wire form, so framing and pieces must be final before this call.
  // A later change would leave the fault at the wrong byte.
  const std::vector<std::string> wire = wireBodyPieces(response);
  std::size_t offset = 0;
  // The chunked terminator is the last wire piece; it never counts as a body piece.
  const std::size_t bodyPieces =
      response.framing == ScriptedResponse::Framing::Chunked ? wire.size() - 1 : wire.size();
  // A piece number beyond the body stops at its end. With body pieces of 10 and 12 wire bytes,
  // pieces = 1 and bytes = 3 give offset 13, while a huge piece number with bytes = 0 gives 22,
  // just ahead of the chunked terminator.
  for (std::size_t i = 0; i < pieces && i < bodyPieces; ++i) offset += wire[i].size();
  response.fault = fault;
  response.faultAfter = offset + bytes;
}

// Reads a status line, header lines up to a blank line, and then the body. The first problem ends
// the parse with a message. Chunk sizes are not interpreted, so the recording has to hold the body
// already joined.
std::expected<ScriptedResponse, std::string> responseFromRecording(std::string_view recording) {
  ScriptedResponse r;
  std::size_t pos = 0;
  // Returns a view of the next line without its line ending and moves pos past it. Text without a
  // closing newline is not a line, so a head that is cut short gives nullopt.
  auto nextLine = [&]() -> std::optional<std::string_view> {
    const std::size_t eol = recording.find('\n', pos);
    if (eol == std::string_view::npos) return std::nullopt;
    std::string_view line = recording.substr(pos, eol - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = eol + 1;
    return line;
  };
  const auto statusLine = nextLine();
  if (!statusLine || !statusLine->starts_with("HTTP/1.")) {
    return std::unexpected("the recording does not begin with an HTTP/1.x status line");
  }
  const std::size_t sp1 = statusLine->find(' ');
  if (sp1 == std::string_view::npos) return std::unexpected("the status line has no status");
  const std::string_view rest = statusLine->substr(sp1 + 1);
  const std::size_t sp2 = rest.find(' ');
  // Without a second space sp2 is npos and the code is the whole rest, so a status line without a
  // reason is accepted.
  const std::string_view code = rest.substr(0, sp2);
  int status = 0;
  for (const char ch : code) {
    // The limit is tested before the multiplication, so a long run of digits is refused at the
    // fifth one and status cannot overflow.
    if (ch < '0' || ch > '9' || status > 999) return std::unexpected("the status is not a number");
    status = status * 10 + (ch - '0');
  }
  // Catches what the loop lets through: an empty code, or one of one, two or four digits.
  if (code.size() != 3) return std::unexpected("the status is not three digits");
  r.status = status;
  if (sp2 != std::string_view::npos) r.reason = std::string(rest.substr(sp2 + 1));
  for (;;) {
    const auto line = nextLine();
    if (!line) return std::unexpected("the recording's head does not end with a blank line");
    if (line->empty()) break;
    const std::size_t colon = line->find(':');
    if (colon == std::string_view::npos) {
      return std::unexpected(fmt::format("header line without a colon: \"{}\"", *line));
    }
    const std::string_view name = line->substr(0, colon);
    if (isFramingHeader(name)) continue;
    r.headers.emplace_back(std::string(name), std::string(trimSpaces(line->substr(colon + 1))));
  }
  // pos stands just after the blank line, so the body is taken byte for byte, including carriage
  // returns.
  r.body = std::string(recording.substr(pos));
  return r;
}

// Reads the whole file into memory and reports failures with the path in the message, so callers
// need not add it.
std::expected<std::string, std::string> readTextFile(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer that may never
  // come. On a regular file the flag changes nothing.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
  struct stat info {};
  // Checks the open descriptor and not the path, so the file examined is the file read.
  // Directories and FIFOs are refused here.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::unexpected(fmt::format("{}: not a regular file", path.string()));
  }
  std::string text;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A signal can interrupt the read before any data arrives; that is not a failure, so the read
    // is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the value is kept for the message.
      const int saved = errno;
      ::close(fd);
      return std::unexpected(fmt::format("cannot read {}: {}", path.string(), std::strerror(saved)));
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// ---- scenario files ---------------------------------------------------------------------------

namespace {

using Fault = ScriptedResponse::Fault;

// Reads one JSON object of the scenario; every key must be one it knows, so a misspelt knob
// fails loudly instead of being ignored.
class ObjectReader {
 public:
  // Keeps a reference to the value, which must outlive the reader. where is the path used in
  // messages, such as routes[0].responses[2].
  ObjectReader(const json::Value& v, std::string where) : v_(v), where_(std::move(where)) {}

  // Returns the error text, or nullopt when all is well. It is also the test that the value is an
  // object, so the readers below call it before they fetch a key.
  [[nodiscard]] std::optional<std::string> checkKeys(std::initializer_list<std::string_view> known) const {
    if (!v_.isObject()) return fmt::format("{}: not an object", where_);
    for (const json::Member& m : *v_.asObject()) {
      bool found = false;
      for (std::string_view k : known) found = found || k == m.key;
      if (!found) return fmt::format("{}: unknown key \"{}\"", where_, m.key);
    }
    return std::nullopt;
  }
  [[nodiscard]] const json::Value* get(std::string_view key) const { return v_.find(key); }
  [[nodiscard]] std::string at(std::string_view key) const { return fmt::format("{}.{}", where_, key); }
  [[nodiscard]] const std::string& where() const { return where_; }

  // Separates three cases: an error for a value of the wrong type, an empty optional for a missing
  // key, and the string itself. Callers therefore test the result first and then the optional
  // inside it.
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> string(std::string_view key) const {
    const json::Value* v = get(key);
    if (v == nullptr) return std::optional<std::string>{};
    if (auto s = v->asString()) return std::optional<std::string>(std::string(*s));
    return std::unexpected(fmt::format("{}: not a string", at(key)));
  }
  // Has the same three cases as string, which lets callers tell a missing number from an explicit
  // 0.
  [[nodiscard]] std::expected<std::optional<std::uint64_t>, std::string> count(std::string_view key) const {
    const json::Value* v = get(key);
    if (v == nullptr) return std::optional<std::uint64_t>{};
    if (auto n = v->asUint64()) return std::optional<std::uint64_t>(*n);
    return std::unexpected(fmt::format("{}: not a non-negative integer", at(key)));
  }
  // A missing key reads as false, so there is no separate case for it.
  [[nodiscard]] std::expected<bool, std::string> flag(std::string_view key) const {
    const json::Value* v = get(key);
    if (v == nullptr) return false;
    if (auto b = v->asBool()) return *b;
    return std::unexpected(fmt::format("{}: not a boolean", at(key)));
  }

 private:
  const json::Value& v_;
  std::string where_;
};

// Carries the directory against which relative fixture names are resolved, down through the nested
// readers.
struct Scope {
  std::filesystem::path baseDir;
};

// An absolute name is used as it stands; a relative one is joined to baseDir, so it does not
// depend on the working directory of the test.
std::expected<std::string, std::string> readFixture(const Scope& scope, const std::string& name) {
  std::filesystem::path p(name);
  if (p.is_relative()) p = scope.baseDir / p;
  return readTextFile(p);
}

// Looks a word up by exact, case-sensitive comparison. nullopt leaves the message to the caller,
// which knows the key and the words allowed there.
template <typename T>
std::optional<T> wordOf(std::string_view word,
                        std::initializer_list<std::pair<std::string_view, T>> table) {
  for (const auto& [w, value] : table) {
    if (w == word) return value;
  }
  return std::nullopt;
}

// Accepts an object of name and value, or an array of pairs. The array form can repeat a name, as
// two set-cookie headers need, and both keep the order in which the entries are visited.
std::expected<HeaderList, std::string> readHeaders(const json::Value& v, const std::string& where) {
  HeaderList headers;
  if (const json::Value::Object* obj = v.asObject()) {
    for (const json::Member& m : *obj) {
      auto s = m.value.asString();
      if (!s) return std::unexpected(fmt::format("{}.{}: not a string", where, m.key));
      headers.emplace_back(m.key, std::string(*s));
    }
    return headers;
  }
  const json::Value::Array* arr = v.asArray();
  if (arr == nullptr) return std::unexpected(fmt::format("{}: not an object or an array", where));
  for (std::size_t i = 0; i < arr->size(); ++i) {
    const json::Value::Array* pair = (*arr)[i].asArray();
    // The size is tested before the elements, so a short pair is reported and not read out of
    // range.
    if (pair == nullptr || pair->size() != 2 || !(*pair)[0].isString() || !(*pair)[1].isString()) {
      return std::unexpected(fmt::format("{}[{}]: not a [name, value] pair of strings", where, i));
    }
    headers.emplace_back(std::string(*(*pair)[0].asString()), std::string(*(*pair)[1].asString()));
  }
  return headers;
}

// One entry of "events": a raw frame text, or {"event", "data", "delay_ms"}.
std::expected<ScriptedResponse::Piece, std::string> readEvent(const json::Value& v,
                                                              const std::string& where,
                                                              std::chrono::milliseconds delay) {
  if (auto raw = v.asString()) {
    std::string text(*raw);
    // Completes the blank line that ends an event: "data: x" gains two newlines, "data: x\n" gains
    // one, and text that already ends in two is left alone.
    if (!text.ends_with("\n\n")) text += text.ends_with('\n') ? "\n" : "\n\n";
    return ScriptedResponse::Piece{std::move(text), delay};
  }
  ObjectReader r(v, where);
  if (auto bad = r.checkKeys({"event", "data", "delay_ms"})) return std::unexpected(*bad);
  auto name = r.string("event");
  if (!name) return std::unexpected(name.error());
  auto ownDelay = r.count("delay_ms");
  if (!ownDelay) return std::unexpected(ownDelay.error());
  const json::Value* data = r.get("data");
  if (data == nullptr) return std::unexpected(fmt::format("{}: no \"data\"", where));
  std::string payload;
  // A string is sent as its own text, without JSON quotes. Any other value is written back as
  // JSON, so a scenario can hold the payload as a plain object.
  if (auto s = data->asString()) {
    payload = std::string(*s);
  } else {
    payload = json::write(*data);
  }
  std::string text;
  if (*name) text += fmt::format("event: {}\n", **name);
  // A payload of several lines is sent as several data lines of one event.
  std::size_t pos = 0;
  for (;;) {
    const std::size_t eol = payload.find('\n', pos);
    // On the last line eol is npos, and substr cuts the oversized length to what remains. An empty
    // payload still gives one empty data line.
    text += fmt::format("data: {}\n", std::string_view(payload).substr(pos, eol - pos));
    if (eol == std::string::npos) break;
    pos = eol + 1;
  }
  text += "\n";
  // The event's own delay replaces the common one, even when it is 0.
  if (*ownDelay) delay = std::chrono::milliseconds(**ownDelay);
  return ScriptedResponse::Piece{std::move(text), delay};
}

// "keepalives": {"count", "interval_ms", "text", "after_event"}; inserted into the pieces.
std::optional<std::string> insertKeepalives(const json::Value& v, const std::string& where,
                                            std::vector<ScriptedResponse::Piece>& pieces) {
  ObjectReader r(v, where);
  if (auto bad = r.checkKeys({"count", "interval_ms", "text", "after_event"})) return bad;
  auto count = r.count("count");
  auto interval = r.count("interval_ms");
  auto text = r.string("text");
  auto after = r.count("after_event");
  if (!count) return count.error();
  if (!interval) return interval.error();
  if (!text) return text.error();
  if (!after) return after.error();
  // at is the number of pieces that come before the keepalives: 0 puts them first, and a missing
  // after_event puts them at the end.
  const std::size_t at = after->value_or(pieces.size());
  // Has to precede the iterator arithmetic below, which is undefined past the end of the vector.
  if (at > pieces.size()) {
    return fmt::format("{}: after_event {} but the body has {} events", where, at, pieces.size());
  }
  // The default text begins with a colon, which makes it a comment in an event stream; a client
  // reads it without seeing an event.
  const auto extra = keepalivePieces(count->value_or(1), std::chrono::milliseconds(interval->value_or(1000)),
                                     text->value_or(": keepalive\n\n"));
  pieces.insert(pieces.begin() + static_cast<std::ptrdiff_t>(at), extra.begin(), extra.end());
  return std::nullopt;
}

// Builds a response in a fixed order: the body source, then the fields that may override it, then
// the keepalives, and the fault at the end. Each step relies on the earlier ones, so moving one
// changes which setting wins.
std::expected<ScriptedResponse, std::string> readResponse(const json::Value& v,
                                                          const std::string& where,
                                                          const Scope& scope) {
  ObjectReader r(v, where);
  if (auto bad = r.checkKeys({"status", "reason", "headers", "framing", "encoding", "body",
                              "body_file", "sse", "sse_file", "events", "recording_file",
                              "head_delay_ms", "event_delay_ms", "piece_size", "piece_delay_ms",
                              "keepalives", "byte_at_a_time", "fault", "fault_after_piece",
                              "fault_after_bytes", "raw_head", "request_id"})) {
    return std::unexpected(*bad);
  }
  // Counts the keys that supply a body. None at all is allowed; two would silently overwrite each
  // other, so that is an error.
  int sources = 0;
  for (std::string_view k : {"body", "body_file", "sse", "sse_file", "events", "recording_file"}) {
    sources += r.get(k) != nullptr ? 1 : 0;
  }
  if (sources > 1) return std::unexpected(fmt::format("{}: more than one body source", where));

  ScriptedResponse s;
  bool streamed = false;
  auto eventDelay = r.count("event_delay_ms");
  if (!eventDelay) return std::unexpected(eventDelay.error());
  const std::chrono::milliseconds frameDelay(eventDelay->value_or(0));

  // The pattern used for each optional key below: a wrong type returns the error, a missing key
  // changes nothing, and a present one is applied.
  if (auto file = r.string("recording_file"); !file) {
    return std::unexpected(file.error());
  } else if (*file) {
    auto text = readFixture(scope, **file);
    if (!text) return std::unexpected(fmt::format("{}: {}", r.at("recording_file"), text.error()));
    auto recorded = responseFromRecording(*text);
    if (!recorded) return std::unexpected(fmt::format("{}: {}", r.at("recording_file"), recorded.error()));
    // Replaces the whole response, so the recording must be read before the other keys. Those can
    // then change single parts, such as its status.
    s = std::move(*recorded);
  }
  if (auto body = r.string("body"); !body) {
    return std::unexpected(body.error());
  } else if (*body) {
    s.body = **body;
  }
  if (auto file = r.string("body_file"); !file) {
    return std::unexpected(file.error());
  } else if (*file) {
    auto text = readFixture(scope, **file);
    if (!text) return std::unexpected(fmt::format("{}: {}", r.at("body_file"), text.error()));
    s.body = std::move(*text);
  }
  if (auto sse = r.string("sse"); !sse) {
    return std::unexpected(sse.error());
  } else if (*sse) {
    s.pieces = sseFrames(**sse, frameDelay);
    streamed = true;
  }
  if (auto file = r.string("sse_file"); !file) {
    return std::unexpected(file.error());
  } else if (*file) {
    auto text = readFixture(scope, **file);
    if (!text) return std::unexpected(fmt::format("{}: {}", r.at("sse_file"), text.error()));
    s.pieces = sseFrames(*text, frameDelay);
    streamed = true;
  }
  if (const json::Value* events = r.get("events")) {
    const json::Value::Array* arr = events->asArray();
    if (arr == nullptr) return std::unexpected(fmt::format("{}: not an array", r.at("events")));
    for (std::size_t i = 0; i < arr->size(); ++i) {
      auto piece = readEvent((*arr)[i], fmt::format("{}[{}]", r.at("events"), i), frameDelay);
      if (!piece) return std::unexpected(piece.error());
      s.pieces.push_back(std::move(*piece));
    }
    streamed = true;
  }

  if (auto status = r.count("status"); !status) {
    return std::unexpected(status.error());
  } else if (*status) {
    // Checked on the 64-bit value, before the cast to int could change a large number. The range
    // keeps the status at three digits.
    if (**status < 100 || **status > 999) {
      return std::unexpected(fmt::format("{}: not a status code", r.at("status")));
    }
    s.status = static_cast<int>(**status);
  }
  if (auto reason = r.string("reason"); !reason) {
    return std::unexpected(reason.error());
  } else if (*reason) {
    s.reason = **reason;
  }
  // Defaults for an event body. They are set before the headers and framing keys are read so that
  // a scenario can override them.
  if (streamed) {
    s.headers.emplace_back("content-type", "text/event-stream");
    s.framing = ScriptedResponse::Framing::Chunked;
  }
  if (const json::Value* headers = r.get("headers")) {
    auto list = readHeaders(*headers, r.at("headers"));
    if (!list) return std::unexpected(list.error());
    // Replaces the list instead of adding to it, so the headers of a recording and the
    // event-stream content type are lost unless the scenario repeats them.
    s.headers = std::move(*list);
  }
  if (auto id = r.string("request_id"); !id) {
    return std::unexpected(id.error());
  } else if (*id) {
    // Appended after the list was replaced, so request_id works together with headers.
    s.headers.emplace_back("request-id", **id);
  }
  if (auto word = r.string("framing"); !word) {
    return std::unexpected(word.error());
  } else if (*word) {
    using F = ScriptedResponse::Framing;
    auto f = wordOf<F>(**word, {{"length", F::Length}, {"chunked", F::Chunked}, {"close", F::Close}});
    if (!f) return std::unexpected(fmt::format("{}: \"{}\" is not length, chunked or close", r.at("framing"), **word));
    s.framing = *f;
  }
  if (auto word = r.string("encoding"); !word) {
    return std::unexpected(word.error());
  } else if (*word) {
    using E = ScriptedResponse::Encoding;
    auto e = wordOf<E>(**word, {{"identity", E::Identity}, {"gzip", E::Gzip}, {"deflate", E::Deflate}, {"zstd", E::Zstd}});
    if (!e) return std::unexpected(fmt::format("{}: \"{}\" is not identity, gzip, deflate or zstd", r.at("encoding"), **word));
    s.encoding = *e;
  }
  auto headDelay = r.count("head_delay_ms");
  auto pieceSize = r.count("piece_size");
  auto pieceDelay = r.count("piece_delay_ms");
  auto byteAtATime = r.flag("byte_at_a_time");
  auto rawHead = r.string("raw_head");
  if (!headDelay) return std::unexpected(headDelay.error());
  if (!pieceSize) return std::unexpected(pieceSize.error());
  if (!pieceDelay) return std::unexpected(pieceDelay.error());
  if (!byteAtATime) return std::unexpected(byteAtATime.error());
  if (!rawHead) return std::unexpected(rawHead.error());
  // Event pieces carry their own delays. Refusing the two keys here keeps a scenario from setting
  // a pace for events that belongs to plain bodies.
  if ((*pieceSize || *pieceDelay) && !s.pieces.empty()) {
    return std::unexpected(fmt::format("{}: piece_size and piece_delay_ms apply to plain bodies only; "
                                       "events take event_delay_ms", where));
  }
  s.headDelay = std::chrono::milliseconds(headDelay->value_or(0));
  s.pieceSize = pieceSize->value_or(0);
  s.pieceDelay = std::chrono::milliseconds(pieceDelay->value_or(0));
  s.byteAtATime = *byteAtATime;
  if (*rawHead) s.rawHead = **rawHead;

  if (const json::Value* keepalives = r.get("keepalives")) {
    // Keepalives are inserted among pieces, which a plain body does not have. With no body source
    // the check passes, and the keepalives are then the only pieces.
    if (!s.body.empty()) {
      return std::unexpected(fmt::format("{}: keepalives need an event body (sse, sse_file or events)", where));
    }
    // Comes before the fault is placed, so fault_after_piece counts the keepalives as pieces too.
    if (auto bad = insertKeepalives(*keepalives, r.at("keepalives"), s.pieces)) return std::unexpected(*bad);
  }

  auto faultWord = r.string("fault");
  auto afterPiece = r.count("fault_after_piece");
  auto afterBytes = r.count("fault_after_bytes");
  if (!faultWord) return std::unexpected(faultWord.error());
  if (!afterPiece) return std::unexpected(afterPiece.error());
  if (!afterBytes) return std::unexpected(afterBytes.error());
  if (*faultWord) {
    auto f = wordOf<Fault>(**faultWord, {{"none", Fault::None},
                                         {"hang_before_head", Fault::HangBeforeHead},
                                         {"close_before_head", Fault::CloseBeforeHead},
                                         {"reset_before_head", Fault::ResetBeforeHead},
                                         {"hang_in_body", Fault::HangInBody},
                                         {"close_in_body", Fault::CloseInBody},
                                         {"reset_in_body", Fault::ResetInBody}});
    if (!f) return std::unexpected(fmt::format("{}: unknown fault \"{}\"", r.at("fault"), **faultWord));
    s.fault = *f;
  }
  const bool inBody = s.fault == Fault::HangInBody || s.fault == Fault::CloseInBody ||
                      s.fault == Fault::ResetInBody;
  // A position without an in-body fault would have no effect, so it is reported as a mistake in
  // the scenario.
  if ((*afterPiece || *afterBytes) && !inBody) {
    return std::unexpected(fmt::format("{}: fault_after_piece and fault_after_bytes need an in-body fault", where));
  }
  // Stays last because setBodyFault measures the response as built so far, with its framing and
  // its keepalives.
  if (inBody) {
    setBodyFault(s, s.fault, afterPiece->value_or(SIZE_MAX), afterBytes->value_or(0));
  }
  return s;
}

// Reads the match conditions of one route and its responses, in the order they will be served.
// Fixture files are loaded now, so a missing one fails the scenario and not a later request.
std::expected<FakeRoute, std::string> readRoute(const json::Value& v, const std::string& where,
                                                const Scope& scope) {
  ObjectReader r(v, where);
  if (auto bad = r.checkKeys({"method", "path", "body_contains", "header_equals", "repeat_last", "responses"}))
    return std::unexpected(*bad);
  FakeRoute route;
  if (const json::Value* header = r.get("header_equals"); header != nullptr) {
    const json::Value::Array* pair = header->asArray();
    if (pair == nullptr || pair->size() != 2 || !(*pair)[0].asString() || !(*pair)[1].asString() ||
        (*pair)[0].asString()->empty()) {
      return std::unexpected(fmt::format("{}: [name, value] with two strings is required", r.at("header_equals")));
    }
    route.headerEquals.emplace(*(*pair)[0].asString(), *(*pair)[1].asString());
  }
  auto method = r.string("method");
  auto bodyContains = r.string("body_contains");
  if (!bodyContains) return std::unexpected(bodyContains.error());
  auto path = r.string("path");
  auto repeat = r.flag("repeat_last");
  if (!method) return std::unexpected(method.error());
  if (!path) return std::unexpected(path.error());
  if (!repeat) return std::unexpected(repeat.error());
  // The path is compared with the request target up to its question mark, so a path written with a
  // query would not match.
  if (!*path || (*path)->empty() || (**path)[0] != '/') {
    return std::unexpected(fmt::format("{}: a path beginning with \"/\" is required", r.at("path")));
  }
  // An empty method or body_contains means no condition; answer skips the test for it.
  route.method = method->value_or("");
  route.bodyContains = bodyContains->value_or("");
  route.path = **path;
  route.repeatLast = *repeat;
  const json::Value* responses = r.get("responses");
  const json::Value::Array* arr = responses != nullptr ? responses->asArray() : nullptr;
  // The key is required, but the array may be empty. Such a route gives nothing, and its requests
  // go on to later routes or to the 404.
  if (arr == nullptr) return std::unexpected(fmt::format("{}: an array is required", r.at("responses")));
  for (std::size_t i = 0; i < arr->size(); ++i) {
    auto response = readResponse((*arr)[i], fmt::format("{}[{}]", r.at("responses"), i), scope);
    if (!response) return std::unexpected(response.error());
    route.responses.push_back(std::move(*response));
  }
  return route;
}

}  // namespace

// Turns scenario text into routes and stops at the first error, whose message names the place,
// such as routes[0].path. baseDir is where relative fixture names are looked up.
std::expected<FakeScenario, std::string> parseScenario(std::string_view text,
                                                       const std::filesystem::path& baseDir) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected("scenario: " + json::parseErrorMessage(doc.error()));
  ObjectReader r(*doc, "scenario");
  if (auto bad = r.checkKeys({"tls", "routes"})) return std::unexpected(*bad);
  FakeScenario scenario;
  auto tls = r.flag("tls");
  if (!tls) return std::unexpected(tls.error());
  // Only recorded here. The FakeProvider constructor takes its certificate from Options, so the
  // caller has to act on this flag.
  scenario.tls = *tls;
  const json::Value* routes = r.get("routes");
  const json::Value::Array* arr = routes != nullptr ? routes->asArray() : nullptr;
  if (arr == nullptr) return std::unexpected("scenario.routes: an array is required");
  const Scope scope{baseDir};
  for (std::size_t i = 0; i < arr->size(); ++i) {
    auto route = readRoute((*arr)[i], fmt::format("routes[{}]", i), scope);
    if (!route) return std::unexpected(route.error());
    scenario.routes.push_back(std::move(*route));
  }
  return scenario;
}

// Fixtures are found relative to the scenario file's own directory, so both can be moved together.
std::expected<FakeScenario, std::string> loadScenarioFile(const std::filesystem::path& file) {
  auto text = readTextFile(file);
  if (!text) return std::unexpected(text.error());
  auto scenario = parseScenario(*text, file.parent_path());
  // Parse errors know only the place inside the scenario, so the file name is added here; read
  // errors above already contain it.
  if (!scenario) return std::unexpected(fmt::format("{}: {}", file.string(), scenario.error()));
  return scenario;
}

// ---- the server -------------------------------------------------------------------------------

FakeProvider::FakeProvider() : FakeProvider(FakeScenario{}, Options{}) {}

FakeProvider::FakeProvider(FakeScenario scenario) : FakeProvider(std::move(scenario), Options{}) {}

// Takes the start time first, then fills the routes and opens the log, and creates the server
// after that, so a request finds everything ready. start_ is the zero point of the logged arrival
// times.
FakeProvider::FakeProvider(FakeScenario scenario, Options options)
    : start_(std::chrono::steady_clock::now()) {
  for (FakeRoute& route : scenario.routes) {
    LiveRoute live;
    // The responses move into a queue, from which answer takes them at the front. The emptied
    // vector is then cleared so that the stored route holds no moved-from responses.
    live.queue.assign(std::make_move_iterator(route.responses.begin()),
                      std::make_move_iterator(route.responses.end()));
    route.responses.clear();
    live.route = std::move(route);
    routes_.push_back(std::move(live));
  }
  if (!options.logFile.empty()) {
    logWanted_ = true;
    // O_TRUNC drops the log of an earlier run, and O_APPEND sends each write to the current end of
    // the file.
    logFd_ = ::open(options.logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    // Fails the running test without throwing. The server still starts, and writeLog does nothing
    // while the descriptor is negative.
    if (logFd_ < 0) {
      ADD_FAILURE() << "cannot open the request log " << options.logFile << ": " << std::strerror(errno);
    }
  }
  server_ = std::make_unique<HttpServer>(HttpServer::Options{.tls = options.tls, .port = options.port});
  server_->setHandler([this](const RecordedRequest& request) { return answer(request); });
}

FakeProvider::~FakeProvider() {
  server_->stop();  // no handler runs after this
  // Closed only after the stop, because a handler still running could otherwise write to a closed
  // or reused descriptor.
  if (logFd_ >= 0) ::close(logFd_);
}

// Adds to the first route of this path that has no method, behind what it already holds. If there
// is none, a new route for any method goes to the end of the list, where earlier matches take
// precedence.
void FakeProvider::enqueue(std::string_view path, ScriptedResponse response) {
  std::lock_guard lock(mutex_);
  for (LiveRoute& live : routes_) {
    if (live.route.path == path && live.route.method.empty()) {
      live.queue.push_back(std::move(response));
      return;
    }
  }
  LiveRoute live;
  live.route.path = std::string(path);
  live.queue.push_back(std::move(response));
  routes_.push_back(std::move(live));
}

std::chrono::microseconds FakeProvider::sinceStart(const RecordedRequest& request) const {
  return std::chrono::duration_cast<std::chrono::microseconds>(request.arrival - start_);
}

// Logs the request, then looks for a scripted response. The log call stands outside the locked
// block because writeLog takes the same mutex, and locking it twice in one thread would deadlock.
ScriptedResponse FakeProvider::answer(const RecordedRequest& request) {
  writeLog(request);
  const std::string_view target = request.target;
  const std::string_view path = target.substr(0, target.find('?'));
  {
    std::lock_guard lock(mutex_);
    // The first matching route with something to give answers, so a route for one method can
    // stand beside a catch-all of the same path.
    for (LiveRoute& live : routes_) {
      if (live.route.path != path) continue;
      if (!live.route.method.empty() && live.route.method != request.method) continue;
      if (!live.route.bodyContains.empty() && request.body.find(live.route.bodyContains) == std::string::npos) continue;
      // A missing header compares as an empty optional, which differs from every value, so it does
      // not match even an expected empty string.
      if (live.route.headerEquals && request.header(live.route.headerEquals->first) !=
                                         std::optional<std::string_view>(live.route.headerEquals->second)) {
        continue;
      }
      if (!live.queue.empty()) {
        ScriptedResponse r = std::move(live.queue.front());
        live.queue.pop_front();
        // Keeps a copy when the last queued response is taken. With repeatLast and a queue of A
        // and B the answers are A, B, B and so on; a response enqueued later is served before the
        // repeats continue.
        if (live.route.repeatLast && live.queue.empty()) live.last = r;
        return r;
      }
      // A used-up route without a kept response does not end the search, so a later route for the
      // same path can still answer.
      if (live.last) return *live.last;
    }
  }
  // Reached when no route had anything to give. The message names the method and path, which shows
  // the test what was not scripted.
  ScriptedResponse notFound;
  notFound.status = 404;
  notFound.headers.emplace_back("content-type", "application/json");
  json::Value error = json::Value::object();
  error.set("type", "not_found_error")
      .set("message", fmt::format("no scripted response for {} {}", request.method, path));
  json::Value body = json::Value::object();
  body.set("type", "error").set("error", std::move(error));
  notFound.body = json::write(body);
  return notFound;
}

std::string FakeProvider::requestLogLine(const RecordedRequest& request,
                                         std::chrono::microseconds arrival) {
  // Headers are written as an array of pairs, since an object could not show their order or a
  // repeated name.
  json::Value headers = json::Value::array();
  for (const auto& [name, value] : request.headers) {
    json::Value pair = json::Value::array();
    pair.push(name).push(value);
    headers.push(std::move(pair));
  }
  json::Value line = json::Value::object();
  line.set("method", request.method)
      .set("target", request.target)
      .set("headers", std::move(headers))
      .set("body", request.body)
      .set("arrival_us", static_cast<std::int64_t>(arrival.count()))
      .set("connection", static_cast<std::uint64_t>(request.connection));
  return json::write(line);
}

void FakeProvider::writeLog(const RecordedRequest& request) {
  if (logFd_ < 0) return;
  // The line is built before the lock is taken, so other requests wait only for the write itself.
  const std::string line = requestLogLine(request, sinceStart(request)) + "\n";
  // One write per line under the lock, so a reader of the file never sees two lines mixed.
  std::lock_guard lock(mutex_);
  std::string_view rest = line;
  // write may accept only part of the line; the loop sends the rest, still under the lock.
  while (!rest.empty()) {
    const ssize_t n = ::write(logFd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // A failed write drops the rest of this line and the request is answered all the same.
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace testing_support
