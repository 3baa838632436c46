// Learned context caps: per endpoint and model, the prompt-token cap a server really accepts.
//
// A model's advertised window is often larger than what its gateway admits. When a request is
// refused for its size, recovery learns a cap here (from the numbers the server stated, or from
// the size of the refused request); the context budget lowers the effective window to it. A cap
// is raised (observed) or dropped (server-stated) when a later request was accepted with more
// prompt tokens than the cap allows.
//
// The table holds at most 32 entries in insertion order; a 33rd key evicts the oldest entry. It
// is persisted only when QUARNIKS_CONTEXT_CAPS_FILE names a file, as one JSON document
// ("quarniks.context-caps/v1") written whole after every change, through a 0600 temp sibling and
// a rename. Load and save failures are logged at debug level in module "context_caps" and
// otherwise absorbed: the engine goes on with what is in memory.
//
// Threads: a ContextCapTable carries no lock. Callers hold the store's lock around every load,
// lookup, insert, remove and save and around every read or write of an entry's fields; an entry
// pointer is valid only until the next insert or remove. The engine uses the one process-wide
// store (processContextCaps()); tests make stores of their own. Never hold a transcript lock
// together with a caps lock.
//
//   auto cap = learnedInputCap(endpoint, model);  // locks, loads once, looks up, releases
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/providers/provider_client.h"
#include "engine/support/errors.h"

namespace engine::context {

inline constexpr std::string_view kContextCapsFileVariable = "QUARNIKS_CONTEXT_CAPS_FILE";
inline constexpr std::string_view kContextCapsSchema = "quarniks.context-caps/v1";
inline constexpr std::size_t kMaxContextCapEntries = 32;
inline constexpr std::size_t kMaxContextCapEndpointBytes = 256;
inline constexpr std::size_t kMaxContextCapModelBytes = 128;
// The longest persistence path; a variable value of one byte more leaves the table in memory.
inline constexpr std::size_t kMaxContextCapsPathBytes = 98301;
// The largest caps file that is read.
inline constexpr std::size_t kMaxContextCapsFileBytes = 262144;

// Where a cap came from: the size of a refused request measured here, or numbers the server
// stated in its refusal.
enum class ContextCapSource : std::uint8_t { Observed = 0, ServerMessage = 1 };

// "observed" or "server_message".
[[nodiscard]] std::string_view contextCapSourceWord(ContextCapSource source) noexcept;
// The source a word names, byte-exact; nullopt for anything else.
[[nodiscard]] std::optional<ContextCapSource> parseContextCapSource(std::string_view text) noexcept;

struct ContextCapEntry {
  std::string endpoint;  // byte-equal match; empty for families without an endpoint
  std::string model;     // matched with equal length, ignoring ASCII case
  std::uint64_t inputCap = 0;    // never 0 in a stored entry
  std::int64_t learnedAtMs = 0;  // wall clock of the last change, ms since the Unix epoch
  ContextCapSource source = ContextCapSource::Observed;
};

// The entries, the persistence path and the flags of one caps table.
class ContextCapTable {
 public:
  [[nodiscard]] std::span<ContextCapEntry> entries() noexcept { return {entries_.data(), count_}; }
  [[nodiscard]] std::span<const ContextCapEntry> entries() const noexcept {
    return {entries_.data(), count_};
  }
  [[nodiscard]] std::size_t size() const noexcept { return count_; }
  [[nodiscard]] const std::string& path() const noexcept { return path_; }
  [[nodiscard]] bool pathSet() const noexcept { return pathSet_; }
  [[nodiscard]] bool loadAttempted() const noexcept { return loadAttempted_; }

 private:
  friend std::expected<void, Error> loadContextCapsFrom(ContextCapTable&, const char*);
  friend ContextCapEntry* insertContextCap(ContextCapTable&, std::string_view, std::string_view);
  friend void removeContextCap(ContextCapTable&, const ContextCapEntry*);

  std::array<ContextCapEntry, kMaxContextCapEntries> entries_{};
  std::size_t count_ = 0;
  std::string path_;
  bool pathSet_ = false;
  bool loadAttempted_ = false;
};

// A table and the lock that guards it.
struct ContextCapStore {
  std::mutex lock;
  ContextCapTable table;
};

// The process-wide store every run of the process shares.
[[nodiscard]] ContextCapStore& processContextCaps() noexcept;

// Loads the table once: the first call reads QUARNIKS_CONTEXT_CAPS_FILE and, when it names a
// file, reads that file; later calls return at once. Failures are logged and absorbed.
void loadContextCaps(ContextCapTable& table);

// loadContextCaps with `variableValue` standing for the variable's value (nullptr: unset).
// Returns the failure it logged and absorbed (FileNotFound, ReadFailed, TooLarge, Malformed,
// SchemaMismatch); success also when the load was attempted before.
[[nodiscard]] std::expected<void, Error> loadContextCapsFrom(ContextCapTable& table,
                                                             const char* variableValue);

// The first entry whose key matches, or nullptr.
[[nodiscard]] ContextCapEntry* lookupContextCap(ContextCapTable& table, std::string_view endpoint,
                                                std::string_view model) noexcept;

// Appends a fresh entry for the key (observed, cap 0, time 0; no duplicate check: look up
// first) and returns it for the caller to fill. A full table first evicts the entry with the
// smallest learnedAtMs (the earliest of equals). nullptr when the endpoint is longer than 256
// bytes or the model is empty or longer than 128 bytes.
[[nodiscard]] ContextCapEntry* insertContextCap(ContextCapTable& table, std::string_view endpoint,
                                                std::string_view model);

// Removes the entry (a pointer into the table) and closes the gap.
void removeContextCap(ContextCapTable& table, const ContextCapEntry* entry);

// Writes the whole table to the persistence path; does nothing when no path is set. Failures
// (NoSpaceLeft, OpenFailed, WriteFailed, RenameFailed) are logged and returned; the table in
// memory is unchanged either way.
[[nodiscard]] std::expected<void, Error> saveContextCaps(const ContextCapTable& table);

// The caps document as saveContextCaps writes it: compact JSON and a newline.
[[nodiscard]] std::string contextCapsDocument(const ContextCapTable& table);

// Wall-clock milliseconds since the Unix epoch, as learnedAtMs stores them.
[[nodiscard]] std::int64_t contextCapNowMs() noexcept;

// The turn loop's step after a response with known usage: accepted = input + cache-read +
// cache-creation prompt tokens. When the key's cap is below it, an observed cap is raised to it
// and a server-stated cap is dropped. `model` empty: the provider's model. Locks the store.
void noteAcceptedPromptTokens(const providers::ProviderRecord& provider, std::string_view model,
                              std::uint64_t accepted, ContextCapStore& store = processContextCaps());

// The provider's endpoint, or the empty text when its family has none.
[[nodiscard]] std::string_view providerEndpoint(const providers::ProviderRecord& provider);

// The learned cap of the key, or nullopt: locks the store, loads once, looks up, releases.
[[nodiscard]] std::optional<std::uint64_t> learnedInputCap(
    std::string_view endpoint, std::string_view model, ContextCapStore& store = processContextCaps());

}  // namespace engine::context
