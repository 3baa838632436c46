/*
 * Checks the inputs of a setup before they are used: directory paths, provider URLs, workspace
 * containment, skill names, installed configuration and model references. The checks that return a
 * number give 0 for accepted input and an error number otherwise; the two that build a value
 * return it or an Error. URL checking runs from resolveProviderEndpoint through splitAuthority
 * down to the small character tests, which follow the URI grammar over plain ASCII. Reserving a
 * workspace order changes the Workbench at once, so a caller that gives up must pass the same
 * reservation to the undo. Held files are closed and their paths freed at the end.
 */
#include "app/tasks/runtime/setup_checks.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <limits>

#include "app/stores/history_vocabulary.h"

namespace app {
namespace {

constexpr std::uint16_t kInvalidCatalogQuery = errorNumber(Error::InvalidCatalogQuery);
constexpr std::uint16_t kInvalidModelBinding = errorNumber(Error::InvalidModelBinding);
// The longest path the platform answers for a descriptor.
constexpr std::size_t kRealPathBytes = 98'302;

// Both limits count bytes, not characters: 128 two-byte characters already fill a maximum of 256.
bool textWithin(std::string_view t, std::size_t min, std::size_t max) noexcept {
  return t.size() >= min && t.size() <= max && isValidUtf8(t);
}

// Folds ASCII letters alone and ignores the locale, so bytes of a multi-byte UTF-8 character pass
// through unchanged.
char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool isAlpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }
bool isHex(char c) noexcept { return isDigit(c) || (lower(c) >= 'a' && lower(c) <= 'f'); }
bool isUnreserved(char c) noexcept { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) noexcept { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Characters of a path segment, percent escapes checked.
bool pathCharsOk(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both hex digits must lie inside the text. For "a%2" the size is 3 and i is 1, so 1 + 2 >=
      // 3 refuses it before s[3] could be read.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      // Skips the two digits; the loop's own increment then passes the percent sign.
      i += 2;
      continue;
    }
    if (!isUnreserved(c) && !isSubDelim(c) && c != ':' && c != '@' && c != '/') return false;
  }
  return true;
}

// A dec-octet: 0 to 255, without a leading zero.
bool isDecOctet(std::string_view s) noexcept {
  // The limit of three digits also keeps the sum at 999 or less, so it cannot overflow. "0"
  // passes, "01" does not, and "256" fails at the final comparison.
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s.front() == '0')) return false;
  int value = 0;
  for (const char c : s) {
    if (!isDigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  return value <= 255;
}

bool isIpv4Address(std::string_view s) noexcept {
  // Takes off three octets with their dots. What is left must be one octet, so "1.2.3.4.5" fails
  // because "4.5" is not all digits.
  for (int i = 0; i < 3; ++i) {
    const auto dot = s.find('.');
    if (dot == std::string_view::npos || !isDecOctet(s.substr(0, dot))) return false;
    s.remove_prefix(dot + 1);
  }
  return isDecOctet(s);
}

// The groups of one side of an IPv6 address, counted in 16-bit pieces: h16 groups split at
// ':', the last of the whole address may be an IPv4 address (two pieces). -1 when malformed.
int ipv6Pieces(std::string_view side, bool endsAddress) noexcept {
  // An empty side is valid and counts nothing, which is what lets "::1" and "::" pass. Without a
  // "::" the caller needs exactly eight pieces, so an empty address still fails there.
  if (side.empty()) return 0;
  int pieces = 0;
  while (true) {
    const auto colon = side.find(':');
    const std::string_view group = side.substr(0, colon);
    if (colon == std::string_view::npos && endsAddress && group.find('.') != std::string_view::npos) {
      return isIpv4Address(group) ? pieces + 2 : -1;
    }
    // A trailing or doubled colon shows up here as an empty group: "1:" leaves "" after its first
    // piece.
    if (group.empty() || group.size() > 4) return -1;
    for (const char c : group) {
      if (!isHex(c)) return -1;
    }
    ++pieces;
    if (colon == std::string_view::npos) return pieces;
    side.remove_prefix(colon + 1);
  }
}

// An IP-literal's inside (RFC 3986 3.2.2): an IPv6 address of eight pieces, or fewer around one
// "::"; or an IPvFuture "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" ).
bool isIpLiteral(std::string_view address) noexcept {
  // 'v' is not a hex digit, so no IPv6 address can begin with it and the two forms cannot be
  // confused.
  if (!address.empty() && (address.front() == 'v' || address.front() == 'V')) {
    const auto dot = address.find('.');
    // Refuses a missing dot, no version digits ("v.x") and nothing after the dot ("v1.").
    if (dot == std::string_view::npos || dot == 1 || dot + 1 == address.size()) return false;
    for (const char c : address.substr(1, dot - 1)) {
      if (!isHex(c)) return false;
    }
    for (const char c : address.substr(dot + 1)) {
      if (!isUnreserved(c) && !isSubDelim(c) && c != ':') return false;
    }
    return true;
  }
  const auto gap = address.find("::");
  if (gap == std::string_view::npos) return ipv6Pieces(address, true) == 8;
  // A second "::" leaves an empty group in the tail, which the tail refuses.
  const int head = ipv6Pieces(address.substr(0, gap), false);
  const int tail = ipv6Pieces(address.substr(gap + 2), true);
  return head >= 0 && tail >= 0 && head + tail <= 7;
}

// The host of an authority without user information: a reg-name, an IPv4 address or an IP
// literal in brackets; the port digits only.
bool splitAuthority(std::string_view authority, std::string_view& host) noexcept {
  if (authority.find('@') != std::string_view::npos) return false;  // no user or password
  std::string_view rest = authority;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    // The brackets stay part of the host, and resolveProviderEndpoint relies on that when it
    // compares with "[::1]".
    host = rest.substr(0, close + 1);
    if (!isIpLiteral(host.substr(1, host.size() - 2))) return false;
    rest.remove_prefix(close + 1);
  } else {
    const auto colon = rest.find(':');
    host = rest.substr(0, colon);
    for (std::size_t i = 0; i < host.size(); ++i) {
      const char c = host[i];
      if (c == '%') {
        if (i + 2 >= host.size() || !isHex(host[i + 1]) || !isHex(host[i + 2])) return false;
        i += 2;
      } else if (!isUnreserved(c) && !isSubDelim(c)) {
        return false;
      }
    }
    // The colon is kept so that the port check below serves both host forms. An unbracketed "::1"
    // yields an empty host and the rest "::1", whose second colon is not a digit.
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
  }
  if (!rest.empty()) {
    // After a bracketed host something other than a port may follow, as in "[::1]x"; it is refused
    // here. An empty port, as in "host:", is accepted.
    if (rest.front() != ':') return false;
    for (const char c : rest.substr(1)) {
      if (!isDigit(c)) return false;
    }
  }
  return !host.empty();
}

}  // namespace

// Works on the text alone and never asks the file system. It needs a leading slash, no trailing
// one except in "/" itself, and no empty, "." or ".." part: "/a//b" fails on its empty second
// part.
bool isCleanAbsolutePath(std::string_view path) noexcept {
  if (path.empty() || path.front() != '/') return false;
  if (path == "/") return true;
  if (path.back() == '/') return false;
  std::string_view rest = path.substr(1);
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

// Accepts a directory whose path is already in its resolved form. Every failure, a failed
// allocation included, gives the same error number, so the caller cannot tell the causes apart.
std::uint16_t checkDirectoryPath(IoInterface io, const StateAllocator& allocator, std::string_view path) noexcept {
  if (!isCleanAbsolutePath(path) || !isValidUtf8(path)) return kInvalidCatalogQuery;
  // A NUL inside the text would name another path.
  if (path.find('\0') != std::string_view::npos) return kInvalidCatalogQuery;
  const IoOperations& ops = *io.operations;
  const Text name{path.data(), path.size()};
  // The path the file system resolves the text to, from a descriptor opened on it.
  int fd = -1;
  if (ops.openDirectoryAt(io.context, kIoCurrentDirectory, name, &fd) != PlatformError::Success) {
    return kInvalidCatalogQuery;
  }
  char* buffer = static_cast<char*>(allocator.allocate(kRealPathBytes));
  std::size_t length = 0;
  // A null buffer skips the realPath call but not the close that follows, so the descriptor is
  // given back on both outcomes.
  const bool resolved =
      buffer != nullptr && ops.realPath(io.context, fd, buffer, kRealPathBytes, &length) == PlatformError::Success;
  (void)ops.close(io.context, fd);
  // Copies the result into a block of its exact size so the large buffer can be freed early. A
  // null here covers both a failed resolution and a failed allocation.
  char* real = resolved ? static_cast<char*>(allocator.allocate(length + 1)) : nullptr;
  if (real != nullptr) {
    std::memcpy(real, buffer, length);
    real[length] = '\0';
  }
  if (buffer != nullptr) allocator.free(buffer, kRealPathBytes);
  if (real == nullptr) return kInvalidCatalogQuery;
  // The text must already be the resolved spelling, byte for byte, and name a directory.
  std::uint16_t result = kInvalidCatalogQuery;
  // A path that goes through a symbolic link resolves to other text and is refused, even though it
  // leads to a directory.
  if (std::string_view(real, length) == path) {
    EntryKind kind = EntryKind::other;
    std::uint64_t size = 0;
    if (ops.statAt(io.context, kIoCurrentDirectory, name, &kind, &size) == PlatformError::Success &&
        kind == EntryKind::directory) {
      result = 0;
    }
  }
  allocator.free(real, length + 1);
  return result;
}

// Returns 0 when the binding may be used. The two texts and the value are checked before the URL,
// so they must be valid even where an empty URL is allowed.
std::uint16_t resolveProviderEndpoint(const ProviderBinding& b, bool emptyUrlAllowed) noexcept {
  if (!textWithin(b.firstText, 1, 256) || !textWithin(b.secondText, 1, 256)) return kInvalidModelBinding;
  if (b.value < 1 || b.value > 4096) return kInvalidModelBinding;
  if (b.baseUrl.empty()) return emptyUrlAllowed ? 0 : kInvalidModelBinding;
  if (b.baseUrl.size() > 2048 || !isValidUtf8(b.baseUrl)) return kInvalidModelBinding;
  const auto colon = b.baseUrl.find(':');
  // A colon at position 0 would leave an empty scheme, and front() below needs at least one
  // character.
  if (colon == std::string_view::npos || colon == 0) return kInvalidModelBinding;
  const std::string_view scheme = b.baseUrl.substr(0, colon);
  if (!isAlpha(scheme.front())) return kInvalidModelBinding;
  for (const char c : scheme) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return kInvalidModelBinding;
  }
  std::string_view rest = b.baseUrl.substr(colon + 1);
  if (rest.find('?') != std::string_view::npos || rest.find('#') != std::string_view::npos) return kInvalidModelBinding;
  // This also catches a URL given without a scheme: "localhost:8080" splits into the scheme
  // "localhost" and the rest "8080", which has no "//".
  if (!rest.starts_with("//")) return kInvalidModelBinding;  // no host
  rest.remove_prefix(2);
  const auto pathStart = rest.find('/');
  const std::string_view authority = rest.substr(0, pathStart);
  const std::string_view path = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  std::string_view host;
  if (!splitAuthority(authority, host) || !pathCharsOk(path)) return kInvalidModelBinding;
  // With https, whatever host passed the syntax check is accepted; plain http goes on to the
  // loopback test.
  if (equalsIgnoringCase(scheme, "https")) return 0;
  if (!equalsIgnoringCase(scheme, "http")) return kInvalidModelBinding;
  if (equalsIgnoringCase(host, "localhost") || host == "127.0.0.1" || host == "[::1]") return 0;
  return kInvalidModelBinding;
}

std::uint16_t checkWorkspaceContainment(std::string_view directory, std::string_view root, bool rootNotRequired) noexcept {
  if (!isCleanAbsolutePath(directory)) return errorNumber(Error::InvalidWorkspace);
  // The root is not looked at in this case, so it may be empty or malformed.
  if (rootNotRequired) return 0;
  if (!isCleanAbsolutePath(root)) return errorNumber(Error::WorkspaceNotTrusted);
  if (directory == root || root == "/") return 0;
  // The slash test keeps a sibling out: "/a/bc" starts with the root "/a/b" but has 'c' at index
  // 4, while "/a/b/c" has '/'. The root "/" needs its own case above, as no second slash follows
  // it.
  if (directory.size() > root.size() && directory.starts_with(root) && directory[root.size()] == '/') return 0;
  return errorNumber(Error::WorkspaceNotTrusted);
}

// The policy borrows its memory: it points into entries, and those point at the bytes of names, so
// both must outlive it. After an error, entries may be partly filled.
std::expected<SkillPolicyV1, Error> buildSkillPolicy(std::span<const std::string_view> names,
                                                     std::span<AbiText> entries) noexcept {
  if (entries.size() != names.size()) return std::unexpected(Error::InvalidSkillPolicy);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string_view name = names[i];
    if (name.empty() || !isValidUtf8(name)) return std::unexpected(Error::InvalidSkillPolicy);
    // Compares with the earlier names, which finds duplicates without allocating; the cost grows
    // with the square of the count.
    for (std::size_t k = 0; k < i; ++k) {
      if (names[k] == name) return std::unexpected(Error::InvalidSkillPolicy);
    }
    entries[i] = AbiText{reinterpret_cast<const std::uint8_t*>(name.data()), name.size()};
  }
  SkillPolicyV1 policy{};
  policy.struct_size = SKILL_POLICY_V1_SIZE;
  policy.entries = entries.empty() ? nullptr : entries.data();
  policy.entry_count = entries.size();
  return policy;
}

// Takes the next order number for a workspace and remembers what is needed to give it back. The
// row keeps its old order until setWorkspaceRecentOrder writes one.
std::expected<WorkspaceOrderReservation, Error> reserveWorkspaceOrder(Workbench& workbench,
                                                                     std::uint64_t workspaceId) noexcept {
  if (workspaceId == 0) return std::unexpected(Error::UnknownWorkspace);
  std::uint64_t index = kWorkspaceRows;
  for (std::uint64_t i = 0; i < kWorkspaceRows; ++i) {
    if (workbench.workspaces[i].present != 0 && workbench.workspaces[i].id == workspaceId) index = i;
  }
  if (index == kWorkspaceRows) return std::unexpected(Error::UnknownWorkspace);
  const std::uint64_t counter = workbench.nextWorkspaceRecentOrder;
  // Refusing the maximum keeps the increment below from wrapping to 0. The last number handed out
  // is the maximum minus one.
  if (counter == 0 || counter == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(Error::WorkspaceOrderExhausted);
  }
  workbench.nextWorkspaceRecentOrder = counter + 1;
  return WorkspaceOrderReservation{index, counter, workbench.workspaces[index].recentOrder, true};
}

void setWorkspaceRecentOrder(Workbench& workbench, const WorkspaceOrderReservation& reservation,
                             std::uint64_t order) noexcept {
  if (reservation.reserved) workbench.workspaces[reservation.rowIndex].recentOrder = order;
}

// Puts back both the row's order and the counter. With counter 7 and row order 3, reserving moves
// the counter to 8, and undoing restores 3 and 7. It must run before another reservation is made,
// or the counter would fall back below a number already handed out.
void undoWorkspaceOrderReservation(Workbench& workbench, WorkspaceOrderReservation& reservation) noexcept {
  if (!reservation.reserved) return;
  workbench.workspaces[reservation.rowIndex].recentOrder = reservation.previousRowOrder;
  workbench.nextWorkspaceRecentOrder = reservation.previousCounter;
  reservation = WorkspaceOrderReservation{};
}

}  // namespace app

namespace app {

// Gives an empty view unless the slot is installed, has a nonzero id and revision, and names a
// provider, credential and model. The base URL may be empty and is passed on as it is.
ExecutionConfigView viewExecutionConfig(const ExecutionConfigSlot* installed) noexcept {
  if (installed == nullptr || !installed->installed || installed->id == 0 || installed->revision == 0 ||
      installed->providerId.empty() ||
      installed->credential.empty() || installed->modelId.empty()) {
    return {};
  }
  return ExecutionConfigView{true,
                             installed->id,
                             installed->revision,
                             installed->providerId,
                             installed->baseUrl,
                             installed->credential,
                             installed->modelId,
                             installed->protocol};
}

bool bindingTextsMatch(const CatalogBinding& binding, std::string_view first, std::string_view second,
                       std::string_view third) noexcept {
  // valid is tested first, so the texts of an invalid binding are never compared, not even with
  // empty arguments.
  return binding.valid && binding.texts[0] == first && binding.texts[1] == second && binding.texts[2] == third;
}

bool modelReferenceResolves(models::ModelsStore& store, const SorvikMatcher& sorvik, const ModelReference& reference,
                            std::uint64_t sourceGeneration, std::uint64_t catalogGeneration,
                            models::ProviderProtocol protocol) noexcept {
  // This source is decided wholly by the matcher, and without a match function nothing resolves.
  // The zero checks and the store lookup below do not apply to it.
  if (reference.sourceId == models::kSorvikSourceId) {
    return sorvik.matches != nullptr &&
           sorvik.matches(sorvik.context, reference, sourceGeneration, catalogGeneration, protocol);
  }
  // Zero never counts as a match, even if a stored provider also held 0.
  if (sourceGeneration == 0 || catalogGeneration == 0) return false;
  if (!models::customProviderView(store)) return false;
  for (const models::ProviderView& provider : store.providerViews) {
    if (provider.id != reference.sourceId) continue;
    // The first provider with the right id decides: if its state, protocol or either generation
    // differs, the search ends without trying later entries.
    if (provider.state != models::ProviderState::ready || provider.credentialStatus != models::CredentialStatus::ready ||
        !provider.enabled || provider.protocol != protocol || provider.sourceGeneration != sourceGeneration ||
        provider.catalogGeneration != catalogGeneration) {
      return false;
    }
    for (const models::ModelView& model : provider.models) {
      // A model that is not ready is passed over rather than ending the search.
      if (model.ready && model.id == reference.modelId) return true;
    }
    return false;
  }
  return false;
}

// Does nothing unless the file is held, and clears that flag, so a repeated call neither closes
// the descriptor nor frees the path twice.
void closeHeldFile(HeldFile& file) noexcept {
  if (!file.held) return;
  (void)file.io.operations->close(file.io.context, file.fd);
  // The size given to free counts one byte beyond pathLength, so it must be used before pathLength
  // is reset.
  if (file.path != nullptr) file.allocator.free(file.path, file.pathLength + 1);
  file.fd = -1;
  file.path = nullptr;
  file.pathLength = 0;
  file.held = false;
}

void releaseHeldStoreFile(HeldFile* file) noexcept {
  if (file == nullptr) return;
  // Must come before the reset, which overwrites the descriptor, path and allocator that closing
  // needs.
  closeHeldFile(*file);
  *file = HeldFile{};
}

}  // namespace app
