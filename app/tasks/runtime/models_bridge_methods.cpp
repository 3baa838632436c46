/*
 * Turns the JSON payloads of the models bridge methods into requests to the models coordinator or
 * its front, and writes each outcome as a reply into the caller's buffer. A call goes from
 * bridgeEntry through admitted to a method body, which reads the payload strictly, checks it, runs
 * the operation and writes the reply. A call refused for its form or state comes back as an error
 * number, while an operation's refusal or a memory shortage is a written reply with accepted set
 * to false. Strings read from a payload are views into its parsed document, so a body either
 * copies them out before the document goes or runs the operation while it still lives. The
 * bridge's in-use counter is shared by the calls: admission raises it and a guard lowers it when
 * the body returns.
 */
#include "app/tasks/runtime/models_bridge_methods.h"

#include <string.h>

#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/empty_arguments.h"
#include "app/models/endpoint_url.h"
#include "app/models/models_open.h"
#include "app/models/models_reply.h"
#include "app/models/provider_creation.h"
#include "app/models/provider_credentials.h"
#include "app/models/provider_methods.h"
#include "app/models/selection_methods.h"
#include "platform/json/document.h"

// Divisions: admission and payload helpers; the model definition reader; the selection
// methods; the provider methods; the model methods; reset and refresh; the entry table.

namespace app {
namespace {

using platform::json::Node;

// A reply of length 0 with a nonzero error number. bridgeEntry tells failure from success by that
// number alone, so an error of 0 would be taken for an empty reply.
BridgeMethodReply fail(Error e) noexcept { return {0, errorNumber(e)}; }
// For numbers that are already converted, as admission returns them.
BridgeMethodReply fail(std::uint16_t e) noexcept { return {0, e}; }

// The common admission of the models methods. Unlike the task methods they need no task
// runtime: a missing coordinator is reported only after the payload was read.
std::uint16_t admitModelsMethod(ModelsBridgeContext& context, const BridgeMethodRequest& request) noexcept {
  // These three returns come before the counter is raised, so they leave it as it was. The refusal
  // of a null bridge also lets admitted bind its guard to the bridge without a check of its own.
  if (context.bridge == nullptr) return errorNumber(Error::BridgeStopping);
  BridgeMethodContext& c = *context.bridge;
  if (!c.composed || c.stopping) return errorNumber(Error::BridgeStopping);
  // At the maximum one more call would wrap the counter to 0 and make a busy bridge look idle, so
  // the call is refused instead.
  if (c.inUse == UINT64_MAX) return errorNumber(Error::BridgeCallbackCapacity);
  // Raised before the remaining checks; from here on each way out must either keep the count for
  // the guard or give it back below.
  ++c.inUse;
  std::uint16_t e = 0;
  // The checks form one chain, so the first that fails names the error: a call from the wrong
  // window on a stale connection is reported as stale.
  if (!c.connected) {
    e = errorNumber(Error::NoConnection);
  } else if (!c.connectionCurrent) {
    e = errorNumber(Error::StaleConnection);
  } else if (request.windowId == 0 || request.windowId != c.windowId) {
    // Window 0 is refused even when the context's own window id is 0, so an unset id on both sides
    // does not count as a match.
    e = errorNumber(Error::EventWindowMismatch);
  } else if (context.onBridgeThread != nullptr && !context.onBridgeThread(context.threadContext)) {
    // Without an installed thread check the call is accepted from whichever thread made it.
    e = errorNumber(Error::InvalidBridgeThread);
  } else if (request.payload.size() > kModelsMethodPayloadLimit) {
    // The limit itself is still allowed; only a payload of at least one byte more is refused,
    // before any parsing.
    e = errorNumber(Error::InvalidBridgePayload);
  }
  // A refused call gives its count back here. A result of 0 therefore means the caller owns one
  // count and must lower it exactly once.
  if (e != 0) --c.inUse;
  return e;
}

// Gives back the count that a successful admission took. It must be built only after admission
// returned 0, or the counter would drop below the number of running calls.
struct InUseGuard {
  BridgeMethodContext& context;
  ~InUseGuard() { --context.inUse; }
};

// A copy of a key that is zeroed when dropped, so the key outlives the parsed payload only here.
struct KeyCopy {
  // Filled by one assign into an empty string. Growing it in steps could leave earlier pieces of
  // the key in released blocks that the destructor no longer reaches.
  std::string bytes;
  // explicit_bzero rather than memset, because a compiler may drop a memset on memory that is
  // about to be released.
  ~KeyCopy() { explicit_bzero(bytes.data(), bytes.size()); }
};

// The members of an object that holds exactly `keys`, each once (the parser refuses a key given
// twice). Null nodes for a payload of another shape.
template <std::size_t N>
using Members = std::array<std::optional<Node>, N>;

// Works by count and lookup: with exactly N members and each of the N keys found, there is no room
// for an extra one. For keys a and b, an object with a and c has the right size but fails on b.
// The nodes come out in the order of keys, whatever order the payload used.
template <std::size_t N>
std::optional<Members<N>> exactMembers(const Node& object, const std::array<std::string_view, N>& keys) noexcept {
  if (!object.isObject() || object.size() != N) return std::nullopt;
  Members<N> out;
  for (std::size_t i = 0; i < N; ++i) {
    out[i] = object.find(keys[i]);
    if (!out[i]) return std::nullopt;
  }
  return out;
}

// A reader that ran out of memory says nothing about the request: the shortage goes up as
// std::bad_alloc, which each method answers with its resource-exhausted outcome.
void throwIfReaderRanShort(const std::expected<Node, platform::json::ParseError>& root) {
  // Must run before the parse result is tested for other errors, otherwise a shortage would be
  // reported as a malformed payload.
  if (platform::json::ranOutOfMemory(root)) throw std::bad_alloc();
}

// The string members of a payload that is exactly an object of those keys, each once. The views
// point into the document, which the caller keeps alive.
template <std::size_t N>
std::expected<std::array<std::string_view, N>, Error> readStringMembers(platform::json::Document& doc,
                                                                        std::string_view payload,
                                                                        const std::array<std::string_view, N>& keys) {
  // May throw std::bad_alloc through the check that follows, so it has to be called inside the try
  // block of a noexcept method; an exception leaving such a method would end the process.
  auto root = doc.parse(payload);
  throwIfReaderRanShort(root);
  if (!root) return std::unexpected(Error::InvalidBridgePayload);
  auto members = exactMembers(*root, keys);
  if (!members) return std::unexpected(Error::InvalidBridgePayload);
  // Values follow the order of keys, so callers index them by position. A change in a method's key
  // list must be carried into each index that method uses.
  std::array<std::string_view, N> values{};
  for (std::size_t i = 0; i < N; ++i) {
    // Numbers, booleans and null are refused here as well: counters travel as JSON strings, such
    // as "77", and are converted later by readCounters.
    if (!(*members)[i]->isString()) return std::unexpected(Error::InvalidBridgePayload);
    values[i] = *(*members)[i]->asString();
  }
  return values;
}

// The counters in the method's order; InvalidBridgeId for the first that is not canonical.
template <std::size_t N>
std::expected<std::array<std::uint64_t, N>, Error> readCounters(const std::array<std::string_view, N>& texts) noexcept {
  // Stops at the first bad text, so the order in which a caller lists the texts decides which
  // error is returned when several are bad.
  std::array<std::uint64_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    auto value = models::parseExpectedCounter(texts[i]);
    if (!value) return std::unexpected(value.error());
    out[i] = *value;
  }
  return out;
}

// Both texts must be non-empty; the limits of 144 and 256 are in bytes, not characters, and are
// themselves allowed.
bool sourceAndModelFit(std::string_view sourceId, std::string_view modelId) noexcept {
  return !sourceId.empty() && sourceId.size() <= 144 && !modelId.empty() && modelId.size() <= 256;
}

// Both bounds are inclusive and count bytes.
bool sizeWithin(std::string_view text, std::size_t min, std::size_t max) noexcept {
  return text.size() >= min && text.size() <= max;
}

// Finds the protocol by comparing the word with that of each enum value from 0 to 3, so the
// spelling stays in protocolWord alone. A protocol added with value 4 would not be found until the
// bound is raised.
std::optional<models::ProviderProtocol> protocolOfWord(std::string_view word) noexcept {
  for (std::uint8_t p = 0; p < 4; ++p) {
    const auto protocol = static_cast<models::ProviderProtocol>(p);
    if (models::protocolWord(protocol) == word) return protocol;
  }
  return std::nullopt;
}

// Writes accepted and code as the JSON reply. An outcome that is not accepted still makes a
// successful bridge reply with error 0; only a failure to write it, as the writer reports, becomes
// an error number.
BridgeMethodReply reply(char* buffer, std::size_t capacity, models::ModelsOutcome outcome) noexcept {
  auto written = models::writeModelsReply(buffer, capacity, outcome.accepted, outcome.code);
  if (!written) return fail(written.error());
  return {*written, 0};
}

// The answer to a memory shortage: a normal reply with accepted false and the resource-exhausted
// code, so the page does not mistake the shortage for a fault in its request.
BridgeMethodReply exhausted(char* buffer, std::size_t capacity) noexcept {
  return reply(buffer, capacity, {false, models::kModelsResourceExhausted});
}

// ---- the model definition ----

// A model reference: exactly the string members "sourceId" and "modelId".
std::optional<std::array<std::string_view, 2>> readModelRef(const Node& node) noexcept {
  // The same exact-shape rule as for a whole payload applies to this nested object: a third member
  // or a value that is not a string refuses it. The result holds the source first and the model
  // second.
  auto members = exactMembers<2>(node, {"sourceId", "modelId"});
  if (!members || !(*members)[0]->isString() || !(*members)[1]->isString()) return std::nullopt;
  return std::array<std::string_view, 2>{*(*members)[0]->asString(), *(*members)[1]->asString()};
}

// Ties a key of the payload to the slot of the capability table in the metadata that its value
// fills.
struct CapabilityName {
  std::string_view name;
  models::Capability capability;
};
using models::Capability;
// Capabilities that stand directly in the capabilities object, beside the groups. A key that is in
// neither this table nor the group table makes the definition invalid.
constexpr CapabilityName kPlainCapabilities[] = {
    {"textInput", Capability::text_input},       {"audioInput", Capability::audio_input},
    {"videoInput", Capability::video_input},     {"imageInput", Capability::image_input},
    {"pdfInput", Capability::pdf_input},         {"batch", Capability::batch},
    {"citations", Capability::citations},        {"codeExecution", Capability::code_execution},
    {"structuredOutputs", Capability::structured_outputs},
};
constexpr CapabilityName kOutput[] = {{"text", Capability::output_text},
                                      {"image", Capability::output_image},
                                      {"audio", Capability::output_audio},
                                      {"video", Capability::output_video},
                                      {"embedding", Capability::output_embedding}};
// The key "supported" also occurs in the effort and context management tables. The groups are kept
// as separate tables so that the same key reaches a different capability depending on the object
// it stands in.
constexpr CapabilityName kThinking[] = {{"supported", Capability::thinking_supported},
                                        {"adaptive", Capability::thinking_adaptive},
                                        {"enabled", Capability::thinking_enabled}};
constexpr CapabilityName kEffort[] = {{"supported", Capability::effort_supported},
                                      {"low", Capability::effort_low},
                                      {"medium", Capability::effort_medium},
                                      {"high", Capability::effort_high},
                                      {"max", Capability::effort_max}};
constexpr CapabilityName kContextManagement[] = {
    {"supported", Capability::context_management_supported},
    {"compact20260112", Capability::context_management_compact_20260112},
    {"clearThinking20251015", Capability::context_management_clear_thinking_20251015},
    {"clearToolUses20250919", Capability::context_management_clear_tool_uses_20250919}};
// The key of a nested object and the flags it may hold. The span only refers to one of the
// constant tables above.
struct CapabilityGroup {
  std::string_view name;
  std::span<const CapabilityName> members;
};
constexpr CapabilityGroup kCapabilityGroups[] = {{"output", kOutput},
                                                 {"thinking", kThinking},
                                                 {"effort", kEffort},
                                                 {"contextManagement", kContextManagement}};

// true, false or null into a tri-state; false for any other value.
bool readTriState(const Node& value, models::ModelMetadata& metadata, Capability c) noexcept {
  // The enum value is used directly as the index. A capability that the payload leaves out is
  // never visited, so its slot keeps the value the metadata started with.
  auto& slot = metadata.capabilities[static_cast<std::size_t>(c)];
  if (value.isNull()) {
    slot = models::TriState::unknown;
  } else if (value.isBool()) {
    slot = *value.asBool() ? models::TriState::yes : models::TriState::no;
  } else {
    return false;
  }
  return true;
}

// Reads one object of flags by going through its members, not through the table: each member must
// be known, but none is required, so an empty object is accepted and changes nothing. On failure
// the metadata may be partly filled, and the callers drop the definition.
bool readFlags(const Node& object, std::span<const CapabilityName> names, models::ModelMetadata& metadata) noexcept {
  if (!object.isObject()) return false;
  for (const auto& member : object.members()) {
    const CapabilityName* known = nullptr;
    for (const CapabilityName& n : names) known = n.name == member.key ? &n : known;
    if (known == nullptr || !readTriState(member.value, metadata, known->capability)) return false;
  }
  return true;
}

// Looks for a group first and for a plain capability otherwise. For example
// {"batch":true,"output":{"text":true}} sets batch to yes directly and output_text to yes through
// readFlags. A group name given a plain true is refused, since readFlags wants an object.
bool readCapabilities(const Node& object, models::ModelMetadata& metadata) noexcept {
  if (!object.isObject()) return false;
  for (const auto& member : object.members()) {
    const CapabilityGroup* group = nullptr;
    for (const CapabilityGroup& g : kCapabilityGroups) group = g.name == member.key ? &g : group;
    if (group != nullptr) {
      // The four groups may be left out, but not given as null.
      if (!readFlags(member.value, group->members, metadata)) return false;
      // The group has been handled; without this the key would go on to the plain table, miss
      // there and refuse the definition.
      continue;
    }
    const CapabilityName* known = nullptr;
    for (const CapabilityName& n : kPlainCapabilities) known = n.name == member.key ? &n : known;
    if (known == nullptr || !readTriState(member.value, metadata, known->capability)) return false;
  }
  return true;
}

// A definition whose shape was read; the token limits are still texts (or absent).
struct DefinitionText {
  // The id and display name are set from the document's strings during the shape pass. The limits
  // wait as texts so that a malformed number is reported only after the shape of the whole payload
  // was accepted.
  models::ModelDefinition definition;
  std::optional<std::string_view> maxInputTokens;
  std::optional<std::string_view> maxOutputTokens;
};

// Null counts as read and leaves the text absent, so a limit given as null and one left out have
// the same result. A JSON number is refused: limits are strings, like the counters.
bool readLimit(const Node& value, std::optional<std::string_view>& out) noexcept {
  if (value.isNull()) return true;
  if (!value.isString()) return false;
  out = *value.asString();
  return true;
}

// The three members may each be left out. An unknown key leaves ok at false and so refuses the
// whole object.
bool readMetadata(const Node& object, DefinitionText& d) noexcept {
  if (!object.isObject()) return false;
  for (const auto& member : object.members()) {
    bool ok = false;
    if (member.key == "maxInputTokens") {
      ok = readLimit(member.value, d.maxInputTokens);
    } else if (member.key == "maxOutputTokens") {
      ok = readLimit(member.value, d.maxOutputTokens);
    } else if (member.key == "capabilities") {
      ok = readCapabilities(member.value, d.definition.metadata);
    }
    if (!ok) return false;
  }
  return true;
}

// Only "id" is required: {"id":"m"} is a complete shape, and the other fields keep their defaults.
// A display name of null is refused, unlike a null limit. Whether the texts are acceptable as
// values is not decided here but in readModelDefinition.
std::optional<DefinitionText> readDefinitionShape(const Node& object) noexcept {
  if (!object.isObject()) return std::nullopt;
  DefinitionText d;
  bool hasId = false;
  for (const auto& member : object.members()) {
    bool ok = false;
    if (member.key == "id") {
      ok = member.value.isString();
      if (ok) d.definition.id = *member.value.asString();
      hasId = ok;
    } else if (member.key == "displayName") {
      ok = member.value.isString();
      if (ok) d.definition.displayName = *member.value.asString();
    } else if (member.key == "metadata") {
      ok = readMetadata(member.value, d);
    }
    if (!ok) return std::nullopt;
  }
  // An object without "id", including an empty one, passes the loop without a failure, so its
  // absence has to be tested separately.
  if (!hasId) return std::nullopt;
  return d;
}

// The limits as canonical decimals (InvalidBridgeId), then the field check
// (InvalidBridgePayload).
std::expected<models::ModelDefinition, Error> readModelDefinition(const DefinitionText& text) noexcept {
  models::ModelDefinition d = text.definition;
  // A limit without a text keeps the default of the definition. The input limit is converted
  // first, so its error is the one returned when both are bad.
  if (text.maxInputTokens) {
    auto v = models::parseExpectedCounter(*text.maxInputTokens);
    if (!v) return std::unexpected(v.error());
    d.metadata.maxInputTokens = *v;
  }
  if (text.maxOutputTokens) {
    auto v = models::parseExpectedCounter(*text.maxOutputTokens);
    if (!v) return std::unexpected(v.error());
    d.metadata.maxOutputTokens = *v;
  }
  // Runs last because it looks at the finished definition, with the converted limits in place.
  if (!models::validateModelFields(d)) return std::unexpected(Error::InvalidBridgePayload);
  return d;
}

// Hands an operation to the front's entry, or to the coordinator itself while no front is
// installed (which then has no test support).
models::ModelsOutcome runOperation(ModelsBridgeContext& context, const models::ModelsOperation& op) noexcept {
  // With neither a front nor its entry, the coordinator is dereferenced without a check. The
  // methods that call this refuse a null coordinator beforehand, even when a front is there to
  // take the operation.
  if (context.front != nullptr && context.front->runOperation != nullptr) {
    return context.front->runOperation(context.front->context, op);
  }
  return models::applyModelsOperation(*context.coordinator, op);
}

// The payload of a models operation, with the texts the operation borrows kept alive.
struct OperationPayload {
  // Owns the strings that op refers to, so both are kept in one object and must live until the
  // operation has returned.
  platform::json::Document doc;
  models::ModelsOperation op;
};

// Parses the payload of a model method: its members, each once, by the keys given; the first
// key names the provider (a string) or the model reference, the definition key (when given) a
// definition, the rest are counters.
template <std::size_t N>
std::expected<void, Error> readModelMethod(OperationPayload& p, std::string_view payload,
                                           const std::array<std::string_view, N>& keys, bool firstIsReference,
                                           std::size_t definitionAt, std::span<std::uint64_t* const> counters) {
  // Errors come in a fixed order: first the shape of the whole payload, then the counters, then
  // the definition's limits and fields. A payload with a bad counter and a malformed definition is
  // thus answered as InvalidBridgePayload, not InvalidBridgeId.
  auto root = p.doc.parse(payload);
  throwIfReaderRanShort(root);
  if (!root) return std::unexpected(Error::InvalidBridgePayload);
  auto members = exactMembers(*root, keys);
  if (!members) return std::unexpected(Error::InvalidBridgePayload);
  const auto& m = *members;
  if (firstIsReference) {
    auto ref = readModelRef(*m[0]);
    if (!ref) return std::unexpected(Error::InvalidBridgePayload);
    p.op.providerId = (*ref)[0];
    p.op.modelId = (*ref)[1];
  } else {
    if (!m[0]->isString()) return std::unexpected(Error::InvalidBridgePayload);
    p.op.providerId = *m[0]->asString();
  }
  std::optional<DefinitionText> definition;
  // An index equal to N means that the method has no definition. The shape is read now, but the
  // conversion of its limits waits until the counters are done.
  if (definitionAt < N) {
    definition = readDefinitionShape(*m[definitionAt]);
    if (!definition) return std::unexpected(Error::InvalidBridgePayload);
  }
  // Room for three counters, which suits four keys with the first one taken. A method with more
  // counters needs a larger array.
  std::array<std::string_view, 3> texts{};
  std::size_t n = 0;
  for (std::size_t i = 1; i < N; ++i) {
    // Skipping the definition closes the gap in the numbering. For addModel, with the definition
    // at 2, members 1 and 3 become texts 0 and 1: the provider revision and the catalog
    // generation.
    if (i == definitionAt) continue;
    if (!m[i]->isString()) return std::unexpected(Error::InvalidBridgePayload);
    texts[n++] = *m[i]->asString();
  }
  // Each value goes to the target at the same position, so counters needs at least n pointers, in
  // the order of the method's keys. If a later text is bad, earlier targets are already written;
  // the caller then drops the operation.
  for (std::size_t i = 0; i < n; ++i) {
    auto value = models::parseExpectedCounter(texts[i]);
    if (!value) return std::unexpected(value.error());
    *counters[i] = *value;
  }
  if (definition) {
    auto d = readModelDefinition(*definition);
    if (!d) return std::unexpected(d.error());
    p.op.definition = *d;
  }
  return {};
}

// Adapts a method to the handler type of the bridge. Method is a template argument, so each one
// gets its own plain function and only the context pointer needs to be stored. The context must
// point to a ModelsBridgeContext, since it is cast back unchecked.
template <BridgeMethodReply (*Method)(ModelsBridgeContext&, const BridgeMethodRequest&, char*, std::size_t) noexcept>
std::expected<std::string_view, std::string_view> bridgeEntry(void* context, const ui::bridge::BridgeCall& call,
                                                              char* buffer, std::size_t capacity) {
  const BridgeMethodReply r = Method(*static_cast<ModelsBridgeContext*>(context),
                                     BridgeMethodRequest{call.payload, call.windowId}, buffer, capacity);
  if (r.error != 0) return std::unexpected(errorName(static_cast<Error>(r.error)));
  // The reply is a view into the caller's buffer and lasts only as long as the buffer is left
  // alone.
  return std::string_view(buffer, r.length);
}

// ---- the selection methods ----

BridgeMethodReply selectDefault(ModelsBridgeContext& context, const BridgeMethodRequest& request, char* buffer,
                                std::size_t capacity) noexcept {
  // Declared outside the try block because the request below borrows them after the document is
  // gone.
  std::string sourceId;
  std::string modelId;
  std::array<std::uint64_t, 3> counters{};
  try {
    platform::json::Document doc;
    auto members = readStringMembers<5>(doc, request.payload,
                                        {"sourceId", "modelId", "expectedSourceGeneration",
                                         "expectedSelectionRevision", "expectedCatalogGeneration"});
    if (!members) return fail(members.error());
    const auto& m = *members;
    if (!sourceAndModelFit(m[0], m[1])) return fail(Error::InvalidBridgePayload);
    // Tested before the counters are converted: without a coordinator, a payload with a malformed
    // counter is still answered with DispatcherUnavailable.
    if (context.coordinator == nullptr) return fail(Error::DispatcherUnavailable);
    // Read in their fixed order: the selection revision, then the two generations.
    auto read = readCounters<3>({m[3], m[2], m[4]});
    if (!read) return fail(read.error());
    counters = *read;
    // Copies, because the views in m end with the document at the close of this block. The copying
    // can itself run out of memory, which is why it happens inside the try.
    sourceId.assign(m[0]);
    modelId.assign(m[1]);
  } catch (const std::bad_alloc&) {
    return exhausted(buffer, capacity);
  }
  models::SelectDefaultRequest r;
  r.sourceId = sourceId;
  r.modelId = modelId;
  // The indexes follow the reading order, not the payload's. A source generation of "4", a
  // selection revision of "77" and a catalog generation of "2" are read as 77, 4, 2, so index 0 is
  // the revision and index 1 the source generation.
  r.expectedSelectionRevision = counters[0];
  r.expectedSourceGeneration = counters[1];
  r.expectedCatalogGeneration = counters[2];
  return reply(buffer, capacity, models::selectDefaultModel(*context.coordinator, r));
}

BridgeMethodReply configureSorvikSelection(ModelsBridgeContext& context, const BridgeMethodRequest& request,
                                           char* buffer, std::size_t capacity) noexcept {
  std::string sourceId;
  std::string modelId;
  std::array<std::uint64_t, 2> counters{};
  try {
    platform::json::Document doc;
    auto members = readStringMembers<4>(
        doc, request.payload, {"sourceId", "expectedSorvikSelectionRevision", "modelId", "expectedCatalogGeneration"});
    if (!members) return fail(members.error());
    const auto& m = *members;
    // The model id is the third key here, not the second as in selectDefault, hence index 2.
    if (!sourceAndModelFit(m[0], m[2])) return fail(Error::InvalidBridgePayload);
    if (context.coordinator == nullptr) return fail(Error::DispatcherUnavailable);
    auto read = readCounters<2>({m[1], m[3]});
    if (!read) return fail(read.error());
    counters = *read;
    sourceId.assign(m[0]);
    modelId.assign(m[2]);
  } catch (const std::bad_alloc&) {
    return exhausted(buffer, capacity);
  }
  // Filled by position: the two texts, then the selection revision and the catalog generation. The
  // two counters have the same type, so the compiler would not notice if they were exchanged.
  const models::SorvikSelectionRequest r{sourceId, modelId, counters[0], counters[1]};
  return reply(buffer, capacity, models::configureSorvikSelection(*context.coordinator, r));
}

// ---- the provider methods ----

BridgeMethodReply createCustomProvider(ModelsBridgeContext& context, const BridgeMethodRequest& request,
                                       char* buffer, std::size_t capacity) noexcept {
  std::string displayName;
  std::string endpoint;
  // Outlives the try block and with it the wiped document, because the operation still needs the
  // key; it is zeroed on each way out of the method.
  KeyCopy key;
  models::ProviderProtocol protocol{};
  try {
    // The payload carries the key: its document is wiped when it goes.
    platform::json::WipedDocument wiped;
    platform::json::Document& doc = wiped.document;
    auto members =
        readStringMembers<4>(doc, request.payload, {"displayName", "normalizedBaseUrl", "protocol", "apiKey"});
    if (!members) return fail(members.error());
    const auto& m = *members;
    // The protocol has to be known first, because the form of the address is normalized according
    // to it.
    const auto p = protocolOfWord(m[2]);
    if (!p) return fail(Error::InvalidBridgePayload);
    protocol = *p;
    auto normalized = models::normalizeProviderEndpoint(protocol, m[1]);
    // The address's own fault goes back by its name, so the page can say which form it takes.
    if (!normalized && normalized.error() == Error::OutOfMemory) return exhausted(buffer, capacity);
    // Both error tests precede the first use of the normalized address. The shortage arrives here
    // as an error value rather than an exception, so the catch below would not see it.
    if (!normalized) return fail(Error::InvalidBaseUrl);
    // The length limit applies to the normalized address, which is what gets stored in the
    // request, not to the text as the page sent it. A name of 256 bytes passes and one of 257 does
    // not.
    if (!sizeWithin(m[0], 1, 256) || !sizeWithin(*normalized, 1, 2048) ||
        !sizeWithin(m[3], 1, models::kMaxCredentialBytes) ||
        !models::validateProviderFields({m[0], *normalized, std::nullopt, protocol})) {
      return fail(Error::InvalidBridgePayload);
    }
    // The coordinator is tested only now, so a faulty payload is reported as such even while no
    // coordinator exists.
    if (context.coordinator == nullptr) return fail(Error::RuntimeUnavailable);
    displayName.assign(m[0]);
    // Moved rather than copied: the normalized address is a string of its own and does not depend
    // on the document.
    endpoint = std::move(*normalized);
    key.bytes.assign(m[3]);
  } catch (const std::bad_alloc&) {
    return exhausted(buffer, capacity);
  }
  const models::ModelsOutcome outcome = models::insertProviderRecord(
      *context.coordinator, key.bytes, {displayName, endpoint, std::nullopt, protocol});
  // Done only for an accepted insertion, as a refused one gives no change to follow up, and before
  // the reply is written.
  if (outcome.accepted) models::persistScheduledTasksAfterModelsChange(context.coordinator->store);
  return reply(buffer, capacity, outcome);
}

// The address is validated but passed on as given, without the normalization of a custom provider.
// The provider is looked up by its id in the builtin table, and an unknown id is a payload error.
BridgeMethodReply createBuiltinProvider(ModelsBridgeContext& context, const BridgeMethodRequest& request,
                                        char* buffer, std::size_t capacity) noexcept {
  std::string baseUrl;
  KeyCopy key;
  models::BuiltinProviderId kind{};
  try {
    // The payload carries the key: its document is wiped when it goes.
    platform::json::WipedDocument wiped;
    platform::json::Document& doc = wiped.document;
    auto members = readStringMembers<3>(doc, request.payload, {"providerId", "baseUrl", "apiKey"});
    if (!members) return fail(members.error());
    const auto& m = *members;
    const models::BuiltinProviderDescriptor* row = models::findBuiltinProvider(m[0]);
    if (row == nullptr || !sizeWithin(m[2], 1, models::kMaxCredentialBytes) ||
        !models::validateProviderBaseUrl(m[1])) {
      return fail(Error::InvalidBridgePayload);
    }
    if (context.coordinator == nullptr) return fail(Error::RuntimeUnavailable);
    // Only the kind is taken from the table row, so the provider id needs no copy that outlives
    // the document.
    kind = row->kind;
    baseUrl.assign(m[1]);
    key.bytes.assign(m[2]);
  } catch (const std::bad_alloc&) {
    return exhausted(buffer, capacity);
  }
  return reply(buffer, capacity, models::createBuiltinProvider(*context.coordinator, key.bytes, kind, baseUrl));
}

// Here a missing coordinator is reported before the revision is converted, while
// updateCustomProvider converts the revision first. With a revision of "x" and no coordinator,
// this method answers RuntimeUnavailable and the other the counter's error.
BridgeMethodReply updateBuiltinBaseUrl(ModelsBridgeContext& context, const BridgeMethodRequest& request,
                                       char* buffer, std::size_t capacity) noexcept {
  std::string providerId;
  std::string baseUrl;
  std::uint64_t revision = 0;
  try {
    platform::json::Document doc;
    auto members = readStringMembers<3>(doc, request.payload, {"providerId", "expectedProviderRevision", "baseUrl"});
    if (!members) return fail(members.error());
    const auto& m = *members;
    if (!sizeWithin(m[0], 1, 128) || !models::validateProviderBaseUrl(m[2])) return fail(Error::InvalidBridgePayload);
    if (context.coordinator == nullptr) return fail(Error::RuntimeUnavailable);
    auto read = readCounters<1>({m[1]});
    if (!read) return fail(read.error());
    revision = (*read)[0];
    providerId.assign(m[0]);
    baseUrl.assign(m[2]);
  } catch (const std::bad_alloc&) {
    return exhausted(buffer, capacity);
  }
  return reply(buffer, capacity,
               models::updateBuiltinProviderBaseUrl(*context.coordinator, providerId, revision, baseUrl));
}

// Goes through runOperation, so an installed front gets the operation first. The operation borrows
// its texts, and they are attached only after the try block, when the three strings have their
// final contents.
BridgeMethodReply updateCustomProvider(ModelsBridgeContext& context, const BridgeMethodRequest& request,
                                       char* buffer, std::size_t capacity) noexcept {
  std::string providerId;
  std::string displayName;
  std::string endpoint;
  models::ModelsOperation op;
  op.kind = models::ModelsOperationKind::updateProvider;
  try {
    platform::json::Document doc;
    auto members = readStringMembers<5>(
        doc, request.payload, {"providerId", "expectedProviderRevision", "displayName", "normalizedBaseUrl", "protocol"});
    if (!members) return fail(members.error());
    const auto& m = *members;
    const auto protocol = protocolOfWord(m[4]);
    if (!protocol) return fail(Error::InvalidBridgePayload);
    // Normalized as on creation, so a bad address gives InvalidBaseUrl while the other faults of
    // the fields give InvalidBridgePayload.
    auto normalized = models::normalizeProviderEndpoint(*protocol, m[3]);
    if (!normalized && normalized.error() == Error::OutOfMemory) return exhausted(buffer, capacity);
    if (!normalized) return fail(Error::InvalidBaseUrl);
    if (!models::validateProviderFields({m[2], *normalized, std::nullopt, *protocol})) {
      return fail(Error::InvalidBridgePayload);
    }
    auto read = readCounters<1>({m[1]});
    if (!read) return fail(read.error());
    if (context.coordinator == nullptr) return fail(Error::RuntimeUnavailable);
    op.expectedProviderRevision = (*read)[0];
    op.protocol = *protocol;
    providerId.assign(m[0]);
    displayName.assign(m[2]);
    endpoint = std::move(*normalized);
  } catch (const std::bad_alloc&) {
    return exhausted(buffer, capacity);
  }
  // The local strings stay in place until runOperation has returned, which keeps the borrowed
  // texts valid for the whole operation.
  op.providerId = providerId;
  op.displayName = displayName;
  op.endpoint = endpoint;
  return reply(buffer, capacity, runOperation(context, op));
}

// Follows the order of updateCustomProvider: shape, then revision, then coordinator. The expected
// revision travels with the operation and is not compared here.
BridgeMethodReply removeCustomProvider(ModelsBridgeContext& context, const BridgeMethodRequest& request,
                                       char* buffer, std::size_t capacity) noexcept {
  std::string providerId;
  models::ModelsOperation op;
  op.kind = models::ModelsOperationKind::removeProvider;
  try {
    platform::json::Document doc;
    auto members = readStringMembers<2>(doc, request.payload, {"providerId", "expectedProviderRevision"});
    if (!members) return fail(members.error());
    auto read = readCounters<1>({(*members)[1]});
    if (!read) return fail(read.error());
    if (context.coordinator == nullptr) return fail(Error::RuntimeUnavailable);
    op.expectedProviderRevision = (*read)[0];
    providerId.assign((*members)[0]);
  } catch (const std::bad_alloc&) {
    return exhausted(buffer, capacity);
  }
  op.providerId = providerId;
  return reply(buffer, capacity, runOperation(context, op));
}

// Calls the credential function directly instead of building an operation for runOperation. The
// new key must have at least one byte, so this method cannot be used to clear a key.
BridgeMethodReply replaceProviderCredential(ModelsBridgeContext& context, const BridgeMethodRequest& request,
                                            char* buffer, std::size_t capacity) noexcept {
  std::string providerId;
  KeyCopy key;
  std::uint64_t revision = 0;
  try {
    // The payload carries the key: its document is wiped when it goes.
    platform::json::WipedDocument wiped;
    platform::json::Document& doc = wiped.document;
    auto members = readStringMembers<3>(doc, request.payload, {"providerId", "expectedProviderRevision", "apiKey"});
    if (!members) return fail(members.error());
    const auto& m = *members;
    if (!sizeWithin(m[0], 1, 128) || !sizeWithin(m[2], 1, models::kMaxCredentialBytes)) {
      return fail(Error::InvalidBridgePayload);
    }
    if (context.coordinator == nullptr) return fail(Error::RuntimeUnavailable);
    auto read = readCounters<1>({m[1]});
    if (!read) return fail(read.error());
    revision = (*read)[0];
    providerId.assign(m[0]);
    key.bytes.assign(m[2]);
  } catch (const std::bad_alloc&) {
    return exhausted(buffer, capacity);
  }
  // The key copy is still alive here and is zeroed after the reply has been written.
  return reply(buffer, capacity,
               models::replaceCustomProviderCredential(*context.coordinator, key.bytes, providerId, revision));
}

// ---- the model methods ----

template <std::size_t N>
BridgeMethodReply modelMethod(ModelsBridgeContext& context, const BridgeMethodRequest& request, char* buffer,
                              std::size_t capacity, models::ModelsOperationKind kind,
                              const std::array<std::string_view, N>& keys, bool firstIsReference,
                              std::size_t definitionAt) noexcept {
  // Reading and running share one block, unlike the selection and provider methods, which copy
  // their texts out. Here the operation may borrow a whole definition, so the document is kept
  // instead.
  try {
    OperationPayload p;
    p.op.kind = kind;
    std::uint64_t* const source = &p.op.expectedSourceGeneration;
    std::uint64_t* const revision = &p.op.expectedProviderRevision;
    std::uint64_t* const catalog = &p.op.expectedCatalogGeneration;
    // The order must be that of the counter keys in the payload, since readModelMethod matches the
    // two by position. testModel names its source generation between the revision and the catalog
    // generation.
    std::uint64_t* const withSource[] = {revision, source, catalog};
    std::uint64_t* const withoutSource[] = {revision, catalog};
    const bool test = kind == models::ModelsOperationKind::testModel;
    auto read = readModelMethod(p, request.payload, keys, firstIsReference, definitionAt,
                                test ? std::span<std::uint64_t* const>(withSource)
                                     : std::span<std::uint64_t* const>(withoutSource));
    if (!read) return fail(read.error());
    if (context.coordinator == nullptr) return fail(Error::RuntimeUnavailable);
    // The texts the operation borrows live in the document, which stays until the reply.
    return reply(buffer, capacity, runOperation(context, p.op));
  } catch (const std::bad_alloc&) {
    return exhausted(buffer, capacity);
  }
}

// The definition stands at index 2 and the first key is a plain provider id. The revision and the
// catalog generation around the definition become the two counters.
BridgeMethodReply addCustomModel(ModelsBridgeContext& context, const BridgeMethodRequest& request, char* buffer,
                                 std::size_t capacity) noexcept {
  return modelMethod<4>(context, request, buffer, capacity, models::ModelsOperationKind::addModel,
                        {"providerId", "expectedProviderRevision", "model", "expectedCatalogGeneration"}, false, 2);
}

// The first key is a reference that names the model to be replaced; the new definition stands at
// index 2 and brings an id of its own.
BridgeMethodReply replaceCustomModel(ModelsBridgeContext& context, const BridgeMethodRequest& request, char* buffer,
                                     std::size_t capacity) noexcept {
  return modelMethod<4>(context, request, buffer, capacity, models::ModelsOperationKind::replaceModel,
                        {"selection", "expectedProviderRevision", "replacement", "expectedCatalogGeneration"}, true,
                        2);
}

// Three keys and a definition index of 3, which is past the last key and so means none.
BridgeMethodReply removeCustomModel(ModelsBridgeContext& context, const BridgeMethodRequest& request, char* buffer,
                                    std::size_t capacity) noexcept {
  return modelMethod<3>(context, request, buffer, capacity, models::ModelsOperationKind::removeModel,
                        {"selection", "expectedProviderRevision", "expectedCatalogGeneration"}, true, 3);
}

// The key "model" holds a reference here, while in addCustomModel it holds a definition. With four
// keys, index 4 means that there is no definition, and all three remaining members are counters.
BridgeMethodReply testCustomModel(ModelsBridgeContext& context, const BridgeMethodRequest& request, char* buffer,
                                  std::size_t capacity) noexcept {
  return modelMethod<4>(context, request, buffer, capacity, models::ModelsOperationKind::testModel,
                        {"model", "expectedProviderRevision", "expectedSourceGeneration", "expectedCatalogGeneration"},
                        true, 4);
}

// ---- reset and refresh ----

BridgeMethodReply resetStore(ModelsBridgeContext& context, const BridgeMethodRequest& request, char* buffer,
                             std::size_t capacity) noexcept {
  std::uint64_t revision = 0;
  try {
    platform::json::Document doc;
    auto members = readStringMembers<1>(doc, request.payload, {"expectedRevision"});
    if (!members) return fail(members.error());
    // Reset exists only in the front; the coordinator is not consulted. Without it the answer is a
    // written refusal rather than an error number, and it comes before the revision is converted,
    // so a malformed revision is not reported in that case.
    if (context.front == nullptr || context.front->reset == nullptr) {
      return reply(buffer, capacity, {false, models::kModelsPersistenceUnavailable});
    }
    auto read = readCounters<1>({(*members)[0]});
    if (!read) return fail(read.error());
    revision = (*read)[0];
  } catch (const std::bad_alloc&) {
    return exhausted(buffer, capacity);
  }
  return reply(buffer, capacity, context.front->reset(context.front->context, revision));
}

// Takes no arguments, but the payload is still checked before the front is looked at. A missing
// front is again a written refusal, with the catalog's own code.
BridgeMethodReply refreshCatalog(ModelsBridgeContext& context, const BridgeMethodRequest& request, char* buffer,
                                 std::size_t capacity) noexcept {
  if (auto empty = parseEmptyArguments(request.payload); !empty) return fail(empty.error());
  if (context.front == nullptr || context.front->refreshCatalog == nullptr) {
    return reply(buffer, capacity, {false, models::kModelsCatalogUnavailable});
  }
  return reply(buffer, capacity, context.front->refreshCatalog(context.front->context));
}

// Every method runs behind the same admission.
template <BridgeMethodReply (*Body)(ModelsBridgeContext&, const BridgeMethodRequest&, char*, std::size_t) noexcept>
BridgeMethodReply admitted(ModelsBridgeContext& context, const BridgeMethodRequest& request, char* buffer,
                           std::size_t capacity) noexcept {
  // The guard is built only past this return, because a refused call has already given its count
  // back. From then on the count drops on each return of the body.
  if (const std::uint16_t e = admitModelsMethod(context, request); e != 0) return fail(e);
  InUseGuard guard{*context.bridge};
  return Body(context, request, buffer, capacity);
}

// Nests the two wrappers around a body at compile time: bridgeEntry outside, admitted inside. The
// entry stores the address of the context, which therefore has to outlive the entry.
template <BridgeMethodReply (*Body)(ModelsBridgeContext&, const BridgeMethodRequest&, char*, std::size_t) noexcept>
ui::bridge::BridgeHandlerEntry entry(std::string_view name, ModelsBridgeContext& context) noexcept {
  return {name, &context, &bridgeEntry<&admitted<Body>>};
}

}  // namespace

// The direct way in, without the bridge's handler type: same admission and body, but the caller
// gets the reply length and error number instead of views.
BridgeMethodReply selectDefaultMethod(ModelsBridgeContext& context, const BridgeMethodRequest& request, char* buffer,
                                      std::size_t capacity) noexcept {
  return admitted<&selectDefault>(context, request, buffer, capacity);
}

BridgeMethodReply configureSorvikSelectionMethod(ModelsBridgeContext& context, const BridgeMethodRequest& request,
                                                 char* buffer, std::size_t capacity) noexcept {
  return admitted<&configureSorvikSelection>(context, request, buffer, capacity);
}

// The names are what a call is matched by, and each entry points to the same context. When a
// method is added, kModelsMethodCount has to grow with it: too many entries do not compile, but a
// count that is too high does, and leaves blank entries at the end.
std::array<ui::bridge::BridgeHandlerEntry, kModelsMethodCount> modelsBridgeEntries(ModelsBridgeContext& c) noexcept {
  return {{
      entry<&refreshCatalog>("orvane.models.refreshCatalog", c),
      entry<&resetStore>("orvane.models.resetStore", c),
      entry<&configureSorvikSelection>(kConfigureSorvikSelectionMethod, c),
      entry<&selectDefault>(kSelectDefaultMethod, c),
      entry<&createCustomProvider>("orvane.models.customProviders.create", c),
      entry<&createBuiltinProvider>("orvane.models.builtinProviders.create", c),
      entry<&updateBuiltinBaseUrl>("orvane.models.builtinProviders.updateBaseUrl", c),
      entry<&updateCustomProvider>("orvane.models.customProviders.update", c),
      entry<&replaceProviderCredential>("orvane.models.customProviders.replaceCredential", c),
      entry<&removeCustomProvider>("orvane.models.customProviders.remove", c),
      entry<&testCustomModel>("orvane.models.customModels.test", c),
      entry<&addCustomModel>("orvane.models.customModels.add", c),
      entry<&replaceCustomModel>("orvane.models.customModels.replace", c),
      entry<&removeCustomModel>("orvane.models.customModels.remove", c),
  }};
}

}  // namespace app
