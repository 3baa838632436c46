/*
 * Finds or creates the nodes a run writes under by running side tool commands, and hangs new nodes
 * below them. Control runs down a chain: kgAddTaskNode creates a node and hands it to
 * kgGovernNode, which asks kgEnsureAnchor for the parent, which asks kgEnsureScopeNode for the
 * scope. They share transport.scopeCache, guarded by scopeLock. The lock is not held while a
 * command runs, so two threads may miss the cache together and send the same command. Output that
 * yields no id is Data when creating and a miss when looking up.
 */
#include "engine/kg/kg_scope.h"

#include <string>
#include <vector>

#include "engine/kg/kg_runner.h"
#include "engine/support/logger.h"

namespace engine::tools {

namespace {

// Indexed by the numeric value of KgAnchorKind, so the order must match that enum.
constexpr std::string_view kAnchorWords[3] = {"task", "docs", "memory"};

// Tabs are kept: a line such as "\t42" then has an empty first column and gives no id, instead of
// 42.
std::string_view trimSpaceCrLf(std::string_view text) noexcept {
  auto blank = [](char c) { return c == ' ' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Reads the first column of the first line: "17\tproject" gives 17. Without a newline or a tab,
// find returns npos and the whole text is taken.
std::optional<std::uint64_t> parseFindLine(std::string_view output) noexcept {
  const std::string_view line = trimSpaceCrLf(output.substr(0, output.find('\n')));
  return parseKgNodeId(line.substr(0, line.find('\t')));
}

std::string firstBytes(std::string_view text) {
  return std::string(trimSpaceCrLf(text).substr(0, kKgLastErrorBytes));
}

// An unknown type falls through to memory, so custom types need no entry here.
KgAnchorKind anchorKindOf(std::string_view type) noexcept {
  if (type == "todo" || type == "plan_step" || type == "inbox_root") return KgAnchorKind::task;
  if (type == "document") return KgAnchorKind::docs;
  return KgAnchorKind::memory;
}

// Types for which kgGovernNode stops after the attach and sends no "schema-scope" command.
bool isBuiltInType(std::string_view type) noexcept {
  return type == "observation" || type == "decision" || type == "user_preference" ||
         type == "module" || type == "bug";
}

std::string store(const KgTransport& transport) { return std::string(kgStoreDesignation(transport)); }

}  // namespace

std::optional<std::uint64_t> parseKgNodeId(std::string_view text) noexcept {
  // The largest 64-bit value has 20 digits, so longer text is refused even when it is padded with
  // zeros.
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps. With value 1844674407370955161, digit 5
    // passes and gives the maximum, while digit 6 lowers the bound to 1844674407370955160 and is
    // refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint64_t> parseNodeIdLine(std::string_view output) noexcept {
  const std::string_view text = trimSpaceCrLf(output);
  // Trimming has already turned "node " into "node", so a missing id ends here.
  if (text.size() <= 5 || !text.starts_with("node ")) return std::nullopt;
  const std::string_view rest = text.substr(5);
  return parseKgNodeId(rest.substr(0, rest.find(' ')));
}

std::expected<std::optional<std::uint64_t>, Error> kgEnsureScopeNode(KgTransport& transport,
                                                                     bool global, bool create) {
  // Slot 0 of each cache array belongs to the global scope and slot 1 to the project; the other
  // functions use the same mapping.
  const int s = global ? 0 : 1;
  {
    std::lock_guard guard(transport.scopeLock);
    // Tested before the miss flag, so a miss stored by a find that overlapped a creation cannot
    // hide the cached id.
    if (transport.scopeCache.scope[s]) return transport.scopeCache.scope[s];
    if (!create && transport.scopeCache.miss[s]) return std::optional<std::uint64_t>();
  }
  const std::string name = global ? std::string("global") : transport.domain;
  if (create) {
    auto made = runKgCommand(transport,
                             std::vector<std::string>{"ensure-node", store(transport), "project",
                                                      name, "--schema-type", "project"},
                             false);
    if (!made) return std::unexpected(made.error());
    const auto id = parseNodeIdLine(made->standardOutput);
    if (!id) {
      support::setKgLastError(transport.errorState,
                              "ensure project 节点输出不可解析: " + firstBytes(made->standardOutput));
      return std::unexpected(Error::Data);
    }
    std::lock_guard guard(transport.scopeLock);
    transport.scopeCache.scope[s] = id;
    // An earlier lookup may have set the flag; it no longer holds once the node exists.
    transport.scopeCache.miss[s] = false;
    return id;
  }
  auto found = runKgCommand(
      transport, std::vector<std::string>{"find", store(transport), "project", name}, true);
  // Data from the "find" command counts as not found and ends in the miss flag below. Other errors
  // are passed on and leave the cache as it was, so the next lookup asks again.
  if (!found && found.error() != Error::Data) return std::unexpected(found.error());
  const auto id = found ? parseFindLine(found->standardOutput) : std::nullopt;
  std::lock_guard guard(transport.scopeLock);
  if (!id) {
    transport.scopeCache.miss[s] = true;
    return std::optional<std::uint64_t>();
  }
  transport.scopeCache.scope[s] = id;
  return id;
}

std::expected<std::uint64_t, Error> kgEnsureAnchor(KgTransport& transport, bool global,
                                                   KgAnchorKind kind) {
  const int s = global ? 0 : 1;
  const auto k = static_cast<std::size_t>(kind);
  {
    std::lock_guard guard(transport.scopeLock);
    if (transport.scopeCache.anchor[s][k]) return *transport.scopeCache.anchor[s][k];
  }
  auto scope = kgEnsureScopeNode(transport, global, true);
  if (!scope) return std::unexpected(scope.error());
  // Guards the double dereference below; the creating path of kgEnsureScopeNode gives an id or an
  // error.
  if (!*scope) {
    support::setKgLastError(transport.errorState,
                            "project 节点解析失败(" + std::string(kAnchorWords[k]) + " 锚不可得)");
    return std::unexpected(Error::Data);
  }
  auto made = runKgCommand(transport,
                           std::vector<std::string>{"ensure-anchor", store(transport),
                                                    std::to_string(**scope),
                                                    std::string(kAnchorWords[k])},
                           false);
  if (!made) return std::unexpected(made.error());
  const auto id = parseNodeIdLine(made->standardOutput);
  if (!id) {
    support::setKgLastError(transport.errorState,
                            "ensure-anchor 输出不可解析: " + firstBytes(made->standardOutput));
    return std::unexpected(Error::Data);
  }
  std::lock_guard guard(transport.scopeLock);
  transport.scopeCache.anchor[s][k] = id;
  return *id;
}

std::expected<void, Error> kgGovernNode(KgTransport& transport, std::uint64_t node,
                                        std::string_view schemaType, bool global) {
  const KgAnchorKind kind = anchorKindOf(schemaType);
  auto anchor = kgEnsureAnchor(transport, global, kind);
  if (!anchor) return std::unexpected(anchor.error());
  std::vector<std::string> line;
  // "add-edge" takes the parent first and the node last, while "govern-node" takes the node first
  // and the parent as an option.
  if (kind == KgAnchorKind::task) {
    line = {"add-edge", store(transport), std::to_string(*anchor), "contain", std::to_string(node)};
  } else {
    line = {"govern-node", store(transport), std::to_string(node), "--parent",
            std::to_string(*anchor), "--schema-type", std::string(schemaType)};
  }
  auto done = runKgCommand(transport, line, false);
  if (!done) {
    const int s = global ? 0 : 1;
    std::lock_guard guard(transport.scopeLock);
    // The cached ids may be what made the attach fail, so they are dropped and the next call
    // resolves scope and anchor afresh.
    transport.scopeCache.scope[s].reset();
    transport.scopeCache.anchor[s][static_cast<std::size_t>(kind)].reset();
    transport.scopeCache.miss[s] = false;
    return std::unexpected(done.error());
  }
  // The node is attached from here on, so a failure in the remaining steps is logged and the call
  // still succeeds.
  if (global || isBuiltInType(schemaType)) return {};
  {
    std::lock_guard guard(transport.scopeLock);
    if (transport.scopeCache.scopedCustomTypes.contains(std::string(schemaType))) return {};
  }
  auto project = kgEnsureScopeNode(transport, false, true);
  Error failure = Error::OutOfMemory;
  if (project && !*project) return {};
  if (project) {
    auto scoped = runKgCommand(transport,
                               std::vector<std::string>{"schema-scope", store(transport),
                                                        std::string(schemaType), "--project",
                                                        std::to_string(**project), "--if-absent",
                                                        "--enforce", "block"},
                               true);
    if (scoped) {
      std::lock_guard guard(transport.scopeLock);
      // Recorded only after success: a failed type is tried again with the next node that has it.
      transport.scopeCache.scopedCustomTypes.insert(std::string(schemaType));
      return {};
    }
    failure = scoped.error();
  } else {
    failure = project.error();
  }
  support::logCallSite("kg", support::LogLevel::Warn, "auto-scope custom type {} failed: {}",
                       schemaType, errorName(failure));
  return {};
}

std::expected<std::uint64_t, Error> kgAddTaskNode(KgTransport& transport, std::string_view title) {
  auto made = runKgCommand(transport,
                           std::vector<std::string>{"add-node", store(transport), "task",
                                                    std::string(title), "--schema-type",
                                                    "inbox_root"},
                           false);
  if (!made) return std::unexpected(made.error());
  const auto id = parseNodeIdLine(made->standardOutput);
  if (!id) {
    support::setKgLastError(transport.errorState,
                            "createTask 输出不可解析: " + firstBytes(made->standardOutput));
    return std::unexpected(Error::Data);
  }
  // The node already exists and is not removed if this fails. Repeating the whole call would run
  // "add-node" again, which is why the message below gives the id and advises against it.
  auto attached = kgGovernNode(transport, *id, "inbox_root", false);
  if (!attached) {
    const std::string n = std::to_string(*id);
    // The message is built before setKgLastError runs, so lastError() still returns the text of
    // the failed attach. The attach's own error code survives by name in this text, since the
    // caller gets Data.
    support::setKgLastError(transport.errorState,
                            "任务节点 " + n + " 已建但挂接项目失败(" +
                                std::string(errorName(attached.error())) + ": " +
                                transport.lastError() + ")。请勿整体重试;可 /kg forget " + n);
    return std::unexpected(Error::Data);
  }
  return *id;
}

}  // namespace engine::tools
