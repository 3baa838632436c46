/*
 * Writes the JSON request body by appending to a single string in a fixed key order. responsesBody
 * works out the model traits and tool route, then sends every message through one InputWriter,
 * which turns its blocks into input items. Image refusals are thrown from deep inside that walk,
 * and writeResponsesBody runs the whole job through runBodyWriter to hand them back as an Error.
 * Optional keys are left out, not sent empty.
 */
#include "engine/providers/responses_body.h"

#include "engine/providers/gemini_body.h"
#include "engine/providers/image_result.h"
#include "engine/providers/internal/body_writing.h"
#include "engine/support/json_escape.h"

namespace engine::providers {
namespace {

using internal::BodyFailure;
using support::appendJsonString;

// The effort word of this API; empty for the efforts that send no reasoning field.
std::string_view effortWord(ReasoningEffort e) noexcept {
  // Xhigh shares the word "high", so both efforts give the same body. None and Minimal end in the
  // default branch.
  switch (e) {
    case ReasoningEffort::Low:
      return "low";
    case ReasoningEffort::Medium:
      return "medium";
    case ReasoningEffort::High:
    case ReasoningEffort::Xhigh:
      return "high";
    default:
      return {};
  }
}

// Adds the quotes around the URL, so image/gif with data R0lG becomes "data:image/gif;base64,R0lG"
// as a JSON string.
void appendDataUrlString(std::string& body, const ImageData& image) {
  body += '"';
  writeDataUrl(image, body);
  body += '"';
}

// Appends items to an "input" array that the caller has opened and will close. It keeps references
// to the body, traits and accounting, which must outlive it, and one instance has to serve the
// whole array because the comma state runs across messages.
class InputWriter {
 public:
  InputWriter(std::string& body, std::string_view model, const ModelTraits& traits,
              ImageAccounting& accounting)
      : body_(body), model_(model), traits_(traits), accounting_(accounting) {}

  // A message can give no item or several, in a fixed order: its reasoning items, one message
  // item, then calls and results in block order. An assistant message with a matching reasoning
  // item, some text and two tool calls gives 1 + 1 + 2 = 4 items.
  void write(const RequestMessage& m) {
    for (const RequestBlock& b : m.blocks) {
      // The model id has to match exactly; an item from another model is dropped without an error.
      // A matching item is appended raw, so it must already be complete JSON.
      if (b.kind == RequestKind::ReasoningItem && b.modelId() == model_) {
        separate();
        body_ += b.item();
      }
    }
    writeMessageItem(m);
    for (const RequestBlock& b : m.blocks) {
      if (b.kind == RequestKind::ToolUse) {
        separate();
        body_ += "{\"type\":\"function_call\",\"call_id\":";
        appendJsonString(body_, b.id());
        body_ += ",\"name\":";
        appendJsonString(body_, b.name());
        body_ += ",\"arguments\":";
        // This field is a string that contains JSON, so the input is escaped and quoted: {} is
        // sent as "{}".
        appendJsonString(body_, b.input());
        body_ += '}';
      } else if (b.kind == RequestKind::ToolResult) {
        separate();
        body_ += "{\"type\":\"function_call_output\",\"call_id\":";
        appendJsonString(body_, b.toolUseId());
        body_ += ",\"output\":";
        // Only the content is sent; the is_error bit does not appear in the item.
        writeOutput(b);
        body_ += '}';
      }
    }
  }

 private:
  // Call this only once an item is certain to follow, since it writes the comma straight away.
  // That is why writeMessageItem does its checks and its empty-text return first.
  void separate() {
    if (!first_) body_ += ',';
    first_ = false;
  }

  // One pass over the blocks decides the form: a parts array if there is an image, one joined
  // string if there is only text, and nothing if the text is empty.
  void writeMessageItem(const RequestMessage& m) {
    std::size_t textBytes = 0;
    bool image = false;
    bool toolResult = false;
    for (const RequestBlock& b : m.blocks) {
      if (b.kind == RequestKind::Text) textBytes += b.text().size();
      image = image || b.kind == RequestKind::Image;
      toolResult = toolResult || b.kind == RequestKind::ToolResult;
    }
    const std::string_view role = m.isAssistant() ? "{\"role\":\"assistant\",\"content\":"
                                                  : "{\"role\":\"user\",\"content\":";
    if (image) {
      // The mix of image and tool result is tested first, so it gives this error even for a model
      // that takes no images.
      if (toolResult) throw BodyFailure{Error::ImageWithToolResultUnsupported};
      if (!traits_.imageInput) throw BodyFailure{Error::ImageInputUnsupported};
      separate();
      body_ += role;
      body_ += '[';
      internal::appendTextAndImageParts(body_, m, "{\"type\":\"input_text\",\"text\":",
                                        [](std::string& out, const ImageData& part) {
                                          out += "{\"type\":\"input_image\",\"image_url\":";
                                          appendDataUrlString(out, part);
                                          out += '}';
                                        });
      body_ += "]}";
      return;
    }
    // Two empty text blocks add up to 0 bytes and write no message, so a message holding only tool
    // calls or results leaves just those items.
    if (textBytes == 0) return;
    separate();
    body_ += role;
    // Texts are joined with nothing between them: "ab" and "cd" become "abcd". The sum from the
    // first pass is the exact size to reserve.
    std::string text;
    text.reserve(textBytes);
    for (const RequestBlock& b : m.blocks) {
      if (b.kind == RequestKind::Text) text += b.text();
    }
    appendJsonString(body_, text);
    body_ += '}';
  }

  // Must write exactly one JSON value, because the caller has already written the "output" key.
  void writeOutput(const RequestBlock& b) {
    const auto image = recogniseImageResult(b.content());
    if (!image) {
      appendJsonString(body_, b.content());
      return;
    }
    // Counted whether the image is then sent or left out.
    ++accounting_.imagesSeen;
    if (traits_.imageInput) {
      body_ += "[{\"type\":\"input_image\",\"image_url\":";
      appendDataUrlString(body_, ImageData{image->mediaType, image->data});
      body_ += "}]";
      return;
    }
    // Unlike an image block in a message, which fails the request, an image result the model
    // cannot take is replaced by a notice and its tool_use id is recorded.
    internal::noteImageOmitted(accounting_, b.toolUseId(), image->mediaType, body_);
  }

  std::string& body_;
  std::string_view model_;
  const ModelTraits& traits_;
  ImageAccounting& accounting_;
  // True until the first item of the whole array, not of each message.
  bool first_ = true;
};

// "any" and "required" both become "required", as does "tool" without a name. An unknown type
// writes no key.
void writeToolChoice(const SamplingOptions& options, std::string& body) {
  if (!options.toolChoicePresent) return;
  const std::string_view type = options.toolChoiceType;
  if (type == "auto") {
    body += ",\"tool_choice\":\"auto\"";
  } else if (type == "none") {
    body += ",\"tool_choice\":\"none\"";
  } else if (type == "any" || type == "required") {
    body += ",\"tool_choice\":\"required\"";
  } else if (type == "tool") {
    if (options.toolChoiceName.empty()) {
      body += ",\"tool_choice\":\"required\"";
    } else {
      body += ",\"tool_choice\":{\"type\":\"function\",\"name\":";
      appendJsonString(body, options.toolChoiceName);
      body += '}';
    }
  }
}

void writeResponseFormat(const SamplingOptions& options, std::string& body) {
  if (!options.responseFormatPresent || options.responseFormatKind == ResponseFormatKind::None) return;
  // A schema kind that comes without a schema falls back to the plain json_object format. A schema
  // that is present is appended raw, so it must be valid JSON.
  if (options.responseFormatKind == ResponseFormatKind::JsonSchema && options.responseSchema) {
    body += ",\"text\":{\"format\":{\"type\":\"json_schema\",\"name\":\"response\",\"schema\":";
    body += *options.responseSchema;
    body += "}}";
  } else {
    body += ",\"text\":{\"format\":{\"type\":\"json_object\"}}";
  }
}

// Can throw from the input walk, so it is called only through writeResponsesBody.
std::string responsesBody(std::string_view model, std::span<const RequestMessage> messages,
                          std::optional<std::string_view> system,
                          std::optional<std::span<const ToolDefinition>> tools,
                          const SamplingOptions& options, const DialectTable& table,
                          ImageAccounting& accounting) {
  const ModelTraits traits = effectiveTraits(table, WireFamily::OpenAi, model);
  // No tool list and an empty one are treated alike: neither writes a "tools" key.
  const std::span<const ToolDefinition> toolList = tools ? *tools : std::span<const ToolDefinition>{};
  const ToolRoute route = summarizeToolRoute(toolList);

  std::string body;
  body.reserve(internal::estimatedBodyBytes(messages, system.value_or(std::string_view{}), toolList));
  body += "{\"model\":";
  appendJsonString(body, model);
  if (options.reasoningEffort.set) {
    const std::string_view word = effortWord(options.reasoningEffort.effort);
    if (!word.empty()) {
      body += ",\"reasoning\":{\"effort\":";
      appendJsonString(body, word);
      body += '}';
    }
  }
  internal::appendSamplingMembers(body, options);
  body += ",\"stream\":true,\"store\":false";

  // The dialect may add text of its own, so instructions can exist even when the caller gives no
  // system text.
  std::string instructions = internal::dialectSystemText(table, traits, options.reasoningEffort, route,
                                                         system.value_or(std::string_view{}));
  if (!instructions.empty()) {
    body += ",\"instructions\":";
    appendJsonString(body, instructions);
  }
  // Swapping with an empty string gives the buffer back before the input is written; clear() may
  // keep the memory.
  std::string().swap(instructions);

  body += ",\"input\":[";
  InputWriter input(body, model, traits, accounting);
  for (const RequestMessage& m : messages) input.write(m);
  body += ']';

  if (!toolList.empty()) {
    body += ",\"tools\":[";
    internal::appendToolDefinitions(body, toolList, "{\"type\":\"function\",\"name\":",
                                    ",\"strict\":false}");
    body += ']';
  }
  // Does not depend on the tool list: a choice is written even if no tools were sent.
  writeToolChoice(options, body);
  writeResponseFormat(options, body);
  if (options.promptCacheKey) {
    body += ",\"prompt_cache_key\":";
    appendJsonString(body, *options.promptCacheKey);
  }
  // An absent setting writes no key, which differs from an explicit false.
  if (options.parallelToolCalls.present) {
    body += options.parallelToolCalls.value ? ",\"parallel_tool_calls\":true"
                                            : ",\"parallel_tool_calls\":false";
  }
  body += '}';
  body.shrink_to_fit();
  return body;
}

}  // namespace

std::expected<std::string, Error> writeResponsesBody(std::string_view model,
                                                     std::span<const RequestMessage> messages,
                                                     std::optional<std::string_view> system,
                                                     std::optional<std::span<const ToolDefinition>> tools,
                                                     const SamplingOptions& options,
                                                     const DialectTable& table,
                                                     ImageAccounting& accounting) {
  // A failed write returns no partial body, but the accounting may already hold images counted
  // before the failure.
  return internal::runBodyWriter(
      [&] { return responsesBody(model, messages, system, tools, options, table, accounting); });
}

}  // namespace engine::providers
