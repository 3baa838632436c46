#include "engine/kg/kg_daemon_reply.h"

#include <limits>
#include <new>
#include <optional>

#include "platform/json/parse.h"

namespace engine::tools {

namespace {

namespace json = platform::json;

bool isLowerHex64(std::string_view text) noexcept {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<std::string_view> stringMember(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (v == nullptr) return std::nullopt;
  return v->asString();
}

bool integerEquals(const json::Value& object, std::string_view key, std::int64_t want) {
  const json::Value* v = object.find(key);
  return v != nullptr && v->asInt64() == want;
}

bool stringEquals(const json::Value& object, std::string_view key, std::string_view want) {
  return stringMember(object, key) == want;
}

bool engineOk(const json::Value* engine) {
  if (engine == nullptr || !engine->isObject()) return false;
  if (!stringEquals(*engine, "implementation", "vexlin-cli")) return false;
  const auto version = stringMember(*engine, "version");
  if (!version || version->empty()) return false;
  const auto sha = stringMember(*engine, "binarySha256");
  if (!sha || !isLowerHex64(*sha)) return false;
  const json::Value* valid = engine->find("metadataValid");
  return valid != nullptr && valid->asBool() == true;
}

bool identityOk(const json::Value& reply, const KgDaemonReplyExpectation& expect,
                KgDaemonSharedState& shared) {
  if (!integerEquals(reply, "protocolVersion", 2)) return false;
  if (!integerEquals(reply, "controlPlaneVersion", 1)) return false;
  const auto implementation = stringMember(reply, "implementation");
  if (implementation != "vexlin-web" && implementation != "quarniks-kgd") return false;
  if (!stringEquals(reply, "schemaMode", "server-canonical")) return false;
  if (!stringEquals(reply, "buildId", expect.buildId)) return false;
  if (!stringEquals(reply, "requestId", expect.requestId)) return false;
  if (!engineOk(reply.find("engine"))) return false;
  const json::Value* capabilities = reply.find("capabilities");
  if (capabilities == nullptr || !kgCapabilitiesOk(*capabilities)) return false;
  const auto digest = stringMember(reply, "schemaDigest");
  return digest && isLowerHex64(*digest) && pinKgSchemaDigest(shared, *digest);
}

bool sessionOk(const json::Value* session, std::string_view sessionId, std::uint64_t generation) {
  if (session == nullptr) return true;
  if (!session->isObject()) return false;
  if (!stringEquals(*session, "sessionId", sessionId)) return false;
  const json::Value* g = session->find("generation");
  return g != nullptr && g->asUint64() == generation;
}

std::int32_t exitCodeOf(const json::Value& reply) {
  const json::Value* ok = reply.find("ok");
  if (ok != nullptr && ok->asBool() == true) return 0;
  const json::Value* code = reply.find("code");
  if (code == nullptr) return 1;
  const std::optional<std::int64_t> value = code->asInt64();
  // A code past the signed 32-bit range must not wrap into 0 or a negative value.
  if (!value || *value < 0 || *value > std::numeric_limits<std::int32_t>::max()) return 1;
  return static_cast<std::int32_t>(*value);
}

}  // namespace

bool kgCapabilitiesOk(const json::Value& capabilities) {
  const json::Value::Array* items = capabilities.asArray();
  if (items == nullptr || items->empty()) return false;
  bool required = false;
  for (std::size_t i = 0; i < items->size(); ++i) {
    const auto text = (*items)[i].asString();
    if (!text || text->empty()) return false;
    for (std::size_t j = 0; j < i; ++j)
      if ((*items)[j].asString() == text) return false;
    if (*text == kKgRequiredCapability) required = true;
  }
  return required;
}

bool pinKgSchemaDigest(KgDaemonSharedState& shared, std::string_view digest) {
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
    auto parsed = json::parse(body);
    if (!parsed || !parsed->isObject()) return std::unexpected(Error::InvalidResponse);
    const json::Value& reply = *parsed;
    if (!identityOk(reply, expect, shared)) return std::unexpected(Error::IncompatibleDaemon);

    std::string_view errorText;
    if (const auto text = stringMember(reply, "stderr")) {
      errorText = *text;
    } else if (const auto error = stringMember(reply, "error")) {
      errorText = *error;
    }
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
    const json::Value* generation = reply.find("generation");
    const std::optional<std::uint64_t> g =
        generation == nullptr ? std::nullopt : generation->asUint64();
    if (!g) return std::unexpected(Error::InvalidResponse);
    out.generation = *g;
    const json::Value* replayed = reply.find("replayed");
    out.replayed = replayed != nullptr && replayed->asBool() == true;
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
