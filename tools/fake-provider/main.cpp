// fake-provider --scenario FILE --port-file FILE --log FILE [--ca-file FILE]
//
// Serves a scenario (tests/support/README.md) on 127.0.0.1 at a port the kernel picks, writes
// that port in decimal to the port file once it listens (written beside and renamed into
// place, so a reader never sees part of it), appends every request to the log as one JSON line,
// and runs until SIGTERM or SIGINT. A scenario with "tls": true is served over TLS with a
// throw-away CA made at start; its certificate is written to the --ca-file for the client to
// trust. Exit status: 0 after a signal, 2 for bad arguments or scenario, 1 when it cannot start.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <fmt/format.h>

#include "tests/support/fake_provider.h"
#include "tests/support/test_ca.h"

namespace {

using testing_support::FakeProvider;

struct Arguments {
  std::filesystem::path scenario;
  std::filesystem::path portFile;
  std::filesystem::path log;
  std::filesystem::path caFile;
};

constexpr std::string_view kUsage =
    "usage: fake-provider --scenario FILE --port-file FILE --log FILE [--ca-file FILE]\n";

std::optional<Arguments> parseArguments(int argc, char** argv) {
  Arguments a;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const char* value = argv[++i];
    if (flag == "--scenario") {
      a.scenario = value;
    } else if (flag == "--port-file") {
      a.portFile = value;
    } else if (flag == "--log") {
      a.log = value;
    } else if (flag == "--ca-file") {
      a.caFile = value;
    } else {
      return std::nullopt;
    }
  }
  if (a.scenario.empty() || a.portFile.empty() || a.log.empty()) return std::nullopt;
  return a;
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
  const std::optional<Arguments> args = parseArguments(argc, argv);
  if (!args) {
    std::fputs(kUsage.data(), stderr);
    return 2;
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
  FakeProvider::Options options{.logFile = args->log};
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
