// Strict reading of tool observation bodies, and the replay of dispatch_finished.
//
// Every record of the journal is read by one object rule: keys must name a field of the record
// (unknown keys refuse the record), a key may occur once, absent fields take their default or
// refuse the record, and each value must have its field's form (text, flag, unsigned or signed
// integer of a width, word of a list, 64-byte digest, nullable forms, or a nested checker).
// readFields applies that rule to one object against a table of FieldSpecs; the accessors then
// take the typed values out of a record that has passed it.
//
// decodeToolObservationBody reads the one-key union of the sixteen record kinds and checks the
// payload against its kind's table. replayDispatchFinished checks a finished dispatch against
// the started dispatch and the rule filters before it. Pure apart from the replay state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/journal/replay_state.h"
#include "engine/support/errors.h"
#include "platform/json/value.h"

namespace engine::journal {

inline constexpr std::string_view kToolObservationSchemaV2 = tools::kToolObservationSchema;
inline constexpr std::string_view kToolObservationSchemaV1 = "quarniks-tool-observation-v1";

enum class FieldForm : std::uint8_t {
  Text,
  Flag,
  U8,
  U32,
  U64,
  I64,
  Word,
  Digest,
  NullableText,
  NullableDigest,
  Nested,          // checked by FieldSpec::nested
  NullableNested,  // null, or checked by FieldSpec::nested
};

struct FieldSpec {
  std::string_view name;
  FieldForm form = FieldForm::Text;
  bool required = true;  // false: absent takes the default, which the accessor supplies
  std::span<const std::string_view> words = {};
  bool (*nested)(const platform::json::Value&) = nullptr;
};

// The values of one record that passed readFields, in the order of its table (nullptr: absent).
class RecordFields {
 public:
  RecordFields(std::span<const FieldSpec> specs, std::vector<const platform::json::Value*> values)
      : specs_(specs), values_(std::move(values)) {}
  [[nodiscard]] const platform::json::Value* get(std::string_view name) const noexcept;

  [[nodiscard]] std::string text(std::string_view name, std::string_view fallback = {}) const;
  [[nodiscard]] std::optional<std::string> nullableText(std::string_view name) const;
  [[nodiscard]] bool flag(std::string_view name, bool fallback = false) const;
  [[nodiscard]] std::uint64_t unsignedValue(std::string_view name, std::uint64_t fallback = 0) const;
  [[nodiscard]] std::uint8_t word(std::string_view name, std::uint8_t fallback = 0) const;

 private:
  std::span<const FieldSpec> specs_;
  std::vector<const platform::json::Value*> values_;
};

// Applies the object rule; nullopt when the value is refused.
[[nodiscard]] std::optional<RecordFields> readFields(const platform::json::Value& value,
                                                     std::span<const FieldSpec> specs);
// Whether one value has the form (for list elements and union payloads).
[[nodiscard]] bool valueHasForm(const platform::json::Value& value, const FieldSpec& spec);
// The single member of a one-key union object, or nullptr.
[[nodiscard]] const platform::json::Member* unionMember(const platform::json::Value& value) noexcept;
// An empty object {} (the payload of a member without data).
[[nodiscard]] bool isEmptyObject(const platform::json::Value& value) noexcept;

// The sixteen record kinds, in tag order.
enum class ObservationTag : std::uint8_t {
  SystemOneDecision = 0,
  RequirementLedger = 1,
  DeliveryCadence = 2,
  ProgressUpdates = 3,
  StallGate = 4,
  CheckGate = 5,
  TestIntegrity = 6,
  VerificationFinalGate = 7,
  RuleBoundsOverflow = 8,
  TestWeakeningCandidate = 9,
  RuleCoverageGap = 10,
  RuleFilter = 11,
  FormalDecision = 12,
  FormalDecisionBatch = 13,
  DispatchStarted = 14,
  DispatchFinished = 15,
};
[[nodiscard]] std::string_view observationTagName(ObservationTag tag) noexcept;

struct DecodedBody {
  ObservationTag tag{};
  RecordFields fields;
};

// Reads the tool observation body. InvalidRecord when it breaks any reading rule.
[[nodiscard]] std::expected<DecodedBody, Error> decodeToolObservationBody(const platform::json::Value& body);

// The field table of each kind.
[[nodiscard]] std::span<const FieldSpec> dispatchFinishedFields() noexcept;

// Replays a decoded dispatch_finished. InvalidRecord when it breaks a rule.
[[nodiscard]] std::expected<void, Error> replayDispatchFinished(ReplayState& state, const RecordFields& record);

// Word lists shared by several kinds.
namespace words {
inline constexpr std::string_view kOrigin[] = {"authoritative", "speculative_prefetch"};
inline constexpr std::string_view kFileTargetState[] = {"unobserved", "missing", "regular_existing",
                                                        "other_existing", "unavailable"};
inline constexpr std::string_view kPhase[] = {"pre", "post"};
inline constexpr std::string_view kActuation[] = {"enforced", "shadow"};
inline constexpr std::string_view kResult[] = {"admit", "block", "fault"};
}  // namespace words

// The identity of a dispatch record: digests of its two names, origin and depth.
[[nodiscard]] DispatchIdentity dispatchIdentityOf(const RecordFields& record);

}  // namespace engine::journal
