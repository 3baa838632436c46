// The catalog revision: 64 lower-case hex characters that change whenever anything a host or a
// model could observe about a catalog changes, and stay equal when two scans find the same
// content. The host compares revisions to notice that a refreshed catalog differs from the one
// it holds.
//
// SHA-256 over, with nothing between the items (a text item is its length as 8 big-endian bytes
// and its bytes; a flag item 8 big-endian bytes 1 or 0): the scope id, the host revision token
// (an empty one still gives its zero length), then per skill "skill", provider id, scope text,
// source instance id, contribution_id, content_revision, skill_id, invocation name and the
// entry's content items (those of its content_revision, with "directory" before each
// subdirectory path), then per issue "issue", code, reason (empty when there is none), subject,
// scope ordering name, provider id, source instance id. A catalog of other Runtimes differs
// through its scope id; a catalog without skills or issues still has one. Pure.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/skills/skill_catalog.h"
#include "engine/support/errors.h"

namespace engine::skills {

// Over the catalog's scope id, its skills and its issues in catalog order.
[[nodiscard]] std::string computeCatalogRevision(const SkillCatalog& catalog, std::string_view hostRevisionToken);

// A copy of the issue list for the catalog to own; OutOfMemory.
[[nodiscard]] std::expected<std::vector<SkillCatalogIssue>, Error> copyCatalogIssues(
    std::span<const SkillCatalogIssue> issues);

}  // namespace engine::skills
