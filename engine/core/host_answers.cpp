/*
 * Turns the JSON text of a host's reply into a checked value: one text per question, or a response
 * code from 0 to 3. Each public decoder wraps an internal one that parses the text, checks its
 * shape and then compares it with the request; the wrapper turns a failed allocation into an error
 * result. Strings read from the parsed document are views, so the document stays alive until they
 * are copied or compared. Question answers tell several faults apart, while permission answers
 * report a single error for everything but lack of memory.
 */
#include "engine/core/host_answers.h"

#include <new>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/parse.h"

namespace engine::core {
namespace {

namespace json = platform::json;

// The position of a name is its response code: "allow_session" at index 3 is
// kDecisionAllowSession. Reordering the list would silently change what an answer means.
constexpr std::string_view kResponseNames[] = {"deny_once", "deny_session", "allow_once", "allow_session"};

// A parse failure of a question answer: syntax faults are malformed JSON, the rest a bad payload.
Error questionParseError(json::ParseErrorCode code) noexcept {
  // Running out of memory keeps its own code, so it is not blamed on the host's text. A parser
  // code not listed here falls to InvalidPayload.
  switch (code) {
    case json::ParseErrorCode::OutOfMemory: return Error::OutOfMemory;
    case json::ParseErrorCode::UnexpectedEnd:
    case json::ParseErrorCode::UnexpectedCharacter:
    case json::ParseErrorCode::TrailingContent:
    case json::ParseErrorCode::TrailingComma:
    case json::ParseErrorCode::InvalidNumber:
    case json::ParseErrorCode::InvalidEscape:
    case json::ParseErrorCode::ControlCharacter:
    case json::ParseErrorCode::InvalidLiteral: return Error::MalformedJson;
    default: return Error::InvalidPayload;
  }
}

std::optional<std::uint8_t> responseCodeOfName(std::string_view name) noexcept {
  for (std::size_t i = 0; i < std::size(kResponseNames); ++i) {
    if (kResponseNames[i] == name) return static_cast<std::uint8_t>(i);
  }
  return std::nullopt;
}

// The response of the nested permission form: its name, or its number 0 to 3 written as a plain
// integer (no sign, fraction or exponent).
std::optional<std::uint8_t> nestedResponseCode(const json::Value& value) noexcept {
  // A string is settled here and never tried as a number, so "2" in quotes is refused while a bare
  // 2 is allow_once.
  if (const auto name = value.asString()) return responseCodeOfName(*name);
  const json::Number* number = value.asNumber();
  if (number == nullptr) return std::nullopt;
  const std::string_view text = number->text();
  // Works on the number as written, not on its value: one character from 0 to 3 passes, while 2.0,
  // -0 and 2e0 are too long.
  if (text.size() != 1 || text[0] < '0' || text[0] > '3') return std::nullopt;
  return static_cast<std::uint8_t>(text[0] - '0');
}

bool isLowerHex64(std::string_view text) noexcept { return decodeHex32(text).has_value(); }

// The nested {"permission":{...}} form of a question answer: checked whole, never used (a
// permission answer does not answer questions).
std::expected<void, Error> checkNestedPermission(const json::Value& value) {
  const json::Value::Object* members = value.asObject();
  if (members == nullptr) return std::unexpected(Error::InvalidPayload);
  const json::Value* response = nullptr;
  const json::Value* requestId = nullptr;
  const json::Value* generation = nullptr;
  const json::Value* ruleId = nullptr;
  for (const json::Member& member : *members) {
    // Picks the pointer the member belongs to, so the loop only records where the values are. They
    // are checked after it, which makes the order of members irrelevant.
    const json::Value** slot = member.key == "permission"          ? &response
                               : member.key == "request_id"        ? &requestId
                               : member.key == "policy_generation" ? &generation
                               : member.key == "rule_id"           ? &ruleId
                                                                   : nullptr;
    if (slot == nullptr) return std::unexpected(Error::UnknownTag);
    *slot = &member.value;
  }
  if (response == nullptr || requestId == nullptr || generation == nullptr) {
    return std::unexpected(Error::InvalidPayload);
  }
  const std::optional<std::uint8_t> code = nestedResponseCode(*response);
  const std::optional<std::string_view> id = requestId->asString();
  const std::optional<std::uint64_t> gen = generation->asUint64();
  if (!code || !id || !gen) return std::unexpected(Error::InvalidPayload);
  // Null and absent both mean no rule. Refusing other non-string values here is what allows the
  // unchecked dereference of `asString()` below.
  if (ruleId != nullptr && !ruleId->isNull() && !ruleId->isString()) return std::unexpected(Error::InvalidPayload);
  if (!isLowerHex64(*id) || *gen == 0) return std::unexpected(Error::InvalidPayload);
  const bool once = *code == kDecisionDenyOnce || *code == kDecisionAllowOnce;
  const bool ruleNull = ruleId == nullptr || ruleId->isNull();
  // Once answers must come without a rule and session answers with one. Code 0 with a null rule
  // compares true with true and passes; code 1 with a null rule compares false with true and is
  // refused.
  if (once != ruleNull) return std::unexpected(Error::InvalidPayload);
  if (!once && !isLowerHex64(*ruleId->asString())) return std::unexpected(Error::InvalidPayload);
  return {};
}

// The "answers" array: each entry exactly {"values":[texts]}.
std::expected<std::vector<std::vector<std::string_view>>, Error> readAnswers(const json::Value& value) {
  // The views returned point at strings of the parsed document, so the caller must copy them
  // before that document is destroyed.
  const json::Value::Array* entries = value.asArray();
  if (entries == nullptr) return std::unexpected(Error::InvalidPayload);
  std::vector<std::vector<std::string_view>> answers;
  answers.reserve(entries->size());
  for (const json::Value& entry : *entries) {
    const json::Value::Object* members = entry.asObject();
    if (members == nullptr) return std::unexpected(Error::InvalidPayload);
    const json::Value* values = nullptr;
    for (const json::Member& member : *members) {
      if (member.key != "values") return std::unexpected(Error::UnknownTag);
      values = &member.value;
    }
    // Catches an entry of {} as well, where the loop never ran. An empty "values" array passes
    // here and is refused later, when the question is known.
    if (values == nullptr || !values->isArray()) return std::unexpected(Error::InvalidPayload);
    std::vector<std::string_view> texts;
    for (const json::Value& text : *values->asArray()) {
      const std::optional<std::string_view> view = text.asString();
      if (!view) return std::unexpected(Error::InvalidPayload);
      texts.push_back(*view);
    }
    answers.push_back(std::move(texts));
  }
  return answers;
}

// Checks the whole document before looking at the request, so a badly shaped answer reports its
// shape fault even when the request is not a question.
std::expected<void, Error> decodeQuestions(const tools::UiRequest& request, std::string_view text,
                                           tools::UiResponse& response) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(questionParseError(parsed.error().code));
  const json::Value::Object* members = parsed->asObject();
  if (members == nullptr || members->empty()) return std::unexpected(Error::InvalidPayload);

  // The first member decides the form, and a second member of whatever name is then
  // InvalidPayload. The emptiness check above makes `front()` valid.
  const json::Member& first = members->front();
  std::vector<std::vector<std::string_view>> answers;
  // Only remembered for now: a well-formed permission answer must first get past the request kind
  // check, which has its own error.
  bool permissionAnswer = false;
  if (first.key == "answers") {
    if (members->size() != 1) return std::unexpected(Error::InvalidPayload);
    auto read = readAnswers(first.value);
    if (!read) return std::unexpected(read.error());
    answers = std::move(*read);
  } else if (first.key == "permission") {
    if (members->size() != 1) return std::unexpected(Error::InvalidPayload);
    if (auto checked = checkNestedPermission(first.value); !checked) return std::unexpected(checked.error());
    permissionAnswer = true;
  } else {
    return std::unexpected(Error::UnknownTag);
  }

  if (request.kind != tools::UiRequestKind::AskQuestion) return std::unexpected(Error::UnsupportedUiRequest);
  // Equal counts let the loop below index both lists with the same `i`.
  if (permissionAnswer || answers.size() != request.questions.size()) {
    return std::unexpected(Error::InvalidUiResponse);
  }
  std::vector<std::string> texts;
  texts.reserve(answers.size());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const tools::UiQuestion& question = request.questions[i];
    const std::vector<std::string_view>& values = answers[i];
    if (question.options.empty()) return std::unexpected(Error::InvalidUiResponse);
    // Only the lowest bit of `multi` counts: 1 and 3 mean multi-select, 2 does not.
    if ((question.multi & 1) != 0) {
      if (values.empty() || values.size() > kMultiSelectMaxValues) return std::unexpected(Error::InvalidUiResponse);
      std::string joined;
      // The separator goes before each value but the first, so "a" and "b" become "a, b" and a
      // single value stays as it is.
      for (std::size_t v = 0; v < values.size(); ++v) {
        if (v != 0) joined.append(", ");
        joined.append(values[v]);
      }
      texts.push_back(std::move(joined));
    } else {
      if (values.size() != 1) return std::unexpected(Error::InvalidUiResponse);
      texts.emplace_back(values.front());
    }
  }
  // Written after the last check, so each earlier return leaves the caller's `response` untouched.
  response.tag = tools::kUiAnswers;
  response.answers = std::move(texts);
  return {};
}

// Returns a code only when the answer names this very request, its policy generation and, for a
// session answer, its candidate rule.
std::expected<std::uint8_t, Error> decodePermission(std::string_view text, const PermissionRequestContext& context,
                                                    bool allowSessionOffered) {
  // The length is checked before parsing, so an oversized text costs no parse. Exactly 16384 bytes
  // is still accepted.
  if (text.empty() || text.size() > kPermissionAnswerMaxBytes) return std::unexpected(Error::InvalidResponse);
  auto parsed = json::parse(text);
  if (!parsed) {
    if (parsed.error().code == json::ParseErrorCode::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    return std::unexpected(Error::InvalidResponse);
  }
  const json::Value::Object* members = parsed->asObject();
  if (members == nullptr) return std::unexpected(Error::InvalidResponse);
  std::optional<std::string_view> permission;
  std::optional<std::string_view> requestId;
  std::optional<std::uint64_t> generation;
  std::optional<std::string_view> ruleId;  // none: null or absent
  for (const json::Member& member : *members) {
    // Duplicate members never get here: the parser refuses them.
    if (member.key == "permission") {
      permission = member.value.asString();
      if (!permission) return std::unexpected(Error::InvalidResponse);
    } else if (member.key == "request_id") {
      requestId = member.value.asString();
      if (!requestId) return std::unexpected(Error::InvalidResponse);
    } else if (member.key == "policy_generation") {
      generation = member.value.asUint64();
      if (!generation) return std::unexpected(Error::InvalidResponse);
    } else if (member.key == "rule_id") {
      // Skipping null leaves `ruleId` empty, the same state as an absent member, so the checks
      // below need not tell the two apart.
      if (member.value.isNull()) continue;
      ruleId = member.value.asString();
      if (!ruleId) return std::unexpected(Error::InvalidResponse);
    } else {
      return std::unexpected(Error::InvalidResponse);
    }
  }
  if (!permission || !requestId || !generation) return std::unexpected(Error::InvalidResponse);

  auto id = decodeHex32(*requestId);
  // An answer meant for another request, or given under another policy generation, is refused here
  // even if the rest of it is well formed.
  if (!id || *id != context.requestId || *generation != context.policyGeneration) {
    return std::unexpected(Error::InvalidResponse);
  }
  const std::optional<std::uint8_t> code = responseCodeOfName(*permission);
  if (!code) return std::unexpected(Error::InvalidResponse);
  // Once answers leave here without needing a candidate, but a rule id on one is refused, not
  // ignored.
  if (*code == kDecisionDenyOnce || *code == kDecisionAllowOnce) {
    if (ruleId) return std::unexpected(Error::InvalidResponse);
    return *code;
  }
  // Has to come before the two dereferences below: a request without a candidate cannot take a
  // session answer.
  if (!context.candidate || !ruleId) return std::unexpected(Error::InvalidResponse);
  auto rule = decodeHex32(*ruleId);
  if (!rule || *rule != context.candidate->ruleId) return std::unexpected(Error::InvalidResponse);
  // Only allow_session depends on having been offered; deny_session is accepted for a matching
  // candidate either way.
  if (*code == kDecisionAllowSession && !allowSessionOffered) return std::unexpected(Error::InvalidResponse);
  return *code;
}

}  // namespace

std::expected<Digest32, Error> decodeHex32(std::string_view text) noexcept {
  // Fixing the length first keeps `i / 2` within 0 to 31, the bounds of the digest.
  if (text.size() != 64) return std::unexpected(Error::InvalidHex);
  Digest32 out{};
  for (std::size_t i = 0; i < 64; ++i) {
    const char c = text[i];
    int nibble = 0;
    if (c >= '0' && c <= '9') {
      nibble = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      nibble = c - 'a' + 10;
    } else {
      return std::unexpected(Error::InvalidHex);
    }
    // An even position fills the high half of a byte and an odd one the low half. For "a7", 'a'
    // gives 10 and stores 0xA0, then '7' makes it 0xA7. The OR relies on `out` starting at zero.
    out[i / 2] = static_cast<std::uint8_t>(out[i / 2] | (i % 2 == 0 ? nibble << 4 : nibble));
  }
  return out;
}

std::expected<void, Error> decodeQuestionAnswers(const tools::UiRequest& request, std::string_view text,
                                                 tools::UiResponse& response) {
  // The strings and vectors built inside may throw bad_alloc; catching it here keeps the internal
  // decoder free of memory checks. Other exceptions pass through.
  try {
    return decodeQuestions(request, text, response);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// Lack of memory can surface as a parser code or as a thrown bad_alloc; both reach the caller as
// OutOfMemory, so it is not mistaken for a bad answer.
std::expected<std::uint8_t, Error> decodePermissionAnswer(std::string_view text, const PermissionRequestContext& context,
                                                          bool allowSessionOffered) {
  try {
    return decodePermission(text, context, allowSessionOffered);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::core
