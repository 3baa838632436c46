// The scripted MCP peer's answers the Session tests hand it: an initialize and one tools/list page.
#pragma once

#include <string>

namespace engine::core {

// An initialize under 2025-11-25 and one tools/list page holding `tools` (JSON objects, comma
// separated).
inline std::string peerScript(const std::string& tools) {
  auto raw = [](const std::string& reply) {
    std::string out = "{\"raw\":\"";
    for (char c : reply) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"}";
  };
  const std::string init =
      R"({"jsonrpc":"2.0","id":$ID,"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{}},"serverInfo":{"name":"peer","version":"1"}}})";
  const std::string page = R"({"jsonrpc":"2.0","id":$ID,"result":{"tools":[)" + tools + "]}}";
  return "{\"initialize\":[" + raw(init) + "],\"tools/list\":[" + raw(page) + "]}";
}

}  // namespace engine::core
