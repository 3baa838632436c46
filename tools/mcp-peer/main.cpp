// mcp-peer: the scripted MCP peer of tests/support/mcp_peer.h as a program.
#include <iostream>
#include <string>
#include <string_view>

#include "tests/support/mcp_peer.h"

int main(int argc, char** argv) {
  std::string script, log;
  // Takes flag and value pairs: in "--script a --log" the loop stops before the lone --log, so log
  // stays empty and the check below returns 2.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--script") {
      script = argv[i + 1];
    } else if (flag == "--log") {
      log = argv[i + 1];
    } else {
      std::cerr << "mcp-peer: unknown option " << flag << "\n";
      return 2;
    }
  }
  // An option given an empty value counts as missing too.
  if (script.empty() || log.empty()) {
    std::cerr << "usage: mcp-peer --script FILE --log FILE (tests/support/README.md)\n";
    return 2;
  }
  return testing_support::runMcpPeer(script, log);
}
