// Divisions: store-info reading; the auto-migrate lock and renames; deep probe and quarantine;
// legacy migration and the recovery of an interrupted one; readiness of a run.
#include "engine/kg/kg_store.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <vector>

#include "engine/kg/kg_autostart.h"
#include "engine/kg/kg_daemon_client.h"
#include "engine/kg/kg_daemon_config.h"
#include "engine/kg/kg_port_probe.h"
#include "engine/kg/kg_runner.h"
#include "engine/support/file_io.h"
#include "engine/support/lock_file.h"
#include "engine/support/logger.h"

namespace engine::tools {

namespace {

// Compared as text with both the storage format and the schema version, so "03" would not match.
constexpr std::string_view kContractVersion = "3";
// The limit also covers names derived from the store's path, such as the backup and the quarantine
// name, which are longer than the path itself.
constexpr std::size_t kMaxStorePathBytes = 98301;

using support::LogLevel;

std::string_view trimBlanks(std::string_view text) noexcept {
  auto blank = [](char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Blanks are trimmed before the cut, so leading newlines do not use up the bytes kept for the
// message.
std::string errorText(const KgCommandResult& result) {
  return std::string(trimBlanks(result.standardError).substr(0, kKgLastErrorBytes));
}

// An overlong path is reported as absent, so the migration functions check the backup's length
// themselves before they rely on this answer.
bool storePathExists(const std::string& path) {
  return path.size() <= kMaxStorePathBytes && support::pathExists(path.c_str());
}

// An Error means the command gave no result at all; a command that ran and failed is a value with
// a nonzero exitCode. Callers have to test both, and some treat them differently.
std::expected<KgCommandResult, Error> runOnce(KgTransport& transport,
                                              std::vector<std::string> commandLine) {
  return runKgCommandOnce(transport, commandLine);
}

// This only records the reason; the caller still has to return.
void fail(KgTransport& transport, std::string_view message) {
  recordKgUnavailable(transport, KgUnavailableReason::cli_store_failed, message);
}

// ---- The auto-migrate lock and renames ----

std::expected<support::LockHandle, Error> acquireAutoMigrateLock(const std::string& store) {
  // The lock name comes from the store's path, also when the work is on its backup, so quarantine,
  // migration and recovery of one store exclude each other between processes. Callers hold the
  // handle in a local while they probe, rename and migrate.
  return support::fileLockAcquire(store + ".quarniks-auto-migrate",
                                  support::kKnowledgeGraphLockOptions);
}

// The rename replaces an existing target. Callers therefore check, under the lock, that the target
// is absent before they call this on a store or its backup.
bool renameStorePath(const std::string& from, const std::string& to) {
  if (from.size() > kMaxStorePathBytes || to.size() > kMaxStorePathBytes) return false;
  return support::atomicReplaceFile(from.c_str(), to.c_str()) == 0;
}

// Renames the store to base, or base + ".1", ".2", ... when an earlier quarantine of the same
// second holds the name: a quarantined store is never replaced. The name used, or none.
std::optional<std::string> renameNoReplace(const std::string& from, const std::string& base) {
  // With base "store.kg.quarantined.1700000000" the names tried are that one, then ".1" up to
  // ".999" added to it; if all are taken the result is none and the store stays where it was.
  for (int n = 0; n < 1000; ++n) {
    std::string to = n == 0 ? base : base + "." + std::to_string(n);
    if (to.size() > kMaxStorePathBytes) return std::nullopt;
    // RENAME_NOREPLACE makes the test for a free name and the move one step, so no other process
    // can take the name in between.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return to;
    // Just a taken name is worth another try; a different error, such as a missing source, would
    // not be cured by a new suffix.
    if (errno != EEXIST) {
      support::logCallSite("kg", LogLevel::Warn, "rename {} to {} failed: {}", from, to,
                           support::errnoName(errno));
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Stores whose interrupted migration could not be recovered in this process: their automatic
// migration is not tried again, so readiness retries do not loop over it.
std::mutex gFailedRecoveriesLock;
// Entries are added and never removed, so a mark lasts as long as the process. The key is the
// store's path text.
std::set<std::string> gFailedRecoveries;

void markRecoveryFailed(const std::string& store) {
  std::lock_guard guard(gFailedRecoveriesLock);
  gFailedRecoveries.insert(store);
}

bool recoveryFailedBefore(const std::string& store) {
  std::lock_guard guard(gFailedRecoveriesLock);
  return gFailedRecoveries.contains(store);
}

// ---- Deep probe and quarantine ----

std::vector<std::string> listRecentProjects(const std::string& store) {
  // The first probe and the repeat under the quarantine lock both use this command, so they judge
  // the store by the same test.
  return {"list-recent", store, "--kind", "project", "--limit", "200"};
}

// True means the store at this path can be used, either because it answers again or because a
// fresh one was made; false means a reason has been recorded. The broken store is moved aside
// before init, which needs the path free, and is never deleted.
bool quarantineStore(KgTransport& transport, const std::string& bin, const std::string& store,
                     const std::string& kind) {
  auto lock = acquireAutoMigrateLock(store);
  if (!lock) {
    fail(transport, "store integrity quarantine lock failed: " +
                        std::string(errorName(lock.error())) + "(store=" + store + ")");
    return false;
  }
  // Another process may have repaired the store while this one waited for the lock.
  auto again = runOnce(transport, listRecentProjects(store));
  if (again && again->exitCode == 0) return true;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  // A clock set before 1970 gives a negative count, which is written as 0 to keep the name's form.
  const std::string base = store + ".quarantined." + std::to_string(seconds < 0 ? 0 : seconds);
  const std::optional<std::string> moved = renameNoReplace(store, base);
  if (!moved) {
    fail(transport, "store integrity quarantine rename failed(err=" + kind + " store=" + store + ")");
    return false;
  }
  // Logged before init, so the place of the preserved store is known even when making the new one
  // fails.
  support::logCallSite("kg", LogLevel::Warn,
                       "store integrity quarantine: deep probe failed err={}; broken store "
                       "preserved at {}; initializing FRESH store (outcome-root re-ingest "
                       "restores dose)",
                       kind, *moved);
  auto init = runOnce(transport, {"init", store});
  if (!init) {
    fail(transport, "post-quarantine vexlin init failed(bin=" + bin + " store=" + store + ")");
    return false;
  }
  if (init->exitCode != 0) {
    fail(transport, "post-quarantine vexlin init exit=" + std::to_string(init->exitCode) + ": " +
                        errorText(*init));
    return false;
  }
  return true;
}

// True lets readiness go on. A store is moved aside only on an error name that isKgDataErrorName
// accepts; a command that could not run, or failed with no name or another one, says nothing
// certain about the data, and quarantining then would replace a good store with an empty one.
bool deepProbeStore(KgTransport& transport, const std::string& bin, const std::string& store) {
  auto probe = runOnce(transport, listRecentProjects(store));
  if (!probe || probe->exitCode == 0) return true;
  const std::string kind(kgErrorKind(probe->standardError));
  if (kind.empty() || !isKgDataErrorName(kind)) {
    support::logCallSite("kg", LogLevel::Warn,
                         "store deep probe transient failure err={}; not quarantining", kind);
    return true;
  }
  return quarantineStore(transport, bin, store, kind);
}

// ---- Legacy migration ----

bool migrateLegacyStore(KgTransport& transport, const std::string& from, const std::string& to) {
  // The exit code is only logged. Success is judged by asking the new store itself: it must report
  // the current storage format and schema.
  auto run = runOnce(transport, {"migrate-store-v2", from, to, "--task-status-v1", "--verify"});
  if (run && run->exitCode != 0) {
    support::logCallSite("kg", LogLevel::Warn, "auto migrate subprocess failed exit={}: {}",
                         run->exitCode, errorText(*run));
  }
  return classifyStoreFormat(transport, to) == KgStoreFormat::current;
}

// The legacy store S is renamed to S.legacy.bak and migrated from there back into S, so the path
// callers use stays the same. If the process stops between those steps, S is missing and the
// backup exists, which is the state recoverInterruptedMigration looks for.
bool autoMigrateLegacyStore(KgTransport& transport, const std::string& bin,
                            const std::string& store) {
  const std::string failure = "store legacy→v2 自动 migrate 失败(bin=" + bin + " store=" + store +
                              ");手动跑 `vexlin migrate-store-v2 " + store +
                              " <new> --task-status-v1 --verify` 后替换";
  if (recoveryFailedBefore(store)) {
    fail(transport, failure);
    return false;
  }
  auto lock = acquireAutoMigrateLock(store);
  if (!lock) {
    fail(transport, failure);
    return false;
  }
  // Classified again now that the lock is held: another process may have finished the migration
  // during the wait, and renaming its new store to the backup name would undo that work.
  const KgStoreFormat format = classifyStoreFormat(transport, store);
  if (format == KgStoreFormat::current) {
    support::logCallSite("kg", LogLevel::Info, "legacy→v2 自动 migrate 成功 store={}", store);
    return true;
  }
  const std::string backup = store + ".legacy.bak";
  // The order matters: the rename is the last term, so it runs only for a legacy store whose
  // backup name is short enough and still free. An existing backup is thus not overwritten; the
  // migration is refused instead.
  if (format != KgStoreFormat::legacy || backup.size() > kMaxStorePathBytes ||
      storePathExists(backup) || !renameStorePath(store, backup)) {
    fail(transport, failure);
    return false;
  }
  if (migrateLegacyStore(transport, backup, store)) {
    support::logCallSite("kg", LogLevel::Info, "auto migrate: verified legacy backup retained at {}",
                         backup);
    support::fileLockRelease(*lock);
    support::logCallSite("kg", LogLevel::Info, "legacy→v2 自动 migrate 成功 store={}", store);
    return true;
  }
  // What a failed command left at S stays, and so does the backup; otherwise S comes back.
  if (!storePathExists(store)) (void)renameStorePath(backup, store);
  fail(transport, failure);
  return false;
}

// "none" lets the caller go on to create a store, "recovered" means one exists at the path, and
// "failed" means a reason is recorded and the caller must stop.
enum class Recovery { none, recovered, failed };

// Meant for a missing store. The backup is looked for before the lock is taken, so an ordinary
// first start takes no lock here.
Recovery recoverInterruptedMigration(KgTransport& transport, const std::string& bin,
                                     const std::string& store) {
  const std::string backup = store + ".legacy.bak";
  if (backup.size() > kMaxStorePathBytes || !storePathExists(backup)) return Recovery::none;
  auto lock = acquireAutoMigrateLock(store);
  if (!lock) {
    fail(transport, "legacy migrate recovery lock failed: " + std::string(errorName(lock.error())) +
                        "(store=" + store + ")");
    return Recovery::failed;
  }
  // The store appeared while this process waited for the lock. Its format is not checked here;
  // checkCliStoreInfo does that next.
  if (storePathExists(store)) return Recovery::recovered;
  // A backup that is not legacy, or cannot be read, is left untouched. The store is not marked as
  // failed, so a later call examines the backup again.
  if (classifyStoreFormat(transport, backup) != KgStoreFormat::legacy) {
    fail(transport, "legacy migrate recovery found an incompatible rollback artifact(bin=" + bin +
                        " backup=" + backup + ")");
    return Recovery::failed;
  }
  if (!recoveryFailedBefore(store) && migrateLegacyStore(transport, backup, store))
    return Recovery::recovered;
  const std::string disabled =
      "legacy migrate recovery failed; original store restored, automatic retry disabled for "
      "this session(bin=" + bin + " store=" + store + ")";
  // Once the rename below puts the legacy store back, the next readiness pass finds it through
  // checkCliStoreInfo and would migrate it again. This mark makes autoMigrateLegacyStore refuse
  // it.
  markRecoveryFailed(store);
  // The backup is moved back only when nothing is at the store's path, since the rename would
  // replace it.
  if (storePathExists(store) || renameStorePath(backup, store)) {
    fail(transport, disabled);
  } else {
    fail(transport, "legacy migrate recovery failed and rollback rename failed(bin=" + bin +
                        " backup=" + backup + " store=" + store + ")");
  }
  return Recovery::failed;
}

// ---- Readiness of a run ----

bool checkCliStoreInfo(KgTransport& transport, const std::string& bin, const std::string& store) {
  auto info = runOnce(transport, {"store-info", store});
  if (!info) {
    fail(transport, "vexlin store-info 失败(bin=" + bin + " store=" + store + ")");
    return false;
  }
  if (info->exitCode != 0) {
    fail(transport, "vexlin store-info 退出码 " + std::to_string(info->exitCode) + ": " +
                        errorText(*info));
    return false;
  }
  // An absent key becomes the text "missing", which matches no version and then shows up in the
  // recorded message.
  const std::string storage(
      storeInfoValue(info->standardOutput, "storage_format_version").value_or("missing"));
  if (storage == kContractVersion) {
    const std::string schema(
        storeInfoValue(info->standardOutput, "schema_version").value_or("missing"));
    if (schema == kContractVersion) return true;
    recordKgUnavailable(
        transport, KgUnavailableReason::store_contract_mismatch,
        "store schema 版本不符:期望 " + std::string(kContractVersion) + " 实际 " + schema +
            "(store=" + store + ")。不要原地改 canonical store;请先运行 `vexlin migrate-store-v2 " +
            store + " <new-store> --task-status-v1 --verify`,核验后再切换 store");
    return false;
  }
  // Legacy is the one format upgraded automatically. Another value, for example "2", or a missing
  // one leaves the store as it is and records a message with the command to run by hand.
  if (storage == "legacy") return autoMigrateLegacyStore(transport, bin, store);
  recordKgUnavailable(transport, KgUnavailableReason::store_contract_mismatch,
                      "store 格式版本不符:期望 " + std::string(kContractVersion) + " 实际 " +
                          storage + "(bin=" + bin + " store=" + store + ");手动跑 `vexlin upgrade " +
                          store + " <new-store>` 核验后替换,见 deps/vexlin.json");
  return false;
}

// "/s/kg/store.kg" gives "/s/kg". A bare name, or an entry directly under the root such as "/kg",
// gives none, so there is no directory to create.
std::optional<std::string> parentOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  return std::string(path.substr(0, slash));
}

void ensureCliStoreReady(KgTransport& transport) {
  if (!transport.executablePath) {
    recordKgUnavailable(transport, KgUnavailableReason::cli_bin_missing,
                        "vexlin 二进制未找到。只接受 QUARNIKS_KG_BIN、config kg_bin 或构建时从 "
                        "checked-in bundle staged 的 <prefix>/vendor/vexlin/vexlin。源码仓库不构建 "
                        "Vexlin；见 doc/VEXLIN_INTEGRATION.md");
    return;
  }
  if (transport.storeDaemonOwned || !transport.storePath) {
    fail(transport, "内部状态矛盾:CLI 传输却不拥有 Store(store=daemon-owned);拒绝在当前目录建库");
    return;
  }
  const std::string bin = *transport.executablePath;
  const std::string store = *transport.storePath;
  // Recovery has to come before init. An empty store created here would hide the legacy data in
  // the backup, and recovery is not called once something exists at the path.
  if (!storePathExists(store) &&
      recoverInterruptedMigration(transport, bin, store) == Recovery::failed)
    return;
  if (!storePathExists(store)) {
    if (const auto parent = parentOf(store)) {
      // At most two levels are made, the outer first: "/s", then "/s/kg". The results are ignored
      // because the directories often exist already, and a real problem shows when init fails.
      if (const auto grandParent = parentOf(*parent)) (void)support::makeDir(grandParent->c_str());
      (void)support::makeDir(parent->c_str());
    }
    auto init = runOnce(transport, {"init", store});
    if (!init) {
      fail(transport, "vexlin init 失败(bin=" + bin + " store=" + store + ");检查磁盘/权限");
      return;
    }
    if (init->exitCode != 0) {
      fail(transport, "vexlin init 退出码 " + std::to_string(init->exitCode) + ": " + errorText(*init));
      return;
    }
  }
  // A store just created is checked like an old one. The contract check comes before the deep
  // probe, so a legacy store has been migrated by the time its projects are listed.
  if (!checkCliStoreInfo(transport, bin, store)) return;
  if (!deepProbeStore(transport, bin, store)) return;
  // The release store pairs with the acquire load in ensureKgStoreReady: a thread that reads true
  // also sees what was written before this point.
  transport.storeReady.store(true, std::memory_order_release);
  transport.taskEvidence.enabled.store(true, std::memory_order_release);
  support::logCallSite("kg", LogLevel::Info, "ready bin={} store={} domain={}", bin, store,
                       transport.domain);
}

}  // namespace

// The first usable "key=value" line wins: "schema_version=3\r\n" gives "3" for "schema_version".
// The result is a view into the output, so the output must outlive it.
std::optional<std::string_view> storeInfoValue(std::string_view output,
                                               std::string_view key) noexcept {
  while (!output.empty()) {
    const std::size_t lf = output.find('\n');
    const std::string_view line = output.substr(0, lf);
    output = lf == std::string_view::npos ? std::string_view() : output.substr(lf + 1);
    // The character after the key must be "=", so a longer key with the same start is passed over.
    // A line with nothing after "=" is skipped too, and counts as if the key were absent.
    if (line.size() <= key.size() + 1 || !line.starts_with(key) || line[key.size()] != '=') continue;
    std::string_view value = line.substr(key.size() + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\r')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.remove_suffix(1);
    return value;
  }
  return std::nullopt;
}

// "unreadable" means store-info gave no result or failed; "other" means it answered with something
// unexpected. Both keys must be present even for "legacy", though the schema's value does not
// matter there. "current" needs "3" for both.
KgStoreFormat classifyStoreFormat(KgTransport& transport, const std::string& path) {
  auto info = runOnce(transport, {"store-info", path});
  if (!info || info->exitCode != 0) return KgStoreFormat::unreadable;
  const auto storage = storeInfoValue(info->standardOutput, "storage_format_version");
  const auto schema = storeInfoValue(info->standardOutput, "schema_version");
  if (!storage || !schema) return KgStoreFormat::other;
  if (*storage == kContractVersion && *schema == kContractVersion) return KgStoreFormat::current;
  if (*storage == "legacy") return KgStoreFormat::legacy;
  return KgStoreFormat::other;
}

namespace {

// Errors other than these two are reported as unreachable.
KgUnavailableReason daemonFailureReason(Error e) {
  if (e == Error::AuthenticationFailed) return KgUnavailableReason::auth_failed;
  if (e == Error::IncompatibleDaemon) return KgUnavailableReason::pin_mismatch;
  return KgUnavailableReason::daemon_unreachable;
}

std::string preflightFailure(Error e) {
  return "Vexlin daemon preflight 失败: " + std::string(errorName(e)) + "；未打开本地 Store";
}

// Declared early because the daemon path calls it again after reloading settings, which may change
// the transport's kind.
void readyByKind(KgTransport& transport);

// The daemon owns its store: store-info (a read, retried as the daemon rules allow), its
// contract, then the daemon's own readiness. Where the host gave an autostart hook, a free
// loopback port or a daemon that cannot be reached asks it to start the service (at most once
// per 30 s, kg_autostart.h).
void ensureDaemonStoreReady(KgTransport& transport) {
  // A free loopback port means no service runs there: the moment to start one before the first
  // request. A taken port may be another service's, which is left alone.
  if (const auto port = loopbackDaemonPort(*transport.daemonClient)) {
    // The hook's result is not needed: the request below shows whether a service answers.
    if (loopbackPortListenerState(*port) == KgPortListenerState::free) (void)autostartKgService(transport);
  }
  // Taken after each call of the hook, which belongs to the host.
  KgDaemonClient* client = transport.daemonClient.get();
  auto info = kgDaemonRequest(*client, "store-info", {}, false);
  if (!info) {
    const Error e = info.error();
    if (e == Error::AuthenticationFailed) {
      // A service started now may have written new settings (a new key): load them and begin
      // again. The throttle bounds this: a second refusal within 30 s records reason 4.
      if (loopbackDaemonPort(*client) && autostartKgService(transport)) {
        loadKgDaemonConfig(transport);
        // The reload may replace daemonClient, so the client pointer taken above must not be used
        // after it; the fresh pass takes its own.
        readyByKind(transport);
        return;
      }
      recordKgUnavailable(transport, KgUnavailableReason::auth_failed, preflightFailure(e));
      return;
    }
    // Just these two errors lead to starting the service; the rest are recorded at once.
    if (e != Error::DaemonUnavailable && e != Error::RequestFailed) {
      recordKgUnavailable(transport, daemonFailureReason(e), preflightFailure(e));
      return;
    }
    if (!autostartKgService(transport)) {
      recordKgUnavailable(transport, KgUnavailableReason::daemon_unreachable, preflightFailure(e));
      return;
    }
    // Started: store-info once more, with the settings as they were.
    client = transport.daemonClient.get();
    // This is the single retry after a start. Whatever error it gives is recorded, including a
    // refused key, which does not lead to a reload here.
    info = kgDaemonRequest(*client, "store-info", {}, false);
    if (!info) {
      recordKgUnavailable(transport, daemonFailureReason(info.error()), preflightFailure(info.error()));
      return;
    }
  }
  if (info->exitCode != 0) {
    recordKgUnavailable(transport, KgUnavailableReason::daemon_unreachable,
                        "Vexlin daemon store-info 失败: " +
                            std::string(trimBlanks(info->standardError).substr(0, kKgLastErrorBytes)));
    return;
  }
  const std::string storage(
      storeInfoValue(info->standardOutput, "storage_format_version").value_or("missing"));
  const std::string schema(
      storeInfoValue(info->standardOutput, "schema_version").value_or("missing"));
  // Unlike the command-line path, a legacy store is not migrated here, because the store belongs
  // to the daemon; a mismatch is just recorded.
  if (storage != kContractVersion || schema != kContractVersion) {
    recordKgUnavailable(transport, KgUnavailableReason::store_contract_mismatch,
                        "Vexlin daemon Store contract mismatch: storage=" + storage +
                            " schema=" + schema);
    return;
  }
  auto readiness = checkDaemonReadiness(*client);
  if (!readiness) {
    recordKgUnavailable(transport, daemonFailureReason(readiness.error()),
                        "Vexlin daemon readiness 失败: " +
                            std::string(errorName(readiness.error())));
    return;
  }
  // Only a parsed reply can block here: ready but degraded is refused, as is not ready, while a
  // reply without a parsed body passes on the strength of the checks before it.
  if (readiness->parsedBody && (!readiness->ready || readiness->degraded)) {
    recordKgUnavailable(transport, KgUnavailableReason::server_degraded,
                        "Vexlin daemon reports degraded or not ready");
    return;
  }
  transport.storeReady.store(true, std::memory_order_release);
  transport.taskEvidence.enabled.store(true, std::memory_order_release);
  support::logCallSite("kg", support::LogLevel::Info,
                       "ready transport=authenticated-web store=daemon-owned domain={} "
                       "generation={}",
                       transport.domain, info->generation);
}

void readyByKind(KgTransport& transport) {
  switch (transport.kind) {
    case KgTransportKind::exclusive_cli:
      ensureCliStoreReady(transport);
      return;
    case KgTransportKind::unconfigured:
      // The reason passes through as a number: 1 or 2 for refused settings, 0 when nothing is
      // configured.
      recordKgUnavailable(transport, static_cast<KgUnavailableReason>(transport.unconfiguredReason),
                          "Quarniks 本地 Vexlin daemon 未配置或配置不可用");
      return;
    case KgTransportKind::daemon:
      ensureDaemonStoreReady(transport);
      return;
  }
}

}  // namespace

void ensureKgStoreReady(KgTransport& transport) {
  // Success is remembered and later calls return at once. A failure leaves the flag false, so the
  // next call goes through the checks again.
  if (transport.storeReady.load(std::memory_order_acquire)) return;
  // No daemon configured, and nothing refused: a service the host starts may bring its settings.
  if (transport.kind == KgTransportKind::unconfigured && transport.unconfiguredReason == 0 &&
      autostartKgService(transport)) {
    loadKgDaemonConfig(transport);
  }
  // The kind is read after the possible reload, so settings brought by a started service take
  // effect in this same call.
  readyByKind(transport);
}

}  // namespace engine::tools
