/*
 * Turns a host's allow-list record into entries that hold views of catalog digests. Work runs from
 * the cheapest check to the dearest: header, count, then the texts one by one, each looked up by a
 * linear search of the catalog. The first failure returns at once, so a caller gets a whole policy
 * or an error and no partial list.
 */
#include "engine/skills/skill_policy.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "engine/support/text.h"

namespace engine::skills {
namespace {

std::unexpected<Error> fail(Error e) { return std::unexpected(e); }

bool headerValid(const SkillPolicyV1& record) noexcept {
  return record.struct_size == SKILL_POLICY_V1_SIZE && record.reserved0 == 0 &&
         std::all_of(std::begin(record.reserved1), std::end(record.reserved1), [](std::uint64_t w) { return w == 0; });
}

// The catalog skill a host entry names, first in catalog order; the scan keeps skill ids unique.
const SkillEntry* findBySkillId(const SkillCatalog& catalog, std::string_view skillId) noexcept {
  for (const SkillEntry& skill : catalog.skills)
    if (skill.skillId == skillId) return &skill;
  return nullptr;
}

}  // namespace

std::expected<std::pmr::vector<CopiedSkillPolicyEntry>, Error> allocPolicyEntries(std::pmr::memory_resource* memory,
                                                                                   std::size_t count) noexcept {
  // The function is noexcept, so what reserve throws has to be caught here: bad_alloc when the
  // memory resource has no room, length_error when the count passes the vector's max_size.
  try {
    std::pmr::vector<CopiedSkillPolicyEntry> entries(memory);
    entries.reserve(count);
    return entries;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  } catch (const std::length_error&) {
    return fail(Error::OutOfMemory);
  }
}

std::expected<CopiedSkillPolicy, Error> copySkillPolicy(std::pmr::memory_resource* memory, const SkillPolicyV1& record,
                                                        const SkillCatalog& catalog) noexcept {
  if (!headerValid(record)) return fail(Error::InvalidArgument);
  if (record.entry_count > kSkillPolicyMaxEntries) return fail(Error::ResourceLimit);
  // The limit was checked on the record's own field, so the cast cannot change the value and the
  // reservation is at most 1,024 entries.
  const auto count = static_cast<std::size_t>(record.entry_count);
  auto entries = allocPolicyEntries(memory, count);
  if (!entries) return fail(entries.error());
  CopiedSkillPolicy policy{std::move(*entries), 0};
  if (count == 0) return policy;
  if (record.entries == nullptr) return fail(Error::InvalidArgument);
  for (std::size_t i = 0; i < count; ++i) {
    const AbiText& entry = record.entries[i];
    if (entry.length != kSkillIdBytes || entry.bytes == nullptr) return fail(Error::InvalidArgument);
    const std::string_view id(reinterpret_cast<const char*>(entry.bytes), kSkillIdBytes);
    // Checked before the lookup, which would otherwise report malformed bytes as ForeignSkillId.
    if (!support::isValidUtf8(id)) return fail(Error::InvalidUtf8);
    const SkillEntry* skill = findBySkillId(catalog, id);
    if (skill == nullptr) return fail(Error::ForeignSkillId);
    // Room was reserved for every entry, so this never allocates.
    policy.entries.push_back({skill->skillPolicyKeyDigest, 1});
  }
  return policy;
}

}  // namespace engine::skills
