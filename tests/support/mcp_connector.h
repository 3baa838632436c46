// McpTestConnector: an McpConnectorV1 table as an application gives one, over real MCP servers.
//
// stdio: each opened connection starts one child (the program and arguments given, in its own
// process group, with the environment given added), writes one line per request and reads lines
// until the reply with the request's id; notifications from the server are skipped and requests
// from the server are answered with -32601. The child is killed when the connection closes.
// Streamable HTTP: each request is one POST to the URL, keeping the connection's Mcp-Session-Id;
// replies are JSON or an event stream (empty-data events skipped) read until the reply with the
// request's id.
//
// Both apply request_timeout_ms (a reply that does not come in time is status 1), count opens
// by purpose, log each call as one line ("open 2 2", "request {...}", "stream {...}",
// "notify {...}", "close"), and answer a set status from open_connection or
// send_streaming_request when told to (setOpenStatus, setStreamStatus). A streamed reply reaches
// the sink in pieces of 64 KiB.
//
//   McpTestConnector everything({.transport = 1, .argv = {node, script, "stdio"}});
//   entry.connector = everything.table();
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/duvadavaz_abi.h"

namespace tests {

struct McpTestConnectorOptions {
  std::uint32_t transport = 1;          // 1 stdio, 2 streamable HTTP
  std::vector<std::string> argv;        // stdio: the program and its arguments
  std::vector<std::pair<std::string, std::string>> env;  // stdio: added to the environment
  std::string url;                      // streamable HTTP: the endpoint
};

class McpTestConnector {
 public:
  explicit McpTestConnector(McpTestConnectorOptions options);
  ~McpTestConnector();
  McpTestConnector(const McpTestConnector&) = delete;
  McpTestConnector& operator=(const McpTestConnector&) = delete;

  // The callback table; its context is this connector, which must outlive every use of it.
  [[nodiscard]] McpConnectorV1 table() noexcept;

  // From now on open_connection answers `status` (0 opens again).
  void setOpenStatus(std::uint32_t status) noexcept { openStatus_ = status; }
  // From now on send_streaming_request answers `status` without sending (0 sends again).
  void setStreamStatus(std::uint32_t status) noexcept { streamStatus_ = status; }
  [[nodiscard]] int opens() const noexcept { return opens_; }
  [[nodiscard]] int references() const noexcept { return references_; }
  [[nodiscard]] std::vector<std::string> log() const;
  // Called (on the calling thread) at the start of every send_request.
  void onRequest(std::function<void()> hook) { requestHook_ = std::move(hook); }

  struct Connection;

 private:
  static std::uint32_t open(void* context, std::uint32_t purpose, std::uint32_t protocol, std::uint32_t timeoutMs,
                            std::uint64_t* handle);
  static std::uint32_t request(void* context, std::uint64_t handle, AbiText text, std::uint32_t timeoutMs,
                               const McpCancelCheckV1* cancel, McpConnectorResponseV1* out);
  static std::uint32_t streaming(void* context, std::uint64_t handle, AbiText text, std::uint32_t timeoutMs,
                                 const McpCancelCheckV1* cancel, const McpMessageSinkV1* sink);
  static std::uint32_t notify(void* context, std::uint64_t handle, AbiText text, std::uint32_t timeoutMs,
                              const McpCancelCheckV1* cancel);
  static void close(void* context, std::uint64_t handle);
  static void releaseResponse(void* context, std::uint64_t handle, McpConnectorResponseV1* response);
  static void retain(void* context);
  static void release(void* context);

  void record(std::string line);
  // One request and its reply over the connection (status: the HTTP status, 0 over stdio).
  std::uint32_t exchange(std::uint64_t handle, const std::string& message, std::uint32_t timeoutMs,
                         std::int32_t& status, std::string& reply);
  std::shared_ptr<Connection> find(std::uint64_t handle);

  McpTestConnectorOptions options_;
  std::atomic<std::uint32_t> openStatus_{0};
  std::atomic<std::uint32_t> streamStatus_{0};
  std::atomic<int> opens_{0};
  std::atomic<int> references_{0};
  std::function<void()> requestHook_;
  mutable std::mutex lock_;
  std::vector<std::string> log_;
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections_;
  std::uint64_t nextHandle_ = 1;
};

}  // namespace tests
