/*
 * Reads daemon settings as text, checks them, builds a client and installs it in a transport.
 * loadKgDaemonConfig drives the path: applyDaemonSettings calls readKgDaemonSettings, hands the
 * result to checkKgDaemonSettings, and passes the cleaned url on to createKgDaemonClient. A
 * failing stage returns an Error, which kgUnconfiguredReasonFor reduces to the small code kept in
 * the transport. The client, kind and store fields are assigned after the last stage that can
 * fail, so a bad reload leaves the earlier client in place.
 */
#include "engine/kg/kg_daemon_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>

#include "engine/kg/kg_daemon_client.h"
#include "engine/support/file_io.h"
#include "engine/support/process_protection.h"
#include "platform/json/parse.h"

namespace engine::tools {

namespace {

namespace json = platform::json;

const char* variable(const char* name) { return std::getenv(name); }

bool isLowerHex(std::string_view text) noexcept {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// An empty text passes, so callers test for emptiness themselves. Space (0x20), CR and LF are
// refused, which keeps a key from breaking the header line it is sent in.
bool visibleBytes(std::string_view text) noexcept {
  for (char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xc3 would be negative and fall below 0x21; the
    // cast lets it pass.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b == 0x7f) return false;
  }
  return true;
}

// Owns one open descriptor, so each early return and a throwing append still close it. Copying is
// deleted because two guards would close the same number twice.
class FdGuard {
 public:
  explicit FdGuard(int fd) noexcept : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  [[nodiscard]] int get() const noexcept { return fd_; }

 private:
  int fd_;
};

std::expected<KgDaemonSettingsText, Error> parseSettingsFile(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->isObject()) return std::unexpected(Error::ConfigInvalid);
  KgDaemonSettingsText out;
  // Indexed like kKeys. The null rule and the switch below use the same positions, so reordering
  // the keys means changing all three.
  bool seen[5] = {false, false, false, false, false};
  bool buildIdGiven = false;
  for (const json::Member& m : *parsed->asObject()) {
    static constexpr std::string_view kKeys[5] = {"url", "api_key", "expected_build_id",
                                                  "expected_schema_digest", "store"};
    int index = -1;
    for (int i = 0; i < 5; ++i)
      if (m.key == kKeys[i]) index = i;
    if (index < 0 || seen[index]) return std::unexpected(Error::ConfigInvalid);
    seen[index] = true;
    const bool nullAllowed = index == 2 || index == 4;
    // A null build id is skipped without setting buildIdGiven, so the final check still refuses
    // the file; a null "store" has no effect.
    if (m.value.isNull() && nullAllowed) continue;
    const auto value = m.value.asString();
    if (!value) return std::unexpected(Error::ConfigInvalid);
    switch (index) {
      case 0: out.url.assign(*value); break;
      case 1: out.apiKey.assign(*value); break;
      case 2: out.expectedBuildId.assign(*value); buildIdGiven = true; break;
      case 3: out.expectedSchemaDigest.assign(*value); break;
      default: break;  // "store" is accepted and not used
    }
  }
  // The digest may be absent. A build id of "" gets through here, because the member was given,
  // and is refused later by checkKgDaemonSettings.
  if (out.url.empty() || out.apiKey.empty() || !buildIdGiven)
    return std::unexpected(Error::ConfigInvalid);
  return out;
}

// The named flag decides what a missing file means: an error for a path the user chose, no
// settings for the default one. O_NONBLOCK lets the open of a FIFO return without waiting for a
// writer, so the file type check below can refuse it.
std::expected<std::optional<KgDaemonSettingsText>, Error> readSettingsFile(
    const std::string& path, bool named) {
  // O_NOFOLLOW: a link planted in place of the file must not redirect the read of a secret.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    // Saved first, since lstat may overwrite errno.
    const int err = errno;
    struct stat link {};
    // Tells a path that exists but cannot be opened from one that is absent. A link gives
    // ConfigUnsafe; a file without read permission gives ConfigInvalid.
    if (::lstat(path.c_str(), &link) == 0) {
      return std::unexpected(err == ELOOP || S_ISLNK(link.st_mode) ? Error::ConfigUnsafe
                                                                   : Error::ConfigInvalid);
    }
    if (named) return std::unexpected(Error::FileNotFound);
    return std::optional<KgDaemonSettingsText>();
  }
  FdGuard guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0)
    return std::unexpected(Error::InvalidRemoteConfiguration);
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      static_cast<std::uint64_t>(st.st_size) > kMaxDaemonConfigBytes)
    return std::unexpected(Error::ConfigUnsafe);
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error::ConfigInvalid);
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // The file can grow after fstat, so the limit is applied again while reading. The text holds
    // at most 65536 + 8192 = 73728 bytes before the loop stops.
    if (text.size() > kMaxDaemonConfigBytes) return std::unexpected(Error::ConfigInvalid);
  }
  auto settings = parseSettingsFile(text);
  if (!settings) return std::unexpected(settings.error());
  return std::optional<KgDaemonSettingsText>(std::move(*settings));
}

bool isLoopbackHost(std::string_view host) noexcept {
  return host == "127.0.0.1" || host == "[::1]" || host == "localhost";
}

}  // namespace

std::expected<std::optional<KgDaemonSettingsText>, Error> readKgDaemonSettings(
    std::string_view stateRoot) {
  try {
    const char* url = variable("QUARNIKS_KG_URL");
    // Taken out of the environment as it is read: no child or read of /proc sees it later.
    const std::optional<std::string> takenKey = support::takeKgApiKeyFromEnvironment();
    // Points into takenKey, which must live until the settings have copied the text.
    const char* key = takenKey ? takenKey->c_str() : nullptr;
    const char* build = variable("QUARNIKS_KG_EXPECTED_BUILD_ID");
    const char* digest = variable("QUARNIKS_KG_EXPECTED_SCHEMA_DIGEST");
    // An empty digest variable counts as unset, but an empty url, key or build id selects
    // environment mode. Its empty value then fails in checkKgDaemonSettings.
    if (url != nullptr || key != nullptr || build != nullptr ||
        (digest != nullptr && *digest != '\0')) {
      if (url == nullptr || key == nullptr || build == nullptr)
        return std::unexpected(Error::InvalidRemoteConfiguration);
      return std::optional<KgDaemonSettingsText>(
          KgDaemonSettingsText{url, key, build, digest != nullptr ? digest : ""});
    }
    const char* named = variable("QUARNIKS_KG_CONFIG");
    if (named != nullptr) return readSettingsFile(named, true);
    if (stateRoot.empty()) return std::optional<KgDaemonSettingsText>();
    return readSettingsFile(std::string(stateRoot) + "/kg/daemon.json", false);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<std::string, Error> checkKgDaemonSettings(const KgDaemonSettingsText& settings) {
  std::string_view url = settings.url;
  while (url.ends_with('/')) url.remove_suffix(1);
  if (url.empty() || settings.apiKey.empty() || settings.expectedBuildId.empty())
    return std::unexpected(Error::InvalidConfiguration);
  if (!visibleBytes(url)) return std::unexpected(Error::InvalidUrl);
  std::string_view rest;
  bool plain = false;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
    plain = true;
  } else if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else {
    return std::unexpected(Error::InvalidUrl);
  }
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.empty() || authority.contains('@') || url.contains('?') || url.contains('#'))
    return std::unexpected(Error::InvalidUrl);
  std::string_view host = authority;
  // An IPv6 address has colons of its own, so the host runs through the bracket: "[::1]:7070"
  // gives "[::1]", the form isLoopbackHost compares with.
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::unexpected(Error::InvalidUrl);
    host = host.substr(0, close + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return std::unexpected(Error::InvalidUrl);
  if (plain && !isLoopbackHost(host)) return std::unexpected(Error::InvalidConfiguration);
  if (!visibleBytes(settings.apiKey)) return std::unexpected(Error::InvalidConfiguration);
  if (!kgDaemonPinsValid(settings.expectedBuildId, settings.expectedSchemaDigest))
    return std::unexpected(Error::InvalidConfiguration);
  return std::string(url);
}

// 71 is the 7 characters of "sha256:" plus 64 digits. The size test comes first, so substr(7)
// stays in range.
bool kgDaemonPinsValid(std::string_view buildId, std::string_view schemaDigest) noexcept {
  if (buildId.size() != 71 || !buildId.starts_with("sha256:") || !isLowerHex(buildId.substr(7)))
    return false;
  return schemaDigest.empty() || (schemaDigest.size() == 64 && isLowerHex(schemaDigest));
}

namespace {
void applyDaemonSettings(KgTransport& transport);
}  // namespace

void loadKgDaemonConfig(KgTransport& transport) noexcept {
  try {
    applyDaemonSettings(transport);
  } catch (...) {
    transport.unconfiguredReason = 0;  // out of memory: no reason of its own
  }
}

namespace {

void applyDaemonSettings(KgTransport& transport) {
  if (!transport.daemonReloadContext || transport.daemonReloadContext->stateRoot.empty()) return;
  const KgDaemonReloadContext& reload = *transport.daemonReloadContext;
  // With an untrusted state file the root is passed as empty: the default file is skipped, while
  // the environment and QUARNIKS_KG_CONFIG still apply.
  auto settings = readKgDaemonSettings(reload.stateFileTrusted ? std::string_view(reload.stateRoot)
                                                               : std::string_view());
  if (!settings) {
    transport.unconfiguredReason = kgUnconfiguredReasonFor(settings.error());
    return;
  }
  // The outer level reports failure, the inner one absence. Absence is a valid answer, so it drops
  // an earlier client.
  if (!*settings) {
    transport.daemonClient.reset();
    transport.kind = KgTransportKind::unconfigured;
    transport.unconfiguredReason = 0;
    return;
  }
  auto url = checkKgDaemonSettings(**settings);
  if (!url) {
    transport.unconfiguredReason = kgUnconfiguredReasonFor(url.error());
    return;
  }
  auto client = createKgDaemonClient({.baseUrl = *url,
                                      .apiKey = (*settings)->apiKey,
                                      .expectedBuildId = (*settings)->expectedBuildId,
                                      .expectedSchemaDigest = (*settings)->expectedSchemaDigest,
                                      .sessionId = std::nullopt,
                                      .timeLimitMs = kKgDaemonRequestTimeLimitMs});
  if (!client) {
    transport.unconfiguredReason = kgUnconfiguredReasonFor(client.error());
    return;
  }
  transport.daemonClient = std::move(*client);
  transport.kind = KgTransportKind::daemon;
  transport.storeDaemonOwned = true;
  transport.storePath.reset();
  transport.unconfiguredReason = 0;
}

}  // namespace

std::uint8_t kgUnconfiguredReasonFor(Error error) noexcept {
  switch (error) {
    case Error::ConfigUnsafe:
      return 1;
    case Error::InvalidRemoteConfiguration:
    case Error::ConfigInvalid:
    case Error::InvalidConfiguration:
    case Error::InvalidUrl:
    case Error::FileNotFound:
      return 2;
    // OutOfMemory, among others, ends here without a reason of its own.
    default:
      return 0;
  }
}

}  // namespace engine::tools
