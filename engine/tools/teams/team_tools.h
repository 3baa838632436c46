// The team tools: TeamCreate makes the calling agent the lead of a new team (its directory,
// config.json, the lead's mailbox and the registry of in-process teammates), TeamDelete takes the
// team down once no teammate is active, and SendMessage delivers a message to one member's
// mailbox, the lead's, or every live member's ("*").
//
// Each tool reads its fields from the raw input by key and answers a compact JSON object. The
// calls run on the calling agent's tool thread; the team files change only under their locks.
// The identity a message carries is the sender context's: its member name, its session id, and
// as lease the session id for the lead and its own lease for a teammate.
//
// A team folder left behind by an earlier Session is reused, but never one whose config.json
// names another lead Session: TeamCreate then answers TeamAlreadyExists and changes nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/support/errors.h"
#include "engine/tools/teams/swarm_context.h"

namespace engine::tools {
class KgTransport;
}  // namespace engine::tools

namespace engine::tools::teams {

// What a team tool call sees of its caller.
struct TeamCall {
  // Null: the call is in no team context (SwarmUnavailable).
  SwarmContext* swarm = nullptr;
  // The calling Session's id (24 characters); a context of another Session is not the caller's.
  std::string_view callingSessionId;
  // Project rules demand synchronous agents (TeamCreate refuses).
  bool projectRulesInForce = false;
  // The knowledge-graph transport TeamCreate makes the shared to-do inbox with; may be null.
  KgTransport* kgTransport = nullptr;
};

// {"team":<team>,"leadAgentId":"team-lead@<team>","status":"created"}. Errors, in the order
// checked: ProjectRulesRequireSynchronousAgent, SwarmUnavailable, NotTeamLead, NoActiveTeam,
// SwarmUnavailable (empty root), TeamAlreadyExists, MissingName, BadName, TeamAlreadyExists
// (the folder's config names another lead Session), then file errors.
[[nodiscard]] std::expected<std::string, Error> teamCreate(const TeamCall& call, std::string_view input);

// {"team":<team>,"status":"deleted"}. SwarmUnavailable, NotTeamLead, NoActiveTeam,
// TeammatesStillActive (a live in-process teammate, an unreadable config, another lead Session's
// config, or a process member the context does not list). The input is not looked at.
[[nodiscard]] std::expected<std::string, Error> teamDelete(const TeamCall& call, std::string_view input);

// {"to":<name>,"delivered":1} or {"to":"*","delivered":<n>}. SwarmUnavailable, NoActiveTeam,
// MissingRecipient, BadRecipient, MissingMessage, UnknownRecipient, and the append's errors.
[[nodiscard]] std::expected<std::string, Error> sendMessage(const TeamCall& call, std::string_view input);

// Appends the message to every live member's mailbox but the sender's (and the lead's when the
// sender is a teammate); failed appends are logged and not counted. NoActiveTeam when the config
// cannot be read.
[[nodiscard]] std::expected<std::uint64_t, Error> broadcastMessage(SwarmContext& swarm,
                                                                   std::string_view message,
                                                                   std::optional<std::string_view> summary);
[[nodiscard]] std::string writeBroadcastResult(std::uint64_t count);

}  // namespace engine::tools::teams
