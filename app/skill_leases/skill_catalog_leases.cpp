/*
 * Turns a checked request into an engine query and the engine's answer into a lease, and takes
 * that lease back later. Control runs from validation and folder checks through admission under
 * the host lock and the unlocked engine call to a second locked step that settles the counters.
 * Acquire and release share the host's in-flight and lease counts, so each admitted call must
 * leave through leaveCatalogCall exactly once. The lease and the catalog copy are separate
 * allocations with separate owners' duties: releasing the lease does not free the copy.
 */
#include "app/skill_leases/skill_catalog_leases.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "app/tasks/runtime/futex_sync.h"
#include "app/tasks/runtime/session_slot.h"
#include "app/tasks/runtime/setup_checks.h"
#include "platform/json/utf8.h"

namespace app::skills {
namespace {

constexpr Error kOk = static_cast<Error>(0);

// One budget shared by every text of a request.
struct TextBudget {
  std::uint64_t left = kCatalogRequestTextBudget;
  // The size test comes before the subtraction because `left` is unsigned and would wrap. It also
  // comes before the content scan, so an oversized text is reported as CatalogResourceLimit even
  // if it is not UTF-8. With 10 bytes left, an 11-byte text is refused and `left` stays 10.
  Error charge(std::string_view text, bool required) {
    if (text.size() > left) return Error::CatalogResourceLimit;
    left -= text.size();
    if (required && text.empty()) return Error::InvalidCatalogQuery;
    if (text.find('\0') != std::string_view::npos || !platform::json::isValidUtf8(text)) {
      return Error::InvalidCatalogQuery;
    }
    return kOk;
  }
};

bool isAbsolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// A personal request sends the home as its root, so its workspaceRoot and workspaceIdText are
// neither checked nor sent. Validation, the query and the lease all go through these two helpers
// and therefore agree on what was sent.
std::string_view sentRoot(const SkillCatalogRequest& r) { return r.hasWorkspace ? r.workspaceRoot : r.homeDirectory; }
std::string_view sentIdText(const SkillCatalogRequest& r) {
  return r.hasWorkspace ? std::string_view(r.workspaceIdText) : std::string_view();
}

// Borrows the text without copying, so the source must outlive the engine call. An empty view may
// still carry a non-null data pointer, hence the explicit null.
AbiText abiText(std::string_view t) {
  return AbiText{t.empty() ? nullptr : reinterpret_cast<const std::uint8_t*>(t.data()), t.size()};
}

// Clearing the buffer after the free makes a second call on it do nothing. queryEngine depends on
// this, because its descriptor can reach this function twice.
void freeBuffer(const DuvadAvazAbi* abi, AbiBuffer& buffer) {
  if (buffer.bytes != nullptr && buffer.length != 0) abi->freeAbiBuffer(&buffer);
  buffer = AbiBuffer{};
}

// Gives an engine catalog back whose result is not kept; the engine's answer changes nothing.
void dropEngineCatalog(const DuvadAvazAbi* abi, DuvadAvazSkillCatalog* catalog) {
  if (catalog == nullptr) return;
  AbiBuffer error{};
  (void)abi->skill->releaseSkillCatalog(catalog, &error);
  freeBuffer(abi, error);
}

// Counts the engine call out again and wakes every waiter; `leaseDelta` moves the lease count in
// the same step. Answers the closing flag as it was then.
bool leaveCatalogCall(SessionHost& host, int leaseDelta) {
  // Both counters change under one lock hold, so no thread taking the lock sees a finished acquire
  // that is neither in flight nor counted as a lease. Reading `closing` in the same hold tells the
  // caller whether the host was already closing when its lease was counted.
  FutexGuard guard(host.io, host.lock);
  --host.inFlight[1];
  if (leaseDelta > 0) ++host.catalogLeases;
  if (leaseDelta < 0) --host.catalogLeases;
  const bool closing = host.closing.load(std::memory_order_acquire) != 0;
  notifyAllWaiters(host.io, host.drainCondition);
  return closing;
}

// The lease and copies of its three texts in one block of the host's allocator; null when the
// block is refused.
std::size_t leaseBlockBytes(std::string_view root, std::string_view home, std::string_view id) {
  // Used for both the allocation and the free, which must name the same size. A root of 5 bytes, a
  // home of 3 and an id of 1 add 9 bytes to the struct.
  return sizeof(SkillCatalogLease) + root.size() + home.size() + id.size();
}

SkillCatalogLease* makeLease(SessionHost& host, DuvadAvazSkillCatalog* catalog, const SkillCatalogRequest& request) {
  const std::string_view root = sentRoot(request);
  const std::string_view home = request.homeDirectory;
  const std::string_view id = sentIdText(request);
  void* block = host.allocator.allocate(leaseBlockBytes(root, home, id), alignof(SkillCatalogLease));
  if (block == nullptr) return nullptr;
  // The texts are plain chars and need no alignment, so they follow the struct directly, without
  // terminators. The views stored in the lease point into its own block and die with it.
  char* at = static_cast<char*>(block) + sizeof(SkillCatalogLease);
  auto place = [&at](std::string_view text) {
    if (text.empty()) return std::string_view();
    std::memcpy(at, text.data(), text.size());
    const std::string_view copy(at, text.size());
    at += text.size();
    return copy;
  };
  const std::string_view rootCopy = place(root);
  const std::string_view homeCopy = place(home);
  const std::string_view idCopy = place(id);
  return new (block) SkillCatalogLease{host.allocator, &host,    host.abi, catalog, host.runtime,
                                       rootCopy,       homeCopy, idCopy,   request.hasWorkspace};
}

void freeLease(SkillCatalogLease* lease) {
  // The allocator and the text sizes live inside the block being freed, so both are taken out
  // before the destructor runs.
  const StateAllocator allocator = lease->allocator;
  const std::size_t bytes = leaseBlockBytes(lease->sentRoot, lease->homeDirectory, lease->sentIdText);
  lease->~SkillCatalogLease();
  allocator.free(lease, bytes, alignof(SkillCatalogLease));
}

// The query's host source records, from the host's allocator and given back with it.
struct SourceRecords {
  const StateAllocator& allocator;
  SkillCatalogSourceV1* records = nullptr;
  // Stays 0 until the allocation has succeeded, and is then the number of records allocated, which
  // the destructor needs to give back the right size.
  std::size_t count = 0;
  ~SourceRecords() {
    if (records != nullptr) allocator.free(records, sizeof(SkillCatalogSourceV1) * count, alignof(SkillCatalogSourceV1));
  }
};

SkillCatalogLeaseResult failed(Error e) {
  SkillCatalogLeaseResult r;
  r.error = e;
  return r;
}

Error statusError(std::uint32_t status) {
  // A status that decodes to a nonzero error becomes CoreCallFailed at once; the switch sees only
  // statuses whose decoded error is 0.
  const DecodedAbiStatus decoded = abiStatusToError(status);
  if (decoded.error != 0) return Error::CoreCallFailed;
  switch (status) {
    case DUVADAVAZ_INVALID_ARGUMENT: return Error::InvalidCatalogQuery;
    case DUVADAVAZ_RESOURCE_LIMIT: return Error::CatalogResourceLimit;
    case DUVADAVAZ_SKILL_CATALOG_INVALID: return Error::SkillCatalogInvalid;
    case 27: return Error::SkillCatalogIncomplete;
    default: return Error::CoreCallFailed;
  }
}

// Steps 4 to 11 of an acquire, between admission and the count: the query, the descriptor and
// the lease. Whatever it returns, nothing of the engine's output stays unreleased.
SkillCatalogLeaseResult queryEngine(SessionHost& host, const SkillCatalogRequest& request) {
  const DuvadAvazAbi* abi = host.abi;
  SourceRecords sources{host.allocator};
  if (!request.roots.empty()) {
    // The product cannot overflow, since validation has already capped the roots at 64.
    sources.records = static_cast<SkillCatalogSourceV1*>(host.allocator.allocate(
        sizeof(SkillCatalogSourceV1) * request.roots.size(), alignof(SkillCatalogSourceV1)));
    if (sources.records == nullptr) return failed(Error::OutOfMemory);
    sources.count = request.roots.size();
  }
  for (std::size_t i = 0; i < sources.count; ++i) {
    const HostSkillSource& root = request.roots[i];
    SkillCatalogSourceV1 s{};
    s.struct_size = SKILL_CATALOG_SOURCE_V1_SIZE;
    // In a personal request the home is sent as the workspace root, so its sources carry the
    // workspace scope although none is flagged workspaceScoped. The user scope appears only when a
    // workspace is present and the root is not its own.
    s.scope_kind = (root.workspaceScoped || !request.hasWorkspace) ? SKILL_SOURCE_SCOPE_WORKSPACE : SKILL_SOURCE_SCOPE_USER;
    s.path = abiText(root.path);
    s.source_id = abiText(root.sourceId);
    sources.records[i] = s;
  }
  // The query points into `request` and `sources`, both of which live until this function returns.
  // Without roots the records pointer is null and the count 0.
  SkillCatalogQueryV1 query{};
  query.struct_size = SKILL_CATALOG_QUERY_V1_SIZE;
  query.workspace_root = abiText(sentRoot(request));
  query.home = abiText(request.homeDirectory);
  query.host_revision_token = abiText(sentIdText(request));
  query.sources = sources.records;
  query.source_count = sources.count;

  DuvadAvazSkillCatalog* catalog = nullptr;
  AbiBuffer descriptor{};
  AbiBuffer error{};
  const AbiStatus status = abi->skill->querySkillCatalog(host.runtime, &query, &catalog, &descriptor, &error);
  // Only the status decides the outcome; the error text is given back unread on success and
  // failure alike.
  freeBuffer(abi, error);
  if (status != DUVADAVAZ_OK) {
    freeBuffer(abi, descriptor);
    // A failing engine call may still have set the handle, so it is given back here too.
    dropEngineCatalog(abi, catalog);
    return failed(statusError(status));
  }
  if (catalog == nullptr) {
    freeBuffer(abi, descriptor);
    return failed(Error::CoreCallFailed);
  }
  Error refusal = kOk;
  // The limit is tested first, so an oversized length is CatalogResourceLimit even with null
  // bytes, while a length of 5 with null bytes is InvalidCatalogDescriptor. A zero length passes
  // on as an empty text for the reader to judge.
  if (descriptor.length > kMaxDescriptorBytes) {
    refusal = Error::CatalogResourceLimit;
  } else if (descriptor.length != 0 && descriptor.bytes == nullptr) {
    refusal = Error::InvalidCatalogDescriptor;
  }
  if (refusal != kOk) {
    freeBuffer(abi, descriptor);
    dropEngineCatalog(abi, catalog);
    return failed(refusal);
  }
  const std::string_view text =
      descriptor.length == 0 ? std::string_view() : std::string_view(reinterpret_cast<const char*>(descriptor.bytes), descriptor.length);
  // The descriptor goes back to the engine as soon as its rules have passed, before the
  // entries are built; a refused one goes back here.
  struct GiveBack {
    const DuvadAvazAbi* abi;
    AbiBuffer* descriptor;
  } giveBack{abi, &descriptor};
  // Once this callback has run, `text` points at returned memory and must not be read again.
  const SkillDescriptorChecked checked{&giveBack, [](void* context) noexcept {
                                         auto& g = *static_cast<GiveBack*>(context);
                                         freeBuffer(g.abi, *g.descriptor);
                                       }};
  auto copy = readSkillCatalogDescriptor(text, host.allocator, checked, &host.allocator);
  // Does nothing if the callback already gave the descriptor back; otherwise this is where a
  // refused one is returned.
  freeBuffer(abi, descriptor);
  if (!copy) {
    dropEngineCatalog(abi, catalog);
    return failed(copy.error());
  }
  // Made last, so a refused block leaves just the copy and the engine catalog to undo.
  SkillCatalogLease* lease = makeLease(host, catalog, request);
  if (lease == nullptr) {
    freeSkillCatalogCopy(*copy);
    dropEngineCatalog(abi, catalog);
    return failed(Error::OutOfMemory);
  }
  SkillCatalogLeaseResult result;
  result.lease = lease;
  result.catalog = *copy;
  return result;
}

}  // namespace

Error validateSkillCatalogRequest(const SkillCatalogRequest& request) noexcept {
  if (request.roots.size() > kMaxCatalogRoots) return Error::CatalogResourceLimit;
  TextBudget budget;
  // In a personal request the home is charged here and again as the sent root: a 10-byte home uses
  // 20 bytes of the budget.
  if (Error e = budget.charge(request.homeDirectory, true); e != kOk) return e;
  if (Error e = budget.charge(sentRoot(request), true); e != kOk) return e;
  if (Error e = budget.charge(sentIdText(request), false); e != kOk) return e;
  if (!isAbsolute(request.homeDirectory) || !isAbsolute(sentRoot(request))) return Error::InvalidCatalogQuery;
  for (const HostSkillSource& root : request.roots) {
    if (Error e = budget.charge(root.path, true); e != kOk) return e;
    if (Error e = budget.charge(root.sourceId, true); e != kOk) return e;
    if (!isAbsolute(root.path)) return Error::InvalidCatalogQuery;
    if (root.workspaceScoped && !request.hasWorkspace) return Error::InvalidCatalogQuery;
  }
  return kOk;
}

SkillCatalogLeaseResult acquireSkillCatalogLease(SessionHost& host, const SkillCatalogRequest& request) noexcept {
  if (Error e = validateSkillCatalogRequest(request); e != kOk) return failed(e);
  if (checkDirectoryPath(host.io, host.allocator, sentRoot(request)) != 0 ||
      checkDirectoryPath(host.io, host.allocator, request.homeDirectory) != 0) {
    return failed(Error::InvalidCatalogQuery);
  }
  for (const HostSkillSource& root : request.roots) {
    if (checkDirectoryPath(host.io, host.allocator, root.path) != 0) return failed(Error::InvalidCatalogQuery);
  }
  {
    // The closing test and the increment share one lock hold, so a call is either refused or
    // already counted when the lock is let go.
    FutexGuard guard(host.io, host.lock);
    if (host.closing.load(std::memory_order_acquire) != 0 || host.runtime == nullptr) {
      return failed(Error::RuntimeShuttingDown);
    }
    ++host.inFlight[1];
  }
  SkillCatalogLeaseResult result = queryEngine(host, request);
  if (!result.ok()) {
    (void)leaveCatalogCall(host, 0);
    return result;
  }
  // The lease is counted even if the host is closing, because the release below refuses when the
  // count is 0. The count then goes up to 1 and back down through the normal path.
  if (leaveCatalogCall(host, 1)) {
    // The host began closing while the engine worked: the lease goes straight back.
    freeSkillCatalogCopy(result.catalog);
    const Error e = releaseSkillCatalogLease(host, result.lease);
    return failed(e != kOk ? e : Error::RuntimeShuttingDown);
  }
  return result;
}

Error releaseSkillCatalogLease(SessionHost& host, SkillCatalogLease* lease) noexcept {
  // Reads the owner from the lease itself, so the pointer must still be live; a lease that has
  // been freed may not be passed again.
  if (lease == nullptr || lease->owner != &host) return Error::CatalogBindingMismatch;
  {
    FutexGuard guard(host.io, host.lock);
    // `closing` is deliberately not a ground for refusal: leases must be able to come back while
    // the host drains.
    if (host.runtime == nullptr || host.catalogLeases == 0) return Error::CatalogBindingMismatch;
    ++host.inFlight[1];
  }
  AbiBuffer error{};
  const AbiStatus status = lease->abi->skill->releaseSkillCatalog(lease->catalog, &error);
  freeBuffer(lease->abi, error);
  // The lease is freed whatever the engine answered, so a caller must not retry after
  // CatalogReleaseFailed. It happens before the counts drop, because a drain woken by them may be
  // followed by the host's destruction.
  freeLease(lease);
  const Error result = status != DUVADAVAZ_OK ? Error::CatalogReleaseFailed : kOk;
  (void)leaveCatalogCall(host, -1);
  return result;
}

void releaseCatalogLeaseOrAbort(SessionHost& host, SkillCatalogLease* lease) noexcept {
  // Every nonzero result is fatal, including the mismatch given for a null lease.
  if (releaseSkillCatalogLease(host, lease) == kOk) return;
  std::fputs("Agent rejected a Product Skill catalog lease\n", stderr);
  // abort need not flush stdio streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

namespace {
SkillCatalogLeaseResult providerAcquire(void* context, const SkillCatalogRequest& request) noexcept {
  return acquireSkillCatalogLease(*static_cast<SessionHost*>(context), request);
}
void providerRelease(void* context, SkillCatalogLease* lease) noexcept {
  releaseCatalogLeaseOrAbort(*static_cast<SessionHost*>(context), lease);
}
}  // namespace

// The provider holds a bare pointer to the host, which must outlive it; both callbacks cast that
// context back to SessionHost.
SkillCatalogLeaseProvider sessionHostLeaseProvider(SessionHost& host) noexcept {
  return SkillCatalogLeaseProvider{&host, &providerAcquire, &providerRelease};
}

// The value can be outdated once the lock is dropped. A lease being released still counts until
// its engine call has ended.
std::uint64_t outstandingCatalogLeases(SessionHost& host) noexcept {
  FutexGuard guard(host.io, host.lock);
  return host.catalogLeases;
}

}  // namespace app::skills
