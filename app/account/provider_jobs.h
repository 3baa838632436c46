// One-off requests to a model provider away from the UI thread: the provider request job (a
// self-contained copy of everything a request needs, so it can outlive the caller's data) and
// the model connection test worker, which asks a configured model to answer a fixed one-line
// prompt under a 30-second watchdog and reports only whether an answer came back.
//
// The one-shot model call itself is the application's direct model call; the test job carries
// it as an operation (`ModelCaller`), with the cancellation record it must honour.
//
// Secrets are wiped on every path: the job's credential copy and the endpoint's credential are
// SecretBytes, zeroed when dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>

#include "app/base/errors.h"
#include "app/base/io.h"
#include "app/oauth/secret_bytes.h"

namespace app::account {

// The endpoint of a provider as the models store keeps it.
struct ProviderEndpoint {
  std::string baseUrl;
  std::string model;     // the two further endpoint texts
  std::string apiPath;
  oauth::SecretBytes credential;
  std::uint8_t protocol = 0;  // 2 bits
};

struct ProviderRequestDescription {
  std::string_view baseUrl{};
  std::string_view model{};
  std::string_view apiPath{};
  std::uint8_t protocol = 0;
  std::string_view credential{};
};

struct ProviderRequestJob;

// The job's send operation with its context and one options word.
struct ProviderSendOperation {
  void* context = nullptr;
  std::expected<std::uint16_t, Error> (*send)(void* context, const ProviderRequestJob& job,
                                              const std::atomic<std::uint32_t>* cancel) = nullptr;
  std::uint64_t options = 0;
};

// One block of the builder's memory resource, its texts in that resource too.
struct ProviderRequestJob {
  explicit ProviderRequestJob(std::pmr::memory_resource* resource) noexcept
      : memory(resource), baseUrl(resource), credential(resource), model(resource), apiPath(resource) {}
  std::pmr::memory_resource* memory;
  ProviderSendOperation send;
  std::pmr::string baseUrl;
  oauth::SecretBytes credential;
  std::pmr::string model;
  std::pmr::string apiPath;
  std::uint8_t protocol = 0;
};

// Destroys the job (its credential copy zeroed) and gives its block back to its resource.
struct ProviderRequestJobRelease {
  void operator()(ProviderRequestJob* job) const noexcept;
};
using ProviderRequestJobPtr = std::unique_ptr<ProviderRequestJob, ProviderRequestJobRelease>;

// The session's provider endpoint check (resolveProviderEndpoint, no empty base URL): https, or
// plain http to localhost, 127.0.0.1 or [::1]; model and path texts of 1 to 256 bytes; a
// credential of 1 to 4,096 bytes. Reported by the job builder as InvalidConfig.
[[nodiscard]] bool isUsableProviderEndpoint(const ProviderRequestDescription& description) noexcept;

// The record, then copies of the base URL, the credential, the model and the path, all from
// `memory` (null: the default resource). InvalidConfig when the base URL is refused;
// OutOfMemory when a block cannot be had, with the record and every copy already made given
// back (the credential's zeroed first).
[[nodiscard]] std::expected<ProviderRequestJobPtr, Error> buildProviderRequestJob(
    std::pmr::memory_resource* memory, ProviderSendOperation send, const ProviderRequestDescription& description);

// A job for the models coordinator's send operation (its sendProviderRequest) with the given
// options word: the builder's result.
[[nodiscard]] std::expected<ProviderRequestJobPtr, Error> startProviderRequestJob(
    std::pmr::memory_resource* memory, ProviderSendOperation send, const ProviderRequestDescription& description,
    std::uint64_t options);

// ---- the model connection test ----

// What a one-shot model call is told to stop by: the word (non-zero: cancel) and a hook to
// call when the word goes from 0 to 1 (it wakes whatever waits on the word). The call may put
// its hook in place while the watchdog already runs: it writes the context, stores the hook and
// then reads the word, the canceller swaps the word and then reads the hook, all sequentially
// consistent, so at least one of the two sees the other and a cut is never lost (firing the hook
// as well as the call's own check is harmless).
struct ModelCancellation {
  using Hook = void (*)(void* context, std::atomic<std::uint32_t>* word);
  std::atomic<std::uint32_t> word{0};
  void* hookContext = nullptr;  // written before the hook is stored, read after it is loaded
  std::atomic<Hook> hook{nullptr};
};

struct ModelCallRequest {
  std::string_view system;
  std::string_view userMessage;
  std::uint32_t maxOutputTokens = 0;
};

// Stop reasons of a reply: 0 the ordinary end of the answer, 1 the output-token limit, 2 a stop
// sequence, 4 a provider safety block.
struct ModelReply {
  bool error = true;
  std::uint8_t stopReason = 0;
  std::string text;
};

struct ModelCaller {
  void* context = nullptr;
  ModelReply (*call)(void* context, const ProviderRequestJob& job, const ModelCallRequest& request,
                     ModelCancellation& cancel) = nullptr;
};

inline constexpr std::string_view kModelTestPrompt = "Reply with OK.";
inline constexpr std::uint32_t kModelTestMaxTokens = 4'096;
inline constexpr std::uint32_t kWatchdogSteps = 3'000;
inline constexpr std::uint64_t kWatchdogStepNs = 10'000'000;

struct ModelTestJob {
  std::pmr::memory_resource* memory = nullptr;  // the request job's; null: the default resource
  IoInterface io{};  // its threads run the watchdog, its sleep paces it
  ProviderEndpoint endpoint;
  ModelCaller model{};
  ProviderSendOperation send{};
  std::atomic<std::uint8_t> cancelRequested{0};  // bit 0: the coordinator abandons the test
  std::atomic<std::uint8_t> succeeded{0};
  std::atomic<std::uint8_t> finished{0};  // the worker's last write before the completion
  void* completionContext = nullptr;
  void (*completion)(void* context, ModelTestJob& job) = nullptr;
};

// The worker's thread body: everything goes into the job.
void runModelTestWorker(ModelTestJob& job) noexcept;

}  // namespace app::account
