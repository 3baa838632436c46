// The models store document. Divisions: value readers (u64, enumerations, tri-states, member
// tables), the object readers in document order, the consistency checks and views, the writer,
// the Sorvik selection.
#include "app/models/models_document.h"

#include <algorithm>
#include <charconv>
#include <new>
#include <stdexcept>

#include "app/base/json_buffer_writer.h"
#include "app/models/capability_json.h"
#include "platform/json/document.h"
#include "platform/json/utf8.h"

namespace app::models {
namespace json = platform::json;

namespace {

// ---- Value readers ----------------------------------------------------------------------

constexpr std::array<std::string_view, 4> kProtocolWords = {"openai_responses", "anthropic_messages",
                                                            "openai_chat_completions", "gemini_native"};
// In these word tables a word's position is the number that readEnum returns and that the callers
// cast to the enumeration. Reordering or inserting a word would therefore change the meaning of
// the numeric form and break the match with the enumerators.
constexpr std::array<std::string_view, 4> kBuiltinWords = {"deepseek", "kimi", "minimax", "glm"};
// This table has three entries while its neighbours have four, so the "& 3" mask the writer uses
// elsewhere would not keep an index inside it. storedState bounds the value instead.
constexpr std::array<std::string_view, 3> kStateWords = {"configuring", "ready", "disabled"};
constexpr std::array<std::string_view, 4> kCredentialWords = {"missing", "ready", "invalid", "capture_unavailable"};
constexpr std::array<std::string_view, 4> kTestWords = {"untested", "testing", "connected", "failed"};
constexpr std::array<std::string_view, 4> kProvenanceWords = {"unknown", "user_declared", "provider_declared",
                                                              "runtime_verified"};

// A whole number from decimal digits with an optional fraction and exponent ("12", "1.20e1",
// "1200e-2"); nullopt when it is not whole or does not fit 64 bits.
std::optional<std::uint64_t> wholeNumberFromText(std::string_view text) noexcept {
  // The sign is set aside here and judged at the end, because "-0" and "-0.0" are still the whole
  // number 0 while "-1" is refused.
  bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  std::size_t i = 0;
  std::string_view intDigits, fracDigits;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  intDigits = text.substr(0, i);
  // At least one digit is needed before the point, and likewise after it, so ".5" and "5." are
  // both refused.
  if (intDigits.empty()) return std::nullopt;
  if (i < text.size() && text[i] == '.') {
    std::size_t start = ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    fracDigits = text.substr(start, i - start);
    if (fracDigits.empty()) return std::nullopt;
  }
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool expNegative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) expNegative = text[i++] == '-';
    // An exponent mark, with or without a sign, must be followed by a digit: "1e" and "1e+" are
    // refused.
    if (i == text.size()) return std::nullopt;
    for (; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      // Once the exponent has reached 100000 further digits are checked but no longer added, so it
      // stays at or below 999999 and cannot overflow however many digits the text gives.
      if (exponent < 100000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (expNegative) exponent = -exponent;
  }
  // Anything left over after the number, such as a trailing space or letter, makes the whole text
  // invalid.
  if (i != text.size()) return std::nullopt;
  // value = digits(int ++ frac) * 10^(exponent - |frac|)
  std::int64_t scale = exponent - static_cast<std::int64_t>(fracDigits.size());
  std::uint64_t value = 0;
  bool nonZeroSeen = false;
  std::size_t total = intDigits.size() + fracDigits.size();
  // Digits that the negative scale cuts off must all be 0.
  std::size_t keep = total;
  if (scale < 0) {
    // For "1.20e1" the digits are 1, 2, 0 and the scale is 1 - 2 = -1, so one digit is cut and two
    // are kept, which gives 12. When the cut is as long as the digits or longer, as in "0e-5",
    // none is kept and the subtraction is avoided because it would wrap.
    auto cut = static_cast<std::uint64_t>(-scale);
    keep = cut >= total ? 0 : total - static_cast<std::size_t>(cut);
  }
  for (std::size_t d = 0; d < total; ++d) {
    char c = d < intDigits.size() ? intDigits[d] : fracDigits[d - intDigits.size()];
    auto digit = static_cast<std::uint64_t>(c - '0');
    // A digit behind the cut is part of the fraction of the final value. "1200e-2" drops two zeros
    // and gives 12, while "125e-1" would drop the 5 and is refused.
    if (d >= keep) {
      if (digit != 0) return std::nullopt;
      continue;
    }
    if (digit != 0) nonZeroSeen = true;
    // The limit is tested before multiplying, because unsigned arithmetic would wrap silently.
    // With 1844674407370955161 collected so far, a next digit 5 gives exactly UINT64_MAX and
    // passes, while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // Zero skips the scaling, so "0e999" is simply 0. A value of at least 1 can be multiplied by ten
  // at most 19 times before the check below refuses it, so a huge exponent does not mean a long
  // loop.
  if (scale > 0 && value != 0) {
    for (std::int64_t s = 0; s < scale; ++s) {
      if (value > UINT64_MAX / 10) return std::nullopt;
      value *= 10;
    }
  }
  if (negative && nonZeroSeen && value != 0) return std::nullopt;
  return value;
}

// A u64: a JSON number that is a whole number in range, or a string of the same decimal digits.
std::optional<std::uint64_t> readU64(json::Node node) noexcept {
  if (node.isNumber()) {
    // The parser's own integer reading is tried first. The digit-by-digit path is for numbers it
    // does not hand out as a u64, such as ones written with a fraction or an exponent.
    if (auto v = node.asUint64()) return v;
    return wholeNumberFromText(*node.numberText());
  }
  if (node.isString()) {
    std::string_view s = *node.asString();
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    // from_chars takes no leading space or sign for an unsigned type, and the end check refuses
    // trailing characters. A string may hold "12" but not "+12", "12 " or "1.2e1", although the
    // last is accepted as a bare JSON number.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

// Accepts either the word or its position in the table, so for the provider state both "disabled"
// and 2 give 2, and 3 is refused. The match is exact and case-sensitive, and the result is always
// below N, which is what makes the callers' casts land on a listed word.
template <std::size_t N>
std::optional<std::uint8_t> readEnum(json::Node node, const std::array<std::string_view, N>& words) noexcept {
  if (node.isString()) {
    std::string_view s = *node.asString();
    for (std::size_t i = 0; i < N; ++i) {
      if (words[i] == s) return static_cast<std::uint8_t>(i);
    }
    return std::nullopt;
  }
  if (auto v = node.asUint64(); v && *v < N) return static_cast<std::uint8_t>(*v);
  return std::nullopt;
}

// A JSON null is a valid answer here and means unknown. An empty optional means that the value was
// neither null nor a bool, and callers must treat it as a failed read.
std::optional<TriState> readTri(json::Node node) noexcept {
  if (node.isNull()) return TriState::unknown;
  if (auto b = node.asBool()) return *b ? TriState::yes : TriState::no;
  return std::nullopt;
}

// Lengths are counted in bytes, not characters, and both ends are included.
bool textLengthIn(std::string_view s, std::size_t low, std::size_t high) noexcept {
  return s.size() >= low && s.size() <= high;
}

// Fills `out` with the members of `object` by name; false for a non-object, an unknown name
// or a name given twice.
template <std::size_t N>
bool takeMembers(json::Node object, const std::array<std::string_view, N>& names,
                 std::array<std::optional<json::Node>, N>& out) noexcept {
  if (!object.isObject()) return false;
  for (json::NodeMember m : object.members()) {
    std::size_t i = 0;
    while (i < N && names[i] != m.key) ++i;
    // An occupied slot means that the name came before, so `out` has to arrive empty. A member
    // given as null still occupies its slot, which lets callers tell "present but null" from
    // "absent".
    if (i == N || out[i]) return false;
    out[i] = m.value;
  }
  return true;
}

// The numbers in `required` are positions in the name table that was given to takeMembers. A name
// left out of the list is optional, and the caller has to test its slot before using it.
template <std::size_t N>
bool allPresent(const std::array<std::optional<json::Node>, N>& members, std::initializer_list<std::size_t> required) {
  for (std::size_t i : required) {
    if (!members[i]) return false;
  }
  return true;
}

// ---- Capabilities table -----------------------------------------------------------------

struct CapabilityGroup {
  // The name is both the key the reader looks for and the key the writer puts out.
  std::string_view name;
  std::span<const std::string_view> members;  // empty: a tri-state member
  // A nested member's place in the capabilities array is `first` plus its position in `members`:
  // "audio" within "output" is 3 + 2 = 5. Ranges must not overlap, so a longer member list moves
  // the `first` of every later group.
  std::size_t first;                          // flat index of the member (or of its first)
};

constexpr std::array<std::string_view, 5> kOutputMembers = {"text", "image", "audio", "video", "embedding"};
// The writer writes them in this order, as the snapshot does; the reader takes any order.
constexpr std::array<std::string_view, 3> kThinkingMembers = {"supported", "adaptive", "enabled"};
// The positions in this list are offsets from 17, the group's first index, so "max" is kept at 17
// + 4 = 21 and the next group starts at 22.
constexpr std::array<std::string_view, 5> kEffortMembers = {"supported", "low", "medium", "high", "max"};
constexpr std::array<std::string_view, 4> kContextMembers = {"supported", "clear_thinking_20251015",
                                                             "clear_tool_uses_20250919", "compact_20260112"};

constexpr std::array<CapabilityGroup, 13> kCapabilityGroups = {{
    {"text_input", {}, 0},
    {"audio_input", {}, 1},
    {"video_input", {}, 2},
    {"output", kOutputMembers, 3},
    {"image_input", {}, 8},
    {"pdf_input", {}, 9},
    {"batch", {}, 10},
    {"citations", {}, 11},
    {"code_execution", {}, 12},
    {"structured_outputs", {}, 13},
    {"thinking", kThinkingMembers, 14},
    {"effort", kEffortMembers, 17},
    {"context_management", kContextMembers, 22},
}};
// Ties the end of the last group to the size of the flat array. It does not check the start
// indexes of the groups in between, so those have to be recounted by hand when a member is added.
static_assert(22 + kContextMembers.size() == kCapabilityCount);

// Writes straight into `metadata` while it walks the object, so a refused object can leave some
// capabilities already set and the caller must drop the record on false. Capabilities the object
// does not name keep the value they had on entry.
bool readCapabilities(json::Node object, ModelMetadata& metadata) noexcept {
  if (!object.isObject()) return false;
  std::uint32_t seen = 0;
  for (json::NodeMember m : object.members()) {
    std::size_t g = 0;
    while (g < kCapabilityGroups.size() && kCapabilityGroups[g].name != m.key) ++g;
    // One bit per group records which names have come, because the flat array cannot show it: a
    // tri-state read as unknown looks the same as one never given. The 13 groups fit well within
    // 32 bits.
    if (g == kCapabilityGroups.size() || (seen & (1u << g)) != 0) return false;
    seen |= 1u << g;
    const CapabilityGroup& group = kCapabilityGroups[g];
    if (group.members.empty()) {
      auto t = readTri(m.value);
      if (!t) return false;
      metadata.capabilities[group.first] = *t;
      continue;
    }
    if (!m.value.isObject()) return false;  // an object member may not be null
    // The inner mask starts again for each group, since names such as "supported" occur in several
    // groups and are duplicates only within one of them.
    std::uint32_t seenInner = 0;
    for (json::NodeMember inner : m.value.members()) {
      std::size_t k = 0;
      while (k < group.members.size() && group.members[k] != inner.key) ++k;
      if (k == group.members.size() || (seenInner & (1u << k)) != 0) return false;
      seenInner |= 1u << k;
      auto t = readTri(inner.value);
      if (!t) return false;
      metadata.capabilities[group.first + k] = *t;
    }
  }
  return true;
}

// ---- Object readers ---------------------------------------------------------------------

bool readOptionalTokens(const std::optional<json::Node>& node, std::optional<std::uint64_t>& out) noexcept {
  // An absent member and a null both succeed and leave `out` as it was. A 0 is also taken here and
  // is refused later by validateProviderView.
  if (!node || node->isNull()) return true;
  auto v = readU64(*node);
  if (!v) return false;
  out = *v;
  return true;
}

bool readMetadata(json::Node object, ModelMetadata& metadata) noexcept {
  constexpr std::array<std::string_view, 4> kNames = {"max_input_tokens", "max_output_tokens", "capabilities",
                                                      "limits"};
  std::array<std::optional<json::Node>, 4> m;
  if (!takeMembers(object, kNames, m)) return false;
  // All four members are optional, so an empty metadata object is valid. An unknown member is not:
  // takeMembers refuses the whole object, and with it the document.
  if (!readOptionalTokens(m[0], metadata.maxInputTokens)) return false;
  if (!readOptionalTokens(m[1], metadata.maxOutputTokens)) return false;
  if (m[2] && !readCapabilities(*m[2], metadata)) return false;
  return true;  // "limits" is accepted as any value and dropped
}

// Needs `provider` with its source generation already set and with the models read so far in its
// list, because the ready generation and the uniqueness of the id are judged against them.
bool readModel(json::Node object, const CustomProviderRecord& provider, CustomModelRecord& model) {
  constexpr std::array<std::string_view, 6> kNames = {"id", "display_name", "metadata", "metadata_provenance",
                                                      "test_status", "ready_source_generation"};
  std::array<std::optional<json::Node>, 6> m;
  if (!takeMembers(object, kNames, m) || !allPresent(m, {0, 1, 2, 3, 4, 5})) return false;
  auto id = m[0]->asString();
  auto name = m[1]->asString();
  auto provenance = readEnum(*m[3], kProvenanceWords);
  auto test = readEnum(*m[4], kTestWords);
  auto ready = readU64(*m[5]);
  if (!id || !name || !provenance || !test || !ready) return false;
  // The id must have at least one byte, but the display name may be empty. Their encoding is not
  // looked at here; validateProviderView does that once the whole store is read.
  if (!textLengthIn(*id, 1, 256) || name->size() > 256) return false;
  // A model is either not ready (0) or ready for exactly the provider's present source. With a
  // source generation of 5, the values 0 and 5 load and 4 fails the document.
  if (*ready != 0 && *ready != provider.sourceGeneration) return false;
  for (const CustomModelRecord& earlier : provider.models) {
    if (earlier.id == *id) return false;
  }
  if (!readMetadata(*m[2], model.metadata)) return false;
  model.id.assign(*id);
  model.displayName.assign(*name);
  model.provenance = static_cast<MetadataProvenance>(*provenance);
  model.testStatus = static_cast<ModelTestStatus>(*test);
  model.readySourceGeneration = *ready;
  return true;
}

// Expects `store` to hold the providers that came earlier in the document and the complete list of
// pending deletions, but not `p` itself. readDocument appends a provider after this returns,
// otherwise the provider would collide with its own id.
bool readProvider(json::Node object, const ModelsStore& store, CustomProviderRecord& p) {
  constexpr std::array<std::string_view, 12> kNames = {
      "id",        "builtin_provider_id", "display_name",      "normalized_base_url",
      "protocol",  "state",               "credential_status", "enabled",
      "provider_revision", "source_generation", "catalog_generation", "models"};
  std::array<std::optional<json::Node>, 12> m;
  // Position 1, "builtin_provider_id", is the one member that may be absent. Absent and null both
  // mean that the provider is not a built-in one.
  if (!takeMembers(object, kNames, m) || !allPresent(m, {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11})) return false;
  auto id = m[0]->asString();
  auto name = m[2]->asString();
  auto url = m[3]->asString();
  auto protocol = readEnum(*m[4], kProtocolWords);
  auto state = readEnum(*m[5], kStateWords);
  auto credential = readEnum(*m[6], kCredentialWords);
  auto enabled = m[7]->asBool();
  auto providerRevision = readU64(*m[8]);
  auto sourceGeneration = readU64(*m[9]);
  auto catalogGeneration = readU64(*m[10]);
  if (!id || !name || !url || !protocol || !state || !credential || !enabled || !providerRevision ||
      !sourceGeneration || !catalogGeneration || !m[11]->isArray()) {
    return false;
  }
  if (m[1] && !m[1]->isNull()) {
    auto builtin = readEnum(*m[1], kBuiltinWords);
    if (!builtin) return false;
    p.builtinProviderId = static_cast<BuiltinProviderId>(*builtin);
  }
  // Step 1: sizes and counters.
  if (!textLengthIn(*id, 1, 128) || *providerRevision == 0 || *sourceGeneration == 0 || *catalogGeneration == 0 ||
      m[11]->size() > kMaxModelsPerProvider) {
    return false;
  }
  // Step 2: texts and the endpoint URL of the protocol.
  if (!textLengthIn(*name, 1, 256) || !json::isValidUtf8(*name)) return false;
  if (!endpointUrlMatchesProtocol(static_cast<ProviderProtocol>(*protocol), *url)) return false;
  // Steps 3 and 4: unique ids and built-in ids, no id that waits for credential deletion.
  if (findCustomProvider(store, *id) != nullptr) return false;
  for (const CustomProviderRecord& earlier : store.providers) {
    // The first test matters: two empty optionals compare equal, so without it a second provider
    // that is not built in would be refused as a duplicate.
    if (p.builtinProviderId && earlier.builtinProviderId == p.builtinProviderId) return false;
  }
  for (const std::string& pending : store.pendingCredentialDeletions) {
    if (pending == *id) return false;
  }
  // The scalar fields must be in place before the model loop, since readModel compares each ready
  // generation with p.sourceGeneration.
  p.id.assign(*id);
  p.displayName.assign(*name);
  p.normalizedBaseUrl.assign(*url);
  p.protocol = static_cast<ProviderProtocol>(*protocol);
  p.state = static_cast<ProviderState>(*state);
  p.credentialStatus = static_cast<CredentialStatus>(*credential);
  p.enabled = *enabled;
  p.providerRevision = *providerRevision;
  p.sourceGeneration = *sourceGeneration;
  p.catalogGeneration = *catalogGeneration;
  p.models.reserve(m[11]->size());
  for (json::Node modelNode : m[11]->elements()) {
    CustomModelRecord model;
    if (!readModel(modelNode, p, model)) return false;
    // Appending at once is what makes a repeated model id in the same provider visible to the next
    // readModel call.
    p.models.push_back(std::move(model));
  }
  return true;
}

bool readSorvik(json::Node object, std::uint64_t schema, ModelsStore& store) {
  constexpr std::array<std::string_view, 6> kNames = {"principal_ref", "api_key_id",        "model_id",
                                                      "protocol",      "source_generation", "selection_revision"};
  std::array<std::optional<json::Node>, 6> m;
  // The protocol, the source generation and the key may be absent, but a source generation that is
  // present must be a number: unlike the protocol, it may not be null.
  if (!takeMembers(object, kNames, m) || !allPresent(m, {0, 2, 5})) return false;
  auto principal = m[0]->asString();
  auto model = m[2]->asString();
  auto revision = readU64(*m[5]);
  if (!principal || !model || !revision) return false;
  std::uint64_t generation = 0;
  if (m[4]) {
    auto g = readU64(*m[4]);
    if (!g) return false;
    generation = *g;
  }
  std::optional<ProviderProtocol> protocol;
  if (m[3] && !m[3]->isNull()) {
    auto p = readEnum(*m[3], kProtocolWords);
    if (!p) return false;
    protocol = static_cast<ProviderProtocol>(*p);
  }
  // A schema 1 document names the key of the source; schema 2 keeps none.
  bool keyGiven = m[1] && !m[1]->isNull();
  if (m[1] && !m[1]->isNull() && !m[1]->isString()) return false;
  // Schema 1 must carry a key string and schema 2 must have null or no member at all. The key's
  // text is looked at for its type alone and is not kept.
  if ((schema == 1) != keyGiven) return false;
  // The protocol and the source generation come as a pair, with generation 0 standing for "none".
  // A protocol with generation 0, or generation 3 without a protocol, is refused.
  if (protocol.has_value() != (generation != 0)) return false;
  // The last field is empty because the default selection has not been read yet, so the default
  // cannot be following this source. applySorvikSelection refuses a new default revision in that
  // case.
  SorvikSelection selection{*principal, *model, protocol, generation, *revision, std::nullopt};
  return applySorvikSelection(store, selection).has_value();
}

// The members are processed in order of dependence, not in document order: pending deletions
// before the providers checked against them, and the default selection last, because it has to
// resolve against the finished store. A false return leaves `store` half filled and fit only to be
// dropped.
bool readDocument(json::Node root, ModelsStore& store) {
  constexpr std::array<std::string_view, 6> kNames = {"schema",           "sorvik",
                                                      "default_selection", "selection_revision",
                                                      "pending_credential_deletions", "custom_providers"};
  std::array<std::optional<json::Node>, 6> m;
  if (!takeMembers(root, kNames, m) || !allPresent(m, {0, 1, 2, 3, 4, 5})) return false;
  // "schema" is a plain 32-bit integer: the string and fraction forms of a u64 are not taken.
  auto schema = m[0]->asUint64();
  auto selectionRevision = readU64(*m[3]);
  if (!schema || !selectionRevision || (*schema != 1 && *schema != 2)) return false;
  if (!m[4]->isArray() || !m[5]->isArray()) return false;
  if (!m[1]->isNull() && !m[1]->isObject()) return false;
  if (!m[2]->isNull() && !m[2]->isObject()) return false;
  // The counts are checked before the reserve calls and the loops below, so an oversized array is
  // refused without room being made for it, and the quadratic duplicate searches stay small.
  if (m[5]->size() > kMaxCustomProviders || m[4]->size() > kMaxPendingCredentialDeletions) return false;

  // Must come before the default selection is read, which is refused while this revision is 0. A
  // document without a default may carry 0.
  store.selectionRevision = *selectionRevision;
  if (m[1]->isObject() && !readSorvik(*m[1], *schema, store)) return false;

  store.pendingCredentialDeletions.reserve(m[4]->size());
  for (json::Node entry : m[4]->elements()) {
    auto name = entry.asString();
    if (!name || !textLengthIn(*name, 1, 128)) return false;
    for (const std::string& earlier : store.pendingCredentialDeletions) {
      if (earlier == *name) return false;
    }
    store.pendingCredentialDeletions.emplace_back(*name);
  }

  store.providers.reserve(m[5]->size());
  for (json::Node providerNode : m[5]->elements()) {
    CustomProviderRecord provider;
    if (!readProvider(providerNode, store, provider)) return false;
    store.providers.push_back(std::move(provider));
  }

  if (m[2]->isObject()) {
    constexpr std::array<std::string_view, 2> kSelectionNames = {"source_id", "model_id"};
    std::array<std::optional<json::Node>, 2> s;
    if (!takeMembers(*m[2], kSelectionNames, s) || !allPresent(s, {0, 1})) return false;
    auto sourceId = s[0]->asString();
    auto modelId = s[1]->asString();
    // Empty ids are refused because "no selection" is written as null, not as an object with empty
    // texts.
    if (!sourceId || !modelId || sourceId->empty() || modelId->empty() || store.selectionRevision == 0) return false;
    // Schema 1 named the service source "sorvik:<something>".
    if (*schema == 1 && sourceId->substr(0, 7) == "sorvik:") sourceId = kSorvikSourceId;
    // A default that points at nothing usable fails the whole document instead of being cleared.
    if (!defaultSelectionResolves(store, *sourceId, *modelId)) return false;
    store.defaultSourceId.assign(*sourceId);
    store.defaultModelId.assign(*modelId);
  }
  return true;
}

// ---- Writer -----------------------------------------------------------------------------

void appendU64(std::string& out, std::uint64_t v) {
  // The largest u64 has 20 digits, so the conversion cannot run out of room and its error code can
  // be ignored.
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
  (void)ec;
  out.append(buffer, end);
}

// The growing document as the shared capability writers see it. An append that cannot grow the
// string throws, and encodeModelsDocument answers OutOfMemory.
struct StringJsonWriter {
  std::string& out;
  void raw(std::string_view s) { out.append(s); }
  // Always reports success because a failed append leaves by exception. That is why the results of
  // the shared writers can be dropped below.
  [[nodiscard]] std::expected<void, Error> result() const noexcept { return {}; }
};

// An absent count is written as null and not left out; readOptionalTokens turns it back into an
// absent one.
void appendOptionalU64(std::string& out, const std::optional<std::uint64_t>& v) {
  if (v) {
    appendU64(out, *v);
  } else {
    out += "null";
  }
}

// "output", "thinking" and "effort" and every optional bool go through the writers the
// snapshot's models member uses too; "context_management" has snake_case keys of its own.
void appendCapabilities(std::string& out, const ModelMetadata& metadata) {
  StringJsonWriter w{out};
  out.push_back('{');
  bool firstGroup = true;
  for (const CapabilityGroup& group : kCapabilityGroups) {
    if (!firstGroup) out.push_back(',');
    firstGroup = false;
    appendJsonString(out, group.name);
    out.push_back(':');
    if (group.members.empty()) {
      (void)writeOptionalBool(w, metadata.capabilities[group.first]);
      continue;
    }
    // The groups that have a shared writer are recognised by their first flat index. What falls
    // through all three tests is "context_management", which is written from its member table
    // below.
    if (group.first == static_cast<std::size_t>(Capability::output_text)) {
      (void)writeModalityList(w, metadata);
      continue;
    }
    if (group.first == static_cast<std::size_t>(Capability::thinking_supported)) {
      (void)writeThinkingCapability(w, metadata);
      continue;
    }
    if (group.first == static_cast<std::size_t>(Capability::effort_supported)) {
      (void)writeEffortCapability(w, metadata);
      continue;
    }
    out.push_back('{');
    for (std::size_t k = 0; k < group.members.size(); ++k) {
      if (k != 0) out.push_back(',');
      appendJsonString(out, group.members[k]);
      // Walks the same table with the same `first` plus position as readCapabilities, so a value
      // is written under the key it is read from.
      out.push_back(':');
      (void)writeOptionalBool(w, metadata.capabilities[group.first + k]);
    }
    out.push_back('}');
  }
  out.push_back('}');
}

// Writes all six members even when a value is empty or 0, because readModel requires every one of
// them. The metadata has no "limits" member here, so limits found in a loaded document are gone
// after the next save.
void appendModel(std::string& out, const CustomModelRecord& model) {
  out += "{\"id\":";
  appendJsonString(out, model.id);
  out += ",\"display_name\":";
  appendJsonString(out, model.displayName);
  out += ",\"metadata\":{\"max_input_tokens\":";
  appendOptionalU64(out, model.metadata.maxInputTokens);
  out += ",\"max_output_tokens\":";
  appendOptionalU64(out, model.metadata.maxOutputTokens);
  out += ",\"capabilities\":";
  appendCapabilities(out, model.metadata);
  out += "},\"metadata_provenance\":";
  // The mask keeps the index inside the four-entry table for any stored value, so a value of 5
  // would be written as the word at position 1 instead of reading past the end.
  appendJsonString(out, kProvenanceWords[static_cast<std::size_t>(model.provenance) & 3]);
  out += ",\"test_status\":";
  appendJsonString(out, kTestWords[static_cast<std::size_t>(model.testStatus) & 3]);
  out += ",\"ready_source_generation\":";
  appendU64(out, model.readySourceGeneration);
  out.push_back('}');
}

// The state a provider is written with. A state past "disabled" (the two bits hold 3) is
// "disabled". A provider without models is stored "configuring": settling a store or changing its
// models makes a switched-off one "disabled" in memory, but a stored provider without models is
// configuring, and the next load derives "disabled" again from its "enabled" member.
ProviderState storedState(const CustomProviderRecord& p) noexcept {
  if (p.models.empty()) return ProviderState::configuring;
  return static_cast<std::size_t>(p.state) >= kStateWords.size() ? ProviderState::disabled : p.state;
}

void appendProvider(std::string& out, const CustomProviderRecord& p) {
  out += "{\"id\":";
  appendJsonString(out, p.id);
  out += ",\"builtin_provider_id\":";
  if (p.builtinProviderId) {
    appendJsonString(out, kBuiltinWords[static_cast<std::size_t>(*p.builtinProviderId) & 3]);
  } else {
    out += "null";
  }
  out += ",\"display_name\":";
  appendJsonString(out, p.displayName);
  out += ",\"normalized_base_url\":";
  appendJsonString(out, p.normalizedBaseUrl);
  out += ",\"protocol\":";
  appendJsonString(out, protocolWord(p.protocol));
  out += ",\"state\":";
  // Needs no mask, as storedState returns a value below the table's size.
  appendJsonString(out, kStateWords[static_cast<std::size_t>(storedState(p))]);
  out += ",\"credential_status\":";
  appendJsonString(out, kCredentialWords[static_cast<std::size_t>(p.credentialStatus) & 3]);
  // The leading comma is part of both literals, so the object stays well formed whichever is
  // chosen.
  out += p.enabled ? ",\"enabled\":true" : ",\"enabled\":false";
  out += ",\"provider_revision\":";
  appendU64(out, p.providerRevision);
  out += ",\"source_generation\":";
  appendU64(out, p.sourceGeneration);
  out += ",\"catalog_generation\":";
  appendU64(out, p.catalogGeneration);
  out += ",\"models\":[";
  for (std::size_t i = 0; i < p.models.size(); ++i) {
    if (i != 0) out.push_back(',');
    appendModel(out, p.models[i]);
  }
  out += "]}";
}

// The "custom_providers" array: one provider object per record, in store order.
void writeCustomProvidersJson(std::string& out, std::span<const CustomProviderRecord> providers) {
  out.push_back('[');
  for (std::size_t i = 0; i < providers.size(); ++i) {
    if (i != 0) out.push_back(',');
    appendProvider(out, providers[i]);
  }
  out.push_back(']');
}

// `error` is set on failure only, so the caller can pass one variable through several checks and
// return it after the first that fails. `low` merely tells whether empty text is allowed: 0
// permits it and any other value forbids it. The bounds count bytes.
bool validUtf8Text(std::string_view s, std::size_t low, std::size_t high, Error& error) noexcept {
  if (s.empty() && low > 0) {
    error = Error::FieldEmpty;
    return false;
  }
  if (s.size() > high) {
    error = Error::FieldTooLarge;
    return false;
  }
  if (!json::isValidUtf8(s)) {
    error = Error::InvalidEncoding;
    return false;
  }
  return true;
}

}  // namespace

// ---- Public entry points ----------------------------------------------------------------

std::string_view protocolWord(ProviderProtocol p) noexcept {
  // The view points at a constant table and stays valid for the whole run. The mask keeps an
  // out-of-range value inside its four entries.
  return kProtocolWords[static_cast<std::size_t>(p) & 3];
}

// The pointer leads into store.providers, so adding or removing a provider can invalidate it. An
// unknown id gives null, which callers have to test.
const CustomProviderRecord* findCustomProvider(const ModelsStore& store, std::string_view id) noexcept {
  for (const CustomProviderRecord& p : store.providers) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

void clearDefaultSelection(ModelsStore& store) noexcept {
  // Swapping with a temporary also gives up the string's buffer, and it cannot throw. The
  // selection revision is left as it is; a caller that needs a new one has to set it.
  std::string().swap(store.defaultSourceId);
  std::string().swap(store.defaultModelId);
}

std::expected<void, Error> removePendingCredentialDeletion(ModelsStore& store, std::string_view id) noexcept {
  auto& pending = store.pendingCredentialDeletions;
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    if (*it == id) {
      // Returns right after the erase because the iterator is no longer valid. One removal is
      // enough for a loaded store, where the reader has refused repeated ids.
      pending.erase(it);
      return {};
    }
  }
  return std::unexpected(Error::InvalidProvider);
}

bool defaultSelectionResolves(const ModelsStore& store, std::string_view sourceId, std::string_view modelId) noexcept {
  // The service source is settled first and never falls through to the custom providers, so a
  // custom provider that had the same id would not be consulted.
  if (sourceId == kSorvikSourceId) return store.hasSorvikSource() && store.sorvik.modelId == modelId;
  const CustomProviderRecord* p = findCustomProvider(store, sourceId);
  if (p == nullptr) return false;
  for (const CustomModelRecord& m : p->models) {
    if (m.id != modelId) continue;
    // The test for 0 keeps "not ready" from ever matching. A model of a provider at source
    // generation 5 counts as ready with 5; with 0 it resolves only while the provider is
    // configuring.
    if (m.readySourceGeneration != 0 && m.readySourceGeneration == p->sourceGeneration) return true;
    // Replacing a provider's key keeps the default on its model while the provider waits for a
    // test with the new key (or for the key itself, when the credential store refused it): the
    // file written then must load, or the next start would set every provider aside.
    return p->state == ProviderState::configuring;
  }
  return false;
}

// True when the default sits on the service source's present model and `modelId` would replace
// that model. It compares with the selection still in the store, so it must be asked before the
// new one is put in.
bool defaultFollowsSorvikSelection(const ModelsStore& store, std::string_view modelId) noexcept {
  return store.hasSorvikSource() && store.defaultSourceId == kSorvikSourceId &&
         store.defaultModelId == store.sorvik.modelId && modelId != store.sorvik.modelId;
}

// Used both for loading and for changing the selection. Every check and every allocation comes
// before the first change to the store, so a returned error leaves the store exactly as it was.
std::expected<void, Error> applySorvikSelection(ModelsStore& store, const SorvikSelection& s) noexcept {
  if (!textLengthIn(s.principalRef, 1, 256) || !textLengthIn(s.modelId, 1, 256)) return std::unexpected(Error::InvalidData);
  if (s.protocol.has_value() != (s.sourceGeneration != 0) || s.sorvikSelectionRevision == 0) {
    return std::unexpected(Error::InvalidData);
  }
  bool changes = s.principalRef != store.sorvik.principalRef || s.modelId != store.sorvik.modelId;
  // A new principal or model needs a revision different from the stored one, though not a higher
  // one. With revision 7 stored, changing the model under 7 is refused and under 8 accepted;
  // repeating the same principal and model under 7 passes and can update the protocol and the
  // generation.
  if (changes && s.sorvikSelectionRevision == store.sorvik.selectionRevision) return std::unexpected(Error::InvalidData);
  // Asked before the swaps below, because afterwards the stored model would already equal the new
  // one and the answer would always be false.
  bool follows = defaultFollowsSorvikSelection(store, s.modelId);
  if (follows) {
    // When the default moves along with the source, the caller must bring a non-zero default
    // revision that differs from the stored one. When it does not move, bringing one is an error,
    // so a caller that judged the situation differently is told so.
    if (!s.newSelectionRevision || *s.newSelectionRevision == 0 || *s.newSelectionRevision == store.selectionRevision) {
      return std::unexpected(Error::InvalidData);
    }
  } else if (s.newSelectionRevision) {
    return std::unexpected(Error::InvalidData);
  }
  try {
    // All copies are made into locals first, since these are the steps that can run out of memory.
    // The swaps and plain assignments after them do not allocate.
    std::string principal(s.principalRef);
    std::string model(s.modelId);
    std::string defaultSource, defaultModel;
    if (follows) {
      defaultSource.assign(kSorvikSourceId);
      defaultModel.assign(s.modelId);
    }
    store.sorvik.principalRef.swap(principal);
    store.sorvik.modelId.swap(model);
    store.sorvik.protocol = s.protocol;
    store.sorvik.sourceGeneration = s.sourceGeneration;
    store.sorvik.selectionRevision = s.sorvikSelectionRevision;
    if (follows) {
      store.defaultSourceId.swap(defaultSource);
      store.defaultModelId.swap(defaultModel);
      store.selectionRevision = *s.newSelectionRevision;
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return {};
}

// Checks one provider against the rules shared by loading and saving, and reports the first rule
// broken, so the order of the tests decides which error a caller sees. Uniqueness across providers
// is not judged here, because a view knows nothing of the others.
std::expected<void, Error> validateProviderView(const ProviderView& v) noexcept {
  Error error = Error::InvalidData;
  if (!validUtf8Text(v.id, 1, 128, error) || !validUtf8Text(v.displayName, 1, 256, error) ||
      !validUtf8Text(v.baseUrl, 1, 2048, error)) {
    return std::unexpected(error);
  }
  if (!endpointUrlMatchesProtocol(v.protocol, v.baseUrl)) return std::unexpected(Error::InvalidBaseUrl);
  if (v.providerRevision == 0 || v.sourceGeneration == 0 || v.catalogGeneration == 0) {
    return std::unexpected(Error::InvalidGeneration);
  }
  if (v.models.size() > kMaxModelsPerProvider) return std::unexpected(Error::CollectionTooLarge);
  // A provider without models can only be configuring. The writer relies on storedState to give an
  // empty provider that state.
  if (v.models.empty() && v.state != ProviderState::configuring) return std::unexpected(Error::InconsistentState);
  // Every model's own fields first: a model's state is judged only once all of them are valid.
  for (const ModelView& m : v.models) {
    if (!validUtf8Text(m.id, 1, 256, error) || !validUtf8Text(m.displayName, 0, 256, error)) {
      return std::unexpected(error);
    }
    // An unknown limit must be absent; a limit of 0 tokens is treated as bad metadata.
    if ((m.metadata->maxInputTokens && *m.metadata->maxInputTokens == 0) ||
        (m.metadata->maxOutputTokens && *m.metadata->maxOutputTokens == 0)) {
      return std::unexpected(Error::InvalidMetadata);
    }
  }
  std::size_t readyCount = 0;
  for (std::size_t i = 0; i < v.models.size(); ++i) {
    const ModelView& m = v.models[i];
    // A connected model must be ready, and a ready one must have been tested in some way. Ready
    // together with "testing" or "failed" is allowed, as is not ready with anything but
    // "connected".
    if ((m.testStatus == ModelTestStatus::connected && !m.ready) ||
        (m.ready && m.testStatus == ModelTestStatus::untested)) {
      return std::unexpected(Error::InconsistentState);
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (v.models[j].id == m.id) return std::unexpected(Error::InconsistentState);
    }
    if (m.ready) ++readyCount;
  }
  // Ready needs a ready credential, an enabled provider and at least one ready model. In any other
  // state no model may be ready, so disabling a provider without resetting its models' ready
  // generations gives a record that fails here.
  if (v.state == ProviderState::ready) {
    if (v.credentialStatus != CredentialStatus::ready || !v.enabled || readyCount == 0) {
      return std::unexpected(Error::InconsistentState);
    }
  } else if (readyCount != 0) {
    return std::unexpected(Error::InconsistentState);
  }
  return {};
}

namespace {

// The provider check over one record, its model views on the stack (at most 16 of them).
bool providerRecordIsValid(const CustomProviderRecord& p) noexcept {
  // Must come first: the loop below writes into an array of fixed size.
  if (p.models.size() > kMaxModelsPerProvider) return false;
  std::array<ModelView, kMaxModelsPerProvider> models;
  for (std::size_t i = 0; i < p.models.size(); ++i) {
    const CustomModelRecord& m = p.models[i];
    // The reader takes a ready generation of 0 or the provider's own source generation only.
    if (m.readySourceGeneration != 0 && m.readySourceGeneration != p.sourceGeneration) return false;
    models[i] = ModelView{m.id, m.displayName, &m.metadata, m.provenance, m.testStatus,
                          m.readySourceGeneration != 0 && m.readySourceGeneration == p.sourceGeneration};
  }
  // The check sees the state that will be written, not the one in memory. A switched-off provider
  // without models is "disabled" in memory, is judged as "configuring" and passes. The view points
  // into `p` and the local array, so it must not outlive this call.
  const ProviderView view{p.id, p.displayName, p.normalizedBaseUrl,
                          std::span<const ModelView>(models.data(), p.models.size()), p.providerRevision,
                          p.sourceGeneration, p.catalogGeneration, p.builtinProviderId, p.protocol, storedState(p),
                          p.credentialStatus, p.enabled};
  return validateProviderView(view).has_value();
}

}  // namespace

namespace {

// A table too small for n entries grows to n + n/2 + 1 (saturating), so a store that gains a
// provider or a model later is viewed again in the room already made.
template <class T>
void makeRoom(std::vector<T>& table, std::size_t n) {
  // Capacity left from an earlier call is reused, so rebuilding views of a store that has not
  // grown allocates nothing.
  if (table.capacity() >= n) return;
  const std::size_t most = table.max_size();
  const std::size_t extra = n / 2 + 1;
  // For 10 entries the extra is 6 and room for 16 is made. The limit is compared by subtraction
  // because n + extra could wrap.
  table.reserve(n > most - std::min(most, extra) ? most : n + extra);
}

}  // namespace

// Rebuilds both view tables from the records. The views point at the store's own strings and
// metadata, so they must be built again after providers or models are changed; nothing in the
// views notices such a change.
std::expected<void, Error> customProviderView(ModelsStore& store) noexcept {
  std::size_t modelCount = 0;
  for (const CustomProviderRecord& p : store.providers) modelCount += p.models.size();
  // Clearing before the allocation means that a failure leaves both tables empty, not filled with
  // views of an earlier state.
  store.providerViews.clear();
  store.modelViews.clear();
  try {
    // Room for every view first, so the spans taken below stay valid.
    makeRoom(store.providerViews, store.providers.size());
    makeRoom(store.modelViews, modelCount);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  } catch (const std::length_error&) {
    // reserve reports a size beyond the vector's maximum with length_error, which must not leave a
    // noexcept function; it is answered like any other shortage.
    return std::unexpected(Error::OutOfMemory);
  }
  for (const CustomProviderRecord& p : store.providers) {
    // All models share one table and a provider gets a slice of it. With providers of 2 and 3
    // models the slices start at 0 and 2. Growth of the table during the loop would leave earlier
    // spans pointing at freed memory, hence the total counted above.
    std::size_t first = store.modelViews.size();
    for (const CustomModelRecord& m : p.models) {
      store.modelViews.push_back(ModelView{
          m.id, m.displayName, &m.metadata, m.provenance, m.testStatus,
          m.readySourceGeneration != 0 && m.readySourceGeneration == p.sourceGeneration});
    }
    store.providerViews.push_back(ProviderView{
        p.id, p.displayName, p.normalizedBaseUrl,
        std::span<const ModelView>(store.modelViews.data() + first, p.models.size()), p.providerRevision,
        p.sourceGeneration, p.catalogGeneration, p.builtinProviderId, p.protocol, p.state, p.credentialStatus,
        p.enabled});
  }
  return {};
}

// Works in stages: size, parse, build the store, build the views, check each view. The store is
// handed out only when all of them succeed, so a caller never receives a partly read one, and it
// comes with its views already filled.
std::expected<ModelsStore, Error> readModelsStoreDocument(std::string_view bytes) noexcept {
  if (bytes.empty() || bytes.size() > kMaxModelsDocumentBytes) return std::unexpected(Error::InvalidData);
  try {
    json::Document document;
    // "limits" may hold any JSON value, however deep: a nesting level takes at least one byte,
    // so no depth within the size limit is refused.
    auto root = document.parse(bytes, json::Limits{kMaxModelsDocumentBytes, kMaxModelsDocumentBytes});
    // A shortage is not a damaged file: the caller must not treat the stored document as unreadable.
    if (json::ranOutOfMemory(root)) return std::unexpected(Error::OutOfMemory);
    if (!root) return std::unexpected(Error::InvalidData);
    ModelsStore store;
    if (!readDocument(*root, store)) return std::unexpected(Error::InvalidData);
    auto views = customProviderView(store);
    if (!views) return std::unexpected(views.error());
    // This pass covers what the object readers leave open: the encoding of ids and model names,
    // the length of the base URL, token limits of 0, and whether the provider's state agrees with
    // its models and credential.
    for (const ProviderView& view : store.providerViews) {
      if (!validateProviderView(view)) return std::unexpected(Error::InvalidData);
    }
    return store;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<std::string, Error> encodeModelsDocument(const ModelsStore& store) noexcept {
  // Every provider a command built passes the reader's checks before it is written: its own, and
  // an id and a built-in id no earlier provider has, and an id that waits for no key's deletion.
  for (auto p = store.providers.begin(); p != store.providers.end(); ++p) {
    if (!providerRecordIsValid(*p)) return std::unexpected(Error::InvalidData);
    for (auto earlier = store.providers.begin(); earlier != p; ++earlier) {
      // The built-in id is compared only when this provider has one, since two providers without
      // one would otherwise count as equal.
      if (earlier->id == p->id || (p->builtinProviderId && earlier->builtinProviderId == p->builtinProviderId)) {
        return std::unexpected(Error::InvalidData);
      }
    }
    for (const std::string& pending : store.pendingCredentialDeletions) {
      if (pending == p->id) return std::unexpected(Error::InvalidData);
    }
  }
  try {
    std::string out;
    // An estimate to save regrowth, not a limit: two providers reserve 256 + 8192 bytes, and a
    // longer document simply grows the string.
    out.reserve(256 + store.providers.size() * 4096);
    out += "{\"schema\":2,\"sorvik\":";
    if (store.hasSorvikSource()) {
      out += "{\"principal_ref\":";
      appendJsonString(out, store.sorvik.principalRef);
      // Schema 2 requires the key to be null or absent, so a store loaded from a schema 1 document
      // is saved in the newer form without its key.
      out += ",\"api_key_id\":null,\"model_id\":";
      appendJsonString(out, store.sorvik.modelId);
      out += ",\"protocol\":";
      if (store.sorvik.protocol) {
        appendJsonString(out, protocolWord(*store.sorvik.protocol));
      } else {
        // The reader accepts a null protocol only together with source generation 0, the pairing
        // that applySorvikSelection enforces on the store.
        out += "null";
      }
      out += ",\"source_generation\":";
      appendU64(out, store.sorvik.sourceGeneration);
      out += ",\"selection_revision\":";
      appendU64(out, store.sorvik.selectionRevision);
      out.push_back('}');
    } else {
      out += "null";
    }
    out += ",\"default_selection\":";
    if (store.hasDefaultSelection()) {
      out += "{\"source_id\":";
      appendJsonString(out, store.defaultSourceId);
      out += ",\"model_id\":";
      appendJsonString(out, store.defaultModelId);
      out.push_back('}');
    } else {
      out += "null";
    }
    out += ",\"selection_revision\":";
    appendU64(out, store.selectionRevision);
    out += ",\"pending_credential_deletions\":[";
    for (std::size_t i = 0; i < store.pendingCredentialDeletions.size(); ++i) {
      if (i != 0) out.push_back(',');
      appendJsonString(out, store.pendingCredentialDeletions[i]);
    }
    // The closing bracket here ends the pending deletions; writeCustomProvidersJson brings its own
    // pair and gives "[]" for a store without providers.
    out += "],\"custom_providers\":";
    writeCustomProvidersJson(out, store.providers);
    out.push_back('}');
    // A document the reader would refuse is never written.
    if (out.size() > kMaxModelsDocumentBytes) return std::unexpected(Error::InvalidData);
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// Copies field by field and leaves out the two view tables on purpose of validity: copied views
// would still point into the original's strings. Call customProviderView on the copy before using
// its views. A field added to ModelsStore has to be added here too.
std::expected<ModelsStore, Error> cloneModelsDocument(const ModelsStore& store) noexcept {
  try {
    ModelsStore copy;
    copy.providers = store.providers;
    copy.pendingCredentialDeletions = store.pendingCredentialDeletions;
    copy.sorvik = store.sorvik;
    copy.defaultSourceId = store.defaultSourceId;
    copy.defaultModelId = store.defaultModelId;
    copy.selectionRevision = store.selectionRevision;
    return copy;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// The store stays usable as an empty one. Views, spans and record pointers taken from it earlier
// must not be used afterwards.
void destroyModelsDocument(ModelsStore& store) noexcept { store = ModelsStore{}; }

}  // namespace app::models
