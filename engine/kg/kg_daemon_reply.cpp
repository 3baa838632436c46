/*
 * Turns the body of a daemon reply into a KgDaemonReply or a single Error, reading it through
 * nodes of a document that lives only for the call. The small helpers treat a missing member and
 * one of the wrong type alike, so each check is one comparison. Two things carry over from reply
 * to reply: the schema digest in the shared state and the caller's lastGeneration. The digest is
 * pinned at the end of the identity check and the generation moves after the session check, so a
 * reply refused in between can pin the digest but leaves the generation alone.
 */
#include "engine/kg/kg_daemon_reply.h"

#include <limits>
#include <new>
#include <optional>

#include "platform/json/document.h"

namespace engine::tools {

namespace {

namespace json = platform::json;

// Uppercase digits are refused, so a digest has one spelling and pinKgSchemaDigest can compare
// with a plain ==.
bool isLowerHex64(std::string_view text) noexcept {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The reply is read through a json::Node of its document.
std::optional<std::string_view> stringMember(const json::Node& object, std::string_view key) {
  const std::optional<json::Node> v = object.find(key);
  if (!v) return std::nullopt;
  // Empty when the member is not a string, so callers need no separate type check.
  return v->asString();
}

bool integerEquals(const json::Node& object, std::string_view key, std::int64_t want) {
  const std::optional<json::Node> v = object.find(key);
  // A value that is no integer gives an empty optional, which never equals want: the string "2"
  // does not pass for 2.
  return v && v->asInt64() == want;
}

bool stringEquals(const json::Node& object, std::string_view key, std::string_view want) {
  // An absent member is an empty optional and differs from every text, even from an empty want.
  return stringMember(object, key) == want;
}

// The binary hash is checked for its form and not against an expected value; the version may be
// any non-empty text.
bool engineOk(const std::optional<json::Node>& engine) {
  if (!engine || !engine->isObject()) return false;
  if (!stringEquals(*engine, "implementation", "vexlin-cli")) return false;
  const auto version = stringMember(*engine, "version");
  if (!version || version->empty()) return false;
  const auto sha = stringMember(*engine, "binarySha256");
  if (!sha || !isLowerHex64(*sha)) return false;
  const std::optional<json::Node> valid = engine->find("metadataValid");
  return valid && valid->asBool() == true;
}

bool identityOk(const json::Node& reply, const KgDaemonReplyExpectation& expect,
                KgDaemonSharedState& shared) {
  if (!integerEquals(reply, "protocolVersion", 2)) return false;
  if (!integerEquals(reply, "controlPlaneVersion", 1)) return false;
  const auto implementation = stringMember(reply, "implementation");
  // A missing member is unequal to both names, so it is refused here too.
  if (implementation != "vexlin-web" && implementation != "quarniks-kgd") return false;
  if (!stringEquals(reply, "schemaMode", "server-canonical")) return false;
  if (!stringEquals(reply, "buildId", expect.buildId)) return false;
  if (!stringEquals(reply, "requestId", expect.requestId)) return false;
  if (!engineOk(reply.find("engine"))) return false;
  const std::optional<json::Node> capabilities = reply.find("capabilities");
  if (!capabilities || !kgCapabilitiesOk(*capabilities)) return false;
  const auto digest = stringMember(reply, "schemaDigest");
  // The order of the operands matters: the digest is pinned only after its form and every other
  // identity check passed, so a reply from a wrong daemon cannot fix the digest for the whole
  // session.
  return digest && isLowerHex64(*digest) && pinKgSchemaDigest(shared, *digest);
}

// The session member is optional, but once present it must be an object that repeats both the
// session id and the generation of the reply around it.
bool sessionOk(const std::optional<json::Node>& session, std::string_view sessionId, std::uint64_t generation) {
  if (!session) return true;
  if (!session->isObject()) return false;
  if (!stringEquals(*session, "sessionId", sessionId)) return false;
  const std::optional<json::Node> g = session->find("generation");
  return g && g->asUint64() == generation;
}

std::int32_t exitCodeOf(const json::Node& reply) {
  const std::optional<json::Node> ok = reply.find("ok");
  // A true "ok" wins over any "code"; a false or missing one leaves the decision to "code".
  if (ok && ok->asBool() == true) return 0;
  const std::optional<json::Node> code = reply.find("code");
  if (!code) return 1;
  const std::optional<std::int64_t> value = code->asInt64();
  // A code past the signed 32-bit range must not wrap into 0 or a negative value.
  if (!value || *value < 0 || *value > std::numeric_limits<std::int32_t>::max()) return 1;
  return static_cast<std::int32_t>(*value);
}

// The capability check reads an owning json::Value or a json::Node alike.
const json::Value& elementAt(const json::Value& array, std::size_t i) { return (*array.asArray())[i]; }
json::Node elementAt(const json::Node& array, std::size_t i) { return array[i]; }

// One template serves both JSON forms, so a list passes or fails alike in either. The work grows
// with the square of the list's length.
template <typename Json>
bool capabilitiesOk(const Json& capabilities) {
  if (!capabilities.isArray() || capabilities.size() == 0) return false;
  bool required = false;
  for (std::size_t i = 0; i < capabilities.size(); ++i) {
    const auto text = elementAt(capabilities, i).asString();
    if (!text || text->empty()) return false;
    // Compares with the earlier elements only, which is enough to meet each pair once.
    for (std::size_t j = 0; j < i; ++j)
      if (elementAt(capabilities, j).asString() == text) return false;
    if (*text == kKgRequiredCapability) required = true;
  }
  return required;
}

}  // namespace

bool kgCapabilitiesOk(const json::Value& capabilities) { return capabilitiesOk(capabilities); }

bool kgCapabilitiesOk(const json::Node& capabilities) { return capabilitiesOk(capabilities); }

bool pinKgSchemaDigest(KgDaemonSharedState& shared, std::string_view digest) {
  // The test and the assignment share one lock; otherwise two clients could both find the digest
  // empty and each accept a different one.
  std::lock_guard guard(shared.digestLock);
  if (!shared.pinnedSchemaDigest.empty()) return shared.pinnedSchemaDigest == digest;
  shared.pinnedSchemaDigest.assign(digest);
  return true;
}

std::expected<KgDaemonReply, Error> parseKgDaemonReply(std::string_view body,
                                                       const KgDaemonReplyExpectation& expect,
                                                       std::uint64_t& lastGeneration,
                                                       KgDaemonSharedState& shared) {
  try {
    // The reply carries the command's whole output; only its strings are copied out.
    json::Document document;
    auto parsed = document.parse(body);
    if (!parsed || !parsed->isObject()) return std::unexpected(Error::InvalidResponse);
    const json::Node reply = *parsed;
    if (!identityOk(reply, expect, shared)) return std::unexpected(Error::IncompatibleDaemon);

    std::string_view errorText;
    if (const auto text = stringMember(reply, "stderr")) {
      errorText = *text;
    } else if (const auto error = stringMember(reply, "error")) {
      errorText = *error;
    }
    // The markers are looked for before commitState and generation are read, so a refusal that
    // lacks those members is still reported by its cause.
    if (errorText.find("RequestIdConflict") != std::string_view::npos)
      return std::unexpected(Error::RequestIdConflict);
    if (errorText.find("DaemonQueueFull") != std::string_view::npos)
      return std::unexpected(Error::Backpressure);

    KgDaemonReply out;
    const auto commit = stringMember(reply, "commitState");
    if (!commit || *commit == "none") {
      out.commitState = KgCommitState::none;
    } else if (*commit == "committed") {
      out.commitState = KgCommitState::committed;
    } else if (*commit == "ambiguous") {
      out.commitState = KgCommitState::ambiguous;
    } else {
      return std::unexpected(Error::InvalidResponse);
    }
    const std::optional<json::Node> generation = reply.find("generation");
    // Absent, negative and fractional generations all end as an empty optional and are refused
    // below.
    const std::optional<std::uint64_t> g = !generation ? std::nullopt : generation->asUint64();
    if (!g) return std::unexpected(Error::InvalidResponse);
    out.generation = *g;
    const std::optional<json::Node> replayed = reply.find("replayed");
    out.replayed = replayed && replayed->asBool() == true;
    // With 5 as the last generation, 4 is refused, 5 passes for a read or a replayed commit, and a
    // fresh commit needs at least 6.
    if (out.generation < lastGeneration) return std::unexpected(Error::IncompatibleDaemon);
    if (out.generation == lastGeneration && out.commitState == KgCommitState::committed &&
        !out.replayed)
      return std::unexpected(Error::IncompatibleDaemon);
    if (!sessionOk(reply.find("session"), expect.sessionId, out.generation))
      return std::unexpected(Error::IncompatibleDaemon);
    lastGeneration = out.generation;

    out.standardOutput.assign(stringMember(reply, "stdout").value_or(""));
    out.standardError.assign(errorText);
    out.exitCode = exitCodeOf(reply);
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::tools
