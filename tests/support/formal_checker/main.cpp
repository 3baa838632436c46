// fake-formal-checker: a formal checker of our own for tests, never shipped.
//
// Reads one "quarniks-formal-request-v1" request from standard input and writes one
// "quarniks-formal-verdict-v2" line that repeats the request's binding. It admits, with every
// check true and no reason codes, unless the file beside it named by its own path followed by
// ".mode" holds one mode line:
//   block <code>[,<code>...]   block with these reason codes
//   admit-with-code <code>     admit, yet name a reason code (a self-contradicting verdict)
//   operation <word>           answer for another operation
//   extra-member               add a member the schema does not know
//   two-lines                  write the verdict twice
//   no-final-lf                leave out the final line feed
//   crlf                       end the line with CR LF
//   stderr-byte                also write one byte to standard error
//   exit-1                     exit with status 1 after a valid verdict
//   sleep <ms>                 sleep first
//   rewrite-self               replace its own file by a changed copy while it runs
// A request it cannot read makes it exit 2 with a message on standard error.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "platform/json/parse.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string selfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

void rewriteSelf(const std::string& self) {
  std::string bytes = readFile(self);
  bytes.push_back('\0');
  std::string tmp = self + ".rewrite";
  {
    std::ofstream out(tmp, std::ios::binary);
    out << bytes;
  }
  std::filesystem::permissions(tmp, std::filesystem::perms::owner_all);
  std::filesystem::rename(tmp, self);
}

std::string field(const platform::json::Value& request, std::string_view name) {
  const auto* v = request.find(name);
  auto s = v != nullptr ? v->asString() : std::nullopt;
  return s ? std::string(*s) : std::string();
}

}  // namespace

int main() {
  const std::string self = selfPath();
  std::string mode, argument;
  {
    std::istringstream line(readFile(self + ".mode"));
    line >> mode >> argument;
  }
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto request = platform::json::parse(input);
  if (!request || field(*request, "schema_version") != "quarniks-formal-request-v1") {
    std::fputs("fake-formal-checker: unreadable request\n", stderr);
    return 2;
  }
  if (mode == "sleep") std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(argument)));
  if (mode == "rewrite-self") rewriteSelf(self);

  bool admitted = mode != "block";
  std::string codes;
  if (mode == "block" || mode == "admit-with-code") {
    std::string rest = argument;
    for (std::size_t at = 0; at <= rest.size();) {
      std::size_t comma = rest.find(',', at);
      if (comma == std::string::npos) comma = rest.size();
      if (!codes.empty()) codes += ',';
      codes += "\"" + rest.substr(at, comma - at) + "\"";
      at = comma + 1;
    }
  }
  std::string operation = mode == "operation" ? argument : "task_audit";
  std::string verdict = "{\"schema_version\":\"quarniks-formal-verdict-v2\",";
  if (mode == "extra-member") verdict += "\"note\":\"extra\",";
  verdict += "\"checker_version\":\"quarniks-formal-kernel-v2\",\"operation\":\"" + operation +
             "\",\"request_id\":\"" + field(*request, "request_id") + "\",\"proposal_sha256\":\"" +
             field(*request, "proposal_sha256") + "\",\"snapshot_sha256\":\"" +
             field(*request, "snapshot_sha256") + "\",\"snapshot_revision\":\"" +
             field(*request, "snapshot_revision") + "\",\"decision\":\"" +
             (admitted ? "admit" : "block") + "\",\"admitted\":" + (admitted ? "true" : "false") +
             ",\"reason_codes\":[" + codes +
             "],\"checks\":{\"counts_consistent\":true,\"claims_owned\":true,"
             "\"hierarchy_recoverable\":true,\"terminal_evidence_preserved\":true,"
             "\"references_valid\":true,\"preservation_obligations\":true}}";
  std::string end = mode == "no-final-lf" ? "" : mode == "crlf" ? "\r\n" : "\n";
  std::string out = verdict + end;
  if (mode == "two-lines") out += verdict + end;
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  if (mode == "stderr-byte") std::fputc('!', stderr);
  return mode == "exit-1" ? 1 : 0;
}
