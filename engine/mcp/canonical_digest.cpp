/*
 * Turns the text of a JSON object into a SHA-256 digest in three steps: parse it within limits,
 * walk the tree while emitting tagged bytes, then finish the hash. The walk recurses from write
 * through array elements and object members, and its bytes pass through one buffer on the way to
 * the hash. A false return stops the walk and becomes ResourceLimit at the entry point. One writer
 * serves one digest, since its hash state and value count carry on from value to value.
 */
#include "engine/mcp/canonical_digest.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "platform/json/parse.h"
#include "platform/json/value.h"

namespace engine::mcp {
namespace {

namespace json = platform::json;

// Feeds the hasher in blocks: the byte form is mostly a few bytes at a time, and one update
// call per tag would cost more than the hashing.
class BlockHasher {
 public:
  void bytes(const void* data, std::size_t n) noexcept {
    const auto* p = static_cast<const char*>(data);
    // A block this large skips the buffer, so the bytes already waiting must be flushed first or
    // they would be hashed out of order.
    if (n >= buffer_.size()) {
      flush();
      sha_.update(std::string_view(p, n));
      return;
    }
    // After the flush the block fits, being shorter than the buffer: with used_ at 8190, an 8-byte
    // length flushes and is stored at 0.
    if (used_ + n > buffer_.size()) flush();
    std::memcpy(buffer_.data() + used_, p, n);
    used_ += n;
  }
  void tag(char c) noexcept { bytes(&c, 1); }
  void u64(std::uint64_t v) noexcept {
    // The value is hashed as it lies in memory, so a big-endian build would give other digests.
    static_assert(std::endian::native == std::endian::little);
    bytes(&v, sizeof v);
  }
  // The length ahead of the bytes keeps neighbours apart: "ab", "c" and "a", "bc" would otherwise
  // hash alike.
  void text(std::string_view s) noexcept {
    u64(s.size());
    bytes(s.data(), s.size());
  }
  platform::crypto::Sha256Digest digest() noexcept {
    flush();
    return sha_.digest();
  }

 private:
  void flush() noexcept {
    if (used_ == 0) return;
    sha_.update(std::string_view(buffer_.data(), used_));
    used_ = 0;
  }

  platform::crypto::Sha256 sha_;
  std::array<char, 8192> buffer_{};
  std::size_t used_ = 0;
};

// Meant for text already parsed as a number: 10e-1 is no integer literal here, although its value
// is 1.
bool isIntegerLiteral(std::string_view text) noexcept {
  return text.find_first_of(".eE") == std::string_view::npos;
}

class CanonicalWriter {
 public:
  // False when the value count passes its limit.
  bool write(const json::Value& v) {
    // Containers count as well as scalars; member names do not.
    if (++values_ > kCanonicalMaxValues) return false;
    switch (v.kind()) {
      case json::Kind::Null:
        hasher_.tag('n');
        return true;
      case json::Kind::Bool:
        hasher_.tag(*v.asBool() ? 't' : 'f');
        return true;
      case json::Kind::Number:
        number(*v.asNumber());
        return true;
      case json::Kind::String:
        hasher_.tag('s');
        hasher_.text(*v.asString());
        return true;
      case json::Kind::Array: {
        const json::Value::Array& items = *v.asArray();
        hasher_.tag('a');
        hasher_.u64(items.size());
        for (const json::Value& item : items) {
          if (!write(item)) return false;
        }
        return true;
      }
      case json::Kind::Object:
        return object(*v.asObject());
    }
    return true;
  }

  platform::crypto::Sha256Digest digest() noexcept { return hasher_.digest(); }

 private:
  void number(const json::Number& n) noexcept {
    if (const auto i = n.asInt64()) {
      hasher_.tag('i');
      hasher_.u64(static_cast<std::uint64_t>(*i));
      return;
    }
    // A double would round 9223372036854775808 and 9223372036854775809 to one value, so the digits
    // themselves are hashed.
    if (isIntegerLiteral(n.text())) {
      hasher_.tag('q');
      hasher_.text(n.text());
      return;
    }
    double d = n.asDouble();
    if (d == 0) d = 0;  // negative zero is written as positive zero
    hasher_.tag('d');
    hasher_.u64(std::bit_cast<std::uint64_t>(d));
  }

  // The members are sorted in a range of one shared scratch list; nested objects append
  // their own ranges past it, so indexes (not pointers) walk this one.
  bool object(const json::Value::Object& members) {
    hasher_.tag('o');
    hasher_.u64(members.size());
    const std::size_t begin = sorted_.size();
    for (const json::Member& m : members) sorted_.push_back(&m);
    // The parser refuses duplicate keys, so no two compare equal and the unstable sort has one
    // outcome.
    std::sort(sorted_.begin() + static_cast<std::ptrdiff_t>(begin), sorted_.end(),
              [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
    for (std::size_t i = begin; i < begin + members.size(); ++i) {
      // This refers into the parsed tree, not into the list, so it stays valid when a nested
      // object makes sorted_ reallocate.
      const json::Member& m = *sorted_[i];
      hasher_.text(m.key);
      if (!write(m.value)) return false;
    }
    // Restores the list for the parent, whose loop still reads its own range below begin.
    sorted_.resize(begin);
    return true;
  }

  BlockHasher hasher_;
  std::vector<const json::Member*> sorted_;
  std::size_t values_ = 0;
};

}  // namespace

std::expected<platform::crypto::Sha256Digest, Error> canonicalSchemaDigest(std::string_view text) noexcept {
  if (text.empty() || text.size() > kCanonicalTextMaxBytes) return std::unexpected(Error::ResourceLimit);
  try {
    // The depth limit also bounds the recursion of write, which has no depth check of its own.
    auto value = json::parse(text, json::Limits{.maxBytes = kCanonicalTextMaxBytes, .maxDepth = kCanonicalMaxDepth});
    if (!value) {
      switch (value.error().code) {
        case json::ParseErrorCode::TooDeep:
          return std::unexpected(Error::ResourceLimit);
        case json::ParseErrorCode::OutOfMemory:
          return std::unexpected(Error::OutOfMemory);
        default:
          return std::unexpected(Error::InvalidArguments);
      }
    }
    if (!value->isObject()) return std::unexpected(Error::InvalidArguments);
    CanonicalWriter writer;
    if (!writer.write(*value)) return std::unexpected(Error::ResourceLimit);
    return writer.digest();
  } catch (const std::bad_alloc&) {
    // The scratch list can throw as it grows, and nothing may escape a noexcept function.
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::mcp
