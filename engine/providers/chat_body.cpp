/*
 * Builds the JSON body of a chat-completions request by appending to one string from front to
 * back. prepareOpenAiRequest merges the client's settings with the call's arguments,
 * writeOpenAiBody picks the wire format, and chatBody writes the members in order, handing each
 * transcript message to ChatMessageWriter. A message that cannot be expressed throws BodyFailure,
 * which internal::runBodyWriter turns into the Error that the public functions return. Fields that
 * differ between dialects go through function pointers of the DialectTable, and a null pointer
 * leaves that field out.
 */
#include "engine/providers/chat_body.h"

#include "engine/providers/gemini_body.h"
#include "engine/providers/image_result.h"
#include "engine/providers/internal/body_writing.h"
#include "engine/providers/responses_body.h"
#include "engine/support/json_escape.h"

namespace engine::providers {
namespace {

using internal::BodyFailure;
using support::appendJsonString;

// The block kinds that decide a message's JSON shape. They are gathered before anything is
// written, because the shape depends on blocks that may come late in the list.
struct Survey {
  bool image = false;
  bool toolResult = false;
  bool toolUse = false;
};

Survey surveyOf(const RequestMessage& m) noexcept {
  Survey s;
  for (const RequestBlock& b : m.blocks) {
    s.image = s.image || b.kind == RequestKind::Image;
    s.toolResult = s.toolResult || b.kind == RequestKind::ToolResult;
    s.toolUse = s.toolUse || b.kind == RequestKind::ToolUse;
  }
  return s;
}

// The texts of a message's text blocks joined with nothing between them.
std::string joinedText(const RequestMessage& m) {
  std::string t;
  for (const RequestBlock& b : m.blocks) {
    // Thinking and reasoning blocks are passed over: text "ab", a thinking block and text "cd"
    // give "abcd".
    if (b.kind == RequestKind::Text) t += b.text();
  }
  return t;
}

// Keeps references only, so the body, table, traits and accounting must outlive the writer.
class ChatMessageWriter {
 public:
  ChatMessageWriter(std::string& body, const DialectTable& table, const ModelTraits& traits,
                    ImageAccounting& accounting)
      : body_(body), table_(table), traits_(traits), accounting_(accounting) {}

  // One tool result sets the shape of the whole message, and tool calls beside it are then not
  // written. The image check comes before the first append, so a refused message leaves the body
  // as it was.
  void write(const RequestMessage& m) {
    const Survey s = surveyOf(m);
    if (s.toolResult) {
      if (s.image) throw BodyFailure{Error::ImageWithToolResultUnsupported};
      writeToolResults(m);
    } else {
      writeOrdinary(m, s);
    }
  }

 private:
  // False means the image was not taken: the model has no image input, the dialect has no image
  // writer, or that writer declined. Callers must then discard what may have been appended to
  // `out`.
  bool writeImage(const ImageData& image, std::string& out) {
    if (!traits_.imageInput || table_.writeImageBlock == nullptr) return false;
    return table_.writeImageBlock(table_.context, traits_, image, out).handled;
  }

  // Tool messages go straight to the body while image parts collect in `pending`, because the tool
  // messages must stay together and carry only a string here. The images and the message's text
  // follow in a single user message.
  void writeToolResults(const RequestMessage& m) {
    std::string pending;
    bool first = true;
    for (const RequestBlock& b : m.blocks) {
      if (b.kind != RequestKind::ToolResult) continue;
      // The flag follows written results, not blocks, so a text block ahead of the first result
      // causes no stray comma.
      if (!first) body_ += ',';
      first = false;
      body_ += "{\"role\":\"tool\",\"tool_call_id\":";
      appendJsonString(body_, b.toolUseId());
      body_ += ",\"content\":";
      if (const auto image = recogniseImageResult(b.content())) {
        // Counted as seen even if the image is omitted below.
        ++accounting_.imagesSeen;
        writeImageResult(b.toolUseId(), ImageData{image->mediaType, image->data}, pending);
      } else {
        appendJsonString(body_, b.content());
      }
      body_ += '}';
    }
    const std::string text = joinedText(m);
    // The leading comma needs no check: write() comes here only when there is a tool result, so a
    // tool message already precedes it.
    if (!pending.empty()) {
      body_ += ",{\"role\":\"user\",\"content\":[";
      body_ += pending;
      // Text becomes the last part of the image message, so text blocks "t1" and "t2" around the
      // results end up as one part "t1t2".
      if (!text.empty()) {
        body_ += ",{\"type\":\"text\",\"text\":";
        appendJsonString(body_, text);
        body_ += '}';
      }
      body_ += "]}";
    } else if (!text.empty()) {
      body_ += ",{\"role\":\"user\",\"content\":";
      appendJsonString(body_, text);
      body_ += '}';
    }
  }

  // Writes the tool message's content string to the body in either case, and adds to `pending`
  // only when the image is accepted.
  void writeImageResult(std::string_view toolUseId, const ImageData& image, std::string& pending) {
    // Marks the end of the complete parts. If the image is refused, the resize below removes the
    // comma, the label and any partial image, so `pending` is empty again when no image was
    // accepted and no user message is opened for it.
    const std::size_t mark = pending.size();
    if (!pending.empty()) pending += ',';
    pending += "{\"type\":\"text\",\"text\":";
    // The user message has no tool_call_id, so this label is what ties each image to its call.
    std::string label = "Image result of tool call ";
    label += toolUseId;
    label += ':';
    appendJsonString(pending, label);
    pending += "},";
    if (writeImage(image, pending)) {
      // Written only after the image is in `pending`, so the notice never announces an image that
      // was not attached.
      std::string notice = "[image (";
      notice += image.mediaType;
      notice += ") attached in the following user message]";
      appendJsonString(body_, notice);
      return;
    }
    pending.resize(mark);
    internal::noteImageOmitted(accounting_, toolUseId, image.mediaType, body_);
  }

  void writeOrdinary(const RequestMessage& m, const Survey& s) {
    body_ += m.isAssistant() ? "{\"role\":\"assistant\",\"content\":" : "{\"role\":\"user\",\"content\":";
    // Parts are used only when there is an image; otherwise the content is a plain string, and ""
    // when the message has no text, as with an assistant turn of calls alone.
    if (s.image) {
      body_ += '[';
      internal::appendTextAndImageParts(body_, m, "{\"type\":\"text\",\"text\":",
                                        [this](std::string& out, const ImageData& image) {
                                          // A message image has no notice to stand in for it, so
                                          // the whole body fails.
                                          if (!writeImage(image, out)) {
                                            throw BodyFailure{Error::ImageInputUnsupported};
                                          }
                                        });
      body_ += ']';
    } else {
      appendJsonString(body_, joinedText(m));
    }
    if (s.toolUse) {
      body_ += ",\"tool_calls\":[";
      bool first = true;
      for (const RequestBlock& b : m.blocks) {
        if (b.kind != RequestKind::ToolUse) continue;
        if (!first) body_ += ',';
        first = false;
        body_ += "{\"id\":";
        appendJsonString(body_, b.id());
        body_ += ",\"type\":\"function\",\"function\":{\"name\":";
        appendJsonString(body_, b.name());
        body_ += ",\"arguments\":";
        // The arguments are JSON text inside a JSON string, so the input is escaped as a whole:
        // {"a":1} is written as "{\"a\":1}".
        appendJsonString(body_, b.input());
        body_ += "}}";
      }
      body_ += ']';
    }
    body_ += '}';
  }

  std::string& body_;
  const DialectTable& table_;
  const ModelTraits& traits_;
  ImageAccounting& accounting_;
};

std::string chatBody(std::string_view model, std::span<const RequestMessage> messages,
                     std::optional<std::string_view> system,
                     std::optional<std::span<const ToolDefinition>> tools, const SamplingOptions& options,
                     ReasoningEffortSetting effort, const DialectTable& table, ImageAccounting& accounting) {
  const ModelTraits traits = effectiveTraits(table, WireFamily::OpenAi, model);
  // An absent list and an empty one are treated alike from here on, and neither writes a "tools"
  // key.
  const std::span<const ToolDefinition> toolList = tools ? *tools : std::span<const ToolDefinition>{};
  const ToolRoute route = summarizeToolRoute(toolList);

  std::string body;
  body.reserve(internal::estimatedBodyBytes(messages, system.value_or(std::string_view{}), toolList));
  body += "{\"model\":";
  appendJsonString(body, model);
  // "model" is written without a trailing comma, so every optional member after it has to bring
  // its own leading comma.
  if (table.writeReasoningFields != nullptr) {
    table.writeReasoningFields(table.context, traits, effort, body);
  }
  internal::appendSamplingMembers(body, options);
  body += ",\"stream\":true,\"stream_options\":{\"include_usage\":true},\"messages\":[";

  std::string systemText =
      internal::dialectSystemText(table, traits, effort, route, system.value_or(std::string_view{}));
  // Tests the dialect's resulting text rather than the caller's, so an empty result writes no
  // system message.
  if (!systemText.empty()) {
    body += "{\"role\":\"system\",\"content\":";
    appendJsonString(body, systemText);
    body += '}';
    // The loop below puts commas only between transcript messages, so the one after the system
    // message is written here, and only if a message follows.
    if (!messages.empty()) body += ',';
  }
  // Releases the text's memory before the transcript is written; clear() would keep the buffer.
  std::string().swap(systemText);

  ChatMessageWriter writer(body, table, traits, accounting);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) body += ',';
    writer.write(messages[i]);
  }
  body += ']';

  if (!toolList.empty()) {
    body += ",\"tools\":[";
    internal::appendToolDefinitions(body, toolList, "{\"type\":\"function\",\"function\":{\"name\":",
                                    "}}");
    body += ']';
  }

  const ToolChoiceRequest choice =
      internal::dialectToolChoice(table, traits, route, messages, options.toolChoice());
  if (choice.present && table.writeToolChoice != nullptr) {
    (void)table.writeToolChoice(table.context, traits, choice, body);
  }
  if (options.responseFormatPresent && table.writeResponseFormat != nullptr) {
    const ResponseFormatRequest format{options.responseSchema, options.responseFormatKind, true};
    (void)table.writeResponseFormat(table.context, traits, format, body);
  }
  // Tests presence, not length, so an empty key still reaches the dialect.
  if (options.promptCacheKey && table.writePromptCacheKey != nullptr) {
    table.writePromptCacheKey(table.context, traits, options.promptCacheKey, body);
  }
  if (options.parallelToolCalls.present && table.writeParallelToolCalls != nullptr) {
    table.writeParallelToolCalls(table.context, traits, options.parallelToolCalls, body);
  }
  body += '}';
  // Asks for the unused part of the reserved estimate to be given back.
  body.shrink_to_fit();
  return body;
}

}  // namespace

// The result holds string views into the client's and the call's texts, so those must outlive it.
PreparedOpenAiRequest prepareOpenAiRequest(const OpenAiClientSettings& client,
                                           const OpenAiRequestInput& input) {
  PreparedOpenAiRequest p;
  p.model = input.model.value_or(client.model);
  p.options = client.sampling;
  // Overwritten even when the call has no tool choice, so one stored in the client's sampling
  // options never takes effect.
  p.options.toolChoiceType = input.toolChoice.type;
  p.options.toolChoiceName = input.toolChoice.name;
  p.options.toolChoicePresent = input.toolChoice.present;
  // With High on the client and Low set in its sampling options, the request uses Low.
  p.effort = p.options.reasoningEffort.set ? p.options.reasoningEffort : client.reasoningEffort;
  // Looked up by the final model id, so a call that overrides the model also gets that model's
  // dialect.
  p.table = lookupDialect(client.dialectLookup, WireFamily::OpenAi, p.model);
  return p;
}

std::expected<std::string, Error> writeOpenAiBody(const OpenAiClientSettings& client,
                                                  const OpenAiRequestInput& input,
                                                  const PreparedOpenAiRequest& prepared,
                                                  ImageAccounting& accounting) {
  if (client.responses) {
    // writeResponsesBody has no effort parameter, so the effective effort travels in a copy of the
    // options; the chat writer takes it separately.
    SamplingOptions options = prepared.options;
    options.reasoningEffort = prepared.effort;
    return writeResponsesBody(prepared.model, input.messages, input.system, input.tools, options,
                              prepared.table, accounting);
  }
  return writeChatBody(prepared.model, input.messages, input.system, input.tools, prepared.options,
                       prepared.effort, prepared.table, accounting);
}

std::expected<std::string, Error> writeChatBody(std::string_view model,
                                                std::span<const RequestMessage> messages,
                                                std::optional<std::string_view> system,
                                                std::optional<std::span<const ToolDefinition>> tools,
                                                const SamplingOptions& options,
                                                ReasoningEffortSetting effort, const DialectTable& table,
                                                ImageAccounting& accounting) {
  return internal::runBodyWriter(
      [&] { return chatBody(model, messages, system, tools, options, effort, table, accounting); });
}

std::expected<void, Error> writeChatMessage(std::string& body, const RequestMessage& message,
                                            const DialectTable& table, const ModelTraits& traits,
                                            ImageAccounting& accounting) {
  // The writer keeps no state between messages, so a fresh one per call gives the same text as one
  // writer for the whole transcript.
  return internal::runBodyWriter(
      [&] { ChatMessageWriter(body, table, traits, accounting).write(message); });
}

}  // namespace engine::providers
