/*
 * Turns the lexical_plan argument of a KgRecall call into a checked LexicalPlan or the first error
 * met, and supplies the matching error texts, names and log line. parseLexicalPlan checks in a
 * fixed order: version, member names, intent, stage, variants, anchor, query, stage shape, seen
 * ids. Only then does it compute the digests and mark the plan present. The name tables serve both
 * directions, from literal to enum while parsing and from enum to literal for the digests. The
 * last part resolves memory type names against a small table of base types.
 */
#include "engine/kg/kg_plan.h"

#include <array>
#include <cstddef>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "engine/support/digest.h"
#include "engine/support/logger.h"
#include "engine/support/text.h"

namespace engine::tools {
namespace {

namespace json = platform::json;

// Trimming removes these only at the ends. A tab or line break inside a variant or query survives
// it and is then refused by isCompact.
constexpr std::string_view kBlanks = " \t\r\n";

// In this and the next three tables a name's position must equal its enumerator's value: parsing
// casts the index to the enum, and the name functions index by the enum. The spellings also enter
// the plan digests, so changing one changes the digests.
constexpr std::array<std::string_view, 3> kVersionNames = {
    "lexical-query-plan-v1", "lexical-query-plan-v2", "lexical-query-plan-v3"};
constexpr std::array<std::string_view, 8> kIntentNames = {
    "fact_lookup", "procedure_reuse", "task_recovery", "enumeration",
    "temporal",    "causal",          "entity",        "other"};
constexpr std::array<std::string_view, 3> kStageNames = {"seed", "semantic_expansion",
                                                         "focused_refinement"};
constexpr std::array<std::string_view, 12> kKindNames = {
    "exact",   "alias",    "synonym",  "paraphrase", "mechanism", "symptom",
    "outcome", "broader",  "narrower", "relation",   "type",      "time"};
// The members of all versions together. One that is known but wrong for the plan's version, such
// as variant_index in v3, passes here and gets its own error later.
constexpr std::array<std::string_view, 6> kPlanMembers = {
    "schema_version", "intent", "stage", "variants", "variant_index", "seen_node_ids"};

// Returns the index of an exact, case-sensitive match. A missing value, a non-string and an
// unknown name all give nullopt, so callers report them with one error.
template <std::size_t N>
std::optional<std::size_t> lookup(const std::array<std::string_view, N>& names,
                                  const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  const std::optional<std::string_view> text = value->asString();
  if (!text) return std::nullopt;
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == *text) return i;
  }
  return std::nullopt;
}

// 1 to 400 bytes of valid UTF-8 with no control byte (below 0x20, or 0x7F).
bool isCompact(std::string_view text) {
  if (text.empty() || text.size() > kMaxVariantTextBytes) return false;
  for (const char c : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, fall below
    // 0x20, and make every non-ASCII text fail.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  return support::isValidUtf8(text);
}

// The length prefix keeps field borders unambiguous: "ab" and "c" give 2:ab1:c, while "a" and "bc"
// give 1:a2:bc, so different field lists cannot run together into the same digest input.
void appendFrame(std::string& frames, std::string_view field) {
  frames += fmt::format_int(field.size()).c_str();
  frames += ':';
  frames += field;
}

std::expected<std::vector<PlanVariant>, Error> parseVariants(const json::Value* value,
                                                             PlanSchemaVersion version) {
  const json::Value::Array* elements = value == nullptr ? nullptr : value->asArray();
  // Missing, not an array and empty share one error. Later code reads variants[0] unchecked and
  // relies on the list never being empty.
  if (elements == nullptr || elements->empty()) return std::unexpected(Error::InvalidVariants);
  if (elements->size() > kMaxPlanVariants) return std::unexpected(Error::TooManyVariants);
  std::vector<PlanVariant> variants;
  variants.reserve(elements->size());
  for (const json::Value& element : *elements) {
    const json::Value::Object* members = element.asObject();
    if (members == nullptr) return std::unexpected(Error::InvalidVariant);
    for (const json::Member& member : *members) {
      if (member.key != "kind" && member.key != "text") {
        return std::unexpected(Error::InvalidVariant);
      }
    }
    const std::optional<std::size_t> kind = lookup(kKindNames, element.find("kind"));
    if (!kind) return std::unexpected(Error::InvalidVariant);
    if (version == PlanSchemaVersion::v1 && *kind == std::to_underlying(VariantKind::synonym)) {
      return std::unexpected(Error::InvalidVariant);
    }
    const json::Value* textValue = element.find("text");
    const std::optional<std::string_view> raw =
        textValue == nullptr ? std::nullopt : textValue->asString();
    if (!raw) return std::unexpected(Error::InvalidVariant);
    // Trimming comes before the duplicate check, so "foo" and " foo " clash. The kind is not
    // compared: the same text under two kinds is still a duplicate.
    const std::string_view text = support::trimAnyOf(*raw, kBlanks);
    if (!isCompact(text)) return std::unexpected(Error::InvalidVariant);
    for (const PlanVariant& earlier : variants) {
      if (earlier.text == text) return std::unexpected(Error::DuplicateVariant);
    }
    variants.push_back(PlanVariant{.text = std::string(text), .kind = static_cast<VariantKind>(*kind)});
  }
  return variants;
}

// v3: an exact first variant followed only by non-exact ones, outside focused_refinement.
bool isExactPrefix(const std::vector<PlanVariant>& variants, RecallStage stage) {
  // A lone exact variant is no prefix, because there is nothing behind it to drop. exact, alias,
  // synonym qualifies; exact, alias, exact does not and is later refused by checkStageShape.
  if (stage == RecallStage::focused_refinement || variants.size() < 2) return false;
  if (variants[0].kind != VariantKind::exact) return false;
  for (std::size_t i = 1; i < variants.size(); ++i) {
    if (variants[i].kind == VariantKind::exact) return false;
  }
  return true;
}

bool anyExact(const std::vector<PlanVariant>& variants) {
  for (const PlanVariant& v : variants) {
    if (v.kind == VariantKind::exact) return true;
  }
  return false;
}

// Checks the number and kinds of variants against the declared stage, not the effective one. Needs
// the anchor already chosen, since the seed rule reads its index.
std::expected<void, Error> checkStageShape(const LexicalPlan& plan, RecallStage declared,
                                           bool recovered,
                                           std::optional<std::string_view> typeFilter) {
  const std::size_t n = plan.variants.size();
  const PlanSchemaVersion version = plan.schemaVersion;
  switch (declared) {
    case RecallStage::focused_refinement:
      // v1 and v2 accept any count that parseVariants let through.
      if (version == PlanSchemaVersion::v3 && n != 1) {
        return std::unexpected(Error::InvalidStageShape);
      }
      return {};
    case RecallStage::semantic_expansion:
      // A recovered plan starts with an exact variant, so the anyExact test below would refuse it.
      if (recovered) return {};
      // The minimum is 1 variant for v2 and 2 for v1 and v3.
      if (n < (version == PlanSchemaVersion::v2 ? 1u : 2u) || anyExact(plan.variants)) {
        return std::unexpected(Error::InvalidStageShape);
      }
      return {};
    case RecallStage::seed:
      if (!recovered) {
        const VariantKind kind = plan.variants[0].kind;
        if (n != 1 || plan.anchor.anchorIndex() != 0 ||
            (kind != VariantKind::exact && kind != VariantKind::alias)) {
          return std::unexpected(Error::InvalidStageShape);
        }
      }
      if (typeFilter) return std::unexpected(Error::SeedTypeFilterForbidden);
      return {};
  }
  return {};
}

// Used for v1 only, where the list is required: a missing one is an error, an empty one is fine.
// Each id is compared with all earlier ones, which stays cheap because the size limit is checked
// first.
std::expected<std::vector<std::uint64_t>, Error> parseSeenNodeIds(const json::Value* value) {
  const json::Value::Array* elements = value == nullptr ? nullptr : value->asArray();
  if (elements == nullptr) return std::unexpected(Error::InvalidSeenNodeIds);
  if (elements->size() > kMaxPlanSeenNodeIds) return std::unexpected(Error::TooManySeenNodeIds);
  std::vector<std::uint64_t> ids;
  ids.reserve(elements->size());
  for (const json::Value& element : *elements) {
    const std::optional<std::uint64_t> id = element.asUint64();
    if (!id || *id == 0) return std::unexpected(Error::InvalidSeenNodeIds);
    for (const std::uint64_t earlier : ids) {
      if (earlier == *id) return std::unexpected(Error::DuplicateSeenNodeId);
    }
    ids.push_back(*id);
  }
  return ids;
}

// A detail that cannot be allocated leaves the slot empty; the caller's error stands.
void setDetail(ToolContext& context, std::string_view head, std::string_view reason) noexcept {
  if (context.errorDetail == nullptr) return;
  std::string& slot = *context.errorDetail;
  // The function is noexcept, so an escaping bad_alloc would end the program. Reserving the full
  // length first means the appends need no further allocation and the slot never holds half a
  // message.
  try {
    slot.clear();
    slot.reserve(head.size() + reason.size());
    slot.append(head).append(reason);
  } catch (const std::bad_alloc&) {
    slot.clear();
  }
}

}  // namespace

std::expected<LexicalPlan, Error> parseLexicalPlan(const json::Value& arguments,
                                                   std::string_view query,
                                                   std::optional<std::string_view> typeFilter) {
  LexicalPlan plan;
  const json::Value* object = arguments.isObject() ? arguments.find("lexical_plan") : nullptr;
  // Leaving the plan out is not an error. The caller gets the untouched plan and can tell by
  // present, which is set to true only after the last check.
  if (object == nullptr) return plan;
  if (!object->isObject()) return std::unexpected(Error::InvalidPlanObject);

  // The literals are compared newest first.
  std::optional<PlanSchemaVersion> version;
  if (const json::Value* v = object->find("schema_version"); v != nullptr && v->isString()) {
    for (std::size_t i = kVersionNames.size(); i-- > 0;) {
      if (*v->asString() == kVersionNames[i]) {
        version = static_cast<PlanSchemaVersion>(i);
        break;
      }
    }
  }
  // The version has to be settled first, since the rules for variants, index, query and seen ids
  // depend on it.
  if (!version) return std::unexpected(Error::InvalidSchemaVersion);
  plan.schemaVersion = *version;

  for (const json::Member& member : *object->asObject()) {
    bool known = false;
    for (const std::string_view name : kPlanMembers) known = known || member.key == name;
    if (!known) return std::unexpected(Error::UnexpectedPlanField);
  }

  const std::optional<std::size_t> intent = lookup(kIntentNames, object->find("intent"));
  if (!intent) return std::unexpected(Error::InvalidIntent);
  plan.intent = static_cast<RecallIntent>(*intent);
  const std::optional<std::size_t> stage = lookup(kStageNames, object->find("stage"));
  if (!stage) return std::unexpected(Error::InvalidStage);
  const auto declaredStage = static_cast<RecallStage>(*stage);

  auto variants = parseVariants(object->find("variants"), plan.schemaVersion);
  if (!variants) return std::unexpected(variants.error());
  plan.variants = std::move(*variants);

  const json::Value* variantIndex = object->find("variant_index");
  bool recovered = false;
  if (plan.schemaVersion == PlanSchemaVersion::v3) {
    // A v3 plan whose exact variant is followed by others is not refused but reduced to a seed
    // recall on that first variant, whether it was declared as seed or as semantic_expansion.
    if (isExactPrefix(plan.variants, declaredStage)) {
      // Recovery turns the plan into a seed, which allows no type filter. checkStageShape returns
      // early for a recovered semantic_expansion and would not catch this.
      if (typeFilter) return std::unexpected(Error::SeedTypeFilterForbidden);
      recovered = true;
    }
    if (variantIndex != nullptr) return std::unexpected(Error::UnexpectedVariantIndex);
    plan.anchor.tag = recovered ? AnchorTag::recovered_seed : AnchorTag::declared_batch;
  } else {
    const std::optional<std::uint64_t> index =
        variantIndex == nullptr ? std::nullopt : variantIndex->asUint64();
    // This bound is what lets anchorVariant() be used below without another check.
    if (!index || *index >= plan.variants.size()) {
      return std::unexpected(Error::InvalidVariantIndex);
    }
    plan.anchor = AnchorSelection{.tag = AnchorTag::explicit_index, .index = *index};
  }

  const std::string_view trimmedQuery = support::trimAnyOf(query, kBlanks);
  if (!isCompact(trimmedQuery)) return std::unexpected(Error::QueryVariantMismatch);
  // v3 only records that the query differs from the first variant, while v1 and v2 refuse a
  // mismatch with the selected one. Both sides are trimmed, so outer blanks never cause a
  // difference.
  if (plan.schemaVersion == PlanSchemaVersion::v3) {
    plan.queryDiffersFromAnchor = trimmedQuery != plan.variants[0].text;
  } else if (trimmedQuery != plan.anchorVariant().text) {
    return std::unexpected(Error::QueryVariantMismatch);
  }

  if (auto shape = checkStageShape(plan, declaredStage, recovered, typeFilter); !shape) {
    return std::unexpected(shape.error());
  }

  const json::Value* seen = object->find("seen_node_ids");
  if (plan.schemaVersion == PlanSchemaVersion::v1) {
    auto ids = parseSeenNodeIds(seen);
    if (!ids) return std::unexpected(ids.error());
    // Only v1 carries seen ids; v2 and v3 refuse the member even when its list is empty.
    plan.seenNodeIds = std::move(*ids);
  } else if (seen != nullptr) {
    return std::unexpected(Error::UnexpectedSeenNodeIds);
  }

  // Covers the plan as declared, with all its variants. The query, the variant index and the seen
  // ids are not part of it, so v1 or v2 plans that differ only in those share a digest.
  const std::string declaredDigest =
      lexicalPlanDigest(plan.schemaVersion, plan.intent, declaredStage, plan.variants, typeFilter);
  if (recovered) {
    plan.effectiveStage = RecallStage::seed;
    plan.recovery = PlanRecovery{
        .reason = declaredStage == RecallStage::seed ? "semantic_variants_declared_in_seed"
                                                     : "exact_prefix_in_semantic_expansion",
        .declaredVariantCount = plan.variants.size(),
        .droppedVariantCount = plan.variants.size() - 1,
        .declaredStage = declaredStage,
        .declaredPlanDigest = declaredDigest,
        .firstVariantDigest = support::sha256Hex(plan.variants[0].text)};
    // Hashes what remains after recovery: the seed stage and the first variant. With exact, alias,
    // paraphrase, 3 variants are declared and 2 dropped, and planDigest equals that of a plain v3
    // seed plan with the same intent and exact variant. plan.variants itself still holds all
    // three.
    plan.planDigest = lexicalPlanDigest(plan.schemaVersion, plan.intent, RecallStage::seed,
                                        std::span(plan.variants).first(1), typeFilter);
  } else {
    plan.effectiveStage = declaredStage;
    plan.planDigest = declaredDigest;
  }
  plan.queryDigest = support::sha256Hex(trimmedQuery);
  plan.anchorDigest = support::sha256Hex(plan.anchorVariant().text);
  plan.present = true;
  return plan;
}

// Errors that do not belong to the plan give an empty view. The limits are written out in the
// texts (four, 400, 32), so a changed constant needs its text changed too.
std::string_view lexicalPlanErrorText(Error error) noexcept {
  switch (error) {
    case Error::OutOfMemory: return "lexical_plan allocation failed";
    case Error::InvalidPlanObject: return "lexical_plan must be an object";
    case Error::UnexpectedPlanField: return "lexical_plan contains a field outside its versioned schema";
    case Error::InvalidSchemaVersion:
      return "lexical_plan.schema_version must be lexical-query-plan-v3 (v1/v2 remain compatibility paths)";
    case Error::InvalidIntent: return "lexical_plan.intent is missing or unsupported";
    case Error::InvalidStage: return "lexical_plan.stage is missing or unsupported";
    case Error::InvalidVariants: return "lexical_plan.variants must contain 1-4 typed variants";
    case Error::TooManyVariants: return "lexical_plan.variants exceeds the four-probe budget";
    case Error::InvalidVariant:
      return "each lexical_plan variant needs a supported kind and compact text <=400 bytes";
    case Error::DuplicateVariant: return "lexical_plan variants must have distinct text";
    case Error::InvalidVariantIndex: return "lexical_plan.variant_index is outside variants";
    case Error::UnexpectedVariantIndex:
      return "lexical-query-plan-v3 executes the declared batch; omit variant_index";
    case Error::QueryVariantMismatch:
      return "KgRecall v1/v2 query must exactly match the selected variant; v3 query must be a "
             "valid compatibility field and executes variants[0] as its anchor";
    case Error::InvalidStageShape:
      return "seed requires one exact/alias variant (a v3 exact prefix with trailing semantic "
             "variants is recovered as seed only); v1 semantic_expansion requires 2-4 non-exact "
             "variants; v2 allows 1-4; v3 semantic_expansion requires 2-4 variants without exact "
             "(an exact prefix is recovered as seed only); v3 focused_refinement requires one "
             "variant";
    case Error::SeedTypeFilterForbidden: return "the seed stage must omit KgRecall type";
    case Error::InvalidSeenNodeIds: return "lexical_plan.seen_node_ids must contain positive integer ids";
    case Error::TooManySeenNodeIds: return "lexical_plan.seen_node_ids exceeds 32 ids";
    case Error::DuplicateSeenNodeId: return "lexical_plan.seen_node_ids must be unique";
    case Error::UnexpectedSeenNodeIds:
      return "lexical-query-plan-v2/v3 host-manages seen state; omit seen_node_ids";
    default: return {};
  }
}

// The order of the frames is part of the digest. A v3 fact_lookup seed without a filter begins
// 21:lexical-query-plan-v3, 11:fact_lookup, 4:seed, 0: with nothing in between. A missing type
// filter and an empty one give the same frame.
std::string lexicalPlanDigest(PlanSchemaVersion version, RecallIntent intent, RecallStage stage,
                              std::span<const PlanVariant> variants,
                              std::optional<std::string_view> typeFilter) {
  std::string frames;
  frames.reserve(96 + variants.size() * 32);
  appendFrame(frames, lexicalPlanVersionName(version));
  appendFrame(frames, recallIntentName(intent));
  appendFrame(frames, recallStageName(stage));
  appendFrame(frames, typeFilter.value_or(std::string_view{}));
  for (const PlanVariant& variant : variants) {
    appendFrame(frames, variantKindName(variant.kind));
    appendFrame(frames, variant.text);
  }
  return support::sha256Hex(frames);
}

// As in the other table lookups below, a value outside the enum gives an empty view instead of a
// read past the table.
std::string_view lexicalPlanVersionName(PlanSchemaVersion version) noexcept {
  const auto i = static_cast<std::size_t>(version);
  return i < kVersionNames.size() ? kVersionNames[i] : std::string_view{};
}

std::string_view ledgerModeName(PlanSchemaVersion version) noexcept {
  switch (version) {
    case PlanSchemaVersion::v1: return "agent_run_plan";
    case PlanSchemaVersion::v2: return "agent_run_explicit";
    case PlanSchemaVersion::v3: return "agent_run_batch";
  }
  // Reached only by a value outside the enum, which is treated like v1.
  return "agent_run_plan";
}

std::string_view recallIntentName(RecallIntent intent) noexcept {
  const auto i = static_cast<std::size_t>(intent);
  return i < kIntentNames.size() ? kIntentNames[i] : std::string_view{};
}

std::string_view recallStageName(RecallStage stage) noexcept {
  const auto i = static_cast<std::size_t>(stage);
  return i < kStageNames.size() ? kStageNames[i] : std::string_view{};
}

std::string_view variantKindName(VariantKind kind) noexcept {
  const auto i = static_cast<std::size_t>(kind);
  return i < kKindNames.size() ? kKindNames[i] : std::string_view{};
}

void formatPlanInvalid(ToolContext& context, std::string_view reason) noexcept {
  setDetail(context, "KgRecall lexical_plan 非法: ", reason);
}

void formatLedgerUnavailable(ToolContext& context) noexcept {
  setDetail(context,
            "KgRecall lexical_plan requires the session host ledger; governed information-gain "
            "metrics fail closed when it is unavailable",
            {});
}

void formatLedgerRejected(ToolContext& context, std::string_view reason) noexcept {
  setDetail(context, "KgRecall lexical_plan host ledger rejected the call: ", reason);
}

void logKgRecallCall(std::string_view typeLabel, std::string_view planLabel) noexcept {
  support::logCallSite("kg", support::LogLevel::Info, "kg_recall type_filter={} lexical_plan={}",
                       typeLabel, planLabel);
}

// ---- Memory types ----

namespace {

struct BaseType {
  std::string_view name;
  std::uint8_t typeClass;
};

constexpr std::array<BaseType, 5> kBaseTypes = {{
    {"observation", kMemoryClassObservation},
    {"decision", kMemoryClassDecision},
    {"user_preference", kMemoryClassUserPreference},
    {"module", kMemoryClassObservation},
    {"bug", kMemoryClassObservation},
}};

}  // namespace

// Base types match in any ASCII case and come back in the table's spelling, so " Bug " becomes bug
// with the observation class. A custom name keeps its own case and always gets the observation
// class.
MemoryTypeRef resolveMemoryType(std::string_view text) {
  const std::string_view name = support::trimAnyOf(text, kBlanks);
  for (const BaseType& base : kBaseTypes) {
    if (support::equalsAsciiNoCase(name, base.name)) {
      return MemoryTypeRef{.valid = true, .name = std::string(base.name), .typeClass = base.typeClass};
    }
  }
  // concept consists of plain letters and would pass as a custom name, so it is refused here
  // explicitly, in any case.
  if (support::equalsAsciiNoCase(name, "concept") || !isCustomTypeName(name)) return MemoryTypeRef{};
  return MemoryTypeRef{.valid = true, .name = std::string(name), .typeClass = kMemoryClassObservation};
}

bool isCustomTypeName(std::string_view text) noexcept {
  if (text.empty() || text.size() > 64) return false;
  if (text == "schema_scope" || text == "project") return false;
  // Explicit ASCII ranges keep the result independent of the locale. Blanks are refused, so
  // callers must trim first, as resolveMemoryType does.
  for (const char c : text) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '-' && c != '.' && c != ':' && c != '_') return false;
  }
  return true;
}

}  // namespace engine::tools
