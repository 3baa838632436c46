/*
 * Turns the inputs of a model request into values that can be compared: three hashes for the
 * prompt-cache check, a limit on attempts and a SHA-256 digest. The hash and digest paths both
 * depend on field order. Running out of memory is handled differently in each: the fingerprints
 * fall back to a hash that needs no serialised text, while the digest reports an error. The
 * attempt limit goes from the environment through a strict parser to a default, and a paid request
 * skips the variable's value.
 */
#include "engine/loop/request_dispatch.h"

#include <cstdlib>
#include <new>

#include "engine/context/estimate_render.h"
#include "engine/providers/image_result.h"
#include "platform/hash/wyhash.h"
#include "platform/crypto/sha256.h"

namespace engine::loop {
namespace {

// The length goes in first so that field boundaries count: "ab" then "c" digests differently from
// "a" then "bc". Shifting the bytes out lowest first gives the same prefix on any host; a 3-byte
// field starts with 3 and seven zeros.
void digestField(platform::crypto::Sha256& hash, std::string_view bytes) {
  std::uint64_t length = bytes.size();
  unsigned char prefix[8];
  for (int i = 0; i < 8; ++i) prefix[i] = static_cast<unsigned char>((length >> (8 * i)) & 0xFF);
  hash.update(std::span<const std::uint8_t>(prefix, 8));
  hash.update(bytes);
}

}  // namespace

// Feeds the names straight into the hash state and builds no joined string, so requestFingerprints
// can call it after an allocation has failed.
std::uint64_t toolNamesHash(std::span<const providers::ToolDefinition> tools) noexcept {
  platform::hash::WyhashState state;
  for (const providers::ToolDefinition& tool : tools) platform::hash::wyhashUpdate(state, tool.name);
  return platform::hash::wyhashFinal(state);
}

RequestFingerprints requestFingerprints(std::string_view model, std::string_view systemPrompt,
                                        std::span<const providers::ToolDefinition> tools) {
  RequestFingerprints f;
  f.modelHash = platform::hash::wyhash(model);
  f.systemPromptHash = platform::hash::wyhash(systemPrompt);
  try {
    // An empty tool list still hashes the text "[]", so it takes the same path as a filled one.
    std::string array = "[";
    for (std::size_t i = 0; i < tools.size(); ++i) {
      if (i != 0) array.push_back(',');
      providers::writeToolDefinitions(tools[i], array);
    }
    array.push_back(']');
    f.toolSchemaHash = platform::hash::wyhash(array);
  } catch (const std::bad_alloc&) {
    // Without the serialised schemas the names still tell a changed tool list apart.
    const std::uint64_t names = toolNamesHash(tools);
    char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((names >> (8 * i)) & 0xFF);
    f.toolSchemaHash = platform::hash::wyhash(std::string_view(bytes, 8));
  }
  return f;
}

std::optional<std::uint32_t> parseAttemptBudget(std::string_view text) noexcept {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  // False at the start and after each underscore, which refuses "_5" and the second underscore of
  // "1__0", while "2_0" gives 20.
  bool lastWasDigit = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      // Only between two digits.
      if (!lastWasDigit || i + 1 == text.size()) return std::nullopt;
      lastWasDigit = false;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so value is at most 4294967295 before the next multiplication and
    // the 64-bit arithmetic cannot wrap, however long the text is.
    if (value > 0xFFFFFFFFull) return std::nullopt;
    lastWasDigit = true;
  }
  if (negative && value != 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::uint32_t attemptBudget(bool paidRequest, std::optional<std::string_view> variable) noexcept {
  if (paidRequest) return kPaidAttemptBudget;
  if (!variable) return kDefaultAttemptBudget;
  // Replaces only a failed parse; a parsed 0 stays 0.
  return parseAttemptBudget(*variable).value_or(kDefaultAttemptBudget);
}

std::uint32_t attemptBudgetFromEnvironment(bool paidRequest) {
  // The name is copied into a string because getenv needs a terminating null. A null result must
  // become nullopt before a string_view is built from it.
  const char* value = std::getenv(std::string(kMaxRetriesVariable).c_str());
  return attemptBudget(paidRequest, value != nullptr ? std::optional<std::string_view>(value)
                                                     : std::nullopt);
}

std::expected<std::string, Error> requestDigest(
    const providers::ProviderRecord& provider, std::span<const providers::RequestMessage> messages,
    std::string_view systemPrompt, std::span<const providers::ToolDefinition> tools,
    std::string_view model) {
  try {
    auto body = context::renderRequestForTokenEstimate(
        provider, messages,
        systemPrompt.empty() ? std::nullopt : std::optional<std::string_view>(systemPrompt),
        tools.empty() ? std::nullopt : std::optional<std::span<const providers::ToolDefinition>>(tools),
        model.empty() ? std::nullopt : std::optional<std::string_view>(model));
    if (!body) return std::unexpected(body.error());
    platform::crypto::Sha256 hash;
    digestField(hash, body->body);
    // The rendered body holds placeholders for images, so their content is added here; otherwise
    // two requests differing only in an image would share a digest.
    for (const providers::RequestMessage& message : messages) {
      for (const providers::RequestBlock& block : message.blocks) {
        switch (block.kind) {
          case providers::RequestKind::ToolResult:
            if (providers::isImageContent(block.content())) digestField(hash, block.content());
            break;
          case providers::RequestKind::Image:
          case providers::RequestKind::ReasoningItem:
            digestField(hash, block.first);
            digestField(hash, block.second);
            break;
          default:
            break;
        }
      }
    }
    return platform::crypto::toHex(hash.digest());
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::loop
