// The documents of the System-One side-model judge: the question set it posts, the answer it
// reads back, the checks a question set must pass before anything is sent, and the redaction
// of every text that goes into a state.
//
// A question set is a free-text state and one to six questions. A `boolean` question comes
// back as P("true"); a `choice` question as one probability per option, in option order.
// Nothing here touches the network; side_judge.h sends and guards.
//
// Pure functions; safe on any thread. The writers throw std::bad_alloc only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/support/errors.h"

namespace engine::context {

enum class SystemOneQuestionKind : std::uint8_t { Boolean = 0, Choice = 1 };

struct SystemOneOption {
  std::string label{};      // same alphabet as a question id; unique within its question
  std::string criterion{};  // when the option applies
};

struct SystemOneQuestion {
  std::string id{};              // 1 to 64 bytes of 'a'-'z', '0'-'9', '_', starting with 'a'-'z'
  std::string description{};     // not blank; at most 1,024 bytes
  SystemOneQuestionKind kind = SystemOneQuestionKind::Boolean;
  std::string trueCriterion{};   // Boolean
  std::string falseCriterion{};  // Boolean
  std::vector<SystemOneOption> options{};  // Choice: 2 to 26, written as "enum" on the wire
};

struct SystemOneAnswer {
  // Boolean: one value, P("true"). Choice: one value per option, in option order.
  std::vector<double> probabilities;
};

struct SystemOneResult {
  std::vector<SystemOneAnswer> answers;  // one per question, in question order
  std::string model;                     // as the service reported it, "unknown" when absent
  std::string tariff;                    // "usage"."tariff", empty when absent
};

inline constexpr std::size_t kMaxSystemOneStateBytes = 6144;
inline constexpr std::size_t kMaxSystemOneTextBytes = 1024;
inline constexpr std::size_t kSystemOneRedactionCap = 1200;

// The rules of the data model, question by question (id, uniqueness, description, criteria or
// options), then the state (1 to 6,144 bytes): InvalidRequest at the first violation.
[[nodiscard]] std::expected<void, Error> validateSystemOneQuestionSet(
    std::string_view state, std::span<const SystemOneQuestion> questions);

// Appends the request document: one JSON object without whitespace,
// {"state":…,"questions":{"<id>":{"type":"boolean"|"enum","description":…,"criteria":{…}},…}}.
void writeSystemOneQuestionSet(std::string& out, std::string_view state,
                               std::span<const SystemOneQuestion> questions);

// Reads an answer document against the questions that were asked. Errors: MalformedResponse
// (not a JSON object, "answers" or an answer not an object), ServiceRejected ("error" present,
// or "partial_errors" not an empty object), AnswerMissing, AnswerTypeMismatch (keys of
// "probabilities" not exactly the question's), ProbabilityInvalid (not a number, outside
// [0, 1], or a sum off 1 by more than 0.01), OutOfMemory.
[[nodiscard]] std::expected<SystemOneResult, Error> parseSystemOneAnswer(
    std::span<const SystemOneQuestion> questions, std::string_view body);

// Appends the text with the home text replaced by "~" wherever it occurs and vendor credential
// tokens longer than 15 bytes by "[redacted]", after cutting it to at most 1,200 bytes at a
// UTF-8 boundary. A token starts at the start of the text or after a boundary byte
// (isRedactionBoundary) with one of systemOneTokenPrefixes() and runs to the next boundary.
void redactSecretsInText(std::string& out, std::string_view text, std::string_view home);

// Tab, LF, CR, space, " ' ( ) , : ; < = > [ ] ` { }.
[[nodiscard]] bool isRedactionBoundary(unsigned char c) noexcept;

// The 15 credential-token prefixes, in the order they are tried.
[[nodiscard]] std::span<const std::string_view> systemOneTokenPrefixes() noexcept;

}  // namespace engine::context
