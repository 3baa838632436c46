/*
 * Reads the settings files of a workspace and a home folder and turns their permission rules and
 * hooks into the records a session host takes. Each file is parsed into a set of its own and
 * merged only when the whole file passes, so a refused file adds just a line to `problems`. The
 * records built at the end point into the strings of the settings, so loaded settings must outlive
 * the use of a config they were applied to.
 */
#include "app/tasks/runtime/agent_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <new>
#include <optional>
#include <utility>

#include "app/base/app_log.h"
#include "app/tasks/runtime/session_host.h"
#include "platform/json/parse.h"

namespace app {
namespace {

namespace json = platform::json;

// What the engine takes at most (a larger set would fail the whole Session).
constexpr std::size_t kMaxRules = 1024;
// Counted over the allow, ask and deny lists of all files together. Several refusal messages below
// spell their limits out as plain text, so a changed constant needs its message changed too.
constexpr std::size_t kMaxRuleTextBytes = 1'048'576;
constexpr std::size_t kMaxRuleBytes = 65'536;
constexpr std::size_t kMaxHookGroups = 256;
constexpr std::size_t kMaxHookCommands = 64;
constexpr std::size_t kMaxCommandBytes = 65'536;
constexpr std::size_t kMaxMatcherBytes = 4'096;
constexpr std::uint64_t kMaxTimeoutSeconds = 600;

struct EventName {
  std::string_view name;
  std::uint32_t event;
};
// takeHookGroups uses 0 for "not found", so each event constant here must be nonzero.
constexpr std::array<EventName, 5> kEvents{{{"PreToolUse", SESSION_HOOK_PRE_TOOL_USE},
                                            {"PostToolUse", SESSION_HOOK_POST_TOOL_USE},
                                            {"Stop", SESSION_HOOK_STOP},
                                            {"PreCompact", SESSION_HOOK_PRE_COMPACT},
                                            {"PostCompact", SESSION_HOOK_POST_COMPACT}}};

// Borrows the bytes without copying, so the string must outlive the record and stay unchanged. An
// empty text becomes a null pointer with length 0.
AbiText abiText(std::string_view s) noexcept {
  return {s.empty() ? nullptr : reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// `rest` brings its own leading slash: "/work/" and "/.zoziri/settings.json" give
// "/work/.zoziri/settings.json". Dropping trailing slashes also lets readAgentSettings notice one
// folder spelled both ways.
std::string joinPath(std::string_view folder, std::string_view rest) {
  std::string path(folder);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  path.append(rest);
  return path;
}

// The file's text; an empty optional with `missing` for a file that is not there, with a
// reason otherwise.
std::optional<std::string> readSettingsFile(const std::string& path, bool& missing, std::string& reason) {
  missing = false;
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the regular-file
  // check below then refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      missing = true;
    } else {
      reason = "cannot be opened";
    }
    return std::nullopt;
  }
  struct stat st{};
  std::optional<std::string> text;
  // Asked of the open descriptor and not the path, so the file checked is the file read even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    reason = "is not a regular file";
  } else if (static_cast<std::uint64_t>(st.st_size) > kAgentSettingsMaxBytes) {
    reason = "is larger than 1 MiB";
  } else {
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    // A read may return fewer bytes than asked, so the next one continues from `done`. A file that
    // shrank ends early and is refused as unreadable; bytes added after the fstat are not read.
    while (done < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (done != bytes.size()) {
      reason = "cannot be read";
    } else {
      text = std::move(bytes);
    }
  }
  ::close(fd);
  return text;
}

std::string_view trimBlanks(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Whether a rule's tool is one a task's call can carry: a tool its sessions offer, the names the
// rule forms give, or an MCP tool written as "server__tool" ("mcp__" rules are checked before).
bool isRuleTool(std::string_view tool) noexcept {
  for (std::string_view name : kBuiltinToolNames) {
    if (name == tool) return true;
  }
  if (tool == "ReadArtifact" || tool == "Skill" || tool == "Agent" || tool == "Task" || tool == "PowerShell") {
    return true;
  }
  // Text is needed on both sides of the first "__": "git__status" passes (3 + 2 is below 11),
  // "git__" fails (5 is not below 5).
  const std::size_t sep = tool.find("__");
  return sep != std::string_view::npos && sep != 0 && sep + 2 < tool.size();
}

// Why the engine would refuse a rule text (and with it the whole Session), or empty when it
// takes it. The same reading as the engine's: "mcp__..." is an MCP pattern; "Tool" or
// "Tool(specifier)" with the closing parenthesis last; a WebFetch specifier is "domain:...".
std::string ruleRefusal(std::string_view rule) {
  if (rule.empty() || rule.size() > kMaxRuleBytes) return "is empty or longer than 65536 bytes";
  const std::string_view text = trimBlanks(rule);
  if (text.empty()) return "is empty";
  if (text.starts_with("mcp__")) return {};
  const std::size_t open = text.find('(');
  std::string_view tool = text;
  if (open != std::string_view::npos) {
    // This check also guards the length below: a last ')' lies after the '(', so size - open - 2
    // cannot go under zero.
    if (text.back() != ')') return "has no closing parenthesis at its end";
    tool = trimBlanks(text.substr(0, open));
    // For "Skill(lint)", `open` is 5 and the size 11, so 4 characters from position 6 give "lint".
    const std::string_view inner = trimBlanks(text.substr(open + 1, text.size() - open - 2));
    if (tool == "WebFetch" && !inner.empty() && inner != "*" && !inner.starts_with("domain:")) {
      return "needs \"domain:\" before its host";
    }
  }
  if (!isRuleTool(tool)) return "names no tool a task has (\"" + std::string(tool.substr(0, 200)) + "\")";
  return {};
}

// Appends the strings of an array member, or says why it cannot. A rule the engine would refuse
// is left out alone, with a line in `skipped`, so that the rest of the file still applies.
bool takeRuleList(const json::Value& permissions, std::string_view key, std::vector<std::string>& out,
                  std::vector<std::string>& skipped, std::string& reason) {
  const json::Value* list = permissions.find(key);
  // A missing or null list counts as empty; any other value that is not an array refuses the file.
  if (list == nullptr || list->isNull()) return true;
  const json::Value::Array* items = list->asArray();
  if (items == nullptr) {
    reason = "\"permissions\".\"" + std::string(key) + "\" is not an array";
    return false;
  }
  for (const json::Value& item : *items) {
    // An entry that is not text, unlike an unusable rule, makes the caller refuse the whole file.
    auto rule = item.asString();
    if (!rule) {
      reason = "\"permissions\".\"" + std::string(key) + "\" holds an entry that is not a rule text";
      return false;
    }
    if (std::string why = ruleRefusal(*rule); !why.empty()) {
      constexpr std::size_t kShownBytes = 200;
      std::string_view shown = rule->substr(0, kShownBytes);
      // Cut at a character boundary.
      while (shown.size() < rule->size() && !shown.empty() &&
             (static_cast<unsigned char>((*rule)[shown.size()]) & 0xC0) == 0x80) {
        // A three-byte character starting at byte 199 leaves a continuation byte at 200, so one
        // byte goes and 199 remain.
        shown.remove_suffix(1);
      }
      // Continues the path that addAgentSettingsText puts in front, as in: deny rule "Skill(lint",
      // which has no closing parenthesis at its end.
      skipped.push_back(std::string(key) + " rule \"" + std::string(shown) + "\", which " + why);
      continue;
    }
    // Stored as written, with any outer blanks; the trimming served the check alone.
    out.emplace_back(*rule);
  }
  return true;
}

// Adds a group for each entry of a known event that has commands, in file order. On false, `out`
// may already hold earlier groups, so the caller must drop it.
bool takeHookGroups(const json::Value& hooks, std::vector<AgentHookGroup>& out, std::string& reason) {
  const json::Value::Object* events = hooks.asObject();
  if (events == nullptr) {
    reason = "\"hooks\" is not an object";
    return false;
  }
  for (const json::Member& member : *events) {
    std::uint32_t event = 0;
    for (const EventName& e : kEvents) {
      if (e.name == member.key) event = e.event;
    }
    // Events this system does not raise are left alone, as another tool may use them.
    if (event == 0) continue;
    const json::Value::Array* groups = member.value.asArray();
    if (groups == nullptr) {
      reason = "\"hooks\".\"" + member.key + "\" is not an array";
      return false;
    }
    for (const json::Value& g : *groups) {
      AgentHookGroup group;
      group.event = event;
      const json::Value* matcher = g.find("matcher");
      const json::Value* commands = g.find("hooks");
      // A missing matcher is allowed and stays empty, while the "hooks" array is required.
      if (!g.isObject() || (matcher != nullptr && !matcher->isString()) || commands == nullptr ||
          commands->asArray() == nullptr) {
        reason = "a \"hooks\".\"" + member.key + "\" entry needs a \"hooks\" array and a text \"matcher\"";
        return false;
      }
      if (matcher != nullptr) group.matcher = std::string(*matcher->asString());
      if (group.matcher.size() > kMaxMatcherBytes) {
        reason = "a \"hooks\".\"" + member.key + "\" matcher is longer than 4096 bytes";
        return false;
      }
      for (const json::Value& c : *commands->asArray()) {
        const json::Value* type = c.find("type");
        const json::Value* command = c.find("command");
        const json::Value* timeout = c.find("timeout");
        // An entry without a "type" counts as a command; one of another type is passed over
        // without a message.
        if (type != nullptr && type->asString() != std::optional<std::string_view>("command")) continue;
        auto commandText = command != nullptr ? command->asString() : std::nullopt;
        if (!commandText || commandText->empty() || commandText->size() > kMaxCommandBytes) {
          reason = "a \"hooks\".\"" + member.key + "\" command is missing, empty or too long";
          return false;
        }
        // 0 stands for no timeout given; an explicit 0 in the file gives the same value.
        std::uint32_t timeoutMs = 0;
        if (timeout != nullptr) {
          auto seconds = timeout->asUint64();
          if (!seconds) {
            reason = "a \"hooks\".\"" + member.key + "\" timeout is not a whole number of seconds";
            return false;
          }
          // Cut before multiplying, so the product fits 32 bits: 5 gives 5000, and 900 gives 600 *
          // 1000 = 600000.
          timeoutMs = static_cast<std::uint32_t>((*seconds > kMaxTimeoutSeconds ? kMaxTimeoutSeconds : *seconds) * 1000);
        }
        group.commands.emplace_back(*commandText);
        // Each timeout sits at the index of its command. The record built later carries a single
        // count for both lists, so they must grow together.
        group.timeoutsMs.push_back(timeoutMs);
      }
      if (group.commands.size() > kMaxHookCommands) {
        reason = "a \"hooks\".\"" + member.key + "\" entry has more than 64 commands";
        return false;
      }
      // A group whose entries were all of other types has nothing to run and is dropped.
      if (!group.commands.empty()) out.push_back(std::move(group));
    }
  }
  return true;
}

std::size_t ruleBytes(const AgentSettings& s) {
  std::size_t total = 0;
  for (const auto* list : {&s.allow, &s.ask, &s.deny}) {
    for (const std::string& rule : *list) total += rule.size();
  }
  return total;
}

}  // namespace

// Returns true when the file was merged, even if some of its rules were skipped. On false, `into`
// gains one problem line and no rules or hooks.
bool addAgentSettingsText(AgentSettings& into, std::string_view path, std::string_view text) {
  std::string reason;
  AgentSettings file;
  std::vector<std::string> skippedRules;
  json::Limits limits;
  limits.maxBytes = kAgentSettingsMaxBytes;
  limits.maxDepth = 32;
  auto parsed = json::parse(text, limits);
  if (!parsed) {
    reason = "is not valid JSON (" + json::parseErrorMessage(parsed.error()) + ")";
  } else if (!parsed->isObject()) {
    reason = "is not a JSON object";
  } else {
    bool ok = true;
    if (const json::Value* permissions = parsed->find("permissions"); permissions != nullptr && !permissions->isNull()) {
      if (!permissions->isObject()) {
        reason = "\"permissions\" is not an object";
        ok = false;
      } else {
        ok = takeRuleList(*permissions, "allow", file.allow, skippedRules, reason) &&
             takeRuleList(*permissions, "ask", file.ask, skippedRules, reason) &&
             takeRuleList(*permissions, "deny", file.deny, skippedRules, reason);
      }
    }
    // Testing `ok` here keeps the hooks from overwriting the reason of a failed permissions part.
    if (const json::Value* hooks = parsed->find("hooks"); ok && hooks != nullptr && !hooks->isNull()) {
      ok = takeHookGroups(*hooks, file.hooks, reason);
    }
    // The limits hold for all files together: with 1000 rules merged already, a file of 30 makes
    // 1030 and is left out whole, while the earlier files stay.
    if (ok && (into.allow.size() + into.ask.size() + into.deny.size() + file.allow.size() + file.ask.size() +
                   file.deny.size() > kMaxRules ||
               ruleBytes(into) + ruleBytes(file) > kMaxRuleTextBytes)) {
      reason = "holds more permission rules than a task can take (1024 rules, 1 MiB)";
      ok = false;
    }
    if (ok && into.hooks.size() + file.hooks.size() > kMaxHookGroups) {
      reason = "holds more hook entries than a task can take (256)";
      ok = false;
    }
    if (ok) {
      for (auto [to, from] : {std::pair{&into.allow, &file.allow}, std::pair{&into.ask, &file.ask},
                              std::pair{&into.deny, &file.deny}}) {
        for (std::string& rule : *from) to->push_back(std::move(rule));
      }
      for (AgentHookGroup& group : file.hooks) into.hooks.push_back(std::move(group));
      // Reached only for a merged file; a refused one reports its single reason and drops these
      // lines.
      for (const std::string& line : skippedRules) into.problems.push_back(std::string(path) + " " + line);
      return true;
    }
  }
  into.problems.push_back(std::string(path) + " " + reason);
  return false;
}

// Files merge in a fixed order, the workspace's local file, its shared file, then the home's, so
// earlier ones take their share of the limits first. An unusable file does not stop the ones after
// it.
AgentSettings readAgentSettings(std::string_view workspaceRoot, std::string_view homeFolder) {
  AgentSettings settings;
  std::vector<std::string> paths;
  if (!workspaceRoot.empty()) {
    paths.push_back(joinPath(workspaceRoot, "/.zoziri/settings.local.json"));
    paths.push_back(joinPath(workspaceRoot, "/.zoziri/settings.json"));
  }
  if (!homeFolder.empty()) paths.push_back(joinPath(homeFolder, "/.zoziri/settings.json"));
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    // The home's file seen again as the workspace's (a workspace at the home folder) counts once.
    if (i > 0 && path == paths[i - 1]) continue;
    bool missing = false;
    std::string reason;
    auto text = readSettingsFile(path, missing, reason);
    if (missing) continue;
    if (!text) {
      settings.problems.push_back(path + " " + reason);
      continue;
    }
    (void)addAgentSettingsText(settings, path, *text);
  }
  return settings;
}

AgentSettingsRecords::AgentSettingsRecords(const AgentSettings& settings) {
  for (auto [to, from] : {std::pair{&allow_, &settings.allow}, std::pair{&ask_, &settings.ask},
                          std::pair{&deny_, &settings.deny}}) {
    for (const std::string& rule : *from) to->push_back(abiText(rule));
  }
  hasRules_ = !allow_.empty() || !ask_.empty() || !deny_.empty();
  rules_.struct_size = 88;
  rules_.allow = allow_.empty() ? nullptr : allow_.data();
  rules_.allow_count = allow_.size();
  rules_.ask = ask_.empty() ? nullptr : ask_.data();
  rules_.ask_count = ask_.size();
  rules_.deny = deny_.empty() ? nullptr : deny_.data();
  rules_.deny_count = deny_.size();

  commands_.reserve(settings.hooks.size());
  groups_.reserve(settings.hooks.size());
  for (const AgentHookGroup& group : settings.hooks) {
    std::vector<AbiText>& commands = commands_.emplace_back();
    for (const std::string& command : group.commands) commands.push_back(abiText(command));
    SessionHookGroupV1 record{};
    record.struct_size = SESSION_HOOK_GROUP_V1_SIZE;
    record.event = group.event;
    record.matcher = abiText(group.matcher);
    // Taken after the last push_back, because a growing vector may move its elements. The timeouts
    // below point straight into `settings`.
    record.commands = commands.data();
    record.timeouts_ms = group.timeoutsMs.data();
    record.command_count = commands.size();
    groups_.push_back(record);
  }
  hooks_.struct_size = SESSION_HOOKS_V1_SIZE;
  hooks_.groups = groups_.empty() ? nullptr : groups_.data();
  hooks_.group_count = groups_.size();
}

// Null means that memory ran out; an unreadable or refused file still gives a result, with its
// problems logged.
std::unique_ptr<LoadedAgentSettings> loadAgentSettingsForSession(std::string_view workspaceRoot,
                                                                std::string_view homeFolder) noexcept {
  try {
    auto loaded = std::make_unique<LoadedAgentSettings>(readAgentSettings(workspaceRoot, homeFolder));
    for (const std::string& problem : loaded->settings.problems) {
      appLog(LogLevel::Warn, "Agent settings: skipped " + problem);
    }
    return loaded;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// A null `loaded` leaves the config as it was, so the result of loadAgentSettingsForSession can be
// passed on unchecked.
void applyAgentSettings(SessionHostConfig& config, const LoadedAgentSettings* loaded) noexcept {
  if (loaded == nullptr) return;
  config.permission_rules = loaded->records.rules();
  config.hooks = loaded->records.hooks();
}

}  // namespace app
