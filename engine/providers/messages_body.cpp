/*
 * Builds the messages-API request body by appending JSON text to one string, in a fixed key order.
 * writeMessagesBody runs a one-use MessagesWriter inside runBodyWriter, so a BodyFailure thrown
 * deep in a block ends as an error value and the partial text is dropped. Traits are settled
 * before the first byte, and the tool route is summarised before the system text and the tool
 * choice, since both are given it. The route helpers after the writer look for a call of the
 * required tool with a later successful result.
 */
#include "engine/providers/messages_body.h"

#include "engine/providers/image_result.h"
#include "engine/providers/internal/body_writing.h"
#include "engine/support/json_escape.h"

namespace engine::providers {
namespace {

using internal::BodyFailure;
using support::appendJsonString;

bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The raw contents of the string value of the first `"key"` followed by a colon in a JSON
// text, up to its closing unescaped quote.
std::optional<std::string_view> rawStringMember(std::string_view json, std::string_view key) noexcept {
  // Checks the quotes by hand around each bare hit of the key. The first hit followed by a colon
  // decides: if its value is no string, the search ends with nullopt. For key name in {"name" :
  // "pdf"} the hit is at 2, the colon at 8, and the contents run from 11 up to 14. Escapes are
  // returned undecoded.
  std::size_t from = 0;
  while (true) {
    const std::size_t at = json.find(key, from);
    if (at == std::string_view::npos) return std::nullopt;
    // Set before the checks, so that every continue moves on instead of finding the same hit
    // again.
    from = at + 1;
    if (at == 0 || json[at - 1] != '"') continue;
    std::size_t p = at + key.size();
    if (p >= json.size() || json[p] != '"') continue;
    ++p;
    while (p < json.size() && isSpace(json[p])) ++p;
    if (p >= json.size() || json[p] != ':') continue;
    ++p;
    while (p < json.size() && isSpace(json[p])) ++p;
    if (p >= json.size() || json[p] != '"') return std::nullopt;
    const std::size_t start = ++p;
    while (p < json.size()) {
      if (json[p] == '\\') {
        // Skips the escaped byte too, so \" does not end the value; p may pass the end, which the
        // loop condition handles.
        p += 2;
        continue;
      }
      if (json[p] == '"') return json.substr(start, p - start);
      ++p;
    }
    return std::nullopt;
  }
}

// An error result is passed over and does not end the search, so a later success under the same id
// counts.
bool hasSuccessfulResult(std::span<const RequestMessage> later, std::string_view callId) noexcept {
  for (const RequestMessage& m : later) {
    for (const RequestBlock& b : m.blocks) {
      if (b.kind == RequestKind::ToolResult && !b.isError() && b.toolUseId() == callId) return true;
    }
  }
  return false;
}

// Good for one write(), which moves the text out. It holds references to the request, the
// dialect's table and the accounting, so all three must outlive it.
class MessagesWriter {
 public:
  MessagesWriter(const MessagesRequest& request, const MessagesDialect& dialect,
                 ImageAccounting& accounting)
      : request_(request), table_(dialect.table), accounting_(accounting) {
    traits_ = effectiveTraits(table_, WireFamily::Messages, request_.model);
    // Has to follow effectiveTraits, which assigns the whole struct and would undo the override.
    if (dialect.modelListImageInput.present) traits_.imageInput = dialect.modelListImageInput.value;
  }

  std::string write() {
    body_.reserve(internal::estimatedBodyBytes(
        request_.messages, request_.system.value_or(std::string_view{}),
        request_.tools ? *request_.tools : std::span<const ToolDefinition>{}));
    body_ += "{\"model\":";
    appendJsonString(body_, request_.model);
    body_ += ",\"max_tokens\":";
    body_ += std::to_string(request_.maxTokens);
    body_ += ",\"messages\":[";
    for (std::size_t i = 0; i < request_.messages.size(); ++i) {
      if (i > 0) body_ += ',';
      writeMessage(request_.messages[i]);
    }
    body_ += ']';

    const std::span<const ToolDefinition> tools =
        request_.tools ? *request_.tools : std::span<const ToolDefinition>{};
    const ToolRoute route = summarizeToolRoute(tools);
    writeSystem(route);
    body_ += request_.stream ? ",\"stream\":true" : ",\"stream\":false";
    if (request_.tools) {
      body_ += ",\"tools\":[";
      for (std::size_t i = 0; i < tools.size(); ++i) {
        if (i > 0) body_ += ',';
        writeToolDefinitions(tools[i], body_);
      }
      body_ += ']';
    }
    writeToolChoice(route);
    if (request_.reasoningEffort.set && table_.writeReasoningFields != nullptr) {
      // No comma is written first, so the fragment the dialect appends has to bring its own.
      table_.writeReasoningFields(table_.context, traits_, request_.reasoningEffort, body_);
    }
    if (request_.cacheControl) {
      body_ += ",\"cache_control\":{\"type\":";
      appendJsonString(body_, request_.cacheControl->type);
      if (request_.cacheControl->ttl) {
        body_ += ",\"ttl\":";
        appendJsonString(body_, *request_.cacheControl->ttl);
      }
      body_ += '}';
    }
    body_ += '}';
    // The reserved room is only an estimate; this gives back what was not used.
    body_.shrink_to_fit();
    return std::move(body_);
  }

 private:
  void writeMessage(const RequestMessage& m) {
    body_ += m.isAssistant() ? "{\"role\":\"assistant\",\"content\":[" : "{\"role\":\"user\",\"content\":[";
    // A flag and not the block's index decides on the comma, since a skipped reasoning item at
    // index 0 would otherwise leave a comma in front of the first written block.
    bool first = true;
    for (const RequestBlock& b : m.blocks) {
      if (b.kind == RequestKind::ReasoningItem) continue;
      if (!first) body_ += ',';
      first = false;
      writeBlock(b);
    }
    body_ += "]}";
  }

  void writeBlock(const RequestBlock& b) {
    switch (b.kind) {
      case RequestKind::Text:
        body_ += "{\"type\":\"text\",\"text\":";
        appendJsonString(body_, b.text());
        body_ += '}';
        return;
      case RequestKind::Thinking:
        body_ += "{\"type\":\"thinking\",\"thinking\":";
        appendJsonString(body_, b.text());
        body_ += '}';
        return;
      case RequestKind::ToolUse:
        body_ += "{\"type\":\"tool_use\",\"id\":";
        appendJsonString(body_, b.id());
        body_ += ",\"name\":";
        appendJsonString(body_, b.name());
        body_ += ",\"input\":";
        // Goes in unescaped, so the input must already be one complete JSON value.
        body_ += b.input();
        body_ += '}';
        return;
      case RequestKind::ToolResult:
        writeToolResult(b);
        return;
      case RequestKind::Image:
        if (!writeImage(ImageData{b.mediaType(), b.data()})) {
          throw BodyFailure{Error::ImageInputUnsupported};
        }
        return;
      case RequestKind::ReasoningItem:
        return;
    }
  }

  // Without image support the answer is false before anything is appended. A false from the
  // table's writer says nothing about what it appended, so the caller has to roll back or fail.
  bool writeImage(const ImageData& image) {
    if (!traits_.imageInput || table_.writeImageBlock == nullptr) return false;
    return table_.writeImageBlock(table_.context, traits_, image, body_).handled;
  }

  void writeToolResult(const RequestBlock& b) {
    body_ += "{\"type\":\"tool_result\",\"tool_use_id\":";
    appendJsonString(body_, b.toolUseId());
    body_ += ",\"content\":";
    if (const auto image = recogniseImageResult(b.content())) {
      ++accounting_.imagesSeen;
      // Taken before the bracket, so a refused image is cut away together with its bracket and the
      // notice takes its place as the content value.
      const std::size_t mark = body_.size();
      body_ += '[';
      if (writeImage(ImageData{image->mediaType, image->data})) {
        body_ += ']';
      } else {
        body_.resize(mark);
        internal::noteImageOmitted(accounting_, b.toolUseId(), image->mediaType, body_);
      }
    } else {
      appendJsonString(body_, b.content());
    }
    if (b.isError()) body_ += ",\"is_error\":true";
    body_ += '}';
  }

  void writeSystem(const ToolRoute& route) {
    const std::string system = internal::dialectSystemText(table_, traits_, request_.reasoningEffort, route,
                                                           request_.system.value_or(std::string_view{}));
    // Tests the text the dialect returns and not the request's own, so the key can appear for a
    // request without a system text.
    if (system.empty()) return;
    body_ += ",\"system\":";
    appendJsonString(body_, system);
  }

  void writeToolChoice(const ToolRoute& route) {
    const ToolChoiceRequest choice =
        internal::dialectToolChoice(table_, traits_, route, request_.messages, request_.toolChoice);
    if (!choice.present) return;
    body_ += ",\"tool_choice\":{\"type\":";
    appendJsonString(body_, choice.type);
    if (!choice.name.empty()) {
      body_ += ",\"name\":";
      appendJsonString(body_, choice.name);
    }
    body_ += '}';
  }

  const MessagesRequest& request_;
  const DialectTable& table_;
  ImageAccounting& accounting_;
  ModelTraits traits_{};
  std::string body_;
};

}  // namespace

std::expected<std::string, Error> writeMessagesBody(const MessagesRequest& request,
                                                    const MessagesDialect& dialect,
                                                    ImageAccounting& accounting) {
  // The constructor runs inside the callback as well, so what it throws is handled like a failure
  // in write().
  return internal::runBodyWriter([&] {
    MessagesWriter writer(request, dialect, accounting);
    return writer.write();
  });
}

ToolRoute summarizeToolRoute(std::span<const ToolDefinition> tools) noexcept {
  ToolRoute route;
  const ToolDefinition* required = nullptr;
  std::size_t requiredCount = 0;
  for (const ToolDefinition& t : tools) {
    if (t.routeRequired) {
      ++requiredCount;
      required = &t;
    }
    if (t.name == "Skill") route.hasSkill = true;
  }
  // With two or more required tools there is no route at all, and required is read only when
  // exactly one was seen.
  if (requiredCount == 1) {
    route.toolName = required->name;
    route.argKey = required->routeArgKey;
    route.argValue = required->routeArgValue;
    route.routeFlag = required->routeFlag;
    route.present = true;
  }
  return route;
}

bool isToolRouteSatisfied(std::span<const RequestMessage> messages, const ToolRoute& route) noexcept {
  const bool needsArgument = !route.argKey.empty() || !route.argValue.empty();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    for (const RequestBlock& b : messages[i].blocks) {
      if (b.kind != RequestKind::ToolUse || b.name() != route.toolName) continue;
      if (needsArgument) {
        // A route with only one of key and value can never be met.
        if (route.argKey.empty() || route.argValue.empty()) continue;
        const auto value = rawStringMember(b.input(), route.argKey);
        if (!value || *value != route.argValue) continue;
      }
      // Only messages after the call are searched; for the last message the span is empty. Without
      // success the loops go on, as another call may match.
      if (hasSuccessfulResult(messages.subspan(i + 1), b.id())) return true;
    }
  }
  return false;
}

bool routeSatisfied(std::span<const RequestMessage> messages, const ToolRoute& route) noexcept {
  if (!route.present) return false;
  if (route.routeFlag) return true;
  return isToolRouteSatisfied(messages, route);
}

void appendImageOmittedString(std::string_view mediaType, std::string& buffer) {
  std::string notice;
  appendImageOmittedNotice(mediaType, notice);
  appendJsonString(buffer, notice);
}

}  // namespace engine::providers
