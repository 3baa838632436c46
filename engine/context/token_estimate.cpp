/*
 * Estimates token counts from byte patterns and fixed allowances. estimateTextTokens is the base
 * on which the message, schema and tool sums are built. estimateRequestTokens picks one of three
 * routes: the usage anchor plus the messages after it, the repaired and rendered request body, or,
 * when that rendering reports an error, a plain sum over the transcript, the prompt texts and the
 * tools. The only state kept between calls is an atomic fault number that forces the rendered
 * route to fail.
 */
#include "engine/context/token_estimate.h"

#include <atomic>
#include <cstring>
#include <expected>
#include <limits>
#include <variant>

#include "engine/context/estimate_render.h"
#include "engine/context/repair.h"
#include "engine/providers/image_result.h"
#include "engine/support/logger.h"
#include "engine/support/text.h"

namespace engine::context {
namespace {

using support::LogLevel;
using support::logCallSite;
using providers::BlockKind;
using providers::ContentBlock;
using providers::SchemaValue;
using providers::ToolDefinition;
using providers::ToolProperty;
using providers::TranscriptMessage;

// 0: no fault; else the error's number + 1.
std::atomic<std::uint32_t> renderFault{0};

// An unsigned sum that wrapped is smaller than either operand, so comparing it with one of them is
// enough. Adding 1 to the largest value gives 0, which is below a, and the largest value is
// returned instead.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) noexcept {
  const std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::uint64_t estimateNames(std::optional<std::span<const std::string_view>> names) noexcept {
  std::uint64_t sum = 0;
  if (!names) return sum;
  for (std::string_view n : *names) sum += estimateTextTokens(n);
  return sum;
}

// The texts of a schema that came from outside: member names and string values, recursively.
std::uint64_t estimateSchemaValue(const SchemaValue& value) noexcept {
  // A value that is neither a string, an array nor an object adds 0, so the member "minimum": 5
  // costs only its name, 7 letters or 2 tokens.
  if (const auto* s = std::get_if<std::string>(&value.value)) return estimateTextTokens(*s);
  std::uint64_t sum = 0;
  if (const auto* a = std::get_if<providers::SchemaArray>(&value.value)) {
    for (const SchemaValue& v : *a) sum += estimateSchemaValue(v);
  } else if (const auto* o = std::get_if<providers::SchemaObject>(&value.value)) {
    for (const auto& [name, v] : *o) sum += estimateTextTokens(name) + estimateSchemaValue(v);
  }
  return sum;
}

std::uint64_t fallbackEstimate(const providers::Transcript& transcript, const RequestParts& parts) {
  std::uint64_t sum = estimateTranscriptTokens(transcript);
  for (const std::optional<std::string_view>& text : {parts.system, parts.leading, parts.trailing}) {
    if (text) sum += estimateTextTokens(*text);
  }
  if (parts.tools) {
    for (const ToolDefinition& d : *parts.tools) sum += estimateToolDefinitionTokens(d);
  }
  return sum;
}

std::expected<std::uint64_t, Error> renderedEstimate(const providers::ProviderRecord& provider,
                                                     const providers::Transcript& transcript,
                                                     const RequestParts& parts,
                                                     std::optional<std::string_view> model) {
  const std::uint32_t fault = renderFault.load(std::memory_order_relaxed);
  // The stored number is one above the error's own, so subtracting 1 restores it. Testing it first
  // means a set fault skips both repair and rendering.
  if (fault != 0) return std::unexpected(static_cast<Error>(fault - 1));
  std::expected<providers::RequestMessageList, Error> list =
      repairTranscript(transcript, parts.leading, parts.trailing);
  if (!list) return std::unexpected(list.error());
  std::expected<EstimateBody, Error> body =
      renderRequestForTokenEstimate(provider, list->messages, parts.system, parts.tools, model);
  if (!body) return std::unexpected(body.error());
  // The renderer reports the image cost apart from the body text, so the total needs both parts.
  return saturatingAdd(estimateTextTokens(body->body), body->imageAllowance);
}

}  // namespace

std::uint64_t estimateTextTokens(std::string_view text) noexcept {
  std::uint64_t ascii = 0;
  std::uint64_t wide = 0;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    // Eight ASCII bytes at a time: the common case of code and prose.
    if (i + 8 <= n) {
      // Copying into a local word avoids an unaligned read through a cast pointer. The mask tests
      // the top bit of all eight bytes at once, so byte order does not matter. One set bit sends
      // the loop to the single-character steps below, and the word test is tried again from the
      // next position.
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof word);
      if ((word & 0x8080808080808080ull) == 0) {
        ascii += 8;
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++ascii;
      ++i;
      continue;
    }
    const std::size_t len = support::utf8SequenceLength(text, i);
    // One bad sequence discards both counters and prices the whole text by its length, rounded
    // down: 20 letters followed by 2 invalid bytes give 22 / 4 = 5.
    if (len == 0) return n / 4;
    ++wide;
    i += len;
  }
  // Adding 3 before the division rounds up: 13 ASCII characters and 2 wider ones give 2 + 16 / 4 =
  // 6.
  return wide + (ascii + 3) / 4;
}

std::uint64_t estimateSchemaTokens(std::span<const ToolProperty> properties) noexcept {
  std::uint64_t sum = 0;
  for (const ToolProperty& p : properties) {
    // Each text is rounded up on its own, so short texts cost more than they would joined: "path",
    // "string" and "where" give 1 + 2 + 2 = 5, while their 15 letters together would give 4.
    sum += estimateTextTokens(p.name) + estimateTextTokens(p.type) + estimateTextTokens(p.description);
    if (p.itemsType) sum += estimateTextTokens(*p.itemsType);
    sum += estimateNames(p.enumValues);
    if (p.itemsProperties) sum += estimateSchemaTokens(*p.itemsProperties);
    sum += estimateNames(p.itemsRequired);
    if (p.properties) sum += estimateSchemaTokens(*p.properties);
    sum += estimateNames(p.required);
  }
  return sum;
}

std::uint64_t estimateBlockContentTokens(const ContentBlock& b) noexcept {
  switch (b.kind) {
    case BlockKind::Text:
    case BlockKind::Thinking:
      return estimateTextTokens(b.first);
    case BlockKind::ToolUse:
      return estimateTextTokens(b.second) + estimateTextTokens(b.third);
    case BlockKind::ToolResult:
      return providers::isImageContent(b.second) ? kImageTokenAllowance : estimateTextTokens(b.second);
    case BlockKind::Image:
      return kImageTokenAllowance;
    case BlockKind::ReasoningItem:
      return kReasoningItemTokenAllowance;
  }
  // Reached only when kind holds none of the listed values. Leaving out a default case lets
  // compilers warn when a new kind is not handled above.
  return 0;
}

std::uint64_t estimateMessageTokens(const TranscriptMessage& message) noexcept {
  std::uint64_t sum = kMessageTokenOverhead;
  for (const ContentBlock& b : message.blocks) {
    sum += kBlockTokenOverhead;
    // A thinking block pays only the block overhead here, although estimateBlockContentTokens
    // would price its text.
    if (b.kind != BlockKind::Thinking) sum += estimateBlockContentTokens(b);
  }
  return sum;
}

std::uint64_t estimateToolDefinitionTokens(const ToolDefinition& d) noexcept {
  std::uint64_t sum = estimateTextTokens(d.name) + estimateTextTokens(d.description);
  if (d.serverToolType) sum += estimateTextTokens(*d.serverToolType);
  const providers::ToolSchema& schema = d.inputSchema;
  sum += estimateTextTokens(schema.type);
  // Static properties win when both forms are set; the dynamic ones are then not counted.
  if (schema.staticProperties) {
    sum += estimateSchemaTokens(*schema.staticProperties);
  } else if (schema.dynamicProperties != nullptr) {
    for (const auto& [name, value] : *schema.dynamicProperties) {
      sum += estimateTextTokens(name) + estimateSchemaValue(value);
    }
  }
  sum += estimateNames(schema.required);
  // "additionalProperties":false closes the schema.
  if (schema.additionalProperties.present && !schema.additionalProperties.value) {
    sum += estimateTextTokens("additionalProperties");
  }
  return sum;
}

std::uint64_t estimateRequestTokens(const providers::ProviderRecord& provider,
                                    const providers::Transcript& transcript,
                                    const RequestParts& parts, std::optional<std::string_view> model) {
  // Once the provider has counted a prefix, only the messages after it are estimated.
  const providers::UsageAnchor& anchor = transcript.usageAnchor;
  const std::size_t count = transcript.messages.size();
  // The bound keeps the loop's start index inside the list. An anchor covering exactly count
  // messages is still usable and returns its tokens unchanged; one covering more falls through to
  // rendering.
  if (anchor.present && anchor.messageCount <= count) {
    std::uint64_t sum = anchor.tokens;
    for (std::size_t i = static_cast<std::size_t>(anchor.messageCount); i < count; ++i) {
      sum = saturatingAdd(sum, estimateMessageTokens(transcript.messages[i]));
    }
    return sum;
  }
  // Turning bad_alloc into an Error gives failed allocations the same path as reported errors: one
  // warning, then the fallback sum.
  std::expected<std::uint64_t, Error> rendered = [&]() -> std::expected<std::uint64_t, Error> {
    try {
      return renderedEstimate(provider, transcript, parts, model);
    } catch (const std::bad_alloc&) {
      return std::unexpected(Error::OutOfMemory);
    }
  }();
  if (rendered) return *rendered;
  logCallSite("agent", LogLevel::Warn,
              "actual request token estimate failed: {}; using fallback estimate",
              errorName(rendered.error()));
  return fallbackEstimate(transcript, parts);
}

void setEstimateRenderFaultForTesting(std::optional<Error> fault) noexcept {
  // The added 1 keeps an error numbered 0 apart from the cleared state.
  renderFault.store(fault ? static_cast<std::uint32_t>(errorNumber(*fault)) + 1 : 0,
                    std::memory_order_relaxed);
}

}  // namespace engine::context
