/*
 * Carries out the three team tools on a caller's SwarmContext and the team files under its
 * teamsRoot. Each public tool wraps a checked function that tests the caller first, then the input
 * or the team's state, and only then changes files or mailboxes. The context's currentTeam links
 * the calls: creation sets it, sending needs it, deletion clears it. The config's member list
 * decides who can be written to, and the ids in the context decide which of those members count as
 * live. Direct sends and broadcasts share the same reachability test and the same sender identity.
 */
#include "engine/tools/teams/team_tools.h"

#include <new>

#include "engine/kg/kg_nodes.h"
#include "engine/support/file_io.h"
#include "engine/support/json_escape.h"
#include "engine/support/logger.h"
#include "engine/support/time_ordered_id.h"
#include "engine/tools/agents/agent_tool_input.h"
#include "engine/tools/teams/mailbox.h"
#include "engine/tools/teams/team_store.h"

namespace engine::tools::teams {

namespace {

// The decoded string value of the key, none when the input has no such string.
std::optional<std::expected<std::string, Error>> decodedField(std::string_view input, std::string_view key) {
  // There are three outcomes for callers to tell apart: no value when the key has no string, an
  // error when its escapes are malformed, and otherwise the decoded text. For example {"name":7}
  // gives no value, while "a\qb" gives InvalidEscape.
  const std::optional<std::string_view> raw = agents::rawStringField(input, key);
  if (!raw) return std::nullopt;
  return support::unescapeJsonStringStrict(*raw);
}

// Session ids and leases share one format, so the lease parser checks both. A missing id counts as
// invalid.
bool isValidId(const std::optional<std::string>& id) { return id && support::parseLeaseId(*id).has_value(); }

// A process teammate of the context with this Session, name and lease.
bool isListedProcessTeammate(const SwarmContext& swarm, std::string_view name, std::string_view leaseId) {
  // All three values must match in the same entry. The search goes on past an entry with the right
  // name and a different lease, so a name may be listed more than once.
  for (const ProcessTeammateEntry& entry : swarm.processTeammates) {
    if (entry.sessionId == swarm.sessionId && entry.name == name && entry.leaseId == leaseId) return true;
  }
  return false;
}

// A member messages may go to: stamped with this lead Session, carrying a well-formed lease, and,
// when the context keeps a registry, one of its running teammates or a listed process teammate.
bool isReachableMember(SwarmContext& swarm, const TeamMember& member) {
  if (!isValidId(member.sessionId) || *member.sessionId != swarm.sessionId) return false;
  // This check also guarantees that the lease holds a value when it is dereferenced below.
  if (!isValidId(member.leaseId)) return false;
  // Without a registry nothing tells which teammates run, so the matching Session and the
  // well-formed lease are enough.
  if (!swarm.registry) return true;
  return swarm.registry->isTeammateRunning(member.name, swarm.sessionId, *member.leaseId) ||
         isListedProcessTeammate(swarm, member.name, *member.leaseId);
}

// The sender's identity on every message it writes.
MailboxPost postFrom(const SwarmContext& swarm, std::string_view message,
                     std::optional<std::string_view> summary) {
  return MailboxPost{.from = swarm.memberName,
                     .text = message,
                     .color = std::nullopt,
                     .summary = summary,
                     .sessionId = std::string_view(swarm.sessionId),
                     .leaseId = std::string_view(swarm.isLead ? swarm.sessionId : swarm.leaseId)};
}

// An empty result stands for "no team". The tools test currentTeam before they get here.
std::string currentConfigPath(const SwarmContext& swarm) {
  if (swarm.currentTeam.empty()) return {};
  return teamConfigPath(swarm.teamsRoot, swarm.currentTeam);
}

// The result is a view into the argument, which must outlive it. "/r//" becomes "/r", and a root
// of only slashes becomes empty.
std::string_view withoutTrailingSlashes(std::string_view root) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  return root;
}

// The team directory may be removed only when it lies strictly inside "<root>/teams/" and no
// component climbs out of it.
bool isRemovableTeamDir(std::string_view root, std::string_view dir) {
  if (dir.empty()) return false;
  std::size_t start = 0;
  // After a trailing separator start equals dir.size(). substr accepts that position and yields an
  // empty part, and the loop then ends.
  while (start <= dir.size()) {
    const std::size_t end = dir.find_first_of("/\\", start);
    const std::string_view part = dir.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Only a whole component equal to ".." is refused; a name such as "a..b" passes. The
    // components of the root are tested too.
    if (part == "..") return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string prefix(withoutTrailingSlashes(root));
  prefix += "/teams/";
  // For root "/r" the prefix "/r/teams/" has 9 characters. "/r/teams/a" has 10 and passes, while
  // the teams folder itself is refused. The closing slash of the prefix keeps out siblings such as
  // "/r/teams-old/a".
  return dir.size() > prefix.size() && dir.starts_with(prefix);
}

// The context takes on the team only in the last steps, so a failed file operation leaves
// currentTeam empty and the lead can call again. Files already written stay behind; a retry by the
// same Session gets past the ownership check because the config names that Session.
std::expected<std::string, Error> checkedTeamCreate(const TeamCall& call, std::string_view input) {
  if (call.projectRulesInForce) return std::unexpected(Error::ProjectRulesRequireSynchronousAgent);
  SwarmContext* swarm = call.swarm;
  if (swarm == nullptr) return std::unexpected(Error::SwarmUnavailable);
  if (!swarm->isLead) return std::unexpected(Error::NotTeamLead);
  if (swarm->sessionId != call.callingSessionId) return std::unexpected(Error::NoActiveTeam);
  if (swarm->teamsRoot.empty()) return std::unexpected(Error::SwarmUnavailable);
  if (!swarm->currentTeam.empty()) return std::unexpected(Error::TeamAlreadyExists);

  auto name = decodedField(input, "name");
  if (!name) return std::unexpected(Error::MissingName);
  if (!*name) return std::unexpected(name->error());
  // The limit applies to the decoded bytes before sanitizing, so an overlong name is refused and
  // not cut.
  if (name->value().empty() || name->value().size() > kTeamNameMaxBytes) return std::unexpected(Error::BadName);
  // From here on the sanitized form names the folder, the config, the lead's agent id and the
  // answer: "Alpha Team" becomes "alpha-team".
  const std::string team = sanitizeTeamName(name->value());

  const std::string dir = teamDirPath(swarm->teamsRoot, team);
  const std::string configPath = teamConfigPath(swarm->teamsRoot, team);
  if (dir.empty() || configPath.empty()) return std::unexpected(Error::PathTooLong);
  // A folder left by an earlier Session of this lead is reused; one whose config names another
  // lead Session belongs to a team that may still be working, so it is left as it is.
  // A new team has no config yet; reading only an existing one spares the reader's retries.
  if (support::pathExists(configPath.c_str())) {
    // A config that cannot be read, or that names no lead Session, does not block the call; it is
    // overwritten below.
    if (std::optional<TeamConfig> existing = readTeamConfig(configPath)) {
      if (existing->leadSessionId && *existing->leadSessionId != swarm->sessionId) {
        return std::unexpected(Error::TeamAlreadyExists);
      }
    }
  }
  if (auto made = support::mkdirParents(dir); !made) return std::unexpected(made.error());

  std::optional<std::string> leadId = teamAgentId(kTeamLeadName, team);
  if (!leadId) return std::unexpected(Error::BadName);
  // The member list starts empty, so reusing a folder drops the members its old config listed.
  TeamConfig config;
  config.name = team;
  if (auto description = decodedField(input, "description")) {
    // A malformed description ends the call before config.json is written, so a reused folder
    // keeps its old config.
    if (!*description) return std::unexpected(description->error());
    config.description = std::move(description->value());
  }
  config.createdAt = unixNowMs();
  config.leadAgentId = *leadId;
  config.leadSessionId = swarm->sessionId;
  if (auto written = writeTeamConfig(config, configPath); !written) return std::unexpected(written.error());
  if (auto inbox = ensureInboxFile(teamInboxPath(swarm->teamsRoot, team, kTeamLeadName)); !inbox) {
    return std::unexpected(inbox.error());
  }

  std::unique_ptr<TeammateRegistry> registry;
  // A context without a factory gets a null registry, and isReachableMember then goes by ids
  // alone. The factory runs while currentTeam is still empty.
  if (swarm->makeRegistry) {
    auto made = swarm->makeRegistry(*swarm);
    if (!made) return std::unexpected(made.error());
    registry = std::move(*made);
  }
  // The shared to-do inbox is a convenience of the graph; a team works without it.
  ensureTeamInbox(dir, call.kgTransport);

  // The answer is built before the context changes, so running out of memory while building it
  // leaves the context without a team.
  std::string out = "{\"team\":";
  support::writeJsonString(out, team);
  out += ",\"leadAgentId\":";
  support::writeJsonString(out, *leadId);
  out += ",\"status\":\"created\"}";
  swarm->registry = std::move(registry);
  swarm->currentTeam = team;
  return out;
}

// Whether the lead may take the team down: no live in-process teammate, a config this Session
// owns, and every process member one the context started.
bool teamIsIdle(SwarmContext& swarm) {
  if (swarm.registry && swarm.registry->countActiveTeammates() > 0) return false;
  // The config is read afresh, so ownership is judged by what is on disk now and not by what
  // teamCreate wrote.
  const std::optional<TeamConfig> config = readTeamConfig(currentConfigPath(swarm));
  if (!config || !config->leadSessionId || *config->leadSessionId != swarm.sessionId) return false;
  for (const TeamMember& member : config->members) {
    // Members with another backend are not judged here; the registry count above covers the
    // in-process ones.
    if (member.backendType != kBackendProcess) continue;
    if (!member.leaseId || member.leaseId->size() != support::kTimeOrderedIdLength) return false;
    if (!isListedProcessTeammate(swarm, member.name, *member.leaseId)) return false;
  }
  return true;
}

// Every refusal comes before the first change, so a refused call leaves the registry, the folder
// and currentTeam as they were.
std::expected<std::string, Error> checkedTeamDelete(const TeamCall& call) {
  SwarmContext* swarm = call.swarm;
  if (swarm == nullptr) return std::unexpected(Error::SwarmUnavailable);
  if (!swarm->isLead) return std::unexpected(Error::NotTeamLead);
  if (swarm->sessionId != call.callingSessionId) return std::unexpected(Error::NoActiveTeam);
  if (swarm->currentTeam.empty()) return std::unexpected(Error::NoActiveTeam);
  if (!teamIsIdle(*swarm)) return std::unexpected(Error::TeammatesStillActive);

  if (swarm->registry) {
    swarm->registry->close();
    swarm->registry.reset();
  }
  // A root written with a trailing "/" names the same folder; the removal checks the plain form.
  const std::string_view root = withoutTrailingSlashes(swarm->teamsRoot);
  // With teamsRoot "/r/" the path is built from "/r", so that it starts with the same "/r/teams/"
  // prefix the check builds.
  const std::string dir = teamDirPath(root, swarm->currentTeam);
  if (isRemovableTeamDir(root, dir)) removeTeamDirectory(dir, kTeamDirectoryDepth);

  const std::string team = std::move(swarm->currentTeam);
  // A moved-from string has an unspecified value, and an empty currentTeam is what marks the lead
  // as free to create again.
  swarm->currentTeam.clear();
  std::string out = "{\"team\":";
  support::writeJsonString(out, team);
  out += ",\"status\":\"deleted\"}";
  return out;
}

// Fields are checked in the order to, message, summary, and the first failure decides the error.
// Nothing is written until all of them have decoded.
std::expected<std::string, Error> checkedSendMessage(const TeamCall& call, std::string_view input) {
  SwarmContext* swarm = call.swarm;
  if (swarm == nullptr) return std::unexpected(Error::SwarmUnavailable);
  if (swarm->currentTeam.empty()) return std::unexpected(Error::NoActiveTeam);
  if (swarm->sessionId != call.callingSessionId) return std::unexpected(Error::NoActiveTeam);

  auto to = decodedField(input, "to");
  if (!to) return std::unexpected(Error::MissingRecipient);
  if (!*to) return std::unexpected(to->error());
  if (to->value().empty()) return std::unexpected(Error::MissingRecipient);
  // Recipients are given by member name alone, so a full agent id such as "a@alpha-team" is
  // refused.
  if (to->value().find('@') != std::string::npos) return std::unexpected(Error::BadRecipient);
  auto message = decodedField(input, "message");
  // Only an absent message is an error; an empty string is delivered.
  if (!message) return std::unexpected(Error::MissingMessage);
  if (!*message) return std::unexpected(message->error());
  std::optional<std::string> summary;
  if (auto given = decodedField(input, "summary")) {
    if (!*given) return std::unexpected(given->error());
    summary = std::move(given->value());
  }
  // The view points into summary, which must stay alive and unchanged until the append returns.
  const std::optional<std::string_view> summaryView =
      summary ? std::optional<std::string_view>(*summary) : std::nullopt;

  // The wildcard is compared before the name is sanitized, so only exactly "*" broadcasts.
  if (to->value() == "*") {
    auto count = broadcastMessage(*swarm, message->value(), summaryView);
    if (!count) return std::unexpected(count.error());
    return writeBroadcastResult(*count);
  }

  const std::string recipient = sanitizeMemberName(to->value());
  // The lead is not looked up in the member list, so a teammate can reach it even when the config
  // cannot be read.
  if (recipient != kTeamLeadName) {
    const std::optional<TeamConfig> config = readTeamConfig(currentConfigPath(*swarm));
    if (!config) return std::unexpected(Error::NoActiveTeam);
    const TeamMember* member = findTeamMember(config->members, recipient);
    if (member == nullptr || !isReachableMember(*swarm, *member)) {
      return std::unexpected(Error::UnknownRecipient);
    }
  }
  const std::string inbox = teamInboxPath(swarm->teamsRoot, swarm->currentTeam, recipient);
  if (auto sent = mailboxAppend(inbox, postFrom(*swarm, message->value(), summaryView)); !sent) {
    return std::unexpected(sent.error());
  }
  std::string out = "{\"to\":";
  // The answer carries the sanitized name, which may differ from the one given: 80 letters come
  // back as 64.
  support::writeJsonString(out, recipient);
  out += ",\"delivered\":1}";
  return out;
}

}  // namespace

std::expected<std::string, Error> teamCreate(const TeamCall& call, std::string_view input) {
  // The checked functions build strings and may throw on allocation failure. Callers of all three
  // tools get that as an Error value; other exceptions pass through.
  try {
    return checkedTeamCreate(call, input);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<std::string, Error> teamDelete(const TeamCall& call, std::string_view /*input*/) {
  try {
    return checkedTeamDelete(call);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<std::string, Error> sendMessage(const TeamCall& call, std::string_view input) {
  try {
    return checkedSendMessage(call, input);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<std::uint64_t, Error> broadcastMessage(SwarmContext& swarm, std::string_view message,
                                                     std::optional<std::string_view> summary) {
  // One reading of the config serves the whole broadcast, so members added meanwhile are not
  // reached.
  const std::optional<TeamConfig> config = readTeamConfig(currentConfigPath(swarm));
  if (!config) return std::unexpected(Error::NoActiveTeam);
  const MailboxPost post = postFrom(swarm, message, summary);
  std::uint64_t delivered = 0;
  // A failed append does not stop the loop, so one bad mailbox cannot keep the message from the
  // remaining members.
  const auto deliver = [&](std::string_view name) {
    auto sent = mailboxAppend(teamInboxPath(swarm.teamsRoot, swarm.currentTeam, name), post);
    if (sent) {
      ++delivered;
      return;
    }
    support::logCallSite("swarm", support::LogLevel::Warn, "broadcast to {} failed: {}", name,
                         errorName(sent.error()));
  };
  for (const TeamMember& member : config->members) {
    if (member.name == swarm.memberName) continue;
    if (!isReachableMember(swarm, member)) continue;
    deliver(member.name);
  }
  // teamCreate does not list the lead among the members, so a teammate's broadcast adds it here,
  // without a reachability check. With reachable members a and b, a broadcast by a counts 2: b and
  // the lead.
  if (swarm.memberName != kTeamLeadName) deliver(kTeamLeadName);
  // Zero is a success too, for instance when the lead broadcasts to a team without members.
  return delivered;
}

std::string writeBroadcastResult(std::uint64_t count) {
  return "{\"to\":\"*\",\"delivered\":" + std::to_string(count) + "}";
}

}  // namespace engine::tools::teams
