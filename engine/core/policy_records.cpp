/*
 * Turns a session's permission grants, skill decisions and MCP tool selection into little-endian
 * byte records and reads them back, and derives SHA-256 identities for MCP tools and authority
 * issues. Encoders check their input, compute the size, allocate once and fill fixed offsets.
 * Decoders accept a record only if tag, reserved bytes, counts and total length agree, so an
 * encoder and its decoder must change together. The selection fingerprint is recomputed on both
 * the writing and the reading side of the MCP record. Nothing is kept between calls, and failures
 * come back as Error values, except for an impossible mode index, which aborts.
 */
#include "engine/core/policy_records.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>

#include "engine/core/internal/little_endian.h"
#include "engine/support/logger.h"
#include "engine/support/text.h"
#include "platform/crypto/sha256.h"

namespace engine::core {
namespace {

// The explicit length keeps the trailing zero bytes in the view; built from the pointer alone it
// would stop at the first zero, and the eight-byte comparisons in the decoders would fail.
constexpr std::string_view kPermissionTag{"R6PERM\0\0", 8};
constexpr std::string_view kSkillTag{"R6SKILL\0", 8};
constexpr std::string_view kMcpTag{"MCPSEL\0\0", 8};
// Domain tags are hashed with their terminating zero byte.
constexpr std::string_view kSelectionDomain{"duvadavaz-mcp-session-selection\0", 32};
// Each derivation hashes its own domain first, so equal field bytes fed to two derivations do not
// form the same message. Changing a domain changes every identity derived with it.
constexpr std::string_view kToolBindingDomain{"duvadavaz-r6-mcp-tool-binding\0", 30};
constexpr std::string_view kAuthorityIssueDomain{"duvadavaz-r6-authority-issue\0", 29};

// For states that only a programming error can produce: it logs and ends the process, so callers
// need no path after it.
[[noreturn]] void brokenInvariant(std::string_view what) noexcept {
  support::logCallSite("core.policy", support::LogLevel::Error, "broken invariant: {}", what);
  std::abort();
}

// --- little-endian writing and reading ---

using internal::putU16;
using internal::putU32;
using internal::putU64;
void putBytes(std::uint8_t* at, std::string_view bytes) noexcept { std::memcpy(at, bytes.data(), bytes.size()); }
void putDigest(std::uint8_t* at, const Digest32& d) noexcept { std::memcpy(at, d.data(), d.size()); }

using internal::getU16;
using internal::getU32;
using internal::getU64;
Digest32 getDigest(const std::uint8_t* at) noexcept {
  Digest32 d{};
  std::memcpy(d.data(), at, d.size());
  return d;
}
// The view borrows the record's bytes. Decoders copy it into a std::string before storing it, so
// their results do not depend on the record staying alive.
std::string_view textAt(const std::uint8_t* at, std::size_t length) noexcept {
  return {reinterpret_cast<const char*>(at), length};
}
bool allZero(const std::uint8_t* at, std::size_t length) noexcept {
  return std::all_of(at, at + length, [](std::uint8_t b) { return b == 0; });
}

// 64 characters of 0-9 and a-f; upper case is refused.
bool isLowerHex64(std::string_view text) noexcept {
  if (text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// An MCP tool name as the selection record carries it: 1..256 bytes of UTF-8 without control
// bytes other than tab, line feed and carriage return.
bool isMcpRecordToolName(std::string_view name) noexcept {
  if (name.empty() || name.size() > mcp::kMcpToolNameMaxBytes) return false;
  // The unsigned type matters: where plain char is signed, bytes from 0x80 up would be negative,
  // compare below 0x20 and get non-ASCII names refused before the UTF-8 check.
  for (unsigned char c : name) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return support::isValidUtf8(name);
}

// Sets the first byte of an all-zero identity, so zero always means "unset".
Digest32 neverZero(Digest32 d) noexcept {
  if (isZeroDigest(d)) d[0] = 1;
  return d;
}

// The functions here are noexcept, so an allocation failure must be caught and turned into this
// value; an escaping exception would end the process.
template <typename T>
std::expected<T, Error> outOfMemory() noexcept {
  return std::unexpected(Error::OutOfMemory);
}

}  // namespace

// The code equals the index for 0, 1, 3, 4 and 5, and everything else has none.
// decodePermissionRecord accepts the same five values, so a new mode has to be added in both
// places.
std::optional<std::uint8_t> permissionModeWireCode(std::uint8_t modeIndex) noexcept {
  switch (modeIndex) {
    case 0:
    case 1:
    case 3:
    case 4:
    case 5:
      return modeIndex;
    default:
      return std::nullopt;
  }
}

// Measures the grants in one pass and writes them in a second. Two grants named Read and Lookup
// take the header, two fixed entry parts and 4 + 6 name bytes.
std::expected<PolicyRecord, Error> encodePermissionRecord(std::uint8_t modeIndex, const SessionGrantSet& grants,
                                                          const Digest32& policyFingerprint) noexcept {
  // Index 2 or one above 7 stops the process. 6 and 7 get past this check but have no wire code,
  // so they are returned as Corrupt.
  if (modeIndex == 2 || modeIndex > 7) brokenInvariant("permission record of an index that is no mode");
  const std::optional<std::uint8_t> code = permissionModeWireCode(modeIndex);
  if (!code) return std::unexpected(Error::Corrupt);

  // Held until return: if the grants changed between the sizing pass and the writing pass, the
  // writes could run past the buffer or leave a tail that does not parse.
  std::lock_guard guard(grants.lock());
  const std::vector<SessionGrant>& list = grants.grantsLocked();
  // Generation 0 and an oversized list are refused here because the decoder refuses them too.
  if (grants.generation() == 0 || list.size() > kMaxSessionGrants) return std::unexpected(Error::Corrupt);
  std::uint64_t size = kPermissionRecordHeaderBytes;
  for (const SessionGrant& g : list) {
    if (__builtin_add_overflow(size, kPermissionGrantEntryBytes + g.toolName.size(), &size)) {
      return std::unexpected(Error::ResourceLimit);
    }
  }
  PolicyRecord record;
  try {
    // resize fills with zeros, and the code below leaves the reserved bytes untouched: 11 and 56
    // to 95 in the header, 3 and 104 to 111 in an entry. The decoder insists that they are zero.
    record.resize(size);
  } catch (const std::bad_alloc&) {
    return outOfMemory<PolicyRecord>();
  } catch (const std::length_error&) {
    return std::unexpected(Error::ResourceLimit);
  }
  std::uint8_t* out = record.data();
  putBytes(out, kPermissionTag);
  putU16(out + 8, 1);
  out[10] = *code;
  putU32(out + 12, static_cast<std::uint32_t>(list.size()));
  // Only the generation of the whole set is stored; a grant's own generation is not written, and
  // decoding gives each grant this one.
  putU64(out + 16, grants.generation());
  putDigest(out + 24, policyFingerprint);
  std::size_t at = kPermissionRecordHeaderBytes;
  for (const SessionGrant& g : list) {
    std::uint8_t* e = out + at;
    e[0] = g.effect;
    e[1] = g.targetKind;
    e[2] = g.fileTarget;
    putU32(e + 4, static_cast<std::uint32_t>(g.toolName.size()));
    putDigest(e + 8, g.targetBindingId);
    putDigest(e + 40, g.targetDigest);
    putDigest(e + 72, g.ruleId);
    putBytes(e + kPermissionGrantEntryBytes, g.toolName);
    at += kPermissionGrantEntryBytes + g.toolName.size();
  }
  return record;
}

// Without catalog and policy the result is an empty record, which stands for no skill policy;
// having just one of the two is an error. An empty record is not decodable, because the decoder
// needs at least a header.
std::expected<PolicyRecord, Error> encodeSkillPolicyRecord(const skills::SkillCatalog* catalog,
                                                           const skills::ResolvedSkillPolicy* policy) noexcept {
  if (catalog == nullptr && policy == nullptr) return PolicyRecord{};
  if (catalog == nullptr || policy == nullptr) return std::unexpected(Error::InvalidState);
  // Decisions are matched to skills by index, so the policy must point to this very catalog object
  // and hold one decision per skill. An equal copy of the catalog is refused.
  if (policy->catalog != catalog || policy->enabled.size() != catalog->skills.size()) {
    return std::unexpected(Error::InvalidState);
  }
  const std::size_t count = catalog->skills.size();
  if (count > kSkillRecordMaxSkills) return std::unexpected(Error::ResourceLimit);
  if (!isLowerHex64(catalog->catalogRevision)) return std::unexpected(Error::InvalidState);
  // Checked before the one allocation, so a refusal has nothing to free.
  for (const skills::SkillEntry& skill : catalog->skills) {
    if (!isLowerHex64(skill.skillId)) return std::unexpected(Error::InvalidState);
  }
  PolicyRecord record;
  try {
    record.resize(kSkillRecordHeaderBytes + kSkillRecordEntryBytes * count);
  } catch (const std::bad_alloc&) {
    return outOfMemory<PolicyRecord>();
  }
  std::uint8_t* out = record.data();
  putBytes(out, kSkillTag);
  putU16(out + 8, 1);
  putU32(out + 12, static_cast<std::uint32_t>(count));
  // Exactly 64 bytes, as isLowerHex64 has confirmed, so the revision fills offsets 16 to 79. The
  // skill ids below rely on the same check to end at offset 64 of their entry.
  putBytes(out + 16, catalog->catalogRevision);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t* e = out + kSkillRecordHeaderBytes + kSkillRecordEntryBytes * i;
    putBytes(e, catalog->skills[i].skillId);
    // The record keeps a decision as 0 or 1, whatever non-zero value marks it enabled here.
    e[64] = policy->enabled[i] != 0 ? 1 : 0;
  }
  return record;
}

// A null selection gives an empty record, while a selection with no tools gives a header with
// count 0, which decodes normally. The two cases stay distinct.
std::expected<PolicyRecord, Error> encodeMcpSelectionRecord(const mcp::SessionMcpSelection* selection) noexcept {
  if (selection == nullptr) return PolicyRecord{};
  const mcp::SessionMcpSelection& s = *selection;
  if (s.catalogGeneration == 0 || s.tools.size() > mcp::kMcpSelectionMaxTools) {
    return std::unexpected(Error::InvalidState);
  }
  if (s.items.size() != s.tools.size()) return std::unexpected(Error::InvalidState);
  // Recomputed rather than trusted, since the decoder performs the same comparison and would
  // reject a record carrying a stale fingerprint.
  if (computeSelectionFingerprint(s.items) != s.selectionFingerprint) return std::unexpected(Error::InvalidState);
  std::uint64_t size = kMcpRecordHeaderBytes;
  // Tools and items are compared index by index. The fingerprint ignores order, so it would still
  // match if one list were reordered, but this loop refuses that.
  for (std::size_t i = 0; i < s.tools.size(); ++i) {
    const mcp::SessionMcpTool& t = s.tools[i];
    const mcp::McpSelectionItem& item = s.items[i];
    // The entries are written from the tools and the fingerprint comes from the items: they must
    // describe the same tools, or the record would not read back.
    if (item.toolName != t.toolName || item.serverBindingId != t.serverBindingId ||
        item.schemaFingerprint != t.schemaFingerprint) {
      return std::unexpected(Error::InvalidState);
    }
    if (!isMcpRecordToolName(t.toolName) || isZeroDigest(t.serverBindingId) || isZeroDigest(t.schemaFingerprint) ||
        static_cast<std::uint8_t>(t.protocol) > 2) {
      return std::unexpected(Error::InvalidState);
    }
    // A tool is identified by server binding and name together: the same name on two servers is
    // fine, the same pair twice is not, even with different schemas.
    for (std::size_t j = 0; j < i; ++j) {
      if (s.tools[j].serverBindingId == t.serverBindingId && s.tools[j].toolName == t.toolName) {
        return std::unexpected(Error::InvalidState);
      }
    }
    // Cannot overflow: the tool count is bounded above and each name was just limited by
    // isMcpRecordToolName.
    size += kMcpRecordEntryBytes + t.toolName.size();
  }
  if (size > kMcpRecordMaxBytes) return std::unexpected(Error::ResourceLimit);
  PolicyRecord record;
  try {
    record.resize(size);
  } catch (const std::bad_alloc&) {
    return outOfMemory<PolicyRecord>();
  }
  std::uint8_t* out = record.data();
  // This record has no number after its tag, unlike the other two; bytes 8 to 15 stay zero and the
  // decoder checks them.
  putBytes(out, kMcpTag);
  putU64(out + 16, s.catalogGeneration);
  putDigest(out + 24, s.catalogFingerprint);
  putDigest(out + 56, s.selectionFingerprint);
  putU32(out + 88, static_cast<std::uint32_t>(s.tools.size()));
  std::size_t at = kMcpRecordHeaderBytes;
  for (const mcp::SessionMcpTool& t : s.tools) {
    std::uint8_t* e = out + at;
    putDigest(e, t.serverBindingId);
    putDigest(e + 32, t.schemaFingerprint);
    putU32(e + 64, static_cast<std::uint32_t>(t.toolName.size()));
    e[68] = static_cast<std::uint8_t>(t.protocol);
    putBytes(e + kMcpRecordEntryBytes, t.toolName);
    at += kMcpRecordEntryBytes + t.toolName.size();
  }
  return record;
}

// Rebuilds the grants and applies the limits of the encoder plus checks on each grant. A count
// that is too large gives ResourceLimit; malformed content gives Corrupt.
std::expected<DecodedPermissionRecord, Error> decodePermissionRecord(std::span<const std::uint8_t> record) noexcept {
  const std::uint8_t* in = record.data();
  const std::size_t length = record.size();
  // The length test comes first, so the fixed header offsets are read only when they exist; an
  // empty span stops here.
  if (length < kPermissionRecordHeaderBytes || textAt(in, 8) != kPermissionTag || getU16(in + 8) != 1 ||
      in[11] != 0 || !allZero(in + 56, 40)) {
    return std::unexpected(Error::Corrupt);
  }
  const std::uint8_t code = in[10];
  if (code > 5 || code == 2) return std::unexpected(Error::Corrupt);
  const std::uint32_t count = getU32(in + 12);
  // Tested before reserve, so a forged count cannot cause a huge allocation.
  if (count > kMaxSessionGrants) return std::unexpected(Error::ResourceLimit);
  DecodedPermissionRecord out{.modeCode = code, .generation = getU64(in + 16), .policyFingerprint = getDigest(in + 24), .grants = {}};
  if (out.generation == 0) return std::unexpected(Error::Corrupt);
  try {
    out.grants.reserve(count);
    std::size_t at = kPermissionRecordHeaderBytes;
    for (std::uint32_t i = 0; i < count; ++i) {
      // The subtraction cannot wrap: at starts at the header size, already known to fit, and grows
      // only by bytes shown to be present.
      if (length - at < kPermissionGrantEntryBytes) return std::unexpected(Error::Corrupt);
      const std::uint8_t* e = in + at;
      const std::uint32_t nameLength = getU32(e + 4);
      // The name length is compared with what remains instead of being added to at. With 10 bytes
      // left after the fixed part, a length of 11 is refused.
      if (e[3] != 0 || !allZero(e + 104, 8) || e[0] > 1 || e[1] > 2 || e[2] > 1 || nameLength == 0 ||
          nameLength > kGrantToolNameMaxBytes || nameLength > length - at - kPermissionGrantEntryBytes) {
        return std::unexpected(Error::Corrupt);
      }
      SessionGrant g{
          .toolName = std::string(textAt(e + kPermissionGrantEntryBytes, nameLength)),
          .generation = out.generation,
          .ruleId = getDigest(e + 72),
          .effect = e[0],
          .targetKind = e[1],
          .targetBindingId = getDigest(e + 8),
          .fileTarget = e[2],
          .targetDigest = getDigest(e + 40),
      };
      if (!validateBindingIdentityRecord(g.toolName, g.targetKind, g.targetBindingId)) {
        return std::unexpected(Error::Corrupt);
      }
      // A grant may be marked as a file target only if ruleTargetsFileEdit agrees for its tool
      // name and kind of target.
      if (g.fileTarget == 1 && !ruleTargetsFileEdit(g.toolName, g.targetKind != kTargetBuiltin)) {
        return std::unexpected(Error::Corrupt);
      }
      // Duplicates are judged by effect and rule id, so one rule id may appear once under each of
      // the two effects.
      for (const SessionGrant& earlier : out.grants) {
        if (earlier.effect == g.effect && earlier.ruleId == g.ruleId) return std::unexpected(Error::Corrupt);
      }
      out.grants.push_back(std::move(g));
      at += kPermissionGrantEntryBytes + nameLength;
    }
    // Bytes left after the last counted grant make the record invalid; they are not skipped.
    if (at != length) return std::unexpected(Error::Corrupt);
  } catch (const std::bad_alloc&) {
    return outOfMemory<DecodedPermissionRecord>();
  }
  return out;
}

// Keeps the decisions in record order, paired with skill ids instead of catalog indexes, so no
// catalog is needed to read them.
std::expected<DecodedSkillPolicyRecord, Error> decodeSkillPolicyRecord(std::span<const std::uint8_t> record) noexcept {
  const std::uint8_t* in = record.data();
  const std::size_t length = record.size();
  if (length < kSkillRecordHeaderBytes || textAt(in, 8) != kSkillTag || getU16(in + 8) != 1 || in[10] != 0 ||
      in[11] != 0) {
    return std::unexpected(Error::Corrupt);
  }
  const std::uint32_t count = getU32(in + 12);
  if (count > kSkillRecordMaxSkills) return std::unexpected(Error::ResourceLimit);
  const std::string_view revision = textAt(in + 16, 64);
  // Entries have a fixed size, so this one equality proves that all of them are present and
  // nothing follows; the loop needs no further bounds check.
  if (!isLowerHex64(revision) || length != kSkillRecordHeaderBytes + kSkillRecordEntryBytes * count) {
    return std::unexpected(Error::Corrupt);
  }
  DecodedSkillPolicyRecord out;
  try {
    out.catalogRevision = std::string(revision);
    out.decisions.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint8_t* e = in + kSkillRecordHeaderBytes + kSkillRecordEntryBytes * i;
      const std::string_view id = textAt(e, 64);
      if (!isLowerHex64(id) || e[64] > 1 || !allZero(e + 65, 7)) return std::unexpected(Error::Corrupt);
      for (const DecodedSkillDecision& earlier : out.decisions) {
        if (earlier.skillId == id) return std::unexpected(Error::Corrupt);
      }
      out.decisions.push_back({.skillId = std::string(id), .decision = e[64]});
    }
  } catch (const std::bad_alloc&) {
    return outOfMemory<DecodedSkillPolicyRecord>();
  }
  return out;
}

// Rebuilds the selection items from the entries and then checks them against the stored
// fingerprint. A count above the limit is Corrupt here, not ResourceLimit as in the other two
// decoders.
std::expected<DecodedMcpSelectionRecord, Error> decodeMcpSelectionRecord(std::span<const std::uint8_t> record) noexcept {
  const std::uint8_t* in = record.data();
  const std::size_t length = record.size();
  if (length < kMcpRecordHeaderBytes || length > kMcpRecordMaxBytes || textAt(in, 8) != kMcpTag ||
      !allZero(in + 8, 8) || !allZero(in + 92, 4)) {
    return std::unexpected(Error::Corrupt);
  }
  DecodedMcpSelectionRecord out{
      .catalogGeneration = getU64(in + 16),
      .catalogFingerprint = getDigest(in + 24),
      .selectionFingerprint = getDigest(in + 56),
      .items = {},
      .protocols = {},
  };
  const std::uint32_t count = getU32(in + 88);
  if (out.catalogGeneration == 0 || count > mcp::kMcpSelectionMaxTools) return std::unexpected(Error::Corrupt);
  try {
    out.items.reserve(count);
    out.protocols.reserve(count);
    std::size_t at = kMcpRecordHeaderBytes;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (length - at < kMcpRecordEntryBytes) return std::unexpected(Error::Corrupt);
      const std::uint8_t* e = in + at;
      const std::uint32_t nameLength = getU32(e + 64);
      if (e[68] > 2 || !allZero(e + 69, 3) || nameLength > length - at - kMcpRecordEntryBytes) {
        return std::unexpected(Error::Corrupt);
      }
      const std::string_view name = textAt(e + kMcpRecordEntryBytes, nameLength);
      // The record does not store pinned; each item read back gets 1. The fingerprint covers
      // neither pinned nor the protocol, so this value cannot affect the comparison at the end.
      mcp::McpSelectionItem item{
          .toolName = std::string(name),
          .serverBindingId = getDigest(e),
          .schemaFingerprint = getDigest(e + 32),
          .pinned = 1,
      };
      // An empty name is caught here, since the bounds check above lets length 0 through.
      if (!isMcpRecordToolName(name) || isZeroDigest(item.serverBindingId) || isZeroDigest(item.schemaFingerprint)) {
        return std::unexpected(Error::Corrupt);
      }
      for (const mcp::McpSelectionItem& earlier : out.items) {
        if (earlier.serverBindingId == item.serverBindingId && earlier.toolName == item.toolName) {
          return std::unexpected(Error::Corrupt);
        }
      }
      out.items.push_back(std::move(item));
      out.protocols.push_back(static_cast<mcp::McpProtocol>(e[68]));
      at += kMcpRecordEntryBytes + nameLength;
    }
    // Done last because the fingerprint needs the complete list of items.
    if (at != length || computeSelectionFingerprint(out.items) != out.selectionFingerprint) {
      return std::unexpected(Error::Corrupt);
    }
  } catch (const std::bad_alloc&) {
    return outOfMemory<DecodedMcpSelectionRecord>();
  }
  return out;
}

// Hashes each item on its own, sorts the digests and hashes them after the domain, so items A, B
// and B, A give the same result. An empty list yields the hash of the domain alone.
mcp::McpDigest computeSelectionFingerprint(std::span<const mcp::McpSelectionItem> items) noexcept {
  // Callers pass at most 1,024 items; the digests sit in one fixed buffer, not on the heap.
  static constexpr std::size_t kMax = mcp::kMcpSelectionMaxTools;
  std::array<mcp::McpDigest, kMax> digests;
  // Items past the limit would be left out of the fingerprint without an error, so callers have to
  // check the count first. Only the first count digests are set and read.
  const std::size_t count = std::min(items.size(), kMax);
  platform::crypto::Sha256 hash;
  // The name needs no length prefix: it stands between two digests of fixed size, so its ends are
  // unambiguous. Reusing the hash object relies on digest() leaving it ready for a new message.
  for (std::size_t i = 0; i < count; ++i) {
    hash.update(std::span<const std::uint8_t>(items[i].serverBindingId));
    hash.update(items[i].toolName);
    hash.update(std::span<const std::uint8_t>(items[i].schemaFingerprint));
    digests[i] = hash.digest();
  }
  std::sort(digests.begin(), digests.begin() + static_cast<std::ptrdiff_t>(count));
  hash.update(kSelectionDomain);
  for (std::size_t i = 0; i < count; ++i) hash.update(std::span<const std::uint8_t>(digests[i]));
  return hash.digest();
}

// The id depends on server binding, name and schema, so a tool whose schema changes gets a new id
// even under the same name.
Digest32 deriveMcpToolBindingId(const McpToolBindingKey& key) noexcept {
  std::array<std::uint8_t, 8> length{};
  putU64(length.data(), key.toolName.size());
  platform::crypto::Sha256 hash;
  hash.update(kToolBindingDomain);
  hash.update(std::span<const std::uint8_t>(key.serverBindingId));
  // The length goes in as eight little-endian bytes before the name; for Lookup that is 06
  // followed by seven zeros. Changing its width or place changes the ids.
  hash.update(std::span<const std::uint8_t>(length));
  hash.update(key.toolName);
  hash.update(std::span<const std::uint8_t>(key.schemaFingerprint));
  return neverZero(hash.digest());
}

// Gives equal issues equal ids, after checking that the issue names its subject in the way its
// subsystem requires.
std::expected<Digest32, Error> deriveAuthorityIssueId(const AuthorityIssue& issue) noexcept {
  const bool zeroSkill = allZero(issue.skillId.data(), issue.skillId.size());
  const bool named = !issue.canonicalName.empty();
  bool valid = false;
  // Subsystem 0 needs a skill id and no name, 1 a permission rule id with a name, 2 a server
  // binding with a name. Other values stay invalid. The reason is not checked, only hashed.
  switch (issue.subsystem) {
    case 0:
      valid = !zeroSkill && !named;
      break;
    case 1:
      valid = !isZeroDigest(issue.permissionRuleId) && named;
      break;
    case 2:
      valid = !isZeroDigest(issue.serverBindingId) && named;
      break;
    default:
      break;
  }
  if (!valid) return std::unexpected(Error::InvalidState);
  const std::array<std::uint8_t, 2> kinds{issue.subsystem, issue.reason};
  std::array<std::uint8_t, 8> length{};
  putU64(length.data(), issue.canonicalName.size());
  platform::crypto::Sha256 hash;
  hash.update(kAuthorityIssueDomain);
  hash.update(std::span<const std::uint8_t>(kinds));
  // All identity fields are hashed whatever the subsystem, so a value left in a field that the
  // case does not require still changes the id. Unused fields should be zero for ids to match.
  hash.update(std::span<const std::uint8_t>(issue.skillId));
  hash.update(std::span<const std::uint8_t>(issue.permissionRuleId));
  hash.update(std::span<const std::uint8_t>(issue.serverBindingId));
  hash.update(std::span<const std::uint8_t>(issue.authorityBinding));
  hash.update(std::span<const std::uint8_t>(length));
  hash.update(issue.canonicalName);
  return neverZero(hash.digest());
}

}  // namespace engine::core
