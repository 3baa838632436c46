/*
 * Reduces a mode code, an identity, three rule lists and the tool names to one SHA-256 digest, and
 * translates permission modes through a shared table. computePolicyFingerprint checks its whole
 * input first and feeds the hash afterwards, so a refused policy is never partly hashed. The order
 * of the feeding steps, the labels and the width of the lengths are the format itself: changing
 * one of them changes the fingerprints.
 */
#include "engine/skills/policy_fingerprint.h"

#include <algorithm>
#include <new>
#include <vector>

#include "engine/support/text.h"

namespace engine::skills {
namespace {

std::unexpected<Error> fail(Error e) { return std::unexpected(e); }

// The explicit length 32 takes in the closing zero byte; a view made from the literal alone would
// stop before it, at 31 bytes.
constexpr std::string_view kFingerprintDomain{"duvadavaz-r6-policy-fingerprint\0", 32};

// Shifting makes the bytes independent of the machine's own byte order: 258 goes in as 02 01 and
// six zero bytes.
void feedLength(platform::crypto::Sha256& sha, std::uint64_t n) noexcept {
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
  sha.update(bytes);
}

// The length in front keeps neighbouring texts apart; without it "ab", "c" and "a", "bc" would
// feed the same bytes.
void feedText(platform::crypto::Sha256& sha, std::string_view text) noexcept {
  feedLength(sha, text.size());
  sha.update(text);
}

void feedByte(platform::crypto::Sha256& sha, std::uint8_t b) noexcept { sha.update(std::span<const std::uint8_t>(&b, 1)); }

// Searches the table of settable modes, so a mode added there is accepted for fingerprints as
// well.
bool hasFingerprintCode(std::uint8_t code) noexcept {
  return std::any_of(kPermissionModes.begin(), kPermissionModes.end(),
                     [&](const PermissionModeEntry& m) { return m.code == code; });
}

std::expected<void, Error> checkRules(const PermissionRuleLists& rules) {
  // Counts are tested before a rule is read, so an overlong list costs no UTF-8 scan. The limit is
  // inclusive: 512 deny and 512 allow rules pass, one more fails.
  if (rules.deny.size() > kPolicyMaxRules || rules.deny.size() + rules.ask.size() > kPolicyMaxRules ||
      rules.deny.size() + rules.ask.size() + rules.allow.size() > kPolicyMaxRules)
    return fail(Error::ResourceLimit);
  std::size_t total = 0;
  for (std::span<const std::string> list : {rules.deny, rules.ask, rules.allow}) {
    for (const std::string& rule : list) {
      if (rule.empty() || rule.size() > kPolicyMaxRuleBytes || !support::isValidUtf8(rule))
        return fail(Error::InvalidIdentity);
      total += rule.size();
      // Tested after each rule, so the sum passes the limit by at most one rule. Sixteen rules of
      // 65,536 bytes reach exactly 1,048,576 and pass; a seventeenth fails.
      if (total > kPolicyMaxRuleTotalBytes) return fail(Error::ResourceLimit);
    }
  }
  return {};
}

std::expected<void, Error> checkToolNames(std::span<const std::string> toolNames) {
  // Count and length together bound the names to 1,024 times 512, or 524,288 bytes, so no running
  // total is kept.
  if (toolNames.size() > kPolicyMaxToolNames) return fail(Error::InvalidIdentity);
  for (const std::string& name : toolNames)
    if (name.empty() || name.size() > kPolicyMaxToolNameBytes || !support::isValidUtf8(name))
      return fail(Error::InvalidIdentity);
  return {};
}

}  // namespace

std::optional<std::uint8_t> permissionModeFromHostValue(std::uint32_t hostValue) noexcept {
  for (const PermissionModeEntry& m : kPermissionModes)
    if (m.hostValue == hostValue) return m.code;
  return std::nullopt;
}

std::string_view sessionPermissionModeName(std::uint8_t code) noexcept {
  for (const PermissionModeEntry& m : kPermissionModes)
    if (m.code == code) return m.name;
  // Code 7 shares its name with code 5, so a name cannot be turned back into a single code.
  return code == 7 ? "full_access" : "default";
}

std::expected<void, Error> hashLabelledList(platform::crypto::Sha256& sha, std::string_view label,
                                            std::span<const std::string> items) {
  try {
    // Sorting views leaves the caller's order alone and copies no text. This allocation comes
    // before the first feed, so on OutOfMemory the hash has received nothing of this list.
    std::vector<std::string_view> sorted(items.begin(), items.end());
    std::sort(sorted.begin(), sorted.end());
    feedText(sha, label);
    // Duplicates are kept and counted, so a rule listed twice gives another digest than the same
    // rule listed once.
    feedLength(sha, sorted.size());
    for (std::string_view item : sorted) feedText(sha, item);
    return {};
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

std::expected<PolicyFingerprint, Error> computePolicyFingerprint(std::uint8_t modeCode,
                                                                 const PermissionRuleLists* rules,
                                                                 const PolicyIdentity& identity,
                                                                 std::span<const std::string> toolNames) {
  if (!hasFingerprintCode(modeCode) || identity.text.empty() || !support::isValidUtf8(identity.text) ||
      !support::isValidUtf8(identity.detail) || identity.kind > 3)
    return fail(Error::InvalidIdentity);
  // Its spans are empty, so a null pointer and three empty lists take the same path to the same
  // fingerprint.
  const PermissionRuleLists none;
  const PermissionRuleLists& lists = rules != nullptr ? *rules : none;
  if (auto checked = checkRules(lists); !checked) return fail(checked.error());
  if (auto checked = checkToolNames(toolNames); !checked) return fail(checked.error());

  platform::crypto::Sha256 sha;
  sha.update(kFingerprintDomain);
  feedByte(sha, modeCode);
  feedText(sha, identity.text);
  feedText(sha, identity.detail);
  feedByte(sha, identity.kind);
  for (auto [label, list] : {std::pair{std::string_view("deny"), lists.deny}, std::pair{std::string_view("ask"), lists.ask},
                             std::pair{std::string_view("allow"), lists.allow},
                             std::pair{std::string_view("tools"), toolNames}}) {
    // An empty list still feeds its label and a zero count. On failure the partly fed hash is
    // local and simply discarded.
    if (auto fed = hashLabelledList(sha, label, list); !fed) return fail(fed.error());
  }
  return sha.digest();
}

}  // namespace engine::skills
