// The scripted MCP peer: a server over stdio that answers only as its script says, for what no
// real server shows (other protocol versions, cache hints, -32022, bad envelopes and descriptors,
// endless cursors). The program `mcp-peer` (tools/mcp-peer) runs it:
//
//   mcp-peer --script FILE --log FILE
//
// The script is one JSON object: {"<method>": [reply, ...], ...}. Each request or notification
// of that method takes the next reply of its list; the last one repeats. A reply is an object:
//   {"raw": TEXT}       written as one line, with every "$ID" replaced by the request's id;
//   {"delay_ms": N}     (with raw) waits N ms first;
//   {"none": true}      writes nothing;
//   {"exit": CODE}      ends the peer at once with that status.
// A method without a list gets no answer. Each line received is appended to the log file first.
// Exit status 2: bad arguments or a bad script; 0 at the end of standard input.
#pragma once

#include <string>

namespace testing_support {

// Serves standard input and output until either ends; the program's exit status.
int runMcpPeer(const std::string& scriptPath, const std::string& logPath);

}  // namespace testing_support
