// A Session's prompt profile: the host's ordered operations on the system prompt (add a host
// section, replace the text of a kernel section, remove a kernel section), their checks, and the
// "R18PRMT" record a checkpoint keeps them in.
//
// A profile arrives as a PromptProfileV1 and goes through two steps before anything changes:
//
//   auto entries = decodePromptProfile(profile);         // the record's form and sizes
//   if (!entries) return writeAbiStatusMessage(mapArgumentCheckErrorToAbiStatus(entries.error()), ...);
//   PromptProfileReport report = reportPromptProfileError(*entries, out_error);
//   if (report.failed) return report.status;              // "prompt profile section 1 (host:a): ..."
//
// Decoded entries copy nothing: their texts point at the host's bytes and live only for the
// call. A profile that is kept is copied into a StoredPromptProfile, which owns its bytes, and
// serialised once with encodePromptProfileRecord; checkpoint export writes those bytes as they
// are, and decodePromptProfileRecord reads them back with every byte checked.
//
// Everything here reads only its arguments and may run on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/core/duvadavaz_abi.h"
#include "engine/support/errors.h"

namespace engine::core {

inline constexpr std::size_t kPromptProfileMaxEntries = 64;
inline constexpr std::size_t kPromptProfileMaxIdBytes = 74;
inline constexpr std::size_t kPromptProfileMaxNameBytes = 64;
inline constexpr std::size_t kPromptProfileMaxTextBytes = 65536;
inline constexpr std::size_t kPromptProfileMaxTotalTextBytes = 262144;
inline constexpr std::size_t kPromptProfileRecordHeaderBytes = 16;
inline constexpr std::size_t kPromptProfileRecordEntryBytes = 24;
// The buffer a validation message is built in; a message that does not fit is replaced whole by
// kPromptProfileOverflowText.
inline constexpr std::size_t kPromptProfileMessageBufferBytes = 512;
inline constexpr std::string_view kPromptProfileOverflowText = "invalid prompt profile";

// The engine's operation codes: the host's op minus 1.
enum class PromptProfileOperation : std::uint8_t { add = 0, replace = 1, remove = 2 };

// One profile entry; the texts belong to whoever owns the list.
struct PromptProfileEntry {
  std::string_view id;
  std::int64_t order = 0;
  std::string_view text;
  PromptProfileOperation operation = PromptProfileOperation::add;
  bool interpolate = false;
};

using PromptProfileEntries = std::vector<PromptProfileEntry>;

// What a profile may do to a kernel section; the numbers are the prompt assembly's.
enum class KernelSectionClass : std::uint8_t { locked = 0, replaceable = 1, removable = 2, generated = 3 };

struct KernelSection {
  std::string_view id;
  KernelSectionClass sectionClass;
};

// The 17 kernel sections in prompt order.
[[nodiscard]] std::span<const KernelSection> kernelSections() noexcept;
// The section with this id, or none for an id that names no kernel section.
[[nodiscard]] std::optional<KernelSection> findKernelSection(std::string_view id) noexcept;

// The form and size checks of the host record, in this order: a null record is the empty
// profile; a wrong struct_size or a non-zero reserved word is InvalidPromptProfile; count 0 is
// the empty profile with a null entries pointer and InvalidPromptProfile with any other; more
// than 64 entries ResourceLimit; a null entries pointer InvalidPromptProfile. Then over all
// entries: a wrong struct_size, a non-zero reserved word or interpolate above 1
// InvalidPromptProfile, an id above 74 or a text above 65,536 bytes ResourceLimit, texts above
// 262,144 bytes together ResourceLimit. Then entry by entry: a zero-length id or text with a
// pointer, or an op outside 1..3, InvalidPromptProfile; an id, then a text, with a length and a
// null pointer InvalidArgument, not UTF-8 InvalidUtf8. OutOfMemory for the list itself.
[[nodiscard]] std::expected<PromptProfileEntries, Error> decodePromptProfile(const PromptProfileV1* profile) noexcept;

// Why validatePromptProfile refused an entry; the numbers are fixed, reasons below.
enum class PromptProfileCode : std::uint8_t {
  tooManySections = 0,
  sectionTextTooLarge = 1,
  textsTooLarge = 2,
  invalidId = 3,
  textNotUtf8 = 4,
  duplicateId = 5,
  addNeedsHostId = 6,
  unknownKernelSection = 7,
  sectionLocked = 8,
  sectionGenerated = 9,
  sectionNotRemovable = 10,
  textRequired = 11,
  removeTakesNothing = 12,
  orderOnlyForAdd = 13,
  unknownVariable = 14,
  malformedPlaceholder = 15,
};

// The reason text of a code ("the id appears in more than one profile entry").
[[nodiscard]] std::string_view promptProfileReason(PromptProfileCode code) noexcept;

// The first failing entry: its index, its id (empty for tooManySections, reported at index 64)
// and the code.
struct PromptProfileFailure {
  std::size_t index = 0;
  std::string_view id;
  PromptProfileCode code = PromptProfileCode::tooManySections;
};

// Checks the entries from index 0 and reports the first failure; within an entry: the id's form,
// a repeated id, the text's size, the running total, UTF-8, then the operation against the
// kernel section table, then (add and replace with interpolate) the placeholders.
[[nodiscard]] std::optional<PromptProfileFailure> validatePromptProfile(
    std::span<const PromptProfileEntry> entries) noexcept;

// "prompt profile section <index> (<id>): <reason>" (no " (<id>)" for an empty id), or the
// overflow text when it does not fit the 512-byte buffer.
[[nodiscard]] std::string_view formatPromptProfileError(
    const PromptProfileFailure& failure, char (&buffer)[kPromptProfileMessageBufferBytes]) noexcept;

struct PromptProfileReport {
  AbiStatus status = 0;
  bool failed = false;
};

// Validates the entries; on a failure writes its message into out_error (which may be null) and
// answers status 1.
[[nodiscard]] PromptProfileReport reportPromptProfileError(std::span<const PromptProfileEntry> entries,
                                                           AbiBuffer* out_error) noexcept;

// Steps shared by setPromptProfile and createSession: decodePromptProfile, its failure written
// as "<status text>: <error name>" (status 2 OutOfMemory, 10 ResourceLimit, 1 any other), then
// reportPromptProfileError. The entries point at the host's bytes; the error is the status.
[[nodiscard]] std::expected<PromptProfileEntries, AbiStatus> checkHostPromptProfile(const PromptProfileV1* profile,
                                                                                    AbiBuffer* out_error) noexcept;

// One "{{name}}" found by findPlaceholder: [start, end) spans the braces.
struct ProfilePlaceholder {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string_view name;
};

enum class PlaceholderScan : std::uint8_t { none, found, malformed };

struct PlaceholderFind {
  PlaceholderScan scan = PlaceholderScan::none;
  ProfilePlaceholder placeholder;  // set when found
};

// The first placeholder at or after start: none without a "{{"; malformed when no "}}" follows it
// or the name between them is empty or holds anything but lowercase ASCII letters and "_".
[[nodiscard]] PlaceholderFind findPlaceholder(std::string_view text, std::size_t start) noexcept;

// Every placeholder of the text must be well formed (else malformedPlaceholder) and one of
// "model", "workspace_root" and "platform" (else unknownVariable). Single braces and a lone "}}"
// are plain text.
[[nodiscard]] std::optional<PromptProfileCode> checkProfileVariables(std::string_view text) noexcept;

// Same count and, entry by entry, the same operation, order, interpolate flag, id and text bytes.
[[nodiscard]] bool promptProfilesEqual(std::span<const PromptProfileEntry> a,
                                       std::span<const PromptProfileEntry> b) noexcept;

// A profile that owns its bytes: one block holding every id and text, and the entries pointing
// into it. Moving it keeps the entries valid; it is never copied implicitly.
class StoredPromptProfile {
 public:
  StoredPromptProfile() = default;
  StoredPromptProfile(StoredPromptProfile&&) noexcept = default;
  StoredPromptProfile& operator=(StoredPromptProfile&&) noexcept = default;
  StoredPromptProfile(const StoredPromptProfile&) = delete;
  StoredPromptProfile& operator=(const StoredPromptProfile&) = delete;

  [[nodiscard]] std::span<const PromptProfileEntry> entries() const noexcept { return entries_; }
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }

 private:
  friend std::expected<StoredPromptProfile, Error> copyPromptProfileEntries(
      std::span<const PromptProfileEntry> entries) noexcept;
  std::unique_ptr<char[]> bytes_;
  PromptProfileEntries entries_;
};

// A deep copy of the entries (OutOfMemory). Its release is the destructor.
[[nodiscard]] std::expected<StoredPromptProfile, Error> copyPromptProfileEntries(
    std::span<const PromptProfileEntry> entries) noexcept;

// The "R18PRMT" record: no bytes for the empty profile; else "R18PRMT", a zero byte, u32 entry
// count, u32 0, then per entry u8 op (1..3), u8 interpolate, 6 zero bytes, i64 order, u32 id
// length, u32 text length, the id and the text. 16 + sum(24 + id + text) bytes. OutOfMemory;
// ResourceLimit for more than 64 entries or an id or text too long for its u32.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> encodePromptProfileRecord(
    std::span<const PromptProfileEntry> entries) noexcept;

// Reads a record back for a checkpoint: zero bytes are the empty profile; otherwise at least 16
// bytes, the tag with its zero byte, a non-zero count, a zero word at 12, 24 bytes per announced
// entry, each entry's op 1..3, interpolate 0 or 1, zero bytes 2..7 and its texts within the
// record, and the entries ending exactly at the record's end: else Corrupt. The entries must
// then pass validatePromptProfile: an entry naming a section or variable this build does not
// know (codes 7 and 14) is UnsupportedSchema, every other failure Corrupt. OutOfMemory.
[[nodiscard]] std::expected<StoredPromptProfile, Error> decodePromptProfileRecord(
    std::span<const std::uint8_t> record) noexcept;

}  // namespace engine::core
