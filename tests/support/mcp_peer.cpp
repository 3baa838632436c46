#include "tests/support/mcp_peer.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/json/parse.h"
#include "platform/json/write.h"

namespace testing_support {

namespace json = platform::json;

namespace {

std::string withId(std::string text, const std::string& idText) {
  for (std::size_t at; (at = text.find("$ID")) != std::string::npos;) text.replace(at, 3, idText);
  return text;
}

std::string idTextOf(const json::Value& message) {
  const json::Value* id = message.find("id");
  return id != nullptr ? json::write(*id) : "null";
}

// The script's next reply for a message, or null when it has none.
class Script {
 public:
  explicit Script(json::Value script) : script_(std::move(script)) {}

  const json::Value* next(const json::Value& message) {
    const json::Value* method = message.find("method");
    if (method == nullptr || !method->isString()) return nullptr;
    const json::Value* replies = script_.find(*method->asString());
    if (replies == nullptr || !replies->isArray() || replies->size() == 0) return nullptr;
    std::size_t& taken = taken_[std::string(*method->asString())];
    const json::Value& reply = (*replies->asArray())[std::min(taken, replies->size() - 1)];
    ++taken;
    return &reply;
  }

 private:
  json::Value script_;
  std::map<std::string, std::size_t> taken_;
};

std::vector<std::string> beforeLines(const json::Value& reply, const std::string& idText) {
  std::vector<std::string> lines;
  if (const json::Value* before = reply.find("before"); before != nullptr && before->isArray()) {
    for (const json::Value& line : *before->asArray()) {
      if (line.isString()) lines.push_back(withId(std::string(*line.asString()), idText));
    }
  }
  return lines;
}

void pauseFor(const json::Value& reply) {
  if (const json::Value* delay = reply.find("delay_ms")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay->asInt64().value_or(0)));
  }
}

}  // namespace

int runMcpPeer(const std::string& scriptPath, const std::string& logPath) {
  std::ifstream in(scriptPath);
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = json::parse(text.str());
  if (!parsed || !parsed->isObject()) {
    std::cerr << "mcp-peer: the script is not a JSON object\n";
    return 2;
  }
  Script script(std::move(*parsed));
  std::ofstream log(logPath, std::ios::app);
  std::string line;
  while (std::getline(std::cin, line)) {
    log << line << '\n';
    log.flush();
    auto message = json::parse(line);
    if (!message || !message->isObject()) continue;
    const json::Value* reply = script.next(*message);
    if (reply == nullptr) continue;
    if (const json::Value* code = reply->find("exit")) return static_cast<int>(code->asInt64().value_or(0));
    if (reply->find("none") != nullptr) continue;
    pauseFor(*reply);
    const std::string idText = idTextOf(*message);
    for (const std::string& before : beforeLines(*reply, idText)) std::cout << before << '\n';
    const json::Value* raw = reply->find("raw");
    if (raw != nullptr && raw->isString()) std::cout << withId(std::string(*raw->asString()), idText) << '\n';
    std::cout.flush();
  }
  return 0;
}

struct McpHttpPeer::State {
  std::mutex lock;
  std::optional<Script> script;
};

McpHttpPeer::McpHttpPeer(const std::string& scriptText) : state_(std::make_unique<State>()) {
  auto parsed = json::parse(scriptText);
  EXPECT_TRUE(parsed && parsed->isObject()) << "the MCP peer's script is not a JSON object";
  state_->script.emplace(parsed && parsed->isObject() ? std::move(*parsed) : json::Value::object());
  State* state = state_.get();
  server_.setHandler([state](const RecordedRequest& request) {
    ScriptedResponse response;
    response.status = 202;
    auto message = json::parse(request.body);
    if (!message || !message->isObject()) return response;
    std::lock_guard hold(state->lock);
    const json::Value* reply = state->script->next(*message);
    if (reply == nullptr || reply->find("none") != nullptr) return response;
    pauseFor(*reply);
    const std::string idText = idTextOf(*message);
    const bool events = reply->find("events") != nullptr;
    response.status = static_cast<int>(reply->find("status") ? reply->find("status")->asInt64().value_or(200) : 200);
    std::string type = events ? "text/event-stream" : "application/json";
    if (const json::Value* t = reply->find("content_type"); t != nullptr && t->isString()) type = *t->asString();
    response.headers.emplace_back("Content-Type", type);
    if (const json::Value* id = reply->find("session_id"); id != nullptr && id->isString()) {
      response.headers.emplace_back("Mcp-Session-Id", std::string(*id->asString()));
    }
    if (const json::Value* body = reply->find("body"); body != nullptr && body->isString()) {
      response.body = withId(std::string(*body->asString()), idText);
      return response;
    }
    std::vector<std::string> lines = beforeLines(*reply, idText);
    if (const json::Value* raw = reply->find("raw"); raw != nullptr && raw->isString()) {
      lines.push_back(withId(std::string(*raw->asString()), idText));
    }
    for (const std::string& line : lines) response.body += events ? "data: " + line + "\n\n" : line + "\n";
    return response;
  });
}

McpHttpPeer::~McpHttpPeer() { server_.stop(); }

}  // namespace testing_support
