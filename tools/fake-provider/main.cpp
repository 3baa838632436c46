// fake-provider --scenario FILE --port-file FILE --log FILE [--ca-file FILE] [--port N]
// fake-provider --help
//
// Serves a scenario (tests/support/README.md) on 127.0.0.1 at a port the kernel picks (or port
// N, for a client that must find it again at the address it knew before), writes
// that port in decimal to the port file once it listens (written beside and renamed into
// place, so a reader never sees part of it), appends every request to the log as one JSON line,
// and runs until SIGTERM or SIGINT. A scenario with "tls": true is served over TLS with a
// throw-away CA made at start; its certificate is written to the --ca-file for the client to
// trust. Exit status: 0 after a signal (and for --help), 2 for bad arguments or scenario (a
// scenario path that is not a regular file is refused at once), 1 when it cannot start.
//
// The server is the tests' own fake, which reports its faults as test failures; here they are
// plain "fake-provider: ..." lines on standard error, without the test framework's report.
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/fake_provider.h"
#include "tests/support/test_ca.h"

namespace {

using testing_support::FakeProvider;

struct Arguments {
  std::filesystem::path scenario;
  std::filesystem::path portFile;
  std::filesystem::path log;
  std::filesystem::path caFile;
  std::uint16_t port = 0;
  bool help = false;
};

constexpr std::string_view kUsage =
    "usage: fake-provider --scenario FILE --port-file FILE --log FILE [--ca-file FILE] [--port N]\n"
    "       fake-provider --help\n";

constexpr std::string_view kHelp =
    "\n"
    "A fake model provider for tests and for runs without network or keys: serves the answers\n"
    "a scenario file scripts on 127.0.0.1, at a port the kernel picks, until SIGTERM or SIGINT.\n"
    "\n"
    "  --scenario FILE   the scenario: a JSON object of routes and their scripted responses\n"
    "                    (event streams, recordings, delays, keepalives, faults); relative\n"
    "                    fixture names are taken from its folder\n"
    "  --port-file FILE  where the port goes, in decimal and a line feed, once it listens\n"
    "                    (written beside it and renamed into place)\n"
    "  --log FILE        every request, one JSON line each, as it arrives\n"
    "  --ca-file FILE    for a scenario with \"tls\": true: the certificate of the throw-away\n"
    "                    CA made at start, for the client to trust\n"
    "  --port N          listen on port N (1 to 65535) instead of one the kernel picks\n"
    "\n"
    "The scenario keys, the log lines and the faults are described in tests/support/README.md.\n"
    "\n"
    "Exit status: 0 after SIGTERM or SIGINT; 2 for bad arguments or a bad scenario (the reason\n"
    "on standard error); 1 when it cannot start.\n";

// The arguments, or the message that says what is wrong with them.
std::expected<Arguments, std::string> parseArguments(int argc, char** argv) {
  Arguments a;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      a.help = true;
      return a;
    }
    if (flag == "--port") {
      if (i + 1 >= argc) return std::unexpected(fmt::format("{} needs a value", flag));
      const std::string_view text = argv[++i];
      unsigned value = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
        return std::unexpected(fmt::format("--port needs a port from 1 to 65535, not {}", text));
      }
      a.port = static_cast<std::uint16_t>(value);
      continue;
    }
    std::filesystem::path* slot = flag == "--scenario"    ? &a.scenario
                                  : flag == "--port-file" ? &a.portFile
                                  : flag == "--log"       ? &a.log
                                  : flag == "--ca-file"   ? &a.caFile
                                                          : nullptr;
    if (slot == nullptr) return std::unexpected(fmt::format("unknown option {}", flag));
    if (i + 1 >= argc) return std::unexpected(fmt::format("{} needs a value", flag));
    *slot = argv[++i];
  }
  for (const auto& [name, value] : {std::pair<std::string_view, const std::filesystem::path*>{
                                        "--scenario", &a.scenario},
                                    {"--port-file", &a.portFile},
                                    {"--log", &a.log}}) {
    if (value->empty()) return std::unexpected(fmt::format("{} is required", name));
  }
  return a;
}

// The shared server reports what goes wrong through the test framework (ADD_FAILURE). Outside
// a test, the framework's printer would put a test report on standard output; this listener
// takes its place and writes each fault as one line on standard error.
class PlainFaultPrinter : public testing::EmptyTestEventListener {
 public:
  void OnTestPartResult(const testing::TestPartResult& result) override {
    if (!result.failed()) return;
    std::string_view message = result.message();
    // The framework puts its own word for the failure in front of the helper's text.
    if (message.starts_with("Failed\n")) message.remove_prefix(7);
    fmt::print(stderr, "fake-provider: {}\n", message);
  }
};

void reportFaultsPlainly() {
  testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
  delete listeners.Release(listeners.default_result_printer());
  listeners.Append(new PlainFaultPrinter);  // the framework owns it from here
}

// Writes the text to a sibling temp file, syncs it and renames it over the path.
bool writeFileAtomically(const std::filesystem::path& path, std::string_view text) {
  const std::filesystem::path temp = path.string() + fmt::format(".tmp-{}", ::getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  for (std::string_view rest = text; ok && !rest.empty();) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return true;
  ::unlink(temp.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  reportFaultsPlainly();
  const auto args = parseArguments(argc, argv);
  if (!args) {
    fmt::print(stderr, "fake-provider: {}\n{}", args.error(), kUsage);
    return 2;
  }
  if (args->help) {
    fmt::print("{}{}", kUsage, kHelp);
    return 0;
  }
  auto scenario = testing_support::loadScenarioFile(args->scenario);
  if (!scenario) {
    fmt::print(stderr, "fake-provider: {}\n", scenario.error());
    return 2;
  }
  if (scenario->tls && args->caFile.empty()) {
    fmt::print(stderr, "fake-provider: a TLS scenario needs --ca-file\n");
    return 2;
  }

  // The signals are blocked before any thread starts, so every thread inherits the mask and
  // sigwait below is the only place they are taken.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::optional<testing_support::TestCa> ca;
  testing_support::ServerCertificate certificate;
  FakeProvider::Options options{.logFile = args->log, .port = args->port};
  if (scenario->tls) {
    ca.emplace();
    certificate = ca->issueServerCertificate();
    if (ca->certPem().empty() || certificate.certPem.empty() ||
        !writeFileAtomically(args->caFile, ca->certPem())) {
      fmt::print(stderr, "fake-provider: cannot make or write the test CA to {}\n", args->caFile.string());
      return 1;
    }
    options.tls = &certificate;
  }
  FakeProvider provider(std::move(*scenario), options);
  if (provider.port() == 0 || !provider.logOpen()) {
    fmt::print(stderr, "fake-provider: cannot start (listen or open {})\n", args->log.string());
    return 1;
  }
  if (!writeFileAtomically(args->portFile, fmt::format("{}\n", provider.port()))) {
    fmt::print(stderr, "fake-provider: cannot write {}: {}\n", args->portFile.string(),
               std::strerror(errno));
    return 1;
  }
  int signal = 0;
  while (sigwait(&stopSignals, &signal) != 0) {
  }
  provider.stop();
  return 0;
}
