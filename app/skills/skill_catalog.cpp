/*
 * Turns a JSON skill catalog descriptor into a self-contained copy whose entries, issues and text
 * live in one chunked arena. Reading runs in stages: parse, gather views into the parsed document,
 * check the rules across fields, then copy what is kept into the arena. Until that last stage
 * nothing is allocated for the result, so a refused descriptor leaves nothing to release. The
 * arena never frees single blocks; the storage handle kept in the copy releases them together. A
 * finished copy can also be cloned into a second arena under capacity limits, and the two are then
 * released independently.
 */
#include "app/skills/skill_catalog.h"

#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "app/base/state_memory_resource.h"
#include "platform/json/document.h"

namespace app::skills {

// --- The storage ---

struct CatalogChunk {
  // Links all chunks of one storage. The head of the list is the only chunk that later requests
  // try to fill.
  CatalogChunk* next = nullptr;
  std::size_t size = 0;  // the whole block, this header included
  // Offset of the first unused byte, counted from the start of the chunk, so it begins past the
  // header and not at zero.
  std::size_t used = 0;
};

// Owner of every block of one catalog copy. It is itself allocated from the allocator it holds,
// which decides the order of steps on release.
struct CatalogStorage {
  StateAllocator allocator;
  CatalogChunk* chunks = nullptr;
  // Memory taken from the allocator: this struct plus whole chunks, whether or not they are
  // filled. It is not the sum of the requested sizes.
  std::uint64_t bytes = 0;
};

namespace {

// Smallest chunk ever requested; a block that does not fit beside the header gets a chunk of
// exactly its own need.
constexpr std::size_t kChunkBytes = 64 * 1024;
// The header size rounded up to 16, so the first block of a chunk keeps the 16-byte alignment of
// the chunk itself. A 24-byte header, for example, takes 32 bytes.
constexpr std::size_t kHeader = (sizeof(CatalogChunk) + 15) & ~std::size_t{15};

// Rounds up to a multiple of a, which must be a power of two for the mask to work: alignUp(45, 8)
// is 52 & ~7, which is 48.
std::size_t alignUp(std::size_t v, std::size_t a) { return (v + a - 1) & ~(a - 1); }

}  // namespace

// Returns null when the allocator does. No chunk is taken yet; the first storeCatalogBlock call
// does that.
CatalogStorage* makeCatalogStorage(const StateAllocator& allocator) noexcept {
  void* block = allocator.allocate(sizeof(CatalogStorage), alignof(CatalogStorage));
  if (block == nullptr) return nullptr;
  auto* s = new (block) CatalogStorage{allocator, nullptr, sizeof(CatalogStorage)};
  return s;
}

void releaseSkillCatalogArena(CatalogStorage* storage) noexcept {
  if (storage == nullptr) return;
  // Copied out first because the storage is destroyed and its own block freed below, and the
  // allocator is still needed for that last call.
  const StateAllocator allocator = storage->allocator;
  for (CatalogChunk* c = storage->chunks; c != nullptr;) {
    // The link sits inside the block about to be freed, so it has to be read before the free.
    CatalogChunk* next = c->next;
    allocator.free(c, c->size, 16);
    c = next;
  }
  storage->~CatalogStorage();
  allocator.free(storage, sizeof(CatalogStorage), alignof(CatalogStorage));
}

std::uint64_t catalogStorageBytes(const CatalogStorage* storage) noexcept { return storage ? storage->bytes : 0; }

// Bump allocation from the head chunk, with a new chunk when the request does not fit. The block
// comes back zeroed, or null if memory runs out, in which case the storage is unchanged and still
// usable. The alignment must be a power of two.
void* storeCatalogBlock(CatalogStorage& storage, std::size_t bytes, std::size_t alignment) noexcept {
  // A zero-byte request still takes one byte, so null can only mean failure.
  if (bytes == 0) bytes = 1;
  if (alignment == 0) alignment = 1;
  CatalogChunk* c = storage.chunks;
  if (c != nullptr) {
    const std::size_t at = alignUp(c->used, alignment);
    // The first test guards the subtraction: aligning may push the offset past the end, and the
    // unsigned difference would then wrap to a huge value. With used at 45 and alignment 8, the
    // block starts at 48.
    if (at <= c->size && c->size - at >= bytes) {
      c->used = at + bytes;
      void* p = reinterpret_cast<char*>(c) + at;
      std::memset(p, 0, bytes);
      return p;
    }
  }
  // Keeps the rounding and the header addition below from wrapping around to a small size.
  if (bytes > SIZE_MAX / 2) return nullptr;
  // With a 32-byte header, 100 bytes need 32 + 112 = 144, so a full 64 KiB chunk is taken. 100,000
  // bytes need 100,032 and get a chunk of just that size.
  const std::size_t need = kHeader + alignUp(bytes, 16);
  const std::size_t size = need > kChunkBytes ? need : kChunkBytes;
  void* block = storage.allocator.allocate(size, 16);
  if (block == nullptr) return nullptr;
  auto* chunk = new (block) CatalogChunk{storage.chunks, size, kHeader + bytes};
  // A chunk made for one large block goes behind the current one, so the current chunk keeps
  // filling.
  if (size == need && storage.chunks != nullptr) {
    // The constructor above linked the new chunk to the old head; this relinks it as the second in
    // the list, where it is no longer tried for later blocks but is still found on release.
    chunk->next = storage.chunks->next;
    storage.chunks->next = chunk;
  } else {
    storage.chunks = chunk;
  }
  storage.bytes += size;
  void* p = reinterpret_cast<char*>(chunk) + kHeader;
  std::memset(p, 0, bytes);
  return p;
}

// Copies the text without a terminating zero, so readers must use the size. A null data pointer
// means out of memory. Empty text takes no memory and returns a zero-length view with a non-null
// pointer, which lets stored() tell the two apart.
std::string_view storeCatalogText(CatalogStorage& storage, std::string_view text) noexcept {
  if (text.empty()) return std::string_view("", 0);
  void* p = storeCatalogBlock(storage, text.size(), 1);
  if (p == nullptr) return {};
  std::memcpy(p, text.data(), text.size());
  return {static_cast<const char*>(p), text.size()};
}

// Ends the life of every entry, issue and view taken from this copy. The reset drops the pointers
// into the released memory.
void freeSkillCatalogCopy(SkillCatalogCopy& copy) noexcept {
  releaseSkillCatalogArena(copy.storage);
  copy = SkillCatalogCopy{};
}

// These words must stay equal to those in kCodeWords, which the reader accepts. A value outside
// the enumeration falls back to the invalid_definition word.
std::string_view skillIssueCodeWord(SkillIssueCode code) noexcept {
  switch (code) {
    case SkillIssueCode::invalidDefinition: return "invalid_definition";
    case SkillIssueCode::sourceConflict: return "source_conflict";
    case SkillIssueCode::invalidResource: return "invalid_resource";
    case SkillIssueCode::invalidInvocationName: return "invalid_invocation_name";
  }
  return "invalid_definition";
}

// --- Text classes ---

namespace {
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

// Exactly 64 lowercase hexadecimal characters. Uppercase is refused, so one digest has one
// spelling and plain text comparison is enough.
bool isCatalogDigest(std::string_view t) noexcept {
  if (t.size() != 64) return false;
  for (char c : t)
    if (!isDigit(c) && !(c >= 'a' && c <= 'f')) return false;
  return true;
}

// 1 to 128 characters. The first is held to letters, digits and underscore, so "a:b-1" passes
// while "-a" and ":a" do not. A dot is refused anywhere, unlike in isSourceToken.
bool isPolicyKeyToken(std::string_view t) noexcept {
  if (t.empty() || t.size() > 128) return false;
  if (!isLetter(t[0]) && !isDigit(t[0]) && t[0] != '_') return false;
  for (char c : t)
    if (!isLetter(c) && !isDigit(c) && c != '_' && c != ':' && c != '-') return false;
  return true;
}

// 1 to 128 characters with no special rule for the first one, so ".a-1" passes here though it
// would fail as a policy key.
bool isSourceToken(std::string_view t) noexcept {
  if (t.empty() || t.size() > 128) return false;
  for (char c : t)
    if (!isLetter(c) && !isDigit(c) && c != '.' && c != '_' && c != ':' && c != '-') return false;
  return true;
}

// 1 to 64 characters in identifier form: "_x1" passes, "1x" does not, and neither does a name with
// a hyphen.
bool isArgumentName(std::string_view t) noexcept {
  if (t.empty() || t.size() > 64) return false;
  if (!isLetter(t[0]) && t[0] != '_') return false;
  for (char c : t)
    if (!isLetter(c) && !isDigit(c) && c != '_') return false;
  return true;
}

// --- Reading ---

namespace {

using platform::json::Kind;
using platform::json::Node;

// One object's wanted members, each found at most once (the parser already refuses a key given
// twice in one object).
template <std::size_t N>
bool findMembers(Node object, const std::string_view (&names)[N], std::optional<Node> (&out)[N]) {
  // Members with other names are passed over, so extra fields do not refuse an object. When this
  // returns true every slot of out is filled, which is why callers dereference them without
  // testing.
  if (!object.isObject()) return false;
  for (auto m : object.members()) {
    for (std::size_t i = 0; i < N; ++i) {
      if (m.key == names[i]) out[i] = m.value;
    }
  }
  for (std::size_t i = 0; i < N; ++i)
    if (!out[i]) return false;
  return true;
}

// Gives nothing both for an absent member and for one that is not a string, so a single test by
// the caller covers both.
std::optional<std::string_view> stringOf(const std::optional<Node>& n) { return n ? n->asString() : std::nullopt; }

// An ordinal written as a canonical decimal integer in a JSON number or string.
std::optional<std::uint64_t> ordinalText(std::string_view t) {
  // Nineteen digits reach at most 9,999,999,999,999,999,999, which fits in 64 bits, so the sum
  // below cannot overflow.
  if (t.empty() || t.size() > 19) return std::nullopt;
  // Refuses leading zeros: "0" is accepted, "01" is not.
  if (t.size() > 1 && t[0] == '0') return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (!isDigit(c)) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// An enumerated member: its word's index in `words`, or its ordinal below `count`.
template <std::size_t N>
std::optional<std::uint8_t> readEnum(const Node& n, const std::string_view (&words)[N]) {
  std::optional<std::uint64_t> ordinal;
  if (n.isString()) {
    const std::string_view s = *n.asString();
    for (std::size_t i = 0; i < N; ++i)
      if (s == words[i]) return static_cast<std::uint8_t>(i);
    // A string that matches no word may still hold the ordinal. For health, "degraded", "1" and
    // the number 1 all give 1, while "2" is refused as out of range.
    ordinal = ordinalText(s);
  } else if (n.isNumber()) {
    // Works on the number's own spelling, so 1.0 and 1e0 are refused here although their value is
    // whole.
    ordinal = ordinalText(*n.numberText());
  }
  if (!ordinal || *ordinal >= N) return std::nullopt;
  return static_cast<std::uint8_t>(*ordinal);
}

// In this and the following tables a word's position is its stored value. The positions are later
// cast to enumerations or compared with plain numbers, so reordering or inserting a word changes
// the meaning.
constexpr std::string_view kHealthWords[] = {"healthy", "degraded"};
constexpr std::string_view kScopeWords[] = {"user", "workspace"};
constexpr std::string_view kKindWords[] = {"invalid", "unavailable", "conflict"};
constexpr std::string_view kCodeWords[] = {"invalid_definition", "source_conflict", "invalid_resource",
                                           "invalid_invocation_name"};
// requiredKind tests positions 7 and 8, resource_unavailable and resource_changed, by number, so
// new reasons must not move them.
constexpr std::string_view kReasonWords[] = {"file_too_large",       "skill_too_large",    "too_many_files",
                                             "too_many_entries",     "directory_too_deep", "path_too_long",
                                             "unsupported_entry",    "resource_unavailable", "resource_changed"};

std::optional<std::uint8_t> readCatalogHealth(const Node& n) { return readEnum(n, kHealthWords); }
std::optional<std::uint8_t> readSourceScope(const Node& n) { return readEnum(n, kScopeWords); }
std::optional<std::uint8_t> readIssueKind(const Node& n) { return readEnum(n, kKindWords); }
std::optional<std::uint8_t> readIssueCode(const Node& n) { return readEnum(n, kCodeWords); }
std::optional<std::uint8_t> readIssueReason(const Node& n) { return readEnum(n, kReasonWords); }

// "max_values": an unsigned 32-bit integer as a number (a whole value, whatever its spelling)
// or as a string of its digits.
std::optional<std::uint32_t> readMaxValues(const Node& n) {
  if (n.isString()) {
    const std::string_view s = *n.asString();
    // Ten digits are enough for 4294967295 and cannot overflow the 64-bit sum. Leading zeros are
    // allowed here, so "0064" reads as 64.
    if (s.empty() || s.size() > 10) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
      if (!isDigit(c)) return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  }
  if (!n.isNumber()) return std::nullopt;
  if (auto u = n.asUint64()) {
    if (*u > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(*u);
  }
  const std::string_view text = *n.numberText();
  // Looks at the text because a negative zero compares equal to zero and would get through the
  // range test below.
  if (text.starts_with('-')) return std::nullopt;
  const auto d = n.asDouble();
  // The range must be settled before the cast, since converting an out-of-range double to an
  // integer is undefined.
  if (!d || *d < 0 || *d > 4294967295.0) return std::nullopt;
  const auto whole = static_cast<std::uint32_t>(*d);
  // The cast drops any fraction, so comparing back finds it: 64.5 becomes 64 and is refused, 64.0
  // is kept.
  if (static_cast<double>(whole) != *d) return std::nullopt;
  return whole;
}

// The views and the names node refer to the parsed document, so the document must outlive this.
// Once a skill is in ReadCatalog, names is set and holds an array of strings, and later code
// dereferences it without a test.
struct ReadSkill {
  std::string_view skillId, policyKey, invocationName, providerId, sourceInstanceId, contributionId, contentRevision,
      displayName, description, argumentSchema;
  std::uint8_t scope = 0;
  std::uint32_t maxValues = 0;
  std::optional<Node> names;
};

// Reason 0 is a real value, file_too_large, so hasReason alone tells whether a reason was given.
// In the same way hasKey marks a null key.
struct ReadIssue {
  std::uint8_t kind = 0, code = 0, reason = 0, scope = 0;
  bool hasReason = false, hasKey = false;
  std::string_view key, providerId, sourceInstanceId;
};

// Lives in the read's scratch memory, with the parsed document.
struct ReadCatalog {
  // Both vectors draw on the scratch resource and can throw bad_alloc, which
  // readSkillCatalogDescriptor catches.
  explicit ReadCatalog(std::pmr::memory_resource* scratch) : skills(scratch), issues(scratch) {}
  std::string_view schema, scopeId, revision;
  std::uint8_t health = 0;
  std::pmr::vector<ReadSkill> skills;
  std::pmr::vector<ReadIssue> issues;
  std::size_t skillCount = 0;
};

// Fills the source fields of one skill. Slots follow the order of kNames, so the names and the
// indexes below must change together.
bool readSkillSource(Node n, ReadSkill& s) {
  static constexpr std::string_view kNames[] = {"provider_id", "source_scope", "source_instance_id", "contribution_id"};
  std::optional<Node> m[4];
  if (!findMembers(n, kNames, m)) return false;
  auto provider = stringOf(m[0]), instance = stringOf(m[2]), contribution = stringOf(m[3]);
  auto scope = readSourceScope(*m[1]);
  if (!provider || !instance || !contribution || !scope) return false;
  s.providerId = *provider;
  s.sourceInstanceId = *instance;
  s.contributionId = *contribution;
  s.scope = *scope;
  return true;
}

bool readArgumentSchema(Node n, ReadSkill& s) {
  static constexpr std::string_view kNames[] = {"schema", "max_values", "names"};
  std::optional<Node> m[3];
  if (!findMembers(n, kNames, m)) return false;
  auto schema = stringOf(m[0]);
  auto maxValues = readMaxValues(*m[1]);
  if (!schema || !maxValues || !m[2]->isArray()) return false;
  // Settles the type of each name once; checkCatalog and buildCatalog then take asString() without
  // testing it.
  for (Node name : m[2]->elements())
    if (!name.isString()) return false;
  s.argumentSchema = *schema;
  s.maxValues = *maxValues;
  s.names = *m[2];
  return true;
}

// Checks presence and type only; lengths, character sets and duplicates are left to checkCatalog.
// One unreadable element refuses the whole array.
bool readSkillDescriptors(Node array, ReadCatalog& out) {
  static constexpr std::string_view kNames[] = {"skill_id",         "skill_policy_key", "invocation_name",
                                                "source",           "content_revision", "display_name",
                                                "description",      "argument_schema"};
  out.skills.reserve(array.size());
  for (Node element : array.elements()) {
    std::optional<Node> m[8];
    if (!findMembers(element, kNames, m)) return false;
    ReadSkill s;
    auto id = stringOf(m[0]), key = stringOf(m[1]), invocation = stringOf(m[2]), revision = stringOf(m[4]),
         display = stringOf(m[5]), description = stringOf(m[6]);
    if (!id || !key || !invocation || !revision || !display || !description) return false;
    s.skillId = *id;
    s.policyKey = *key;
    s.invocationName = *invocation;
    s.contentRevision = *revision;
    s.displayName = *display;
    s.description = *description;
    if (!readSkillSource(*m[3], s) || !readArgumentSchema(*m[7], s)) return false;
    out.skills.push_back(s);
  }
  return true;
}

bool readSkillIssues(Node array, ReadCatalog& out) {
  static constexpr std::string_view kNames[] = {"kind",         "code",        "reason",            "skill_policy_key",
                                                "source_scope", "provider_id", "source_instance_id"};
  out.issues.reserve(array.size());
  for (Node element : array.elements()) {
    std::optional<Node> m[7];
    if (!findMembers(element, kNames, m)) return false;
    ReadIssue i;
    auto kind = readIssueKind(*m[0]);
    auto code = readIssueCode(*m[1]);
    auto scope = readSourceScope(*m[4]);
    auto provider = stringOf(m[5]), instance = stringOf(m[6]);
    if (!kind || !code || !scope || !provider || !instance) return false;
    // The reason and the key must be present as members but may be null, which leaves the matching
    // flag false. Whether a reason belongs with the code is decided in checkCatalog.
    if (!m[2]->isNull()) {
      auto reason = readIssueReason(*m[2]);
      if (!reason) return false;
      i.reason = *reason;
      i.hasReason = true;
    }
    if (!m[3]->isNull()) {
      auto key = m[3]->asString();
      if (!key) return false;
      i.key = *key;
      i.hasKey = true;
    }
    i.kind = *kind;
    i.code = *code;
    i.scope = *scope;
    i.providerId = *provider;
    i.sourceInstanceId = *instance;
    out.issues.push_back(i);
  }
  return true;
}

// Shape check for the whole descriptor. False leaves out partly filled, and the caller then
// discards it.
bool readCatalog(Node root, ReadCatalog& out) {
  static constexpr std::string_view kNames[] = {"schema", "catalog_scope_id", "catalog_revision",
                                                "health", "skills",           "issues"};
  std::optional<Node> m[6];
  if (!findMembers(root, kNames, m)) return false;
  auto schema = stringOf(m[0]), scopeId = stringOf(m[1]), revision = stringOf(m[2]);
  auto health = readCatalogHealth(*m[3]);
  if (!schema || !scopeId || !revision || !health || !m[4]->isArray() || !m[5]->isArray()) return false;
  out.schema = *schema;
  out.scopeId = *scopeId;
  out.revision = *revision;
  out.health = *health;
  out.skillCount = m[4]->size();
  // Every skill is read, past the limit too: a skill that cannot be read refuses the descriptor
  // before the count is checked.
  return readSkillDescriptors(*m[4], out) && readSkillIssues(*m[5], out);
}

// The kind an issue must carry for its code and reason.
std::uint8_t requiredKind(const ReadIssue& i) {
  switch (static_cast<SkillIssueCode>(i.code)) {
    case SkillIssueCode::sourceConflict: return static_cast<std::uint8_t>(SkillIssueKind::conflict);
    case SkillIssueCode::invalidResource:
      return (i.reason == 7 || i.reason == 8) ? static_cast<std::uint8_t>(SkillIssueKind::unavailable)
                                              : static_cast<std::uint8_t>(SkillIssueKind::invalid);
    default: return static_cast<std::uint8_t>(SkillIssueKind::invalid);
  }
}

// Rules that need values or several fields together. The order decides which error is reported: a
// wrong schema or digest gives InvalidCatalogDescriptor even when there are too many skills as
// well.
std::expected<void, Error> checkCatalog(const ReadCatalog& c) {
  const auto invalid = std::unexpected(Error::InvalidCatalogDescriptor);
  if (c.schema != "sorvik.skill-catalog/v1") return invalid;
  if (!isCatalogDigest(c.scopeId) || !isCatalogDigest(c.revision)) return invalid;
  // Comes before the loops, so the pairwise comparison below runs only over a bounded number of
  // skills.
  if (c.skillCount > kMaxCatalogSkills) return std::unexpected(Error::CatalogResourceLimit);
  // Health and issues must agree both ways: a degraded catalog lists at least one issue, and a
  // healthy one lists none.
  if ((c.health == 1) != !c.issues.empty()) return invalid;
  for (std::size_t k = 0; k < c.skills.size(); ++k) {
    const ReadSkill& s = c.skills[k];
    if (!isCatalogDigest(s.skillId)) return invalid;
    // buildCatalog relies on this equality to store the text once for both fields.
    if (s.policyKey != s.invocationName || !isPolicyKeyToken(s.policyKey)) return invalid;
    if (!isSourceToken(s.providerId) || !isSourceToken(s.sourceInstanceId)) return invalid;
    if (!isCatalogDigest(s.contributionId) || !isCatalogDigest(s.contentRevision)) return invalid;
    if (s.argumentSchema != "sorvik.skill-arguments/v1" || s.maxValues != 64) return invalid;
    if (s.names->size() > kMaxArgumentNames) return invalid;
    std::size_t at = 0;
    for (Node name : s.names->elements()) {
      const std::string_view text = *name.asString();
      if (!isArgumentName(text)) return invalid;
      // Compares with the earlier names of the same skill, so the second of two equal names
      // refuses the descriptor.
      for (std::size_t e = 0; e < at; ++e)
        if (*(*s.names)[e].asString() == text) return invalid;
      ++at;
    }
    // Against every earlier skill, pair by pair: at most 1,024 skills, and no memory taken
    // beyond the reading's own.
    for (std::size_t e = 0; e < k; ++e)
      if (c.skills[e].skillId == s.skillId || c.skills[e].policyKey == s.policyKey) return invalid;
  }
  for (const ReadIssue& i : c.issues) {
    // A reason is required for invalid_resource and forbidden for any other code. It must be
    // tested before requiredKind, which reads the reason.
    if (i.hasReason != (i.code == static_cast<std::uint8_t>(SkillIssueCode::invalidResource))) return invalid;
    if (i.hasKey && !isPolicyKeyToken(i.key)) return invalid;
    if (!isSourceToken(i.providerId) || !isSourceToken(i.sourceInstanceId)) return invalid;
    if (i.kind != requiredKind(i)) return invalid;
  }
  return {};
}

// Copies text into the arena and reports failure through the null data pointer. Empty text counts
// as success.
bool stored(std::string_view& into, CatalogStorage& storage, std::string_view text) {
  into = storeCatalogText(storage, text);
  return into.data() != nullptr;
}

// Expects a catalog that passed checkCatalog and repeats none of its tests. Every view in the
// result points into its own arena, so the document may go away afterwards. The scope id and the
// schema are checked but not kept.
std::expected<SkillCatalogCopy, Error> buildCatalog(const ReadCatalog& c, const StateAllocator& allocator) {
  SkillCatalogCopy out;
  out.storage = makeCatalogStorage(allocator);
  if (out.storage == nullptr) return std::unexpected(Error::OutOfMemory);
  CatalogStorage& st = *out.storage;
  // Releases the whole arena with whatever was filled so far; running out of memory is the only
  // way to fail here.
  auto fail = [&]() {
    freeSkillCatalogCopy(out);
    return std::unexpected(Error::OutOfMemory);
  };
  if (!c.skills.empty()) {
    out.skills = static_cast<SkillEntry*>(storeCatalogBlock(st, sizeof(SkillEntry) * c.skills.size(), alignof(SkillEntry)));
    if (out.skills == nullptr) return fail();
  }
  for (std::size_t k = 0; k < c.skills.size(); ++k) {
    const ReadSkill& s = c.skills[k];
    SkillEntry* e = new (&out.skills[k]) SkillEntry{};
    if (!stored(e->skillId, st, s.skillId) || !stored(e->skillPolicyKey, st, s.policyKey)) return fail();
    // Both views share the same stored bytes, since the two texts were found equal.
    e->invocationName = e->skillPolicyKey;
    if (!stored(e->providerId, st, s.providerId) || !stored(e->sourceInstanceId, st, s.sourceInstanceId) ||
        !stored(e->contributionId, st, s.contributionId) || !stored(e->contentRevision, st, s.contentRevision) ||
        !stored(e->displayName, st, s.displayName) || !stored(e->description, st, s.description))
      return fail();
    const std::size_t n = s.names->size();
    if (n > 0) {
      auto* names = static_cast<std::string_view*>(storeCatalogBlock(st, sizeof(std::string_view) * n, alignof(std::string_view)));
      if (names == nullptr) return fail();
      for (std::size_t a = 0; a < n; ++a)
        if (!stored(names[a], st, *(*s.names)[a].asString())) return fail();
      e->argumentNames = {names, n};
    }
    e->maxValues = s.maxValues;
    e->sourceScope = static_cast<SkillSourceScope>(s.scope);
    // The descriptor carries no such flag; each skill read from one starts enabled.
    e->enabled = true;
  }
  out.skillCount = c.skills.size();
  if (!c.issues.empty()) {
    out.issues = static_cast<SkillIssue*>(storeCatalogBlock(st, sizeof(SkillIssue) * c.issues.size(), alignof(SkillIssue)));
    if (out.issues == nullptr) return fail();
  }
  for (std::size_t k = 0; k < c.issues.size(); ++k) {
    const ReadIssue& i = c.issues[k];
    SkillIssue* e = new (&out.issues[k]) SkillIssue{};
    // Without a key the view stays as default-built, and hasSkillPolicyKey tells readers not to
    // use it.
    if (i.hasKey && !stored(e->skillPolicyKey, st, i.key)) return fail();
    e->hasSkillPolicyKey = i.hasKey;
    if (!stored(e->providerId, st, i.providerId) || !stored(e->sourceInstanceId, st, i.sourceInstanceId)) return fail();
    e->kind = static_cast<SkillIssueKind>(i.kind);
    e->code = static_cast<SkillIssueCode>(i.code);
    e->reason = i.reason;
    e->hasReason = i.hasReason;
    e->sourceScope = static_cast<SkillSourceScope>(i.scope);
  }
  out.issueCount = c.issues.size();
  if (!stored(out.revision, st, c.revision)) return fail();
  out.degraded = c.health == 1;
  return out;
}

}  // namespace

// The result is taken from allocator and the working memory from the scratch allocator, so the two
// may have different lifetimes. Allocation failures anywhere come back as OutOfMemory instead of
// leaving this noexcept function.
std::expected<SkillCatalogCopy, Error> readSkillCatalogDescriptor(std::string_view descriptor,
                                                                 const StateAllocator& allocator,
                                                                 SkillDescriptorChecked onChecked,
                                                                 const StateAllocator* scratchAllocator) noexcept {
  try {
    // The parse and the read keep their values in scratch memory, all given back when they end:
    // blocks of the caller's scratch allocator when one is given, else the heap.
    std::optional<StateMemoryResource> given;
    if (scratchAllocator != nullptr) given.emplace(*scratchAllocator);
    std::pmr::memory_resource* scratch = given ? &*given : std::pmr::new_delete_resource();
    platform::json::Document document = given ? platform::json::Document(scratch) : platform::json::Document();
    auto root = document.parse(descriptor, platform::json::Limits{kMaxDescriptorBytes, 256});
    if (!root) {
      // Keeps a lack of memory apart from bad input, so a sound descriptor is not reported as
      // invalid.
      if (root.error().code == platform::json::ParseErrorCode::OutOfMemory) return std::unexpected(Error::OutOfMemory);
      return std::unexpected(Error::InvalidCatalogDescriptor);
    }
    ReadCatalog read(scratch);
    if (!readCatalog(*root, read)) return std::unexpected(Error::InvalidCatalogDescriptor);
    if (auto ok = checkCatalog(read); !ok) return std::unexpected(ok.error());
    // Everything read lives in the document's own copy of the text from here on.
    if (onChecked.checked != nullptr) onChecked.checked(onChecked.context);
    return buildCatalog(read, allocator);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<SkillCatalogCopy, Error> cloneSkillEntries(const SkillCatalogCopy& from, const StateAllocator& allocator,
                                                        std::uint64_t entryCapacity, std::uint64_t byteCapacity) noexcept {
  // Both limits are tested before anything is allocated. Only skills count against entryCapacity,
  // while byteCapacity covers the issue text too. A value equal to the limit is accepted.
  if (from.skillCount > entryCapacity || skillCatalogTextBytes(from) > byteCapacity) {
    return std::unexpected(Error::ProjectionCapacity);
  }
  SkillCatalogCopy out;
  out.storage = makeCatalogStorage(allocator);
  if (out.storage == nullptr) return std::unexpected(Error::OutOfMemory);
  CatalogStorage& st = *out.storage;
  auto fail = [&]() {
    freeSkillCatalogCopy(out);
    return std::unexpected(Error::OutOfMemory);
  };
  if (from.skillCount > 0) {
    out.skills = static_cast<SkillEntry*>(storeCatalogBlock(st, sizeof(SkillEntry) * from.skillCount, alignof(SkillEntry)));
    if (out.skills == nullptr) return fail();
  }
  for (std::size_t k = 0; k < from.skillCount; ++k) {
    const SkillEntry& s = from.skills[k];
    // The copy brings over the plain fields, such as enabled and maxValues. Its views still point
    // into the source's arena, so each one must be replaced below; a text field added to
    // SkillEntry needs its own line here.
    SkillEntry* e = new (&out.skills[k]) SkillEntry{s};
    if (!stored(e->skillId, st, s.skillId) || !stored(e->skillPolicyKey, st, s.skillPolicyKey) ||
        !stored(e->providerId, st, s.providerId) || !stored(e->sourceInstanceId, st, s.sourceInstanceId) ||
        !stored(e->contributionId, st, s.contributionId) || !stored(e->contentRevision, st, s.contentRevision) ||
        !stored(e->displayName, st, s.displayName) || !stored(e->description, st, s.description))
      return fail();
    e->invocationName = e->skillPolicyKey;
    // Drops the span into the source's memory, which a skill without names would otherwise keep.
    e->argumentNames = {};
    const std::size_t n = s.argumentNames.size();
    if (n > 0) {
      auto* names = static_cast<std::string_view*>(storeCatalogBlock(st, sizeof(std::string_view) * n, alignof(std::string_view)));
      if (names == nullptr) return fail();
      for (std::size_t a = 0; a < n; ++a)
        if (!stored(names[a], st, s.argumentNames[a])) return fail();
      e->argumentNames = {names, n};
    }
  }
  out.skillCount = from.skillCount;
  if (from.issueCount > 0) {
    out.issues = static_cast<SkillIssue*>(storeCatalogBlock(st, sizeof(SkillIssue) * from.issueCount, alignof(SkillIssue)));
    if (out.issues == nullptr) return fail();
  }
  for (std::size_t k = 0; k < from.issueCount; ++k) {
    const SkillIssue& i = from.issues[k];
    SkillIssue* e = new (&out.issues[k]) SkillIssue{i};
    // Cleared for the same reason: an issue without a key must not hold a view into the source.
    e->skillPolicyKey = {};
    if (i.hasSkillPolicyKey && !stored(e->skillPolicyKey, st, i.skillPolicyKey)) return fail();
    if (!stored(e->providerId, st, i.providerId) || !stored(e->sourceInstanceId, st, i.sourceInstanceId)) return fail();
  }
  out.issueCount = from.issueCount;
  if (!stored(out.revision, st, from.revision)) return fail();
  out.degraded = from.degraded;
  out.redacted = from.redacted;
  return out;
}

// Counts text alone, without entry arrays or chunk overhead, so it differs from
// catalogStorageBytes. The invocation name is counted although its bytes are shared: a
// 10-character key adds 20.
std::uint64_t skillCatalogTextBytes(const SkillCatalogCopy& c) noexcept {
  std::uint64_t total = 0;
  // Stops at UINT64_MAX instead of wrapping, so an excessive total cannot turn into a small one
  // and pass the capacity test in cloneSkillEntries.
  auto add = [&](std::uint64_t n) { total = (UINT64_MAX - total < n) ? UINT64_MAX : total + n; };
  add(c.revision.size());
  for (const SkillEntry& e : c.skillSpan()) {
    add(e.skillId.size());
    add(e.skillPolicyKey.size());
    add(e.invocationName.size());
    add(e.providerId.size());
    add(e.sourceInstanceId.size());
    add(e.contributionId.size());
    add(e.contentRevision.size());
    add(e.displayName.size());
    add(e.description.size());
    for (std::string_view n : e.argumentNames) add(n.size());
  }
  for (const SkillIssue& i : c.issueSpan()) {
    add(i.providerId.size());
    add(i.sourceInstanceId.size());
    if (i.hasSkillPolicyKey) add(i.skillPolicyKey.size());
  }
  return total;
}

}  // namespace app::skills
