/*
 * Checks prompt profiles, which are lists of add, replace and remove entries for prompt sections,
 * and moves them between three forms: the host's ABI structs, entries that view text owned
 * elsewhere, and a byte record. A host profile passes decodePromptProfile for its form, then
 * validatePromptProfile for its rules, and the first failure becomes an error message. Decoded
 * entries still point at the host's bytes, so copyPromptProfileEntries must run before those go
 * away. Decoding a record applies the same rules again, so the section table and the limits also
 * decide which stored records still load.
 */
#include "engine/core/prompt_profiles.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <new>
#include <utility>

#include "engine/core/abi_status.h"
#include "engine/support/text.h"

namespace engine::core {
namespace {

// The class decides what checkOperation allows: replaceable takes replace, removable takes replace
// or remove, and locked and generated take neither. Stored records are checked against this table
// too: dropping an id makes records that name it fail with UnsupportedSchema, and locking a
// section makes them fail with Corrupt. If a row goes, the array size must go down with it, or a
// row with an empty id is left at the end.
constexpr std::array<KernelSection, 17> kKernelSections = {{
    {"quarniks:identity", KernelSectionClass::replaceable},
    {"quarniks:subagent", KernelSectionClass::replaceable},
    {"quarniks:safety-policy", KernelSectionClass::locked},
    {"quarniks:system", KernelSectionClass::locked},
    {"quarniks:doing-tasks", KernelSectionClass::replaceable},
    {"quarniks:validation", KernelSectionClass::replaceable},
    {"quarniks:actions", KernelSectionClass::replaceable},
    {"quarniks:using-tools", KernelSectionClass::replaceable},
    {"quarniks:deferred-tools", KernelSectionClass::replaceable},
    {"quarniks:tone", KernelSectionClass::removable},
    {"quarniks:output-efficiency", KernelSectionClass::removable},
    {"quarniks:progress", KernelSectionClass::removable},
    {"quarniks:env", KernelSectionClass::generated},
    {"quarniks:memory", KernelSectionClass::generated},
    {"quarniks:skills", KernelSectionClass::generated},
    {"quarniks:agents", KernelSectionClass::generated},
    {"quarniks:kg", KernelSectionClass::generated},
}};

constexpr std::string_view kKernelPrefix = "quarniks:";
constexpr std::string_view kHostPrefix = "host:";
// The explicit length keeps the trailing zero byte; a view built from the literal alone would stop
// before it and hold 7 bytes.
constexpr std::string_view kRecordTag{"R18PRMT\0", 8};

// Both sizes are compared for equality, so a longer or shorter struct is refused instead of being
// read in part.
constexpr std::uint32_t kProfileStructSize = 56;
constexpr std::uint32_t kEntryStructSize = 72;

// Plain ASCII ranges, so the locale has no say in which ids are valid.
bool isLowerOrDigit(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// "quarniks:<name>" or "host:<name>", the name 1 to 64 bytes of [a-z0-9][a-z0-9._-]*.
bool isSectionId(std::string_view id) noexcept {
  std::string_view name;
  if (id.starts_with(kKernelPrefix)) {
    name = id.substr(kKernelPrefix.size());
  } else if (id.starts_with(kHostPrefix)) {
    name = id.substr(kHostPrefix.size());
  } else {
    return false;
  }
  // The empty check comes before front(), which needs a character. The prefix is already cut off,
  // so "host:a.b" is judged as "a.b" and passes, while "host:-a" fails on its first character.
  if (name.empty() || name.size() > kPromptProfileMaxNameBytes || !isLowerOrDigit(name.front())) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return isLowerOrDigit(c) || c == '.' || c == '_' || c == '-'; });
}

// The operation's checks against the kernel section table (add, then replace and remove).
std::optional<PromptProfileCode> checkOperation(const PromptProfileEntry& entry) noexcept {
  // An added section is not in the kernel table, so no class is looked up, and its order may be
  // any value, negative ones included.
  if (entry.operation == PromptProfileOperation::add) {
    if (!entry.id.starts_with(kHostPrefix)) return PromptProfileCode::addNeedsHostId;
    if (entry.text.empty()) return PromptProfileCode::textRequired;
    return std::nullopt;
  }
  // This precedes the lookup, so a replace with order 5 and an unknown id reports orderOnlyForAdd.
  // With order 0, a host: id fails the lookup instead, as the table holds quarniks: ids alone.
  if (entry.order != 0) return PromptProfileCode::orderOnlyForAdd;
  const std::optional<KernelSection> section = findKernelSection(entry.id);
  if (!section) return PromptProfileCode::unknownKernelSection;
  const bool remove = entry.operation == PromptProfileOperation::remove;
  switch (section->sectionClass) {
    case KernelSectionClass::locked:
      return PromptProfileCode::sectionLocked;
    case KernelSectionClass::generated:
      return PromptProfileCode::sectionGenerated;
    case KernelSectionClass::replaceable:
      if (remove) return PromptProfileCode::sectionNotRemovable;
      break;
    case KernelSectionClass::removable:
      if (remove && (!entry.text.empty() || entry.interpolate)) return PromptProfileCode::removeTakesNothing;
      break;
  }
  // Locked and generated sections have returned by now. What is left is a replace, or a valid
  // removal, which has no text to check.
  if (!remove && entry.text.empty()) return PromptProfileCode::textRequired;
  return std::nullopt;
}

std::uint32_t loadU32(const std::uint8_t* p) noexcept {
  std::uint32_t v = 0;
  // Copied bytewise because p may be unaligned: in a record, entries after the first follow ids
  // and texts of arbitrary length.
  std::memcpy(&v, p, sizeof v);  // the records are little-endian, as is every target we build for
  return v;
}

std::uint64_t loadU64(const std::uint8_t* p) noexcept {
  std::uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void storeU32(std::uint8_t* p, std::uint32_t v) noexcept { std::memcpy(p, &v, sizeof v); }
void storeU64(std::uint8_t* p, std::uint64_t v) noexcept { std::memcpy(p, &v, sizeof v); }

bool allZero(const std::uint64_t* words, std::size_t count) noexcept {
  return std::all_of(words, words + count, [](std::uint64_t w) { return w == 0; });
}

// The first pass of decodePromptProfile: every entry's form, then its sizes and the running total.
std::optional<Error> checkEntryForms(const PromptProfileEntryV1* entries, std::size_t count) noexcept {
  std::size_t totalText = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const PromptProfileEntryV1& e = entries[i];
    // Form goes before size: an entry with a wrong struct_size and an oversized text is
    // InvalidPromptProfile, not ResourceLimit.
    if (e.struct_size != kEntryStructSize || e.reserved0 != 0 || !allZero(e.reserved1, 2) || e.interpolate > 1) {
      return Error::InvalidPromptProfile;
    }
    if (e.id.length > kPromptProfileMaxIdBytes || e.text.length > kPromptProfileMaxTextBytes) {
      return Error::ResourceLimit;
    }
    totalText += static_cast<std::size_t>(e.text.length);  // at most 64 x 65,536: cannot wrap
    if (totalText > kPromptProfileMaxTotalTextBytes) return Error::ResourceLimit;
  }
  return std::nullopt;
}

// A host text: InvalidArgument for a length with a null pointer, InvalidUtf8.
std::expected<std::string_view, Error> hostText(const AbiText& text) noexcept {
  // Length 0 gives an empty view whatever the pointer is; decodeEntry has already refused a
  // non-null one.
  if (text.length == 0) return std::string_view{};
  if (text.bytes == nullptr) return std::unexpected(Error::InvalidArgument);
  const std::string_view view(reinterpret_cast<const char*>(text.bytes), static_cast<std::size_t>(text.length));
  if (!support::isValidUtf8(view)) return std::unexpected(Error::InvalidUtf8);
  return view;
}

// The second pass: one host entry into the engine's form.
std::expected<PromptProfileEntry, Error> decodeEntry(const PromptProfileEntryV1& e) noexcept {
  // An empty text must be length 0 with a null pointer. The op range has to hold before the cast
  // below, which gets the enum value by subtracting 1.
  if ((e.id.length == 0 && e.id.bytes != nullptr) || (e.text.length == 0 && e.text.bytes != nullptr) ||
      e.op < PROMPT_PROFILE_OP_ADD || e.op > PROMPT_PROFILE_OP_REMOVE) {
    return std::unexpected(Error::InvalidPromptProfile);
  }
  // The id is checked before the text, so when both are bad the id's error is returned. Both views
  // still point at the host's memory.
  auto id = hostText(e.id);
  if (!id) return std::unexpected(id.error());
  auto text = hostText(e.text);
  if (!text) return std::unexpected(text.error());
  return PromptProfileEntry{.id = *id,
                            .order = e.order,
                            .text = *text,
                            .operation = static_cast<PromptProfileOperation>(e.op - 1),
                            .interpolate = e.interpolate == 1};
}

}  // namespace

std::span<const KernelSection> kernelSections() noexcept { return kKernelSections; }

std::optional<KernelSection> findKernelSection(std::string_view id) noexcept {
  // Ids are compared exactly, case included. A host: id finds nothing and gives nullopt, just like
  // a misspelt one.
  for (const KernelSection& section : kKernelSections) {
    if (section.id == id) return section;
  }
  return std::nullopt;
}

std::expected<PromptProfileEntries, Error> decodePromptProfile(const PromptProfileV1* profile) noexcept {
  // No profile and a profile with count 0 both decode to an empty list, but count 0 must come with
  // a null entries pointer.
  if (profile == nullptr) return PromptProfileEntries{};
  if (profile->struct_size != kProfileStructSize || profile->reserved0 != 0 || !allZero(profile->reserved1, 4)) {
    return std::unexpected(Error::InvalidPromptProfile);
  }
  if (profile->count == 0) {
    if (profile->entries != nullptr) return std::unexpected(Error::InvalidPromptProfile);
    return PromptProfileEntries{};
  }
  // Bounds how many structs are read through the host's pointer and how much is reserved below.
  if (profile->count > kPromptProfileMaxEntries) return std::unexpected(Error::ResourceLimit);
  if (profile->entries == nullptr) return std::unexpected(Error::InvalidPromptProfile);
  const auto count = static_cast<std::size_t>(profile->count);
  // The whole array passes this check before the first entry is decoded, so a bad struct_size in
  // entry 5 is reported ahead of invalid UTF-8 in entry 0.
  if (std::optional<Error> form = checkEntryForms(profile->entries, count)) return std::unexpected(*form);

  PromptProfileEntries entries;
  try {
    entries.reserve(count);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  for (std::size_t i = 0; i < count; ++i) {
    auto entry = decodeEntry(profile->entries[i]);
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(*entry);  // reserved above: cannot allocate
  }
  return entries;
}

std::string_view promptProfileReason(PromptProfileCode code) noexcept {
  // There is no default case, so a compiler can warn about a code without a text; a value outside
  // the enum falls through to the last line. The results are literals and stay valid for the life
  // of the program.
  switch (code) {
    case PromptProfileCode::tooManySections:
      return "the profile has more sections than allowed";
    case PromptProfileCode::sectionTextTooLarge:
      return "the section text is larger than allowed";
    case PromptProfileCode::textsTooLarge:
      return "the profile's texts together are larger than allowed";
    case PromptProfileCode::invalidId:
      return "the id is not quarniks:<name> or host:<name> with a [a-z0-9][a-z0-9._-]* name of at most 64 bytes";
    case PromptProfileCode::textNotUtf8:
      return "the section text is not valid UTF-8";
    case PromptProfileCode::duplicateId:
      return "the id appears in more than one profile entry";
    case PromptProfileCode::addNeedsHostId:
      return "add takes a host: id; quarniks: ids are reserved for kernel sections";
    case PromptProfileCode::unknownKernelSection:
      return "replace and remove name a kernel section, and no kernel section has this id";
    case PromptProfileCode::sectionLocked:
      return "the section is locked";
    case PromptProfileCode::sectionGenerated:
      return "the section is generated by the kernel from Session facts";
    case PromptProfileCode::sectionNotRemovable:
      return "the section may be replaced but not removed";
    case PromptProfileCode::textRequired:
      return "add and replace need non-empty text";
    case PromptProfileCode::removeTakesNothing:
      return "remove takes no text and no interpolation";
    case PromptProfileCode::orderOnlyForAdd:
      return "only add takes an order";
    case PromptProfileCode::unknownVariable:
      return "the text names a variable other than {{model}}, {{workspace_root}} or {{platform}}";
    case PromptProfileCode::malformedPlaceholder:
      return "the text has a {{ that does not open a {{name}} variable";
  }
  return "invalid prompt profile";
}

// Stops at the first failure in entry order and, within an entry, in the order of the checks
// below. Size is tested before UTF-8, so an oversized text is not scanned.
std::optional<PromptProfileFailure> validatePromptProfile(std::span<const PromptProfileEntry> entries) noexcept {
  if (entries.size() > kPromptProfileMaxEntries) {
    // The index is that of the first entry past the limit: with a limit of 64 it is 64. The id
    // stays empty, so the message leaves out its parenthesis.
    return PromptProfileFailure{.index = kPromptProfileMaxEntries, .id = {}, .code = PromptProfileCode::tooManySections};
  }
  std::size_t totalText = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const PromptProfileEntry& entry = entries[i];
    auto fail = [&](PromptProfileCode code) { return PromptProfileFailure{.index = i, .id = entry.id, .code = code}; };
    if (!isSectionId(entry.id)) return fail(PromptProfileCode::invalidId);
    // The later of two equal ids is reported: for host:a, host:b, host:a the failing index is 2.
    for (std::size_t j = 0; j < i; ++j) {
      if (entries[j].id == entry.id) return fail(PromptProfileCode::duplicateId);
    }
    if (entry.text.size() > kPromptProfileMaxTextBytes) return fail(PromptProfileCode::sectionTextTooLarge);
    totalText += entry.text.size();  // each at most 65,536 and at most 64 of them: cannot wrap
    if (totalText > kPromptProfileMaxTotalTextBytes) return fail(PromptProfileCode::textsTooLarge);
    if (!support::isValidUtf8(entry.text)) return fail(PromptProfileCode::textNotUtf8);
    if (std::optional<PromptProfileCode> code = checkOperation(entry)) return fail(*code);
    // Without interpolation, braces are ordinary text and go unchecked.
    if (entry.operation != PromptProfileOperation::remove && entry.interpolate) {
      if (std::optional<PromptProfileCode> code = checkProfileVariables(entry.text)) return fail(*code);
    }
  }
  return std::nullopt;
}

// The result is a view of the caller's buffer without a terminator, or the fixed overflow text.
// Index 2, id host:x and duplicateId give "prompt profile section 2 (host:x): the id appears in
// more than one profile entry".
std::string_view formatPromptProfileError(const PromptProfileFailure& failure,
                                          char (&buffer)[kPromptProfileMessageBufferBytes]) noexcept {
  char index[24];
  // A 64-bit index has at most 20 digits, so 24 characters are enough and the conversion's error
  // code needs no check.
  const auto digits = std::to_chars(index, index + sizeof index, failure.index);
  const std::string_view indexText(index, static_cast<std::size_t>(digits.ptr - index));
  const std::string_view reason = promptProfileReason(failure.code);
  std::size_t used = 0;
  bool fits = true;
  auto put = [&](std::string_view part) {
    // used never exceeds the buffer size, so the subtraction cannot wrap. Once one part is dropped
    // the rest are too; otherwise a short later part could be written behind a gap.
    if (!fits || part.size() > sizeof buffer - used) {
      fits = false;
      return;
    }
    std::memcpy(buffer + used, part.data(), part.size());
    used += part.size();
  };
  put("prompt profile section ");
  put(indexText);
  if (!failure.id.empty()) {
    put(" (");
    put(failure.id);
    put(")");
  }
  put(": ");
  put(reason);
  // A message that does not fit is replaced whole, so an id is never cut in the middle of a
  // character.
  if (!fits) return kPromptProfileOverflowText;
  return {buffer, used};
}

PromptProfileReport reportPromptProfileError(std::span<const PromptProfileEntry> entries,
                                             AbiBuffer* out_error) noexcept {
  const std::optional<PromptProfileFailure> failure = validatePromptProfile(entries);
  if (!failure) return {};
  char buffer[kPromptProfileMessageBufferBytes];
  // The failed flag says that the profile was refused; status is what writing the message
  // returned. checkHostPromptProfile therefore branches on failed.
  return {.status = writeAbiFixedText(1, formatPromptProfileError(*failure, buffer), out_error), .failed = true};
}

std::expected<PromptProfileEntries, AbiStatus> checkHostPromptProfile(const PromptProfileV1* profile,
                                                                      AbiBuffer* out_error) noexcept {
  // Errors of form get a status mapped from the Error, while broken rules get the formatted text.
  // out_error is passed on for a failure alone, so success leaves it as it was.
  auto entries = decodePromptProfile(profile);
  if (!entries) {
    return std::unexpected(
        writeAbiStatusMessage(mapArgumentCheckErrorToAbiStatus(entries.error()), entries.error(), out_error));
  }
  const PromptProfileReport report = reportPromptProfileError(*entries, out_error);
  if (report.failed) return std::unexpected(report.status);
  // The entries are moved because a copy would allocate, and an exception leaving this noexcept
  // function would end the process.
  return std::move(*entries);
}

// Finds the next {{name}} at or after start. In "a {{model}} b", open is 2 and close is 9, so the
// name is the 5 bytes from 4 and end is 11. A lone }} is ordinary text, but {{ with no }} after
// it, an empty name, or a space, digit or capital inside the braces is malformed.
PlaceholderFind findPlaceholder(std::string_view text, std::size_t start) noexcept {
  const std::size_t open = text.find("{{", start);
  if (open == std::string_view::npos) return {};
  const std::size_t close = text.find("}}", open + 2);
  if (close == std::string_view::npos) return {.scan = PlaceholderScan::malformed, .placeholder = {}};
  const std::string_view name = text.substr(open + 2, close - open - 2);
  const bool wellFormed =
      !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
  if (!wellFormed) return {.scan = PlaceholderScan::malformed, .placeholder = {}};
  return {.scan = PlaceholderScan::found, .placeholder = {.start = open, .end = close + 2, .name = name}};
}

std::optional<PromptProfileCode> checkProfileVariables(std::string_view text) noexcept {
  std::size_t start = 0;
  for (;;) {
    const PlaceholderFind found = findPlaceholder(text, start);
    if (found.scan == PlaceholderScan::none) return std::nullopt;
    if (found.scan == PlaceholderScan::malformed) return PromptProfileCode::malformedPlaceholder;
    const std::string_view name = found.placeholder.name;
    // These names are repeated in the unknownVariable text of promptProfileReason, so change both
    // together. Dropping one also makes stored profiles that use it fail to decode.
    if (name != "model" && name != "workspace_root" && name != "platform") return PromptProfileCode::unknownVariable;
    // end lies past the closing braces, so each round moves forward and the loop ends.
    start = found.placeholder.end;
  }
}

bool promptProfilesEqual(std::span<const PromptProfileEntry> a, std::span<const PromptProfileEntry> b) noexcept {
  // Order counts: the same entries in another sequence are unequal, and lists of different length
  // are unequal without reading past the shorter one.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const PromptProfileEntry& x, const PromptProfileEntry& y) {
    return x.operation == y.operation && x.order == y.order && x.interpolate == y.interpolate && x.id == y.id &&
           x.text == y.text;
  });
}

// Packs the ids and texts into one block and points the new entries at it. For host:a with "hi"
// and host:b with "yo" the block is 16 bytes, with views starting at 0, 6, 8 and 14.
std::expected<StoredPromptProfile, Error> copyPromptProfileEntries(std::span<const PromptProfileEntry> entries) noexcept {
  StoredPromptProfile stored;
  std::size_t bytes = 0;
  for (const PromptProfileEntry& entry : entries) {
    // Entries come from a decoded or validated profile, so these sizes are small; checked anyway.
    if (entry.id.size() > SIZE_MAX - bytes || entry.text.size() > SIZE_MAX - bytes - entry.id.size()) {
      return std::unexpected(Error::ResourceLimit);
    }
    bytes += entry.id.size() + entry.text.size();
  }
  try {
    if (bytes != 0) stored.bytes_ = std::make_unique_for_overwrite<char[]>(bytes);
    stored.entries_.reserve(entries.size());
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  // Null when there are no bytes to keep; keep returns early for empty texts, so the null cursor
  // is never copied to.
  char* cursor = stored.bytes_.get();
  auto keep = [&cursor](std::string_view text) -> std::string_view {
    if (text.empty()) return {};
    std::memcpy(cursor, text.data(), text.size());
    const std::string_view copy(cursor, text.size());
    cursor += text.size();
    return copy;
  };
  for (const PromptProfileEntry& entry : entries) {
    // Copying the whole entry first carries over the plain fields; the two views are then
    // redirected to the new block.
    PromptProfileEntry copy = entry;
    copy.id = keep(entry.id);
    copy.text = keep(entry.text);
    stored.entries_.push_back(copy);  // reserved above: cannot allocate
  }
  // Moving the result keeps the views right, since the block stays at the same heap address.
  return stored;
}

// The record is the 8-byte tag, the count at 8 and a zero word at 12. Each entry then has its
// operation at 0, the interpolate flag at 1, zeros up to 7, the order at 8, the id length at 16
// and the text length at 20, followed by the id and text bytes without padding. Changing an offset
// here means changing decodePromptProfileRecord as well.
std::expected<std::vector<std::uint8_t>, Error> encodePromptProfileRecord(
    std::span<const PromptProfileEntry> entries) noexcept {
  // An empty profile is an empty record, so the decoder can treat a header with count 0 as
  // corrupt.
  if (entries.empty()) return std::vector<std::uint8_t>{};
  if (entries.size() > kPromptProfileMaxEntries) return std::unexpected(Error::ResourceLimit);
  std::size_t total = kPromptProfileRecordHeaderBytes;
  for (const PromptProfileEntry& entry : entries) {
    // Lengths are stored in 32 bits; the casts below would cut off anything larger.
    if (entry.id.size() > UINT32_MAX || entry.text.size() > UINT32_MAX) return std::unexpected(Error::ResourceLimit);
    const std::size_t add = kPromptProfileRecordEntryBytes + entry.id.size() + entry.text.size();
    if (add > SIZE_MAX - total) return std::unexpected(Error::ResourceLimit);
    total += add;
  }
  std::vector<std::uint8_t> record;
  try {
    record.resize(total);  // zero-filled: the reserved bytes need no writes
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  std::uint8_t* p = record.data();
  std::memcpy(p, kRecordTag.data(), kRecordTag.size());
  storeU32(p + 8, static_cast<std::uint32_t>(entries.size()));
  p += kPromptProfileRecordHeaderBytes;
  for (const PromptProfileEntry& entry : entries) {
    // Stored one above the enum value, so enum value 0 is written as 1; the decoder subtracts it
    // again.
    p[0] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(entry.operation) + 1);
    p[1] = entry.interpolate ? 1 : 0;
    // The cast keeps the bit pattern, so a negative order survives: -1 is stored as eight 0xFF
    // bytes and read back as -1.
    storeU64(p + 8, static_cast<std::uint64_t>(entry.order));
    storeU32(p + 16, static_cast<std::uint32_t>(entry.id.size()));
    storeU32(p + 20, static_cast<std::uint32_t>(entry.text.size()));
    p += kPromptProfileRecordEntryBytes;
    if (!entry.id.empty()) std::memcpy(p, entry.id.data(), entry.id.size());
    p += entry.id.size();
    if (!entry.text.empty()) std::memcpy(p, entry.text.data(), entry.text.size());
    p += entry.text.size();
  }
  return record;
}

std::expected<StoredPromptProfile, Error> decodePromptProfileRecord(std::span<const std::uint8_t> record) noexcept {
  if (record.empty()) return StoredPromptProfile{};
  const std::uint8_t* base = record.data();
  const std::size_t size = record.size();
  // The size goes first, because the tag comparison and the loads below need the whole header to
  // be present.
  if (size < kPromptProfileRecordHeaderBytes || std::memcmp(base, kRecordTag.data(), kRecordTag.size()) != 0) {
    return std::unexpected(Error::Corrupt);
  }
  const std::uint32_t count = loadU32(base + 8);
  // Dividing the remaining bytes by the entry header size bounds count before the reserve, so a
  // short record with a huge count cannot ask for a huge allocation.
  if (count == 0 || loadU32(base + 12) != 0 ||
      count > (size - kPromptProfileRecordHeaderBytes) / kPromptProfileRecordEntryBytes) {
    return std::unexpected(Error::Corrupt);
  }
  PromptProfileEntries entries;
  try {
    entries.reserve(count);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  std::size_t at = kPromptProfileRecordHeaderBytes;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Needed again for each entry: the check on count allowed for entry headers alone, and earlier
    // ids and texts may have used up that room.
    if (size - at < kPromptProfileRecordEntryBytes) return std::unexpected(Error::Corrupt);
    const std::uint8_t* e = base + at;
    const bool zeroPad = std::all_of(e + 2, e + 8, [](std::uint8_t b) { return b == 0; });
    if (e[0] < PROMPT_PROFILE_OP_ADD || e[0] > PROMPT_PROFILE_OP_REMOVE || e[1] > 1 || !zeroPad) {
      return std::unexpected(Error::Corrupt);
    }
    const std::size_t idBytes = loadU32(e + 16);
    const std::size_t textBytes = loadU32(e + 20);
    at += kPromptProfileRecordEntryBytes;
    // Written as subtractions so that no sum can wrap. With 30 bytes left, an id of 13 passes, but
    // a text of 18 exceeds the remaining 17 and the record is Corrupt.
    if (idBytes > size - at || textBytes > size - at - idBytes) return std::unexpected(Error::Corrupt);
    const auto* chars = reinterpret_cast<const char*>(base);
    entries.push_back(PromptProfileEntry{.id = std::string_view(chars + at, idBytes),
                                         .order = static_cast<std::int64_t>(loadU64(e + 8)),
                                         .text = std::string_view(chars + at + idBytes, textBytes),
                                         .operation = static_cast<PromptProfileOperation>(e[0] - 1),
                                         .interpolate = e[1] == 1});
    at += idBytes + textBytes;
  }
  // Bytes left after the last entry are refused, so the count and the lengths must account for the
  // whole record.
  if (at != size) return std::unexpected(Error::Corrupt);
  if (std::optional<PromptProfileFailure> failure = validatePromptProfile(entries)) {
    // A well-formed section id or variable name that this build does not have is reported as
    // UnsupportedSchema, apart from damage. Any other broken rule, such as a repeated id or too
    // many entries, counts as Corrupt.
    const bool unknownToThisBuild = failure->code == PromptProfileCode::unknownKernelSection ||
                                    failure->code == PromptProfileCode::unknownVariable;
    return std::unexpected(unknownToThisBuild ? Error::UnsupportedSchema : Error::Corrupt);
  }
  // The entries so far are views into record; the copy lets the result outlive it.
  return copyPromptProfileEntries(entries);
}

}  // namespace engine::core
