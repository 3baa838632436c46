// describeSession (settings group slot 1): one compact JSON document,
// "duvadavaz.session-description/v1", of everything a host may want to know about a Session
// without reading a checkpoint: identity, lifecycle, generations, model, conversation size,
// Skill and MCP bindings, checkpoint budget, restore health with its issues, the prompt profile
// and the prompt manifest published last ("manifest": null before the first Run), and last
// "last_provider_error": why the provider failed when the last Run stopped with api_error, else
// null.
//
// Admission holds the owning Runtime and takes call state 4 (a call meanwhile gives 3 "busy:
// SessionBusy"); a poisoned Session is described ("lifecycle":"poisoned") unless its core has
// failed, which the snapshot hold refuses with 6 "invalid state: InvalidSessionState".
// Everything the document needs is copied under the snapshot hold (core state 6); the document
// is written from the copies after the Session has been released, so a slow description never
// holds up a Run. It never changes the Session.
//
// May throw std::bad_alloc; the entry table runs it through runEntry, which answers 2.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "engine/core/duvadavaz_abi.h"
#include "engine/core/session.h"

namespace engine::core {

inline constexpr std::uint64_t kSessionDescriptionMaxBytes = 0x1000000;

// Settings group slot 1.
AbiStatus describeSession(Session* session, AbiBuffer* out_description_json, AbiBuffer* out_error);

// Appends the "issues" array of a description or a restore report: one object per issue, in
// order, with all eight keys ("issue_id", "subsystem", "reason", "skill_id",
// "permission_rule_id", "server_binding_identity", "authority_binding", "canonical_name"),
// absent values (an all-zero identity or skill key, an empty name) as null.
void appendSessionIssuesJson(std::string& out, std::span<const SessionAuthorityIssue> issues);

}  // namespace engine::core
