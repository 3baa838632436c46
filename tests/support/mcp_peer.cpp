#include "tests/support/mcp_peer.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/json/parse.h"
#include "platform/json/write.h"

namespace testing_support {

namespace json = platform::json;

int runMcpPeer(const std::string& scriptPath, const std::string& logPath) {
  std::ifstream in(scriptPath);
  std::stringstream text;
  text << in.rdbuf();
  auto script = json::parse(text.str());
  if (!script || !script->isObject()) {
    std::cerr << "mcp-peer: the script is not a JSON object\n";
    return 2;
  }
  std::map<std::string, std::size_t> taken;
  std::ofstream log(logPath, std::ios::app);
  std::string line;
  while (std::getline(std::cin, line)) {
    log << line << '\n';
    log.flush();
    auto message = json::parse(line);
    if (!message || !message->isObject()) continue;
    const json::Value* method = message->find("method");
    if (method == nullptr || !method->isString()) continue;
    const json::Value* replies = script->find(*method->asString());
    if (replies == nullptr || !replies->isArray() || replies->size() == 0) continue;
    std::size_t& next = taken[std::string(*method->asString())];
    const json::Value& reply = (*replies->asArray())[std::min(next, replies->size() - 1)];
    ++next;
    if (const json::Value* code = reply.find("exit")) return static_cast<int>(code->asInt64().value_or(0));
    if (reply.find("none") != nullptr) continue;
    if (const json::Value* delay = reply.find("delay_ms")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay->asInt64().value_or(0)));
    }
    const json::Value* raw = reply.find("raw");
    if (raw == nullptr || !raw->isString()) continue;
    std::string out(*raw->asString());
    const json::Value* id = message->find("id");
    const std::string idText = id != nullptr ? json::write(*id) : "null";
    for (std::size_t at; (at = out.find("$ID")) != std::string::npos;) out.replace(at, 3, idText);
    std::cout << out << '\n';
    std::cout.flush();
  }
  return 0;
}

}  // namespace testing_support
