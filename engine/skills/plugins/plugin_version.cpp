/*
 * Turns version text into a PluginVersion, orders two of them by precedence and decides whether
 * one meets a minimum. Parsing peels the text from the right, build first and then prerelease, and
 * reads what is left as three numbers. The comparison relies on that parse: it takes identifiers
 * as non-empty and all-digit ones as free of leading zeros. The compatibility rule matches the
 * leading numbers first and leaves the rest to the comparison.
 */
#include "engine/skills/plugins/plugin_version.h"

#include <algorithm>

namespace engine::skills::plugins {
namespace {

constexpr bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

constexpr bool isIdentifierByte(char c) noexcept {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// True for empty text as well, so a caller has to rule that out first, as readNumber does.
constexpr bool allDigits(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(), isDigit);
}

// Calls `each` for every dot-separated piece of `text`, empty pieces included.
template <typename Each>
constexpr bool everyPiece(std::string_view text, Each each) noexcept {
  for (;;) {
    std::size_t dot = text.find('.');
    if (!each(text.substr(0, dot))) return false;
    // With no dot left, the piece just handed over was the whole remainder. A trailing dot still
    // yields a last, empty piece: "1.0." gives "1", "0" and "".
    if (dot == std::string_view::npos) return true;
    text.remove_prefix(dot + 1);
  }
}

// One or more non-empty identifiers; in a prerelease an all-digit one has no leading zero.
bool validIdentifiers(std::string_view text, bool prerelease) noexcept {
  if (text.empty()) return false;
  return everyPiece(text, [prerelease](std::string_view id) {
    if (id.empty() || !std::all_of(id.begin(), id.end(), isIdentifierByte)) return false;
    return !(prerelease && id.size() > 1 && id[0] == '0' && allDigits(id));
  });
}

// A decimal number part: digits only, no leading zero unless it is "0", at most 2^32 - 1.
bool readNumber(std::string_view text, std::uint32_t& out) noexcept {
  if (text.empty() || !allDigits(text) || (text.size() > 1 && text[0] == '0')) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps value within 32 bits before the next multiplication, so the
    // 64-bit sum cannot wrap however long the text is.
    if (value > UINT32_MAX) return false;
  }
  out = static_cast<std::uint32_t>(value);
  return true;
}

// Two prerelease identifiers by precedence.
std::weak_ordering compareIdentifiers(std::string_view a, std::string_view b) noexcept {
  bool numericA = allDigits(a);
  bool numericB = allDigits(b);
  if (numericA && numericB) {
    // Leading zeros are excluded, so the longer number is the larger one.
    if (a.size() != b.size()) return a.size() <=> b.size();
    // At equal length bytewise order is numeric order: "11" is above "10" by its second digit.
    return a.compare(b) <=> 0;
  }
  if (numericA) return std::weak_ordering::less;
  if (numericB) return std::weak_ordering::greater;
  // Bytewise in ASCII order, a proper prefix first.
  return a.compare(b) <=> 0;
}

}  // namespace

std::expected<PluginVersion, Error> parsePluginVersion(std::string_view text) noexcept {
  const auto invalid = std::unexpected(Error::InvalidVersion);
  if (text.empty() || text.size() > kMaxPluginVersionBytes) return invalid;

  PluginVersion version;
  std::string_view rest = text;
  // The build comes off first because it may contain "-"; searching "1.0.0+b-1" for "-" first
  // would cut inside the build.
  if (std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    version.build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    if (!validIdentifiers(version.build, false)) return invalid;
  }
  if (std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    version.prerelease = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    if (!validIdentifiers(version.prerelease, true)) return invalid;
  }

  std::uint32_t* parts[] = {&version.major, &version.minor, &version.patch};
  std::size_t count = 0;
  bool ok = everyPiece(rest, [&](std::string_view piece) {
    // Tested before parts is indexed, so no write goes past the third element.
    if (count == 3) return false;  // a fourth part
    return readNumber(piece, *parts[count++]);
  });
  // Fewer pieces do not make everyPiece fail; "1.0" is refused here, with a count of 2.
  if (!ok || count != 3) return invalid;
  return version;
}

std::weak_ordering comparePluginVersions(const PluginVersion& a, const PluginVersion& b) noexcept {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // false orders below true, so comparing these flags puts the side without a prerelease on top,
  // and two releases come out equivalent.
  bool releaseA = a.prerelease.empty();
  bool releaseB = b.prerelease.empty();
  // A release is above every prerelease of its numbers.
  if (releaseA || releaseB) return releaseA <=> releaseB;
  std::string_view restA = a.prerelease;
  std::string_view restB = b.prerelease;
  for (;;) {
    std::size_t dotA = restA.find('.');
    std::size_t dotB = restB.find('.');
    if (auto c = compareIdentifiers(restA.substr(0, dotA), restB.substr(0, dotB)); c != 0) return c;
    bool moreA = dotA != std::string_view::npos;
    bool moreB = dotB != std::string_view::npos;
    // Reached only while all identifiers so far tie. For "alpha" against "alpha.1" this is false
    // <=> true, which is less; if both end together the result is equivalent.
    if (!moreA || !moreB) return moreA <=> moreB;  // more identifiers is greater
    restA.remove_prefix(dotA + 1);
    restB.remove_prefix(dotB + 1);
  }
}

bool versionSatisfies(const PluginVersion& candidate, const PluginVersion& minimum) noexcept {
  if (candidate.major != minimum.major) return false;
  if (minimum.major == 0 && candidate.minor != minimum.minor) return false;
  if (minimum.major == 0 && minimum.minor == 0 && candidate.patch != minimum.patch) return false;
  // A prerelease of a higher version passes: 1.3.0-rc.1 meets 1.2.3, since the minor number
  // decides before the prerelease is looked at.
  return comparePluginVersions(candidate, minimum) >= 0;
}

}  // namespace engine::skills::plugins
