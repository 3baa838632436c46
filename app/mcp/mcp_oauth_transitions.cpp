/*
 * Carries an MCP server's OAuth sign-in from one stored step to the next: a client registration
 * opened and completed where one is needed, the consent recorded, then the code exchange opened
 * and its tokens stored. Every transition passes the same gate on the attempt's phase, builds a
 * candidate from the registry's document, checks it and hands it to a commit. The document's one
 * oauth_operation slot links the steps: a begin step fills it and returns an id, and the matching
 * finish step must present that id and empties the slot in the commit that stores its result. The
 * consent step needs the slot empty.
 */
#include "app/mcp/mcp_oauth_transitions.h"

#include <algorithm>
#include <limits>
#include <memory_resource>
#include <new>
#include <string.h>

#include "app/base/state_memory_resource.h"
#include "app/mcp/mcp_authorization_callbacks.h"
#include "app/mcp/mcp_classification.h"
#include "app/mcp/mcp_commands.h"
#include "app/mcp/mcp_registry_check.h"
#include "app/mcp/mcp_registry_compare.h"
#include "platform/json/utf8.h"

namespace app::mcp {
namespace {

using P = McpAuthorizationPhase;
// As a generation or consent epoch this means no successor is left: the next commit would add one
// and wrap to 0, so the steps refuse it beforehand.
constexpr std::uint64_t kAllOnes = std::numeric_limits<std::uint64_t>::max();
// Occupies a new consent's fingerprint field while the fingerprint is computed from that same
// consent; it is overwritten before the record goes into a commit.
constexpr std::string_view kZeroFingerprint = "0000000000000000000000000000000000000000000000000000000000000000";
// Both limits count bytes, not characters, and are inclusive: a client id of 4096 bytes passes and
// one of 4097 is refused.
constexpr std::size_t kMaxClientIdBytes = 4096;
constexpr std::size_t kMaxSecretBytes = 16'384;

// explicit_bzero rather than memset, because a compiler may drop a memset on a buffer that is not
// read again. The test keeps an empty span, whose pointer may be null, away from the call.
void wipe(std::span<char> s) noexcept { if (!s.empty()) explicit_bzero(s.data(), s.size()); }
void wipe(const std::optional<std::span<char>>& s) noexcept {
  if (s) wipe(*s);
}
std::string_view view(std::span<const char> s) noexcept { return {s.data(), s.size()}; }

// Steps 1 to 3 of every transition: composed, not stopping, no commit in flight (and, where
// asked, no rebind), the attempt in one of the phases, the registry set up.
bool prelude(const McpManagementState& m, std::string_view serverId, std::initializer_list<P> phases,
             bool noRebind) {
  if (!m.present || m.shuttingDown || m.commitPending != 0) return false;
  // Opening the consent or the exchange asks for this check. The steps that store a registered
  // client or issued tokens do not, so a rebind in progress does not turn their results away.
  if (noRebind && m.runtimeRebindState == 1) return false;
  if (!attemptMatches(m, serverId, std::span<const P>(phases.begin(), phases.size()))) return false;
  return m.registry.available;
}

// The comparison is exact, case included; applyDynamicRegistration refuses a client with any other
// method.
bool isAuthMethod(std::string_view s) noexcept {
  return s == "none" || s == "client_secret_basic" || s == "client_secret_post";
}

// Order counts: "a b" and "b a" are different scopes here. Lists of unequal length compare unequal
// without reading past the shorter one.
bool sameScopes(std::span<const std::string_view> a, std::span<const std::pmr::string> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](std::string_view x, std::string_view y) { return x == y; });
}

// Views of the texts, in a list made in memory (the memory of the document it goes into).
McpList<std::string_view> viewsOf(std::span<const std::pmr::string> texts, McpListMemory* memory) {
  // Only the list is allocated; the characters still belong to texts, which must outlive the
  // views.
  McpList<std::string_view> out(memory);
  out.assign(texts.begin(), texts.end());
  return out;
}

McpRegistryCommit emptyCommit(std::uint8_t kind = 0) {
  McpRegistryCommit c;
  c.kind = kind;
  return c;
}

// Applies a staged server commit; with `pumpOnCommit`, a commit pumps the authority and sends
// the wake a deferred reauthorization demand is owed (the registered client and the tokens do;
// the recorded consent leaves a server as unready as it was, so it has nothing to pump). Folds
// the change flag.
std::expected<McpMutationOutcome, Error> applyServerCommit(McpManagementState& m, McpRegistryCommit& stage,
                                                           bool pumpOnCommit = false) {
  // A stage that failed while being built never reaches the registry, so what it already holds has
  // to be released here.
  if (stage.error) {
    const Error e = *stage.error;
    releaseMcpCommitState(stage);
    foldMcpChangeFlag(m);
    return std::unexpected(e);
  }
  auto outcome = applyMcpRegistryMutation(m, stage);
  // Only the two saved outcomes pump; a rejected, unchanged or indeterminate commit leaves any
  // owed wake for later.
  if (pumpOnCommit && outcome &&
      (*outcome == McpMutationOutcome::saved || *outcome == McpMutationOutcome::savedRecoveryRequired)) {
    pumpMcpAuthority(m);
    McpAuthority& a = m.authority;
    // The flag is cleared only when the notifier reports success. With no notifier, during
    // shutdown or after a failed call the wake stays owed.
    if (m.wakePending && !m.shuttingDown && a.notifier.notify != nullptr &&
        a.notifier.notify(a.notifier.context)) {
      m.wakePending = false;
    }
  }
  foldMcpChangeFlag(m);
  return outcome;
}

// The answer to a request that passed the gate but does not fit the stored document or carries
// unusable values: a normal outcome, not an error, with the change flag folded as on the other
// exits.
std::expected<McpMutationOutcome, Error> unchanged(McpManagementState& m) {
  foldMcpChangeFlag(m);
  return McpMutationOutcome::unchanged;
}

}  // namespace

// Accepts 1 to 16,384 bytes without control characters, tab excepted, so a secret holding a line
// break is refused.
bool isStorableOAuthSecret(std::string_view s) noexcept {
  if (s.empty() || s.size() > kMaxSecretBytes) return false;
  return std::none_of(s.begin(), s.end(), [](char ch) {
    // Without the cast, a byte from 0x80 up would be negative where char is signed and be taken
    // for a control character: 0xC3 would compare as -61 instead of 195.
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

// Gives "oauth-" and 20 lowercase hex digits, 26 characters in all, or nothing when there is no
// random source or it fails. Of the 16 random bytes drawn the first 10 are used.
std::optional<McpIdText> newOAuthOperationId(const McpRegistryState& r) noexcept {
  if (r.identifierRandom.fill == nullptr) return std::nullopt;
  std::uint8_t bytes[16];
  if (!r.identifierRandom.fill(r.identifierRandom.context, std::span<std::uint8_t>(bytes))) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  constexpr std::string_view kPrefix = "oauth-";
  // Holds exactly the id and no terminator, which is why sizeof serves as its length below.
  char text[kPrefix.size() + 20];
  std::copy(kPrefix.begin(), kPrefix.end(), text);
  for (std::size_t i = 0; i < 10; ++i) {
    // The high half of the byte comes first: 0xA7 becomes "a7".
    text[kPrefix.size() + 2 * i] = kHex[bytes[i] >> 4];
    text[kPrefix.size() + 2 * i + 1] = kHex[bytes[i] & 15];
  }
  McpIdText id;
  id.assign(std::string_view(text, sizeof text));
  return id;
}

McpAwaitingTokensAnswer& McpAwaitingTokensAnswer::operator=(McpAwaitingTokensAnswer&& other) noexcept {
  // The texts keep the arena they were made in: the answer is rebuilt around the other's.
  if (this != &other) {
    // Move assignment of a pmr container does not take over the other's memory resource, so
    // assigning member by member could copy texts between arenas. The self test above matters,
    // since this would destroy the source too.
    std::destroy_at(this);
    std::construct_at(this, std::move(other));
  }
  return *this;
}

// Rebuilt around the other's arena, for the same reason as McpAwaitingTokensAnswer.
McpCodeExchangeBegin& McpCodeExchangeBegin::operator=(McpCodeExchangeBegin&& other) noexcept {
  if (this != &other) {
    std::destroy_at(this);
    std::construct_at(this, std::move(other));
  }
  return *this;
}

// Turns a changed server record and its new secrets into one commit that also closes the open
// operation. Kind 2 carries a plan, kind 0 means the plan found nothing to change, and kind 1
// means planning failed. The caller must have checked that index is valid and that the generation
// can still be raised.
McpRegistryCommit buildCredentialCommit(const McpRegistryState& r, std::size_t index, const McpServerRecord& candidate,
                                        std::span<const McpLocatedSecret> secrets) {
  McpSettingsDocument next = r.document;
  next.generation = r.document.generation + 1;
  // Cleared in the document that stores the result, so the result and the end of its operation are
  // written together.
  next.oauth_operation.reset();
  next.servers[index] = candidate;
  // Scratch, from the allocator of the runtime and its callbacks.
  StateMemoryResource scratch(r.allocator);
  std::pmr::vector<std::string_view> locators(&scratch);
  for (const McpLocatedSecret& s : secrets) locators.push_back(s.locator);
  // Read from the current document, because the slot in next has just been emptied.
  const McpCommitMode mode = r.document.oauth_operation ? McpCommitMode::OperationFinished : McpCommitMode::Edit;
  McpCommitPlan plan =
      planMcpRegistryCommit(r.allocator, &r.document, next, r.document.generation, locators, r.limits, mode);
  if (plan.error) {
    McpRegistryCommit c = emptyCommit(1);
    // Only a shortage of memory is passed on as an error; any other planning error is left to kind
    // 1 alone.
    if (*plan.error == Error::OutOfMemory) c.error = Error::OutOfMemory;
    return c;
  }
  if (!plan.changed) return emptyCommit(0);
  McpRegistryCommit c = emptyCommit(2);
  c.plan = std::move(plan);
  // Secrets are taken in only once there is a plan to carry them. It has to happen here, as the
  // callers wipe their buffers when this returns and before they apply the commit.
  for (const McpLocatedSecret& s : secrets) captureMcpCommitSecret(c, r.allocator, s.locator, s.secret);
  return c;
}

// ---- operations written alone -------------------------------------------------------------

McpOperationStage stageOAuthOperation(const McpRegistryState& r, std::uint64_t generation,
                                      const McpOAuthOperation& operation) {
  // An answer with neither ready nor error set is a plain refusal. The document must be loaded, at
  // the expected generation, valid, and without an open operation, so a second operation cannot
  // replace the first. Unlike a server edit, the candidate keeps the document's generation.
  McpOperationStage out;
  if (!r.loaded || r.document.generation != generation || r.document.oauth_operation ||
      !validateMcpSettingsDocument(r.document, r.limits)) {
    return out;
  }
  McpSettingsDocument candidate = r.document;
  candidate.oauth_operation = operation;
  // Checked again with the operation in place, since the first check only covered the document
  // without it.
  if (!validateMcpSettingsDocument(candidate, r.limits)) return out;
  auto owned = encodeMcpSettingsDocument(r.allocator, candidate, r.limits);
  if (!owned) {
    if (owned.error() == Error::OutOfMemory) out.error = Error::OutOfMemory;
    return out;
  }
  out.candidate = std::move(*owned);
  // Empty here, because an open operation was refused above; applyOperationCommit passes it to the
  // write along with the candidate.
  out.baseOperation = r.document.oauth_operation;
  out.ready = true;
  return out;
}

// Writes a staged operation and brings the authority in line with it. The answer has code 0 when
// the operation was saved and read back, code 2 when the write may or may not have taken effect,
// and error on a failure; otherwise it stays as constructed, which callers treat as a refusal. A
// stage that gets past the assessment is used up.
McpOperationAnswer applyOperationCommit(McpManagementState& m, McpOperationStage& stage) noexcept {
  McpOperationAnswer out;
  if (!stage.ready) return out;
  auto assessed = assessMcpCommitCandidate(m, stage.candidate);
  if (!assessed) {
    out.error = assessed.error();
    return out;
  }
  // A candidate the running configuration does not accept is not written: without a proof set,
  // past a catalog the runtime no longer publishes, or once the registry moved away from the
  // proofs. Moving away only through the sign-in steps of servers that stay not ready does not
  // count: those steps are what an operation is written for, and the stale class the commits
  // of those steps gave the authority stays as it is.
  const bool signInsOnly = assessed->tag == 1 && assessed->authorityClass == McpAuthorityClass::stale &&
                           !mcpSelectionChangedBeyondSignIns(m.proofs, &stage.candidate, m.registry.limits);
  if (assessed->tag == 1 && !signInsOnly) {
    stage = McpOperationStage{};
    return out;
  }
  const auto written = writeStagedRegistryDocument(m, stage.candidate, stage.baseOperation);
  // The candidate is no longer needed after the write, whatever came of it.
  stage = McpOperationStage{};
  if (!written) {
    // Nothing was saved, so the assessed selection is freed here instead of going into the
    // reconciliation.
    freeMcpSelection(assessed->selection, assessed->tag);
    out.error = written.error();
    return out;
  }
  const McpMutationOutcome outcome = *written;
  if (outcome == McpMutationOutcome::saved) {
    notifyMcpRuntimeCommit(m);
    reconcileMcpAuthorityAfterCommit(m, *assessed);
    m.revisionBumpPending = true;
    const auto& op = m.registry.document.oauth_operation;
    // The ids are read back from the registry's document, not from the stage, so code 0 is given
    // only for an operation that is present there.
    if (!m.registry.loaded || !op) return out;
    // Checked ids are at most the answer's capacity long; one that is not is no answer's.
    if (!out.operationId.assign(op->id) || !out.serverId.assign(op->server_id)) {
      out.operationId.clear();
      out.error = Error::InvalidState;
      return out;
    }
    out.code = 0;
    return out;
  }
  freeMcpSelection(assessed->selection, assessed->tag);
  if (outcome == McpMutationOutcome::rejected) return out;
  // Every outcome but saved and rejected arrives here. The document may have changed, so the
  // runtime is told and the authority is marked as not knowing.
  notifyMcpRuntimeCommit(m);
  setMcpAuthorityClass(m, McpAuthorityClass::writeOutcomeUnknown);
  m.revisionBumpPending = true;
  out.code = 2;
  return out;
}

// Opens a registration for a server that has no client id yet. The consent asked for is kept in
// the operation as a draft, from which applyDynamicRegistration later builds the stored consent.
McpOperationAnswer beginDynamicRegistration(McpManagementState& m, const McpConsentRequest& q) noexcept {
  McpOperationAnswer out;
  if (!prelude(m, q.serverId, {P::prepared}, false)) {
    foldMcpChangeFlag(m);
    return out;
  }
  try {
    McpRegistryState& r = m.registry;
    // Opening the operation does not raise the generation, but finishing it does, so an exhausted
    // one is refused before registration starts.
    if (!r.loaded || r.recovery != 0 || r.document.generation == kAllOnes) {
      foldMcpChangeFlag(m);
      return out;
    }
    (void)refreshMcpRuntimeView(m);
    // Looked up after the refresh, which receives the state mutable, so the pointer does not
    // predate a change.
    const McpServerRecord* s = findMcpServerById(r.document.servers, q.serverId);
    bool usable = s != nullptr && s->auth.oauth && s->connection_approval;
    if (usable) {
      const McpOAuthState& o = *s->auth.oauth;
      // A server that already holds a client id fails here and is not registered a second time.
      usable = (o.status == kOAuthReauthRequired || o.status == kOAuthClientRegistrationRequired) &&
               o.registration.kind == "dynamic_registration" && !o.registration.client_id &&
               !classifyMcpServerConnection(*s, r.limits).failed;
    }
    McpOAuthConsentDraft draft{q.resource, q.issuer, viewsOf(q.scopes, r.document.memory()), q.redirectUri};
    std::optional<McpFingerprintText> fingerprint;
    // The epoch 1 given here must be the consent_epoch stored in the operation below, as the
    // fingerprint is made for that epoch.
    if (usable && isValidConsentDraft(draft, r.limits)) fingerprint = mcpOAuthConsentDraftFingerprint(*s, 1, draft);
    std::optional<McpIdText> id;
    if (fingerprint && fingerprint->size() == 64) id = newOAuthOperationId(r);
    // One test covers each refusal above: an unusable server, an invalid draft, no fingerprint or
    // no random bytes all leave id empty.
    if (!id) {
      foldMcpChangeFlag(m);
      return out;
    }
    McpOAuthOperation op;
    op.id = id->view();
    op.kind = kOpDynamicRegistration;
    op.server_id = s->id;
    op.connection_fingerprint = s->connection_approval->fingerprint;
    op.consent_fingerprint = *fingerprint;
    op.consent_epoch = 1;
    op.consent_draft = draft;
    McpOperationStage stage = stageOAuthOperation(r, r.document.generation, op);
    if (stage.error) {
      out.error = stage.error;
    } else {
      out = applyOperationCommit(m, stage);
    }
  } catch (const std::bad_alloc&) {
    // Starts from a fresh answer so that nothing filled in before the shortage is returned with
    // the error.
    out = McpOperationAnswer{};
    out.error = Error::OutOfMemory;
  }
  foldMcpChangeFlag(m);
  return out;
}

// ---- the registered client ----------------------------------------------------------------

std::expected<McpMutationOutcome, Error> applyDynamicRegistration(McpManagementState& m,
                                                                 const McpRegisteredClient& q) noexcept {
  // Clears the caller's secret on every way out, refusals included. It holds a reference to the
  // request's field, so the request must outlive the call.
  struct Wipe {
    const std::optional<std::span<char>>& s;
    ~Wipe() { wipe(s); }
  } wiped{q.clientSecret};
  if (!prelude(m, q.serverId, {P::registering}, false)) {
    foldMcpChangeFlag(m);
    return McpMutationOutcome::rejected;
  }
  McpRegistryCommit stage;
  try {
    const McpRegistryState& r = m.registry;
    if (r.recovery != 0 || !r.loaded) return unchanged(m);
    const auto& op = r.document.oauth_operation;
    // The id ties the client to the registration still open: an answer that arrives for an earlier
    // operation changes nothing.
    if (!op || op->id != q.operationId || op->kind != kOpDynamicRegistration || op->server_id != q.serverId ||
        !op->consent_draft || r.document.generation == kAllOnes) {
      return unchanged(m);
    }
    const McpServerIndex index = findMcpServer(r.document.servers, q.serverId);
    if (!index.found || !r.document.servers[index.index].auth.oauth) return unchanged(m);
    // The last test requires a secret exactly when the method needs one. "none" with a secret
    // gives true != false and is refused, "client_secret_post" without one gives false != true and
    // is refused, and "none" without one passes.
    if (!isAuthMethod(q.authMethod) || q.clientId.empty() || q.clientId.size() > kMaxClientIdBytes ||
        !platform::json::isValidUtf8(q.clientId) || (q.authMethod == "none") != !q.clientSecret.has_value()) {
      return unchanged(m);
    }
    std::optional<McpIdText> locator;
    if (q.clientSecret) {
      if (!isStorableOAuthSecret(view(*q.clientSecret))) return unchanged(m);
      // A locator is drawn only when there is a secret; a public client is stored with no secret
      // reference.
      locator = newCredentialLocator(r, r.document.servers);
      if (!locator) return unchanged(m);
    }
    McpServerRecord candidate = r.document.servers[index.index];
    McpOAuthState& o = *candidate.auth.oauth;
    const McpOAuthConsentDraft& draft = *op->consent_draft;
    o.status = kOAuthAwaitingTokens;
    o.registration.kind = "dynamic_registration";
    o.registration.issuer = draft.issuer;
    o.registration.client_id = q.clientId;
    o.registration.token_endpoint_auth_method = q.authMethod;
    o.registration.client_credential_revision = 1;
    o.registration.client_secret_ref = locator ? OptText(locator->view()) : OptText();
    // The consent comes from the draft stored with the operation, not from the registration's
    // answer, so what was asked for at the start is what gets recorded.
    McpOAuthConsent& c = o.consent.emplace();
    c.epoch = op->consent_epoch;
    c.fingerprint = kZeroFingerprint;
    c.resource = draft.resource;
    c.issuer = draft.issuer;
    c.scopes = draft.scopes;
    c.redirect_uri = draft.redirect_uri;
    // Equal to the revision set on the registration above, which ties the consent to this client
    // credential.
    c.client_credential_revision = 1;
    // A grant belongs to the consent it was issued under, so it cannot stay when the consent is
    // replaced.
    o.grant.reset();
    // Taken last, when the candidate and its consent have their final values; a field changed
    // after this would no longer agree with the fingerprint.
    const auto fingerprint = mcpOAuthConsentFingerprint(candidate, c);
    if (!fingerprint) return unchanged(m);
    c.fingerprint = *fingerprint;
    if (classifyMcpServerConnection(candidate, r.limits).failed) return unchanged(m);
    const McpLocatedSecret secret{locator ? locator->view() : std::string_view(),
                                  q.clientSecret ? view(*q.clientSecret) : std::string_view()};
    // The pair is built even without a secret, but the span then has length 0 and its empty texts
    // are not read.
    stage = buildCredentialCommit(r, index.index, candidate, std::span(&secret, locator ? 1 : 0));
  } catch (const std::bad_alloc&) {
    foldMcpChangeFlag(m);
    return std::unexpected(Error::OutOfMemory);
  }
  // The commit has taken in the secret by now, so the caller's copy is cleared before the write
  // and not only on return.
  wipe(q.clientSecret);
  return applyServerCommit(m, stage, true);
}

// ---- the consent asked for ----------------------------------------------------------------

McpRegistryCommit stageAwaitingTokens(McpManagementState& m, std::uint64_t generation, const McpConsentRequest& q) {
  // Stages the requested consent as an ordinary server edit, without secrets. Each refusal is an
  // empty commit of kind 0, and the same request staged again after a save would raise the epoch
  // again, so the caller first checks for a match.
  const McpRegistryState& r = m.registry;
  if (r.recovery != 0 || generation == kAllOnes) return emptyCommit();
  (void)refreshMcpRuntimeView(m);
  // The caller read the generation before the refresh; if the refresh moved the document on, the
  // request is refused rather than applied to a newer one.
  if (!r.loaded || r.document.generation != generation || r.document.oauth_operation) return emptyCommit();
  const McpServerIndex index = findMcpServer(r.document.servers, q.serverId);
  if (!index.found) return emptyCommit();
  const McpServerRecord& stored = r.document.servers[index.index];
  // The approval is recomputed from the stored record and counts only while the connection is
  // still the one approved.
  if (!stored.connection_approval || stored.connection_approval->fingerprint.size() != 64 ||
      stored.connection_approval->fingerprint != mcpConnectionApprovalFingerprint(stored) || !stored.auth.oauth) {
    return emptyCommit();
  }
  const McpOAuthRegistration& reg = stored.auth.oauth->registration;
  // The client must be ready for use: known id and method, a secret reference unless the method is
  // "none", and the requested issuer if it is already bound to one.
  if ((reg.kind != "pre_registered" && reg.kind != "dynamic_registration") || !reg.client_id ||
      (reg.issuer && *reg.issuer != q.issuer) || !reg.token_endpoint_auth_method ||
      (*reg.token_endpoint_auth_method != "none" && !reg.client_secret_ref)) {
    return emptyCommit();
  }
  const auto& previous = stored.auth.oauth->consent;
  if (previous && previous->epoch == kAllOnes) return emptyCommit();
  McpServerRecord candidate = stored;
  McpOAuthState& o = *candidate.auth.oauth;
  // A consent is bound to its registration's issuer: a pre-registered client first used here
  // takes the issuer it is authorized at.
  if (!o.registration.issuer) o.registration.issuer = q.issuer;
  McpOAuthConsent& c = o.consent.emplace();
  // previous points into the stored record, not the candidate, so the emplace above did not
  // disturb it. Epoch 3 is followed by 4, and a first consent gets 1; the new number sets earlier
  // operations and grants apart.
  c.epoch = previous ? previous->epoch + 1 : 1;
  c.fingerprint = kZeroFingerprint;
  c.resource = q.resource;
  c.issuer = q.issuer;
  c.scopes = viewsOf(q.scopes, r.document.memory());
  c.redirect_uri = q.redirectUri;
  c.client_credential_revision = reg.client_credential_revision;
  const auto fingerprint = mcpOAuthConsentFingerprint(candidate, c);
  if (!fingerprint) return emptyCommit();
  c.fingerprint = *fingerprint;
  o.status = kOAuthAwaitingTokens;
  o.grant.reset();
  if (classifyMcpServerConnection(candidate, r.limits).failed) return emptyCommit();
  McpSettingsDocument next = r.document;
  next.generation = generation + 1;
  next.servers[index.index] = candidate;
  return stageMcpServerEdit(r, generation, next);
}

namespace {

// The stored server matches the request: OAuth, consent, a client id, "awaiting_tokens" and the
// request's four consent values.
const McpServerRecord* matchingAwaitingServer(const McpManagementState& m, const McpConsentRequest& q) {
  // The pointer leads into the registry's document and holds only until that changes, so
  // enterAwaitingTokens asks again after its commit.
  if (!m.registry.loaded) return nullptr;
  const McpServerRecord* s = findMcpServerById(m.registry.document.servers, q.serverId);
  if (s == nullptr || !s->auth.oauth || !s->auth.oauth->consent || !s->auth.oauth->registration.client_id) return nullptr;
  const McpOAuthState& o = *s->auth.oauth;
  const McpOAuthConsent& c = *o.consent;
  if (o.status != kOAuthAwaitingTokens || c.issuer != q.issuer || c.resource != q.resource ||
      c.redirect_uri != q.redirectUri || !sameScopes(c.scopes, q.scopes)) {
    return nullptr;
  }
  return s;
}

}  // namespace

// Records the consent if it is not yet stored and returns the stored values for the authorization
// request. A repeated request that already matches writes nothing and keeps its epoch. The
// listener tag is handed back on every path, and 0 is refused.
McpAwaitingTokensAnswer enterAwaitingTokens(McpManagementState& m, const McpAwaitingTokensRequest& q) noexcept {
  McpAwaitingTokensAnswer out;
  out.listenerTag = q.listenerTag;
  if (q.listenerTag == 0 || !prelude(m, q.consent.serverId, {P::prepared, P::registering}, true)) {
    foldMcpChangeFlag(m);
    return out;
  }
  try {
    McpRegistryState& r = m.registry;
    if (r.recovery != 0 || !r.loaded || r.document.oauth_operation) {
      foldMcpChangeFlag(m);
      return out;
    }
    const McpServerRecord* s = findMcpServerById(r.document.servers, q.consent.serverId);
    if (s == nullptr || !s->auth.oauth) {
      foldMcpChangeFlag(m);
      return out;
    }
    // The answer's arena is had before anything is written; a text it refuses after the commit
    // is the answer's OutOfMemory (the consent stays recorded, no operation is open).
    out = McpAwaitingTokensAnswer(makeStateRecord<StateMemoryResource>(r.allocator, r.allocator));
    // Set again because the assignment above replaced the whole answer.
    out.listenerTag = q.listenerTag;
    if (matchingAwaitingServer(m, q.consent) == nullptr) {
      McpRegistryCommit stage = stageAwaitingTokens(m, r.document.generation, q.consent);
      auto outcome = applyServerCommit(m, stage);
      // applyServerCommit has folded the change flag already, so the returns in this block do not.
      if (!outcome) {
        out.error = outcome.error();
        return out;
      }
      if (*outcome == McpMutationOutcome::indeterminate) {
        out.code = 2;
        return out;
      }
      if (*outcome != McpMutationOutcome::saved && *outcome != McpMutationOutcome::savedRecoveryRequired) return out;
    }
    // The commit's outcome alone is not enough: the answer is filled only from a stored record
    // that carries the requested values.
    const McpServerRecord* now = matchingAwaitingServer(m, q.consent);
    if (now == nullptr) {
      foldMcpChangeFlag(m);
      return out;
    }
    const McpOAuthState& o = *now->auth.oauth;
    if (!out.serverId.assign(now->id)) {
      foldMcpChangeFlag(m);
      return out;
    }
    out.issuer.assign(o.consent->issuer);
    out.resource.assign(o.consent->resource);
    out.scopes.assign(o.consent->scopes.begin(), o.consent->scopes.end());
    out.redirectUri.assign(o.consent->redirect_uri);
    out.clientId.assign(*o.registration.client_id);
    out.code = 0;
  } catch (const std::bad_alloc&) {
    // Kept aside, since resetting the answer would lose the tag the caller needs to recognise its
    // listener.
    const std::uint64_t tag = out.listenerTag;
    out = McpAwaitingTokensAnswer{};
    out.listenerTag = tag;
    out.error = Error::OutOfMemory;
  }
  foldMcpChangeFlag(m);
  return out;
}

// ---- the code exchange ----------------------------------------------------------------------

McpOperationStage stageCodeExchange(McpManagementState& m, std::uint64_t generation, std::string_view serverId) {
  const McpRegistryState& r = m.registry;
  if (r.recovery != 0 || generation == kAllOnes) return {};
  (void)refreshMcpRuntimeView(m);
  // Compared after the refresh, so an operation is not staged against a document other than the
  // one the caller saw.
  if (!r.loaded || r.document.generation != generation) return {};
  const McpServerRecord* s = findMcpServerById(r.document.servers, serverId);
  if (s == nullptr || !s->auth.oauth || !s->auth.oauth->consent || s->auth.oauth->status != kOAuthAwaitingTokens ||
      !s->connection_approval) {
    return {};
  }
  const auto id = newOAuthOperationId(r);
  if (!id) return {};
  McpOAuthOperation op;
  op.id = id->view();
  op.kind = kOpCodeExchange;
  op.server_id = s->id;
  op.connection_fingerprint = s->connection_approval->fingerprint;
  // Epoch and fingerprint pin the operation to this consent; finishCodeExchange compares both
  // again and refuses tokens if the consent was replaced meanwhile. No draft is needed, as the
  // consent is already stored.
  op.consent_fingerprint = s->auth.oauth->consent->fingerprint;
  op.consent_epoch = s->auth.oauth->consent->epoch;
  return stageOAuthOperation(r, generation, op);
}

McpCodeExchangeBegin beginCodeExchange(McpManagementState& m, std::string_view serverId) noexcept {
  McpCodeExchangeBegin out;
  // The registry must be loaded before the document's generation is read for the staging below.
  if (!prelude(m, serverId, {P::awaitingCallback}, true) || !m.registry.loaded) {
    foldMcpChangeFlag(m);
    return out;
  }
  try {
    McpOperationStage stage = stageCodeExchange(m, m.registry.document.generation, serverId);
    if (stage.error) {
      out.error = stage.error;
      foldMcpChangeFlag(m);
      return out;
    }
    if (!stage.ready) {
      foldMcpChangeFlag(m);
      return out;
    }
    // The answer's texts are copied from the stored server before the operation is written
    // (writing it changes none of them), so that a shortage while copying leaves no operation
    // behind and nothing can run short once it stands.
    const McpServerRecord* s = findMcpServerById(m.registry.document.servers, serverId);
    if (s == nullptr || !s->auth.oauth || !s->auth.oauth->consent || !s->auth.oauth->registration.client_id ||
        !s->auth.oauth->registration.token_endpoint_auth_method) {
      foldMcpChangeFlag(m);
      return out;
    }
    // Filled apart from out, so a failed or uncertain commit returns its error or code without any
    // of these texts.
    McpCodeExchangeBegin filled(makeStateRecord<StateMemoryResource>(m.registry.allocator, m.registry.allocator));
    const McpOAuthState& o = *s->auth.oauth;
    filled.issuer.assign(o.consent->issuer);
    filled.clientId.assign(*o.registration.client_id);
    filled.authMethod.assign(*o.registration.token_endpoint_auth_method);
    // This is the locator of the secret, not the secret itself, and is left out for a client that
    // has none.
    if (o.registration.client_secret_ref) filled.clientSecretRef.emplace(*o.registration.client_secret_ref, filled.arena());
    filled.resource.assign(o.consent->resource);
    filled.redirectUri.assign(o.consent->redirect_uri);
    const McpOperationAnswer answer = applyOperationCommit(m, stage);
    if (answer.error || answer.code != 0) {
      out.error = answer.error;
      out.code = answer.code;
      foldMcpChangeFlag(m);
      return out;
    }
    out = std::move(filled);
    // Set after the move, which replaces every field of out.
    out.operationId = answer.operationId;
    out.serverId = answer.serverId;
    out.code = 0;
  } catch (const std::bad_alloc&) {
    out = McpCodeExchangeBegin{};
    out.error = Error::OutOfMemory;
  }
  foldMcpChangeFlag(m);
  return out;
}

std::expected<McpMutationOutcome, Error> finishCodeExchange(McpManagementState& m, const McpIssuedTokens& q) noexcept {
  // Clears both tokens on every way out, including the refusals below.
  struct Wipe {
    const McpIssuedTokens& q;
    ~Wipe() {
      wipe(q.accessToken);
      wipe(q.refreshToken);
    }
  } wiped{q};
  if (!prelude(m, q.serverId, {P::exchanging}, false)) {
    foldMcpChangeFlag(m);
    return McpMutationOutcome::rejected;
  }
  McpRegistryCommit stage;
  try {
    const McpRegistryState& r = m.registry;
    // An expiry is optional, but one that is present must not be 0.
    if (r.recovery != 0 || !isStorableOAuthSecret(view(q.accessToken)) || (q.expiryPresent && q.expiresAtMs == 0)) {
      return unchanged(m);
    }
    const auto& op = r.document.oauth_operation;
    if (!r.loaded || !op || r.document.generation == kAllOnes || op->id != q.operationId ||
        op->kind != kOpCodeExchange || op->server_id != q.serverId) {
      return unchanged(m);
    }
    if (q.refreshToken && !isStorableOAuthSecret(view(*q.refreshToken))) return unchanged(m);
    const McpServerIndex index = findMcpServer(r.document.servers, q.serverId);
    if (!index.found) return unchanged(m);
    const McpServerRecord& stored = r.document.servers[index.index];
    // The consent must be the one the exchange was opened for, so tokens issued under an older
    // consent are not attached to a newer one.
    if (!stored.auth.oauth || !stored.auth.oauth->consent || stored.auth.oauth->status != kOAuthAwaitingTokens ||
        stored.auth.oauth->consent->epoch != op->consent_epoch ||
        stored.auth.oauth->consent->fingerprint != op->consent_fingerprint) {
      return unchanged(m);
    }
    const auto accessLocator = newCredentialLocator(r, r.document.servers);
    std::optional<McpIdText> refreshLocator;
    // Neither locator is in the document yet, so the second draw must be told about the first or
    // both tokens could get the same one.
    if (accessLocator && q.refreshToken) refreshLocator = newCredentialLocatorExcept(r, r.document.servers, *accessLocator);
    // Both locators or none: an issued refresh token is not silently dropped.
    if (!accessLocator || (q.refreshToken && !refreshLocator)) return unchanged(m);
    McpServerRecord candidate = stored;
    McpOAuthState& o = *candidate.auth.oauth;
    o.status = kOAuthReady;
    McpOAuthGrant& g = o.grant.emplace();
    g.consent_epoch = op->consent_epoch;
    g.token_revision = 1;
    g.access_token_ref = accessLocator->view();
    if (refreshLocator) g.refresh_token_ref = refreshLocator->view();
    if (q.expiryPresent) g.expires_at_unix_ms = q.expiresAtMs;
    if (classifyMcpServerConnection(candidate, r.limits).failed) return unchanged(m);
    const McpLocatedSecret secrets[2] = {{accessLocator->view(), view(q.accessToken)},
                                         {refreshLocator ? refreshLocator->view() : std::string_view(),
                                          q.refreshToken ? view(*q.refreshToken) : std::string_view()}};
    // The array has two entries in any case; the length of 1 hides the empty second one when no
    // refresh token was issued.
    stage = buildCredentialCommit(r, index.index, candidate, std::span(secrets, refreshLocator ? 2 : 1));
  } catch (const std::bad_alloc&) {
    foldMcpChangeFlag(m);
    return std::unexpected(Error::OutOfMemory);
  }
  wipe(q.accessToken);
  wipe(q.refreshToken);
  return applyServerCommit(m, stage, true);
}

}  // namespace app::mcp
