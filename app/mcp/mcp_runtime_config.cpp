#include "app/mcp/mcp_runtime_config.h"

#include <algorithm>
#include <memory_resource>
#include <new>
#include <string_view>
#include <utility>

#include "app/base/state_memory_resource.h"
#include "app/mcp/mcp_http_transport.h"
#include "app/mcp/mcp_stdio_transport.h"

namespace app::mcp {
namespace {

struct BuildFailure {
  Error error;
};

const oauth::SecretBytes* resolve(const McpConnectionSummary& summary, std::string_view reference) noexcept {
  for (const McpResolvedCredential& credential : summary.resolved) {
    if (credential.credential_ref == reference) return &credential.secret;
  }
  return nullptr;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// A header value or token: non-empty, no control byte but tab, no DEL.
bool headerValueUsable(std::string_view value) noexcept {
  if (value.empty()) return false;
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != 0x09) || byte == 0x7F;
  });
}

// A transport context being built: destroyed through its transport's own destroy operation
// (which wipes its secrets and gives its blocks back) when the build fails before it is handed on.
template <class Context>
class ContextUnderBuild {
 public:
  ContextUnderBuild(Context* context, const McpTransportOperations& operations) noexcept
      : context_(context), destroy_(operations.destroy) {}
  ContextUnderBuild(const ContextUnderBuild&) = delete;
  ContextUnderBuild& operator=(const ContextUnderBuild&) = delete;
  ~ContextUnderBuild() {
    if (context_ != nullptr) destroy_(context_);
  }
  Context* operator->() const noexcept { return context_; }
  Context& operator*() const noexcept { return *context_; }
  Context* release() noexcept { return std::exchange(context_, nullptr); }

 private:
  Context* context_;
  void (*destroy_)(void*);
};

// The context, its texts, lists and copied secrets are blocks of the runtime's allocator.
McpStdioContext* buildStdio(const McpServerRecord& server, const McpConnectionSummary& summary,
                            const McpInheritedEnvironment& inherited, const StateAllocator& allocator,
                            std::pmr::memory_resource* scratch) {
  const McpTransportSettings& transport = server.transport;
  if (!transport.command) throw BuildFailure{Error::InvalidConfig};
  ContextUnderBuild context(makeMcpStdioContext(allocator), mcpStdioOperations());
  context->argv.reserve(1 + transport.arguments.size());
  context->addArgument(*transport.command);
  for (const McpArgumentValue& argument : transport.arguments) {
    if (!argument.literal) throw BuildFailure{Error::InvalidConfig};
    context->addArgument(*argument.literal);
  }
  if (!inherited.path || inherited.path->empty() || inherited.path->find('\0') != std::string::npos) {
    throw BuildFailure{Error::InvalidConfig};
  }
  // Put together in the build's scratch memory; the context keeps its own copy.
  std::pmr::string path(scratch);
  const std::string_view command = *transport.command;
  if (!command.empty() && command.front() == '/') {
    const std::size_t slash = command.rfind('/');
    path = slash == 0 ? std::string_view("/") : command.substr(0, slash);
    path += ':';
  }
  path += *inherited.path;
  context->environment.reserve(1 + transport.environment.size());
  context->addVariable("PATH", path);
  for (const McpNamedCredential& variable : transport.environment) {
    if (equalsIgnoringCase(variable.name, "PATH") || !variable.credential_ref) throw BuildFailure{Error::InvalidConfig};
    const oauth::SecretBytes* value = resolve(summary, *variable.credential_ref);
    if (value == nullptr || value->empty() || value->view().find('\0') != std::string_view::npos) {
      throw BuildFailure{Error::InvalidConfig};
    }
    context->addVariable(variable.name, value->view());
  }
  if (transport.cwd) context->setWorkingDirectory(*transport.cwd);
  if (!checkStdioLaunch(*context)) throw BuildFailure{Error::InvalidConfig};
  return context.release();
}

// The context, its texts, lists and copied secrets are blocks of the runtime's allocator, as is
// the lease.
McpHttpContext* buildHttp(IoInterface io, const McpServerRecord& server, const McpConnectionSummary& summary,
                          const McpInheritedEnvironment& inherited, const StateAllocator& allocator) {
  const McpTransportSettings& transport = server.transport;
  if (!transport.url || transport.url->empty()) throw BuildFailure{Error::InvalidConfig};
  if (transport.headers.size() > kMcpHttpMaxDeclaredHeaders) throw BuildFailure{Error::InvalidConfig};
  ContextUnderBuild context(makeMcpHttpContext(allocator), mcpHttpOperations());
  context->url = *transport.url;
  context->caFile = inherited.caFile;
  context->headers.reserve(transport.headers.size());
  for (const McpNamedCredential& header : transport.headers) {
    if (!header.credential_ref) throw BuildFailure{Error::InvalidConfig};
    const oauth::SecretBytes* value = resolve(summary, *header.credential_ref);
    if (value == nullptr || !headerValueUsable(value->view())) throw BuildFailure{Error::InvalidConfig};
    context->addHeader(header.name, value->view());
  }
  if (server.auth.oauth) {
    const auto& grant = server.auth.oauth->grant;
    if (!grant) throw BuildFailure{Error::InvalidConfig};
    const oauth::SecretBytes* token = resolve(summary, grant->access_token_ref);
    if (token == nullptr || !headerValueUsable(token->view())) throw BuildFailure{Error::InvalidConfig};
    context->lease =
        createSecretLease(io, server.id, token->view(), grant->consent_epoch, grant->token_revision, allocator);
    if (context->lease == nullptr) throw BuildFailure{Error::OutOfMemory};
  }
  return context.release();
}

// Every distinct credential value the server's configuration uses, as views into the summary,
// appended to values (a list in the build's scratch memory).
void secretValuesOf(const McpServerRecord& server, const McpConnectionSummary& summary,
                    std::pmr::vector<std::string_view>& values) {
  auto add = [&](std::optional<std::string_view> reference) {
    if (!reference) throw BuildFailure{Error::InvalidConfig};
    const oauth::SecretBytes* value = resolve(summary, *reference);
    if (value == nullptr) throw BuildFailure{Error::InvalidConfig};
    if (std::find(values.begin(), values.end(), value->view()) == values.end()) values.push_back(value->view());
  };
  for (const McpNamedCredential& variable : server.transport.environment) add(variable.credential_ref);
  for (const McpNamedCredential& header : server.transport.headers) add(header.credential_ref);
  if (server.auth.oauth) {
    const McpOAuthState& state = *server.auth.oauth;
    if (state.registration.client_secret_ref) add(state.registration.client_secret_ref);
    if (state.grant) {
      add(state.grant->access_token_ref);
      if (state.grant->refresh_token_ref) add(state.grant->refresh_token_ref);
    }
  }
}

std::uint8_t negotiationOf(std::string_view text) {
  if (text == "automatic") return 0;
  if (text == "modern_only") return 1;
  if (text == "compat_only") return 2;
  throw BuildFailure{Error::InvalidConfig};
}

}  // namespace

McpRuntimeBinding buildMcpRuntimeConfig(IoInterface io, const McpConnectionSummary& summary,
                                        const McpInheritedEnvironment& inherited, const StateAllocator& allocator) {
  McpRuntimeBinding binding;
  if (summary.status.tag != 1 || !summary.documentPresent) return binding;
  const McpSettingsDocument& document = summary.document;
  // Everything the build makes is the runtime allocator's: its scratch (the entry list, each
  // server's list of secret values, a PATH put together), the failure notes, the transports and
  // the adapter. The entries view the summary's texts and the scratch lists; the adapter copies
  // what it keeps.
  StateMemoryResource scratch(allocator);
  std::size_t ready = 0;
  for (std::size_t i = 0; i < document.servers.size() && i < summary.states.size(); ++i) {
    if (summary.states[i].state == static_cast<std::uint8_t>(McpConnectionStateKind::Ready)) ++ready;
  }
  std::pmr::vector<McpServerRuntimeEntry> entries(&scratch);
  std::pmr::vector<std::pmr::vector<std::string_view>> secretLists(&scratch);
  auto fail = [&](Error error) {
    for (McpServerRuntimeEntry& entry : entries) {
      if (entry.owner.operations.destroy != nullptr) entry.owner.operations.destroy(entry.owner.context);
    }
    for (McpSecretLease* lease : binding.secretLeases) releaseSecretLease(lease);
    McpRuntimeBinding failed;
    failed.failed = true;
    failed.error = error;
    return failed;
  };
  try {
    // Room for every ready server up front: an entry views its list of secret values, which
    // must not move while the entries are built.
    entries.reserve(ready);
    secretLists.reserve(ready);
    // The notes are shared with the transports and the catalog, and may outlive the adapter:
    // each keeps the memory it is made in (one for the build's notes) for as long as it lives.
    std::optional<McpListAllocator<McpServerFailureNote>> notes;
    if (ready != 0) {
      McpListMemory* memory = McpListMemory::make(allocator);
      notes.emplace(memory);
      memory->release();
    }
    auto makeNote = [&] { return std::allocate_shared<McpServerFailureNote>(*notes, notes->resource()); };
    for (std::size_t i = 0; i < document.servers.size() && i < summary.states.size(); ++i) {
      if (summary.states[i].state != static_cast<std::uint8_t>(McpConnectionStateKind::Ready)) continue;
      const McpServerRecord& server = document.servers[i];
      // Each transport joins the list as soon as it exists, so a later failure destroys it.
      entries.emplace_back();
      McpServerRuntimeEntry& built = entries.back();
      built.serverId = server.id;
      if (server.transport.kind == "stdio") {
        std::shared_ptr<McpServerFailureNote> note = makeNote();
        McpStdioContext* context = buildStdio(server, summary, inherited, allocator, &scratch);
        built.owner = {context, mcpStdioOperations()};
        // The note keeps the child's error output and its last failure for the server's card;
        // its credential values (those of the declared variables, all resolved by now) are
        // masked out of that output.
        note->secrets.reserve(server.transport.environment.size());
        for (const McpNamedCredential& variable : server.transport.environment) {
          note->secrets.emplace_back(resolve(summary, *variable.credential_ref)->view(), notes->resource());
        }
        context->note = note;
        built.note = std::move(note);
      } else if (server.transport.kind == "streamable_http") {
        std::shared_ptr<McpServerFailureNote> note = makeNote();
        auto* context = buildHttp(io, server, summary, inherited, allocator);
        built.owner = {context, mcpHttpOperations()};
        built.isHttp = 1;
        // The note keeps the status of an answer that was not 2xx for the server's card.
        context->note = note;
        built.note = std::move(note);
        if (context->lease != nullptr) {
          if (!reserveLeaseRoom(binding.secretLeases, 1, allocator)) throw BuildFailure{Error::OutOfMemory};
          retainSecretLease(*context->lease);
          binding.secretLeases.push_back(context->lease);
        }
      } else {
        throw BuildFailure{Error::InvalidConfig};
      }
      std::pmr::vector<std::string_view>& secrets = secretLists.emplace_back();
      secretValuesOf(server, summary, secrets);
      built.secretValues = secrets;
      built.negotiation = negotiationOf(server.negotiation);
      built.nameSpace = server.namespace_;
      built.clientName = kMcpClientName;
      built.clientVersion = kMcpClientVersion;
      built.allowedTools = server.tools;
      built.timeoutMs = server.timeout_ms;
      built.descriptorDigest = mcpRuntimeDescriptorFingerprint(server);
    }
  } catch (const BuildFailure& failure) {
    return fail(failure.error);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  if (entries.empty() && document.generation == 0) return binding;
  auto adapter = buildMcpAdapter(entries, allocator);
  if (!adapter) return fail(adapter.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::InvalidConfig);
  binding.generation = document.generation;
  binding.adapter = *adapter;
  binding.adapterBuilt = true;
  binding.adapterOwned = true;
  return binding;
}

void releaseMcpRuntimeBinding(McpRuntimeBinding& binding) noexcept {
  if (binding.adapterBuilt && binding.adapterOwned) releaseMcpAdapter(binding.adapter);
  binding.adapter = nullptr;
  binding.adapterBuilt = false;
  binding.adapterOwned = false;
  for (McpSecretLease* lease : binding.secretLeases) releaseSecretLease(lease);
  binding.secretLeases = McpSecretLeaseList();  // the list and its memory go back too
}

void wipeResolvedCredentials(McpConnectionSummary& summary) noexcept {
  summary.resolved.clear();  // each secret wipes itself
  summary.resolved.shrink_to_fit();
}

void releaseMcpServerEntries(McpProofSet& proofs) noexcept {
  // The list goes with its memory: an emptied list would still count the memory of the summary's
  // document it was built in, and keep that document's blocks after the summary is released.
  proofs.proofs = McpList<McpServerProof>();
}

}  // namespace app::mcp
