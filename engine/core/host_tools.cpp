/*
 * Turns the tool declarations a host lends into engine bindings and definitions, and turns the
 * answers of its callbacks into tagged replies. Both bindHostTool overloads go through bindRecord
 * and bindDeclaration, which check, parse and fingerprint before the one matching callback is
 * stored. During a call, the invoke functions build a header on the stack, run the callback and
 * wrap its reply in a ReplyGuard; refusedReply judges first, and the rules of that tool kind
 * follow. A reply the host filled then ends in one of two ways: guard.release() on the spot, or
 * keptText, which passes the duty to the caller through releaseHostReplyText.
 */
#include "engine/core/host_tools.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <unordered_set>
#include <utility>

#include "engine/core/tool_registry.h"
#include "engine/mcp/canonical_digest.h"
#include "engine/mcp/json_parse_error.h"
#include "engine/providers/tool_schema.h"
#include "engine/support/text.h"
#include "platform/json/parse.h"

namespace engine::core {
namespace {

namespace json = platform::json;
namespace plugins = skills::plugins;

// The fixed texts of one declaration kind.
struct DeclarationTexts {
  std::string_view invalidRecord;
  // Goes out with status 10, while the other three texts go out with status 1.
  std::string_view schemaTooLarge;
  std::string_view invalidName;
  std::string_view reservedName;
};

constexpr DeclarationTexts kHostToolTexts{
    "invalid HostToolV1",
    "Host tool schema exceeds DuvadAvaz ABI v1 limit",
    "invalid Host tool name",
    "Host tool name 'Skill' is reserved by DuvadAvaz",
};
constexpr DeclarationTexts kHostStreamToolTexts{
    "invalid HostStreamToolV1",
    "Host stream tool schema exceeds DuvadAvaz ABI v1 limit",
    "invalid Host stream tool name",
    "Host stream tool name 'Skill' is reserved by DuvadAvaz",
};

// The length is given by hand because the constructor from a bare literal would stop at the zero
// byte: 30 characters plus that byte make 31. Changing the text or the length changes every
// fingerprint.
constexpr std::string_view kBindingDomain{"duvadavaz-r6-host-tool-binding\0", 31};

AbiOutcome fixedText(AbiStatus status, std::string_view text) { return AbiOutcome{status, std::nullopt, text}; }
AbiOutcome failure(AbiStatus status, Error error) { return AbiOutcome{status, error, {}}; }

// Borrows the host's bytes without copying them. For length 0 the pointer is ignored, so it may
// hold anything; for other lengths checkLentText must have ruled out null first.
std::string_view view(const AbiText& text) noexcept {
  return text.length == 0 ? std::string_view{} : std::string_view(reinterpret_cast<const char*>(text.bytes), text.length);
}

// A lent text: a length without bytes is InvalidArgument, bytes that are not UTF-8 InvalidUtf8.
std::optional<Error> checkLentText(const AbiText& text) noexcept {
  // Has to come before the UTF-8 check, which would read through the null pointer.
  if (text.length != 0 && text.bytes == nullptr) return Error::InvalidArgument;
  if (!support::isValidUtf8(view(text))) return Error::InvalidUtf8;
  return std::nullopt;
}

// a + b <= limit without overflow, for a <= limit.
bool fits(std::uint64_t a, std::uint64_t b, std::uint64_t limit) noexcept { return a <= limit && b <= limit - a; }

// The fields both declaration records share, at the same offsets.
struct DeclarationView {
  std::uint32_t structSize;
  std::uint32_t reserved0;
  // Points into the host's record, where two words are read, so the view must not outlive that
  // record.
  const std::uint64_t* reserved1;
  AbiText name;
  AbiText description;
  AbiText inputSchema;
  // The two record kinds have different invoke types, so only the fact that both callbacks are set
  // is carried here.
  bool callbacksPresent;
};

// Checks run from cheap to costly: record shape, then lengths, then text contents, then the
// schema. No text byte is read until all three lengths have passed. The order also decides which
// refusal a host sees when several apply, so moving a check changes visible behaviour.
AbiOutcome bindDeclaration(const DeclarationView& d, const DeclarationTexts& texts, std::uint64_t& runningTotal,
                           HostToolBinding& binding, plugins::ToolDefinition& definition) {
  if (d.structSize != HOST_TOOL_V1_SIZE || d.reserved0 != 0 || d.reserved1[0] != 0 || d.reserved1[1] != 0 ||
      !d.callbacksPresent) {
    return fixedText(1, texts.invalidRecord);
  }
  const std::uint64_t nameLength = d.name.length;
  const std::uint64_t descriptionLength = d.description.length;
  const std::uint64_t schemaLength = d.inputSchema.length;
  // Tested apart from the other lengths because it has a text of its own. A declaration whose
  // schema and name are both too long therefore reports the schema.
  if (schemaLength > kHostToolTextMaxBytes) return fixedText(10, texts.schemaTooLarge);
  // Each length is at most 1 MiB by the time it is added, so the sums below cannot wrap.
  if (nameLength > kHostToolTextMaxBytes || !fits(runningTotal, nameLength, kHostToolTotalMaxBytes) ||
      descriptionLength > kHostToolTextMaxBytes ||
      !fits(runningTotal, nameLength + descriptionLength, kHostToolTotalMaxBytes) ||
      !fits(runningTotal, nameLength + descriptionLength + schemaLength, kHostToolTotalMaxBytes)) {
    // Example: with 15 MiB already counted, a 64-byte name, no description and a 1 MiB schema, the
    // name fits, but name and schema together need 64 bytes more than the 1 MiB left. The
    // declaration is refused and runningTotal stays at 15 MiB.
    return failure(10, Error::ResourceLimit);
  }
  // The lengths are counted before the contents are checked, so a declaration refused further down
  // has already used up its share of the total.
  runningTotal += nameLength + descriptionLength + schemaLength;

  if (auto bad = checkLentText(d.name)) return failure(1, *bad);
  const std::string_view name = view(d.name);
  if (!isValidToolName(name)) return fixedText(1, texts.invalidName);
  if (name == "Skill") return fixedText(1, texts.reservedName);
  if (auto bad = checkLentText(d.description)) return failure(1, *bad);
  if (auto bad = checkLentText(d.inputSchema)) return failure(1, *bad);
  const std::string_view schemaText = view(d.inputSchema);
  auto schema = parseHostToolSchema(schemaText);
  if (!schema) return failure(mapArgumentCheckErrorToAbiStatus(schema.error()), schema.error());
  // Takes the lent schema text, not the parsed form, because the digest is computed from the text
  // itself.
  auto fingerprint = hostToolBindingFingerprint(name, schemaText);
  if (!fingerprint) return failure(mapArgumentCheckErrorToAbiStatus(fingerprint.error()), fingerprint.error());

  // Nothing in the binding or the definition is written before this point, so a refusal above
  // leaves both untouched.
  binding.fingerprint = *fingerprint;
  definition = plugins::ToolDefinition{};
  definition.name = name;
  definition.description = view(d.description);
  definition.inputSchema = std::move(*schema);
  definition.binding = &binding;
  definition.effect = 2;
  definition.toolClass = 0;
  return {};
}

// All other fields keep their defaults: no text, no release function, media 0 and error 0. The
// caller then has nothing to give back, so a filled reply must be released before this result is
// returned.
HostToolReply replyTagged(HostReplyTag tag) noexcept {
  HostToolReply reply;
  reply.tag = tag;
  return reply;
}

// Statuses 1 and 2 keep their meaning; 0 and every other value are fatal here.
HostToolReply inconsistentReply(std::uint32_t status) noexcept {
  // Only statuses 0 to 2 arrive here, since refusedReply deals with higher ones first. A success
  // whose reply contradicts itself cannot be believed, so 0 becomes Fatal.
  if (status == 2) return replyTagged(HostReplyTag::Rejected);
  if (status == 1) return replyTagged(HostReplyTag::Failed);
  return replyTagged(HostReplyTag::Fatal);
}

// Passes the host's buffer on without copying it. After this the guard must not release the reply,
// or the host would get it back twice. The binding's address travels along as the release context,
// so the binding must outlive the reply.
HostToolReply keptText(const HostToolBinding& binding, HostReplyTag tag, const HostReplyV1& reply) noexcept {
  HostToolReply out = replyTagged(tag);
  out.text = HostReplyText{reply.bytes, reply.length, &binding, releaseHostReplyText};
  out.textPresent = tag != HostReplyTag::Success;
  return out;
}

// A text the caller may keep: at most 16 MiB and well-formed UTF-8.
bool acceptableText(const HostReplyV1& reply) noexcept {
  // The length is compared first, so an oversized reply is never scanned. The reply must already
  // be consistent, because a null pointer with a length would be read here.
  return reply.length <= kHostReplyMaxBytes &&
         support::isValidUtf8(std::string_view(reinterpret_cast<const char*>(reply.bytes), reply.length));
}

// Gives a reply back to the host once, when it holds anything.
class ReplyGuard {
 public:
  // There is no releasing destructor: each path that drops the reply has to call release() itself,
  // and a path that keeps the text simply does not.
  ReplyGuard(const HostToolBinding& binding, HostReplyV1& reply) noexcept : binding_(binding), reply_(reply) {}
  // A half-filled reply counts too: a null pointer with length 5 is still given back.
  [[nodiscard]] bool filled() const noexcept { return reply_.bytes != nullptr || reply_.length != 0; }
  [[nodiscard]] bool consistent() const noexcept { return (reply_.bytes == nullptr) == (reply_.length == 0); }
  void release() noexcept {
    // The reply is not cleared afterwards, so a second call would reach the host again. Call it at
    // most once per reply.
    if (filled()) binding_.release(binding_.userData, &reply_);
  }

 private:
  const HostToolBinding& binding_;
  HostReplyV1& reply_;
};

// Shows the host a null pointer for every empty input, whatever pointer the view holds.
const std::uint8_t* inputBytes(std::string_view input) noexcept {
  return input.empty() ? nullptr : reinterpret_cast<const std::uint8_t*>(input.data());
}

// Checks and binds the declaration both host tool records share, then takes the record's user
// data and release callback; the caller sets the one invoke callback its record carries.
template <typename Record>
AbiOutcome bindRecord(const Record& record, const DeclarationTexts& texts, std::uint64_t& runningTotal,
                      HostToolBinding& binding, plugins::ToolDefinition& definition) {
  const DeclarationView d{record.struct_size, record.reserved0, record.reserved1, record.name, record.description,
                          record.input_schema, record.invoke != nullptr && record.release != nullptr};
  AbiOutcome outcome = bindDeclaration(d, texts, runningTotal, binding, definition);
  if (!outcome.ok()) return outcome;
  // Stored only after every check has passed; bindDeclaration has already made sure that release
  // is not null, which lets later code call it untested.
  binding.userData = record.user_data;
  binding.release = record.release;
  return outcome;
}

// The rules both calls apply first: a status past 2 is fatal, and a reply whose bytes and length
// disagree is given back and judged by its status alone. Empty when neither applies.
std::optional<HostToolReply> refusedReply(std::uint32_t status, ReplyGuard& guard) noexcept {
  // Judged before the reply's shape, so a high status is fatal whatever the reply holds. Once this
  // returns empty, the status is 0, 1 or 2, and the callers rely on that when they cast it to
  // HostReplyTag.
  if (status >= 3) {
    guard.release();
    return replyTagged(HostReplyTag::Fatal);
  }
  if (!guard.consistent()) {
    guard.release();
    return inconsistentReply(status);
  }
  return std::nullopt;
}

}  // namespace

AbiOutcome bindHostTool(const HostToolV1& record, std::uint64_t& runningTotal, HostToolBinding& binding,
                        plugins::ToolDefinition& definition) {
  AbiOutcome outcome = bindRecord(record, kHostToolTexts, runningTotal, binding, definition);
  if (!outcome.ok()) return outcome;
  binding.invoke = record.invoke;
  // Cleared explicitly so that exactly one callback is set even if the binding held something
  // before.
  binding.invokeStream = nullptr;
  return outcome;
}

AbiOutcome bindHostTool(const HostStreamToolV1& record, std::uint64_t& runningTotal, HostToolBinding& binding,
                        plugins::ToolDefinition& definition) {
  AbiOutcome outcome = bindRecord(record, kHostStreamToolTexts, runningTotal, binding, definition);
  if (!outcome.ok()) return outcome;
  binding.invoke = nullptr;
  binding.invokeStream = record.invoke;
  return outcome;
}

std::expected<ParsedToolSchema, Error> parseHostToolSchema(std::string_view text) {
  // Repeats the limit bindDeclaration applies, because this function can also be called directly.
  if (text.size() > kHostToolTextMaxBytes) return std::unexpected(Error::ResourceLimit);
  // An absent text may come without bytes; the parser copies from the pointer it is given.
  if (text.empty()) text = std::string_view("", 0);
  auto value = json::parse(text, json::Limits{.maxBytes = kHostToolTextMaxBytes, .maxDepth = kHostSchemaMaxDepth});
  if (!value) {
    // Nesting is a size limit here, so it is singled out before the general mapping of parse
    // errors.
    if (value.error().code == json::ParseErrorCode::TooDeep) return std::unexpected(Error::ResourceLimit);
    return std::unexpected(mcp::mapJsonParseError(value.error().code));
  }
  const json::Value::Object* root = value->asObject();
  if (root == nullptr) return std::unexpected(Error::InvalidSchema);
  for (const json::Member& m : *root) {
    if (m.key != "type" && m.key != "properties" && m.key != "required" && m.key != "additionalProperties") {
      return std::unexpected(Error::InvalidSchema);
    }
  }
  const json::Value* type = value->find("type");
  // A missing string compares unequal as well, so a type given as an array or a number is refused
  // along with a wrong word.
  if (type == nullptr || type->asString() != std::optional<std::string_view>("object")) {
    return std::unexpected(Error::InvalidSchema);
  }
  ParsedToolSchema schema;
  const json::Value* properties = value->find("properties");
  if (properties != nullptr) {
    const json::Value::Object* members = properties->asObject();
    if (members == nullptr) return std::unexpected(Error::InvalidSchema);
    if (members->size() > kHostSchemaMaxEntries) return std::unexpected(Error::ResourceLimit);
    // Set even for an empty object, which keeps "properties": {} distinct from no properties at
    // all.
    schema.propertiesPresent = true;
    schema.properties.reserve(members->size());
    for (const json::Member& m : *members) schema.properties.emplace_back(m.key, providers::schemaValueFromJson(m.value));
  }
  if (const json::Value* required = value->find("required")) {
    const json::Value::Array* names = required->asArray();
    if (names == nullptr) return std::unexpected(Error::InvalidSchema);
    if (names->size() > kHostSchemaMaxEntries) return std::unexpected(Error::ResourceLimit);
    std::unordered_set<std::string_view> seen;
    for (const json::Value& name : *names) {
      const auto entry = name.asString();
      // The null test must precede the lookup. With only "a" declared, ["a", "a"] fails on the
      // second insert and ["b"] fails on the lookup, while an empty list passes even without
      // properties.
      if (!entry || properties == nullptr || properties->find(*entry) == nullptr || !seen.insert(*entry).second) {
        return std::unexpected(Error::InvalidSchema);
      }
      schema.required.emplace_back(*entry);
    }
  }
  if (const json::Value* additional = value->find("additionalProperties")) {
    const auto flag = additional->asBool();
    if (!flag) return std::unexpected(Error::InvalidSchema);
    // The present flag tells an explicit value, including false, from an absent member.
    schema.additionalProperties = providers::AdditionalProperties{.value = *flag, .present = true};
  }
  return schema;
}

std::expected<platform::crypto::Sha256Digest, Error> hostToolBindingFingerprint(std::string_view name,
                                                                               std::string_view schemaText) noexcept {
  if (name.empty() || name.size() > kHostToolFingerprintMaxNameBytes) return std::unexpected(Error::InvalidIdentity);
  auto schemaDigest = mcp::canonicalSchemaDigest(schemaText);
  if (!schemaDigest) return std::unexpected(schemaDigest.error());
  platform::crypto::Sha256 sha;
  sha.update(kBindingDomain);
  std::array<std::uint8_t, 8> length{};
  // Writes the lowest byte first on any machine: a 300-byte name (0x12C) gives 2C 01 followed by
  // six zero bytes.
  for (std::size_t i = 0; i < length.size(); ++i) length[i] = static_cast<std::uint8_t>(name.size() >> (8 * i));
  sha.update(length);
  sha.update(name);
  sha.update(*schemaDigest);
  platform::crypto::Sha256Digest out = sha.digest();
  if (std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; })) out[0] = 1;
  return out;
}

void releaseHostReplyText(const HostToolBinding* binding, const std::uint8_t* bytes, std::uint64_t length) noexcept {
  if (binding == nullptr || length == 0) return;
  // The host gets a rebuilt record with the same pointer and length, not the one it filled, so it
  // must recognise its buffer by those values and not by the record's address.
  HostReplyV1 reply{bytes, length};
  binding->release(binding->userData, &reply);
}

HostCallHeaderV1 hostCallHeader(const tools::HostRunIdentity& identity) noexcept {
  HostCallHeaderV1 header{};
  header.struct_size = HOST_CALL_HEADER_V1_SIZE;
  header.session = reinterpret_cast<Session*>(static_cast<std::uintptr_t>(identity.words[0]));
  header.run_id = identity.words[1];
  // Words 2 to 4 are read in place as 3 x 8 = 24 bytes.
  header.session_id = reinterpret_cast<const std::uint8_t*>(&identity.words[2]);
  header.session_id_length = 24;
  return header;
}

std::uint32_t writeHostArtifact(void* context, const std::uint8_t* bytes, std::uint64_t length) noexcept {
  if (context == nullptr) return HOST_ARTIFACT_WRITE_FAILED;
  if (bytes == nullptr && length != 0) return HOST_ARTIFACT_WRITE_FAILED;
  const auto* writer = static_cast<const EngineArtifactWriter*>(context);
  if (writer->write == nullptr) return HOST_ARTIFACT_WRITE_FAILED;
  const std::string_view piece =
      length == 0 ? std::string_view{} : std::string_view(reinterpret_cast<const char*>(bytes), length);
  // No size is counted here; a piece over the limit is refused by the engine writer, which answers
  // ArtifactTooLarge.
  const auto written = writer->write(writer->sink, piece);
  if (written) return HOST_ARTIFACT_WRITE_OK;
  switch (written.error()) {
    case Error::Aborted:
      return HOST_ARTIFACT_WRITE_ABORTED;
    case Error::ArtifactTooLarge:
      return HOST_ARTIFACT_WRITE_TOO_LARGE;
    case Error::ArtifactSinkClosed:
      return HOST_ARTIFACT_WRITE_CLOSED;
    default:
      return HOST_ARTIFACT_WRITE_FAILED;
  }
}

HostToolReply invokeHostTool(const HostToolBinding& binding, const tools::HostRunIdentity& identity,
                             std::string_view input) noexcept {
  const HostCallHeaderV1 header = hostCallHeader(identity);
  // Starts out empty, so a host that writes nothing leaves a consistent reply that needs no
  // release.
  HostReplyV1 reply{nullptr, 0};
  const std::uint32_t status = binding.invoke(binding.userData, &header, inputBytes(input), input.size(), &reply);
  ReplyGuard guard(binding, reply);
  if (auto refused = refusedReply(status, guard)) return std::move(*refused);
  const HostReplyTag tag = static_cast<HostReplyTag>(status);
  if (!acceptableText(reply)) {
    guard.release();
    // A success with 17 MiB of text or with broken UTF-8 becomes Failed, not Fatal, so the tag
    // cast above is not used on this path.
    return replyTagged(status == 2 ? HostReplyTag::Rejected : HostReplyTag::Failed);
  }
  if (reply.length == 0) {
    if (tag != HostReplyTag::Success) return replyTagged(tag);
    HostToolReply out = replyTagged(HostReplyTag::Success);
    // Carries the release function like any kept text, so the caller can treat both alike; with
    // length 0 that function returns without calling the host.
    out.text = HostReplyText{nullptr, 0, &binding, releaseHostReplyText};
    return out;
  }
  return keptText(binding, tag, reply);
}

HostToolReply invokeHostStreamTool(const HostToolBinding& binding, const tools::HostRunIdentity& identity,
                                   std::string_view input, const EngineArtifactWriter& writer) noexcept {
  const HostCallHeaderV1 header = hostCallHeader(identity);
  // The cast only fits the untyped context field; writeHostArtifact reads it back as const. This
  // record and the header live on the stack, so the host may use them only until its callback
  // returns.
  const HostArtifactWriterV1 hostWriter{HOST_ARTIFACT_WRITER_V1_SIZE, 0, const_cast<EngineArtifactWriter*>(&writer),
                                        writeHostArtifact,           kHostArtifactMaxBytes, {0, 0, 0}};
  HostReplyV1 reply{nullptr, 0};
  // Zero means that the host named no media, which a success must do and a failure must not.
  std::uint32_t media = 0;
  const std::uint32_t status =
      binding.invokeStream(binding.userData, &header, inputBytes(input), input.size(), &hostWriter, &media, &reply);
  ReplyGuard guard(binding, reply);
  if (auto refused = refusedReply(status, guard)) return std::move(*refused);
  if (status == 0) {
    // A streamed success delivers its output through the writer, so any reply text beside it is
    // fatal, as is media 0 or 4.
    if (guard.filled() || media < 1 || media > 3) {
      guard.release();
      return replyTagged(HostReplyTag::Fatal);
    }
    HostToolReply out = replyTagged(HostReplyTag::Success);
    out.media = static_cast<std::uint8_t>(media - 1);
    return out;
  }
  const HostReplyTag tag = static_cast<HostReplyTag>(status);
  // Unlike in invokeHostTool, an unusable text never changes the tag here, because the status can
  // only be 1 or 2. The release does nothing when the reply is empty.
  if (media != 0 || !guard.filled() || !acceptableText(reply)) {
    guard.release();
    return replyTagged(tag);
  }
  return keptText(binding, tag, reply);
}

}  // namespace engine::core
