// The run-level journal events: the bodies of run_started (with the Run's prompt manifest),
// provider_attempt (the two phases of one physical provider request) and run_finished, as the
// journal writes them and as its reader decodes and checks them.
//
// Writers append compact JSON (no whitespace, numbers bare, words for enumerations) to a
// growing text; decoders take the body's parsed value and refuse anything the strict reading
// rules refuse (unknown, repeated or missing keys, words outside their list, numbers outside
// their width, fixed-size texts of another length). Everything here is pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/support/errors.h"
#include "engine/support/int128.h"
#include "platform/json/document.h"
#include "platform/json/value.h"

namespace engine::journal {

inline constexpr std::string_view kExecutionEffectSchema = "quarniks-execution-effect-v1";
inline constexpr std::size_t kMaxPromptSections = 128;

enum class PromptOrigin : std::uint8_t { Kernel = 0, Host = 1 };
enum class PromptClass : std::uint8_t { Locked = 0, Replaceable = 1, Removable = 2, Generated = 3 };

struct PromptSection {
  std::string id;
  std::int64_t order = 0;
  PromptOrigin origin = PromptOrigin::Kernel;
  PromptClass sectionClass = PromptClass::Locked;
  std::array<std::uint8_t, 32> digest{};
};

// The prompt a Run runs with, as the Run driver hands it to the open.
struct PromptManifest {
  std::array<std::uint8_t, 32> digest{};
  std::vector<PromptSection> sections;
};

// A manifest as the journal keeps and reads it: digests as 64 lower-case hex characters.
struct PromptSectionRecord {
  std::string id;
  std::int64_t order = 0;
  PromptOrigin origin = PromptOrigin::Kernel;
  PromptClass sectionClass = PromptClass::Locked;
  std::string sha256;
};
struct PromptManifestRecord {
  std::string sha256;
  std::vector<PromptSectionRecord> sections;
};

enum class ProviderAttemptPhase : std::uint8_t { Started = 0, Finished = 1 };
enum class ProviderAttemptOutcome : std::uint8_t {
  Succeeded = 0,
  ApiError = 1,
  ContextWindowExceeded = 2,
  StreamError = 3,
  Aborted = 4,
};

struct ProviderMetering {
  std::uint64_t inputTokens = 0;
  std::uint64_t outputTokens = 0;
  std::uint64_t cacheReadInputTokens = 0;
  std::uint64_t cacheCreationInputTokens = 0;
};

// One phase of a provider attempt. Started uses actorId .. maxAttempts; finished uses outcome
// and metering (nullopt: unknown).
struct ProviderAttemptRecord {
  ProviderAttemptPhase phase = ProviderAttemptPhase::Started;
  std::string schemaVersion{kExecutionEffectSchema};
  std::string attemptId;
  std::string actorId;
  std::string requestSha256;
  std::uint32_t logicalTurn = 0;
  std::uint32_t contextGeneration = 0;
  std::uint32_t physicalAttempt = 0;
  std::uint32_t maxAttempts = 0;
  ProviderAttemptOutcome outcome = ProviderAttemptOutcome::Succeeded;
  std::optional<ProviderMetering> metering;
};

struct RunStartedBody {
  Int128 startedWallNs = 0;
  std::optional<PromptManifestRecord> prompt;
};
struct RunFinishedBody {
  std::string stopReason;
  Int128 finishedWallNs = 0;
};

[[nodiscard]] std::string_view promptOriginName(PromptOrigin origin) noexcept;
[[nodiscard]] std::string_view promptClassName(PromptClass c) noexcept;
[[nodiscard]] std::string_view providerAttemptOutcomeName(ProviderAttemptOutcome outcome) noexcept;

// The manifest as the journal keeps it: digests turned into hex. PromptRecordTooLarge for more
// than 128 sections.
[[nodiscard]] std::expected<PromptManifestRecord, Error> promptManifestRecord(const PromptManifest& manifest);

// Body writers: each appends the body object (not the kind's name around it).
void writeRunStartedBody(std::string& out, const RunStartedBody& body);
void writeProviderAttemptEvent(std::string& out, const ProviderAttemptRecord& record);
void writeProviderMetering(std::string& out, const std::optional<ProviderMetering>& metering);
void writeRunFinishedBody(std::string& out, const RunFinishedBody& body);

// Body decoders: InvalidRecord for any breach of the reading rules. Each reads a value tree or
// a node of a json::Document by the same rules.
[[nodiscard]] std::expected<RunStartedBody, Error> decodeRunStartedBody(const platform::json::Value& body);
[[nodiscard]] std::expected<RunStartedBody, Error> decodeRunStartedBody(const platform::json::Node& body);
[[nodiscard]] std::expected<ProviderAttemptRecord, Error> decodeProviderAttemptBody(
    const platform::json::Value& body);
[[nodiscard]] std::expected<ProviderAttemptRecord, Error> decodeProviderAttemptBody(
    const platform::json::Node& body);
[[nodiscard]] std::expected<RunFinishedBody, Error> decodeRunFinishedBody(const platform::json::Value& body);
[[nodiscard]] std::expected<RunFinishedBody, Error> decodeRunFinishedBody(const platform::json::Node& body);

// A provider attempt as read, its texts viewing the parsed body (or the scratch texts, for
// texts written as byte arrays). Valid while both are.
struct ProviderAttemptView {
  ProviderAttemptPhase phase = ProviderAttemptPhase::Started;
  std::string_view schemaVersion = kExecutionEffectSchema;
  std::string_view attemptId;
  std::string_view actorId;
  std::string_view requestSha256;
  std::uint32_t logicalTurn = 0;
  std::uint32_t contextGeneration = 0;
  std::uint32_t physicalAttempt = 0;
  std::uint32_t maxAttempts = 0;
  ProviderAttemptOutcome outcome = ProviderAttemptOutcome::Succeeded;
  std::optional<ProviderMetering> metering;
};
// Room for the texts of a provider attempt written as byte arrays.
struct ProviderAttemptScratch {
  std::string schemaVersion, attemptId, actorId, requestSha256;
};
// decodeProviderAttemptBody without copying the texts; nullopt where it gives InvalidRecord.
[[nodiscard]] std::optional<ProviderAttemptView> readProviderAttemptView(const platform::json::Node& body,
                                                                         ProviderAttemptScratch& scratch);

// The order and prefix rules a manifest read back must meet (hex digests, at most 128 sections,
// ids under "host:" or "quarniks:", ascending (order, id) without repeats).
[[nodiscard]] bool promptManifestIsWellFormed(const PromptManifestRecord& manifest) noexcept;

// The identity rule of a provider attempt: schema, hex ids not all "0", counts in range, and for
// a started phase the attempt id equal to its derivation.
[[nodiscard]] bool providerAttemptPassesIdentityRule(const ProviderAttemptRecord& record);
// The same rule on a view. When it passes, *key (if given) is the 32 bytes the attempt id's hex
// encodes, which for a started phase is the derived digest.
[[nodiscard]] bool providerAttemptPassesIdentityRule(const ProviderAttemptView& record,
                                                     std::array<std::uint8_t, 32>* key = nullptr);

// Typed reading rules shared by every journal body: an integer may come as a number, a numeric
// string or an integral real (bare or in a string, any size a double holds); a word as its name or its position; a fixed-size text as a string
// or an array of byte values; a text that is not valid UTF-8 is written as such an array.
// Each reads a value tree or a node of a json::Document by the same rules.
[[nodiscard]] std::optional<Int128> readJournalInteger(const platform::json::Value& v, Int128 min, Int128 max);
[[nodiscard]] std::optional<Int128> readJournalInteger(const platform::json::Node& v, Int128 min, Int128 max);
[[nodiscard]] std::optional<std::string> readJournalText(const platform::json::Value& v);
[[nodiscard]] std::optional<std::string> readJournalText(const platform::json::Node& v);
// readJournalText without a copy: a string's view, or a byte array decoded into scratch.
[[nodiscard]] std::optional<std::string_view> readJournalTextView(const platform::json::Value& v,
                                                                  std::string& scratch);
[[nodiscard]] std::optional<std::string_view> readJournalTextView(const platform::json::Node& v,
                                                                  std::string& scratch);
// A text of exactly `size` bytes (0: any size).
[[nodiscard]] std::optional<std::string> readJournalFixedText(const platform::json::Value& v, std::size_t size);
[[nodiscard]] std::optional<std::string> readJournalFixedText(const platform::json::Node& v, std::size_t size);
// The position of the word in the list, from its name or its number.
[[nodiscard]] std::optional<std::size_t> readJournalWord(const platform::json::Value& v,
                                                        std::span<const std::string_view> words);
[[nodiscard]] std::optional<std::size_t> readJournalWord(const platform::json::Node& v,
                                                        std::span<const std::string_view> words);
// The one member of a union object ({"name": value}); none when v is not an object of exactly
// one member.
[[nodiscard]] const platform::json::Member* journalUnionMember(const platform::json::Value& v) noexcept;
[[nodiscard]] std::optional<platform::json::NodeMember> journalUnionMember(const platform::json::Node& v) noexcept;
// Appends a text as a JSON string, or as an array of its bytes when it is not valid UTF-8.
void writeJournalText(std::string& out, std::string_view text);
// Appends a signed 128-bit integer as a bare JSON number.
void writeJournalInteger(std::string& out, Int128 value);

}  // namespace engine::journal
