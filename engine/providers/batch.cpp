#include "engine/providers/batch.h"

#include <cmath>
#include <cstdlib>
#include <new>
#include <thread>

#include <fmt/format.h>

#include "engine/support/clock.h"
#include "engine/support/logger.h"

namespace engine::providers {
namespace {

using engine::support::LogLevel;
using engine::support::logCallSite;

// Appends what a placeholder's member stands for.
void appendMemberValue(const platform::json::Value& v, std::string& out) {
  using platform::json::Kind;
  switch (v.kind()) {
    case Kind::Bool:
      out += *v.asBool() ? "true" : "false";
      return;
    case Kind::String:
      out += *v.asString();
      return;
    case Kind::Number: {
      if (auto i = v.asInt64()) {
        fmt::format_to(std::back_inserter(out), "{}", *i);
      } else if (auto u = v.asUint64()) {
        fmt::format_to(std::back_inserter(out), "{}", *u);
      } else {
        const platform::json::Number* n = v.asNumber();
        const std::string_view text = n->text();
        const bool integerText = text.find_first_of(".eE") == std::string_view::npos;
        // An integer literal beyond 64 bits is kept only as text: it renders as nothing,
        // like a value that is no scalar at all.
        if (!integerText && std::isfinite(n->asDouble()))
          fmt::format_to(std::back_inserter(out), "{}", n->asDouble());
      }
      return;
    }
    case Kind::Null:
    case Kind::Array:
    case Kind::Object:
      return;
  }
}

// Records the reason (only when none is recorded yet), sets the item's abort flag and, the
// first time only, cuts the item's model requests.
void cancelItem(BatchItemRun& item, std::uint8_t reason) {
  std::uint8_t none = 0;
  item.stopReason.compare_exchange_strong(none, reason);
  item.cancel.fetch_or(kAbortBit);
  if (item.cancelIssued.exchange(1) != 0) return;
  if (!item.hasProvider || item.client == nullptr) return;
  const ProviderRecord record = makeProviderRecord(item.client, wireFamilyOf(item.family));
  if (record.cancelRequests != nullptr) record.cancelRequests(record.client, &item.cancel);
}

// One pass over the items; true when the batch still needs watching.
bool watchOnce(BatchWatchdog& w) {
  const bool parentAborting =
      w.parentAbort != nullptr && abortRequested(&w.parentAbort->flag);
  const std::uint64_t now = engine::support::nowMonotonicMs();
  bool watching = false;
  for (BatchItemRun& item : w.items) {
    if (item.done.load() != 0) continue;
    watching = true;
    const std::uint64_t started = item.startedMs.load();
    if (started == 0) continue;  // not started: never timed out, never cancelled
    if (parentAborting) {
      const std::uint8_t reason = w.parentAbort->reason.load();
      if (reason > 7) {
        logCallSite("batch", LogLevel::Error, "broken invariant: abort reason {}", reason);
        std::abort();
      }
      cancelItem(item, reason);
      continue;
    }
    // An item that started after the clock reading has run for no time yet.
    const std::uint64_t ran = now > started ? now - started : 0;
    if (ran > w.itemLimitMs) cancelItem(item, kStopReasonTimedOut);
  }
  return watching;
}

}  // namespace

std::expected<std::string, Error> renderPromptTemplate(std::string_view templ,
                                                       const platform::json::Value& item) {
  try {
    std::string out;
    out.reserve(templ.size());
    std::size_t i = 0;
    while (i < templ.size()) {
      const char ch = templ[i];
      if (ch == '}') {
        out += '}';
        i += (i + 1 < templ.size() && templ[i + 1] == '}') ? 2 : 1;
        continue;
      }
      if (ch != '{') {
        out += ch;
        ++i;
        continue;
      }
      if (i + 1 < templ.size() && templ[i + 1] == '{') {
        out += '{';
        i += 2;
        continue;
      }
      const std::size_t close = templ.find('}', i + 1);
      if (close == std::string_view::npos) {
        out += '{';
        ++i;
        continue;
      }
      const std::string_view name = templ.substr(i + 1, close - i - 1);
      const platform::json::Value* member = item.isObject() ? item.find(name) : nullptr;
      if (member != nullptr) {
        appendMemberValue(*member, out);
      } else {
        out += templ.substr(i, close - i + 1);
      }
      i = close + 1;
    }
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

void batchItemWatchdog(BatchWatchdog* context) {
  BatchWatchdog& w = *context;
  while (w.stop.load() == 0) {
    if (w.items.empty()) break;
    if (!watchOnce(w)) break;
    std::this_thread::sleep_for(kBatchWatchdogPeriod);
  }
  if (w.handOff.exchange(kWatchdogFinished) == kWatchdogLetGo) delete context;
}

void letGoOfBatchWatchdog(BatchWatchdog* context) noexcept {
  if (context->handOff.exchange(kWatchdogLetGo) == kWatchdogFinished) delete context;
}

}  // namespace engine::providers
