/*
 * Decides whether a graph tool may use the store now and words the answer when it may not. The
 * gate keeps its pause in the transport, and a failed attempt leaves a reason there that the
 * unavailability report later turns into a message, a word and a hint. Command failures are mapped
 * to tool errors, whose text goes into the context's optional detail slot. Failing to build that
 * text does not change the error returned.
 */
#include "engine/kg/kg_tool_gate.h"

#include <algorithm>
#include <array>
#include <new>

#include "engine/kg/kg_daemon_config.h"
#include "engine/kg/kg_store.h"
#include "engine/support/clock.h"
#include "engine/support/json_escape.h"

namespace engine::tools {

std::int64_t kgMonotonicNowMs() noexcept {
  return static_cast<std::int64_t>(support::nowMonotonicMs());
}

// A ready store answers before the clock is read, so an unreadable clock cannot turn it away. An
// unreadable clock on a store that is not ready refuses without an attempt and leaves the pause as
// it was.
bool ensureKgToolReady(KgTransport& transport, KgClockFunction now) {
  if (transport.storeReady.load(std::memory_order_acquire)) return true;
  const std::int64_t at = now();
  if (at < 1) return false;
  // A delay of 0 means no failed attempt is pending, so the first call goes straight through.
  // After a failure at 1000 with a delay of 5000, calls up to 5999 are refused and 6000 tries
  // again.
  if (transport.readinessRetryDelayMs >= 1 &&
      at < transport.readinessAttemptMs + transport.readinessRetryDelayMs)
    return false;
  // A recorded reason is 0x100 plus the KgUnavailableReason value, and 0 means none; 0x100 to
  // 0x102 are the configuration reasons. This test must come before the reset below, which wipes
  // the value it reads.
  if ((transport.unavailableReason & 0xff00) == 0x100 && (transport.unavailableReason & 0xff) <= 2)
    loadKgDaemonConfig(transport);
  // The previous attempt's report is wiped so that a success leaves no old reason behind.
  transport.unavailableMessage.clear();
  transport.unavailableReason = 0;
  transport.storeReady.store(false, std::memory_order_release);
  transport.taskEvidence.enabled.store(false, std::memory_order_release);
  ensureKgStoreReady(transport);
  if (transport.storeReady.load(std::memory_order_acquire)) {
    transport.readinessAttemptMs = 0;
    transport.readinessRetryDelayMs = 0;
    return true;
  }
  // The pause counts from the time read before the attempt, so a slow attempt uses up part of its
  // own pause. The cap applies after doubling: 160000 doubles to 320000 and is stored as 300000.
  transport.readinessAttemptMs = at;
  transport.readinessRetryDelayMs =
      transport.readinessRetryDelayMs < 1
          ? kKgFirstReadinessPauseMs
          : std::min(transport.readinessRetryDelayMs * 2, kKgLongestReadinessPauseMs);
  return false;
}

// The reason's number is the index into the table, so the entries must keep the order of
// KgUnavailableReason: reason 8 gives the QUARNIKS_KG_BIN hint. A number past the table gets the
// first hint.
std::string_view kgUnavailableHint(KgUnavailableReason reason) noexcept {
  static constexpr std::array<std::string_view, 10> kHints = {
      "a CLI session provisions and starts it by itself (QUARNIKS_KG_AUTOSTART=0 turns that off); "
      "`quarniks kg install` does it by hand, or set QUARNIKS_KG_URL/_API_KEY/_EXPECTED_BUILD_ID",
      "chmod 600 and make it a regular non-symlink file under 64 KB",
      "fix url/api_key/expected_build_id JSON",
      "a CLI session starts it when it begins (QUARNIKS_KG_AUTOSTART=0 turns that off); "
      "`quarniks kgd` starts it now",
      "the service on this port refused this configuration's key: another state root's service "
      "(or one started with an older key) holds it; with the default daemon.json the next session "
      "moves this install to a free port, otherwise stop that service or fix the configured key "
      "or port",
      "set expected_build_id/schema digest to the running daemon's /api/catalog values",
      "migrate the store to storage 3 / schema 3",
      "the daemon is up but reports a degraded store, check its logs",
      "set QUARNIKS_KG_BIN or install the staged bundle",
      "see the reason (disk/permissions/corrupt store)",
  };
  const auto code = static_cast<std::size_t>(reason);
  return code < kHints.size() ? kHints[code] : kHints[0];
}

std::string renderKgUnavailable(const KgTransport* transport) {
  std::string_view reason = "KG 未配置(缺 vexlin 二进制)";
  KgUnavailableReason kind = KgUnavailableReason::unconfigured;
  if (transport != nullptr) {
    reason = transport->unavailableMessage.empty() ? std::string_view("KG 未就绪")
                                                   : std::string_view(transport->unavailableMessage);
    // Without the 0x100 mark the kind stays unconfigured. With it the low byte is the reason, so
    // 0x104 gives 4; values above 9 fall back to unconfigured, which keeps the word and the hint
    // in agreement.
    if ((transport->unavailableReason & 0xff00) == 0x100)
      kind = static_cast<KgUnavailableReason>(transport->unavailableReason & 0xff);
    if (static_cast<std::size_t>(kind) > 9) kind = KgUnavailableReason::unconfigured;
  }
  std::string out = R"({"kg_unavailable":true,"reason":)";
  support::appendJsonString(out, reason);
  out += R"(,"kind":)";
  support::appendJsonString(out, kgUnavailableWord(kind));
  out += R"(,"hint":)";
  support::appendJsonString(out, kgUnavailableHint(kind));
  out += '}';
  return out;
}

// Only Data and AmbiguousCommit append the transport's last error, so this has to run before
// another command replaces that text. The Degraded report is returned as a value and leaves the
// detail slot untouched.
std::expected<std::string, Error> mapKgToolError(ToolContext& context,
                                                 KgTransport& transport, Error errorClass,
                                                 std::string_view toolName) {
  Error toolError = errorClass;
  std::string_view text;
  bool withLastError = false;
  switch (errorClass) {
    case Error::Degraded:
      try {
        return renderKgUnavailable(&transport);
      } catch (...) {
        return std::unexpected(Error::OutOfMemory);
      }
    case Error::Transient:
      toolError = Error::KgTransient;
      text = " 暂时失败(KG 忙/锁竞争),稍后可重试";
      break;
    case Error::Data:
      toolError = Error::KgDataError;
      text = " 数据错误: ";
      withLastError = true;
      break;
    case Error::AmbiguousCommit:
      toolError = Error::KgAmbiguousCommit;
      text = " 写入结果不确定；保留 request id 并核验应用状态后再继续: ";
      withLastError = true;
      break;
    case Error::Backpressure:
      toolError = Error::KgBackpressure;
      text = " Vexlin daemon 队列已满；请有界退避后重试";
      break;
    case Error::DaemonUnavailable:
      toolError = Error::KgDaemonUnavailable;
      text = " Vexlin daemon 不可达；禁止回退为直接打开共享 Store";
      break;
    default:  // OutOfMemory, and any class no caller passes: as it is, without a message
      return std::unexpected(errorClass);
  }
  if (context.errorDetail != nullptr) {
    // The text is built in a local string and then moved, so the slot receives the whole message
    // or, after an exception, is emptied. A message from an earlier failure cannot remain in it.
    try {
      std::string detail(toolName);
      detail += text;
      if (withLastError) detail += transport.lastError();
      *context.errorDetail = std::move(detail);
    } catch (...) {
      context.errorDetail->clear();
    }
  }
  return std::unexpected(toolError);
}

std::unexpected<Error> failKgTool(ToolContext& context, Error error, std::string_view detail) noexcept {
  if (context.errorDetail != nullptr) {
    try {
      context.errorDetail->assign(detail);
    } catch (const std::bad_alloc&) {
      context.errorDetail->clear();
    }
  }
  return std::unexpected(error);
}

// The slot is cleared before the pieces are copied, so no piece may point into the slot's own
// text. Reserving the summed size first means the appends need no further allocation.
std::unexpected<Error> failKgTool(ToolContext& context, Error error,
                                  std::initializer_list<std::string_view> pieces) noexcept {
  if (context.errorDetail != nullptr) {
    std::string& slot = *context.errorDetail;
    try {
      std::size_t size = 0;
      for (const std::string_view piece : pieces) size += piece.size();
      slot.clear();
      slot.reserve(size);
      for (const std::string_view piece : pieces) slot.append(piece);
    } catch (const std::bad_alloc&) {
      slot.clear();
    }
  }
  return std::unexpected(error);
}

}  // namespace engine::tools
