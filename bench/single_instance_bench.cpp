// A second launch's round trip to the primary (connect, the 82-byte request, the 12-byte reply,
// close) against the same two messages over a bare socketpair with a thread at the other end,
// and the attempts and pauses of a launch against a primary that stays busy.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "app/shell/app_folders.h"
#include "app/shell/single_instance.h"

namespace {

using namespace app::shell;

struct Primary {
  std::string root;
  SingleInstanceGuard guard;
  std::vector<std::uint8_t> request;
  Primary() {
    root = "/tmp/orvane-bench-XXXXXX";
    if (mkdtemp(root.data()) == nullptr) std::abort();
    guard.identity = computeInstanceIdentity(kApplicationIdentifier, root);
    auto lease = acquireInstanceLease(root);
    if (!lease || !startActivationServer(guard, *lease, root + "/s.sock")) std::abort();
    request = buildActivationRequest(guard.identity, "", {}).value();
  }
  ~Primary() {
    releaseSingleInstance(guard);
    unlink((root + "/.orvane-instance.lock").c_str());
    rmdir(root.c_str());
  }
};

void BM_SecondLaunchRoundTrip(benchmark::State& state) {
  Primary primary;
  for (auto _ : state) {
    const ExchangeResult r = exchangeActivation(primary.guard.socketPath, primary.request);
    if (r.kind != ExchangeResult::Kind::answered) state.SkipWithError("no answer");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SecondLaunchRoundTrip);

void BM_BareSocketpairExchange(benchmark::State& state) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
  std::thread server([fd = pair[1]] {
    std::uint8_t buffer[128];
    const std::uint8_t reply[12] = {'Q', 'Z', 'A', 'C', 'K', '0', '0', '1', 1, 0, 1, 0};
    while (recv(fd, buffer, sizeof buffer, 0) > 0) (void)send(fd, reply, sizeof reply, MSG_NOSIGNAL);
  });
  std::vector<std::uint8_t> request(82, 0);
  std::uint8_t reply[64];
  for (auto _ : state) {
    (void)send(pair[0], request.data(), request.size(), MSG_NOSIGNAL);
    benchmark::DoNotOptimize(recv(pair[0], reply, sizeof reply, 0));
  }
  shutdown(pair[0], SHUT_RDWR);
  server.join();
  close(pair[0]);
  close(pair[1]);
}
BENCHMARK(BM_BareSocketpairExchange);

// The whole give-up path against a primary that answers busy: attempts and pauses are counted.
void BM_LaunchAgainstBusyPrimary(benchmark::State& state) {
  Primary primary;
  {
    std::lock_guard hold(primary.guard.lock);
    primary.guard.stopping = true;
  }
  LaunchCounters counters;
  for (auto _ : state) {
    counters = {};
    InstanceLease lease = acquireInstanceLease(primary.root).value();
    auto outcome = runActivationClient(primary.root, primary.guard.socketPath, primary.request, lease, &counters);
    closeInstanceLease(lease);
    benchmark::DoNotOptimize(outcome);
  }
  state.counters["attempts"] = counters.attempts;
  state.counters["pauses"] = counters.pauses;
}
BENCHMARK(BM_LaunchAgainstBusyPrimary)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
