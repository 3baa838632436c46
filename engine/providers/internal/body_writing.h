// Pieces every request-body writer of this library shares.
//
// A writer builds its body in one pass and ends early by throwing BodyFailure; runBodyWriter
// is the one place that turns that, and an allocation failure, into an engine error, so no
// exception leaves a writer's entry point. The dialect helpers apply a table's slots in the
// order every wire family uses them. The rest write the pieces whose logic is the same in
// every family and only the JSON around them differs.
#pragma once

#include <cstddef>
#include <expected>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "engine/providers/chat_body.h"
#include "engine/providers/dialect.h"
#include "engine/providers/gemini_body.h"
#include "engine/providers/messages_body.h"
#include "engine/providers/request_view.h"
#include "engine/providers/tool_schema.h"
#include "engine/support/errors.h"
#include "engine/support/json_escape.h"

namespace engine::providers::internal {

// Raised inside a writer to end it with an engine error; caught by runBodyWriter.
struct BodyFailure {
  Error error;
};

// Runs a writer, returning its result, the error of a BodyFailure it raised, or OutOfMemory
// when a buffer could not grow.
template <class Fn>
[[nodiscard]] std::expected<std::invoke_result_t<Fn&>, Error> runBodyWriter(Fn&& write) {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Fn&>>) {
      write();
      return {};
    } else {
      return write();
    }
  } catch (const BodyFailure& failure) {
    return std::unexpected(failure.error);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  } catch (const std::length_error&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// What a body written from these parts will roughly take: every text of the messages, the
// system text and the tool names and descriptions, with room for the JSON around each block
// and for escapes. The writers reserve it up front, so a large transcript is written without
// the buffer growing again and again.
[[nodiscard]] inline std::size_t estimatedBodyBytes(std::span<const RequestMessage> messages,
                                                    std::string_view system,
                                                    std::span<const ToolDefinition> tools) noexcept {
  constexpr std::size_t kPerMessage = 32;  // role, content key and brackets
  constexpr std::size_t kPerBlock = 64;    // type, keys, quotes and braces of one block
  constexpr std::size_t kPerTool = 256;    // the definition's keys and its schema
  std::size_t bytes = kInitialBodyCapacity + system.size();
  for (const RequestMessage& m : messages) {
    bytes += kPerMessage;
    for (const RequestBlock& b : m.blocks) {
      bytes += kPerBlock + b.first.size() + b.second.size();
      if (b.kind == RequestKind::ToolUse) bytes += b.input().size();
    }
  }
  for (const ToolDefinition& t : tools) bytes += kPerTool + t.name.size() + t.description.size();
  return bytes + bytes / 16;  // escapes
}

// The system text as sent: the caller's text extended by the dialect's effort slot, then its
// route slot.
[[nodiscard]] inline std::string dialectSystemText(const DialectTable& table, const ModelTraits& traits,
                                                   ReasoningEffortSetting effort, const ToolRoute& route,
                                                   std::string_view system) {
  std::string text(system);
  if (table.extendSystemTextWithEffort != nullptr) {
    table.extendSystemTextWithEffort(table.context, traits, effort, text);
  }
  if (table.extendSystemTextWithRoute != nullptr) {
    table.extendSystemTextWithRoute(table.context, traits, route, text);
  }
  return text;
}

// The tool choice as sent: the caller's request, as the dialect's decision slot turns it.
[[nodiscard]] inline ToolChoiceRequest dialectToolChoice(const DialectTable& table, const ModelTraits& traits,
                                                         const ToolRoute& route,
                                                         std::span<const RequestMessage> messages,
                                                         ToolChoiceRequest choice) {
  if (table.decideToolChoice == nullptr) return choice;
  return table.decideToolChoice(table.context, traits, route, routeSatisfied(messages, route), choice);
}

// Appends ",\"temperature\":…" and ",\"top_p\":…" for the values that are set.
inline void appendSamplingMembers(std::string& body, const SamplingOptions& options) {
  if (options.temperature) {
    body += ",\"temperature\":";
    appendFloat32(body, *options.temperature);
  }
  if (options.topP) {
    body += ",\"top_p\":";
    appendFloat32(body, *options.topP);
  }
}

// Counts an image result the model cannot take, keeps its tool id for the stream and appends
// the text that stands in its place.
inline void noteImageOmitted(ImageAccounting& accounting, std::string_view toolUseId,
                             std::string_view mediaType, std::string& body) {
  ++accounting.imagesOmitted;
  accounting.omittedToolUseIds.push_back(toolUseId);
  appendImageOmittedString(mediaType, body);
}

// Appends the tool definitions, comma-separated, each as `open` + its name, ",\"description\":"
// + its description, ",\"parameters\":" + its schema, then `close`. The caller writes the list
// around them.
inline void appendToolDefinitions(std::string& body, std::span<const ToolDefinition> tools,
                                  std::string_view open, std::string_view close) {
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (i > 0) body += ',';
    body += open;
    support::appendJsonString(body, tools[i].name);
    body += ",\"description\":";
    support::appendJsonString(body, tools[i].description);
    body += ",\"parameters\":";
    writeToolSchema(tools[i].inputSchema, body);
    body += close;
  }
}

// Appends a message's text and image blocks in their order, comma-separated: a text block as
// `textOpen` + its text + "}", an image block as writeImage(body, image) writes it. Other blocks
// are passed over.
template <class WriteImage>
void appendTextAndImageParts(std::string& body, const RequestMessage& m, std::string_view textOpen,
                             WriteImage&& writeImage) {
  bool first = true;
  for (const RequestBlock& b : m.blocks) {
    if (b.kind == RequestKind::Text) {
      if (!first) body += ',';
      body += textOpen;
      support::appendJsonString(body, b.text());
      body += '}';
    } else if (b.kind == RequestKind::Image) {
      if (!first) body += ',';
      writeImage(body, ImageData{b.mediaType(), b.data()});
    } else {
      continue;
    }
    first = false;
  }
}

}  // namespace engine::providers::internal
