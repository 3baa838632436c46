/*
 * Turns a task's turn into buffers for the engine, in two steps. resolveRunInput checks and sorts
 * views without copying, so its result borrows from the task, the input and the caller's block
 * buffer, which must outlive the build. buildRunInputBlocks then measures, reserves the bytes in
 * the host's shared counter, allocates, copies and hands over to parkPreparedInput, which locks
 * the slot and numbers the Run. Skill invocations branch off into buildSkillInvocation but end in
 * the same parking step. Reservation comes before the input's buffers, and the slot is written
 * only after the last check.
 */
#include "app/tasks/runtime/run_input.h"

#include <cstring>
#include <limits>

#include "app/base/json_buffer_writer.h"
#include "app/stores/history_vocabulary.h"
#include "platform/codec/base64.h"

namespace app {
namespace {

// Bounds a block message after wrapping and base64, apart from the text ceiling. Three images of
// 3,750,000 bytes count about 15,000,000 and fit; a fourth brings about 20,000,000 and is refused.
constexpr std::uint64_t kMaxCountedBytes = 16'777'216;
constexpr std::uint64_t kMaxEngineSkillValues = 64;

// Callers use the result only to ask whether anything but blanks is there; the text itself goes on
// untrimmed.
std::string_view trimBlank(std::string_view t) noexcept {
  const auto b = t.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return t.substr(b, t.find_last_not_of(" \t\r\n") - b + 1);
}

// Item types and media codes part ways at 2: an item's 2 is WebP, while code 2 names GIF, so it
// must become 3.
std::uint8_t mediaCodeOf(std::uint8_t imageType) noexcept {
  switch (imageType) {
    case 0: return 0;
    case 1: return 1;
    default: return 3;
  }
}

// Adds n to total unless it would pass the limit.
bool addWithin(std::uint64_t& total, std::uint64_t n, std::uint64_t limit) noexcept {
  // n is compared first so that limit - n cannot wrap. With total 95 and limit 100, n = 5 is
  // added, while n = 6 is refused and total stays 95.
  if (n > limit || total > limit - n) return false;
  total += n;
  return true;
}

}  // namespace

// The build calls this twice for an image, to count the bytes and to copy them, so both calls must
// give the same text.
std::string_view mediaTypeName(std::uint8_t code) noexcept {
  switch (code) {
    case 0: return "image/png";
    case 1: return "image/jpeg";
    case 2: return "image/gif";
    default: return "image/webp";
  }
}

// The pointer leads into the caller's entries and lives no longer than they do; among equal ids
// the first wins.
const skills::SkillEntry* findSkillEntry(std::span<const skills::SkillEntry> entries,
                                         std::string_view skillId) noexcept {
  for (const skills::SkillEntry& e : entries)
    if (e.skillId == skillId) return &e;
  return nullptr;
}

std::expected<const skills::SkillEntry*, Error> checkRunInputSkill(const TaskSlot& task, std::string_view skillId,
                                                                   std::string_view catalogRevision,
                                                                   std::uint64_t selectionRevision,
                                                                   std::span<const std::string_view> arguments,
                                                                   std::uint64_t maxInputBytes,
                                                                   std::uint64_t maxArguments) noexcept {
  const skills::SkillCatalogCopy* selection = task.skillSelection;
  if (task.bindingState != 2 || task.catalogBound == 0 || selection == nullptr) {
    return std::unexpected(Error::CatalogUnavailable);
  }
  // Compared before the lookup, so a caller with an outdated list gets StaleCatalog rather than
  // SkillNotFound for an entry that is gone.
  if (catalogRevision != selection->revision || selectionRevision != task.skillSelectionRevision) {
    return std::unexpected(Error::StaleCatalog);
  }
  const skills::SkillEntry* entry = findSkillEntry(selection->skillSpan(), skillId);
  if (entry == nullptr) return std::unexpected(Error::SkillNotFound);
  if (!entry->enabled) return std::unexpected(Error::SkillUnavailable);
  // Both limits bind: an entry allowing 3 values with maxArguments 1 accepts one value.
  const std::uint64_t most = entry->maxValues < maxArguments ? entry->maxValues : maxArguments;
  if (arguments.size() > most) return std::unexpected(Error::InvalidSkillArguments);
  const std::uint64_t ceiling = maxInputBytes < kMaxSkillInvocationBytes ? maxInputBytes : kMaxSkillInvocationBytes;
  std::uint64_t bytes = 0;
  bool fits = addWithin(bytes, entry->skillId.size(), ceiling) && addWithin(bytes, selection->revision.size(), ceiling);
  for (const std::string_view v : arguments) fits = fits && addWithin(bytes, v.size(), ceiling);
  if (!fits) return std::unexpected(Error::ProjectionCapacity);
  // Checked last, when the values are known to fit the ceiling, which bounds the bytes scanned
  // here.
  for (const std::string_view v : arguments)
    if (!isValidUtf8(v)) return std::unexpected(Error::InvalidSkillArguments);
  return entry;
}

// Input and result number their kinds differently: 0 (text) becomes 1, 1 (skill) becomes 2, and
// whatever else arrives is read as multimodal and becomes 0.
std::expected<ResolvedRunInput, Error> resolveRunInput(const TaskSlot& task, const LoadedRunInput& input,
                                                       std::uint64_t maxInputBytes, std::uint64_t maxArguments,
                                                       std::span<RunInputBlock, 64> blocks) noexcept {
  if (input.kind == 0) {
    // A prompt of nothing but blanks gives the model no instruction.
    if (trimBlank(input.text).empty()) return std::unexpected(Error::MissingInstruction);
    return ResolvedRunInput{.kind = 1, .text = input.text};
  }
  if (input.kind == 1) {
    auto entry = checkRunInputSkill(task, input.skillId, input.catalogRevision, input.selectionRevision,
                                    input.arguments, maxInputBytes, maxArguments);
    if (!entry) return std::unexpected(entry.error());
    ResolvedRunInput r;
    r.kind = 2;
    // Id and revision are taken from the bound selection rather than the caller's equal strings;
    // the arguments still borrow from the input.
    r.skillId = (*entry)->skillId;
    r.catalogRevision = task.skillSelection->revision;
    r.arguments = input.arguments;
    return r;
  }
  if (input.items.empty()) return std::unexpected(Error::InvalidRunInput);
  std::size_t n = 0;
  // Keeps counting past the end of the buffer without writing there, so one check after the loop
  // sees the true number: an instruction and 64 images give n = 65 with 64 blocks stored.
  auto push = [&](RunInputBlock b) {
    if (n < blocks.size()) blocks[n] = b;
    ++n;
  };
  // An instruction of nothing but blanks says nothing to the model: beside images it is left out
  // rather than sent as a text part of its own.
  if (!trimBlank(input.instruction).empty()) push({input.instruction, {}, 0, 0});
  bool textAttachment = false;
  for (const LoadedRunItem& item : input.items) {
    if (!item.textAttachment) {
      // The flag decides, not the length: an image marked as loaded but empty passes here and is
      // refused by the build.
      if (!item.hasImageData) return std::unexpected(Error::InvalidRunInput);
      push({item.data, {}, 2, mediaCodeOf(item.imageType)});
      if (!item.companion.empty()) push({item.name, item.companion, 1, 0});
    } else {
      if (item.hasImageData) return std::unexpected(Error::InvalidRunInput);
      textAttachment = true;
      push({item.name, item.data, 1, 0});
      if (!item.companion.empty()) push({item.name, item.companion, 1, 0});
    }
  }
  // Must stand before blocks.first(n), which needs n within the 64 entries. It also outranks the
  // next check: 65 attachments without an instruction are RunInputTooLarge.
  if (n > kMaxRunInputBlocks) return std::unexpected(Error::RunInputTooLarge);
  if (textAttachment && trimBlank(input.instruction).empty()) return std::unexpected(Error::MissingInstruction);
  return ResolvedRunInput{.kind = 0, .blocks = blocks.first(n)};
}

// The sum must equal what buildRunInputBlocks writes for the block: header, name, separator,
// content. Change the wrapping in both places, or the copy no longer matches the counted bytes.
std::expected<std::uint64_t, Error> measureTextAttachment(std::string_view name, std::string_view content) noexcept {
  if (name.empty() || !isValidUtf8(name) || content.empty() || !isValidUtf8(content)) {
    return std::unexpected(Error::InvalidRunInput);
  }
  // The name sits on one line of the header, and a line break in it would start another. The cast
  // keeps UTF-8 bytes from 0x80 up from comparing as negative where char is signed.
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20) return std::unexpected(Error::InvalidRunInput);
  }
  if (content.find('\0') != std::string_view::npos) return std::unexpected(Error::InvalidRunInput);
  std::uint64_t size = kAttachmentHeader.size() + kAttachmentSeparator.size();
  // Guards only against the sum wrapping; the caller applies the real ceiling.
  if (!addWithin(size, name.size(), std::numeric_limits<std::uint64_t>::max()) ||
      !addWithin(size, content.size(), std::numeric_limits<std::uint64_t>::max())) {
    return std::unexpected(Error::RunInputTooLarge);
  }
  return size;
}

namespace {

// Reserves `needed` bytes of the host's run-input budget: false when they would pass its cap.
bool reserveRunInput(SessionHost& host, std::uint64_t needed) noexcept {
  // A failed exchange reloads inUse, so each pass checks the cap against the latest amount and two
  // concurrent reservations cannot both take the last bytes. With a budget of 87 and 77 needed, 10
  // in use is accepted and 11 refused.
  std::uint64_t inUse = host.runInputInUse.load(std::memory_order_acquire);
  do {
    if (needed > host.limits.runInputBudget || inUse > host.limits.runInputBudget - needed) return false;
  } while (!host.runInputInUse.compare_exchange_weak(inUse, inUse + needed, std::memory_order_acq_rel));
  return true;
}

std::expected<std::uint64_t, Error> parkPreparedInput(TaskSessionSlot& slot, PreparedRunInput& built) noexcept;

// A skill invocation: the id and the catalog revision in the data buffer, the values encoded
// once, as the engine receives them, into the arguments buffer of their exact size.
std::expected<std::uint64_t, Error> buildSkillInvocation(TaskSessionSlot& slot, const ResolvedRunInput& input) noexcept {
  SessionHost& host = *slot.host;
  const StateAllocator& a = host.allocator;
  const std::uint64_t ceiling = host.limits.runInputCeiling;
  if (input.skillId.empty() || !isValidUtf8(input.skillId) || input.catalogRevision.empty() ||
      !isValidUtf8(input.catalogRevision)) {
    return std::unexpected(Error::InvalidRunInput);
  }
  if (input.arguments.size() > kMaxEngineSkillValues) return std::unexpected(Error::RunInputTooLarge);
  std::uint64_t total = 0;
  // The ceiling covers the raw bytes only; quotes and escapes make the encoding longer, and that
  // has its own limit below.
  bool fits = addWithin(total, input.skillId.size(), ceiling) && addWithin(total, input.catalogRevision.size(), ceiling);
  for (const std::string_view v : input.arguments) {
    if (!isValidUtf8(v)) return std::unexpected(Error::InvalidRunInput);
    fits = fits && addWithin(total, v.size(), ceiling);
  }
  if (!fits) return std::unexpected(Error::RunInputTooLarge);

  // The encoding goes through a scratch buffer of the engine's limit, wiped before it is freed.
  constexpr std::size_t kScratch = static_cast<std::size_t>(kMaxSkillArgumentsBytes);
  // The encoded length is known only after encoding, so the scratch takes the full limit and the
  // arguments buffer gets the exact size later.
  char* scratch = static_cast<char*>(a.allocate(kScratch));
  if (scratch == nullptr) return std::unexpected(Error::OutOfMemory);
  JsonBufferWriter w(scratch, kScratch);
  w.raw("{\"values\":[");
  for (std::size_t i = 0; i < input.arguments.size(); ++i) {
    if (i != 0) w.raw(",");
    w.string(input.arguments[i]);
  }
  w.raw("]}");
  const std::uint64_t encoded = w.size();
  // Every way out below must call this once before returning, or the scratch leaks with the values
  // in it.
  auto dropScratch = [&] {
    std::memset(scratch, 0, kScratch);
    a.free(scratch, kScratch);
  };
  if (w.overflowed()) {
    dropScratch();
    return std::unexpected(Error::RunInputTooLarge);
  }

  PreparedRunInput built;
  built.kind = 2;
  const std::uint64_t dataSize = input.skillId.size() + input.catalogRevision.size();
  // For lint, rev and the single value abcde: 7 bytes of data and 20 of encoding, 27 in all.
  const std::uint64_t needed = dataSize + encoded;
  if (!reserveRunInput(host, needed)) {
    dropScratch();
    return std::unexpected(Error::RunInputBudgetExceeded);
  }
  // Set before the allocations, so that freePreparedInput knows what to give back if one fails.
  built.reservedBytes = needed;
  built.data = static_cast<char*>(a.allocate(static_cast<std::size_t>(dataSize)));
  built.dataSize = dataSize;
  built.arguments = static_cast<char*>(a.allocate(static_cast<std::size_t>(encoded)));
  built.argumentsLength = encoded;
  if (built.data == nullptr || built.arguments == nullptr) {
    dropScratch();
    freePreparedInput(host, built);
    return std::unexpected(Error::OutOfMemory);
  }
  std::memcpy(built.data, input.skillId.data(), input.skillId.size());
  std::memcpy(built.data + input.skillId.size(), input.catalogRevision.data(), input.catalogRevision.size());
  // Id and revision stand back to back without a terminator; these lengths are the only mark
  // between them.
  built.skillIdLength = input.skillId.size();
  built.catalogLength = input.catalogRevision.size();
  std::memcpy(built.arguments, scratch, static_cast<std::size_t>(encoded));
  dropScratch();
  built.present = true;
  return parkPreparedInput(slot, built);
}

}  // namespace

std::expected<std::uint64_t, Error> buildRunInputBlocks(TaskSessionSlot& slot, const ResolvedRunInput& input) noexcept {
  SessionHost& host = *slot.host;
  const StateAllocator& a = host.allocator;
  const std::uint64_t ceiling = host.limits.runInputCeiling;
  PreparedRunInput built;
  built.kind = input.kind;

  std::uint64_t counted = 0;
  if (input.kind == 2) return buildSkillInvocation(slot, input);
  if (input.kind == 1) {
    if (input.text.size() > ceiling) return std::unexpected(Error::RunInputTooLarge);
    if (!isValidUtf8(input.text)) return std::unexpected(Error::InvalidRunInput);
    counted = input.text.size();
    built.textLength = input.text.size();
  } else if (input.kind == 0) {
    if (input.blocks.empty()) return std::unexpected(Error::InvalidRunInput);
    if (input.blocks.size() > kMaxRunInputBlocks) return std::unexpected(Error::RunInputTooLarge);
    // Two sums run side by side: textTotal holds texts and wrapped attachments to the host's
    // ceiling, counted holds all blocks, encoded images included, to kMaxCountedBytes.
    std::uint64_t textTotal = 0;
    for (const RunInputBlock& b : input.blocks) {
      std::uint64_t n = 0;
      if (b.kind == 0) {
        if (b.first.empty() || !isValidUtf8(b.first)) return std::unexpected(Error::InvalidRunInput);
        n = b.first.size();
        if (!addWithin(textTotal, n, ceiling)) return std::unexpected(Error::RunInputTooLarge);
      } else if (b.kind == 1) {
        auto wrapped = measureTextAttachment(b.first, b.second);
        if (!wrapped) return std::unexpected(wrapped.error());
        n = *wrapped;
        if (!addWithin(textTotal, n, ceiling)) return std::unexpected(Error::RunInputTooLarge);
      } else {
        if (b.first.empty()) return std::unexpected(Error::InvalidRunInput);
        if (b.first.size() > kMaxImageBytes) return std::unexpected(Error::RunInputTooLarge);
        // Base64 gives four characters for each started group of three bytes: a 4-byte PNG counts
        // 8, and 17 with its media type.
        n = mediaTypeName(b.mediaCode).size() + platform::codec::encodedBase64Length(b.first.size());
        built.hasImage = true;
      }
      if (!addWithin(counted, n, kMaxCountedBytes)) return std::unexpected(Error::RunInputTooLarge);
    }
    built.partCount = input.blocks.size();
  } else {
    return std::unexpected(Error::InvalidRunInput);
  }

  const std::uint64_t needed = counted + sizeof(RunInputPartV1) * built.partCount;
  if (!reserveRunInput(host, needed)) return std::unexpected(Error::RunInputBudgetExceeded);
  built.reservedBytes = needed;

  // An empty kind 1 text needs neither buffer. The null check below therefore looks at the sizes
  // too, to tell this from a failed allocation.
  if (counted != 0) {
    built.data = static_cast<char*>(a.allocate(static_cast<std::size_t>(counted)));
    built.dataSize = counted;
  }
  if (built.partCount != 0) {
    built.parts = static_cast<RunInputPartV1*>(
        a.allocate(sizeof(RunInputPartV1) * static_cast<std::size_t>(built.partCount), alignof(RunInputPartV1)));
  }
  if ((counted != 0 && built.data == nullptr) || (built.partCount != 0 && built.parts == nullptr)) {
    freePreparedInput(host, built);
    return std::unexpected(Error::OutOfMemory);
  }
  if (input.kind == 1) {
    if (counted != 0) std::memcpy(built.data, input.text.data(), input.text.size());
  } else {
    // Moves through data in the order the first pass counted, ending exactly at data + counted.
    char* at = built.data;
    auto put = [&at](std::string_view s) {
      std::memcpy(at, s.data(), s.size());
      at += s.size();
    };
    for (std::size_t i = 0; i < input.blocks.size(); ++i) {
      const RunInputBlock& b = input.blocks[i];
      RunInputPartV1& part = built.parts[i];
      // The memory comes raw from the allocator; zeroing it first leaves the fields of the other
      // part kind null and the reserved ones zero.
      part = RunInputPartV1{};
      part.struct_size = RUN_INPUT_PART_V1_SIZE;
      char* start = at;
      if (b.kind == 0 || b.kind == 1) {
        if (b.kind == 0) {
          put(b.first);
        } else {
          put(kAttachmentHeader);
          put(b.first);
          put(kAttachmentSeparator);
          put(b.second);
        }
        part.part_kind = RUN_INPUT_PART_TEXT;
        // Points into built.data, so the parts array is usable only while that buffer lives.
        part.text = reinterpret_cast<const std::uint8_t*>(start);
        part.text_length = static_cast<std::uint64_t>(at - start);
      } else {
        const std::string_view media = mediaTypeName(b.mediaCode);
        put(media);
        part.part_kind = RUN_INPUT_PART_IMAGE;
        part.media_type = reinterpret_cast<const std::uint8_t*>(start);
        part.media_type_length = media.size();
        char* encoded = at;
        platform::codec::encodeBase64Into(b.first.data(), b.first.size(), encoded);
        at += platform::codec::encodedBase64Length(b.first.size());
        part.data = reinterpret_cast<const std::uint8_t*>(encoded);
        part.data_length = static_cast<std::uint64_t>(at - encoded);
      }
    }
  }
  built.present = true;
  return parkPreparedInput(slot, built);
}

namespace {

// Parks a built input in the idle slot with a fresh diagnostic buffer and gives the Run id; a
// refusal frees the input and its reservation.
std::expected<std::uint64_t, Error> parkPreparedInput(TaskSessionSlot& slot, PreparedRunInput& built) noexcept {
  SessionHost& host = *slot.host;
  const StateAllocator& a = host.allocator;
  // Allocated before locking, which keeps the allocator out of the locked section.
  char* diagnostic = static_cast<char*>(a.allocate(static_cast<std::size_t>(host.limits.diagnosticCapacity)));
  if (diagnostic == nullptr) {
    freePreparedInput(host, built);
    return std::unexpected(Error::OutOfMemory);
  }

  lockTaskSessionSlot(slot);
  Error refusal{};
  // The first match decides. The checks share one locked section with the writes below, so the
  // slot cannot leave idle in between; Error{} stands for no refusal.
  if (host.closing.load(std::memory_order_acquire) != 0) refusal = Error::RuntimeShuttingDown;
  else if (slot.state == 8 || slot.state == 9) refusal = Error::SessionClosing;
  else if (slot.state == 7) refusal = Error::SessionPoisoned;
  else if (slot.state != 0) refusal = Error::SessionNotIdle;
  else if (slot.lastRunId == std::numeric_limits<std::uint64_t>::max()) refusal = Error::RunIdExhausted;
  else if (slot.runGeneration == std::numeric_limits<std::uint64_t>::max()) refusal = Error::RunGenerationExhausted;
  if (refusal != Error{}) {
    unlockTaskSessionSlot(slot);
    a.free(diagnostic, static_cast<std::size_t>(host.limits.diagnosticCapacity));
    freePreparedInput(host, built);
    return std::unexpected(refusal);
  }
  // Two separate counters raised together, only after all checks, so a refused input uses up no
  // number. The highest value is still given out; the next input is refused.
  const std::uint64_t runId = ++slot.lastRunId;
  slot.currentRunId = runId;
  slot.currentRunGeneration = ++slot.runGeneration;
  // From here on the slot holds the buffers and the reservation, and built must not be freed.
  slot.prepared = built;
  slot.diagnostic = diagnostic;
  slot.diagnosticCapacity = host.limits.diagnosticCapacity;
  // Clears what an earlier Run left behind, so its failures and abort answers are not taken for
  // this one's. A new field kept per Run needs its reset here.
  slot.diagnosticLength = 0;
  slot.diagnosticTruncated = false;
  slot.runDone = false;
  slot.operationActive = false;
  slot.runFinishOwned = false;
  slot.endCause = {};
  slot.endCauseSet = false;
  slot.failureSealed = false;
  slot.runAbortStatus = 0;
  slot.runAbortAnswered = false;
  slot.runAbortDecoded = false;
  slot.runAbortError = 0;
  slot.abortStatusUnexpected = false;
  slot.abortRequested = false;
  slot.poisoned = false;
  slot.eventFailure = false;
  slot.broken = false;
  slot.permissionRequired = false;
  slot.identityLatch = 0;
  slot.latchedSessionIdLength = 0;
  slot.fileChangesLost.store(0, std::memory_order_release);
  slot.state = 1;
  unlockTaskSessionSlot(slot);
  return runId;
}

}  // namespace

}  // namespace app
