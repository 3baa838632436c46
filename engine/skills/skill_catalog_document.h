// The catalog document "sorvik.skill-catalog/v1": the JSON description of a catalog that the
// host reads to show skills, to invoke one by its `skill_id` and to build a Skill policy.
//
// The bytes are fixed: no whitespace; keys always in one order; optional values written as
// null, never left out; every free text written with the engine's JSON string writer. Layout:
//
//   {"schema":"sorvik.skill-catalog/v1","catalog_scope_id":S,"catalog_revision":S,
//    "health":"healthy"|"degraded","skills":[SKILL,...],"issues":[ISSUE,...]}
//   SKILL: {"skill_id":S,"skill_policy_key":S,"invocation_name":S,"source":{"provider_id":S,
//    "source_scope":S,"source_instance_id":S,"contribution_id":S},"content_revision":S,
//    "display_name":S,"description":S,"argument_schema":{"schema":"sorvik.skill-arguments/v1",
//    "max_values":64,"names":[S,...]}}
//   ISSUE: {"kind":S,"code":S,"skill_policy_key":S|null,"reason":S|null,"source_scope":S,
//    "provider_id":S,"source_instance_id":S}
//
// `serializeSkillCatalogDocument` writes the document twice, once to learn its length and once
// into a buffer of exactly that size, so the stored document is one exact-size allocation; a
// document longer than 4 MiB (what a host must accept) is ResourceLimit. An invalid-resource
// issue without a reason is a broken invariant of the scan and ends the process.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "engine/skills/skill_catalog.h"
#include "engine/support/errors.h"

namespace engine::skills {

inline constexpr std::size_t kMaxCatalogDocumentBytes = 4194304;

// Where the document's bytes go. A failed write ends the document with that error.
class CatalogDocumentWriter {
 public:
  virtual ~CatalogDocumentWriter() = default;
  [[nodiscard]] virtual std::expected<void, Error> write(std::string_view bytes) = 0;
};

// Writes the document of the catalog's scope id, revision, health, skills and issues (its
// stored document is not read). Fails only with the writer's error.
[[nodiscard]] std::expected<void, Error> writeSkillCatalogDocument(CatalogDocumentWriter& out,
                                                                   const SkillCatalog& catalog);

// The length of the catalog's document, and of one skill's or one issue's element in it (the
// comma between elements not counted); OutOfMemory. The scan uses them to keep a catalog
// within 4 MiB.
[[nodiscard]] std::expected<std::size_t, Error> measureSkillCatalogDocument(const SkillCatalog& catalog);
[[nodiscard]] std::expected<std::size_t, Error> measureSkillDocumentElement(const SkillEntry& skill);
[[nodiscard]] std::expected<std::size_t, Error> measureIssueDocumentElement(const SkillCatalogIssue& issue);

// The document bytes in an allocation of exactly their size; ResourceLimit beyond 4 MiB,
// OutOfMemory.
[[nodiscard]] std::expected<std::string, Error> serializeSkillCatalogDocument(const SkillCatalog& catalog);

}  // namespace engine::skills
