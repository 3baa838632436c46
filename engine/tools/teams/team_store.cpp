/*
 * Builds the paths of team files, cleans names, and turns a TeamConfig into JSON text and back.
 * Reading runs from readTeamConfig through parseTeamConfig to memberOf, writing from
 * writeTeamConfig through formatTeamConfig to appendMember. A new member field therefore belongs
 * in both memberOf and appendMember, or the next rewrite of the file loses it. addTeamMember joins
 * the two halves under the config's lock; no state is kept in memory between calls.
 */
#include "engine/tools/teams/team_store.h"

#include <chrono>
#include <cmath>
#include <new>

#include "engine/support/file_io.h"
#include "engine/support/json_escape.h"
#include "engine/tools/teams/internal/json_fields.h"
#include "engine/tools/teams/mailbox.h"
#include "platform/json/parse.h"

namespace engine::tools::teams {

namespace {

namespace json = platform::json;
using internal::appendOptional;
using internal::stringField;

// The builders' results must fit the platform's path buffer with their terminating zero.
std::string fitPath(std::string path) {
  // The longest text let through is 98301 bytes, leaving one for the zero. A longer one becomes
  // empty rather than cut, since a cut path would name a different file.
  if (path.size() + 1 > kTeamPathBufferBytes) return {};
  return path;
}

// Integers as they are; floating-point numbers up to 9.2e18 in magnitude truncated toward zero;
// everything else 0.
std::int64_t millisecondsField(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  if (value == nullptr || !value->isNumber()) return 0;
  if (auto exact = value->asInt64()) return *exact;
  const std::optional<double> real = value->asDouble();
  // The bound sits just under 2^63 (about 9.223e18), so the cast below stays in range; casting a
  // double beyond it would be undefined behaviour. 1234.9 gives 1234 and -5.7 gives -5.
  if (!real || !std::isfinite(*real) || std::fabs(*real) > 9.2e18) return 0;
  return static_cast<std::int64_t>(std::trunc(*real));
}

std::optional<TeamMember> memberOf(const json::Value& element) {
  if (!element.isObject()) return std::nullopt;
  std::optional<std::string> agentId = stringField(element, "agentId");
  std::optional<std::string> name = stringField(element, "name");
  // Just these two fields are required; the others stay absent or fall back to a default.
  if (!agentId || !name) return std::nullopt;
  TeamMember member;
  member.agentId = std::move(*agentId);
  member.name = std::move(*name);
  member.agentType = stringField(element, "agentType");
  member.model = stringField(element, "model");
  member.color = stringField(element, "color");
  member.joinedAt = millisecondsField(element, "joinedAt");
  member.cwd = stringField(element, "cwd").value_or(std::string());
  member.worktreePath = stringField(element, "worktreePath");
  member.sessionId = stringField(element, "sessionId");
  member.leaseId = stringField(element, "leaseId");
  member.backendType = stringField(element, "backendType").value_or(std::string(kBackendInProcess));
  const json::Value* active = element.find("isActive");
  // A missing key and a value that is not a boolean both count as active, so "isActive":"yes"
  // gives true.
  member.isActive = active == nullptr ? true : active->asBool().value_or(true);
  member.mode = stringField(element, "mode");
  return member;
}

void appendMember(std::string& out, const TeamMember& member) {
  out += "{\"agentId\":";
  support::appendJsonString(out, member.agentId);
  out += ",\"name\":";
  support::appendJsonString(out, member.name);
  // Each optional key carries its leading comma in the prefix, so a field left out leaves no stray
  // comma. This relies on agentId and name being written first.
  appendOptional(out, ",\"agentType\":", member.agentType);
  appendOptional(out, ",\"model\":", member.model);
  appendOptional(out, ",\"color\":", member.color);
  out += ",\"joinedAt\":";
  out += std::to_string(member.joinedAt);
  out += ",\"cwd\":";
  support::appendJsonString(out, member.cwd);
  appendOptional(out, ",\"worktreePath\":", member.worktreePath);
  appendOptional(out, ",\"sessionId\":", member.sessionId);
  appendOptional(out, ",\"leaseId\":", member.leaseId);
  out += ",\"backendType\":";
  support::appendJsonString(out, member.backendType);
  out += member.isActive ? ",\"isActive\":true" : ",\"isActive\":false";
  appendOptional(out, ",\"mode\":", member.mode);
  out += '}';
}

}  // namespace

std::int64_t unixNowMs() noexcept {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string teamDirPath(std::string_view root, std::string_view team) {
  if (root.empty() || team.empty()) return {};
  std::string path;
  // 7 is the length of "/teams/", so the appends below fit in the reserved space.
  path.reserve(root.size() + team.size() + 7);
  path.append(root).append("/teams/").append(team);
  return fitPath(std::move(path));
}

std::string teamConfigPath(std::string_view root, std::string_view team) {
  if (root.empty() || team.empty()) return {};
  std::string path = teamDirPath(root, team);
  // Without this stop, a refused folder path would turn into "/config.json" at the root of the
  // file system.
  if (path.empty()) return {};
  return fitPath(path.append("/config.json"));
}

std::string teamInboxPath(std::string_view root, std::string_view team, std::string_view agent) {
  if (root.empty() || team.empty() || agent.empty()) return {};
  std::string path = teamDirPath(root, team);
  if (path.empty()) return {};
  path.append("/inboxes/").append(agent).append(".json");
  return fitPath(std::move(path));
}

std::optional<std::string> teamAgentId(std::string_view agent, std::string_view team) {
  // The two ones stand for the "@" and the zero: 64 + 1 + 30 + 1 is 96 and fits, one byte more
  // does not.
  if (agent.size() + 1 + team.size() + 1 > kTeamAgentIdBufferBytes) return std::nullopt;
  std::string id;
  id.append(agent).append("@").append(team);
  return id;
}

std::string sanitizeTeamName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      // "_" is replaced here, unlike in member names, and different inputs can meet in one result:
      // "My Team" and "my_team" both give "my-team".
      c = '-';
    }
  }
  return out;
}

std::string sanitizeMemberName(std::string_view name) {
  // The cut counts bytes and may split a UTF-8 character, but no broken tail remains, because each
  // byte outside ASCII becomes "-" below.
  std::string out(name.substr(0, kTeamNameMaxBytes));
  for (char& c : out) {
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!kept) c = '-';
  }
  return out;
}

// The result points into the vector, so a later push_back or erase can leave it dangling.
const TeamMember* findTeamMember(const std::vector<TeamMember>& members, std::string_view name) noexcept {
  for (const TeamMember& member : members) {
    if (member.name == name) return &member;
  }
  return nullptr;
}

TeamMember* findTeamMember(std::vector<TeamMember>& members, std::string_view name) noexcept {
  for (TeamMember& member : members) {
    if (member.name == name) return &member;
  }
  return nullptr;
}

std::expected<void, Error> appendTeamMember(TeamConfig& config, const TeamMember& member) {
  try {
    config.members.push_back(member);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return {};
}

std::string formatTeamConfig(const TeamConfig& config) {
  std::string out;
  out += "{\"name\":";
  support::appendJsonString(out, config.name);
  appendOptional(out, ",\"description\":", config.description);
  out += ",\"createdAt\":";
  out += std::to_string(config.createdAt);
  out += ",\"leadAgentId\":";
  support::appendJsonString(out, config.leadAgentId);
  appendOptional(out, ",\"leadSessionId\":", config.leadSessionId);
  out += ",\"members\":[";
  for (std::size_t i = 0; i < config.members.size(); ++i) {
    if (i > 0) out += ',';
    appendMember(out, config.members[i]);
  }
  out += "]}";
  return out;
}

std::optional<TeamConfig> parseTeamConfig(std::string_view text) {
  try {
    auto parsed = json::parse(text, json::Limits{.maxBytes = 0xFFFFFFFFu});
    if (!parsed || !parsed->isObject()) return std::nullopt;
    const json::Value& root = *parsed;
    std::optional<std::string> name = stringField(root, "name");
    std::optional<std::string> leadAgentId = stringField(root, "leadAgentId");
    if (!name || !leadAgentId) return std::nullopt;
    TeamConfig config;
    config.name = std::move(*name);
    config.description = stringField(root, "description");
    config.createdAt = millisecondsField(root, "createdAt");
    config.leadAgentId = std::move(*leadAgentId);
    config.leadSessionId = stringField(root, "leadSessionId");
    const json::Value* members = root.find("members");
    // A missing "members" key and one that is not an array both leave the list empty instead of
    // failing the document.
    if (const json::Value::Array* list = members == nullptr ? nullptr : members->asArray()) {
      for (const json::Value& element : *list) {
        std::optional<TeamMember> member = memberOf(element);
        // A malformed entry is dropped before the name check, so it cannot clash with a good
        // member. It is not kept anywhere, so rewriting the parsed config removes it from the
        // file.
        if (!member) continue;
        // Names are unique: a document that repeats one is not a team we can act on.
        if (findTeamMember(config.members, member->name) != nullptr) return std::nullopt;
        config.members.push_back(std::move(*member));
      }
    }
    return config;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::optional<TeamConfig> readTeamConfig(std::string_view path) {
  if (path.empty()) return std::nullopt;
  std::optional<std::string> text = support::readFileAlloc(path);
  if (!text) return std::nullopt;
  return parseTeamConfig(*text);
}

// The whole text is built before atomicWrite is called, so running out of memory while formatting
// leaves the file untouched. No lock is taken here; addTeamMember already holds it when it calls
// this.
std::expected<void, Error> writeTeamConfig(const TeamConfig& config, std::string_view path) {
  std::string text;
  try {
    text = formatTeamConfig(config);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return atomicWrite(path, text);
}

std::expected<void, Error> addTeamMember(const std::string& configPath, std::string_view leadSessionId,
                                         const TeamMember& member) {
  // Answers a missing config before any locking. The file can still vanish after this check, which
  // is why NoParentDir and a failed read below map to the same error.
  if (!support::pathExists(configPath.c_str())) return std::unexpected(Error::TeamNotFound);
  auto lock = support::fileLockAcquire(configPath, kTeamLockOptions);
  if (!lock) {
    return std::unexpected(lock.error() == Error::NoParentDir ? Error::TeamNotFound : lock.error());
  }
  // Frees the lock on each way out below. The value of the last return is computed before locals
  // are destroyed, so the config is written while the lock is still held.
  struct Release {
    support::LockHandle& handle;
    ~Release() { support::fileLockRelease(handle); }
  } release{*lock};
  // The read has to come after the lock: with a copy read earlier, two callers could each add a
  // member and the later write would drop the other's.
  std::optional<TeamConfig> config = readTeamConfig(configPath);
  if (!config) return std::unexpected(Error::TeamNotFound);
  if (!config->leadSessionId || *config->leadSessionId != leadSessionId) {
    return std::unexpected(Error::SessionMismatch);
  }
  // parseTeamConfig refuses a document that repeats a name, so storing a duplicate would make the
  // whole team unreadable, not just the new member.
  if (findTeamMember(config->members, member.name) != nullptr) {
    return std::unexpected(Error::DuplicateTeammateName);
  }
  if (auto added = appendTeamMember(*config, member); !added) return std::unexpected(added.error());
  return writeTeamConfig(*config, configPath);
}

}  // namespace engine::tools::teams
