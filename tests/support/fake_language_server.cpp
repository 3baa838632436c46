// fake-language-server: a scripted language server for the engine's client tests. It speaks
// LSP's "Content-Length" framing on its standard streams, logs every message it receives, and
// answers as its script says. See fake_language_server.h for the script and the log.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/json/parse.h"
#include "platform/json/value.h"
#include "platform/json/write.h"

namespace {

namespace json = platform::json;

constexpr std::string_view kUsage =
    "usage: fake-language-server --script FILE --log-dir DIR [ignored arguments...]\n";

// Exit code 2 marks a bad script or setup, apart from the 0 of a normal end. The length is passed
// to the format because a string_view need not end in a null byte.
[[noreturn]] void fail(std::string_view message) {
  std::fprintf(stderr, "fake-language-server: %.*s\n", static_cast<int>(message.size()), message.data());
  std::exit(2);
}

std::string readFile(const std::string& path) {
  std::string text;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) fail("cannot open " + path);
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  std::fclose(f);
  return text;
}

// Loops because a pipe may take only part of the bytes. A closed pipe arrives here as an error,
// not as a signal, since main ignores SIGPIPE.
void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::exit(0);  // the client is gone
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

class Log {
 public:
  explicit Log(const std::string& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd_ < 0) fail("cannot open the log " + path);
  }
  // One JSON object per line, written in one call so a reader never sees half a line.
  void line(const json::Value& v) { writeAll(fd_, json::write(v) + "\n"); }

 private:
  int fd_ = -1;
};

// Reads framed messages from standard input.
class Reader {
 public:
  // Returns one message body, or nothing at the end of input or on a read error, when a
  // half-received message is dropped. One read may bring several messages or a piece of one, so
  // what is left over stays in buffer_ for the next call.
  std::optional<std::string> next() {
    for (;;) {
      const std::size_t end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::optional<std::size_t> length;
        // A view into buffer_, valid only until the buffer is appended to or erased; the header
        // lines are done with before either happens.
        std::string_view block(buffer_.data(), end);
        while (!block.empty()) {
          const std::size_t eol = block.find("\r\n");
          std::string_view line = block.substr(0, eol);
          // The last header line has no line break inside the block, so finding none ends the
          // loop.
          block = eol == std::string_view::npos ? std::string_view{} : block.substr(eol + 2);
          const std::size_t colon = line.find(':');
          if (colon == std::string_view::npos) continue;
          std::string name(line.substr(0, colon));
          for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          // The name was lowered above, so any letter case matches. strtoull skips the space after
          // the colon.
          if (name == "content-length") length = std::strtoull(std::string(line.substr(colon + 1)).c_str(), nullptr, 10);
        }
        if (!length) fail("a message without Content-Length");
        // For "Content-Length: 2", a blank line and "{}", end is 17, the body starts at 21 and 23
        // bytes are needed. With fewer, the code reads on and parses the header again.
        if (buffer_.size() >= end + 4 + *length) {
          std::string body = buffer_.substr(end + 4, *length);
          buffer_.erase(0, end + 4 + *length);
          return body;
        }
      }
      char chunk[65536];
      const ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  std::string buffer_;
};

// The length counts bytes, not characters, as the framing requires. Entries of the extra header
// list that are not strings are skipped.
std::string frame(std::string_view body, std::string_view headerName = "Content-Length",
                  const json::Value* before = nullptr) {
  std::string out;
  if (before != nullptr && before->isArray()) {
    for (const json::Value& h : *before->asArray()) {
      if (const auto text = h.asString()) {
        out += *text;
        out += "\r\n";
      }
    }
  }
  out += headerName;
  out += ": ";
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  out += body;
  return out;
}

// Runs the script's actions for one message; true when one of them answered it.
bool runActions(const json::Value& actions, const json::Value* id) {
  bool answered = false;
  if (!actions.isArray()) fail("the actions of a method must be an array");
  for (const json::Value& action : *actions.asArray()) {
    if (!action.isObject()) fail("an action must be an object");
    if (const json::Value* ms = action.find("delay_ms")) {
      // There is one thread, so the pause also holds back every message behind this one.
      std::this_thread::sleep_for(std::chrono::milliseconds(ms->asInt64().value_or(0)));
    }
    if (const json::Value* v = action.find("respond"); v != nullptr && id != nullptr) {
      json::Value reply = json::Value::object();
      reply.set("jsonrpc", "2.0").set("id", *id).set("result", *v);
      const json::Value* name = action.find("header_name");
      const auto header = name != nullptr && name->asString() ? *name->asString() : std::string_view("Content-Length");
      writeAll(1, frame(json::write(reply), header, action.find("headers_before")));
      answered = true;
    }
    if (const json::Value* e = action.find("respond_error"); e != nullptr && id != nullptr) {
      json::Value reply = json::Value::object();
      reply.set("jsonrpc", "2.0").set("id", *id).set("error", *e);
      writeAll(1, frame(json::write(reply)));
      answered = true;
    }
    // Writes nothing; it only keeps main from sending the default answer.
    if (action.find("no_reply") != nullptr) answered = true;
    if (const json::Value* v = action.find("send")) writeAll(1, frame(json::write(*v)));
    // Goes out without a header, which lets a script send broken or split frames.
    if (const json::Value* v = action.find("raw")) {
      if (const auto text = v->asString()) writeAll(1, *text);
    }
    if (const json::Value* v = action.find("raw_repeat")) {
      const json::Value* text = v->find("text");
      const json::Value* count = v->find("count");
      if (text == nullptr || !text->asString() || count == nullptr) fail("raw_repeat needs text and count");
      std::string bytes;
      for (std::int64_t i = 0; i < count->asInt64().value_or(0); ++i) bytes += *text->asString();
      writeAll(1, bytes);
    }
    // Ends the process at once, without the remaining actions or the default answer. Earlier
    // replies are not lost, as they went straight to the descriptor.
    if (const json::Value* v = action.find("exit")) std::exit(static_cast<int>(v->asInt64().value_or(0)));
  }
  return answered;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scriptPath;
  std::string logDir;
  json::Value args = json::Value::array();
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // An option that comes last without its value is not taken as one and lands among the logged
    // arguments.
    if (a == "--script" && i + 1 < argc) {
      scriptPath = argv[++i];
    } else if (a == "--log-dir" && i + 1 < argc) {
      logDir = argv[++i];
    } else if (a == "--help") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    } else {
      // Kept for the first log line, where a test can check how the client started the program.
      args.push(json::Value(a));
    }
  }
  if (scriptPath.empty() || logDir.empty()) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  auto script = json::parse(readFile(scriptPath));
  if (!script || !script->isObject()) fail("the script is not a JSON object");
  // These pointers lead into script, which must outlive the message loop.
  const json::Value* on = script->find("on");
  // Per method, a list of action lists: the n-th message of the method runs the n-th list (past
  // the list's end, the method's "on" actions).
  const json::Value* onNth = script->find("on_nth");
  std::map<std::string, std::size_t> seen;

  // The process id keeps the logs of several servers apart. It is also the id the client sees,
  // because the installed wrapper uses exec.
  Log log(logDir + "/" + std::to_string(::getpid()) + ".log");
  char cwd[4096];
  json::Value start = json::Value::object();
  start.set("pid", static_cast<std::int64_t>(::getpid()))
      .set("cwd", ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) : std::string())
      .set("kg_key", std::getenv("QUARNIKS_KG_API_KEY") != nullptr)
      .set("args", args);
  log.line(start);

  Reader reader;
  while (auto body = reader.next()) {
    json::Value entry = json::Value::object();
    entry.set("body", *body);
    // Logged before parsing and before any action, so a malformed body is recorded too and a test
    // sees a message while its delay is still running.
    log.line(entry);
    auto message = json::parse(*body);
    if (!message || !message->isObject()) continue;
    const json::Value* methodValue = message->find("method");
    if (methodValue == nullptr || !methodValue->asString()) continue;  // an answer of the client
    const std::string method(*methodValue->asString());
    const json::Value* id = message->find("id");
    bool answered = false;
    // A new method starts at 0, so its first message takes list 0. With two lists under "on_nth",
    // the third message has nth 2 and falls through to "on".
    const std::size_t nth = seen[method]++;
    const json::Value* perMessage = onNth != nullptr ? onNth->find(method) : nullptr;
    if (perMessage != nullptr && perMessage->isArray() && nth < perMessage->asArray()->size()) {
      answered = runActions((*perMessage->asArray())[nth], id);
    } else if (on != nullptr) {
      if (const json::Value* actions = on->find(method)) answered = runActions(*actions, id);
    }
    // Only requests get the default answer, and only after their actions, so whatever a script
    // sends goes out ahead of it.
    if (id != nullptr && !answered) {
      json::Value reply = json::Value::object();
      json::Value result = method == "initialize" ? json::Value::object().set("capabilities", json::Value::object())
                                                  : json::Value();
      reply.set("jsonrpc", "2.0").set("id", *id).set("result", std::move(result));
      writeAll(1, frame(json::write(reply)));
    }
    // Checked last, so the actions scripted for "exit" have run by then.
    if (method == "exit") return 0;
  }
  return 0;
}
