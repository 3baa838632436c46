/*
 * Supplies the tables that give the field names of three records and the form each value must
 * have. Nothing here reads a record or keeps state: each accessor returns a view of a constant
 * array with static storage, so the span stays valid for the whole program and its holder frees
 * nothing.
 */
#include "engine/journal/replay_side_model.h"

namespace engine::journal {

namespace {

constexpr std::string_view kDecision[] = {"recall_relevance", "memory_relation", "enumeration_intent"};
constexpr std::string_view kMode[] = {"shadow", "advisory"};
constexpr std::string_view kOutcome[] = {"answered",       "unavailable",    "rejected",       "malformed",
                                         "priced_service", "model_mismatch", "invalid_request"};

// The rows are independent of each other, so the table itself sets no relation between counts: a
// positive of 5 beside a judged of 3 fits it. Word rows spell out the third value because the list
// of permitted words follows it by position.
constexpr FieldSpec kSystemOneDecision[] = {
    {"schema_version", FieldForm::Text, false},
    {"decision", FieldForm::Word, true, kDecision},
    {"question_set", FieldForm::Text},
    {"mode", FieldForm::Word, true, kMode},
    {"outcome", FieldForm::Word, true, kOutcome},
    {"actuated", FieldForm::Flag},
    {"request_sha256", FieldForm::Digest},
    {"model", FieldForm::Text},
    {"elapsed_ms", FieldForm::U64},
    {"question_count", FieldForm::U32},
    {"state_bytes", FieldForm::U32},
    {"judged", FieldForm::U32},
    {"positive", FieldForm::U32},
    {"changed", FieldForm::U32},
};

constexpr FieldSpec kRequirementLedger[] = {
    {"schema_version", FieldForm::Text, false},
    {"enforced", FieldForm::Flag},
    {"prompt_emitted", FieldForm::Flag},
    {"items_total", FieldForm::U32},
    {"items_open_at_final", FieldForm::U32},
    {"mutations_occurred", FieldForm::Flag},
    {"nudges", FieldForm::U8},
    {"max_nudges", FieldForm::U8},
};

constexpr FieldSpec kDeliveryCadence[] = {
    {"schema_version", FieldForm::Text, false},
    {"enforced", FieldForm::Flag},
    {"exploration_calls", FieldForm::U32},
    {"mutations_occurred", FieldForm::Flag},
    {"levels_reached", FieldForm::U8},
    {"nudges", FieldForm::U8},
    {"max_nudges", FieldForm::U8},
    {"first_threshold", FieldForm::U32},
    {"second_threshold", FieldForm::U32},
};

}  // namespace

std::span<const FieldSpec> systemOneDecisionFields() noexcept { return kSystemOneDecision; }
std::span<const FieldSpec> requirementLedgerFields() noexcept { return kRequirementLedger; }
std::span<const FieldSpec> deliveryCadenceFields() noexcept { return kDeliveryCadence; }

}  // namespace engine::journal
