/*
 * Builds the JSON request body for the Gemini family by appending text fragments to one string.
 * writeGeminiBody runs writeBody, which looks up cached content, resolves the dialect and its
 * traits, writes the members in a fixed order and hands each message to a ContentWriter;
 * writeGeminiContent uses the same writer for a single message. Commas are placed by hand, so each
 * fragment relies on what was written before it. Refusals are thrown as BodyFailure inside the
 * writer and reach the caller as an error value through runBodyWriter.
 */
#include "engine/providers/gemini_body.h"

#include <charconv>
#include <cmath>

#include "engine/providers/image_result.h"
#include "engine/providers/internal/body_writing.h"
#include "engine/support/clock.h"
#include "engine/support/fnv1a.h"
#include "engine/support/json_escape.h"

namespace engine::providers {
namespace {

using internal::BodyFailure;
using support::appendJsonString;

bool holdsKind(const RequestMessage& m, RequestKind kind) noexcept {
  for (const RequestBlock& b : m.blocks) {
    if (b.kind == kind) return true;
  }
  return false;
}

// The name a function response is sent under: the name of the matching call in the nearest
// assistant message before the result, else the tool_use id itself.
std::string_view functionNameOf(std::span<const RequestMessage> messages, std::size_t index,
                                std::string_view toolUseId) noexcept {
  for (std::size_t i = index; i-- > 0;) {
    if (!messages[i].isAssistant()) continue;
    for (const RequestBlock& b : messages[i].blocks) {
      if (b.kind == RequestKind::ToolUse && b.id() == toolUseId) return b.name();
    }
    // Only the nearest assistant message counts. With calls c1 and c2 in message 0 and a
    // thinking-only assistant message 3, a result for c2 in message 4 is sent under the name c2,
    // not the name of the call.
    break;
  }
  return toolUseId;
}

// Finds the first entry with this key and returns a copy of its name if it is still fresh. An
// entry is stale from expiryMs itself onwards, so one with expiry 0 is never used. A null table
// means no cached content.
std::optional<std::string> takeCachedContentName(std::vector<CachedContentEntry>* table,
                                                 std::uint64_t key) {
  if (table == nullptr) return std::nullopt;
  for (std::size_t i = 0; i < table->size(); ++i) {
    if ((*table)[i].key != key) continue;
    if (support::nowMonotonicMs() < (*table)[i].expiryMs) return (*table)[i].name;
    // A stale entry is dropped on the request that finds it.
    if (i + 1 != table->size()) (*table)[i] = std::move(table->back());
    // The last entry has filled the gap by now, so nothing is shifted but the table's order is not
    // kept. When the stale entry is itself the last, the move is skipped, as it would move the
    // entry onto itself.
    table->pop_back();
    return std::nullopt;
  }
  return std::nullopt;
}

// Holds references and a span, so the body, messages, table, traits and accounting must outlive
// it.
class ContentWriter {
 public:
  ContentWriter(std::string& body, std::span<const RequestMessage> messages, const DialectTable& table,
                const ModelTraits& traits, ImageAccounting& accounting)
      : body_(body), messages_(messages), table_(table), traits_(traits), accounting_(accounting) {}

  void write(std::size_t index) {
    const RequestMessage& m = messages_[index];
    if (holdsKind(m, RequestKind::ToolResult)) {
      writeFunctionResponses(m, index);
    } else {
      writePlain(m);
    }
  }

 private:
  // Returns false when the model or dialect takes no images and leaves the consequence to the
  // caller: a message image fails the request, a tool result image falls back to a notice.
  bool writeImage(const ImageData& image, std::string& out) {
    if (!traits_.imageInput || table_.writeImageBlock == nullptr) return false;
    return table_.writeImageBlock(table_.context, traits_, image, out).handled;
  }

  void writePlain(const RequestMessage& m) {
    body_ += m.isAssistant() ? "{\"role\":\"model\",\"parts\":[" : "{\"role\":\"user\",\"parts\":[";
    bool first = true;
    for (const RequestBlock& b : m.blocks) {
      switch (b.kind) {
        case RequestKind::Text:
          if (!first) body_ += ',';
          body_ += "{\"text\":";
          appendJsonString(body_, b.text());
          body_ += '}';
          break;
        case RequestKind::ToolUse:
          if (!first) body_ += ',';
          body_ += "{\"functionCall\":{\"name\":";
          appendJsonString(body_, b.name());
          body_ += ",\"args\":";
          // The input is copied as it stands, without quoting or escaping, so it must already be a
          // JSON value; empty input becomes {} because args needs one.
          body_ += b.input().empty() ? std::string_view("{}") : b.input();
          body_ += "}}";
          break;
        case RequestKind::Image:
          if (!first) body_ += ',';
          if (!writeImage(ImageData{b.mediaType(), b.data()}, body_)) {
            throw BodyFailure{Error::ImageInputUnsupported};
          }
          break;
        default:
          continue;  // thinking and reasoning items are never sent to this family
      }
      first = false;
    }
    // With no part written, as in a thinking-only message, an empty text part keeps the array from
    // being empty.
    if (first) body_ += "{\"text\":\"\"}";
    body_ += "]}";
  }

  // Emits the function responses first, then the deferred images, then the texts, whatever the
  // block order; other kinds are left out. The image check comes before any output, so a refusal
  // leaves body_ untouched.
  void writeFunctionResponses(const RequestMessage& m, std::size_t index) {
    if (holdsKind(m, RequestKind::Image)) throw BodyFailure{Error::ImageWithToolResultUnsupported};
    std::string deferred;
    body_ += "{\"role\":\"user\",\"parts\":[";
    bool first = true;
    for (const RequestBlock& b : m.blocks) {
      if (b.kind != RequestKind::ToolResult) continue;
      if (!first) body_ += ',';
      first = false;
      const std::string_view name = functionNameOf(messages_, index, b.toolUseId());
      body_ += "{\"functionResponse\":{\"name\":";
      appendJsonString(body_, name);
      body_ += ",\"response\":{\"result\":";
      if (const auto image = recogniseImageResult(b.content())) {
        ++accounting_.imagesSeen;
        writeImageResponse(b, name, ImageData{image->mediaType, image->data}, deferred);
      } else {
        appendJsonString(body_, b.content());
        body_ += "}}}";
      }
    }
    // The deferred parts and the texts below each begin with a comma. That works because write
    // sends only messages with a tool result here, so a part already precedes them.
    body_ += deferred;
    for (const RequestBlock& b : m.blocks) {
      if (b.kind != RequestKind::Text) continue;
      body_ += ",{\"text\":";
      appendJsonString(body_, b.text());
      body_ += '}';
    }
    body_ += "]}";
  }

  // Runs the dialect's image hook on a scratch string just to learn whether it accepts the image;
  // the text is thrown away, since writeImageResponse writes the inline form itself.
  bool canInline(const ImageData& image) {
    if (!traits_.imagesInFunctionResponses || !traits_.imageInput) return false;
    if (image.mediaType != "image/png" && image.mediaType != "image/jpeg" &&
        image.mediaType != "image/webp") {
      return false;
    }
    std::string trial;
    return writeImage(image, trial);
  }

  // Finishes the function response that the caller left open after "result":, so each route must
  // add a string value and the closing braces. The order of preference is inline, deferred,
  // omitted.
  void writeImageResponse(const RequestBlock& b, std::string_view name, const ImageData& image,
                          std::string& deferred) {
    if (canInline(image)) {
      appendJsonString(body_, fmtNotice("[image (", image.mediaType, ") attached]"));
      body_ += "},\"parts\":[{\"inlineData\":{\"mimeType\":";
      appendJsonString(body_, image.mediaType);
      body_ += ",\"data\":";
      appendJsonString(body_, image.data);
      body_ += "}}]}}";
      return;
    }
    const std::size_t mark = deferred.size();
    if (traits_.imageInput) {
      deferred += ",{\"text\":";
      appendJsonString(deferred, fmtNotice("Image result of ", name, ":"));
      deferred += "},";
      if (writeImage(image, deferred)) {
        appendJsonString(body_, fmtNotice("[image (", image.mediaType, ") attached in this message]"));
        body_ += "}}}";
        return;
      }
    }
    // Drops the caption, and anything the hook appended, if the image was not accepted; parts from
    // earlier results lie before mark and stay.
    deferred.resize(mark);
    internal::noteImageOmitted(accounting_, b.toolUseId(), image.mediaType, body_);
    body_ += "}}}";
  }

  static std::string fmtNotice(std::string_view a, std::string_view b, std::string_view c) {
    std::string s;
    s.reserve(a.size() + b.size() + c.size());
    s += a;
    s += b;
    s += c;
    return s;
  }

  std::string& body_;
  std::span<const RequestMessage> messages_;
  const DialectTable& table_;
  const ModelTraits& traits_;
  ImageAccounting& accounting_;
};

GeminiBody writeBody(GeminiClientSettings& client, const GeminiRequestInput& input) {
  const std::string_view model = input.model.value_or(client.model);
  const SamplingOptions& sampling = client.sampling;
  const ReasoningEffortSetting effort =
      sampling.reasoningEffort.set ? sampling.reasoningEffort : client.reasoningEffort;

  // The key is taken from the caller's system text, before dialectSystemText shapes it, so an
  // entry must be stored under that same text.
  const std::optional<std::string> cached = takeCachedContentName(
      client.cachedContents, cachedContentKey(model, input.system, input.tools));

  const DialectTable table = lookupDialect(client.dialectLookup, WireFamily::Gemini, model);
  const ModelTraits traits = effectiveTraits(table, WireFamily::Gemini, model);
  const ToolRoute route = summarizeToolRoute(input.tools);

  const std::string system = internal::dialectSystemText(table, traits, effort, route, input.system);

  GeminiBody out;
  std::string& body = out.body;
  body.reserve(internal::estimatedBodyBytes(input.messages, system, input.tools));
  body += '{';
  // cachedContent and systemInstruction end with a comma because contents always follows; the
  // members after contents start with one instead.
  if (cached) {
    body += "\"cachedContent\":";
    appendJsonString(body, *cached);
    body += ',';
  }
  if (!system.empty()) {
    body += "\"systemInstruction\":{\"parts\":[{\"text\":";
    appendJsonString(body, system);
    body += "}]},";
  }
  body += "\"contents\":[";
  ContentWriter contents(body, input.messages, table, traits, out.accounting);
  for (std::size_t i = 0; i < input.messages.size(); ++i) {
    if (i > 0) body += ',';
    contents.write(i);
  }
  body += ']';

  if (!input.tools.empty()) {
    body += ",\"tools\":[{\"function_declarations\":[";
    internal::appendToolDefinitions(body, input.tools, "{\"name\":", "}");
    body += "]}]";
  }

  const ToolChoiceRequest choice =
      internal::dialectToolChoice(table, traits, route, input.messages, input.toolChoice);
  if (choice.present && table.writeToolChoice != nullptr) {
    (void)table.writeToolChoice(table.context, traits, choice, body);
  }

  // Collected apart from body so that generation_config can be left out when nothing sets a field.
  // The dialect hooks go first, and the commas below depend on whether they wrote anything.
  std::string generation;
  if (table.writeReasoningFields != nullptr) {
    table.writeReasoningFields(table.context, traits, effort, generation);
  }
  if (sampling.responseFormatPresent && table.writeResponseFormat != nullptr) {
    const ResponseFormatRequest format{sampling.responseSchema, sampling.responseFormatKind, true};
    (void)table.writeResponseFormat(table.context, traits, format, generation);
  }
  if (sampling.temperature) {
    if (!generation.empty()) generation += ',';
    generation += "\"temperature\":";
    appendFloat32(generation, *sampling.temperature);
  }
  if (sampling.topP) {
    if (!generation.empty()) generation += ',';
    generation += "\"top_p\":";
    appendFloat32(generation, *sampling.topP);
  }
  if (!generation.empty()) {
    body += ",\"generation_config\":{";
    body += generation;
    body += '}';
  }
  body += '}';
  body.shrink_to_fit();
  return out;
}

}  // namespace

std::uint64_t cachedContentKey(std::string_view model, std::string_view system,
                               std::span<const ToolDefinition> tools) noexcept {
  std::uint64_t h = support::fnv1a64Update(support::kFnv1a64OffsetBasis, model);
  h = support::fnv1a64Update(h, system);
  for (const ToolDefinition& t : tools) h = support::fnv1a64Update(h, t.name);
  return h;
}

std::expected<GeminiBody, Error> writeGeminiBody(GeminiClientSettings& client,
                                                 const GeminiRequestInput& input) {
  return internal::runBodyWriter([&] { return writeBody(client, input); });
}

std::expected<void, Error> writeGeminiContent(std::string& body, std::span<const RequestMessage> messages,
                                              std::size_t index, const DialectTable& table,
                                              const ModelTraits& traits, ImageAccounting& accounting) {
  return internal::runBodyWriter(
      [&] { ContentWriter(body, messages, table, traits, accounting).write(index); });
}

void appendFloat32(std::string& buffer, float value) {
  if (!std::isfinite(value)) {
    buffer += "null";
    return;
  }
  // Fixed notation of the shortest round-trip digits: at most 39 integer digits or 45
  // fraction digits for a float, plus sign and point.
  char text[64];
  // The float overload matters: widened to double, 0.7f would print as 0.699999988079071. The
  // longest text is 48 characters, with the sign and the leading "0." included, so the buffer is
  // enough and the result code needs no check.
  const auto r = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  buffer.append(text, r.ptr);
}

}  // namespace engine::providers
