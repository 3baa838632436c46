// Divisions: results and words; the jobs' records; the rebind job; the connection test; the
// attempt and its worker; the step; the commands; stop.
#include "app/mcp/mcp_authorization.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include "app/mcp/mcp_authorization_callbacks.h"
#include "app/mcp/mcp_catalog.h"
#include "app/mcp/mcp_classification.h"
#include "app/mcp/mcp_credentials.h"
#include "app/mcp/mcp_oauth_transitions.h"
#include "app/mcp/mcp_oauth_worker.h"
#include "app/oauth/authorization_url.h"
#include "app/oauth/bearer.h"
#include "app/oauth/exchange_guard.h"
#include "app/oauth/loopback_listener.h"
#include "app/oauth/oauth_urls.h"
#include "platform/thread/thread_name.h"

namespace app::mcp {

// ---- results and words ------------------------------------------------------------------------

std::string_view mcpAuthorizationResultWord(McpAuthorizationResult result) noexcept {
  static constexpr std::string_view kWords[] = {"saved",         "saved_recovery_required", "stale_generation",
                                                "rejected",      "indeterminate",           "cancelled",
                                                "capability_unavailable", "capability_unavailable"};
  return kWords[result & 7];
}

McpAuthorizationResult toAuthorizationResult(McpMutationOutcome outcome) noexcept {
  switch (outcome) {
    case McpMutationOutcome::saved: return 0;
    case McpMutationOutcome::savedRecoveryRequired: return 1;
    case McpMutationOutcome::staleGeneration: return 2;
    case McpMutationOutcome::indeterminate: return 4;
    case McpMutationOutcome::unchanged:
    case McpMutationOutcome::rejected: return 3;
  }
  return 3;
}

// ---- the jobs' records ------------------------------------------------------------------------

// Made from the runtime's allocator with its server id (what the job's binding owns excepted).
struct McpConnectionTest {
  explicit McpConnectionTest(const StateAllocator& allocator) noexcept : memory(allocator) {}

  StateMemoryResource memory;  // first: the server id lives in it
  McpHostCallbacks host;
  McpTestRuntimeOpener opener;
  McpTestRuntimeHost testHost;
  std::pmr::string serverId{&memory};
  McpRuntimeJob job;  // the binding applied to the test's own MCP Runtime
  platform::RecordThread thread;
  bool attached = false;
  std::uint32_t toolCount = 0;
  std::uint32_t issueCount = 0;
  bool failed = true;
  McpServerFailureView failure;  // a failed test: why
  std::atomic<std::uint8_t> done{0};
};

namespace {

std::expected<McpFetchAnswer, Error> fetchCatalog(void* runtime) noexcept {
  return fetchMcpCatalog(*static_cast<McpRuntimeState*>(runtime));
}

std::expected<McpSelection*, Error> deriveSelection(void* runtime, const McpCatalogResult& result,
                                                    std::span<const McpServerRequest> requests) noexcept {
  return selectMcpTools(*static_cast<McpRuntimeState*>(runtime), result, requests);
}

}  // namespace

McpCatalogOperations mcpCatalogOperationsFor(McpRuntimeState* runtime) noexcept {
  return {runtime, fetchCatalog, deriveSelection};
}

McpAuthorizationRuntime::McpAuthorizationRuntime() = default;

McpAuthorizationRuntime::~McpAuthorizationRuntime() {
  stopMcpAuthorizationRuntime(*this);
  for (McpSecretLease* lease : leases) releaseSecretLease(lease);
  leases.clear();
  for (McpSecretLease* lease : demandLeases) releaseSecretLease(lease);
  demandLeases.clear();
}

namespace {

constexpr std::uint64_t kAllOnes = std::numeric_limits<std::uint64_t>::max();

bool busy(const McpAuthorizationRuntime& r) noexcept {
  return r.stopping || r.currentAttempt != nullptr || r.connectionTest != nullptr || r.rebindJob != nullptr;
}

void wakeOwner(void* context) noexcept {
  const McpHostCallbacks& host = *static_cast<const McpHostCallbacks*>(context);
  if (host.wakeMainLoop != nullptr) host.wakeMainLoop(host.hostContext);
}

// ---- the rebind job ---------------------------------------------------------------------------

// The configuration of the registry text as the MCP Runtime would run it. nothingUsable: a
// summary without a document (code 3); cannotRun: a binding that failed its checks (code 2).
struct BuiltConfiguration {
  McpConnectionSummary summary;
  McpProofSet proofs;
  McpRuntimeBinding binding;
  std::optional<Error> error;
  std::uint8_t code = 0;
};

void releaseBuilt(BuiltConfiguration& b) noexcept;

// A byte buffer from the runtime's allocator, given back when it goes; empty when refused.
class RuntimeBuffer {
 public:
  RuntimeBuffer(const StateAllocator* allocator, std::size_t size) noexcept
      : allocator_(allocator),
        size_(size),
        bytes_(allocator != nullptr ? static_cast<char*>(allocator->allocate(size, 1)) : nullptr) {}
  RuntimeBuffer(const RuntimeBuffer&) = delete;
  RuntimeBuffer& operator=(const RuntimeBuffer&) = delete;
  ~RuntimeBuffer() {
    if (bytes_ != nullptr) allocator_->free(bytes_, size_, 1);
  }
  [[nodiscard]] bool refused() const noexcept { return bytes_ == nullptr; }
  [[nodiscard]] std::span<char> bytes() const noexcept { return {bytes_, size_}; }

 private:
  const StateAllocator* allocator_;
  std::size_t size_;
  char* bytes_;
};

// The registry text and the connection summary are written into buffers of these sizes.
constexpr std::size_t kRegistryTextCapacity = 262'144;
constexpr std::size_t kSummaryCapacity = 1'576'960;

BuiltConfiguration buildConfiguration(McpAuthorizationRuntime& r, std::string_view text,
                                      std::optional<std::string_view> onlyServer, bool& foundOnly,
                                      std::uint8_t& onlyState) {
  BuiltConfiguration out;
  try {
    auto summary = summarizeMcpConnections(text, true, false, mcpCredentialReaderFor(r.credentialStore), *r.allocator);
    if (!summary) {
      out.error = summary.error();
      return out;
    }
    out.summary = std::move(*summary);
    if (!out.summary.documentPresent) {
      out.code = 3;
      return out;
    }
    if (onlyServer) {
      foundOnly = false;
      for (std::size_t i = 0; i < out.summary.document.servers.size(); ++i) {
        if (out.summary.document.servers[i].id == *onlyServer) {
          foundOnly = true;
          onlyState = out.summary.states[i].state;
        } else {
          out.summary.states[i].state = static_cast<std::uint8_t>(McpConnectionStateKind::Disabled);
        }
      }
      if (!foundOnly || onlyState != 0) return out;
    }
    auto proofs = buildMcpAbsenceProofs(out.summary);
    if (!proofs) {
      out.error = proofs.error();
      return out;
    }
    out.proofs = std::move(*proofs);
    out.binding = buildMcpRuntimeConfig(r.config.io, out.summary, r.config.inherited, *r.allocator);
    if (out.binding.failed) {
      if (out.binding.error == Error::OutOfMemory) {
        out.error = Error::OutOfMemory;
      } else {
        out.code = 2;
      }
      return out;
    }
    // The transports, connectors and leases hold their own copies now: the summary that travels on
    // (and stays with the coordinator) keeps no secret.
    wipeResolvedCredentials(out.summary);
    return out;
  } catch (const std::bad_alloc&) {
    // What was built so far goes; the caller answers OutOfMemory.
    releaseBuilt(out);
    BuiltConfiguration failed;
    failed.error = Error::OutOfMemory;
    return failed;
  }
}

void releaseBuilt(BuiltConfiguration& b) noexcept {
  releaseMcpRuntimeBinding(b.binding);
  releaseMcpConnectionSummary(b.summary);
  releaseMcpServerEntries(b.proofs);
}

// Room in the demand list for every lease a job may give up when it is collected: the leases
// of the binding that runs (replaced by the job's) or those of the job's own binding, at most
// one per server. Taken when the job is about to start (its configuration built), so that
// collecting it takes no block.
bool reserveDemandRoom(McpAuthorizationRuntime& r) noexcept {
  return reserveLeaseRoom(r.demandLeases, std::max(r.leases.size(), kMcpAdapterMaxServers), *r.allocator);
}

// Lets go of leases no binding runs any more; one whose connection left a reauthorization
// demand moves to the demand list instead (its reference with it). True when one moved. The
// job's start reserved the room; a demand that still finds none (more leases than servers)
// is dropped with its lease rather than take a block here.
bool letGoOfLeases(McpAuthorizationRuntime& r, McpSecretLeaseList& leases) noexcept {
  bool kept = false;
  for (McpSecretLease*& lease : leases) {
    if (lease == nullptr) continue;
    lockSecretLease(*lease);
    const bool demanded = lease->demand.pending != 0;
    unlockSecretLease(*lease);
    if (demanded && r.demandLeases.size() < r.demandLeases.capacity()) {
      r.demandLeases.push_back(lease);
      kept = true;
      lease = nullptr;
      continue;
    }
    releaseSecretLease(lease);
    lease = nullptr;
  }
  leases.clear();
  return kept;
}

// Collects a finished rebind job: its leases become the runtime's and its binding is installed.
// The leases given up (the old binding's, or the failed job's) keep their demands for review.
void collectRebindJob(McpAuthorizationRuntime& r) {
  StateRecord<McpRuntimeJob> job = std::move(r.rebindJob);
  if (job->threadStarted && job->thread.joinable()) job->thread.join();
  job->threadStarted = false;
  McpManagementState& m = *r.context;
  bool installed = false;
  bool demandKept = false;
  if (job->outcome.kind == McpRuntimeOutcomeKind::refreshed) {
    demandKept = letGoOfLeases(r, r.leases);
    r.leases = std::move(job->binding.secretLeases);
    job->binding.secretLeases.clear();
    McpInstalledBinding b;
    b.generation = r.rebindGeneration;
    b.summary = &job->summary;
    b.proofs = &job->proofs;
    b.catalog = job->outcome.catalogResult;
    b.selection = job->outcome.selection;
    b.failed = job->outcome.failed;
    installed = r.installRuntimeBinding(m, b);
    if (installed) {
      job->outcome.catalogResult = nullptr;
      job->outcome.selection = nullptr;
    }
  }
  if (!installed) r.finishRuntimeRebind(m, r.rebindGeneration);
  if (letGoOfLeases(r, job->binding.secretLeases)) demandKept = true;
  teardownMcpService(*job);
  // The scheduler reviews demands on the next step of the loop.
  if (demandKept) wakeOwner(&r.host);
}

// ---- the connection test ----------------------------------------------------------------------

}  // namespace

McpConnectionTestReading readMcpConnectionTestCatalog(const McpCatalogResult& result) noexcept {
  if (!result.catalog || result.catalog->servers.size() != 1 || result.summaries.empty() ||
      result.summaries[0].state == 2) {
    return {};
  }
  constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  McpConnectionTestReading reading;
  reading.passed = true;
  reading.toolCount = static_cast<std::uint32_t>(std::min<std::uint64_t>(result.catalog->servers[0].toolCount, kMax32));
  reading.issueCount = static_cast<std::uint32_t>(std::min<std::uint64_t>(result.catalog->issues.size(), kMax32));
  return reading;
}

namespace {

void runConnectionTestWorker(McpConnectionTest& t) noexcept {
  runMcpRuntimeWorker(t.job);
  t.job.threadStarted = false;
  const McpCatalogResult* result = t.job.outcome.catalogResult;
  const McpConnectionTestReading reading =
      t.job.outcome.kind == McpRuntimeOutcomeKind::refreshed && !t.job.outcome.failed && result != nullptr
          ? readMcpConnectionTestCatalog(*result)
          : McpConnectionTestReading{};
  if (reading.passed) {
    t.toolCount = reading.toolCount;
    t.issueCount = reading.issueCount;
    t.failed = false;
  } else if (result != nullptr && !result->summaries.empty()) {
    t.failure = result->summaries[0].failure;
    if (result->catalog) t.issueCount = static_cast<std::uint32_t>(std::min<std::size_t>(result->catalog->issues.size(), 4096));
  }
  // The job's own wake was left out: the test wakes the owner once it has closed its host.
  if (t.opener.close != nullptr && !t.opener.close(t.opener.context, t.testHost)) t.failed = true;
  t.testHost = {};
  const McpHostCallbacks host = t.host;
  t.done.store(1, std::memory_order_release);
  if (host.wakeMainLoop != nullptr) host.wakeMainLoop(host.hostContext);
}

void* connectionTestBody(void* record) {
  platform::nameThisThread("orv-mcp-test");
  runConnectionTestWorker(*static_cast<McpConnectionTest*>(record));
  return nullptr;
}

void collectConnectionTest(McpAuthorizationRuntime& r) {
  StateRecord<McpConnectionTest> t = std::move(r.connectionTest);
  if (t->attached && t->thread.joinable()) t->thread.join();
  t->attached = false;
  r.finishConnectionTest(*r.context, t->serverId, t->failed, t->toolCount, t->issueCount, std::move(t->failure));
  // A token the server refused to the test leaves its demand on the test binding's lease: it is
  // reviewed like a live connection's (the server may need a new sign-in), not dropped with it.
  const bool demandKept = letGoOfLeases(r, t->job.binding.secretLeases);
  teardownMcpService(t->job);
  if (demandKept) wakeOwner(&r.host);
}

// ---- the attempt and its worker ----------------------------------------------------------------

// (in the attempt division below)

}  // namespace

// ---- the rebind job ---------------------------------------------------------------------------

McpCommandStatus startMcpAuthorizationService(McpAuthorizationRuntime& r) noexcept {
  if (r.stopping || r.context == nullptr) return {std::nullopt, 3};
  if (busy(r)) return {std::nullopt, 1};
  McpManagementState& m = *r.context;
  const McpRegistryStatus status = r.readRegistryStatus(m);
  if (!status.valid || status.recovery != 0) return {std::nullopt, 3};
  if (!status.generationPresent || status.generation == 0) return {std::nullopt, 2};
  const std::uint64_t generation = status.generation;
  if (r.beginRuntimeRebind(m, generation)) return {std::nullopt, 1};
  const RuntimeBuffer buffer(r.allocator, kRegistryTextCapacity);
  if (buffer.refused()) {
    r.finishRuntimeRebind(m, generation);
    return {Error::OutOfMemory, 0};
  }
  auto text = r.encodeRegistryAtGeneration(m, generation, buffer.bytes());
  // A text that cannot be written, for whatever reason, leaves nothing to bind.
  if (!text || r.config.runtime == nullptr) {
    r.finishRuntimeRebind(m, generation);
    return {std::nullopt, 3};
  }
  bool unusedFound = false;
  std::uint8_t unusedState = 0;
  BuiltConfiguration built = buildConfiguration(r, *text, std::nullopt, unusedFound, unusedState);
  if (built.error || built.code != 0) {
    releaseBuilt(built);
    r.finishRuntimeRebind(m, generation);
    if (built.error) return {built.error, 0};
    return {std::nullopt, built.code};
  }
  try {
    if (!reserveDemandRoom(r)) throw std::bad_alloc();
    StateRecord<McpRuntimeJob> job = makeStateRecord<McpRuntimeJob>(*r.allocator);
    auto requests = buildMcpRefreshSelection(built.summary, &m.registry.document, *r.allocator);
    if (!requests) {
      releaseBuilt(built);
      r.finishRuntimeRebind(m, generation);
      return {requests.error(), 0};
    }
    job->serverRequests = std::move(*requests);
    job->completion = {&r.host, wakeOwner};
    job->runtime = r.config.runtime;
    // A server still starting when the others have answered is left to a later build.
    job->giveUpPendingContacts = true;
    job->summary = std::move(built.summary);
    job->proofs = std::move(built.proofs);
    job->binding = std::move(built.binding);
    built.binding = {};
    if (!startMcpRuntimeWorker(*job)) {
      teardownMcpService(*job);
      r.finishRuntimeRebind(m, generation);
      return {std::nullopt, 3};
    }
    r.rebindGeneration = generation;
    r.rebindJob = std::move(job);
  } catch (const std::bad_alloc&) {
    releaseBuilt(built);
    r.finishRuntimeRebind(m, generation);
    return {Error::OutOfMemory, 0};
  }
  return {std::nullopt, 0};
}

// ---- the attempt ------------------------------------------------------------------------------

McpAuthorizationAttempt::McpAuthorizationAttempt(const StateAllocator& allocator) : memory(allocator) {}

McpAuthorizationAttempt::~McpAuthorizationAttempt() {
  if (worker) {
    cancelMcpOAuthWorker(*worker);
    if (worker->attached && worker->thread.joinable()) worker->thread.join();
    worker.reset();
  }
  oauth::releaseMcpCallbackListener(listener);
}

namespace {

using Class = McpOAuthFailureClass;
using Kind = McpOAuthResultKind;

constexpr std::size_t kConsentTextBytes = 397'312;
constexpr std::size_t kMaxRequestedScopes = 128;

const platform::http::ClientConfig& defaultClientConfig() {
  static const platform::http::ClientConfig config;
  return config;
}

// Cancels the worker, joins it, and gives a worker that published nothing the result of an
// exchange whose effect is unknown.
void stopAttemptWorker(McpOAuthWorker& w) noexcept {
  cancelMcpOAuthWorker(w);
  if (w.attached && w.thread.joinable()) w.thread.join();
  w.attached = false;
  if (w.finished.load(std::memory_order_acquire) == 0) {
    w.result = McpOAuthWorkerResult{};
    w.result.kind = Kind::failed;
    w.result.failure = Class::outcomeUnknown;
    w.finished.store(1, std::memory_order_release);
  }
}

// Closes the attempt's registry operation: markOperationReauthRequired when reauth, else
// clearOAuthOperation; "rejected" without an operation.
McpAuthorizationResult closeWith(McpAuthorizationRuntime& r, McpAuthorizationAttempt& a, bool reauth) {
  if (!a.registryOperationId) return 3;
  const std::pmr::string id = std::move(*a.registryOperationId);
  a.registryOperationId.reset();
  a.closingMode = 0;
  auto outcome = reauth ? r.markOperationReauthRequired(*r.context, id) : r.clearOAuthOperation(*r.context, id);
  return outcome ? toAuthorizationResult(*outcome) : McpAuthorizationResult{3};
}

void dropOperation(McpAuthorizationAttempt& a) noexcept {
  a.registryOperationId.reset();
  a.closingMode = 0;
}

bool mayHaveActed(const McpOAuthWorkerResult& result) noexcept {
  return result.kind != Kind::failed || result.failure == Class::invalidGrant || result.failure == Class::outcomeUnknown;
}

// A cancel during a registration or exchange: the operation closed as the worker's result
// calls for, and the reply that says what became of it.
void closeAfterCancel(McpAuthorizationRuntime& r, McpAuthorizationAttempt& a, const McpOAuthWorkerResult& result) {
  const bool reauth = mayHaveActed(result);
  const McpAuthorizationResult closed = closeWith(r, a, reauth);
  McpAuthorizationResult reply = 3;
  if (closed == 0 || closed == 1) reply = reauth ? 1 : 5;
  if (closed == 4) reply = 4;
  r.cancelReply = reply;
}

void closeAfterFailure(McpAuthorizationRuntime& r, McpAuthorizationAttempt& a, const McpOAuthWorkerResult& result) {
  (void)closeWith(r, a, mayHaveActed(result));
}

// Two lists of texts with the same texts in the same order, whatever memory each is in.
bool sameTexts(const auto& a, const auto& b) noexcept {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](std::string_view x, std::string_view y) { return x == y; });
}

std::string_view consentValue(const std::optional<std::pmr::string>& text, std::string_view otherwise) {
  return text ? std::string_view(*text) : otherwise;
}

// The consent sheet, written into buffer: one labelled JSON string per line, then the requested
// scopes.
std::expected<std::string_view, Error> consentText(const McpAuthorizationAttempt& a, std::span<char> buffer) {
  oauth::FixedWriter w(buffer);
  const McpDiscoveryResult& d = *a.discovery;
  const bool configured = a.clientId.has_value();
  const std::pair<std::string_view, std::string_view> lines[] = {
      {"Resource", d.resource.resource},
      {"Authorization server", d.server.issuer},
      {"Redirect", a.listener->redirect()},
      {"Registration", configured ? std::string_view(a.registrationMode) : "automatic dynamic registration"},
      {"Client ID", consentValue(a.clientId, "(issued after registration)")},
      {"Token authentication", consentValue(a.tokenEndpointAuthMethod, "(selected after registration)")},
  };
  for (const auto& [label, value] : lines) {
    if (auto written = oauth::writeConsentSheetLine(w, label, value); !written) return std::unexpected(written.error());
  }
  if (!w.write("Requested scopes:")) return std::unexpected(Error::WriteFailed);
  // Scope tokens hold neither quotation marks nor backslashes nor control bytes: as JSON strings
  // they are only quoted.
  for (const std::string_view scope : d.resource.challengeScopes) {
    if (!w.write("\n  \"") || !w.write(scope) || !w.write("\"")) return std::unexpected(Error::WriteFailed);
  }
  return w.text();
}

}  // namespace

namespace {

// An order's secrets made again, empty, in memory. The order's constructor makes them in the
// default resource, and a secret keeps its own memory when another is assigned to it (it takes
// the other's bytes over when the two memories are equal and copies them otherwise), so an
// order whose secrets are to live in the runtime's memory is given it before they are set.
void secretsIn(McpOAuthWorkerOrder& order, std::pmr::memory_resource* memory) noexcept {
  for (oauth::SecretBytes* secret : {&order.code, &order.codeVerifier}) {
    std::destroy_at(secret);
    std::construct_at(secret, memory);
  }
  order.clientSecret.reset();
}

void* oauthWorkerBody(void* record) {
  platform::nameThisThread("orv-mcp-oauth");
  runMcpOAuthWorker(*static_cast<McpOAuthWorker*>(record));
  return nullptr;
}

}  // namespace

std::expected<void, Error> startMcpOAuthWorker(McpAuthorizationRuntime& r, McpAuthorizationAttempt& a,
                                               McpOAuthWorkerOrder&& order) noexcept {
  // Taken here whatever happens: an order that starts no worker is released before the call
  // returns, while the memory its texts live in (the attempt's) is still there.
  McpOAuthWorkerOrder taken(std::move(order));
  try {
    StateRecord<McpOAuthWorker> w = makeStateRecord<McpOAuthWorker>(*r.allocator, *r.allocator);
    w->deadlineNs = a.deadlineNs;
    w->host = r.host;
    w->clientConfig = r.oauthClientConfig != nullptr ? r.oauthClientConfig : &defaultClientConfig();
    w->exchangeOverride = r.exchangeOverride;
    // The worker's memory equals the attempt's: the order's texts and secrets keep their blocks.
    secretsIn(w->order, &w->memory);
    w->order = std::move(taken);
    if (!w->thread.start(oauthWorkerBody, w.get())) return std::unexpected(Error::Unexpected);
    w->attached = true;
    a.worker = std::move(w);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return {};
}

void cancelMcpAuthorizationAttempt(McpAuthorizationRuntime& r) noexcept {
  if (r.currentAttempt == nullptr) return;
  StateRecord<McpAuthorizationAttempt> a = std::move(r.currentAttempt);
  if (a->consent == McpAuthorizationAttempt::Consent::asked && r.host.endConfirmationPrompt != nullptr) {
    r.host.endConfirmationPrompt(r.host.hostContext);
  }
  a->consent = McpAuthorizationAttempt::Consent::none;
  if (a->worker) {
    stopAttemptWorker(*a->worker);
    a->worker.reset();
  }
  try {
    if (a->registryOperationId) (void)closeWith(r, *a, a->closingMode == 1);
  } catch (const std::bad_alloc&) {
  }
  (void)r.abandonAuthorizationAttempt(*r.context, a->operationId);
  // The destructor stops and wipes the listener.
}

std::expected<void, Error> openMcpAuthorizationPage(McpAuthorizationRuntime& r, McpAuthorizationAttempt& a) noexcept {
  try {
    if (!a.listener) return std::unexpected(Error::InvalidState);
    oauth::McpCallbackListener& l = *a.listener;
    if (l.armed == 0 || l.authorizationUrlLength != 0 || !a.discovery) {
      return std::unexpected(Error::InvalidAuthorizationRequest);
    }
    const McpDiscoveryResult& d = *a.discovery;
    const std::string_view issuer = d.server.issuer;
    const auto& named = d.resource.authorizationServers;
    if (std::find(named.begin(), named.end(), issuer) == named.end()) {
      return std::unexpected(Error::InvalidAuthorizationRequest);
    }
    const std::pmr::vector<std::pmr::string>& scopes = d.resource.challengeScopes;
    const McpConsentRequest consent{a.serverId, d.resource.resource, issuer, scopes, l.redirect()};
    const McpAwaitingTokensAnswer echo = r.enterAwaitingTokens(*r.context, {l.listenerId, consent});
    if (echo.error) return std::unexpected(Error::StatePersistenceFailed);
    if (echo.code == 1) return std::unexpected(Error::StateRejected);
    if (echo.code != 0) return std::unexpected(Error::StateOutcomeUnknown);
    if (echo.listenerTag != l.listenerId || echo.serverId != std::string_view(a.serverId) || echo.issuer != issuer ||
        echo.resource != std::string_view(d.resource.resource) || !sameTexts(echo.scopes, scopes) ||
        echo.redirectUri != l.redirect() || !oauth::isPrintableText(echo.clientId)) {
      return std::unexpected(Error::InvalidAuthorizationRequest);
    }
    if (issuer.size() > sizeof(l.expectedIssuer)) return std::unexpected(Error::InvalidAuthorizationRequest);
    // The URL is built before the expected issuer is stored, so that a request that cannot be
    // built leaves the listener as it was (the builder wipes what it wrote).
    const std::pmr::vector<std::string_view> scopeViews(scopes.begin(), scopes.end(), &a.memory);
    const oauth::AuthorizationUrlRequest request{d.server.authorizationEndpoint, echo.clientId, l.redirect(),
                                                 d.resource.resource, scopeViews, &l.pkce};
    auto url = oauth::buildMcpAuthorizationUrl(std::span<char>(l.authorizationUrl), request);
    if (!url) return std::unexpected(url.error());
    std::copy(issuer.begin(), issuer.end(), l.expectedIssuer);
    l.issuerLength = issuer.size();
    l.issuerRequired = d.server.issParameterSupported ? 1 : 0;
    l.authorizationUrlLength = url->size();
    if (r.host.openUrl == nullptr || !r.host.openUrl(r.host.hostContext, *url)) {
      return std::unexpected(Error::BrowserUnavailable);
    }
    if (!r.advanceAttemptPhase(*r.context, a.operationId, McpAuthorizationPhase::awaitingCallback)) {
      return std::unexpected(Error::InvalidState);
    }
    McpOAuthWorkerOrder order(&a.memory);
    order.kind = McpOAuthOrderKind::callback;
    order.listener = &l;
    return startMcpOAuthWorker(r, a, std::move(order));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

namespace {

// The challenge scopes and the configured ones, each a scope token, without repeats, at most
// 128, sorted, the list and its texts in memory; none when one is not a scope token or there are
// too many.
std::optional<std::pmr::vector<std::pmr::string>> mergeRequestedScopes(
    const std::pmr::vector<std::pmr::string>& challenge, const std::pmr::vector<std::pmr::string>& configured,
    std::pmr::memory_resource* memory) {
  std::pmr::vector<std::pmr::string> out(memory);
  for (const std::string_view s : challenge) {
    if (!oauth::isScopeToken(s)) return std::nullopt;
    out.emplace_back(s);
  }
  for (const std::string_view s : configured) {
    if (!oauth::isScopeToken(s)) return std::nullopt;
    if (std::find(out.begin(), out.end(), s) != out.end()) continue;
    if (out.size() == kMaxRequestedScopes) return std::nullopt;
    out.emplace_back(s);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

using Consent = McpAuthorizationAttempt::Consent;

// Keeps the id of the registry operation just opened in the attempt (closed with
// clearOAuthOperation until its worker starts); a copy the allocator refuses closes the operation
// again at once, and the caller ends the attempt.
bool holdOperation(McpAuthorizationRuntime& r, McpAuthorizationAttempt& a, std::string_view id) noexcept {
  try {
    a.registryOperationId.emplace(id, &a.memory);
    a.closingMode = 0;
    return true;
  } catch (const std::bad_alloc&) {
    (void)r.clearOAuthOperation(*r.context, id);
    return false;
  }
}

void afterConsent(McpAuthorizationRuntime& r, McpAuthorizationAttempt& a, std::uint8_t answer);

// The consent prompt's answer, from the host on the UI thread: kept for the next step, which the
// wake brings.
void consentAnswered(void* context, std::uint8_t answer) noexcept {
  auto& r = *static_cast<McpAuthorizationRuntime*>(context);
  McpAuthorizationAttempt* a = r.currentAttempt.get();
  if (a == nullptr || a->consent != Consent::asked) return;
  a->consentAnswer = answer;
  a->consent = Consent::answered;
  wakeOwner(&r.host);
}

// Discovery finished: scopes merged, the client checked, the listener bound, the consent asked
// for; then (afterConsent) the browser (a configured client) or the registration.
void afterDiscovery(McpAuthorizationRuntime& r, McpAuthorizationAttempt& a, McpOAuthWorkerResult& result) {
  McpManagementState& m = *r.context;
  if (a.cancelRequested) {
    r.cancelReply = McpAuthorizationResult{5};
    return cancelMcpAuthorizationAttempt(r);
  }
  if (result.kind != Kind::discovered || !result.discovered) return cancelMcpAuthorizationAttempt(r);
  // The requested scopes replace the challenge's in the protected resource's record, in its own
  // arena: the record keeps them for as long as the attempt holds it.
  oauth::ProtectedResourceMetadata& resource = result.discovered->resource;
  if (!a.configuredScopes.empty()) {
    auto merged = mergeRequestedScopes(resource.challengeScopes, a.configuredScopes, resource.arena());
    if (!merged) return cancelMcpAuthorizationAttempt(r);
    resource.challengeScopes = std::move(*merged);
  }
  // A challenge that names no scope (and none configured): the scopes the metadata supports, the
  // protected resource's first, else the authorization server's, copied into the resource's
  // arena (the assignment copies; the server's arena is another record's). The consent sheet and
  // the authorization request both show what is asked for.
  if (resource.challengeScopes.empty()) {
    resource.challengeScopes =
        !resource.scopesSupported.empty() ? resource.scopesSupported : result.discovered->server.scopesSupported;
  }
  a.discovery = makeStateRecord<McpDiscoveryResult>(*r.allocator, std::move(*result.discovered));
  const McpDiscoveryResult& d = *a.discovery;
  if (a.clientId) {
    const auto method = a.tokenEndpointAuthMethod ? oauth::parseTokenAuthMethod(*a.tokenEndpointAuthMethod)
                                                  : std::nullopt;
    const auto& offered = d.server.tokenAuthMethods;
    if (!method || std::find(offered.begin(), offered.end(), *method) == offered.end()) {
      return cancelMcpAuthorizationAttempt(r);
    }
  } else if (!d.server.registrationEndpoint) {
    return cancelMcpAuthorizationAttempt(r);
  }
  if (!r.advanceAttemptPhase(m, a.operationId, McpAuthorizationPhase::prepared)) return cancelMcpAuthorizationAttempt(r);
  auto listener = oauth::prepareMcpCallbackListener(oauth::systemRandomSource(), *r.allocator);
  if (!listener) return cancelMcpAuthorizationAttempt(r);
  a.listener = std::move(*listener);
  const RuntimeBuffer consent(r.allocator, kConsentTextBytes);
  if (consent.refused()) return cancelMcpAuthorizationAttempt(r);
  auto text = consentText(a, consent.bytes());
  if (!text) return cancelMcpAuthorizationAttempt(r);
  constexpr std::string_view kTitle = "Authorize MCP server";
  constexpr std::string_view kConfirm = "Continue to browser";
  if (r.host.beginConfirmationPrompt != nullptr) {
    // The prompt stays up while the loop goes on; the step after its answer continues.
    a.consent = Consent::asked;
    if (!r.host.beginConfirmationPrompt(r.host.hostContext, kTitle, *text, kConfirm, {&r, consentAnswered})) {
      a.consent = Consent::none;
      return cancelMcpAuthorizationAttempt(r);
    }
    return;
  }
  const std::uint8_t answer = r.host.showConfirmationPrompt == nullptr
                                  ? 2
                                  : r.host.showConfirmationPrompt(r.host.hostContext, kTitle, *text, kConfirm);
  afterConsent(r, a, answer);
}

// The consent answered: the browser (a configured client) or the registration; any answer but
// 0 (confirmed) ends the attempt.
void afterConsent(McpAuthorizationRuntime& r, McpAuthorizationAttempt& a, std::uint8_t answer) {
  McpManagementState& m = *r.context;
  if (answer != 0 || !a.discovery || !a.listener) return cancelMcpAuthorizationAttempt(r);
  const McpDiscoveryResult& d = *a.discovery;
  if (a.clientId) {
    if (!openMcpAuthorizationPage(r, a)) cancelMcpAuthorizationAttempt(r);
    return;
  }
  if (a.registrationMode != "dynamic_registration") return cancelMcpAuthorizationAttempt(r);
  const std::pmr::vector<std::pmr::string>& scopes = d.resource.challengeScopes;
  McpOperationAnswer opened =
      r.beginDynamicRegistration(m, {a.serverId, d.resource.resource, d.server.issuer, scopes, a.listener->redirect()});
  if (opened.error || opened.code != 0) return cancelMcpAuthorizationAttempt(r);
  if (!holdOperation(r, a, opened.operationId)) return cancelMcpAuthorizationAttempt(r);
  if (!r.advanceAttemptPhase(m, a.operationId, McpAuthorizationPhase::registering)) {
    return cancelMcpAuthorizationAttempt(r);
  }
  McpOAuthWorkerOrder order(&a.memory);
  order.kind = McpOAuthOrderKind::registration;
  order.discovery = a.discovery.get();
  order.redirectUri = a.listener->redirect();
  if (!startMcpOAuthWorker(r, a, std::move(order))) return cancelMcpAuthorizationAttempt(r);
  a.closingMode = 1;
}

void afterRegistration(McpAuthorizationRuntime& r, McpAuthorizationAttempt& a, McpOAuthWorkerResult& result) {
  if (a.cancelRequested) {
    closeAfterCancel(r, a, result);
    return cancelMcpAuthorizationAttempt(r);
  }
  if (result.kind == Kind::failed) {
    closeAfterFailure(r, a, result);
    return cancelMcpAuthorizationAttempt(r);
  }
  if (result.kind != Kind::registered || !result.registration || !a.registryOperationId) {
    return cancelMcpAuthorizationAttempt(r);
  }
  oauth::ClientRegistration& client = *result.registration;
  McpRegisteredClient registered{*a.registryOperationId, a.serverId, client.clientId,
                                 oauth::tokenAuthMethodName(client.method), std::nullopt};
  if (client.clientSecret) registered.clientSecret = client.clientSecret->bytes();
  auto outcome = r.applyDynamicRegistration(*r.context, registered);
  if (!outcome || *outcome == McpMutationOutcome::unchanged || *outcome == McpMutationOutcome::staleGeneration ||
      *outcome == McpMutationOutcome::rejected) {
    (void)closeWith(r, a, true);
    return cancelMcpAuthorizationAttempt(r);
  }
  dropOperation(a);
  if (*outcome == McpMutationOutcome::indeterminate) return cancelMcpAuthorizationAttempt(r);
  if (!openMcpAuthorizationPage(r, a)) cancelMcpAuthorizationAttempt(r);
}

void afterCallback(McpAuthorizationRuntime& r, McpAuthorizationAttempt& a, McpOAuthWorkerResult& result) {
  McpManagementState& m = *r.context;
  if (a.cancelRequested) {
    r.cancelReply = McpAuthorizationResult{5};
    return cancelMcpAuthorizationAttempt(r);
  }
  if (result.kind != Kind::callbackReceived || !a.listener || a.listener->armed == 0 ||
      result.listenerId != a.listener->listenerId || result.callbackFailed || !a.discovery) {
    return cancelMcpAuthorizationAttempt(r);
  }
  McpCodeExchangeBegin begun = r.beginCodeExchange(m, a.serverId);
  if (begun.error || begun.code != 0) return cancelMcpAuthorizationAttempt(r);
  if (!holdOperation(r, a, begun.operationId)) return cancelMcpAuthorizationAttempt(r);
  const auto method = oauth::parseTokenAuthMethod(begun.authMethod);
  if (!method) return cancelMcpAuthorizationAttempt(r);
  // The client secret is read back into memory from the runtime's allocator, equal to the
  // attempt's: the order below takes its bytes over as they stand. (Declared before the secret,
  // which it outlives.)
  StateMemoryResource readMemory(*r.allocator);
  std::optional<oauth::SecretBytes> secret;
  if (begun.clientSecretRef) {
    McpCredentialRead read = readMcpCredential(r.credentialStore, *begun.clientSecretRef, &readMemory);
    if (read.kind != McpCredentialKind::Found || read.secret.empty()) return cancelMcpAuthorizationAttempt(r);
    secret = std::move(read.secret);
  }
  if ((*method == oauth::TokenEndpointAuthMethod::none) != !secret.has_value()) return cancelMcpAuthorizationAttempt(r);
  if (!r.advanceAttemptPhase(m, a.operationId, McpAuthorizationPhase::exchanging)) return cancelMcpAuthorizationAttempt(r);
  const McpClockReading now = r.host.readClock != nullptr ? r.host.readClock(r.host.hostContext) : McpClockReading{};
  if (!now.valid) return cancelMcpAuthorizationAttempt(r);
  // The exchange's secrets are made in the attempt's memory (the runtime's allocator), where
  // the worker's order keeps them; a refused block ends the attempt. Made only once nothing
  // ends the attempt before the order is handed on: an order holding blocks of the attempt's
  // memory must not outlive the attempt.
  McpOAuthWorkerOrder order(&a.memory);
  secretsIn(order, &a.memory);
  if (secret) order.clientSecret.emplace(&a.memory) = std::move(*secret);
  order.kind = McpOAuthOrderKind::exchange;
  order.discovery = a.discovery.get();
  order.clientId = begun.clientId;
  order.code = std::move(result.code);
  order.codeVerifier = oauth::SecretBytes(std::string_view(a.listener->pkce.code_verifier, 43), &a.memory);
  order.redirectUri = begun.redirectUri;
  order.resource = begun.resource;
  order.issuedAtMs = now.ms;
  order.method = *method;
  if (!startMcpOAuthWorker(r, a, std::move(order))) return cancelMcpAuthorizationAttempt(r);
  a.closingMode = 1;
}

void afterExchange(McpAuthorizationRuntime& r, McpAuthorizationAttempt& a, McpOAuthWorkerResult& result) {
  if (a.cancelRequested) {
    closeAfterCancel(r, a, result);
    return cancelMcpAuthorizationAttempt(r);
  }
  if (result.kind == Kind::failed) {
    closeAfterFailure(r, a, result);
    return cancelMcpAuthorizationAttempt(r);
  }
  if (result.kind != Kind::tokensReceived || !result.tokens || !a.registryOperationId) {
    return cancelMcpAuthorizationAttempt(r);
  }
  oauth::OAuthTokenResponse& t = *result.tokens;
  McpIssuedTokens tokens{*a.registryOperationId, a.serverId, t.accessToken.bytes(), std::nullopt, t.expiresAtUnixMs,
                         t.expiryPresent};
  if (t.refreshToken) tokens.refreshToken = t.refreshToken->bytes();
  auto outcome = r.finishCodeExchange(*r.context, tokens);
  if (!outcome || *outcome == McpMutationOutcome::unchanged || *outcome == McpMutationOutcome::staleGeneration ||
      *outcome == McpMutationOutcome::rejected) {
    (void)closeWith(r, a, true);
    return cancelMcpAuthorizationAttempt(r);
  }
  dropOperation(a);
  cancelMcpAuthorizationAttempt(r);
  if (*outcome == McpMutationOutcome::saved || *outcome == McpMutationOutcome::savedRecoveryRequired) {
    (void)startMcpAuthorizationService(r);
  }
}

// One finished worker collected and the attempt moved on.
void collectAttemptWorker(McpAuthorizationRuntime& r) {
  McpAuthorizationAttempt& a = *r.currentAttempt;
  StateRecord<McpOAuthWorker> w = std::move(a.worker);
  if (w->attached && w->thread.joinable()) w->thread.join();
  w->attached = false;
  McpOAuthWorkerResult result = std::move(w->result);
  const McpOAuthOrderKind kind = w->order.kind;
  w.reset();
  switch (kind) {
    case McpOAuthOrderKind::discovery: return afterDiscovery(r, a, result);
    case McpOAuthOrderKind::registration: return afterRegistration(r, a, result);
    case McpOAuthOrderKind::callback: return afterCallback(r, a, result);
    case McpOAuthOrderKind::exchange: return afterExchange(r, a, result);
  }
}

}  // namespace

// ---- the step ---------------------------------------------------------------------------------

bool runMcpAuthorizationFlow(McpAuthorizationRuntime& r) noexcept {
  // A finished job or worker is a change from the moment it is taken, whatever its collection
  // then runs into (a refused block ends the attempt below).
  bool changed = false;
  try {
    if (r.rebindJob != nullptr && r.rebindJob->done.load(std::memory_order_acquire) != 0) {
      changed = true;
      collectRebindJob(r);
    }
    if (r.connectionTest != nullptr && r.connectionTest->done.load(std::memory_order_acquire) != 0) {
      changed = true;
      collectConnectionTest(r);
    }
    if (r.currentAttempt != nullptr && r.currentAttempt->worker != nullptr &&
        r.currentAttempt->worker->finished.load(std::memory_order_acquire) != 0) {
      changed = true;
      collectAttemptWorker(r);
    }
    if (r.currentAttempt != nullptr && r.currentAttempt->consent == Consent::answered) {
      McpAuthorizationAttempt& a = *r.currentAttempt;
      a.consent = Consent::none;
      changed = true;
      afterConsent(r, a, a.consentAnswer);
    }
  } catch (const std::bad_alloc&) {
    // An allocation failure inside a collection ends that attempt; the records stay consistent.
    cancelMcpAuthorizationAttempt(r);
  }
  return changed;
}

// ---- the commands -----------------------------------------------------------------------------

McpCommandStatus rebindMcpAuthorization(McpAuthorizationRuntime& r) noexcept { return startMcpAuthorizationService(r); }

McpCommandStatus approveMcpConnection(McpAuthorizationRuntime& r, std::uint64_t expected,
                                      std::string_view serverId) noexcept {
  if (busy(r)) return {std::nullopt, 3};
  if (!r.capabilities.dialogs) return {std::nullopt, 6};
  McpManagementState& m = *r.context;
  const McpRegistryStatus status = r.readRegistryStatus(m);
  if (!status.valid) return {std::nullopt, 3};
  if (!status.generationPresent || status.generation != expected) return {std::nullopt, 2};
  const RuntimeBuffer buffer(r.allocator, kSummaryCapacity);
  if (buffer.refused()) return {Error::OutOfMemory, 0};
  auto summary = r.describeConnection(m, expected, serverId, buffer.bytes());
  if (!summary) {
    if (summary.error() == Error::OutOfMemory) return {Error::OutOfMemory, 0};
    return {std::nullopt, 3};
  }
  const std::uint8_t answer = r.host.showConfirmationPrompt == nullptr
                                  ? 2
                                  : r.host.showConfirmationPrompt(r.host.hostContext, "Approve MCP connection", *summary,
                                                                  "Approve connection");
  if (answer == 1) return {std::nullopt, 5};
  if (answer != 0) return {std::nullopt, 6};
  auto outcome = r.commitConnectionApproval(m, expected, serverId);
  if (!outcome) return {outcome.error(), 0};
  return {std::nullopt, toAuthorizationResult(*outcome)};
}

McpCommandStatus captureMcpSecret(McpAuthorizationRuntime& r, std::uint64_t expected, std::string_view serverId,
                                  const McpSecretTarget& target, std::string_view secret) noexcept {
  if (busy(r)) return {std::nullopt, 3};
  if (!r.capabilities.secretCapture) return {std::nullopt, 6};
  McpManagementState& m = *r.context;
  const McpRegistryStatus status = r.readRegistryStatus(m);
  if (!status.valid) return {std::nullopt, 3};
  if (!status.generationPresent || status.generation != expected) return {std::nullopt, 2};
  if (r.checkSecretTarget(m, expected, serverId, target)) return {std::nullopt, 3};
  if (secret.empty() || secret.size() > kMcpCapturedSecretMaxBytes) return {std::nullopt, 3};
  std::array<char, kMcpCapturedSecretMaxBytes> scratch;
  // explicit_bzero: the area dies right after the wipe, so a plain fill is a dead store the
  // optimiser removes.
  struct Wipe {
    std::array<char, kMcpCapturedSecretMaxBytes>& s;
    ~Wipe() { explicit_bzero(s.data(), s.size()); }
  } wiped{scratch};
  std::copy(secret.begin(), secret.end(), scratch.begin());
  const std::span<char> copy(scratch.data(), secret.size());
  auto outcome = target.kind == 2 ? r.captureClientSecret(m, expected, serverId, copy)
                                  : r.captureConnectionSecret(m, expected, serverId, target.name, copy);
  if (!outcome) return {outcome.error(), 0};
  return {std::nullopt, toAuthorizationResult(*outcome)};
}

McpAuthorizeAnswer authorizeMcpServer(McpAuthorizationRuntime& r, std::uint64_t expected,
                                      std::string_view serverId) noexcept {
  McpAuthorizeAnswer out;
  if (busy(r)) {
    out.code = 1;
    return out;
  }
  r.cancelReply.reset();
  if (!r.capabilities.browser || !r.capabilities.dialogs) {
    out.code = 3;
    return out;
  }
  McpManagementState& m = *r.context;
  const McpRegistryStatus status = r.readRegistryStatus(m);
  if (!status.valid) {
    out.code = 1;
    return out;
  }
  if (!status.generationPresent || status.generation != expected) {
    out.code = 2;
    return out;
  }
  // The description is made in memory equal to the attempt's (the runtime's allocator), so the
  // attempt takes its texts over as they stand.
  StateMemoryResource memory(*r.allocator);
  McpAttemptBegin begun = r.beginAuthorizationAttempt(m, expected, serverId, &memory);
  if (begun.error) {
    out.error = begun.error;
    return out;
  }
  if (!begun.started) {
    out.code = 1;
    return out;
  }
  if (!McpOperationIdText::fits(begun.description.operationId)) {
    (void)r.abandonAuthorizationAttempt(m, begun.description.operationId);
    out.error = Error::InvalidState;
    return out;
  }
  try {
    const std::optional<std::uint64_t> clock = mcpMonotonicNowNs(r.io);
    if (!clock) {
      (void)r.abandonAuthorizationAttempt(m, begun.description.operationId);
      out.code = 1;
      return out;
    }
    StateRecord<McpAuthorizationAttempt> a = makeStateRecord<McpAuthorizationAttempt>(*r.allocator, *r.allocator);
    const std::uint64_t now = *clock;
    a->deadlineNs = now > kAllOnes - r.attemptTimeoutNs ? kAllOnes : now + r.attemptTimeoutNs;
    McpAttemptDescription& d = begun.description;
    out.operationId.assign(d.operationId);  // the reply's copy, in the answer's own bytes
    // The scope list's own block: the list is not taken whole, whose texts would keep the memory
    // of this call.
    a->configuredScopes.reserve(d.requestedScopes.size());
    // Moved between equal memories, every text keeps its block; nothing from here on allocates.
    a->operationId = std::move(d.operationId);
    a->serverId = std::move(d.serverId);
    a->serverUrl = std::move(d.serverUrl);
    a->registrationMode = std::move(d.registrationKind);
    if (d.clientId) a->clientId.emplace(std::move(*d.clientId), &a->memory);
    if (d.tokenEndpointAuthMethod) a->tokenEndpointAuthMethod.emplace(std::move(*d.tokenEndpointAuthMethod), &a->memory);
    for (std::pmr::string& scope : d.requestedScopes) a->configuredScopes.emplace_back(std::move(scope));
    r.currentAttempt = std::move(a);
  } catch (const std::bad_alloc&) {
    (void)r.abandonAuthorizationAttempt(m, begun.description.operationId);
    out.error = Error::OutOfMemory;
    return out;
  }
  McpOAuthWorkerOrder discovery(&r.currentAttempt->memory);
  discovery.kind = McpOAuthOrderKind::discovery;
  try {
    discovery.serverUrl = r.currentAttempt->serverUrl;
  } catch (const std::bad_alloc&) {
    StateRecord<McpAuthorizationAttempt> a = std::move(r.currentAttempt);
    (void)r.abandonAuthorizationAttempt(m, a->operationId);
    out.error = Error::OutOfMemory;
    out.operationId.clear();
    return out;
  }
  if (auto started = startMcpOAuthWorker(r, *r.currentAttempt, std::move(discovery)); !started) {
    StateRecord<McpAuthorizationAttempt> a = std::move(r.currentAttempt);
    (void)r.abandonAuthorizationAttempt(m, a->operationId);
    out.error = started.error();
    out.operationId.clear();
    return out;
  }
  return out;
}

McpAuthorizationResult cancelMcpAuthorization(McpAuthorizationRuntime& r, std::string_view operationId) noexcept {
  McpAuthorizationAttempt* a = r.currentAttempt.get();
  if (a == nullptr || a->operationId != operationId) return 3;
  r.cancelReply.reset();
  (void)r.advanceAttemptPhase(*r.context, operationId, McpAuthorizationPhase::ended);
  a->cancelRequested = true;
  if (a->worker == nullptr) {
    cancelMcpAuthorizationAttempt(r);
    return 5;
  }
  stopAttemptWorker(*a->worker);
  (void)runMcpAuthorizationFlow(r);
  return r.cancelReply.value_or(McpAuthorizationResult{5});
}

McpCommandStatus testMcpConnection(McpAuthorizationRuntime& r, std::uint64_t expected,
                                   std::string_view serverId) noexcept {
  if (r.stopping) return {std::nullopt, 5};
  if (busy(r)) return {std::nullopt, 1};
  McpManagementState& m = *r.context;
  const McpRegistryStatus status = r.readRegistryStatus(m);
  if (!status.valid) return {std::nullopt, 5};
  if (!status.generationPresent || status.generation != expected) return {std::nullopt, 2};
  const RuntimeBuffer buffer(r.allocator, kRegistryTextCapacity);
  if (buffer.refused()) return {Error::OutOfMemory, 0};
  auto text = r.encodeRegistryAtGeneration(m, expected, buffer.bytes());
  if (!text) return {std::nullopt, 5};
  bool found = false;
  std::uint8_t state = 0;
  BuiltConfiguration built = buildConfiguration(r, *text, serverId, found, state);
  if (built.error) {
    releaseBuilt(built);
    return {built.error, 0};
  }
  if (built.code == 3) {
    releaseBuilt(built);
    return {std::nullopt, 5};
  }
  if (!found || state == 1 || state == 2 || state == 5) {
    releaseBuilt(built);
    return {std::nullopt, 4};
  }
  if (state == 3 || state == 4) {
    releaseBuilt(built);
    return {std::nullopt, 3};
  }
  if (built.code != 0 || r.config.testRuntime.open == nullptr) {
    releaseBuilt(built);
    return {std::nullopt, 5};
  }
  auto opened = r.config.testRuntime.open(r.config.testRuntime.context);
  if (!opened) {
    releaseBuilt(built);
    return {std::nullopt, 5};
  }
  StateRecord<McpConnectionTest> t;
  try {
    if (!reserveDemandRoom(r)) throw std::bad_alloc();
    t = makeStateRecord<McpConnectionTest>(*r.allocator, *r.allocator);
    t->serverId.assign(serverId);
    auto requests = buildMcpRefreshSelection(built.summary, &m.registry.document, *r.allocator);
    if (!requests) throw std::bad_alloc();
    t->job.serverRequests = std::move(*requests);
  } catch (const std::bad_alloc&) {
    (void)r.config.testRuntime.close(r.config.testRuntime.context, *opened);
    releaseBuilt(built);
    return {Error::OutOfMemory, 0};
  }
  t->host = r.host;
  t->opener = r.config.testRuntime;
  t->testHost = *opened;
  t->job.runtime = opened->state;
  t->job.summary = std::move(built.summary);
  t->job.proofs = std::move(built.proofs);
  t->job.binding = std::move(built.binding);
  built.binding = {};
  if (auto e = r.beginConnectionTest(m, serverId)) {
    (void)t->opener.close(t->opener.context, t->testHost);
    teardownMcpService(t->job);
    return {*e, 0};
  }
  if (t->thread.start(connectionTestBody, t.get())) {
    t->attached = true;
  } else {
    r.finishConnectionTest(m, serverId, true, 0, 0, {});
    (void)t->opener.close(t->opener.context, t->testHost);
    teardownMcpService(t->job);
    return {std::nullopt, 5};
  }
  r.connectionTest = std::move(t);
  return {std::nullopt, 0};
}

McpAuthorizationCommands mcpAuthorizationCommandsFor(McpAuthorizationRuntime& r) noexcept {
  McpAuthorizationCommands c;
  c.runtime = &r;
  c.testMcpConnection = testMcpConnection;
  c.approveMcpConnection = approveMcpConnection;
  c.captureMcpSecret = captureMcpSecret;
  c.authorizeMcpServer = authorizeMcpServer;
  c.cancelMcpAuthorization = cancelMcpAuthorization;
  c.rebindMcpAuthorization = rebindMcpAuthorization;
  c.present = true;
  return c;
}

// ---- stop -------------------------------------------------------------------------------------

void stopMcpAuthorizationRuntime(McpAuthorizationRuntime& r) noexcept {
  if (r.stopping) return;
  r.stopping = true;
  if (r.rebindJob != nullptr) {
    if (r.rebindJob->threadStarted && r.rebindJob->thread.joinable()) r.rebindJob->thread.join();
    r.rebindJob->threadStarted = false;
    (void)runMcpAuthorizationFlow(r);
  }
  if (r.connectionTest != nullptr) {
    if (r.connectionTest->attached && r.connectionTest->thread.joinable()) r.connectionTest->thread.join();
    r.connectionTest->attached = false;
    (void)runMcpAuthorizationFlow(r);
  }
  if (r.currentAttempt != nullptr) {
    McpAuthorizationAttempt& a = *r.currentAttempt;
    a.cancelRequested = true;
    if (a.worker == nullptr) {
      cancelMcpAuthorizationAttempt(r);
    } else {
      stopAttemptWorker(*a.worker);
      (void)runMcpAuthorizationFlow(r);
    }
  }
  if (r.currentAttempt != nullptr) {
    if (r.currentAttempt->registryOperationId) {
      (void)r.markOperationReauthRequired(*r.context, *r.currentAttempt->registryOperationId);
    }
    cancelMcpAuthorizationAttempt(r);
  }
}

std::optional<std::uint64_t> mcpMonotonicNowNs(const IoInterface& io) noexcept {
  std::uint64_t ns = 0;
  if (io.operations == nullptr || io.operations->monotonicNs == nullptr ||
      io.operations->monotonicNs(io.context, &ns) != PlatformError::Success) {
    return std::nullopt;
  }
  return ns;
}

}  // namespace app::mcp
