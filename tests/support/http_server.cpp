// Divisions: helpers (text, coding, reason phrases); the connection (plain or TLS socket I/O);
// request parsing; response writing; the server's threads and waits.
#include "tests/support/http_server.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <zlib.h>
#include <zstd.h>

namespace testing_support {
namespace {

// Both limits guard the parser, not the replies. A request that goes over either one makes
// readRequest give nothing, and serve then closes the connection without an answer.
constexpr std::size_t kMaxRequestHead = 1024 * 1024;
constexpr std::size_t kMaxRequestBody = 64 * 1024 * 1024;

// The size test comes first because the three-iterator std::equal reads as many characters of b as
// a has. The casts matter too: std::tolower is undefined for a negative char, which a byte above
// 127 can be.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips only spaces and tabs, the optional white space HTTP allows around a header value. The
// result is a view into the argument, so the caller must keep that text alive; readRequest copies
// it into a string at once.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Used only when the script gives no reason of its own. A status outside the list, such as 418,
// gets the placeholder "Status", so the status line still has its three parts.
std::string_view reasonFor(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Codes the whole body in one deflate call. windowBits picks the wrapper: 15 gives a zlib stream,
// and 15 + 16 gives gzip with the same 32 KiB window.
std::string zlibCode(std::string_view body, int windowBits) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    ADD_FAILURE() << "deflateInit2 failed";
    return {};
  }
  // deflateBound gives the worst-case size for these settings, so a single Z_FINISH call has room
  // to reach Z_STREAM_END. The string is then cut to total_out, the bytes really written.
  std::string out(deflateBound(&z, static_cast<uLong>(body.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) ADD_FAILURE() << "deflate did not finish";
  return out;
}

// The static local makes this run once even when servers are built on several threads. The setting
// holds for the whole process and stays after the server is gone.
void ignoreSigpipeOnce() {
  // A peer that goes away mid-write must not end the test process; OpenSSL writes with write(2).
  static const bool done = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

}  // namespace

std::string encodeBody(std::string_view body, ScriptedResponse::Encoding encoding) {
  switch (encoding) {
    case ScriptedResponse::Encoding::Identity:
      return std::string(body);
    case ScriptedResponse::Encoding::Gzip:
      return zlibCode(body, 15 + 16);
    // "deflate" as an HTTP coding means the zlib format, with its header and checksum, hence 15
    // and not the negative windowBits that would give a raw stream.
    case ScriptedResponse::Encoding::Deflate:
      return zlibCode(body, 15);
    case ScriptedResponse::Encoding::Zstd: {
      std::string out(ZSTD_compressBound(body.size()), '\0');
      const std::size_t n = ZSTD_compress(out.data(), out.size(), body.data(), body.size(), 3);
      if (ZSTD_isError(n)) {
        ADD_FAILURE() << "ZSTD_compress: " << ZSTD_getErrorName(n);
        return {};
      }
      // The buffer was sized for the worst case; n is the real frame length, and without the cut
      // the body would end in zero bytes.
      out.resize(n);
      return out;
    }
  }
  return std::string(body);
}

// The first match wins when a header is repeated. The view points into this request's own storage,
// so it must not outlive the request or a change to its headers.
std::optional<std::string_view> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalsIgnoreCase(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// ---- connection ------------------------------------------------------------------------------

struct HttpServer::Connection {
  int fd = -1;
  SSL* ssl = nullptr;
  std::size_t serial = 0;
  std::string in;  // bytes read but not parsed yet

  // Covers connections that never reach serve's finish, such as one accepted while the server
  // stops. After an earlier close it does nothing, because fd is already -1.
  ~Connection() { close(false); }

  // Reads more bytes into in; false at end of stream or on error.
  bool fill() {
    char buf[16384];
    // Both calls block until there is data. stop() gets a worker out of here by shutting the
    // socket down, after which the read reports end of stream and the worker leaves its loop.
    const int n = ssl != nullptr ? SSL_read(ssl, buf, sizeof buf)
                                 : static_cast<int>(::recv(fd, buf, sizeof buf, 0));
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  // Sends everything or returns false. With oneByteEach each byte is a write of its own, and over
  // TLS a record of its own, which makes the client's parser cope with input split at every
  // position. Empty input makes no write at all and succeeds.
  bool writeAll(std::string_view bytes, bool oneByteEach) {
    const std::size_t step = oneByteEach ? 1 : bytes.size();
    for (std::size_t off = 0; off < bytes.size();) {
      const std::size_t len = std::min(step, bytes.size() - off);
      const int n = ssl != nullptr
                        ? SSL_write(ssl, bytes.data() + off, static_cast<int>(len))
                        : static_cast<int>(::send(fd, bytes.data() + off, len, MSG_NOSIGNAL));
      if (n <= 0) return false;
      // A send may take fewer bytes than offered, so the offset moves by what was taken and the
      // loop offers the rest.
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  // reset: an abortive close, which makes the peer's next receive fail with ECONNRESET.
  void close(bool reset) {
    if (fd < 0) return;
    if (reset) {
      // Linger on with a zero timeout makes close(2) drop unsent data and send RST instead of FIN.
      // The TLS goodbye is skipped on this path, since a close_notify would make the end look
      // orderly.
      linger lg{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    } else if (ssl != nullptr) {
      SSL_shutdown(ssl);
    }
    // SSL_set_fd does not hand the descriptor over to the SSL object, so freeing that object
    // leaves the socket open and it has to be closed separately.
    if (ssl != nullptr) SSL_free(ssl);
    ssl = nullptr;
    ::close(fd);
    fd = -1;
  }
};

// ---- request parsing -------------------------------------------------------------------------

namespace {

using Connection = HttpServer::Connection;

// Takes one CRLF-terminated line from c.in, reading as needed; none at end of stream.
std::optional<std::string> takeLine(Connection& c, std::size_t limit) {
  // Bytes after the CRLF stay in c.in, where the next takeLine or takeBytes finds them. This is
  // how a body that arrived together with the head, or a second request sent early, is not lost.
  for (;;) {
    const std::size_t eol = c.in.find("\r\n");
    if (eol != std::string::npos) {
      std::string line = c.in.substr(0, eol);
      c.in.erase(0, eol + 2);
      return line;
    }
    // The limit is tested only while no CRLF is buffered; it stops a peer that never ends its line
    // from growing the buffer without bound.
    if (c.in.size() > limit || !c.fill()) return std::nullopt;
  }
}

// Appends to out rather than replacing it, so readChunkedBody can gather chunk after chunk in one
// body. Nothing is taken from the buffer until all n bytes are there.
bool takeBytes(Connection& c, std::size_t n, std::string& out) {
  while (c.in.size() < n) {
    if (!c.fill()) return false;
  }
  out.append(c.in, 0, n);
  c.in.erase(0, n);
  return true;
}

bool readChunkedBody(Connection& c, std::string& body) {
  for (;;) {
    auto sizeLine = takeLine(c, 1024);
    if (!sizeLine) return false;
    std::size_t size = 0;
    try {
      // The size is hexadecimal, and anything from a semicolon on is a chunk extension to ignore:
      // "1a;x=1" gives 26. With no semicolon, find returns npos and substr keeps the whole line.
      // stoul throws on text that is not a number, which ends the request as unreadable.
      size = std::stoul(sizeLine->substr(0, sizeLine->find(';')), nullptr, 16);
    } catch (...) {
      return false;
    }
    if (size == 0) break;
    if (body.size() + size > kMaxRequestBody) return false;
    std::string crlf;
    // The CRLF after the data is not part of the chunk. It is read and checked here, or the next
    // takeLine would see an empty line in place of a size.
    if (!takeBytes(c, size, body) || !takeBytes(c, 2, crlf) || crlf != "\r\n") return false;
  }
  // Trailer lines are read and dropped. They must be consumed even so, because the connection may
  // be reused and leftovers would be taken for the next request line.
  for (;;) {  // trailers, up to the empty line
    auto line = takeLine(c, kMaxRequestHead);
    if (!line) return false;
    if (line->empty()) return true;
  }
}

// Reads one request; none when the peer closed or sent something that is not HTTP/1.1.
std::optional<RecordedRequest> readRequest(Connection& c) {
  auto requestLine = takeLine(c, kMaxRequestHead);
  if (!requestLine || requestLine->empty()) return std::nullopt;
  RecordedRequest r;
  r.connection = c.serial;
  // Splits at the first and last space: "GET /a HTTP/1.1" has them at 3 and 6, giving "GET", "/a"
  // and "HTTP/1.1". A line with a single space has sp1 equal to sp2 and is rejected.
  const std::size_t sp1 = requestLine->find(' ');
  const std::size_t sp2 = requestLine->rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return std::nullopt;
  r.method = requestLine->substr(0, sp1);
  r.target = requestLine->substr(sp1 + 1, sp2 - sp1 - 1);
  r.version = requestLine->substr(sp2 + 1);
  std::size_t headBytes = requestLine->size();
  for (;;) {
    auto line = takeLine(c, kMaxRequestHead);
    if (!line) return std::nullopt;
    if (line->empty()) break;
    // takeLine limits one line at a time; this sum limits the request line and headers together,
    // so many short headers cannot get past the limit.
    headBytes += line->size();
    if (headBytes > kMaxRequestHead) return std::nullopt;
    const std::size_t colon = line->find(':');
    if (colon == std::string::npos) return std::nullopt;
    r.headers.emplace_back(line->substr(0, colon), std::string(trim(std::string_view(*line).substr(colon + 1))));
  }
  // Taken once the head is complete and before the body is read, so a slow upload does not shift
  // the recorded arrival.
  r.arrival = std::chrono::steady_clock::now();
  // Must come before the body is read: a client that sent this header may hold its body back until
  // it sees the interim reply, and both sides would wait.
  if (auto expect = r.header("expect"); expect && equalsIgnoreCase(*expect, "100-continue")) {
    if (!c.writeAll("HTTP/1.1 100 Continue\r\n\r\n", false)) return std::nullopt;
  }
  // Chunked coding takes precedence over Content-Length when both are present. With neither, the
  // request has no body and r.body stays empty.
  auto te = r.header("transfer-encoding");
  if (te && equalsIgnoreCase(*te, "chunked")) {
    if (!readChunkedBody(c, r.body)) return std::nullopt;
  } else if (auto cl = r.header("content-length")) {
    std::size_t n = 0;
    try {
      n = std::stoul(std::string(*cl));
    } catch (...) {
      return std::nullopt;
    }
    if (n > kMaxRequestBody || !takeBytes(c, n, r.body)) return std::nullopt;
  }
  return r;
}

// ---- response writing --------------------------------------------------------------------------

std::string buildHead(const ScriptedResponse& s, std::size_t codedLength) {
  // A raw head goes out exactly as scripted: no headers are added and no closing blank line, so
  // the script must supply its own.
  if (!s.rawHead.empty()) return s.rawHead;
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", s.status,
                                 s.reason.empty() ? reasonFor(s.status) : s.reason);
  for (const auto& [n, v] : s.headers) head += fmt::format("{}: {}\r\n", n, v);
  switch (s.encoding) {
    case ScriptedResponse::Encoding::Identity: break;
    case ScriptedResponse::Encoding::Gzip: head += "Content-Encoding: gzip\r\n"; break;
    case ScriptedResponse::Encoding::Deflate: head += "Content-Encoding: deflate\r\n"; break;
    case ScriptedResponse::Encoding::Zstd: head += "Content-Encoding: zstd\r\n"; break;
  }
  // codedLength counts the body after compression and before chunk framing, which is what
  // Content-Length must state. With Close there is no length at all; the end of the connection
  // ends the body, and serve closes it for that reason.
  switch (s.framing) {
    case ScriptedResponse::Framing::Length:
      head += fmt::format("Content-Length: {}\r\n", codedLength);
      break;
    case ScriptedResponse::Framing::Chunked: head += "Transfer-Encoding: chunked\r\n"; break;
    case ScriptedResponse::Framing::Close: head += "Connection: close\r\n"; break;
  }
  return head + "\r\n";
}

// Codes the pieces as one zlib stream, flushed (Z_SYNC_FLUSH) after every piece but the last.
std::vector<std::string> zlibCodePieces(const std::vector<ScriptedResponse::Piece>& pieces,
                                        int windowBits) {
  std::vector<std::string> out;
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    ADD_FAILURE() << "deflateInit2 failed";
    return out;
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // A sync flush pushes out all input so far on a byte boundary, so a client can decode piece i
    // before piece i + 1 is sent. Z_FINISH on the last piece writes the stream's trailer.
    const int flush = i + 1 == pieces.size() ? Z_FINISH : Z_SYNC_FLUSH;
    const std::string& in = pieces[i].bytes;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    std::string coded;
    for (;;) {
      char buf[16384];
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      const int rc = deflate(&z, flush);
      coded.append(buf, sizeof buf - z.avail_out);
      if (rc == Z_STREAM_ERROR) {
        ADD_FAILURE() << "deflate failed";
        break;
      }
      // For a flush, spare room in the output buffer means nothing is pending; a full buffer means
      // deflate must be called again with the same flush value. The last piece instead runs until
      // the stream's end is reported.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : z.avail_out != 0) break;
    }
    out.push_back(std::move(coded));
  }
  deflateEnd(&z);
  return out;
}

// Codes the pieces as one zstd frame, flushed after every piece but the last.
std::vector<std::string> zstdCodePieces(const std::vector<ScriptedResponse::Piece>& pieces) {
  std::vector<std::string> out;
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  if (cctx == nullptr) {
    ADD_FAILURE() << "ZSTD_createCCtx failed";
    return out;
  }
  std::string buf(ZSTD_CStreamOutSize(), '\0');
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // ZSTD_e_flush makes the piece decodable at once while the frame stays open; ZSTD_e_end closes
    // the frame with the last piece.
    const ZSTD_EndDirective mode = i + 1 == pieces.size() ? ZSTD_e_end : ZSTD_e_flush;
    ZSTD_inBuffer in{pieces[i].bytes.data(), pieces[i].bytes.size(), 0};
    std::string coded;
    for (;;) {
      ZSTD_outBuffer o{buf.data(), buf.size(), 0};
      const std::size_t left = ZSTD_compressStream2(cctx, &o, &in, mode);
      coded.append(buf.data(), o.pos);
      if (ZSTD_isError(left)) {
        ADD_FAILURE() << "ZSTD_compressStream2: " << ZSTD_getErrorName(left);
        break;
      }
      // The return value is the number of bytes still held inside the encoder, so zero means this
      // piece is fully written out. Otherwise the same buffer is drained and reused.
      if (left == 0) break;
    }
    out.push_back(std::move(coded));
  }
  ZSTD_freeCCtx(cctx);
  return out;
}

// The coded body in the pieces it is written in, before framing.
std::vector<std::string> codedPieces(const ScriptedResponse& s) {
  using E = ScriptedResponse::Encoding;
  // Explicit pieces take precedence over body. They are coded one by one, so the output has one
  // entry per piece and serve can match each entry with its delay by index.
  if (!s.pieces.empty()) {
    switch (s.encoding) {
      case E::Gzip: return zlibCodePieces(s.pieces, 15 + 16);
      case E::Deflate: return zlibCodePieces(s.pieces, 15);
      case E::Zstd: return zstdCodePieces(s.pieces);
      case E::Identity: break;
    }
    std::vector<std::string> out;
    for (const auto& p : s.pieces) out.push_back(p.bytes);
    return out;
  }
  const std::string coded = encodeBody(s.body, s.encoding);
  std::vector<std::string> pieces;
  // Here the cut is made after coding, so a piece may end in the middle of a compressed block. Ten
  // coded bytes with pieceSize 4 go out as 4, 4 and 2; pieceSize 0 sends them in one piece, and an
  // empty body gives no pieces.
  const std::size_t step = s.pieceSize == 0 ? std::max<std::size_t>(coded.size(), 1) : s.pieceSize;
  for (std::size_t off = 0; off < coded.size(); off += step) pieces.push_back(coded.substr(off, step));
  return pieces;
}

// The coded pieces as they go on the wire. An empty piece stays an empty write (keeping its
// delay) rather than becoming a chunk of size 0, which would end the body.
std::vector<std::string> framePieces(const ScriptedResponse& s, std::vector<std::string> pieces) {
  if (s.framing == ScriptedResponse::Framing::Chunked) {
    for (std::string& data : pieces) {
      // Five bytes "hello" become "5", CRLF, "hello", CRLF; the length is in hexadecimal, so 26
      // bytes are announced as "1a".
      if (!data.empty()) data = fmt::format("{:x}\r\n", data.size()) + data + "\r\n";
    }
    // The closing chunk is an entry of its own, so the list is one longer than the scripted
    // pieces. serve allows for that when it looks up delays.
    pieces.emplace_back("0\r\n\r\n");
  }
  return pieces;
}

std::size_t totalSize(const std::vector<std::string>& pieces) {
  std::size_t n = 0;
  for (const auto& p : pieces) n += p.size();
  return n;
}

bool isBodyFault(ScriptedResponse::Fault f) {
  using F = ScriptedResponse::Fault;
  return f == F::HangInBody || f == F::CloseInBody || f == F::ResetInBody;
}

}  // namespace

// Gives a test the body bytes a response puts on the wire, through the same two steps serve uses.
// serve calls them separately because it needs the coded size, before framing, for the head.
std::vector<std::string> wireBodyPieces(const ScriptedResponse& response) {
  return framePieces(response, codedPieces(response));
}

// ---- server ----------------------------------------------------------------------------------

HttpServer::HttpServer() : HttpServer(Options{}) {}

HttpServer::HttpServer(Options options) {
  ignoreSigpipeOnce();
  if (options.tls != nullptr) {
    tls_ = true;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BIO* certBio = BIO_new_mem_buf(options.tls->certPem.data(), static_cast<int>(options.tls->certPem.size()));
    BIO* keyBio = BIO_new_mem_buf(options.tls->keyPem.data(), static_cast<int>(options.tls->keyPem.size()));
    X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    // A failure here is reported to the test but does not stop the constructor. The certificate
    // and key can be freed below because the context keeps its own references.
    if (ctx == nullptr || cert == nullptr || key == nullptr ||
        SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) {
      ADD_FAILURE() << "cannot set up the test server's TLS context";
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(certBio);
    BIO_free(keyBio);
    sslContext_ = ctx;
  }
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // stop() writes to this eventfd to wake the accept loop, which otherwise sleeps in poll with no
  // timeout.
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  address_ = options.address;
  if (::inet_pton(AF_INET, address_.c_str(), &addr.sin_addr) != 1) {
    ADD_FAILURE() << "not an IPv4 address: " << address_;
    return;
  }
  addr.sin_port = htons(options.port);
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || wakeFd_ < 0 ||
      ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot listen on " << address_ << ": " << std::strerror(errno);
    return;
  }
  port_ = ntohs(addr.sin_port);
  // Started last, since the loop uses both descriptors and the TLS context. On the early returns
  // above there is no thread, and stop() copes through its joinable test.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// stop() must come first: the accept loop polls both descriptors and the workers use the TLS
// context until they are joined.
HttpServer::~HttpServer() {
  stop();
  if (listenFd_ >= 0) ::close(listenFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (sslContext_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(sslContext_));
}

std::string HttpServer::url(std::string_view path) const {
  return fmt::format("{}://{}:{}{}", tls_ ? "https" : "http", address_, port_, path);
}

void HttpServer::enqueue(ScriptedResponse response) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(response));
}

void HttpServer::setHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::size_t HttpServer::connectionsAccepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

::testing::AssertionResult HttpServer::waitForRequests(std::size_t count,
                                                       std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate is tested under the lock before any waiting, so requests that came earlier
  // count. The failure text may call url() with the lock held, as url() takes none.
  if (changed_.wait_for(lock, timeout, [&] { return log_.size() >= count; })) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "waited " << timeout.count() << " ms for " << count
                                       << " request(s) at " << url("/") << "; " << log_.size()
                                       << " arrived";
}

::testing::AssertionResult HttpServer::waitForConnections(std::size_t count,
                                                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  if (changed_.wait_for(lock, timeout, [&] { return accepted_ >= count; })) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "waited " << timeout.count() << " ms for " << count
                                       << " connection(s) at " << url("/") << "; " << accepted_
                                       << " accepted";
}

void HttpServer::stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // Makes a second call harmless, such as the destructor's after a test has stopped the server
    // itself.
    if (stopping_ && workers_.empty() && !acceptor_.joinable()) return;
    stopping_ = true;
    // shutdown(2) wakes a worker blocked in a read; the worker itself closes its socket.
    for (const auto& c : live_) {
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  // Wakes workers in pause() and hang(), which no socket shutdown could reach.
  changed_.notify_all();
  if (wakeFd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }
  // The acceptor is joined before the workers are collected, so no new worker can be added after
  // the swap. The joins run without the lock, because each worker needs it in finish to close its
  // connection.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
}

void HttpServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int one = 1;
    // Without this the kernel could merge small writes while an acknowledgement is outstanding,
    // which would blur scripted pieces and single-byte writes.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_shared<Connection>();
    c->fd = fd;
    // The stopping test and the entry into live_ and workers_ share one lock with stop(). A
    // connection is therefore either listed in time to be shut down and joined, or dropped here.
    std::lock_guard lock(mutex_);
    if (stopping_) return;  // c's destructor closes the socket
    c->serial = ++accepted_;
    live_.push_back(c);
    workers_.emplace_back([this, c] { serve(c); });
    changed_.notify_all();
  }
}

// Queued responses are used first, in order, each one once; then the handler; then a 404 that
// tells the test its script ran out.
ScriptedResponse HttpServer::nextResponse(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    if (!queue_.empty()) {
      ScriptedResponse r = std::move(queue_.front());
      queue_.pop_front();
      return r;
    }
    // The handler is copied so that it runs without the lock. It may then call enqueue() or
    // requests() itself, or take its time, without blocking the other connections.
    handler = handler_;
  }
  if (handler) return handler(request);
  ScriptedResponse notFound;
  notFound.status = 404;
  notFound.body = "no scripted response";
  return notFound;
}

// Returns true when the full delay has passed and false when the server is stopping. Notifications
// for new requests or connections also wake it, but the predicate sends it back to wait for the
// rest.
bool HttpServer::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, d, [&] { return stopping_; });
}

void HttpServer::hang() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return stopping_; });
}

// Runs on the connection's own thread and serves requests until the client leaves, a fault ends
// the exchange or the server stops. Each way out goes through finish, which closes the socket and
// drops it from live_.
void HttpServer::serve(std::shared_ptr<Connection> c) {
  using Fault = ScriptedResponse::Fault;
  // Closing under the lock keeps stop() from calling shutdown on a descriptor number that was just
  // closed and may already belong to another socket.
  auto finish = [&](bool reset) {
    std::lock_guard lock(mutex_);
    c->close(reset);
    std::erase(live_, c);
  };
  if (tls_) {
    c->ssl = SSL_new(static_cast<SSL_CTX*>(sslContext_));
    if (c->ssl == nullptr || SSL_set_fd(c->ssl, c->fd) != 1 || SSL_accept(c->ssl) != 1) {
      finish(false);  // e.g. the client refused our certificate
      return;
    }
  }
  for (;;) {
    std::optional<RecordedRequest> request = readRequest(*c);
    if (!request) return finish(false);
    {
      std::lock_guard lock(mutex_);
      // Logged before the answer is chosen, so waitForRequests also sees requests whose response
      // is delayed or never comes.
      log_.push_back(*request);
    }
    changed_.notify_all();
    const ScriptedResponse s = nextResponse(*request);
    if (s.headDelay.count() > 0 && !pause(s.headDelay)) return finish(false);
    switch (s.fault) {
      case Fault::HangBeforeHead: hang(); return finish(false);
      case Fault::CloseBeforeHead: return finish(false);
      case Fault::ResetBeforeHead: return finish(true);
      default: break;
    }
    std::vector<std::string> coded = codedPieces(s);
    // For a HEAD request the head still states the length the body would have; only the body is
    // left out.
    if (!c->writeAll(buildHead(s, totalSize(coded)), s.byteAtATime)) return finish(false);
    std::size_t sent = 0;
    const bool sendBody = request->method != "HEAD";
    const std::vector<std::string> wire =
        sendBody ? framePieces(s, std::move(coded)) : std::vector<std::string>{};
    for (std::size_t i = 0; i < wire.size(); ++i) {
      // Scripted pieces carry their own delays; otherwise each entry waits pieceDelay. The closing
      // chunk lies past the end of s.pieces and goes out without delay.
      const std::chrono::milliseconds delay =
          s.pieces.empty() ? s.pieceDelay
                           : (i < s.pieces.size() ? s.pieces[i].delay : std::chrono::milliseconds{0});
      if (delay.count() > 0 && !pause(delay)) return finish(false);
      std::string_view bytes = wire[i];
      // faultAfter counts bytes on the wire, chunk framing included. With pieces of 4 and 4 and
      // faultAfter 6, the first passes whole (4 is below 6) and the second is cut to 2. The
      // subtraction cannot wrap, because the loop goes on only while sent is below faultAfter.
      const bool faultHere = isBodyFault(s.fault) && sent + bytes.size() >= s.faultAfter;
      if (faultHere) bytes = bytes.substr(0, s.faultAfter - sent);
      if (!c->writeAll(bytes, s.byteAtATime)) return finish(false);
      sent += bytes.size();
      if (faultHere) break;
    }
    // Also reached when the body ends before faultAfter, or for HEAD; the fault then strikes after
    // the last byte sent.
    if (isBodyFault(s.fault)) {
      if (s.fault == Fault::HangInBody) hang();
      return finish(s.fault == Fault::ResetInBody);
    }
    const auto connection = request->header("connection");
    if (s.framing == ScriptedResponse::Framing::Close ||
        (connection && equalsIgnoreCase(*connection, "close"))) {
      return finish(false);
    }
  }
}

}  // namespace testing_support
