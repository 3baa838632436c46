#include "engine/context/side_judge_documents.h"

#include <array>
#include <cmath>
#include <new>

#include "engine/support/json_escape.h"
#include "engine/support/text.h"
#include "platform/json/parse.h"
#include "platform/json/value.h"

namespace engine::context {
namespace {

constexpr std::size_t kMaxQuestions = 6;
constexpr std::size_t kMaxIdBytes = 64;
constexpr std::size_t kMinOptions = 2;
constexpr std::size_t kMaxOptions = 26;
constexpr double kSumTolerance = 0.01;
// A token of this length or shorter is left alone: a prefix with a few letters after it is
// far more often a word than a credential.
constexpr std::size_t kMaxKeptTokenBytes = 15;

// Credential-token prefixes of model providers, code hosts, chat services and cloud providers.
// The token is the prefix and every non-boundary byte after it, so a longer prefix sharing a
// shorter one's start (sk-ant- after sk-) finds the same token; the order only decides which
// of them is tried first.
constexpr std::array<std::string_view, 15> kTokenPrefixes = {
    "sk-ant-", "sk-proj-", "sk-",    "ghp_",  "gho_",  "ghu_", "ghs_", "ghr_",
    "github_pat_", "glpat-", "xoxb-", "xoxp-", "AKIA", "ASIA", "AIza",
};

bool isIdByte(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool validId(std::string_view id) noexcept {
  if (id.empty() || id.size() > kMaxIdBytes) return false;
  if (id[0] < 'a' || id[0] > 'z') return false;
  for (const char c : id) {
    if (!isIdByte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool validText(std::string_view text) noexcept {
  if (text.size() > kMaxSystemOneTextBytes) return false;
  return text.find_first_not_of(" \t\r\n") != std::string_view::npos;
}

bool validQuestion(const SystemOneQuestion& q) noexcept {
  if (!validText(q.description)) return false;
  if (q.kind == SystemOneQuestionKind::Boolean) {
    return validText(q.trueCriterion) && validText(q.falseCriterion);
  }
  if (q.options.size() < kMinOptions || q.options.size() > kMaxOptions) return false;
  for (std::size_t i = 0; i < q.options.size(); ++i) {
    const SystemOneOption& option = q.options[i];
    if (!validId(option.label) || !validText(option.criterion)) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (q.options[j].label == option.label) return false;
    }
  }
  return true;
}

// One probability: a JSON number (integer, float, or an integer too wide for 64 bits, read as a
// float), finite and within [0, 1].
std::expected<double, Error> readProbability(const platform::json::Value* value) {
  const platform::json::Number* number = value != nullptr ? value->asNumber() : nullptr;
  if (number == nullptr) return std::unexpected(Error::ProbabilityInvalid);
  const double p = number->asDouble();
  if (!std::isfinite(p) || p < 0.0 || p > 1.0) return std::unexpected(Error::ProbabilityInvalid);
  return p;
}

std::expected<SystemOneAnswer, Error> readAnswer(const SystemOneQuestion& q,
                                                 const platform::json::Value& answers) {
  const platform::json::Value* answer = answers.find(q.id);
  if (answer == nullptr) return std::unexpected(Error::AnswerMissing);
  if (!answer->isObject()) return std::unexpected(Error::MalformedResponse);
  const platform::json::Value* probabilities = answer->find("probabilities");
  if (probabilities == nullptr) return std::unexpected(Error::AnswerMissing);
  if (!probabilities->isObject()) return std::unexpected(Error::MalformedResponse);

  // The parser refuses repeated keys, so a matching count with every wanted key present means
  // exactly the wanted keys.
  std::vector<const platform::json::Value*> values;
  if (q.kind == SystemOneQuestionKind::Boolean) {
    values = {probabilities->find("true"), probabilities->find("false")};
  } else {
    for (const SystemOneOption& option : q.options) values.push_back(probabilities->find(option.label));
  }
  if (probabilities->size() != values.size()) return std::unexpected(Error::AnswerTypeMismatch);
  for (const platform::json::Value* v : values) {
    if (v == nullptr) return std::unexpected(Error::AnswerTypeMismatch);
  }

  SystemOneAnswer out;
  double sum = 0.0;
  for (const platform::json::Value* v : values) {
    auto p = readProbability(v);
    if (!p) return std::unexpected(p.error());
    sum += *p;
    out.probabilities.push_back(*p);
  }
  if (std::fabs(sum - 1.0) > kSumTolerance) return std::unexpected(Error::ProbabilityInvalid);
  if (q.kind == SystemOneQuestionKind::Boolean) out.probabilities.resize(1);  // P("true")
  return out;
}

}  // namespace

std::expected<void, Error> validateSystemOneQuestionSet(std::string_view state,
                                                        std::span<const SystemOneQuestion> questions) {
  if (questions.empty() || questions.size() > kMaxQuestions) return std::unexpected(Error::InvalidRequest);
  for (std::size_t i = 0; i < questions.size(); ++i) {
    const SystemOneQuestion& q = questions[i];
    if (!validId(q.id)) return std::unexpected(Error::InvalidRequest);
    for (std::size_t j = 0; j < i; ++j) {
      if (questions[j].id == q.id) return std::unexpected(Error::InvalidRequest);
    }
    if (!validQuestion(q)) return std::unexpected(Error::InvalidRequest);
  }
  if (state.empty() || state.size() > kMaxSystemOneStateBytes) return std::unexpected(Error::InvalidRequest);
  return {};
}

void writeSystemOneQuestionSet(std::string& out, std::string_view state,
                               std::span<const SystemOneQuestion> questions) {
  using support::appendJsonString;
  out += "{\"state\":";
  appendJsonString(out, state);
  out += ",\"questions\":{";
  for (std::size_t i = 0; i < questions.size(); ++i) {
    const SystemOneQuestion& q = questions[i];
    if (i > 0) out += ',';
    // Ids and labels need no escaping: their alphabet is letters, digits and '_'.
    out += '"';
    out += q.id;
    out += q.kind == SystemOneQuestionKind::Boolean ? "\":{\"type\":\"boolean\",\"description\":"
                                                    : "\":{\"type\":\"enum\",\"description\":";
    appendJsonString(out, q.description);
    out += ",\"criteria\":{";
    if (q.kind == SystemOneQuestionKind::Boolean) {
      out += "\"true\":";
      appendJsonString(out, q.trueCriterion);
      out += ",\"false\":";
      appendJsonString(out, q.falseCriterion);
    } else {
      for (std::size_t k = 0; k < q.options.size(); ++k) {
        if (k > 0) out += ',';
        out += '"';
        out += q.options[k].label;
        out += "\":";
        appendJsonString(out, q.options[k].criterion);
      }
    }
    out += "}}";
  }
  out += "}}";
}

std::expected<SystemOneResult, Error> parseSystemOneAnswer(std::span<const SystemOneQuestion> questions,
                                                           std::string_view body) {
  try {
    auto parsed = platform::json::parse(body);
    if (!parsed) {
      return std::unexpected(parsed.error().code == platform::json::ParseErrorCode::OutOfMemory
                                 ? Error::OutOfMemory
                                 : Error::MalformedResponse);
    }
    const platform::json::Value& root = *parsed;
    if (!root.isObject()) return std::unexpected(Error::MalformedResponse);
    if (root.find("error") != nullptr) return std::unexpected(Error::ServiceRejected);
    if (const platform::json::Value* partial = root.find("partial_errors");
        partial != nullptr && !(partial->isObject() && partial->size() == 0)) {
      return std::unexpected(Error::ServiceRejected);
    }
    const platform::json::Value* answers = root.find("answers");
    if (answers == nullptr || !answers->isObject()) return std::unexpected(Error::MalformedResponse);

    SystemOneResult result;
    const platform::json::Value* model = root.find("model");
    const auto modelText = model != nullptr ? model->asString() : std::nullopt;
    result.model = modelText && !modelText->empty() ? std::string(*modelText) : std::string("unknown");
    if (const platform::json::Value* usage = root.find("usage"); usage != nullptr && usage->isObject()) {
      const platform::json::Value* tariff = usage->find("tariff");
      if (auto text = tariff != nullptr ? tariff->asString() : std::nullopt) result.tariff = *text;
    }
    for (const SystemOneQuestion& q : questions) {
      auto answer = readAnswer(q, *answers);
      if (!answer) return std::unexpected(answer.error());
      result.answers.push_back(std::move(*answer));
    }
    return result;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

bool isRedactionBoundary(unsigned char c) noexcept {
  switch (c) {
    case '\t': case '\n': case '\r': case ' ': case '"': case '\'': case '(': case ')':
    case ',': case ':': case ';': case '<': case '=': case '>': case '[': case ']':
    case '`': case '{': case '}':
      return true;
    default:
      return false;
  }
}

std::span<const std::string_view> systemOneTokenPrefixes() noexcept { return kTokenPrefixes; }

void redactSecretsInText(std::string& out, std::string_view text, std::string_view home) {
  text = support::truncateUtf8(text, kSystemOneRedactionCap);
  const auto tokenEnd = [text](std::size_t from) {
    while (from < text.size() && !isRedactionBoundary(static_cast<unsigned char>(text[from]))) ++from;
    return from;
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (home.size() >= 2 && text.substr(pos).starts_with(home)) {
      out += '~';
      pos += home.size();
      continue;
    }
    if (pos == 0 || isRedactionBoundary(static_cast<unsigned char>(text[pos - 1]))) {
      bool redacted = false;
      for (const std::string_view prefix : kTokenPrefixes) {
        if (!text.substr(pos).starts_with(prefix)) continue;
        const std::size_t end = tokenEnd(pos + prefix.size());
        if (end - pos > kMaxKeptTokenBytes) {
          out += "[redacted]";
          pos = end;
          redacted = true;
          break;
        }
      }
      if (redacted) continue;
    }
    out += text[pos];
    ++pos;
  }
}

}  // namespace engine::context
