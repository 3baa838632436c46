/*
 * Posts JSON-RPC messages over HTTP and hands the answers back one at a time. sendMcpHttpMessage
 * judges the reply's status and leaves its content in the transport: a plain body goes into
 * queue_, an event stream is kept open in stream_. readMcpHttpMessage empties the queue first and
 * then cuts events out of the stream, reading more bytes only when no whole line is left. A
 * watcher thread, started on first need, cuts the exchange in progress on an abort or a passed
 * deadline. watchLock_ guards what it watches, and a request must be unwatched before it is freed.
 */
#include "engine/mcp/mcp_http.h"

#include <array>
#include <chrono>
#include <new>
#include <utility>

#include "engine/support/clock.h"
#include "platform/json/parse.h"
#include "platform/thread/thread_name.h"

namespace engine::mcp {

namespace http = platform::http;
namespace json = platform::json;

namespace {

constexpr std::string_view kEventStream = "text/event-stream";
constexpr std::string_view kEncodedPrefix = "=?base64?";
constexpr std::size_t kReadChunkBytes = 32768;
// An abort or a passed deadline is noticed about this long after it happens at the latest, as the
// watcher polls and is not signalled.
constexpr auto kWatchPeriod = std::chrono::milliseconds(25);

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
    const auto b2 = static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[b0 >> 2];
    out += kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    out += kAlphabet[((b1 & 15) << 2) | (b2 >> 6)];
    out += kAlphabet[b2 & 63];
  }
  // One or two bytes are left over and padded to four characters. The single byte "A" (65) gives
  // index 16 twice and two pads, "QQ==".
  if (const std::size_t left = bytes.size() - i; left > 0) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    const unsigned b1 = left == 2 ? static_cast<unsigned char>(bytes[i + 1]) : 0;
    out += kAlphabet[b0 >> 2];
    out += kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    out += left == 2 ? kAlphabet[(b1 & 15) << 2] : '=';
    out += '=';
  }
  return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trimSpaces(std::string_view text) noexcept {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

std::string_view trimBlanks(std::string_view text) noexcept {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// None is a reply accepted without content (202 or 204), for which nothing is queued and no stream
// is kept.
enum class ReplyForm : std::uint8_t { Json, EventStream, None };

}  // namespace

// The open reply whose body is an event stream.
struct McpHttpTransport::Stream {
  std::unique_ptr<http::Request> request;
  std::string lines;      // body bytes not yet cut into lines, from `scan` on
  std::size_t scan = 0;
  std::string data;       // the current event's data lines
  // Kept apart from data because a "data" line with an empty value leaves data empty, yet a
  // following data line must still be joined to it with a newline.
  bool hasData = false;
  bool ended = false;
};

McpHttpTransport::McpHttpTransport(http::Client client, http::Url endpoint, McpHttpOptions options)
    : client_(std::move(client)),
      endpoint_(std::move(endpoint)),
      headers_(std::move(options.headers)),
      protocolVersion_(std::move(options.protocolVersion)),
      sessionId_(std::move(options.sessionId)),
      routingHeaderMode_(options.routingHeaderMode) {}

std::expected<std::unique_ptr<McpHttpTransport>, Error> McpHttpTransport::create(McpHttpOptions options) {
  auto url = http::parseUrl(options.endpoint);
  if (!url) return std::unexpected(Error::InvalidArgument);
  auto client = http::Client::create({.caFile = options.caFile});
  if (!client) {
    return std::unexpected(client.error() == http::Error::OutOfMemory ? Error::OutOfMemory : Error::McpConnectFailed);
  }
  return std::unique_ptr<McpHttpTransport>(
      new McpHttpTransport(std::move(*client), std::move(*url), std::move(options)));
}

McpHttpTransport::~McpHttpTransport() {
  {
    // The flag is set under the lock so that the watcher cannot miss the wake-up between testing
    // it and starting to wait. The join must finish before the members the thread uses are
    // destroyed.
    std::lock_guard hold(watchLock_);
    watchStop_ = true;
    watched_ = nullptr;
  }
  watchWake_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

void McpHttpTransport::watch(http::Request* request) {
  // With neither an abort flag nor a deadline there is nothing to watch for, so such a transport
  // never starts the thread.
  if (abortFlag == nullptr && !deadlineMs) return;
  std::lock_guard hold(watchLock_);
  watched_ = request;
  if (!watcher_.joinable()) {
    // The new thread first waits for watchLock_, which is held here, so it sees watched_ already
    // set.
    watcher_ = std::thread([this] { watcherLoop(); });
    platform::nameThread(watcher_.native_handle(), "dvz-mcp-watch");
  }
  watchWake_.notify_all();
}

void McpHttpTransport::unwatch() {
  // The watcher calls cut() while holding this lock. Once unwatch returns, no cut is running or
  // can start on the old request, and the caller may free it. Calling it twice does no harm.
  std::lock_guard hold(watchLock_);
  watched_ = nullptr;
}

void McpHttpTransport::watcherLoop() {
  std::unique_lock hold(watchLock_);
  while (!watchStop_) {
    if (watched_ == nullptr) {
      watchWake_.wait(hold);
      continue;
    }
    // The wait gives up the lock, so the request may have been unwatched or replaced meanwhile;
    // watched_ is therefore tested again before the cut.
    watchWake_.wait_for(hold, kWatchPeriod);
    // abortFlag and deadlineMs change only while nothing is watched.
    if (watched_ != nullptr &&
        (support::abortRequested(abortFlag) || (deadlineMs && support::tickMillis() >= *deadlineMs))) {
      watched_->cut();
    }
  }
}

// Called after an HTTP step has failed, to tell a cut by the watcher from a real connection fault.
// It looks at the flag and the clock again instead of at the HTTP error, and an abort wins over a
// deadline that has passed too.
Error McpHttpTransport::classifyFailure() const noexcept {
  if (support::abortRequested(abortFlag)) return Error::Aborted;
  if (deadlineMs && support::tickMillis() >= *deadlineMs) return Error::Timeout;
  return Error::McpConnectFailed;
}

McpHeaderValues mcpHeaderValuesFor(std::string_view method, std::string_view params) {
  McpHeaderValues values;
  values.method = std::string(method);
  // Only this method gets a name, taken from the "uri" string in its params. Params that do not
  // parse, or have no such string, leave the name unset and raise no error.
  if (method == "resources/read") {
    auto parsed = json::parse(params);
    if (parsed && parsed->isObject()) {
      if (const json::Value* uri = parsed->find("uri"); uri != nullptr && uri->isString()) {
        values.name = std::string(*uri->asString());
      }
    }
  }
  return values;
}

std::string encodeMcpHeaderValue(std::string_view value) {
  // A value that itself begins with the marker is encoded too, or a reader would take it for
  // encoded text. Outer spaces and bytes outside printable ASCII also force encoding: "é" (C3 A9)
  // becomes "=?base64?w6k=?=". An empty value stays as it is.
  bool plain = !value.starts_with(kEncodedPrefix);
  if (plain && !value.empty()) plain = value.front() != ' ' && value.back() != ' ';
  for (std::size_t i = 0; plain && i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    plain = c >= 0x20 && c <= 0x7E;
  }
  if (plain) return std::string(value);
  std::string out(kEncodedPrefix);
  out += base64(value);
  out += "?=";
  return out;
}

std::expected<void, Error> sendMcpHttpMessage(McpHttpTransport& transport, std::string_view message,
                                              const McpHeaderValues& values) {
  // The flag and deadline are tested before anything is opened, so a call that is already too late
  // sends nothing.
  if (support::abortRequested(transport.abortFlag)) return std::unexpected(Error::Aborted);
  if (transport.deadlineMs && support::tickMillis() >= *transport.deadlineMs) {
    return std::unexpected(Error::Timeout);
  }
  http::RequestOptions options;
  options.method = http::Method::Post;
  options.url = transport.endpoint_;
  options.bodyLength = message.size();
  std::vector<http::Header>& h = options.headers;
  h.push_back({"Accept", "application/json, text/event-stream"});
  h.insert(h.end(), transport.headers_.begin(), transport.headers_.end());
  if (transport.protocolVersion_) h.push_back({"MCP-Protocol-Version", *transport.protocolVersion_});
  if (transport.sessionId_) h.push_back({"MCP-Session-Id", *transport.sessionId_});
  // The routing headers need both the mode and a method. Name and extra values go through the
  // encoder, while the method is sent as it stands.
  if (transport.routingHeaderMode_ && !values.method.empty()) {
    h.push_back({"Mcp-Method", values.method});
    if (values.name) h.push_back({"Mcp-Name", encodeMcpHeaderValue(*values.name)});
    for (const http::Header& extra : values.extra) h.push_back({extra.name, encodeMcpHeaderValue(extra.value)});
  }
  h.push_back({"Content-Type", "application/json"});

  auto opened = transport.client_.open(options);
  if (!opened) {
    if (opened.error() == http::Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    return std::unexpected(Error::McpConnectFailed);
  }
  std::unique_ptr<http::Request> request = std::move(*opened);
  transport.watch(request.get());
  // Declared after request, so it is destroyed first on every early return and the watcher lets go
  // before the request is freed.
  struct Unwatch {
    McpHttpTransport& t;
    ~Unwatch() { t.unwatch(); }
  } unwatch{transport};

  if (auto sent = request->sendBody(message); !sent) return std::unexpected(transport.classifyFailure());
  auto head = request->receiveHead();
  if (!head) return std::unexpected(transport.classifyFailure());
  const http::ResponseHead& reply = **head;

  // The session id is learned only outside routing mode; an id given in the options is still sent
  // in either mode.
  if (!transport.routingHeaderMode_) {
    for (const http::ResponseHeader& header : reply.headers) {
      if (equalsIgnoringCase(header.name, "Mcp-Session-Id")) {
        transport.sessionId_ = std::string(trimSpaces(header.value));
      }
    }
  }
  ReplyForm form = ReplyForm::Json;
  // Matching the start lets parameters follow, as in "text/event-stream; charset=utf-8".
  if (const auto type = reply.find("Content-Type"); type && type->starts_with(kEventStream)) {
    form = ReplyForm::EventStream;
  }
  const std::uint16_t status = reply.status;
  if (status == 202 || status == 204) {
    form = ReplyForm::None;
  } else if (status == 401 || status == 403) {
    return std::unexpected(Error::McpAuthRequired);
  } else if (status == 404) {
    // Only a 404 with a session id outside routing mode means an expired session. Any other 404
    // goes on to have its body read, like 400, 402 and 405-499, so an error message in it reaches
    // the reader.
    if (transport.sessionId_ && !transport.routingHeaderMode_) return std::unexpected(Error::McpSessionExpired);
  } else if (!(status == 200 || status == 201 || status == 400 || status == 402 || (status >= 405 && status <= 499))) {
    return std::unexpected(Error::McpServerError);
  }

  if (form == ReplyForm::None) return {};
  if (form == ReplyForm::EventStream) {
    auto stream = std::make_unique<McpHttpTransport::Stream>();
    stream->request = std::move(request);
    // The request now belongs to the stream and stays unwatched until readMcpHttpMessage watches
    // it again.
    transport.unwatch();
    transport.stream_ = std::move(stream);  // a previous stream is left and freed
    return {};
  }
  std::string body;
  std::array<char, kReadChunkBytes> buffer;
  while (true) {
    auto n = request->read(buffer);
    if (!n) return std::unexpected(transport.classifyFailure());
    if (*n == 0) break;
    // Tested before the append, so the body never grows past the limit.
    if (body.size() + *n > kMcpHttpMaxMessageBytes) return std::unexpected(Error::ResponseTooLarge);
    body.append(buffer.data(), *n);
  }
  const std::string_view trimmed = trimBlanks(body);
  // A blank body queues nothing; with no stream open, the next read then reports EndOfStream.
  if (!trimmed.empty()) transport.queue_.emplace_back(trimmed);
  return {};
}

// The stream keeps its state between calls: one read may bring several events, and later calls
// take them from the buffer before reading again.
std::expected<std::string, Error> readMcpHttpMessage(McpHttpTransport& transport) {
  if (!transport.queue_.empty()) {
    std::string message = std::move(transport.queue_.front());
    transport.queue_.pop_front();
    return message;
  }
  if (transport.stream_ == nullptr) return std::unexpected(Error::EndOfStream);
  McpHttpTransport::Stream& stream = *transport.stream_;
  // The watcher lets go of the exchange before it is freed.
  const auto release = [&transport] {
    // After this the stream reference is dangling, so every path that calls release returns at
    // once.
    transport.unwatch();
    transport.stream_.reset();
  };
  // Set when an earlier call met the end and still returned a last event. Bytes are read only once
  // no newline is left, so nothing is pending here.
  if (stream.ended) {
    release();
    return std::unexpected(Error::EndOfStream);
  }
  transport.watch(stream.request.get());
  struct Unwatch {
    McpHttpTransport& t;
    ~Unwatch() { t.unwatch(); }
  } unwatch{transport};

  // One line: empty ends an event, ":" starts a comment, else "field: value".
  const auto takeLine = [&stream](std::string_view line) -> std::expected<bool, Error> {
    if (line.empty()) {
      // An event whose data is empty carries no message (servers open streams with one).
      if (stream.hasData && stream.data.empty()) stream.hasData = false;
      return stream.hasData;
    }
    if (line.front() == ':') return false;
    const std::size_t colon = line.find(':');
    const std::string_view field = line.substr(0, colon);
    // Other fields, such as "event" or "id", are skipped. The lines "data: a", "data: b" and an
    // empty one give the message "a\nb".
    if (field != "data") return false;
    std::string_view value = colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    // Counts the joining newline too, so the limit covers the message exactly as it will be
    // returned.
    const std::size_t grows = value.size() + (stream.hasData ? 1 : 0);
    if (stream.data.size() + grows > kMcpHttpMaxMessageBytes) return std::unexpected(Error::ResponseTooLarge);
    if (stream.hasData) stream.data += '\n';
    stream.data += value;
    stream.hasData = true;
    return false;
  };
  const auto takeEvent = [&stream] {
    std::string message = std::move(stream.data);
    stream.data.clear();
    stream.hasData = false;
    return message;
  };

  std::array<char, kReadChunkBytes> buffer;
  while (true) {
    const std::size_t feed = stream.lines.find('\n', stream.scan);
    if (feed != std::string::npos) {
      std::string_view line = std::string_view(stream.lines).substr(stream.scan, feed - stream.scan);
      while (line.ends_with('\r')) line.remove_suffix(1);
      stream.scan = feed + 1;
      if (stream.scan > kReadChunkBytes) {
        stream.lines.erase(0, stream.scan);
        stream.scan = 0;
      }
      auto complete = takeLine(line);
      if (!complete) {
        release();
        return std::unexpected(complete.error());
      }
      if (*complete) return takeEvent();
      continue;
    }
    if (stream.ended) {
      // A partial last line still counts; then any pending event is the last message.
      std::string_view line = std::string_view(stream.lines).substr(stream.scan);
      while (line.ends_with('\r')) line.remove_suffix(1);
      const bool hadLine = !line.empty();
      if (hadLine) {
        auto complete = takeLine(line);
        if (!complete) {
          release();
          return std::unexpected(complete.error());
        }
      }
      stream.lines.clear();
      stream.scan = 0;
      // The stream stays in place with ended set, so the call after this one releases it and
      // reports EndOfStream.
      if (stream.hasData && !stream.data.empty()) return takeEvent();
      release();
      return std::unexpected(Error::EndOfStream);
    }
    auto n = stream.request->read(buffer);
    if (!n) {
      const Error failure = transport.classifyFailure();
      release();
      return std::unexpected(failure);
    }
    if (*n == 0) {
      stream.ended = true;
      continue;
    }
    // Only bytes not yet cut into lines count here, which bounds a line that never ends; the
    // event's size is checked in takeLine.
    if (stream.lines.size() - stream.scan + *n > kMcpHttpMaxMessageBytes) {
      release();
      return std::unexpected(Error::ResponseTooLarge);
    }
    stream.lines.append(buffer.data(), *n);
  }
}

}  // namespace engine::mcp
