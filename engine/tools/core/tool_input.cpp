/*
 * Turns borrowed JSON text into an object once and serves later reads from that result. Each
 * reader calls decode first; the once_flag lets one caller parse while concurrent callers wait. A
 * finished decode has set exactly one of value_ and fault_, and neither is written again.
 */
#include "engine/tools/core/tool_input.h"

#include <atomic>

namespace engine::tools {
namespace {

Error faultOf(platform::json::ParseErrorCode code) noexcept {
  using platform::json::ParseErrorCode;
  switch (code) {
    case ParseErrorCode::InvalidEscape: return Error::InvalidEscape;
    case ParseErrorCode::InvalidUtf8: return Error::InvalidUtf8;
    case ParseErrorCode::OutOfMemory: return Error::OutOfMemory;
    default: return Error::InvalidJson;
  }
}

std::atomic<std::uint64_t> gDecodes{0};

}  // namespace

std::uint64_t toolInputDecodesForTesting() noexcept { return gDecodes.load(std::memory_order_relaxed); }

void ToolInput::decode() const {
  std::call_once(decoded_, [this] {
    // Counted inside call_once, so repeated reads of one input add one. Relaxed order is enough
    // because the count guards no other data.
    gDecodes.fetch_add(1, std::memory_order_relaxed);
    auto parsed = platform::json::parse(text_);
    if (!parsed) {
      fault_ = faultOf(parsed.error().code);
      return;
    }
    if (!parsed->isObject()) {
      fault_ = Error::InvalidJson;
      return;
    }
    value_ = std::move(*parsed);
  });
}

const platform::json::Value* ToolInput::object() const {
  decode();
  return value_ ? &*value_ : nullptr;
}

std::optional<Error> ToolInput::fault() const {
  decode();
  return fault_;
}

std::expected<std::optional<std::string_view>, Error> ToolInput::stringMember(
    std::string_view key) const {
  decode();
  if (!value_) return std::unexpected(fault_.value_or(Error::InvalidJson));
  const platform::json::Value* member = value_->find(key);
  // An absent member is a success holding nullopt, so callers must test the expected first and the
  // optional second.
  if (member == nullptr) return std::optional<std::string_view>();
  const auto text = member->asString();
  if (!text) return std::unexpected(Error::InvalidFieldType);
  return text;
}

}  // namespace engine::tools
