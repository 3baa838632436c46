/*
 * Turns a run's input and a pending tool call into the JSON document a reviewer model reads, then
 * turns the model's reply into a verdict or an error. writeReviewUserIntent makes the intent text
 * that writeReviewRequest embeds with the other texts, and reviewModelRequest wraps the finished
 * document as one message. The argument tree is written as it stands, so scanArgumentsForSecrets
 * has to run on it first for masking to reach the document. Output goes into buffers the caller
 * owns, and failures come back as error values; no state is kept between calls.
 */
#include "app/commands/approval_review_request.h"

#include <cstring>
#include <string>

#include "app/commands/reviewer_prompt.h"
#include "app/stores/budget.h"
#include "app/stores/secret_masking.h"
#include "platform/json/document.h"
#include "platform/json/parse.h"
#include "platform/json/utf8.h"

namespace app {

namespace json = platform::json;

namespace {

bool blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Empty text counts as blank, because the loop finds nothing to object to. Callers rely on this to
// refuse empty and whitespace-only texts with one test.
bool blankText(std::string_view text) noexcept {
  for (char c : text) {
    if (!blank(c)) return false;
  }
  return true;
}

bool hasControlByte(std::string_view text) noexcept {
  for (char c : text) {
    // Plain char may be signed. Without the cast a UTF-8 byte such as 0xC3 could compare as
    // negative, fall below 0x20 and make accented text look like control bytes.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

// Evaluates the expression once and, on failure, returns its error from the enclosing function, so
// it fits only functions returning std::expected. The do/while wrapper makes it a single
// statement, which lets it follow an if or a for without braces.
#define REVIEW_TRY(expr)                                  \
  do {                                                    \
    auto tried_ = (expr);                                 \
    if (!tried_) return std::unexpected(tried_.error());  \
  } while (false)

// Kind 1 takes the skill form and any other kind the multimodal one; plain text, kind 0, is
// handled by writeReviewUserIntent before it gets here. A failed write returns at once and leaves
// a partial object in the sink, so the output is usable only on success.
std::expected<void, Error> writeUserIntentJson(const RunInput& in, JsonWriter& w) noexcept {
  OutputSink& s = w.sink;
  if (in.kind == 1) {
    REVIEW_TRY(s.write("{\"kind\":\"explicit_skill_selection\",\"invocation_name\":"));
    REVIEW_TRY(writeJsonStringValue(w, in.invocationName.view()));
    REVIEW_TRY(s.write(",\"display_name\":"));
    REVIEW_TRY(writeJsonStringValue(w, in.displayName.view()));
    REVIEW_TRY(s.write(",\"argument_values\":["));
    for (std::size_t i = 0; i < in.argumentValues.count; ++i) {
      if (i != 0) REVIEW_TRY(s.write(","));
      REVIEW_TRY(writeJsonStringValue(w, in.argumentValues[i].view()));
    }
    REVIEW_TRY(s.write("],\"limitation\":\"Skill instructions are not included; selection alone does not "
                       "authorize every operation.\"}"));
    return {};
  }
  REVIEW_TRY(s.write("{\"kind\":\"explicit_multimodal_input\",\"text\":"));
  // Missing or empty text becomes a JSON null rather than an empty string.
  if (in.text.data == nullptr || in.text.size == 0) {
    REVIEW_TRY(s.write("null"));
  } else {
    REVIEW_TRY(writeJsonStringValue(w, in.text.view()));
  }
  REVIEW_TRY(s.write(",\"attachments\":["));
  for (std::size_t i = 0; i < in.attachments.count; ++i) {
    const RunAttachment& a = in.attachments[i];
    if (i != 0) REVIEW_TRY(s.write(","));
    REVIEW_TRY(s.write(a.kind == 0 ? "{\"kind\":\"image\",\"format\":" : "{\"kind\":\"file\",\"format\":"));
    // The format field is read only when hasFormat is set; otherwise the document carries null in
    // its place.
    if (a.hasFormat == 0) {
      REVIEW_TRY(s.write("null"));
    } else {
      REVIEW_TRY(s.write(a.format == 0 ? "\"png\"" : a.format == 1 ? "\"jpeg\"" : "\"webp\""));
    }
    REVIEW_TRY(s.write(",\"display_name\":"));
    REVIEW_TRY(writeJsonStringValue(w, a.displayName.view()));
    const std::string size = std::to_string(a.sizeBytes);
    REVIEW_TRY(s.write(",\"size_bytes\":"));
    REVIEW_TRY(s.write(size));
    REVIEW_TRY(s.write(a.redacted != 0 ? ",\"redacted\":true}" : ",\"redacted\":false}"));
  }
  REVIEW_TRY(s.write("],\"limitation\":\"Attachment contents are not included; do not infer their instructions "
                     "from filenames.\"}"));
  return {};
}

// Recurses through the tree and changes strings as it goes. Strings visited before a failure stay
// masked, so after an error the tree may be partly masked.
std::expected<void, Error> scanValue(json::Value& value, const Workbench& masking) noexcept {
  switch (value.kind()) {
    case json::Kind::Number:
      // A number is refused instead of masked, since overwriting its digits with asterisks would
      // leave something that is not a JSON number.
      if (containsKnownSecret(masking, value.asNumber()->text())) return std::unexpected(Error::SensitiveArgumentNumber);
      return {};
    case json::Kind::String: {
      // Masked within the string's own bytes (the rule keeps the length): a masked copy would
      // leave the secret behind in the block the old string gives back.
      const std::string_view text = *value.asString();
      if (!containsKnownSecret(masking, text)) return {};
      (void)maskKnownSecrets(masking, const_cast<char*>(text.data()), text.size());
      return {};
    }
    case json::Kind::Array:
      for (json::Value& element : *value.asArray()) REVIEW_TRY(scanValue(element, masking));
      return {};
    case json::Kind::Object:
      for (json::Member& member : *value.asObject()) {
        if (containsKnownSecret(masking, member.key)) return std::unexpected(Error::SensitiveArgumentKey);
        REVIEW_TRY(scanValue(member.value, masking));
      }
      return {};
    default:
      return {};
  }
}

// The key and number side of scanValue over a read-only node: strings are not looked at.
std::expected<void, Error> scanNamesAndNumbers(const json::Node& node, const Workbench& masking) noexcept {
  switch (node.kind()) {
    case json::Kind::Number:
      if (containsKnownSecret(masking, node.numberText().value_or(std::string_view{})))
        return std::unexpected(Error::SensitiveArgumentNumber);
      return {};
    case json::Kind::Array:
      for (const json::Node element : node.elements()) REVIEW_TRY(scanNamesAndNumbers(element, masking));
      return {};
    case json::Kind::Object:
      for (const json::NodeMember member : node.members()) {
        if (containsKnownSecret(masking, member.key)) return std::unexpected(Error::SensitiveArgumentKey);
        REVIEW_TRY(scanNamesAndNumbers(member.value, masking));
      }
      return {};
    default:
      return {};
  }
}

}  // namespace

std::expected<std::string_view, Error> writeReviewUserIntent(const RunInput& input, std::span<char> out) noexcept {
  // The smaller bound wins: a larger buffer does not raise the 8,192-byte limit, and a shorter one
  // lowers it.
  const std::size_t capacity = std::min(out.size(), kUserIntentBytes);
  if (input.kind == 0) {
    const std::string_view text = input.text.view();
    if (text.size() > capacity) return std::unexpected(Error::ReviewInputLimit);
    // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (!text.empty()) std::memcpy(out.data(), text.data(), text.size());
    return std::string_view(out.data(), text.size());
  }
  OutputSink sink{.data = out.data(), .capacity = capacity};
  JsonWriter writer{sink, {}};
  // Whatever error the writer reports is folded into ReviewInputLimit, so callers see one failure
  // code for both input forms.
  if (!writeUserIntentJson(input, writer)) return std::unexpected(Error::ReviewInputLimit);
  return std::string_view(out.data(), sink.length);
}

// The arguments come from the parsed tree, not from t.arguments, which is not read here. User
// intent goes in as one string value, so a skill or multimodal object appears as quoted text
// inside the document, not as a nested object.
std::expected<void, Error> writeReviewRequest(const ReviewTexts& t, const json::Value& arguments,
                                              OutputSink& sink) noexcept {
  JsonWriter w{sink, {}};
  REVIEW_TRY(sink.write("{\"host\":{\"delegation\":\"current_request_only\",\"constraints\":"));
  REVIEW_TRY(writeJsonStringValue(w, t.constraints));
  REVIEW_TRY(sink.write(",\"authorization\":"));
  REVIEW_TRY(writeJsonStringValue(w, t.authorization));
  REVIEW_TRY(sink.write("},\"evidence\":{\"user_intent\":"));
  REVIEW_TRY(writeJsonStringValue(w, t.userIntent));
  REVIEW_TRY(sink.write(",\"request\":{\"tool_name\":"));
  REVIEW_TRY(writeJsonStringValue(w, t.toolName));
  REVIEW_TRY(sink.write(",\"arguments\":"));
  REVIEW_TRY(formatEngineEventJson(w, arguments));
  REVIEW_TRY(sink.write(",\"working_directory\":"));
  REVIEW_TRY(writeJsonStringValue(w, t.workingDirectory));
  REVIEW_TRY(sink.write("},\"context\":"));
  REVIEW_TRY(writeJsonStringValue(w, t.context));
  REVIEW_TRY(sink.write("}}"));
  return {};
}

// The returned request points at `message`, so that storage must outlive the request and must not
// be reused while the request is in use.
ModelCallRequest reviewModelRequest(std::string_view document, ModelCallMessage& message) noexcept {
  message = ModelCallMessage{.text = document, .role = 0};
  return {.system = kReviewerSystemPrompt, .messages = &message, .messageCount = 1,
          .maxOutputTokens = kReviewMaxOutputTokens};
}

bool reviewTextsUsable(const ReviewTexts& t) noexcept {
  if (blankText(t.userIntent) || blankText(t.toolName)) return false;
  const std::string_view all[] = {t.constraints, t.authorization, t.userIntent, t.toolName,
                                  t.arguments,   t.workingDirectory, t.context};
  std::size_t total = 0;
  for (std::string_view text : all) {
    // The arguments text counts toward the total although the document is written from the tree. A
    // sum of exactly 32,768 bytes passes; one more byte fails.
    total += text.size();
    if (!json::isValidUtf8(text)) return false;
  }
  return total <= kReviewTextsBytes;
}

std::expected<std::size_t, Error> countCodePoints(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < n) {
    // Fast path for ASCII: if no byte in the next eight has its top bit set, they are eight
    // characters. The test does not depend on byte order, and memcpy avoids an unaligned read.
    // Otherwise one character is decoded below and the fast path is tried again.
    if (n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        count += 8;
        continue;
      }
    }
    const unsigned char b = p[i];
    std::size_t length;
    std::uint32_t cp;
    if (b < 0x80) {
      ++i;
      ++count;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      cp = b & 0x07;
    } else {
      return std::unexpected(Error::InvalidEncoding);
    }
    for (std::size_t k = 1; k < length; ++k) {
      // Checked byte by byte, so the first problem decides the error: E2 82 at the end of the text
      // is TruncatedInput, while E2 41 is InvalidEncoding.
      if (i + k >= n) return std::unexpected(Error::TruncatedInput);
      const unsigned char c = p[i + k];
      if ((c & 0xC0) != 0x80) return std::unexpected(Error::InvalidEncoding);
      // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 =
      // 0xE9.
      cp = (cp << 6) | (c & 0x3F);
    }
    // These can be judged only on the full value: E0 80 80 decodes to 0, which needs no three
    // bytes, and F4 90 80 80 gives 0x110000, past the last code point.
    const bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
    if (overlong || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return std::unexpected(Error::InvalidEncoding);
    i += length;
    ++count;
  }
  return count;
}

// The 512-byte limit is wider than the 480 bytes readReviewVerdict allows, so a reason accepted
// there also passes here. Tab, CR and LF count as control bytes, so a reason has to be a single
// line.
bool reviewReasonAcceptable(std::string_view reason) noexcept {
  return !reason.empty() && reason.size() <= 512 && json::isValidUtf8(reason) && !blankText(reason) &&
         !hasControlByte(reason);
}

std::expected<ReviewVerdict, Error> readReviewVerdict(std::string_view reply) noexcept {
  return readReviewVerdict(reply, nullptr);
}

std::expected<ReviewVerdict, Error> readReviewVerdict(std::string_view reply,
                                                      std::pmr::memory_resource* memory) noexcept {
  if (reply.size() > kReviewReplyBytes) return std::unexpected(Error::OutputLimit);
  try {
    // The reader's copy of the model's reply is zeroed when it goes, on every way out.
    json::WipedDocument parsed(memory);
    auto root = parsed.document.parse(reply, {.maxBytes = kReviewReplyBytes, .maxDepth = 8});
    if (!root) {
      return std::unexpected(root.error().code == json::ParseErrorCode::OutOfMemory ? Error::OutOfMemory
                                                                                     : Error::InvalidOutput);
    }
    // Exactly two members, with both names found below, leaves no room for an extra or repeated
    // key.
    if (!root->isObject() || root->size() != 2) return std::unexpected(Error::InvalidOutput);
    const std::optional<json::Node> decision = root->find("decision");
    const std::optional<json::Node> reason = root->find("reason");
    if (!decision || !reason || !decision->isString() || !reason->isString())
      return std::unexpected(Error::InvalidOutput);
    ReviewVerdict verdict;
    const std::string_view word = *decision->asString();
    // The match is exact and case-sensitive; an unknown word is an error and does not fall back to
    // NeedsUser.
    if (word == "allow_once") verdict.decision = ReviewDecision::AllowOnce;
    else if (word == "needs_user") verdict.decision = ReviewDecision::NeedsUser;
    else if (word == "deny") verdict.decision = ReviewDecision::Deny;
    else return std::unexpected(Error::InvalidOutput);
    const std::string_view text = *reason->asString();
    if (text.size() > kReviewReasonBytes) return std::unexpected(Error::OutputLimit);
    if (blankText(text) || !json::isValidUtf8(text) || hasControlByte(text))
      return std::unexpected(Error::InvalidOutput);
    auto characters = countCodePoints(text);
    if (!characters) return std::unexpected(Error::InvalidOutput);
    // The limits on bytes and characters are separate: 120 four-byte characters fill all 480
    // bytes, while 121 ASCII letters pass the byte limit and fail here.
    if (*characters > kReviewReasonCharacters) return std::unexpected(Error::OutputLimit);
    // The byte check above keeps this within the array. A 480-byte reason fills it with no
    // terminating zero, so read it through reasonLength or reasonView.
    std::memcpy(verdict.reason, text.data(), text.size());
    verdict.reasonLength = text.size();
    return verdict;
  } catch (const std::bad_alloc&) {
    // The function is noexcept, so an allocation failure that escaped would end the process.
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<void, Error> scanArgumentsForSecrets(json::Value& value, const Workbench& masking) noexcept {
  try {
    return scanValue(value, masking);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<void, Error> scanArgumentNamesForSecrets(std::string_view argumentsJson,
                                                       const Workbench& masking) noexcept {
  try {
    // The text may hold a credential in the clear: the document is wiped when it goes.
    json::WipedDocument parsed;
    auto root = parsed.document.parse(argumentsJson, {.maxBytes = kReviewArgumentsBytes, .maxDepth = kReviewArgumentsDepth});
    if (!root) {
      return std::unexpected(root.error().code == json::ParseErrorCode::OutOfMemory ? Error::OutOfMemory
                                                                                     : Error::ReviewInputInvalid);
    }
    // Parses its own copy and only reads it, so the caller's text is unchanged and secrets inside
    // string values are not reported here.
    return scanNamesAndNumbers(*root, masking);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace app
