// The first step of every family's stream parser: put the body reader behind the in-flight
// registry's activity reader when the request is registered, so reads stamp the transport time
// and a server that sends nothing but keepalives is still cut by the monitor (the parser stamps
// model output per line itself); otherwise read the body directly.
#pragma once

#include <span>
#include <utility>

namespace engine::providers::internal {

template <typename State>
void setUpStreamReader(State& s) {
  if (s.registry != nullptr && s.request != nullptr) {
    s.activity.emplace(*s.registry, s.request, true, std::move(s.body));
    s.reader.reset([a = &*s.activity](std::span<char> out) { return a->read(out); });
    s.notesModelOutput = true;
  } else {
    s.reader.reset(std::move(s.body));
  }
  s.initialised = true;
}

}  // namespace engine::providers::internal
