// Divisions: the package root; reading the manifest file; the strict format; the identity.
#include "engine/skills/plugins/plugin_manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <vector>

#include "engine/skills/plugins/plugin_id.h"
#include "engine/support/file_io.h"
#include "engine/tools/core/tool_paths.h"
#include "platform/json/parse.h"

namespace engine::skills::plugins {
namespace {

namespace json = platform::json;
using support::UniqueFd;

constexpr std::string_view kManifestDirectory = ".quarniks-plugin";
constexpr std::string_view kManifestFile = "plugin.json";

// ---- Reading the manifest file ----

bool nameIsLink(int directoryFd, const char* name) noexcept {
  struct stat st {};
  return ::fstatat(directoryFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The manifest directory, opened so that it cannot be a link. With O_DIRECTORY|O_NOFOLLOW Linux
// refuses a link with ENOTDIR (a link to a file) or ELOOP; a second look at the name tells a
// link from a plain file or nothing, without trusting it for anything else.
std::expected<UniqueFd, Error> openManifestDirectory(std::string_view root) {
  std::string rootZ(root);
  UniqueFd rootFd(::open(rootZ.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd.valid()) return std::unexpected(Error::PackageManifestMissing);
  const std::string name(kManifestDirectory);
  UniqueFd dirFd(::openat(rootFd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dirFd.valid()) return dirFd;
  int err = errno;
  if (err == ELOOP || (err == ENOTDIR && nameIsLink(rootFd.get(), name.c_str()))) {
    return std::unexpected(Error::PackageManifestUntrusted);
  }
  return std::unexpected(Error::PackageManifestMissing);
}

bool sameFile(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Fills `buffer` from the descriptor; false on a read error or an early end.
bool readExactly(int fd, std::string& buffer) noexcept {
  std::size_t done = 0;
  while (done < buffer.size()) {
    ssize_t n = ::read(fd, buffer.data() + done, buffer.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// True when the descriptor is at its end: a further read yields no byte and no error.
bool atEnd(int fd) noexcept {
  char extra = 0;
  for (;;) {
    ssize_t n = ::read(fd, &extra, 1);
    if (n < 0 && errno == EINTR) continue;
    return n == 0;
  }
}

std::expected<std::string, Error> readManifestFile(std::string_view root, const ManifestReadOptions& options) {
  const auto untrusted = std::unexpected(Error::PackageManifestUntrusted);
  auto dirFd = openManifestDirectory(root);
  if (!dirFd) return std::unexpected(dirFd.error());

  const std::string name(kManifestFile);
  if (nameIsLink(dirFd->get(), name.c_str())) return untrusted;
  UniqueFd fd(::openat(dirFd->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    // ELOOP: a link was put in place after the look above.
    return std::unexpected(errno == ELOOP ? Error::PackageManifestUntrusted : Error::PackageManifestMissing);
  }

  struct stat first {};
  if (::fstat(fd.get(), &first) != 0 || first.st_size < 0) return untrusted;
  // A FIFO, socket, device or folder is named for what it is, not for a size it has none of.
  if (!S_ISREG(first.st_mode)) return std::unexpected(Error::NotRegularFile);
  if (first.st_size == 0 || static_cast<std::uint64_t>(first.st_size) > kMaxManifestBytes) {
    return std::unexpected(Error::PackageManifestTooLarge);
  }
  if (options.betweenStatusQueriesForTesting != nullptr) {
    options.betweenStatusQueriesForTesting(options.testingContext);
  }

  std::string bytes(static_cast<std::size_t>(first.st_size), '\0');
  if (!readExactly(fd.get(), bytes) || !atEnd(fd.get())) return untrusted;

  struct stat second {};
  if (::fstat(fd.get(), &second) != 0) return untrusted;
  if (!sameFile(first, second) || first.st_size != second.st_size) return untrusted;
  // The descriptor keeps reading a file that was renamed away; the name must still lead to it.
  struct stat named {};
  if (::fstatat(dirFd->get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(named, second)) {
    return untrusted;
  }
  return bytes;
}

// ---- The strict format ----

// The value of a JSON number text as an unsigned 32-bit integer, when it is one: integral
// (1.0 and 1e0 are 1) and within range. A minus sign is refused.
std::optional<std::uint32_t> readUint32Number(std::string_view text) noexcept {
  std::size_t i = 0;
  auto digitsFrom = [&](std::size_t start) {
    std::size_t j = start;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    return j;
  };
  std::size_t intEnd = digitsFrom(0);
  if (intEnd == 0 || (intEnd > 1 && text[0] == '0')) return std::nullopt;
  std::string_view intPart = text.substr(0, intEnd);
  std::string_view fracPart;
  i = intEnd;
  if (i < text.size() && text[i] == '.') {
    std::size_t fracEnd = digitsFrom(i + 1);
    if (fracEnd == i + 1) return std::nullopt;
    fracPart = text.substr(i + 1, fracEnd - i - 1);
    i = fracEnd;
  }
  // The decimal exponent, saturated far beyond anything that can still fit 32 bits.
  constexpr std::int64_t kSaturated = 1'000'000;
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::size_t expEnd = digitsFrom(i);
    if (expEnd == i) return std::nullopt;
    for (; i < expEnd; ++i) exponent = std::min(kSaturated, exponent * 10 + (text[i] - '0'));
    if (negative) exponent = -exponent;
  }
  if (i != text.size()) return std::nullopt;

  // digits x 10^scale, with the digits stripped of leading and trailing zeros.
  std::string digits(intPart);
  digits += fracPart;
  std::int64_t scale = exponent - static_cast<std::int64_t>(fracPart.size());
  std::size_t firstNonZero = digits.find_first_not_of('0');
  if (firstNonZero == std::string::npos) return 0;
  digits.erase(0, firstNonZero);
  while (digits.back() == '0') {
    digits.pop_back();
    ++scale;
  }
  if (scale < 0) return std::nullopt;  // the last digit is a non-zero fraction digit
  if (static_cast<std::int64_t>(digits.size()) + scale > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  for (std::int64_t k = 0; k < scale; ++k) value *= 10;
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// The manifest's members once the format is known to be right; views into the parsed document.
struct ManifestFields {
  std::uint32_t schemaVersion = 0;
  std::string_view id;
  std::string_view version;
  std::vector<std::string_view> capabilities;
  struct Requirement {
    std::string_view id;
    std::string_view minimumVersion;
  };
  std::vector<Requirement> requirements;
};

std::optional<std::string_view> stringOf(const json::Value& value) { return value.asString(); }

bool readRequirement(const json::Value& value, ManifestFields::Requirement& out) {
  const json::Value::Object* members = value.asObject();
  if (members == nullptr) return false;
  bool haveId = false;
  bool haveMinimum = false;
  for (const json::Member& m : *members) {
    auto text = stringOf(m.value);
    if (!text) return false;
    if (m.key == "id") {
      out.id = *text;
      haveId = true;
    } else if (m.key == "minimum_version") {
      out.minimumVersion = *text;
      haveMinimum = true;
    } else {
      return false;
    }
  }
  return haveId && haveMinimum;
}

bool readSchemaVersion(const json::Value& value, std::uint32_t& out) {
  std::optional<std::uint32_t> read;
  if (const json::Number* number = value.asNumber()) {
    read = readUint32Number(number->text());
  } else if (auto text = value.asString()) {
    read = readUint32Number(*text);
  }
  if (!read) return false;
  out = *read;
  return true;
}

// Strict members: the known keys only (the parser already refused duplicates), each of its
// type, the required ones present.
bool readFields(const json::Value& document, ManifestFields& out) {
  const json::Value::Object* members = document.asObject();
  if (members == nullptr) return false;
  bool haveSchema = false, haveId = false, haveVersion = false, haveCapabilities = false;
  for (const json::Member& m : *members) {
    if (m.key == "schema_version") {
      if (!readSchemaVersion(m.value, out.schemaVersion)) return false;
      haveSchema = true;
    } else if (m.key == "id" || m.key == "version") {
      auto text = stringOf(m.value);
      if (!text) return false;
      (m.key == "id" ? out.id : out.version) = *text;
      (m.key == "id" ? haveId : haveVersion) = true;
    } else if (m.key == "capabilities") {
      const json::Value::Array* items = m.value.asArray();
      if (items == nullptr) return false;
      for (const json::Value& item : *items) {
        auto text = stringOf(item);
        if (!text) return false;
        out.capabilities.push_back(*text);
      }
      haveCapabilities = true;
    } else if (m.key == "requires") {
      const json::Value::Array* items = m.value.asArray();
      if (items == nullptr) return false;
      for (const json::Value& item : *items) {
        if (!readRequirement(item, out.requirements.emplace_back())) return false;
      }
    } else {
      return false;
    }
  }
  return haveSchema && haveId && haveVersion && haveCapabilities;
}

std::optional<std::size_t> capabilityIndex(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kPluginCapabilityCount; ++i) {
    if (kPluginCapabilityNames[i] == name) return i;
  }
  return std::nullopt;
}

// ---- The identity ----

std::expected<PluginIdentity, Error> buildIdentity(PluginArena& arena, const ManifestFields& fields,
                                                   PluginForm form) {
  const auto invalid = std::unexpected(Error::InvalidManifest);
  if (fields.schemaVersion != 1) return std::unexpected(Error::UnsupportedSchema);
  if (fields.capabilities.empty() || fields.capabilities.size() > kMaxManifestCapabilities ||
      fields.requirements.size() > kMaxManifestRequirements) {
    return invalid;
  }
  PluginIdentity identity;
  identity.form = form;
  identity.id = arena.copyText(fields.id);
  if (!validatePluginId(identity.id)) return invalid;
  auto version = parsePluginVersion(arena.copyText(fields.version));
  if (!version) return invalid;
  identity.version = *version;

  for (std::string_view name : fields.capabilities) {
    auto index = capabilityIndex(name);
    if (!index) return std::unexpected(Error::UnsupportedCapability);
    auto bit = static_cast<std::uint16_t>(1u << *index);
    if ((identity.capabilities & bit) != 0) return invalid;
    identity.capabilities = static_cast<std::uint16_t>(identity.capabilities | bit);
  }

  std::span<PluginRequirement> requirements = arena.makeRequirements(fields.requirements.size());
  for (std::size_t i = 0; i < requirements.size(); ++i) {
    requirements[i].id = arena.copyText(fields.requirements[i].id);
    if (!validatePluginId(requirements[i].id)) return invalid;
    auto minimum = parsePluginVersion(arena.copyText(fields.requirements[i].minimumVersion));
    if (!minimum) return invalid;
    requirements[i].minimum = *minimum;
  }
  identity.requirements = requirements;

  if (!validatePluginDescriptor(identity)) return invalid;
  return identity;
}

}  // namespace

std::expected<std::string, Error> resolvePackageRoot(std::string_view rootText) {
  const auto invalid = std::unexpected(Error::InvalidPackageRoot);
  if (rootText.empty() || rootText.front() != '/' || rootText.size() >= kMaxPackageRootBytes ||
      rootText.find('\0') != std::string_view::npos) {
    return invalid;
  }
  try {
    std::optional<std::string> absolute = tools::absolutePath(rootText);
    if (!absolute) return invalid;
    // The link test looks at the absolute form: lstat of "link/" or "link/." follows the link,
    // while the root that the later steps open is the lexical "link" itself.
    if (support::isSymlinkOrJunction(absolute->c_str())) return std::unexpected(Error::PackageRootSymlink);
    return std::move(*absolute);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<std::string, Error> readPluginManifest(std::string_view absoluteRoot, ManifestReadOptions options) {
  try {
    return readManifestFile(absoluteRoot, options);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<PluginIdentity, Error> parsePluginManifest(PluginArena& arena, std::string_view bytes,
                                                         PluginForm form) {
  if (bytes.empty() || bytes.size() > kMaxManifestBytes) return std::unexpected(Error::InvalidManifest);
  try {
    // Object, "requires" array, requirement object: nothing valid nests deeper.
    auto document = json::parse(bytes, json::Limits{.maxBytes = kMaxManifestBytes, .maxDepth = 3});
    if (!document) {
      return std::unexpected(document.error().code == json::ParseErrorCode::OutOfMemory ? Error::OutOfMemory
                                                                                         : Error::InvalidManifest);
    }
    ManifestFields fields;
    if (!readFields(*document, fields)) return std::unexpected(Error::InvalidManifest);
    return buildIdentity(arena, fields, form);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

bool validatePluginDescriptor(const PluginIdentity& identity) noexcept {
  if (identity.capabilities == 0) return false;
  std::uint16_t allowed = 0;
  switch (identity.form) {
    case PluginForm::InProcess: allowed = kInProcessCapabilities; break;
    case PluginForm::ContentPackage: allowed = kContentPackageCapabilities; break;
    case PluginForm::ProcessPackage: allowed = kProcessPackageCapabilities; break;
  }
  if ((identity.capabilities & ~allowed) != 0) return false;
  for (std::size_t i = 0; i < identity.requirements.size(); ++i) {
    std::string_view id = identity.requirements[i].id;
    if (id == identity.id) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (identity.requirements[j].id == id) return false;
    }
  }
  return true;
}

}  // namespace engine::skills::plugins
