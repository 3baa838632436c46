#include "engine/tools/interaction/ask_user_question.h"

#include <new>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "engine/support/json_escape.h"
#include "engine/tools/core/tool_context.h"
#include "platform/json/parse.h"

namespace engine::tools {
namespace {

namespace json = platform::json;

Error parseFault(json::ParseErrorCode code) noexcept {
  switch (code) {
    case json::ParseErrorCode::InvalidEscape: return Error::InvalidEscape;
    case json::ParseErrorCode::InvalidUtf8: return Error::InvalidUtf8;
    case json::ParseErrorCode::OutOfMemory: return Error::OutOfMemory;
    default: return Error::InvalidJson;
  }
}

std::string textOrEmpty(const json::Value& object, std::string_view key) {
  const json::Value* member = object.find(key);
  if (member == nullptr) return {};
  return std::string(member->asString().value_or(std::string_view()));
}

// One question record, or none when the question breaks a rule.
std::optional<UiQuestion> questionRecord(const json::Value& item) {
  if (!item.isObject()) return std::nullopt;
  const json::Value* question = item.find("question");
  if (question == nullptr || !question->isString()) return std::nullopt;
  const json::Value* options = item.find("options");
  if (options == nullptr || !options->isArray()) return std::nullopt;
  const auto& list = *options->asArray();
  if (list.size() < 2 || list.size() > 4) return std::nullopt;

  UiQuestion record;
  record.question = std::string(*question->asString());
  record.header = textOrEmpty(item, "header");
  const json::Value* multi = item.find("multiSelect");
  record.multi = (multi != nullptr && multi->asBool() == true) ? 1 : 0;
  for (const json::Value& option : list) {
    if (!option.isObject()) return std::nullopt;
    const json::Value* label = option.find("label");
    if (label == nullptr || !label->isString()) return std::nullopt;
    record.options.push_back(UiOption{.label = std::string(*label->asString()),
                                      .description = textOrEmpty(option, "description"),
                                      .preview = textOrEmpty(option, "preview")});
  }
  return record;
}

std::string answersResult(const std::vector<std::string>& answers) {
  std::string text = "{\"answers\":[";
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (i != 0) text += ',';
    support::appendJsonString(text, answers[i]);
  }
  text += "]}";
  return text;
}

std::expected<std::string, Error> ask(ToolContext& context, std::string_view input) {
  auto parsed = json::parse(input);
  if (!parsed) return std::unexpected(parseFault(parsed.error().code));
  if (!parsed->isObject()) return std::unexpected(Error::InvalidArgs);
  const json::Value* questions = parsed->find("questions");
  if (questions == nullptr) return std::unexpected(Error::MissingQuestions);
  if (!questions->isArray()) return std::unexpected(Error::InvalidArgs);
  const auto& items = *questions->asArray();
  if (items.empty() || items.size() > kMaxUserQuestions) {
    if (context.errorDetail != nullptr) {
      *context.errorDetail = fmt::format(
          "AskUserQuestion accepts 1-{} questions but got {}. Use multiSelect to let the user "
          "pick several options in one question, merge related items, or split into separate "
          "tool calls.",
          kMaxUserQuestions, items.size());
    }
    return std::unexpected(Error::TooManyQuestions);
  }
  if (!context.uiRequest) return std::unexpected(Error::NotATty);

  UiRequest request;
  request.kind = UiRequestKind::AskQuestion;
  for (const json::Value& item : items) {
    auto record = questionRecord(item);
    if (!record) return std::unexpected(Error::InvalidArgs);  // before the host is asked
    request.questions.push_back(std::move(*record));
  }

  UiResponse response;
  const UiResult result = context.uiRequest(context.sessionId, request, response);
  if (result.error != 0) {
    const auto error = static_cast<Error>(result.error);
    return std::unexpected(error == Error::UiCancelled ? Error::InputAborted : error);
  }
  if (result.outcome == kUiPendingWithUser) return std::unexpected(Error::UiPending);
  if (result.outcome != kUiAnswered || response.tag != kUiAnswers) {
    return std::unexpected(Error::NotATty);
  }
  for (const std::string& answer : response.answers) {
    if (answer == kFreeResponseMarker) return std::string(kFreeResponseResult);
  }
  return answersResult(response.answers);
}

}  // namespace

std::expected<std::string, Error> askUserQuestionTool(ToolContext& context,
                                                      std::string_view input) {
  try {
    return ask(context, input);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::tools
