// The scripted MCP peer: a server that answers only as its script says, for what no real server
// shows (other protocol versions, cache hints, -32022, bad envelopes and descriptors, endless
// cursors, server requests, HTTP statuses). Over stdio the program `mcp-peer` (tools/mcp-peer)
// runs it:
//
//   mcp-peer --script FILE --log FILE
//
// Over streamable HTTP, McpHttpPeer serves the same script on 127.0.0.1 (a port the kernel
// picks), one POST per message.
//
// The script is one JSON object: {"<method>": [reply, ...], ...}. Each request or notification
// of that method takes the next reply of its list; the last one repeats. A reply is an object:
//   {"raw": TEXT}       written as one line, with every "$ID" replaced by the request's id;
//   {"before": [TEXT]}  (with raw) lines written first, "$ID" replaced the same way (server
//                       requests and notifications ahead of the reply);
//   {"delay_ms": N}     (with raw) waits N ms first;
//   {"none": true}      writes nothing;
//   {"exit": CODE}      ends the peer at once with that status (stdio).
// Over HTTP a reply may also hold "status" (200), "content_type" ("application/json", or
// "text/event-stream" when "events" is set), "session_id" (sent as the Mcp-Session-Id reply
// header), "events": true (before and raw each become one event "data: TEXT" and a blank line)
// and "body": TEXT (sent as it is, "$ID" replaced, in place of raw). A message without a list
// (for instance the client's replies) gets 202 with no body.
// A method without a list gets no answer. Each line received is appended to the log file first.
// Exit status 2: bad arguments or a bad script; 0 at the end of standard input.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/http_server.h"

namespace testing_support {

// Serves standard input and output until either ends; the program's exit status.
int runMcpPeer(const std::string& scriptPath, const std::string& logPath);

// The script served over streamable HTTP at url(); every POST is recorded by the server.
class McpHttpPeer {
 public:
  // The script's JSON text; a bad script fails the test that made the peer.
  explicit McpHttpPeer(const std::string& scriptText);
  ~McpHttpPeer();
  McpHttpPeer(const McpHttpPeer&) = delete;
  McpHttpPeer& operator=(const McpHttpPeer&) = delete;

  [[nodiscard]] std::string url() const { return server_.url("/mcp"); }
  [[nodiscard]] std::vector<RecordedRequest> requests() const { return server_.requests(); }

  struct State;

 private:
  std::unique_ptr<State> state_;
  HttpServer server_;
};

}  // namespace testing_support
