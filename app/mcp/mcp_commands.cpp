// The frame of the MCP methods and the methods themselves.
//
// Divisions: the payload reader; the shared rules (busy, edit gate, refusal, reply generation,
// change flag); the replies; the edit commands on one existing server; creation and connection
// updates; removal, apply, refresh and test; the authorization commands; the table.
#include "app/mcp/mcp_commands.h"

#include <algorithm>
#include <deque>
#include <initializer_list>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "app/base/empty_arguments.h"
#include "app/mcp/mcp_classification.h"
#include "app/mcp/mcp_registry_check.h"
#include "app/mcp/mcp_registry_compare.h"
#include "platform/json/document.h"
#include "platform/json/parse.h"

namespace app::mcp {
namespace {

namespace json = platform::json;
using HandlerResult = std::expected<std::string_view, std::string_view>;

// Besides being the 64-bit limit, this value is refused as an expected generation by the edit
// builders, because a change stores expected + 1 and that would wrap to 0. It is also the ceiling
// for the revision and in-flight counters below.
constexpr std::uint64_t kMaxGeneration = std::numeric_limits<std::uint64_t>::max();

// A handler has two ways to say no: an Error leaves here as its name in the unexpected half of the
// result, while a refusal the page should handle is an ordinary JSON reply with an "outcome" word.
HandlerResult fail(Error e) { return std::unexpected(errorName(e)); }

// ---- the payload ----------------------------------------------------------------------------

enum class Kind : std::uint8_t { String, StringOrNull, Bool, StringArray, Uint32, Object, ObjectOrNull };

// One expected member of a payload. An optional key may be absent, but when it is present its
// value must still have the listed kind.
struct Key {
  std::string_view name;
  Kind kind;
  bool optional = false;
};

// Checks the type only; lengths and allowed words belong to the command's own rules. An empty
// array passes as StringArray, since all_of holds for no elements.
bool hasKind(const json::Value& v, Kind kind) {
  switch (kind) {
    case Kind::String: return v.isString();
    case Kind::StringOrNull: return v.isString() || v.isNull();
    case Kind::Bool: return v.isBool();
    case Kind::StringArray: {
      const json::Value::Array* a = v.asArray();
      if (a == nullptr) return false;
      return std::all_of(a->begin(), a->end(), [](const json::Value& e) { return e.isString(); });
    }
    case Kind::Uint32: {
      const json::Number* n = v.asNumber();
      if (n == nullptr || n->text().empty()) return false;
      // The number is judged by its text, so "-1", "1.0" and "1e3" are refused even where their
      // value would be a whole number in range. After this only the size is left to check:
      // 4294967295 passes and 4294967296 does not.
      if (!std::all_of(n->text().begin(), n->text().end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
      const auto u = n->asUint64();
      return u && *u <= std::numeric_limits<std::uint32_t>::max();
    }
    case Kind::Object: return v.isObject();
    case Kind::ObjectOrNull: return v.isObject() || v.isNull();
  }
  return false;
}

// One object holding each required key once, each optional key at most once (the parser refuses
// repeats), no other key, with the listed types.
std::expected<json::Value, Error> readPayload(std::string_view payload, std::size_t limit,
                                              std::initializer_list<Key> keys) {
  // The size is checked first, so an oversized payload costs no parsing.
  if (payload.size() > limit) return std::unexpected(Error::InvalidBridgePayload);
  auto parsed = json::parse(payload, {limit, 8});
  // A reader that ran out of memory says nothing about the request.
  if (platform::json::ranOutOfMemory(parsed)) return std::unexpected(Error::OutOfMemory);
  if (!parsed || !parsed->isObject()) return std::unexpected(Error::InvalidBridgePayload);
  std::size_t present = 0;
  for (const Key& k : keys) {
    const json::Value* v = parsed->find(k.name);
    if (v == nullptr) {
      if (!k.optional) return std::unexpected(Error::InvalidBridgePayload);
      continue;
    }
    if (!hasKind(*v, k.kind)) return std::unexpected(Error::InvalidBridgePayload);
    // Counting the listed keys that were found is what exposes unknown ones. With eight listed
    // keys and the optional one absent, seven are present; a payload that adds a stray member has
    // size 8 and fails the comparison after the loop.
    ++present;
  }
  if (parsed->size() != present) return std::unexpected(Error::InvalidBridgePayload);
  return std::move(*parsed);
}

// Both dereferences rely on readPayload having accepted this key as a required String. The view
// points into the payload, so the payload must outlive whatever is built from it.
std::string_view stringOf(const json::Value& payload, std::string_view key) { return *payload.find(key)->asString(); }

// Has the same precondition as stringOf, for a required StringArray. The vector is new, but its
// elements still view the payload.
std::vector<std::string_view> stringsOf(const json::Value& payload, std::string_view key) {
  std::vector<std::string_view> out;
  for (const json::Value& e : *payload.find(key)->asArray()) out.push_back(*e.asString());
  return out;
}

// An absent key and a JSON null both become nullopt, while an empty string stays a value of its
// own.
std::optional<std::string_view> optionalStringOf(const json::Value& payload, std::string_view key) {
  const json::Value* v = payload.find(key);
  if (v == nullptr || v->isNull()) return std::nullopt;
  return *v->asString();
}

// Digits only, no leading "0" unless the text is "0", within 64 bits.
std::expected<std::uint64_t, Error> canonicalGeneration(std::string_view text) noexcept {
  // Twenty digits is the length of the largest 64-bit value, so longer texts cannot fit. Refusing
  // "007" leaves exactly one accepted spelling for each generation, the one std::to_string writes
  // in the replies.
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return std::unexpected(Error::InvalidBridgeId);
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(Error::InvalidBridgeId);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, as the product itself could wrap. With value
    // 1844674407370955161, digit 5 gives a bound of the same number and passes, reaching the
    // maximum; digit 6 lowers the bound to 1844674407370955160 and is refused.
    if (value > (kMaxGeneration - digit) / 10) return std::unexpected(Error::InvalidBridgeId);
    value = value * 10 + digit;
  }
  return value;
}

// The admission, held for the length of the call.
class Admitted {
 public:
  explicit Admitted(McpCommandContext& c) : c_(c) {}
  // Returns the reason for refusal, or nullopt once the call is admitted. entered_ is set only on
  // success, so a refused call is never counted out by the destructor.
  std::optional<Error> enter(std::uint64_t windowId) {
    if (c_.admission.enter == nullptr) return Error::BridgeStopping;
    auto e = c_.admission.enter(c_.admission.context, windowId);
    entered_ = !e;
    return e;
  }
  // Runs on normal return and when an exception unwinds the handler, which keeps leave paired with
  // enter without any handler having to remember it.
  ~Admitted() {
    if (entered_ && c_.admission.leave != nullptr) c_.admission.leave(c_.admission.context);
  }
  // A copy would call leave a second time for a single enter.
  Admitted(const Admitted&) = delete;
  Admitted& operator=(const Admitted&) = delete;

 private:
  McpCommandContext& c_;
  bool entered_ = false;
};

// Folds only A to Z and compares other bytes exactly, so the answer does not depend on the locale
// and bytes of non-ASCII characters must match as they are.
bool asciiEqualIgnoringCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The hook is optional; without one the change simply causes no wake.
void wake(const McpCommandContext& c) {
  if (c.scheduleWorkbenchUiWake != nullptr) c.scheduleWorkbenchUiWake(c.wakeContext);
}

// Must be checked before c.commands.runtime is dereferenced or one of the command functions is
// called; the callers below do so in that order.
bool commandsPresent(const McpCommandContext& c) { return c.commands.present; }

// ---- replies --------------------------------------------------------------------------------

class Reply {
 public:
  // Writes JSON straight into the caller's buffer. The first piece that does not fit turns the
  // writer off for good, so callers append without checking and learn of the failure once, from
  // done().
  Reply(char* buffer, std::size_t capacity) : buffer_(buffer), capacity_(capacity) {}
  void raw(std::string_view s) {
    // length_ never exceeds capacity_, so the subtraction cannot wrap. Testing ok_ first stops a
    // later short piece from landing after a gap left by a longer one that did not fit.
    if (!ok_ || s.size() > capacity_ - length_) {
      ok_ = false;
      return;
    }
    std::copy(s.begin(), s.end(), buffer_ + length_);
    length_ += s.size();
  }
  // Ids and generation texts here are plain ASCII; anything else is escaped as JSON needs.
  void string(std::string_view s) {
    raw("\"");
    // Works byte by byte: bytes from 0x80 up pass through unchanged, which keeps UTF-8 sequences
    // whole.
    for (char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      if (c == '"' || c == '\\') {
        const char e[2] = {'\\', ch};
        raw({e, 2});
      } else if (c < 0x20) {
        static constexpr char kHex[] = "0123456789abcdef";
        const char e[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        raw({e, 6});
      } else {
        raw({&ch, 1});
      }
    }
    raw("\"");
  }
  // The view refers to the caller's buffer and has no terminating zero. After an overflow the
  // buffer may hold the start of a reply, but only the error is returned.
  HandlerResult done() {
    if (!ok_) return fail(Error::NoSpaceLeft);
    return std::string_view(buffer_, length_);
  }

 private:
  char* buffer_;
  std::size_t capacity_;
  std::size_t length_ = 0;
  bool ok_ = true;
};

HandlerResult replyWord(char* buffer, std::size_t capacity, std::string_view word) {
  Reply r(buffer, capacity);
  r.raw("{\"outcome\":");
  r.string(word);
  r.raw("}");
  return r.done();
}

// The generation goes out as a quoted decimal, as in {"outcome":"saved","desiredGeneration":"8"}.
// That is the form canonicalGeneration reads back, and a reader that keeps numbers as doubles
// cannot round it. Without a generation the member is null, not left out, whereas an empty reason
// is left out.
HandlerResult replyWithGeneration(char* buffer, std::size_t capacity, std::string_view word,
                                  std::optional<std::uint64_t> generation, std::string_view reason = {}) {
  Reply r(buffer, capacity);
  r.raw("{\"outcome\":");
  r.string(word);
  r.raw(",\"desiredGeneration\":");
  if (generation) {
    r.string(std::to_string(*generation));
  } else {
    r.raw("null");
  }
  if (!reason.empty()) {
    r.raw(",\"reason\":");
    r.string(reason);
  }
  r.raw("}");
  return r.done();
}

// operationId is present in every such reply and is null unless an operation was started, so the
// page can read the member without testing for it.
HandlerResult replyWithOperation(char* buffer, std::size_t capacity, std::string_view word,
                                 std::optional<std::string_view> operationId) {
  Reply r(buffer, capacity);
  r.raw("{\"outcome\":");
  r.string(word);
  r.raw(",\"operationId\":");
  if (operationId) {
    r.string(*operationId);
  } else {
    r.raw("null");
  }
  r.raw("}");
  return r.done();
}

// After a save: a registry the running configuration no longer matches is applied again.
void rebindWhenStale(McpCommandContext& c) {
  McpManagementState* m = c.mcp;
  // Nothing is compared unless the registry can be used as it stands: present, available and with
  // no recovery outstanding.
  if (m == nullptr || !m->present || !m->registry.available || m->registry.recovery != 0) return;
  if (!m->proofs.present || !commandsPresent(c)) return;
  // A registry that has no document yet is compared as an empty one, so the classification always
  // has a document to look at.
  const McpSettingsDocument empty;
  // A true result ends the matter here. Otherwise the rebind below is started and its status
  // dropped, because the save already happened and the reply reports the save, not the rebind.
  if (!classifyMcpSelection(m->proofs, m->registry.loaded ? &m->registry.document : &empty, m->registry.limits)) return;
  (void)c.commands.rebindMcpAuthorization(*c.commands.runtime);
}

// A rejected change says why when the store knows: "no_space" for a disk too full to take it.
HandlerResult replyMutation(McpCommandContext& c, McpMutationOutcome outcome, char* buffer, std::size_t capacity,
                            std::optional<Error> refusal = std::nullopt) {
  // The rebind comes first and the generation is read last, so the reply shows the registry as it
  // stands after the change and not the number the request expected.
  if (outcome == McpMutationOutcome::saved || outcome == McpMutationOutcome::savedRecoveryRequired) rebindWhenStale(c);
  // A rejected or indeterminate outcome still wakes the interface. Unchanged and stale requests do
  // not, as they altered nothing here.
  if (outcome != McpMutationOutcome::unchanged && outcome != McpMutationOutcome::staleGeneration) wake(c);
  // An empty refusal compares unequal to any error, so the reason appears only when the commit
  // named a full disk.
  const bool noSpace = outcome == McpMutationOutcome::rejected && refusal == Error::NoSpaceLeft;
  return replyWithGeneration(buffer, capacity, mcpMutationOutcomeWord(outcome),
                             mcpReplyGeneration(c.mcp, outcome == McpMutationOutcome::indeterminate),
                             noSpace ? std::string_view("no_space") : std::string_view{});
}

// The reply of approval and secret capture.
HandlerResult replyAuthorizationResult(McpCommandContext& c, McpAuthorizationResult result, char* buffer,
                                       std::size_t capacity) {
  // Codes 0 and 1 are handled like a save: rebind if needed, then wake. Code 4 gets the treatment
  // of an indeterminate outcome, a wake but a null generation; other codes only produce their word
  // and the current generation.
  if (result == 0 || result == 1) rebindWhenStale(c);
  if (result == 0 || result == 1 || result == 4) wake(c);
  return replyWithGeneration(buffer, capacity, mcpAuthorizationResultWord(result), mcpReplyGeneration(c.mcp, result == 4));
}

// ---- the frame of a registry change -----------------------------------------------------------

// What a command builds from the registry: a candidate document, or a commit kind (0 unchanged,
// 1 rejected) without one.
struct Candidate {
  // The document counts only while kind is 2, the default. The texts sit in a deque because adding
  // at its end never moves the earlier elements, so a reference taken from emplace_back stays good
  // while more are added.
  McpSettingsDocument document;
  std::uint8_t kind = 2;
  std::deque<std::string> texts;  // the candidate's own texts (ids, locators)
};

// The kind is 0 for unchanged or 1 for rejected; the document stays empty and runChange does not
// stage it.
Candidate refused(std::uint8_t kind) {
  Candidate c;
  c.kind = kind;
  return c;
}

using BuildCandidate = Candidate (*)(McpRegistryState& registry, std::uint64_t expected, const json::Value& payload,
                                     std::string_view serverId);

// Frame steps 5 to 12 of a change: busy, gate, candidate, staging, commit, fold, reply.
HandlerResult runChange(McpCommandContext& c, std::uint64_t expected, std::optional<std::string_view> serverId,
                        const json::Value& payload, BuildCandidate build, char* buffer, std::size_t capacity) {
  McpManagementState* m = c.mcp;
  if (m == nullptr) return fail(Error::RuntimeUnavailable);
  // Busy is answered ahead of the generation check, so a caller with an old generation still hears
  // "busy" while the server has an operation under way. Creations pass no id and skip this test.
  if (serverId && isMcpServerBusy(m, *serverId)) return replyWithGeneration(buffer, capacity, "busy", std::nullopt);
  if (!m->present) return replyMutation(c, McpMutationOutcome::rejected, buffer, capacity);
  // A null result means the gate is closed. The gate does not say why, so mcpEditRefusal works the
  // reason out again from the same state.
  McpRegistryState* registry = currentMcpSettingsForEdit(*m, expected, serverId);
  McpMutationOutcome outcome = McpMutationOutcome::rejected;
  std::optional<Error> error;
  std::optional<Error> refusal;
  if (registry == nullptr) {
    outcome = mcpEditRefusal(*m, expected);
  } else {
    // Running out of memory is caught here and not left to admitted(), so that the change flag
    // below is still folded before the error is returned.
    try {
      // A creation has no server yet and its builder gets an empty id, which it ignores. Texts in
      // the candidate may view the payload, so both must live until the commit has been applied.
      Candidate candidate = build(*registry, expected, payload, serverId.value_or(std::string_view{}));
      McpRegistryCommit commit;
      if (candidate.kind == 2) {
        commit = stageMcpServerEdit(*registry, expected, candidate.document);
      } else {
        // Unchanged and rejected also go through applyMcpRegistryMutation, as commits without a
        // document, so the outcome comes from one place whichever way the builder decided.
        commit.kind = candidate.kind;
      }
      // A commit that failed to stage is released here and never applied.
      if (commit.error) {
        error = commit.error;
        releaseMcpCommitState(commit);
      } else {
        auto applied = applyMcpRegistryMutation(*m, commit);
        if (applied) {
          outcome = *applied;
          // Copied out because the commit ends with this block, while the reply is written after
          // it.
          refusal = commit.refusal;
        } else {
          error = applied.error();
        }
      }
    } catch (const std::bad_alloc&) {
      error = Error::OutOfMemory;
    }
  }
  // Runs on success, refusal and error alike, and before either reply, so a pending revision bump
  // does not wait for another command.
  foldMcpChangeFlag(*m);
  if (error) return fail(*error);
  return replyMutation(c, outcome, buffer, capacity, refusal);
}

// The server an edit of an existing server works on, with the checks every such edit shares:
// a clean registry at the expected generation holding the server.
const McpServerRecord* serverToEdit(const McpRegistryState& r, std::uint64_t expected, std::string_view id) {
  // A registry in recovery is refused even where the gate let it through, and so is the maximum
  // generation, which has no successor. An unknown id also gives null; the callers turn each of
  // these into "rejected".
  if (r.recovery != 0 || expected == kMaxGeneration || !r.loaded || r.document.generation != expected) return nullptr;
  return findMcpServerById(r.document.servers, id);
}

// Copies the whole document, raises the generation by one (7 becomes 8) and replaces the record
// with the edited server's id. The edit must therefore leave the id alone: with a changed id
// nothing would match, and the new generation would carry the old record.
Candidate withServer(const McpRegistryState& r, std::uint64_t expected, const McpServerRecord& edited) {
  Candidate c;
  c.document = r.document;
  c.document.generation = expected + 1;
  for (McpServerRecord& s : c.document.servers) {
    if (s.id == edited.id) s = edited;
  }
  return c;
}

// Judges the record by the registry's own limits; builders call it on the edited copy, so a
// failure leaves the stored document untouched.
bool valid(const McpServerRecord& s, const McpRegistryState& r) { return !classifyMcpServerConnection(s, r.limits).failed; }

// ---- the edit commands ----------------------------------------------------------------------

Candidate buildAllowedTools(McpRegistryState& r, std::uint64_t expected, const json::Value& payload,
                            std::string_view id) {
  // The pointer leads into the live document. The edit is made on a copy so that it can still be
  // compared with the original and dropped without trace.
  const McpServerRecord* stored = serverToEdit(r, expected, id);
  if (stored == nullptr) return refused(1);
  McpServerRecord edited = *stored;
  const auto tools = stringsOf(payload, "toolNames");
  edited.tools.assign(tools.begin(), tools.end());
  // Equality is tested before validity: sending the list already stored is "unchanged" even if the
  // stored record would not pass the check today.
  if (edited.tools == stored->tools) return refused(0);
  if (!valid(edited, r)) return refused(1);
  return withServer(r, expected, edited);
}

Candidate buildEnabled(McpRegistryState& r, std::uint64_t expected, const json::Value& payload, std::string_view id) {
  const McpServerRecord* stored = serverToEdit(r, expected, id);
  if (stored == nullptr) return refused(1);
  McpServerRecord edited = *stored;
  edited.enabled = *payload.find("enabled")->asBool();
  if (edited.enabled == stored->enabled) return refused(0);
  // Turning a server on needs a valid connection and a recorded approval. Turning it off needs
  // neither, so a server that has become invalid can still be disabled.
  if (edited.enabled && (!valid(edited, r) || !edited.connection_approval)) return refused(1);
  return withServer(r, expected, edited);
}

Candidate buildRename(McpRegistryState& r, std::uint64_t expected, const json::Value& payload, std::string_view id) {
  const McpServerRecord* stored = serverToEdit(r, expected, id);
  if (stored == nullptr) return refused(1);
  McpServerRecord edited = *stored;
  edited.display_name = stringOf(payload, "displayName");
  // As with the tools, giving the name the server already has saves nothing and does not raise the
  // generation.
  if (edited.display_name == stored->display_name) return refused(0);
  if (!valid(edited, r)) return refused(1);
  return withServer(r, expected, edited);
}

Candidate buildRemoval(McpRegistryState& r, std::uint64_t expected, const json::Value&, std::string_view id) {
  // serverToEdit is not used here because a missing server means something different for removal.
  // A registry with no document counts as generation 0, the number mcpReplyGeneration gives for
  // it.
  if (r.recovery != 0 || expected == kMaxGeneration || expected != (r.loaded ? r.document.generation : 0)) {
    return refused(1);
  }
  // With the generation right, removing a server that is not there is "unchanged" and not
  // "rejected", so repeating a removal with the current generation does no harm.
  if (!r.loaded || findMcpServerById(r.document.servers, id) == nullptr) return refused(0);
  Candidate c;
  c.document = r.document;
  c.document.generation = expected + 1;
  // No validity check follows, since the records that remain are copied as they were.
  std::erase_if(c.document.servers, [&](const McpServerRecord& s) { return s.id == id; });
  return c;
}

// ---- creation and connection updates ----------------------------------------------------------

constexpr std::size_t kMaxArguments = 256;
// Counted in bytes of the decoded UTF-8 text, so an argument of non-ASCII characters reaches it
// with fewer characters.
constexpr std::size_t kMaxArgumentBytes = 4096;
constexpr std::size_t kMaxSlotNames = 256;
// Applies to environment variable names and header names alike, since both are stored as named
// credential slots.
constexpr std::size_t kMaxSlotNameBytes = 256;

// Texts from the parser are valid UTF-8 already.
bool validConnectionOptions(std::string_view negotiation, std::uint32_t timeoutMs,
                            const std::vector<std::string_view>& arguments, const std::vector<std::string_view>& names) {
  // Shared by both transports; the HTTP reader passes no arguments. An empty argument is allowed,
  // an empty slot name is not, and a timeout of 0 is refused.
  if (negotiation != "automatic" && negotiation != "modern_only" && negotiation != "compat_only") return false;
  if (timeoutMs == 0 || arguments.size() > kMaxArguments || names.size() > kMaxSlotNames) return false;
  for (std::string_view a : arguments) {
    if (a.size() > kMaxArgumentBytes) return false;
  }
  // Compares each name with those before it, at most 32640 pairs for 256 names. Case is ignored
  // for environment names as well as headers, so "Path" beside "PATH" is refused on either
  // transport.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].empty() || names[i].size() > kMaxSlotNameBytes) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (asciiEqualIgnoringCase(names[i], names[j])) return false;
    }
  }
  return true;
}

// The default describes automatic registration, with both texts empty. For a pre-registered client
// the texts view the payload.
struct Registration {
  bool automatic = true;
  std::string_view clientId;
  std::string_view method;
};

// "registration": {"kind", "clientId", "tokenEndpointAuthMethod"}, "kind" required.
std::optional<std::optional<Registration>> readRegistration(const json::Value& payload) {
  const json::Value* v = payload.find("registration");
  // Returns an outer optional that holds an empty inner one: well formed, but no registration
  // given. A plain nullopt is kept for a malformed member, so the two must not be merged.
  if (v == nullptr || v->isNull()) return std::optional<Registration>{};
  const json::Value* kind = v->find("kind");
  const json::Value* client = v->find("clientId");
  const json::Value* method = v->find("tokenEndpointAuthMethod");
  // Builds the size the object should have from the known members found. With "kind" and
  // "clientId" that is 2, so a third, unknown member makes the sizes differ. The 1 for "kind"
  // holds because the next line first requires it to exist.
  const std::size_t known = 1 + (client != nullptr ? 1 : 0) + (method != nullptr ? 1 : 0);
  if (kind == nullptr || !kind->isString() || v->size() != known) return std::nullopt;
  // Null is accepted for both optional members and then treated exactly as if the member were
  // absent.
  if (client != nullptr && !client->isString() && !client->isNull()) return std::nullopt;
  if (method != nullptr && !method->isString() && !method->isNull()) return std::nullopt;
  const bool hasClient = client != nullptr && client->isString();
  const bool hasMethod = method != nullptr && method->isString();
  Registration out;
  if (*kind->asString() == "automatic") {
    // Automatic registration obtains its client itself, so naming a client id or method beside it
    // is a contradiction and the payload is refused.
    if (hasClient || hasMethod) return std::nullopt;
    return std::optional<Registration>(out);
  }
  if (*kind->asString() != "pre_registered" || !hasClient || !hasMethod || client->asString()->empty()) {
    return std::nullopt;
  }
  out.automatic = false;
  out.clientId = *client->asString();
  out.method = *method->asString();
  if (out.method != "none" && out.method != "client_secret_basic" && out.method != "client_secret_post") {
    return std::nullopt;
  }
  return std::optional<Registration>(out);
}

McpOAuthState freshOAuth(const Registration& registration) {
  // Starts with no sign-in and no client secret. A dynamic client still has to be registered, so
  // its status says so; a pre-registered one can go straight to consent.
  McpOAuthState o;
  if (registration.automatic) {
    o.status = kOAuthClientRegistrationRequired;
    o.registration.kind = kOpDynamicRegistration;
  } else {
    o.status = kOAuthConsentRequired;
    o.registration.kind = "pre_registered";
    o.registration.client_id = registration.clientId;
    o.registration.token_endpoint_auth_method = registration.method;
    // The registration's first client credential: a consent records the revision it was given for.
    o.registration.client_credential_revision = 1;
  }
  return o;
}

// The connection a create or update command describes; texts view the payload.
struct Connection {
  // Filled by the two readers below and used by createServer and updateServer. auth.oauth is set
  // only in the "oauth" mode.
  std::string_view displayName;
  std::string_view negotiation;
  std::uint32_t timeoutMs = 0;
  McpTransportSettings transport;
  McpServerAuth auth;
};

// The slots start without credentials. A secret arrives later through captureSecret, or is carried
// over from the stored server by updateServer.
McpList<McpNamedCredential> slotsOf(const std::vector<std::string_view>& names, McpListMemory* memory) {
  McpList<McpNamedCredential> out(memory);
  for (std::string_view n : names) out.push_back({n, std::nullopt});
  return out;
}

// The connection's lists are made in memory, the memory of the document it goes into.
std::optional<Connection> readStdioConnection(const json::Value& payload, McpListMemory* memory) {
  // Returns nullopt when an option breaks a rule. It runs twice for one command: once as the
  // payload check with null memory, then in the builder with the memory of the registry's
  // document.
  Connection c;
  // Set before any list is filled, so that arguments and slots are made in that memory from the
  // start.
  c.transport = mcpTransportIn(memory);
  c.displayName = stringOf(payload, "displayName");
  c.negotiation = stringOf(payload, "negotiation");
  // The cast loses nothing, as the Uint32 kind already limited the value to 32 bits.
  c.timeoutMs = static_cast<std::uint32_t>(*payload.find("timeoutMs")->asUint64());
  const auto arguments = stringsOf(payload, "arguments");
  const auto names = stringsOf(payload, "environmentNames");
  if (!validConnectionOptions(c.negotiation, c.timeoutMs, arguments, names)) return std::nullopt;
  c.transport.kind = "stdio";
  c.transport.command = stringOf(payload, "command");
  for (std::string_view a : arguments) c.transport.arguments.push_back({a, std::nullopt});
  c.transport.cwd = optionalStringOf(payload, "cwd");
  c.transport.environment = slotsOf(names, memory);
  // The page does not send an auth mode for stdio: having at least one environment name makes it
  // "static", having none makes it "none".
  c.auth.kind = names.empty() ? "none" : "static";
  return c;
}

std::optional<Connection> readHttpConnection(const json::Value& payload, McpListMemory* memory) {
  Connection c;
  c.transport = mcpTransportIn(memory);
  c.displayName = stringOf(payload, "displayName");
  c.negotiation = stringOf(payload, "negotiation");
  c.timeoutMs = static_cast<std::uint32_t>(*payload.find("timeoutMs")->asUint64());
  const auto names = stringsOf(payload, "headerNames");
  if (!validConnectionOptions(c.negotiation, c.timeoutMs, {}, names)) return std::nullopt;
  const auto registration = readRegistration(payload);
  // Only a malformed registration stops here. An absent one goes on, because whether it is needed
  // depends on the mode.
  if (!registration) return std::nullopt;
  const std::string_view mode = stringOf(payload, "authMode");
  if (mode == "none" || mode == "static") {
    // Both modes forbid a registration. "none" also requires an empty name list and "static" a
    // filled one: "static" with no names compares true with false and is refused, while "none"
    // with no names compares true with true and passes.
    if (*registration || names.empty() != (mode == "none")) return std::nullopt;
  } else if (mode == "oauth") {
    // OAuth needs a registration and takes no named header slots.
    if (!*registration || !names.empty()) return std::nullopt;
    c.auth.oauth = freshOAuth(**registration);
  } else {
    return std::nullopt;
  }
  // The mode is stored only after the branches above, so it is one of the three accepted words.
  c.auth.kind = mode;
  c.transport.kind = "streamable_http";
  // The address is taken as given here. The https rule for OAuth is applied by the handlers
  // through oauthWithoutHttps, and the record as a whole is judged later by valid().
  c.transport.url = stringOf(payload, "endpoint");
  c.transport.headers = slotsOf(names, memory);
  return c;
}

// Server ids "mcp-" and namespaces "mcp_" with the same 20 hexadecimal digits, neither in use.
std::optional<std::string> newServerDigits(const McpRegistryState& r) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (r.identifierRandom.fill == nullptr) return std::nullopt;
  // Draws again only when a name is taken. Eight collisions in a row, a failing source or no
  // source at all give nullopt, which createServer turns into "rejected".
  for (int draw = 0; draw < 8; ++draw) {
    std::uint8_t bytes[16];
    if (!r.identifierRandom.fill(r.identifierRandom.context, std::span<std::uint8_t>(bytes))) return std::nullopt;
    std::string digits;
    for (int i = 0; i < 10; ++i) {
      // The first ten bytes give two digits each, high half first: 0xA3 adds "a3". That makes the
      // 20 digits shared by the id and the namespace.
      digits.push_back(kHex[bytes[i] >> 4]);
      digits.push_back(kHex[bytes[i] & 15]);
    }
    const std::string id = "mcp-" + digits, ns = "mcp_" + digits;
    // Either name being in use discards the draw, because both are formed from the same digits and
    // must stay a pair.
    const bool taken = r.loaded && std::any_of(r.document.servers.begin(), r.document.servers.end(),
                                               [&](const McpServerRecord& s) { return s.id == id || s.namespace_ == ns; });
    if (!taken) return digits;
  }
  return std::nullopt;
}

Candidate createServer(McpRegistryState& r, std::uint64_t expected, const Connection& connection) {
  // Without a document the generation is 0, so the first server is created by expecting "0" and is
  // saved as generation 1.
  const std::uint64_t current = r.loaded ? r.document.generation : 0;
  if (r.recovery != 0 || expected == kMaxGeneration || expected != current ||
      (r.loaded && r.document.servers.size() >= r.limits.bound(1))) {
    return refused(1);
  }
  const auto digits = newServerDigits(r);
  if (!digits) return refused(1);
  Candidate c;
  // The record is made in the memory of the registry's document, the same memory the builders
  // handed to the connection reader.
  McpServerRecord s = mcpServerRecordIn(r.document.memory());
  s.id = c.texts.emplace_back("mcp-" + *digits);
  s.namespace_ = c.texts.emplace_back("mcp_" + *digits);
  s.display_name = connection.displayName;
  s.negotiation = connection.negotiation;
  s.timeout_ms = connection.timeoutMs;
  s.transport = connection.transport;
  s.auth = connection.auth;
  // The record is first validated while disabled, so that the fingerprint below is taken only of a
  // connection that passed.
  s.enabled = false;
  if (!valid(s, r)) return refused(1);
  s.enabled = true;
  // The approval is the fingerprint of the connection just described, so creating a server also
  // approves it. The second check then covers the record as it will be stored, enabled and
  // approved.
  s.connection_approval = McpConnectionApproval{c.texts.emplace_back(mcpConnectionApprovalFingerprint(s))};
  if (!valid(s, r)) return refused(1);
  // Without a loaded document the candidate starts empty and the new server is its only entry.
  if (r.loaded) c.document = r.document;
  c.document.generation = expected + 1;
  c.document.servers.push_back(s);
  return c;
}

Candidate buildStdioCreation(McpRegistryState& r, std::uint64_t expected, const json::Value& payload, std::string_view) {
  // The optional is dereferenced without a test because validStdioConnection ran the same reader
  // on the same payload in frame(). A rule that exists in only one of the two calls would break
  // this.
  return createServer(r, expected, *readStdioConnection(payload, r.document.memory()));
}
Candidate buildHttpCreation(McpRegistryState& r, std::uint64_t expected, const json::Value& payload, std::string_view) {
  return createServer(r, expected, *readHttpConnection(payload, r.document.memory()));
}

// Unset equals unset, but unset and an empty text differ. The second half dereferences only when
// both have a value.
bool optionalTextEqual(const OptText& a, const OptText& b) { return a.has_value() == b.has_value() && (!a || *a == *b); }

// Position matters: the same arguments in another order count as a different command line.
bool argumentsEqual(const McpList<McpArgumentValue>& a, const McpList<McpArgumentValue>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!optionalTextEqual(a[i].literal, b[i].literal) || !optionalTextEqual(a[i].credential_ref, b[i].credential_ref)) {
      return false;
    }
  }
  return true;
}

// Decides whether stored credentials may follow the edit. The name, timeout and negotiation play
// no part; a changed command, working directory, argument or address does, and then the slots
// start empty and a stored secret stays with the target it was given for.
bool isConnectionTargetUnchanged(const McpServerRecord& stored, const McpTransportSettings& next, bool namesGiven) {
  if (!namesGiven || stored.auth.kind != "static" || stored.transport.kind != next.kind) return false;
  if (next.kind == "stdio") {
    return optionalTextEqual(stored.transport.command, next.command) && optionalTextEqual(stored.transport.cwd, next.cwd) &&
           argumentsEqual(stored.transport.arguments, next.arguments);
  }
  return optionalTextEqual(stored.transport.url, next.url);
}

// Each new slot takes the credential of the stored slot of the same name.
void carrySecretSlots(McpList<McpNamedCredential>& slots, const McpList<McpNamedCredential>& previous,
                      bool ignoreCase) {
  for (McpNamedCredential& slot : slots) {
    for (const McpNamedCredential& old : previous) {
      // Headers match without regard to case and environment names exactly: "x-key" takes over the
      // credential of "X-Key", but "token" does not take that of "TOKEN". A name with no match
      // keeps its empty slot.
      if (ignoreCase ? asciiEqualIgnoringCase(old.name, slot.name) : old.name == slot.name) {
        slot.credential_ref = old.credential_ref;
        break;
      }
    }
  }
}

// Whether a request's registration (a fresh record) names the registration a server has: the same
// kind, and for a pre-registered client the same client id and token endpoint method.
bool sameRegistration(const McpOAuthRegistration& requested, const McpOAuthRegistration& stored) {
  // The credential revision is deliberately left out of the comparison: a fresh record starts at
  // 1, while the stored one may have moved on.
  if (requested.kind != stored.kind) return false;
  if (requested.kind == kOpDynamicRegistration) return true;
  return optionalTextEqual(requested.client_id, stored.client_id) &&
         optionalTextEqual(requested.token_endpoint_auth_method, stored.token_endpoint_auth_method);
}

// The connection is taken by value because carried credentials are written into its slots before
// it goes into the record.
Candidate updateServer(McpRegistryState& r, std::uint64_t expected, std::string_view id, Connection connection) {
  const McpServerRecord* stored = serverToEdit(r, expected, id);
  // An update cannot turn a stdio server into an HTTP one or the other way round; that takes a
  // removal and a creation.
  if (stored == nullptr || stored->transport.kind != connection.transport.kind) return refused(1);
  const bool stdio = connection.transport.kind == "stdio";
  auto& slots = stdio ? connection.transport.environment : connection.transport.headers;
  if (isConnectionTargetUnchanged(*stored, connection.transport, !slots.empty())) {
    // Must happen before the connection is copied into the record, so that the comparisons below
    // see the carried credentials. Otherwise saving the same settings again would look like a
    // change that drops them.
    carrySecretSlots(slots, stdio ? stored->transport.environment : stored->transport.headers, !stdio);
  }
  // Starting from the stored record keeps what a connection does not describe, such as the id, the
  // tools and whether the server is enabled.
  McpServerRecord edited = *stored;
  edited.display_name = connection.displayName;
  edited.negotiation = connection.negotiation;
  edited.timeout_ms = connection.timeoutMs;
  edited.transport = connection.transport;
  edited.auth = connection.auth;
  Candidate c;
  // Taken on both sides of the edit. When the fingerprints differ, the approval is replaced by one
  // for the new connection; when they agree, the stored approval stays, or stays missing.
  const std::string before = mcpConnectionApprovalFingerprint(*stored);
  const std::string after = mcpConnectionApprovalFingerprint(edited);
  if (before != after) edited.connection_approval = McpConnectionApproval{c.texts.emplace_back(after)};
  if (mcpServerSettingsEqual(edited, *stored)) return refused(0);
  // An OAuth server saved again with the settings and registration it has is unchanged: its
  // fresh OAuth record would otherwise throw away its sign-in and its client secret.
  if (edited.auth.oauth && stored->auth.oauth &&
      sameRegistration(edited.auth.oauth->registration, stored->auth.oauth->registration)) {
    McpServerRecord kept = edited;
    // Puts the stored sign-in state back into a copy, so the comparison shows whether anything
    // besides it differs. If something does, the edit goes on with the fresh record.
    kept.auth = stored->auth;
    if (mcpServerSettingsEqual(kept, *stored)) return refused(0);
  }
  if (!valid(edited, r)) return refused(1);
  Candidate out = withServer(r, expected, edited);
  // withServer makes its own Candidate, so the fingerprint text must move across; it would
  // otherwise end with c when this function returns.
  out.texts = std::move(c.texts);
  return out;
}

Candidate buildStdioUpdate(McpRegistryState& r, std::uint64_t expected, const json::Value& payload, std::string_view id) {
  return updateServer(r, expected, id, *readStdioConnection(payload, r.document.memory()));
}
Candidate buildHttpUpdate(McpRegistryState& r, std::uint64_t expected, const json::Value& payload, std::string_view id) {
  return updateServer(r, expected, id, *readHttpConnection(payload, r.document.memory()));
}

// ---- the handlers ---------------------------------------------------------------------------

constexpr std::size_t kSmallPayload = 4096;
// For commands that carry lists, such as tool names or arguments, whose payloads can outgrow the
// small limit.
constexpr std::size_t kLargePayload = 262'144;
// Limits the whole JSON text. The decoded secret has its own limit, kMcpCapturedSecretMaxBytes,
// and escapes can make the text longer than the secret it holds.
constexpr std::size_t kSecretPayload = 23'552;
constexpr std::size_t kHttpCreatePayload = 8192;

// Steps 1 to 5 of the frame for a payload with "expectedDesiredGeneration".
struct Framed {
  // Owns the parsed document. Server ids and connection texts view it, so a handler keeps its
  // Framed until runChange has returned.
  json::Value payload;
  std::uint64_t expected = 0;
};

// The pointer is the one mcpBridgeHandlerEntries stored beside the handler.
McpCommandContext& contextOf(void* context) { return *static_cast<McpCommandContext*>(context); }

// A command's own rules on its arguments belong to the payload's check: they are judged before
// the generation and the coordinator.
using ArgumentRules = bool (*)(const json::Value& payload);

std::expected<Framed, Error> frame(McpCommandContext& c, const ui::bridge::BridgeCall& call, std::size_t limit,
                                   std::initializer_list<Key> keys, ArgumentRules rules = nullptr) {
  // The order of the checks decides which error a caller sees: shape, then the command's rules,
  // then the generation text, then the missing runtime. The rules come after the shape because
  // they dereference members unchecked.
  auto payload = readPayload(call.payload, limit, keys);
  if (!payload) return std::unexpected(payload.error());
  if (rules != nullptr && !rules(*payload)) return std::unexpected(Error::InvalidBridgePayload);
  // A malformed generation such as "01" is reported as InvalidBridgeId, unlike the other payload
  // faults. Whether the number is current is decided later, in runChange.
  auto expected = canonicalGeneration(stringOf(*payload, "expectedDesiredGeneration"));
  if (!expected) return std::unexpected(expected.error());
  if (c.mcp == nullptr) return std::unexpected(Error::RuntimeUnavailable);
  return Framed{std::move(*payload), *expected};
}

// The command is a template parameter, so each instantiation is a plain function of the handler
// type and needs no storage of its own.
template <HandlerResult (*Body)(McpCommandContext&, const ui::bridge::BridgeCall&, char*, std::size_t)>
HandlerResult admitted(void* context, const ui::bridge::BridgeCall& call, char* buffer, std::size_t capacity) {
  McpCommandContext& c = contextOf(context);
  // Declared outside the try block, so the admission is still held while a failed allocation is
  // turned into an error.
  Admitted admission(c);
  if (auto e = admission.enter(call.windowId)) return fail(*e);
  try {
    return Body(c, call, buffer, capacity);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

// At most 1024 names, each 1 to 256 bytes without control bytes, no two alike.
bool validToolNames(const json::Value& payload) {
  // Runs as frame()'s rule, so a list that breaks it is an invalid payload and never reaches the
  // registry.
  const auto names = stringsOf(payload, "toolNames");
  if (names.size() > 1024) return false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].empty() || names[i].size() > 256) return false;
    for (char ch : names[i]) {
      // The cast matters where char is signed: without it bytes from 0x80 up would be negative and
      // count as control bytes. They are allowed here.
      if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) return false;
    }
    // Searches only the names before this one. The comparison is exact, unlike that of slot names,
    // so "Read" and "read" may stand side by side.
    if (std::find(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(i), names[i]) !=
        names.begin() + static_cast<std::ptrdiff_t>(i)) {
      return false;
    }
  }
  return true;
}

// The connection is built only to see whether it can be; the result is thrown away, so null memory
// is passed in place of a document's.
bool validStdioConnection(const json::Value& payload) { return readStdioConnection(payload, nullptr).has_value(); }
bool validHttpConnection(const json::Value& payload) { return readHttpConnection(payload, nullptr).has_value(); }

HandlerResult setAllowedTools(McpCommandContext& c, const ui::bridge::BridgeCall& call, char* buffer, std::size_t capacity) {
  auto f = frame(c, call, kLargePayload,
                 {{"serverId", Kind::String}, {"expectedDesiredGeneration", Kind::String}, {"toolNames", Kind::StringArray}},
                 validToolNames);
  if (!f) return fail(f.error());
  // The id is passed separately from the payload because runChange uses it for the busy test and
  // the gate before the builder sees it.
  return runChange(c, f->expected, stringOf(f->payload, "serverId"), f->payload, buildAllowedTools, buffer, capacity);
}

HandlerResult setServerEnabled(McpCommandContext& c, const ui::bridge::BridgeCall& call, char* buffer, std::size_t capacity) {
  auto f = frame(c, call, kSmallPayload,
                 {{"serverId", Kind::String}, {"expectedDesiredGeneration", Kind::String}, {"enabled", Kind::Bool}});
  if (!f) return fail(f.error());
  return runChange(c, f->expected, stringOf(f->payload, "serverId"), f->payload, buildEnabled, buffer, capacity);
}

HandlerResult renameServer(McpCommandContext& c, const ui::bridge::BridgeCall& call, char* buffer, std::size_t capacity) {
  auto f = frame(c, call, kSmallPayload,
                 {{"serverId", Kind::String}, {"expectedDesiredGeneration", Kind::String}, {"displayName", Kind::String}});
  if (!f) return fail(f.error());
  return runChange(c, f->expected, stringOf(f->payload, "serverId"), f->payload, buildRename, buffer, capacity);
}

HandlerResult removeServer(McpCommandContext& c, const ui::bridge::BridgeCall& call, char* buffer, std::size_t capacity) {
  auto f = frame(c, call, kSmallPayload, {{"serverId", Kind::String}, {"expectedDesiredGeneration", Kind::String}});
  if (!f) return fail(f.error());
  // Asked only after the payload has passed, so a malformed request gets its payload error whether
  // or not the application is there.
  if (!c.applicationPresent) return fail(Error::RuntimeUnavailable);
  return runChange(c, f->expected, stringOf(f->payload, "serverId"), f->payload, buildRemoval, buffer, capacity);
}

HandlerResult createStdioServer(McpCommandContext& c, const ui::bridge::BridgeCall& call, char* buffer,
                                std::size_t capacity) {
  auto f = frame(c, call, kLargePayload,
                 {{"displayName", Kind::String}, {"command", Kind::String}, {"arguments", Kind::StringArray},
                  {"cwd", Kind::StringOrNull}, {"environmentNames", Kind::StringArray}, {"negotiation", Kind::String},
                  {"timeoutMs", Kind::Uint32}, {"expectedDesiredGeneration", Kind::String}},
                 validStdioConnection);
  if (!f) return fail(f.error());
  // With no server id the busy test is skipped, and the gate checks only the registry and its
  // generation.
  return runChange(c, f->expected, std::nullopt, f->payload, buildStdioCreation, buffer, capacity);
}

// The authorization client speaks OAuth over https only: a server with OAuth at any other
// address is refused when it is saved, with its reason, rather than failing its sign-in later.
bool oauthWithoutHttps(const json::Value& payload) {
  // Reads members unchecked, so it must come after frame() has accepted the payload.
  if (stringOf(payload, "authMode") != "oauth") return false;
  const std::string_view url = stringOf(payload, "endpoint");
  constexpr std::string_view kHttps = "https://";
  if (url.size() < kHttps.size()) return true;
  for (std::size_t i = 0; i < kHttps.size(); ++i) {
    const char c = url[i] >= 'A' && url[i] <= 'Z' ? static_cast<char>(url[i] - 'A' + 'a') : url[i];
    if (c != kHttps[i]) return true;
  }
  return false;
}

HandlerResult createHttpServer(McpCommandContext& c, const ui::bridge::BridgeCall& call, char* buffer,
                               std::size_t capacity) {
  auto f = frame(c, call, kHttpCreatePayload,
                 {{"displayName", Kind::String}, {"endpoint", Kind::String}, {"headerNames", Kind::StringArray},
                  {"negotiation", Kind::String}, {"timeoutMs", Kind::Uint32}, {"authMode", Kind::String},
                  {"registration", Kind::ObjectOrNull, true}, {"expectedDesiredGeneration", Kind::String}},
                 validHttpConnection);
  if (!f) return fail(f.error());
  // Answered as an outcome and not as an error, and ahead of the busy and generation checks. The
  // generation is null because the registry was not consulted.
  if (oauthWithoutHttps(f->payload)) return replyWithGeneration(buffer, capacity, "oauth_needs_https", std::nullopt);
  return runChange(c, f->expected, std::nullopt, f->payload, buildHttpCreation, buffer, capacity);
}

HandlerResult updateStdioConnection(McpCommandContext& c, const ui::bridge::BridgeCall& call, char* buffer,
                                    std::size_t capacity) {
  // "cwd" has to be present even when there is none, in which case it is null. Leaving it out
  // would be an invalid payload, not a request to keep the stored directory.
  auto f = frame(c, call, kLargePayload,
                 {{"serverId", Kind::String}, {"displayName", Kind::String}, {"command", Kind::String},
                  {"arguments", Kind::StringArray}, {"cwd", Kind::StringOrNull}, {"environmentNames", Kind::StringArray},
                  {"negotiation", Kind::String}, {"timeoutMs", Kind::Uint32}, {"expectedDesiredGeneration", Kind::String}},
                 validStdioConnection);
  if (!f) return fail(f.error());
  return runChange(c, f->expected, stringOf(f->payload, "serverId"), f->payload, buildStdioUpdate, buffer, capacity);
}

HandlerResult updateHttpConnection(McpCommandContext& c, const ui::bridge::BridgeCall& call, char* buffer,
                                   std::size_t capacity) {
  auto f = frame(c, call, kLargePayload,
                 {{"serverId", Kind::String}, {"displayName", Kind::String}, {"endpoint", Kind::String},
                  {"headerNames", Kind::StringArray}, {"negotiation", Kind::String}, {"timeoutMs", Kind::Uint32},
                  {"authMode", Kind::String}, {"registration", Kind::ObjectOrNull, true},
                  {"expectedDesiredGeneration", Kind::String}},
                 validHttpConnection);
  if (!f) return fail(f.error());
  // The same rule as for creation, so a server cannot be moved to a plain address after it has
  // been saved.
  if (oauthWithoutHttps(f->payload)) return replyWithGeneration(buffer, capacity, "oauth_needs_https", std::nullopt);
  return runChange(c, f->expected, stringOf(f->payload, "serverId"), f->payload, buildHttpUpdate, buffer, capacity);
}

HandlerResult applyConfiguration(McpCommandContext& c, const ui::bridge::BridgeCall& call, char* buffer,
                                 std::size_t capacity) {
  if (auto empty = parseEmptyArguments(call.payload); !empty) return fail(empty.error());
  if (!commandsPresent(c)) return replyWord(buffer, capacity, "unavailable");
  // Starts the rebind without asking whether the running configuration is stale, unlike
  // rebindWhenStale, and reports its status to the caller.
  const McpCommandStatus s = c.commands.rebindMcpAuthorization(*c.commands.runtime);
  if (s.error) return fail(*s.error);
  switch (s.code) {
    // Only a rebind that started wakes the interface; the other answers changed nothing here.
    case 0: wake(c); return replyWord(buffer, capacity, "started");
    case 1: return replyWord(buffer, capacity, "busy");
    case 2: return replyWord(buffer, capacity, "rejected");
    default: return replyWord(buffer, capacity, "unavailable");
  }
}

HandlerResult refreshCatalog(McpCommandContext& c, const ui::bridge::BridgeCall& call, char* buffer,
                             std::size_t capacity) {
  if (auto empty = parseEmptyArguments(call.payload); !empty) return fail(empty.error());
  if (!c.applicationPresent) return fail(Error::RuntimeUnavailable);
  if (c.applicationShuttingDown != nullptr && *c.applicationShuttingDown != 0) {
    return replyWord(buffer, capacity, "shutting_down");
  }
  // The pump runs before the management state is read, so the refresh is decided on the state it
  // leaves behind.
  if (c.runApplicationPump != nullptr) c.runApplicationPump(c.pumpContext);
  McpManagementState* m = c.mcp;
  if (m == nullptr || !m->present) return replyWord(buffer, capacity, "unavailable");
  const McpRefreshRequest r = refreshMcpAuthorityState(*m, false);
  // Errors that describe the catalog's condition become outcome words the page can show; the rest
  // stay errors. In either case the revision is not raised.
  if (r.error) {
    switch (*r.error) {
      case Error::ExecutorShuttingDown: return replyWord(buffer, capacity, "shutting_down");
      case Error::CatalogUnavailable: return replyWord(buffer, capacity, "unavailable");
      case Error::CatalogLoading: return replyWord(buffer, capacity, "busy");
      case Error::CatalogRequestGenerationExhausted:
      case Error::McpManagementUnavailable: return replyWord(buffer, capacity, "rejected");
      default: return fail(*r.error);
    }
  }
  // Raised for a refresh that did not start as well as for one that did; only the latter also
  // wakes the interface.
  raiseMcpWorkbenchRevision(*m);
  if (!r.started) return replyWord(buffer, capacity, "busy");
  wake(c);
  return replyWord(buffer, capacity, "started");
}

HandlerResult testConnection(McpCommandContext& c, const ui::bridge::BridgeCall& call, char* buffer,
                             std::size_t capacity) {
  // Does the first steps of frame() itself, because frame() fails when the management state is
  // missing, while this command answers "unavailable" when the commands are.
  auto payload = readPayload(call.payload, kSmallPayload,
                             {{"serverId", Kind::String}, {"expectedDesiredGeneration", Kind::String}});
  if (!payload) return fail(payload.error());
  auto expected = canonicalGeneration(stringOf(*payload, "expectedDesiredGeneration"));
  if (!expected) return fail(expected.error());
  if (!commandsPresent(c)) return replyWord(buffer, capacity, "unavailable");
  // The generation is not compared here: the runtime receives it and answers with the code for
  // "stale_generation".
  const McpCommandStatus s =
      c.commands.testMcpConnection(*c.commands.runtime, *expected, stringOf(*payload, "serverId"));
  if (s.error) return fail(*s.error);
  // Indexed by the status code, so the order is part of the contract with testMcpConnection. Codes
  // from 5 up fall back to "unavailable".
  static constexpr std::string_view kWords[] = {"started", "busy", "stale_generation", "needs_authentication",
                                                "rejected"};
  if (s.code == 0) wake(c);
  return replyWord(buffer, capacity, s.code < 5 ? kWords[s.code] : "unavailable");
}

HandlerResult approveConnection(McpCommandContext& c, const ui::bridge::BridgeCall& call, char* buffer,
                                std::size_t capacity) {
  auto f = frame(c, call, kSmallPayload, {{"serverId", Kind::String}, {"expectedDesiredGeneration", Kind::String}});
  if (!f) return fail(f.error());
  const std::string_view id = stringOf(f->payload, "serverId");
  if (isMcpServerBusy(c.mcp, id)) return replyWithGeneration(buffer, capacity, "busy", std::nullopt);
  // Code 6 stands in for the missing commands. It is not among the codes that rebind or wake, so
  // only a reply is produced.
  if (!commandsPresent(c)) return replyAuthorizationResult(c, 6, buffer, capacity);
  const McpCommandStatus s = c.commands.approveMcpConnection(*c.commands.runtime, f->expected, id);
  if (s.error) return fail(*s.error);
  return replyAuthorizationResult(c, s.code, buffer, capacity);
}

// The payload carries the secret, so it is read into a document of the call's own that is wiped
// on every road out, never into the parser's reusable document or owning strings that would
// keep it past the call. Its checks are readPayload's and frame's, in their order.
HandlerResult captureSecret(McpCommandContext& c, const ui::bridge::BridgeCall& call, char* buffer,
                            std::size_t capacity) {
  if (call.payload.size() > kSecretPayload) return fail(Error::InvalidBridgePayload);
  // id, target.name and secret below all view this document. It must stay declared ahead of them
  // and live until captureMcpSecret has returned.
  json::WipedDocument read;
  auto root = read.document.parse(call.payload, {kSecretPayload, 8});
  if (!root) {
    // Memory failure is kept apart from bad JSON, as in readPayload, because it says nothing about
    // the request.
    return fail(root.error().code == json::ParseErrorCode::OutOfMemory ? Error::OutOfMemory
                                                                       : Error::InvalidBridgePayload);
  }
  const auto idNode = root->find("serverId");
  const auto generationNode = root->find("expectedDesiredGeneration");
  const auto slot = root->find("slot");
  const auto secretNode = root->find("secret");
  // Keys are never repeated (the parser refuses that), so four members found are all there are.
  if (!root->isObject() || root->size() != 4 || !idNode || !idNode->isString() || !generationNode ||
      !generationNode->isString() || !slot || !slot->isObject() || !secretNode || !secretNode->isString()) {
    return fail(Error::InvalidBridgePayload);
  }
  const auto expected = canonicalGeneration(*generationNode->asString());
  if (!expected) return fail(expected.error());
  if (c.mcp == nullptr) return fail(Error::RuntimeUnavailable);
  const std::string_view id = *idNode->asString();
  // Comes before the slot is examined, so for a busy server even a malformed slot is answered with
  // "busy".
  if (isMcpServerBusy(c.mcp, id)) return replyWithGeneration(buffer, capacity, "busy", std::nullopt);
  const auto kind = slot->find("kind");
  const auto name = slot->find("name");
  if (slot->size() != 2 || !kind || !name || !kind->isString() || !(name->isString() || name->isNull())) {
    return fail(Error::InvalidBridgePayload);
  }
  McpSecretTarget target;
  if (*kind->asString() == "stdio_environment" || *kind->asString() == "http_header") {
    // The two named kinds need a name, and the OAuth client secret must have null there, since a
    // server has one client secret and no slot to choose.
    if (!name->isString()) return fail(Error::InvalidBridgePayload);
    target.kind = *kind->asString() == "stdio_environment" ? 0 : 1;
    target.name = *name->asString();
  } else if (*kind->asString() == "oauth_client_secret") {
    if (!name->isNull()) return fail(Error::InvalidBridgePayload);
    target.kind = 2;
  } else {
    return fail(Error::InvalidBridgePayload);
  }
  // Answered before the secret's length is looked at, so without commands an empty secret gives
  // this reply and not a payload error.
  if (!commandsPresent(c)) return replyAuthorizationResult(c, 6, buffer, capacity);
  const std::string_view secret = *secretNode->asString();
  // Measured on the decoded text, after JSON escapes are resolved.
  if (secret.empty() || secret.size() > kMcpCapturedSecretMaxBytes) return fail(Error::InvalidBridgePayload);
  const McpCommandStatus s = c.commands.captureMcpSecret(*c.commands.runtime, *expected, id, target, secret);
  if (s.error) return fail(*s.error);
  return replyAuthorizationResult(c, s.code, buffer, capacity);
}

HandlerResult authorizeOAuth(McpCommandContext& c, const ui::bridge::BridgeCall& call, char* buffer,
                             std::size_t capacity) {
  auto f = frame(c, call, kSmallPayload, {{"serverId", Kind::String}, {"expectedDesiredGeneration", Kind::String}});
  if (!f) return fail(f.error());
  const std::string_view id = stringOf(f->payload, "serverId");
  // Unlike the registry commands, this one replies with an operation id in place of a generation,
  // null here as nothing was started.
  if (isMcpServerBusy(c.mcp, id)) return replyWithOperation(buffer, capacity, "busy", std::nullopt);
  if (!commandsPresent(c)) return replyWithOperation(buffer, capacity, "capability_unavailable", std::nullopt);
  const McpAuthorizeAnswer a = c.commands.authorizeMcpServer(*c.commands.runtime, f->expected, id);
  if (a.error) return fail(*a.error);
  switch (a.code) {
    // The one branch with an operation id, which the page needs later for cancelAuthorization.
    case 0: wake(c); return replyWithOperation(buffer, capacity, "started", a.operationId);
    // Refused by the runtime: another attempt, test or rebind under way, no valid registry, or
    // an attempt that may not begin (a confidential client without its secret, say). The busy
    // server itself was answered above.
    case 1: return replyWithOperation(buffer, capacity, "rejected", std::nullopt);
    case 2: return replyWithOperation(buffer, capacity, "stale_generation", std::nullopt);
    default: return replyWithOperation(buffer, capacity, "capability_unavailable", std::nullopt);
  }
}

HandlerResult cancelAuthorization(McpCommandContext& c, const ui::bridge::BridgeCall& call, char* buffer,
                                  std::size_t capacity) {
  // The operation is named by its own id, so no generation is expected and the server's busy state
  // is not asked; an operation under way is just what this command is for.
  auto payload = readPayload(call.payload, kSmallPayload, {{"operationId", Kind::String}});
  if (!payload) return fail(payload.error());
  if (!commandsPresent(c)) return replyWord(buffer, capacity, "capability_unavailable");
  const McpAuthorizationResult r =
      c.commands.cancelMcpAuthorization(*c.commands.runtime, stringOf(*payload, "operationId"));
  if (r == 0 || r == 1 || r == 4 || r == 5) wake(c);
  // The mask keeps the code within 0 to 7 before the word is looked up; a 9, for instance, would
  // be read as 1.
  return replyWord(buffer, capacity, mcpAuthorizationResultWord(r & 7));
}

std::optional<Error> gateEnter(void* context, std::uint64_t windowId) noexcept {
  McpBridgeGate& g = *static_cast<McpBridgeGate*>(context);
  // The order of the tests decides which error is reported when several apply. The count is raised
  // last, so a refused call leaves it untouched and needs no gateLeave.
  if (!g.running) return Error::BridgeStopping;
  if (g.inFlight == kMaxGeneration) return Error::BridgeCallbackCapacity;
  if (!g.connected) return Error::NoConnection;
  if (g.connectionId == 0) return Error::StaleConnection;
  // Window 0 is refused outright; otherwise it would match a gate whose own window is still 0.
  if (windowId == 0 || windowId != g.windowId) return Error::EventWindowMismatch;
  ++g.inFlight;
  return std::nullopt;
}

// Has no check of its own: it must be called once for each successful gateEnter, which Admitted
// ensures through entered_.
void gateLeave(void* context) noexcept { --static_cast<McpBridgeGate*>(context)->inFlight; }

}  // namespace

// ---- the shared rules -------------------------------------------------------------------------

bool isCurrentMcpOperation(const McpManagementState& m, std::string_view serverId) noexcept {
  // A connection test blocks its server only in state 0; a test left in another state no longer
  // counts. An active authorization blocks for as long as it is present.
  if (m.connectionTest.present && m.connectionTest.state == 0 && m.connectionTest.serverId == serverId) return true;
  return m.activeAuthorization.present && m.activeAuthorization.serverId == serverId;
}

bool isMcpServerBusy(const McpManagementState* m, std::string_view serverId) noexcept {
  if (m == nullptr || !m->present) return false;
  if (isCurrentMcpOperation(*m, serverId)) return true;
  const McpRegistryState& r = m->registry;
  // An OAuth operation recorded in the stored document makes the server busy too, even when no
  // test or authorization is active in memory.
  return r.available && r.loaded && r.document.oauth_operation && r.document.oauth_operation->server_id == serverId;
}

McpRegistryState* currentMcpSettingsForEdit(McpManagementState& m, std::uint64_t expected,
                                           std::optional<std::string_view> serverId) noexcept {
  McpRegistryState& r = m.registry;
  // These conditions close the gate whatever the generation. A commit still pending is among them,
  // so a second edit cannot be built on a document that is about to change.
  if (m.shuttingDown || m.commitPending != 0 || (serverId && isCurrentMcpOperation(m, *serverId)) || !r.available) {
    return nullptr;
  }
  // The condition groups as (recovery is 2 or the generations match). In recovery 2 the generation
  // is not compared here; the builders in this file refuse a registry in recovery themselves.
  if (r.loaded) return r.recovery == 2 || expected == r.document.generation ? &r : nullptr;
  // With no document and no recovery the only current generation is 0.
  return r.recovery != 0 || expected == 0 ? &r : nullptr;
}

McpMutationOutcome mcpEditRefusal(const McpManagementState& m, std::uint64_t expected) noexcept {
  const McpRegistryState& r = m.registry;
  if (m.shuttingDown || m.commitPending != 0 || !r.available) return McpMutationOutcome::rejected;
  // Mirrors the generation tests of currentMcpSettingsForEdit and must change with them. At
  // generation 7, expecting 6 is stale; expecting 7 and still being refused, because the server
  // has an operation, is "rejected".
  const bool stale = r.loaded ? r.recovery != 2 && expected != r.document.generation : r.recovery == 0 && expected != 0;
  return stale ? McpMutationOutcome::staleGeneration : McpMutationOutcome::rejected;
}

std::optional<std::uint64_t> mcpReplyGeneration(const McpManagementState* m, bool indeterminate) noexcept {
  // Cases in which no generation can be vouched for: the reply then carries null, so the page has
  // no number to base its next edit on.
  if (m == nullptr || !m->present || !m->registry.available || indeterminate || m->registry.recovery == 2) {
    return std::nullopt;
  }
  if (m->registry.loaded) return m->registry.document.generation;
  if (m->registry.recovery != 0) return std::nullopt;
  // A usable registry without a document reports 0, which the page sends back to create the first
  // server.
  return 0;
}

void raiseMcpWorkbenchRevision(McpManagementState& m) noexcept {
  // Stops at the maximum and does not wrap, so the revision never appears to go backwards. Without
  // a counter the call does nothing.
  if (m.workbenchRevision != nullptr && *m.workbenchRevision != kMaxGeneration) ++*m.workbenchRevision;
}

void foldMcpChangeFlag(McpManagementState& m) noexcept {
  // Several changes that set the flag before this call add up to one raise. While the state is not
  // present the flag is left standing.
  if (!m.present || !m.revisionBumpPending) return;
  m.revisionBumpPending = false;
  raiseMcpWorkbenchRevision(m);
}

std::string_view mcpMutationOutcomeWord(McpMutationOutcome outcome) noexcept {
  switch (outcome) {
    case McpMutationOutcome::unchanged: return "unchanged";
    case McpMutationOutcome::saved: return "saved";
    case McpMutationOutcome::savedRecoveryRequired: return "saved_recovery_required";
    case McpMutationOutcome::staleGeneration: return "stale_generation";
    case McpMutationOutcome::rejected: return "rejected";
    case McpMutationOutcome::indeterminate: return "indeterminate";
  }
  // Reached only by a value outside the enumeration, which is reported as a refusal.
  return "rejected";
}

// The admission keeps the gate's address, so the gate must outlive it and must not move.
McpBridgeAdmission mcpBridgeGateAdmission(McpBridgeGate& gate) noexcept { return {&gate, gateEnter, gateLeave}; }

// The position of a name is its link to its handler: mcpBridgeHandlerEntries pairs the two lists
// by index, so a method must be added at the same place in both.
const std::array<std::string_view, kMcpMethodCount> kMcpMethodNames = {
    "orvane.mcp.createStdioServer",  "orvane.mcp.createHttpServer",    "orvane.mcp.updateStdioConnection",
    "orvane.mcp.updateHttpConnection", "orvane.mcp.setAllowedTools",   "orvane.mcp.setServerEnabled",
    "orvane.mcp.renameServer",       "orvane.mcp.removeServer",        "orvane.mcp.approveConnection",
    "orvane.mcp.captureSecret",      "orvane.mcp.authorizeOAuth",      "orvane.mcp.cancelAuthorization",
    "orvane.mcp.testConnection",     "orvane.mcp.applyConfiguration",  "orvane.mcp.refreshCatalog",
};

std::array<ui::bridge::BridgeHandlerEntry, kMcpMethodCount> mcpBridgeHandlerEntries(McpCommandContext& c) noexcept {
  // In the order of kMcpMethodNames. A swap would still build, as the handlers share one type, and
  // would send calls to the wrong command.
  const ui::bridge::SyncBridgeHandler handlers[kMcpMethodCount] = {
      admitted<createStdioServer>, admitted<createHttpServer>, admitted<updateStdioConnection>,
      admitted<updateHttpConnection>, admitted<setAllowedTools>, admitted<setServerEnabled>,
      admitted<renameServer>, admitted<removeServer>, admitted<approveConnection>,
      admitted<captureSecret>, admitted<authorizeOAuth>, admitted<cancelAuthorization>,
      admitted<testConnection>, admitted<applyConfiguration>, admitted<refreshCatalog>,
  };
  std::array<ui::bridge::BridgeHandlerEntry, kMcpMethodCount> out{};
  // The entries hold the address of c, so the context must stay in place for as long as they are
  // registered.
  for (std::size_t i = 0; i < kMcpMethodCount; ++i) out[i] = {kMcpMethodNames[i], &c, handlers[i]};
  return out;
}

}  // namespace app::mcp
