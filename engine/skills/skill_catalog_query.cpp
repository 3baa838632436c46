// Divisions: the workspace layout; the scope id and the source list; the catalog build; the
// host's query and release.
#include "engine/skills/skill_catalog_query.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory_resource>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "engine/skills/skill_scan.h"
#include "engine/support/file_io.h"
#include "engine/support/text.h"
#include "engine/tools/core/tool_paths.h"
#include "platform/crypto/hmac_sha256.h"

namespace engine::skills {
namespace {

// This text and the ABI revision are the first two inputs of each scope id, so changing either
// gives every workspace a new id.
constexpr std::string_view kScopeIdDomain = "sorvik.duvadavaz.skill-catalog.scope/v1";
constexpr std::string_view kAbiRevision = "sorvik-duvadavaz/abi-v1/revision-5";
constexpr std::size_t kMaxSourceIdBytes = 128;

// Looks at the first character alone; "/a/../b" counts as absolute and is left for canonicalPath
// to resolve.
bool isAbsolute(std::string_view path) noexcept { return !path.empty() && path.front() == '/'; }

// "a" + "b" with one "/" at the seam; empty parts are skipped.
std::string joinPath(std::string_view a, std::string_view b) {
  // These two returns also make back() and front() below valid, since neither part is empty after
  // them. "/w/" with ".agents" and "/w" with "/.agents" both give "/w/.agents".
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  const bool aEnds = out.back() == '/';
  const bool bStarts = b.front() == '/';
  if (aEnds && bStarts) {
    b.remove_prefix(1);
  } else if (!aEnds && !bStarts) {
    out.push_back('/');
  }
  out.append(b);
  return out;
}

// The absolute form of `path`, or none when it is too long or cannot be formed.
std::optional<std::string> canonicalPath(std::string_view path) {
  // The limit is applied twice, to the text as given and to the resolved form, which may have
  // another length. The first accepts a length equal to its bound, the second refuses one equal to
  // the buffer size.
  if (path.size() > kMaxWorkspacePathBytes) return std::nullopt;
  std::optional<std::string> absolute = tools::absolutePath(path);
  if (!absolute || absolute->size() >= kWorkspacePathBufferBytes) return std::nullopt;
  return absolute;
}

// Only the workspace root and the additional directories are brought to canonical form; home and
// state root are checked for a leading slash and kept as given. A caller that needs a canonical
// home has to pass it as the root, as resolveWorkspaceLayout does.
std::expected<WorkspaceLayout, Error> buildLayout(const WorkspaceLayoutOptions& options) {
  WorkspaceLayout layout;
  // Keeps the two low bits, so 5 becomes 1 and 4 becomes 0. The first flag below is derived from
  // the masked value, not from the option.
  layout.mode = static_cast<std::uint8_t>(options.mode & 0x3);
  layout.flags = {layout.mode == 1, true, false, true};
  if (!isAbsolute(options.workspaceRoot)) return std::unexpected(Error::InvalidWorkspaceRoot);
  std::optional<std::string> root = canonicalPath(options.workspaceRoot);
  if (!root) return std::unexpected(Error::InvalidWorkspaceRoot);
  layout.workspaceRoot = std::move(*root);

  // An empty home falls back to the root in its canonical form, so the root has to be settled
  // first.
  if (options.home.empty()) {
    layout.home = layout.workspaceRoot;
  } else if (!isAbsolute(options.home)) {
    return std::unexpected(Error::InvalidWorkspaceHome);
  } else {
    layout.home = options.home;
  }

  // The default lies under the home chosen just above, so this step must follow it: a home of "/h"
  // gives "/h/.quarniks".
  if (options.stateRoot.empty()) {
    layout.stateRoot = joinPath(layout.home, ".quarniks");
  } else if (!isAbsolute(options.stateRoot)) {
    return std::unexpected(Error::InvalidWorkspaceStateRoot);
  } else {
    layout.stateRoot = options.stateRoot;
  }

  for (std::string_view dir : options.additionalDirectories) {
    if (!isAbsolute(dir)) return std::unexpected(Error::InvalidAdditionalDirectory);
    std::optional<std::string> canonical = canonicalPath(dir);
    if (!canonical) return std::unexpected(Error::InvalidAdditionalDirectory);
    // The directory must be openable at this moment; a missing one fails the whole layout instead
    // of being dropped.
    if (!support::openDirIterator(canonical->c_str()).valid()) return std::unexpected(Error::InvalidAdditionalDirectory);
    // The root and repeated directories are skipped without an error, compared in canonical form.
    // With the root "/w", the list "/a", "/w", "/a" leaves just "/a", and the first occurrence
    // keeps its place.
    if (*canonical == layout.workspaceRoot) continue;
    bool seen = false;
    for (const std::string& kept : layout.additionalDirectories) seen = seen || kept == *canonical;
    if (!seen) layout.additionalDirectories.push_back(std::move(*canonical));
  }
  return layout;
}

// The length in front marks where each field ends. Without it, the fields "ab" and "c" would feed
// the same bytes to the MAC as "a" and "bc".
void appendLengthPrefixed(platform::crypto::HmacSha256& mac, std::string_view text) {
  std::array<std::uint8_t, 8> length{};
  const std::uint64_t n = text.size();
  // Most significant byte first, whatever the machine's own order: a length of 300 gives six zero
  // bytes, then 0x01 and 0x2C.
  for (std::size_t i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
  mac.update(length);
  mac.update(text);
}

// ---------------------------------------------------------------------------------------------
// The host's record

std::string_view textOf(const AbiText& t) noexcept {
  // A zero length gives an empty view without looking at the pointer, which may then be null. The
  // view borrows the host's memory and is valid no longer than that is.
  return t.length == 0 ? std::string_view() : std::string_view(reinterpret_cast<const char*>(t.bytes), t.length);
}

// Adds to the running sum of the query's texts; false past 4 MiB or on overflow.
bool addToTotal(std::uint64_t& total, std::uint64_t length) noexcept {
  // Compared by subtraction, since the sum itself could wrap around to a small number and pass the
  // limit.
  if (length > std::numeric_limits<std::uint64_t>::max() - total) return false;
  total += length;
  return total <= kQueryMaxTotalTextBytes;
}

// A non-zero length with a null pointer is InvalidArgument, bytes that are not UTF-8 InvalidUtf8.
std::optional<Error> checkText(const AbiText& t) noexcept {
  // The pointer has to be tested before textOf builds a view that the UTF-8 check reads.
  if (t.length != 0 && t.bytes == nullptr) return Error::InvalidArgument;
  if (!support::isValidUtf8(textOf(t))) return Error::InvalidUtf8;
  return std::nullopt;
}

// Checks one host record and gives back its own copy of the id and the canonical path. total is
// shared with the query's other texts and earlier records, so the limit applies to all of them
// together.
std::expected<ValidatedHostSource, Error> validateHostSource(const SkillCatalogSourceV1& record, std::uint64_t& total) {
  // The size is compared first, so with a different size the reserved fields and the scope are not
  // read.
  if (record.struct_size != SKILL_CATALOG_SOURCE_V1_SIZE || record.reserved[0] != 0 || record.reserved[1] != 0 ||
      record.reserved[2] != 0 ||
      (record.scope_kind != SKILL_SOURCE_SCOPE_USER && record.scope_kind != SKILL_SOURCE_SCOPE_WORKSPACE)) {
    return std::unexpected(Error::InvalidArgument);
  }
  // Lengths are judged before any text byte is read, which bounds the work done on a record.
  if (record.path.length > kQueryMaxTextBytes || record.source_id.length > kQueryMaxTextBytes ||
      !addToTotal(total, record.path.length) || !addToTotal(total, record.source_id.length)) {
    return std::unexpected(Error::ResourceLimit);
  }
  // Both pointers are tested before either text is decoded, so a null id is reported as
  // InvalidArgument even when the path is also invalid UTF-8.
  for (const AbiText* t : {&record.path, &record.source_id}) {
    if (t->length != 0 && t->bytes == nullptr) return std::unexpected(Error::InvalidArgument);
  }
  for (const AbiText* t : {&record.path, &record.source_id}) {
    if (!support::isValidUtf8(textOf(*t))) return std::unexpected(Error::InvalidUtf8);
  }
  const std::string_view path = textOf(record.path);
  const std::string_view id = textOf(record.source_id);
  if (path.empty() || !isValidSourceId(id)) return std::unexpected(Error::InvalidArgument);
  // The path serves as root and home alike; only the resolved root is used. Its canonical form is
  // what later lets listSkillSources find duplicates by comparing text.
  auto resolved = resolveWorkspaceLayout(path, path);
  if (!resolved) {
    // Reasons specific to a workspace are folded into InvalidArgument, because here the path is a
    // field of the host's record; running out of memory stays distinct.
    return std::unexpected(resolved.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::InvalidArgument);
  }
  return ValidatedHostSource{.path = std::move(resolved->workspaceRoot),
                             .id = std::string(id),
                             .scope = record.scope_kind == SKILL_SOURCE_SCOPE_USER ? SkillScope::User
                                                                                   : SkillScope::Workspace};
}

// The outcome holds a view of the text, so callers must pass something that outlives it; the calls
// here pass string literals.
SkillCallOutcome fixed(std::uint32_t status, std::string_view text) noexcept { return {status, std::nullopt, text}; }
SkillCallOutcome failed(std::uint32_t status, Error error) noexcept { return {status, error, {}}; }

std::uint32_t hostSourceStatus(Error e) noexcept {
  if (e == Error::OutOfMemory) return 2;
  if (e == Error::ResourceLimit) return 10;
  return 1;
}

// Turns a build error into the host's status number. An error without a case of its own falls to
// 7, so a new Error value needs a case here if the host is to tell it apart.
std::uint32_t buildStatus(Error e) noexcept {
  switch (e) {
    case Error::OutOfMemory: return 2;
    case Error::ResourceLimit: return 10;
    case Error::RuntimeUnavailable: return 6;
    case Error::RuntimeBusy: return 3;
    case Error::InvalidWorkspace:
    case Error::InvalidSource: return 1;
    case Error::CatalogInvalid:
    case Error::InvalidScopeId: return 11;
    case Error::CatalogIncomplete: return 27;
    default: return 7;
  }
}

// Shared by query and release for the case where the runtime guard is refused before any work has
// been done.
std::uint32_t admissionStatus(Error e) noexcept {
  return e == Error::RuntimeUnavailable ? 6 : e == Error::ResourceLimit ? 10 : 7;
}

// Null parts are skipped, so this can undo a build that stopped at any stage. The objects must
// have come from this registry's catalogMemory, as they are returned to it.
void freeCatalogAndHandle(SkillCatalogRegistry& registry, SkillCatalog* catalog, SkillCatalogHandle* handle,
                          SkillCatalogBox* box) noexcept {
  std::pmr::polymorphic_allocator<> memory(registry.catalogMemory);
  if (box != nullptr) memory.delete_object(box);
  if (handle != nullptr) memory.delete_object(handle);
  if (catalog != nullptr) memory.delete_object(catalog);
}

// Goes from cheap checks to costly work: arguments, texts, host sources, the build, then the
// copies for the host. The two outputs are set at the very end, so an earlier return leaves them
// as querySkillCatalog cleared them.
SkillCallOutcome runQuery(SkillCatalogRegistry& runtime, const SkillCatalogQueryV1* query, SkillCatalogBox** outCatalog,
                          AbiBuffer* outDescriptorJson, SkillFileSystem& fs) {
  if (query == nullptr) return fixed(1, "SkillCatalogQueryV1 is required");
  if (outCatalog == nullptr) return fixed(1, "out_catalog is required");
  if (outDescriptorJson == nullptr) return fixed(1, "out_descriptor_json is required");
  if (query->struct_size != SKILL_CATALOG_QUERY_V1_SIZE || query->reserved0 != 0 || query->reserved1 != 0) {
    return fixed(1, "invalid SkillCatalogQueryV1");
  }
  const AbiText* texts[] = {&query->workspace_root, &query->home, &query->host_revision_token};
  std::uint64_t total = 0;
  for (const AbiText* t : texts) {
    // All three lengths pass before the next loop reads a single byte, so an excessive length is
    // reported ahead of a null pointer or invalid UTF-8.
    if (t->length > kQueryMaxTextBytes || !addToTotal(total, t->length)) return failed(10, Error::ResourceLimit);
  }
  for (const AbiText* t : texts) {
    if (std::optional<Error> bad = checkText(*t)) return failed(1, *bad);
  }
  if (query->workspace_root.length == 0) return fixed(1, "workspace_root is required");

  // The count is bounded before it is used for the reservation and the loop.
  if (query->source_count > kQueryMaxHostSources) return failed(10, Error::ResourceLimit);
  if (query->source_count != 0 && query->sources == nullptr) return failed(1, Error::InvalidArgument);
  std::vector<ValidatedHostSource> hostSources;
  hostSources.reserve(query->source_count);
  for (std::uint64_t i = 0; i < query->source_count; ++i) {
    // total carries on from the three query texts and is not reset between sources.
    auto source = validateHostSource(query->sources[i], total);
    if (!source) return failed(hostSourceStatus(source.error()), source.error());
    hostSources.push_back(std::move(*source));
  }

  auto roots = resolveWorkspaceLayout(textOf(query->workspace_root), textOf(query->home));
  if (!roots) return failed(roots.error() == Error::OutOfMemory ? 2 : 1, roots.error());

  // On success the handle comes with one reference, which from here on must end up in the box or
  // be released.
  auto handle = buildSkillCatalog(runtime, fs, *roots, textOf(query->host_revision_token), hostSources);
  if (!handle) return failed(buildStatus(handle.error()), handle.error());

  const std::string& document = (*handle)->catalog->document;
  // malloc(0) may return null, which would look like a failed allocation, so an empty document
  // still asks for one byte.
  auto* copy = static_cast<std::uint8_t*>(std::malloc(document.empty() ? 1 : document.size()));
  SkillCatalogBox* box = nullptr;
  if (copy != nullptr) {
    // Caught here and not left to querySkillCatalog, because an exception leaving this function
    // would lose both the copy and the handle's reference.
    try {
      box = std::pmr::polymorphic_allocator<>(runtime.catalogMemory).new_object<SkillCatalogBox>();
    } catch (const std::bad_alloc&) {
      box = nullptr;
    }
  }
  if (copy == nullptr || box == nullptr) {
    // Either allocation may have succeeded; free accepts null, so the copy needs no test.
    // Releasing the reference undoes the build's hold on the catalog.
    std::free(copy);
    releaseSkillCatalogRef(runtime, *handle);
    return fixed(2, "allocating Skill catalog descriptor failed");
  }
  std::memcpy(copy, document.data(), document.size());
  // The box takes over the reference from the build, so it is not released on this path. No step
  // from here on can fail.
  box->handle = *handle;
  *outDescriptorJson = AbiBuffer{copy, document.size()};
  *outCatalog = box;
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The workspace layout

std::expected<WorkspaceLayout, Error> initWorkspaceLayout(const WorkspaceLayoutOptions& options) {
  try {
    return buildLayout(options);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// Runs initWorkspaceLayout twice, once for the root and once for the home passed as if it were a
// root, because that is the field which comes back canonical. An empty home means the root, so
// both results are then equal.
std::expected<ResolvedWorkspaceRoots, Error> resolveWorkspaceLayout(std::string_view root, std::string_view home) {
  auto asWorkspaceError = [](Error e) { return std::unexpected(e == Error::OutOfMemory ? e : Error::InvalidWorkspace); };
  auto rootLayout = initWorkspaceLayout({.workspaceRoot = root, .home = root, .stateRoot = {}, .additionalDirectories = {}, .mode = 0});
  if (!rootLayout) return asWorkspaceError(rootLayout.error());
  const std::string_view homeText = home.empty() ? root : home;
  auto homeLayout = initWorkspaceLayout(
      {.workspaceRoot = homeText, .home = homeText, .stateRoot = {}, .additionalDirectories = {}, .mode = 0});
  if (!homeLayout) return asWorkspaceError(homeLayout.error());
  return ResolvedWorkspaceRoots{.workspaceRoot = std::move(rootLayout->workspaceRoot),
                                .home = std::move(homeLayout->workspaceRoot)};
}

// ---------------------------------------------------------------------------------------------
// The scope id and the source list

std::string computeCatalogScopeId(const SkillCatalogRegistry& registry, const ResolvedWorkspaceRoots& roots) {
  // Keyed with the registry's own scopeKey, so the same roots under another key give a different
  // id. The order of the fields is part of the id as well.
  platform::crypto::HmacSha256 mac(registry.scopeKey);
  for (std::string_view field : {kScopeIdDomain, kAbiRevision, std::string_view(roots.workspaceRoot),
                                 std::string_view(roots.home)}) {
    appendLengthPrefixed(mac, field);
  }
  return platform::crypto::toHex(mac.digest());
}

bool isValidSourceId(std::string_view id) noexcept {
  if (id.empty() || id.size() > kMaxSourceIdBytes) return false;
  // Compares explicit ASCII ranges, so the result does not depend on the locale and non-ASCII
  // bytes are refused. "team.a" passes, "team/a" does not; an id of 128 bytes is accepted and one
  // of 129 is not.
  for (char c : id) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '-' && c != '.' && c != '_' && c != ':') return false;
  }
  return true;
}

// Lists the home's skills, then the workspace's, then the host's sources in the order given.
std::expected<std::vector<SkillSourceDescriptor>, Error> listSkillSources(
    const ResolvedWorkspaceRoots& roots, std::span<const ValidatedHostSource> hostSources) {
  try {
    std::vector<SkillSourceDescriptor> list;
    auto add = [&](std::string root, std::string_view instance, SkillScope scope) {
      SkillSourceDescriptor d;
      d.rootDirectory = std::move(root);
      d.providerId = std::string(kDirectoryProviderId);
      d.sourceInstanceId = std::string(instance);
      // The rank is the enum value of the scope, so renumbering SkillScope would change the ranks.
      d.rank = static_cast<std::uint32_t>(scope);
      d.scope = scope;
      list.push_back(std::move(d));
    };
    // When home and workspace are the same directory, its skills folder is listed once, with
    // workspace scope; adding it twice would scan the same files under two scopes.
    if (roots.home != roots.workspaceRoot) {
      add(joinPath(joinPath(roots.home, ".agents"), "skills"), kUserSourceInstanceId, SkillScope::User);
    }
    add(joinPath(joinPath(roots.workspaceRoot, ".agents"), "skills"), kWorkspaceSourceInstanceId,
        SkillScope::Workspace);
    for (const ValidatedHostSource& source : hostSources) {
      if (!isAbsolute(source.path) || !isValidSourceId(source.id)) return std::unexpected(Error::InvalidSource);
      // The list already holds the built-in sources, so a host source can repeat neither their
      // directory or instance id nor those of an earlier host source. The match is by exact text,
      // which is why the paths have to be canonical. One conflict refuses the whole list.
      for (const SkillSourceDescriptor& earlier : list) {
        if (earlier.rootDirectory == source.path || earlier.sourceInstanceId == source.id) {
          return std::unexpected(Error::InvalidSource);
        }
      }
      add(source.path, source.id, source.scope);
    }
    return list;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// ---------------------------------------------------------------------------------------------
// The catalog build

std::expected<SkillCatalogHandle*, Error> buildSkillCatalog(SkillCatalogRegistry& registry, SkillFileSystem& fs,
                                                            const ResolvedWorkspaceRoots& roots,
                                                            std::string_view hostRevisionToken,
                                                            std::span<const ValidatedHostSource> hostSources) {
  auto hold = acquireRuntimeGuard(registry.admission);  // held for the whole build
  if (!hold) return std::unexpected(hold.error());
  // Done before the build lock is taken, so a bad source list fails without waiting for another
  // build.
  auto sources = listSkillSources(roots, hostSources);
  if (!sources) return std::unexpected(sources.error());

  // One build at a time for each registry; the lock stays held through the scan and the
  // accounting.
  std::lock_guard build(registry.buildLock);
  // Declared outside the try block so that the handler can free whatever was allocated: if
  // creating the handle throws, the catalog already exists.
  SkillCatalog* catalog = nullptr;
  SkillCatalogHandle* handle = nullptr;
  try {
    const std::string scopeId = computeCatalogScopeId(registry, roots);
    auto scanned = scanSkillSources(fs, scopeId, hostRevisionToken, *sources);
    if (!scanned) return std::unexpected(scanned.error());
    std::pmr::polymorphic_allocator<> memory(registry.catalogMemory);
    catalog = memory.new_object<SkillCatalog>(std::move(*scanned));
    handle = memory.new_object<SkillCatalogHandle>();
  } catch (const std::bad_alloc&) {
    freeCatalogAndHandle(registry, catalog, handle, nullptr);
    return std::unexpected(Error::OutOfMemory);
  }

  const std::uint64_t size = catalogByteSize(*catalog);
  std::optional<Error> refused;
  {
    // The closing test, the budget test and the charge happen under one lock; apart, two callers
    // could both find the same free bytes and charge them twice.
    std::lock_guard lock(registry.admission.lock);
    // Asked again because closing may have begun during the scan, after the guard was acquired.
    if (registry.admission.closingLocked()) {
      refused = Error::RuntimeUnavailable;
    } else if (size > std::numeric_limits<std::uint64_t>::max() - kCatalogHandleChargeBytes ||
               size + kCatalogHandleChargeBytes > registry.byteBudget ||
               registry.chargedBytes > registry.byteBudget - (size + kCatalogHandleChargeBytes) ||
               registry.referenceTotal == std::numeric_limits<std::uint64_t>::max()) {
      // The order of the tests matters: the first keeps size plus handle charge from overflowing,
      // and the second keeps the subtraction in the third from wrapping. With a budget of 1000 and
      // 700 charged, a catalog costing 400 in all is refused, since 700 exceeds 1000 - 400; one
      // costing 300 just fits.
      refused = Error::ResourceLimit;
    } else {
      *handle = SkillCatalogHandle{.owner = &registry,
                                   .catalog = catalog,
                                   .references = 1,
                                   .chargedBytes = size + kCatalogHandleChargeBytes};
      // Cannot wrap, since a total already at the maximum was refused above.
      ++registry.referenceTotal;
      registry.chargedBytes += handle->chargedBytes;
    }
  }
  // The objects are freed after the admission lock has been given up, so deallocation does not
  // hold up others waiting for it.
  if (refused) {
    freeCatalogAndHandle(registry, catalog, handle, nullptr);
    return std::unexpected(*refused);
  }
  return handle;
}

// ---------------------------------------------------------------------------------------------
// The host's query and release

SkillCallOutcome querySkillCatalog(SkillCatalogRegistry* runtime, const SkillCatalogQueryV1* query,
                                   SkillCatalogBox** outCatalog, AbiBuffer* outDescriptorJson,
                                   SkillFileSystem& fs) noexcept {
  // Both outputs are cleared before the first return, so the host finds null and zero after any
  // failure, whichever argument caused it.
  if (outCatalog != nullptr) *outCatalog = nullptr;
  if (outDescriptorJson != nullptr) *outDescriptorJson = AbiBuffer{nullptr, 0};
  if (runtime == nullptr) return fixed(1, "runtime is required");
  // Held until runQuery has returned. The hold inside buildSkillCatalog ends with the build, while
  // this one also covers the copying and the box.
  auto guard = acquireRuntimeGuard(runtime->admission);
  if (!guard) return failed(admissionStatus(guard.error()), guard.error());
  try {
    return runQuery(*runtime, query, outCatalog, outDescriptorJson, fs);
  } catch (const std::bad_alloc&) {
    // Catches allocations outside the build, such as the vector of host sources; this function is
    // noexcept, so an escaping exception would end the process.
    return failed(2, Error::OutOfMemory);
  }
}

SkillCallOutcome releaseSkillCatalog(SkillCatalogBox* box) noexcept {
  if (box == nullptr || box->handle == nullptr) return fixed(1, "Skill catalog is required");
  SkillCatalogRegistry& registry = *box->handle->owner;
  auto guard = acquireRuntimeGuard(registry.admission);
  // On this path the box and its reference are untouched.
  if (!guard) return failed(admissionStatus(guard.error()), guard.error());
  // Read out before the box is deleted, because the handle is still needed to release its
  // reference. After a successful release the host's box pointer is no longer valid.
  SkillCatalogHandle* handle = box->handle;
  std::pmr::polymorphic_allocator<>(registry.catalogMemory).delete_object(box);
  releaseSkillCatalogRef(registry, handle);
  return {};
}

}  // namespace engine::skills
