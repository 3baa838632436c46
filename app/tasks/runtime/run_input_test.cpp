// Run input assembly on its own: a resolved input laid out, reserved and parked in a Task
// Session slot of a host made here (no engine is called), with every refusal leaving nothing
// allocated or reserved.
#include "app/tasks/runtime/run_input.h"

#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/tasks/runtime/session_host.h"
#include "platform/codec/base64.h"

namespace app {
namespace {

// The allocator of the test, noting every freed block of the skill encoding's scratch size that
// still held a byte other than zero.
struct ScratchWatch {
  // Does the actual allocating and counts live blocks and requests; the functions below only look
  // at what passes through.
  TestStateAllocator counted;
  int scratchFreedDirty = 0;
  int scratchFreed = 0;
  // Carries a pointer to this very object, so a ScratchWatch must stay where it was made while a
  // copy of its allocator is in use.
  StateAllocator allocator{this, &allocateFn, nullptr, &freeFn};

  static void* allocateFn(void* self, std::size_t size, std::size_t alignment) {
    return static_cast<ScratchWatch*>(self)->counted.allocator().allocate(size, alignment);
  }
  static void freeFn(void* self, void* block, std::size_t size, std::size_t alignment) {
    auto* me = static_cast<ScratchWatch*>(self);
    // The scratch is recognised by its size alone. Another block of exactly 1,048,576 bytes would
    // be counted as one too, so tests must avoid inputs that need such a buffer.
    if (size == kMaxSkillArgumentsBytes) {
      ++me->scratchFreed;
      const auto* bytes = static_cast<const unsigned char*>(block);
      for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) {
          ++me->scratchFreedDirty;
          // One dirty byte is enough; stopping here makes the counter one of blocks, not of bytes.
          break;
        }
      }
    }
    me->counted.allocator().free(block, size, alignment);
  }
};

// Gives each test a fresh host and slot joined to the watching allocator. Tests build into slot_,
// look at what was parked, and call clear() before building again, because a parked input makes
// the slot refuse the next one. TearDown then checks for leaks in both memory and budget.
class RunInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host gets a copy of the allocator, which still reports to watch_.
    host_.allocator = watch_.allocator;
    slot_.host = &host_;
  }
  void TearDown() override {
    clear();
    // Holds for every test, so one that sets the counter by hand must put it back to zero itself.
    EXPECT_EQ(host_.runInputInUse.load(), 0u);
    EXPECT_EQ(watch_.counted.liveBlocks(), 0u);
  }
  // Gives back what a successful build parked and makes the slot idle again.
  void clear() {
    // The slot is changed under its lock here too, as parkPreparedInput does.
    lockTaskSessionSlot(slot_);
    clearPreparedRun(slot_);
    unlockTaskSessionSlot(slot_);
  }
  // A refusal: the error, the slot still idle, nothing reserved or allocated.
  void expectRefused(const ResolvedRunInput& input, Error want, const char* label) {
    SCOPED_TRACE(label);
    // Taken before the call because the parking test starts from states other than idle and from
    // high Run ids; the rule is that neither changes, not that they are zero.
    const std::uint64_t runId = slot_.lastRunId;
    const std::uint8_t state = slot_.state;
    auto r = buildRunInputBlocks(slot_, input);
    // The message is evaluated only when the assertion fails, that is when r holds a Run id, so
    // reading *r is valid there.
    ASSERT_FALSE(r.has_value()) << *r;
    EXPECT_EQ(r.error(), want) << errorName(r.error());
    EXPECT_EQ(host_.runInputInUse.load(), 0u);
    // Zero is the right number only with nothing parked; with a prepared Run in the slot use
    // expectRefusedWhileBusy.
    EXPECT_EQ(watch_.counted.liveBlocks(), 0u);
    EXPECT_FALSE(slot_.prepared.present);
    EXPECT_EQ(slot_.lastRunId, runId);
    EXPECT_EQ(slot_.state, state);
  }
  // A refusal of the budget: the amount in use stays what it was.
  void expectRefusedWithInUse(const ResolvedRunInput& input, std::uint64_t inUse) {
    auto r = buildRunInputBlocks(slot_, input);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::RunInputBudgetExceeded) << errorName(r.error());
    // Compared with the amount set by the caller, since the reservation must neither add to it nor
    // take from it.
    EXPECT_EQ(host_.runInputInUse.load(), inUse);
    EXPECT_EQ(watch_.counted.liveBlocks(), 0u);
    EXPECT_EQ(slot_.state, 0);
  }
  // A second input on the slot holding a prepared Run: refused, the first kept as it was.
  void expectRefusedWhileBusy() {
    // A copy of the pointers and sizes, not of the bytes: equal parts pointers afterwards show
    // that the first input was not replaced.
    const PreparedRunInput before = slot_.prepared;
    const std::uint64_t inUse = host_.runInputInUse.load();
    const std::uint64_t live = watch_.counted.liveBlocks();
    const RunInputBlock text[] = {{"again", {}, 0, 0}};
    // This input is valid, so it is built, reserved and allocated in full before parkPreparedInput
    // finds the slot busy. The checks below thus show that a finished build is given back.
    auto r = buildRunInputBlocks(slot_, blocksOf(text));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::SessionNotIdle);
    EXPECT_EQ(slot_.prepared.parts, before.parts);
    EXPECT_EQ(slot_.prepared.reservedBytes, before.reservedBytes);
    EXPECT_EQ(host_.runInputInUse.load(), inUse);
    EXPECT_EQ(watch_.counted.liveBlocks(), live);
    EXPECT_EQ(slot_.state, 1);
  }
  // The result only borrows the blocks, so the array passed in must outlive the build.
  static ResolvedRunInput blocksOf(std::span<const RunInputBlock> blocks) {
    return ResolvedRunInput{.kind = 0, .blocks = blocks};
  }

  // Declared first and so destroyed last: the host's allocator points into it.
  ScratchWatch watch_;
  SessionHost host_;
  TaskSessionSlot slot_;
};

// These three views read the slot's own buffers and end with clear(). For a part of the other kind
// they are empty, as its pointer is null and its length zero.
std::string_view partText(const RunInputPartV1& p) { return {reinterpret_cast<const char*>(p.text), p.text_length}; }
std::string_view partMedia(const RunInputPartV1& p) {
  return {reinterpret_cast<const char*>(p.media_type), p.media_type_length};
}
std::string_view partData(const RunInputPartV1& p) { return {reinterpret_cast<const char*>(p.data), p.data_length}; }

TEST_F(RunInputTest, BlocksAreLaidOutReservedAndParked) {
  // The escape ends at P, which is no hex digit, so this is four bytes: 0x89 and PNG.
  const std::string png = "\x89PNG";
  const RunInputBlock blocks[] = {
      {"Compare them.", {}, 0, 0},
      {"a.txt", "x", 1, 0},
      {png, {}, 2, 3},
  };
  // Different starting values show that Run id and generation are counted apart: 41 gives 42, 6
  // gives 7.
  slot_.lastRunId = 41;
  slot_.runGeneration = 6;
  // Leftovers of an earlier Run, set by hand; parking has to clear them.
  slot_.poisoned = true;
  slot_.eventFailure = true;
  slot_.runDone = true;
  slot_.operationActive = true;
  slot_.runAbortStatus = 2;
  auto runId = buildRunInputBlocks(slot_, blocksOf(blocks));
  ASSERT_TRUE(runId.has_value()) << errorName(runId.error());
  EXPECT_EQ(*runId, 42u);
  EXPECT_EQ(slot_.lastRunId, 42u);
  EXPECT_EQ(slot_.currentRunId, 42u);
  EXPECT_EQ(slot_.runGeneration, 7u);
  EXPECT_EQ(slot_.currentRunGeneration, 7u);
  EXPECT_EQ(slot_.state, 1);
  EXPECT_FALSE(slot_.poisoned);
  EXPECT_FALSE(slot_.eventFailure);
  EXPECT_FALSE(slot_.runDone);
  EXPECT_FALSE(slot_.operationActive);
  EXPECT_EQ(slot_.runAbortStatus, 0);
  ASSERT_NE(slot_.diagnostic, nullptr);
  EXPECT_EQ(slot_.diagnosticCapacity, host_.limits.diagnosticCapacity);

  const PreparedRunInput& p = slot_.prepared;
  ASSERT_TRUE(p.present);
  EXPECT_EQ(p.kind, 0);
  EXPECT_TRUE(p.hasImage);
  ASSERT_EQ(p.partCount, 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // Pins the size the budget is charged for each part; a change to the struct's layout shows up
    // here first.
    EXPECT_EQ(p.parts[i].struct_size, 72u);
    EXPECT_EQ(p.parts[i].reserved[0], 0u);
    EXPECT_EQ(p.parts[i].reserved[1], 0u);
  }
  EXPECT_EQ(p.parts[0].part_kind, static_cast<std::uint32_t>(RUN_INPUT_PART_TEXT));
  EXPECT_EQ(partText(p.parts[0]), "Compare them.");
  // The fields a text part does not use must be null, which depends on each part being zeroed
  // before it is filled.
  EXPECT_EQ(p.parts[0].media_type, nullptr);
  EXPECT_EQ(p.parts[0].data, nullptr);
  // The wrapper's first text, the name, the separator and the content, in that order.
  const std::string wrapped = std::string(kAttachmentHeader) + "a.txt" + std::string(kAttachmentSeparator) + "x";
  EXPECT_EQ(partText(p.parts[1]), wrapped);
  EXPECT_EQ(p.parts[1].text_length, kAttachmentHeader.size() + 5 + kAttachmentSeparator.size() + 1);
  EXPECT_EQ(p.parts[2].part_kind, static_cast<std::uint32_t>(RUN_INPUT_PART_IMAGE));
  EXPECT_EQ(p.parts[2].text, nullptr);
  EXPECT_EQ(partMedia(p.parts[2]), "image/webp");
  EXPECT_EQ(partData(p.parts[2]), "iVBORw==");
  // Counted bytes and 72 for each part, exactly.
  const std::uint64_t counted = 13 + wrapped.size() + 10 + 8;
  // 13 bytes of instruction, the wrapped attachment, 10 of image/webp and 8 of base64, then three
  // parts.
  EXPECT_EQ(p.reservedBytes, counted + 3 * 72);
  EXPECT_EQ(host_.runInputInUse.load(), counted + 3 * 72);
  // The parts array is a buffer of its own, so its 216 bytes are in the reservation but not in
  // dataSize.
  EXPECT_EQ(p.dataSize, counted);

  // The slot is busy now: a second input is refused and the first stays.
  expectRefusedWhileBusy();
}

// GIF has a code although no item type of a multimodal message leads to it, so only this test
// reaches it.
TEST_F(RunInputTest, MediaTypesOfTheImageCodes) {
  EXPECT_EQ(mediaTypeName(0), "image/png");
  EXPECT_EQ(mediaTypeName(1), "image/jpeg");
  EXPECT_EQ(mediaTypeName(2), "image/gif");
  EXPECT_EQ(mediaTypeName(3), "image/webp");
}

TEST_F(RunInputTest, TheBlockChecksInTheirOrder) {
  // Small enough that the attachment header alone, at 121 bytes, passes it. It limits text only:
  // the images below are far larger and still get through.
  host_.limits.runInputCeiling = 100;
  const std::string image(kMaxImageBytes, 'p');
  const std::string bigger(kMaxImageBytes + 1, 'p');
  const std::string hundred(100, 't'), hundredOne(101, 't');
  // 65 blocks of one byte total 65, under the ceiling of 100, so it is the count that refuses
  // them.
  const std::vector<RunInputBlock> many(65, RunInputBlock{"t", {}, 0, 0});
  struct Case {
    const char* name;
    std::vector<RunInputBlock> blocks;
    Error want;
  };
  // Where a case breaks two rules, the expected error shows which comes first. The tab and zero
  // byte cases would also pass the ceiling once wrapped, yet give InvalidRunInput, because
  // measureTextAttachment looks at the contents before the size is compared. Four images count 4 *
  // (9 + 5,000,000) = 20,000,036, over 16,777,216.
  const Case cases[] = {
      {"no blocks", {}, Error::InvalidRunInput},
      {"65 blocks", many, Error::RunInputTooLarge},
      {"an empty text", {{"", {}, 0, 0}}, Error::InvalidRunInput},
      {"a text that is not UTF-8", {{"\xff", {}, 0, 0}}, Error::InvalidRunInput},
      {"texts over the ceiling", {{hundred, {}, 0, 0}, {"t", {}, 0, 0}}, Error::RunInputTooLarge},
      {"one text over the ceiling", {{hundredOne, {}, 0, 0}}, Error::RunInputTooLarge},
      {"an attachment whose wrapping passes the ceiling", {{"a.txt", "x", 1, 0}}, Error::RunInputTooLarge},
      {"an attachment with a tab in its name", {{"a\tb", "x", 1, 0}}, Error::InvalidRunInput},
      {"an attachment with a zero byte", {{"a", std::string_view("x\0", 2), 1, 0}}, Error::InvalidRunInput},
      {"an empty image", {{"", {}, 2, 0}}, Error::InvalidRunInput},
      {"an image one byte too large", {{bigger, {}, 2, 0}}, Error::RunInputTooLarge},
      {"four largest images pass 16 MiB",
       {{image, {}, 2, 0}, {image, {}, 2, 0}, {image, {}, 2, 0}, {image, {}, 2, 0}},
       Error::RunInputTooLarge},
  };
  for (const Case& c : cases) expectRefused(blocksOf(c.blocks), c.want, c.name);

  // At the limits: a text total at the ceiling, 64 blocks, three of the largest images.
  const RunInputBlock atCeiling[] = {{std::string_view(hundred).substr(0, 99), {}, 0, 0}, {"t", {}, 0, 0}};
  // 99 and 1 make exactly 100: the ceiling itself is allowed, and it applies to the sum of the
  // texts rather than to each.
  auto fits = buildRunInputBlocks(slot_, blocksOf(atCeiling));
  ASSERT_TRUE(fits.has_value()) << errorName(fits.error());
  // Without this the slot would hold a prepared Run and the next build would end in
  // SessionNotIdle.
  clear();
  auto sixtyFour = buildRunInputBlocks(slot_, blocksOf(std::span(many).first(64)));
  ASSERT_TRUE(sixtyFour.has_value()) << errorName(sixtyFour.error());
  EXPECT_EQ(slot_.prepared.partCount, 64u);
  clear();
  const RunInputBlock three[] = {{image, {}, 2, 1}, {image, {}, 2, 1}, {image, {}, 2, 1}};
  auto images = buildRunInputBlocks(slot_, blocksOf(three));
  ASSERT_TRUE(images.has_value()) << errorName(images.error());
  // 3,750,000 bytes are 1,250,000 groups of three, each giving four characters, with no padding.
  EXPECT_EQ(slot_.prepared.parts[2].data_length, 5'000'000u);
  EXPECT_EQ(partMedia(slot_.prepared.parts[2]), "image/jpeg");
  // Comes to 15,000,246 reserved bytes, of which 15,000,030 count towards the 16 MiB.
  EXPECT_EQ(slot_.prepared.reservedBytes, 3 * (10 + 5'000'000 + 72));
}

TEST_F(RunInputTest, TheBudgetIsReservedUpToItsCap) {
  const RunInputBlock text[] = {{"hello", {}, 0, 0}};
  const std::uint64_t needed = 5 + 72;
  // 87 in all, so an input needing 77 leaves room for exactly 10 bytes already in use.
  host_.limits.runInputBudget = needed + 10;
  // Stands for bytes reserved by other sessions of the host; one more than fits.
  host_.runInputInUse.store(11);
  expectRefusedWithInUse(blocksOf(text), 11);
  host_.runInputInUse.store(10);
  auto taken = buildRunInputBlocks(slot_, blocksOf(text));
  ASSERT_TRUE(taken.has_value()) << errorName(taken.error());
  EXPECT_EQ(host_.runInputInUse.load(), needed + 10);
  clear();
  // Only this input's 77 bytes go back; the 10 that were there before stay.
  EXPECT_EQ(host_.runInputInUse.load(), 10u);
  // Nothing owns those 10 bytes, so they are taken out by hand for the check in TearDown.
  host_.runInputInUse.store(0);
}

TEST_F(RunInputTest, TextInputs) {
  // Above the size of a cut UTF-8 byte, below that of hello, so each refusal has a single cause.
  host_.limits.runInputCeiling = 4;
  expectRefused(ResolvedRunInput{.kind = 1, .text = "hello"}, Error::RunInputTooLarge, "over the ceiling");
  expectRefused(ResolvedRunInput{.kind = 1, .text = "\xc3"}, Error::InvalidRunInput, "cut UTF-8");
  expectRefused(ResolvedRunInput{.kind = 7}, Error::InvalidRunInput, "an unknown kind");
  // An empty text is accepted at this level, without a data buffer or parts; it is resolveRunInput
  // that refuses a blank prompt.
  auto empty = buildRunInputBlocks(slot_, ResolvedRunInput{.kind = 1, .text = ""});
  ASSERT_TRUE(empty.has_value()) << errorName(empty.error());
  EXPECT_EQ(slot_.prepared.kind, 1);
  EXPECT_EQ(slot_.prepared.textLength, 0u);
  EXPECT_EQ(slot_.prepared.partCount, 0u);
  EXPECT_FALSE(slot_.prepared.hasImage);
  clear();
  auto four = buildRunInputBlocks(slot_, ResolvedRunInput{.kind = 1, .text = "hell"});
  ASSERT_TRUE(four.has_value()) << errorName(four.error());
  EXPECT_EQ(std::string_view(slot_.prepared.data, slot_.prepared.textLength), "hell");
  // Just the text: a kind 1 input has no parts array, so no 72 bytes are added.
  EXPECT_EQ(host_.runInputInUse.load(), 4u);
}

TEST_F(RunInputTest, SkillInvocationsAreEncodedOnceThroughAWipedScratch) {
  // Borrows all its arguments, so the values must live until the build returns.
  auto skill = [](std::string_view id, std::string_view revision, std::span<const std::string_view> values) {
    return ResolvedRunInput{.kind = 2, .skillId = id, .catalogRevision = revision, .arguments = values};
  };
  const std::vector<std::string_view> none;
  const std::vector<std::string_view> sixtyFive(65, "v");
  const std::vector<std::string_view> bad = {"ok", std::string_view("\xff", 1)};
  // Twice the encoding's limit, so that the long value passes the check of raw bytes and is
  // stopped by the encoding instead. Its 1,048,576 bytes grow by 15 for the braces, key, brackets
  // and quotes, and no longer fit the scratch.
  host_.limits.runInputCeiling = 2 * kMaxSkillArgumentsBytes;
  const std::string huge(kMaxSkillArgumentsBytes, 'v');
  const std::vector<std::string_view> tooLong = {huge};
  expectRefused(skill("", "rev", none), Error::InvalidRunInput, "no id");
  expectRefused(skill("lint", "", none), Error::InvalidRunInput, "no revision");
  expectRefused(skill("\xff", "rev", none), Error::InvalidRunInput, "an id not UTF-8");
  expectRefused(skill("lint", "\xff", none), Error::InvalidRunInput, "a revision not UTF-8");
  expectRefused(skill("lint", "rev", sixtyFive), Error::RunInputTooLarge, "65 values");
  expectRefused(skill("lint", "rev", bad), Error::InvalidRunInput, "a value not UTF-8");
  expectRefused(skill("lint", "rev", tooLong), Error::RunInputTooLarge, "an encoding over 1 MiB");
  EXPECT_EQ(watch_.scratchFreedDirty, 0);
  // Of the refusals above only the last gets as far as the scratch, and this makes sure it did;
  // otherwise the check for dirty blocks would pass without having seen one.
  EXPECT_GE(watch_.scratchFreed, 1);
  // lint, rev and abcde are 4 + 3 + 5 = 12 bytes and fit exactly; abcdef makes 13.
  host_.limits.runInputCeiling = 12;
  const std::vector<std::string_view> five = {"abcde"};
  // The temporary vector lives to the end of this whole statement, long enough for the build that
  // reads it.
  expectRefused(skill("lint", "rev", std::vector<std::string_view>{"abcdef"}), Error::RunInputTooLarge,
                "over the ceiling");

  // Starts the count afresh, so that the 1 expected below belongs to the successful build alone.
  watch_.scratchFreed = 0;
  auto parked = buildRunInputBlocks(slot_, skill("lint", "rev", five));
  ASSERT_TRUE(parked.has_value()) << errorName(parked.error());
  const PreparedRunInput& p = slot_.prepared;
  EXPECT_EQ(p.kind, 2);
  EXPECT_EQ(std::string_view(p.data, p.skillIdLength), "lint");
  // The revision begins where the id ends; only the two lengths separate them.
  EXPECT_EQ(std::string_view(p.data + p.skillIdLength, p.catalogLength), "rev");
  EXPECT_EQ(std::string_view(p.arguments, p.argumentsLength), R"({"values":["abcde"]})");
  // 7 bytes of id and revision and 20 of encoding; the scratch is not charged to the budget.
  EXPECT_EQ(p.reservedBytes, 7 + p.argumentsLength);
  EXPECT_EQ(watch_.scratchFreed, 1);
  EXPECT_EQ(watch_.scratchFreedDirty, 0);
}

// Each block the build takes, refused in turn: OutOfMemory, and nothing left.
TEST_F(RunInputTest, ARefusedBlockGivesEverythingBack) {
  // A text and an image, so that the data buffer holds more than one part when a request is
  // refused.
  const RunInputBlock blocks[] = {{"hello", {}, 0, 0}, {"\x89PNG", {}, 2, 0}};
  const std::vector<std::string_view> values = {"v"};
  const ResolvedRunInput inputs[] = {
      blocksOf(blocks),
      ResolvedRunInput{.kind = 1, .text = "hello"},
      ResolvedRunInput{.kind = 2, .skillId = "lint", .catalogRevision = "rev", .arguments = values},
  };
  for (const ResolvedRunInput& input : inputs) {
    watch_.counted.resetCounts();
    ASSERT_TRUE(buildRunInputBlocks(slot_, input).has_value());
    // A first, undisturbed build tells how many requests there are: data, parts and diagnostic for
    // blocks, data and diagnostic for a text, and scratch, data, arguments and diagnostic for a
    // skill. Counting them keeps the test right if the build gains another.
    const std::uint64_t requests = watch_.counted.requests();
    clear();
    for (std::uint64_t n = 1; n <= requests; ++n) {
      // The plus sign turns the one-byte kind into an int, which prints as a number and not as a
      // character.
      SCOPED_TRACE(testing::Message() << "kind " << +input.kind << " request " << n);
      // Reset first, so that request n is counted from the start of this build.
      watch_.counted.resetCounts();
      watch_.counted.refuseRequest(n);
      expectRefused(input, Error::OutOfMemory, "refused");
    }
    // Requests are numbered from 1, so 0 refuses none, and the next input's first build can
    // succeed.
    watch_.counted.refuseRequest(0);
  }
  // Covers the refusals after encoding, where the scratch already holds the values when data,
  // arguments or diagnostic fails.
  EXPECT_EQ(watch_.scratchFreedDirty, 0);
}

TEST_F(RunInputTest, ParkingRefusalsInTheirOrder) {
  const RunInputBlock text[] = {{"hello", {}, 0, 0}};
  struct Case {
    const char* name;
    std::uint8_t state;
    bool closing;
    std::uint64_t lastRunId, generation;
    Error want;
  };
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Most rows also meet the conditions of later checks, so the expected error proves the order.
  // The first has the host closing, a poisoned slot and both counters at their maximum, and must
  // give RuntimeShuttingDown; the last has a Run id left but no generation.
  const Case cases[] = {
      {"the host closing", 7, true, kMax, kMax, Error::RuntimeShuttingDown},
      {"closing", 8, false, kMax, kMax, Error::SessionClosing},
      {"closed", 9, false, kMax, kMax, Error::SessionClosing},
      {"poisoned", 7, false, kMax, kMax, Error::SessionPoisoned},
      {"running", 2, false, kMax, kMax, Error::SessionNotIdle},
      {"prepared", 1, false, 0, 0, Error::SessionNotIdle},
      {"settling", 6, false, 0, 0, Error::SessionNotIdle},
      {"the last Run id", 0, false, kMax, kMax, Error::RunIdExhausted},
      {"the last generation", 0, false, kMax - 1, kMax, Error::RunGenerationExhausted},
  };
  for (const Case& c : cases) {
    slot_.state = c.state;
    host_.closing.store(c.closing ? 1 : 0);
    slot_.lastRunId = c.lastRunId;
    slot_.runGeneration = c.generation;
    expectRefused(blocksOf(text), c.want, c.name);
    // expectRefused compares the Run id and the state; the generation must not be used up by a
    // refusal either.
    EXPECT_EQ(slot_.runGeneration, c.generation);
  }
  host_.closing.store(0);
  slot_.state = 0;
  // One below the maximum: the last number is still given out, and only the input after it would
  // be refused.
  slot_.lastRunId = kMax - 1;
  slot_.runGeneration = kMax - 1;
  auto last = buildRunInputBlocks(slot_, blocksOf(text));
  ASSERT_TRUE(last.has_value()) << errorName(last.error());
  EXPECT_EQ(*last, kMax);
  EXPECT_EQ(slot_.currentRunGeneration, kMax);
}

TEST(RunInputMeasureTest, TheWrappedSizeOfATextAttachment) {
  EXPECT_EQ(*measureTextAttachment("a.txt", "x"), kAttachmentHeader.size() + 5 + kAttachmentSeparator.size() + 1);
  // 0x1f is the highest control byte refused in a name. The last row is a three-byte UTF-8
  // sequence cut after two. Strings holding a zero byte need their length spelled out, as the view
  // would otherwise end there.
  const std::string_view refused[][2] = {
      {"", "x"},
      {"a\tb", "x"},
      {"a\nb", "x"},
      {std::string_view("a\x1f", 2), "x"},
      {"\xff", "x"},
      {"a", ""},
      {"a", std::string_view("x\0y", 3)},
      {"a", "\xe2\x82"},
  };
  for (const auto& [name, content] : refused) {
    auto r = measureTextAttachment(name, content);
    ASSERT_FALSE(r.has_value()) << name << "|" << content;
    EXPECT_EQ(r.error(), Error::InvalidRunInput);
  }
  // The other side of the same limits: 0x7f is allowed in a name, and tab, carriage return and
  // line feed are allowed in content, even with nothing else there.
  EXPECT_TRUE(measureTextAttachment("a b\x7f.txt", "\t\r\n").has_value());
}

TEST(RunInputResolveTest, AMultimodalMessageBecomesItsBlocks) {
  auto task = std::make_unique<TaskSlot>();
  // Backs the blocks of the result, so it has to live as long as r is read.
  RunInputBlock buffer[64];
  // The fields are name, data, companion, the text attachment mark, image type and the image data
  // mark. The items cover each image type, with and without a companion.
  const LoadedRunItem items[] = {
      {"shot.png", "PNGDATA", "the build log", false, 0, true},
      {"photo.jpg", "JPG", {}, false, 1, true},
      {"pic.webp", "WEBP", {}, false, 2, true},
      {"notes.txt", "contents", "my note", true, 0, false},
      {"more.txt", "more", {}, true, 0, false},
  };
  LoadedRunInput input;
  input.kind = 2;
  input.instruction = "Look.";
  input.items = items;
  auto r = resolveRunInput(*task, input, 1 << 20, 64, buffer);
  ASSERT_TRUE(r.has_value()) << errorName(r.error());
  EXPECT_EQ(r->kind, 0);
  struct Want {
    std::uint8_t kind;
    std::string_view first, second;
    std::uint8_t media;
  };
  // One instruction, five items and two companions give eight blocks, in the order of the message.
  // A companion follows its item directly and goes under the item's name, and image type 2 arrives
  // as media code 3.
  const Want want[] = {
      {0, "Look.", {}, 0},          {2, "PNGDATA", {}, 0},        {1, "shot.png", "the build log", 0},
      {2, "JPG", {}, 1},            {2, "WEBP", {}, 3},           {1, "notes.txt", "contents", 0},
      {1, "notes.txt", "my note", 0}, {1, "more.txt", "more", 0},
  };
  ASSERT_EQ(r->blocks.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r->blocks[i].kind, want[i].kind);
    EXPECT_EQ(r->blocks[i].first, want[i].first);
    EXPECT_EQ(r->blocks[i].second, want[i].second);
    // Media codes mean something for images only, so the others are not compared.
    if (want[i].kind == 2) {
      EXPECT_EQ(r->blocks[i].mediaCode, want[i].media);
    }
  }

  // A text is taken as it stands.
  LoadedRunInput text;
  text.kind = 0;
  text.text = "  as it stands \n";
  // The limits of 1 byte and 0 arguments do not touch a text of 16 bytes: its size is left to
  // buildRunInputBlocks.
  auto t = resolveRunInput(*task, text, 1, 0, buffer);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->kind, 1);
  EXPECT_EQ(t->text, "  as it stands \n");
}

TEST(RunInputResolveTest, MultimodalRefusals) {
  auto task = std::make_unique<TaskSlot>();
  // Shared by all calls below: each resolve overwrites the blocks of the result before it, so a
  // result must be checked before the next call.
  RunInputBlock buffer[64];
  const LoadedRunItem note{"a.txt", "x", {}, true, 0, false};
  const LoadedRunItem image{"shot.png", "PNG", {}, false, 0, true};
  auto resolve = [&](std::string_view instruction, std::span<const LoadedRunItem> items) {
    LoadedRunInput input;
    input.kind = 2;
    input.instruction = instruction;
    input.items = items;
    return resolveRunInput(*task, input, 1 << 20, 64, buffer);
  };
  // Marked as not loaded, which is what refuses it; the empty data is not looked at here.
  const LoadedRunItem imageWithoutData{"shot.png", "", {}, false, 0, false};
  // A text attachment that claims image data contradicts itself and is refused, although its text
  // would do.
  const LoadedRunItem noteWithImageData{"a.txt", "x", {}, true, 0, true};
  EXPECT_EQ(resolve("look", {}).error(), Error::InvalidRunInput);
  EXPECT_EQ(resolve("look", std::span(&imageWithoutData, 1)).error(), Error::InvalidRunInput);
  EXPECT_EQ(resolve("look", std::span(&noteWithImageData, 1)).error(), Error::InvalidRunInput);
  // An attachment needs an instruction with words; blanks count as none, just like an empty
  // string.
  EXPECT_EQ(resolve(" \t\r\n", std::span(&note, 1)).error(), Error::MissingInstruction);
  EXPECT_EQ(resolve("", std::span(&note, 1)).error(), Error::MissingInstruction);
  auto imageOnly = resolve("", std::span(&image, 1));
  ASSERT_TRUE(imageOnly.has_value());
  ASSERT_EQ(imageOnly->blocks.size(), 1u);
  EXPECT_EQ(imageOnly->blocks[0].kind, 2);
  // A blank instruction beside an image gives no text part: the image alone goes.
  auto blankWithImage = resolve("  \n", std::span(&image, 1));
  ASSERT_TRUE(blankWithImage.has_value());
  ASSERT_EQ(blankWithImage->blocks.size(), 1u);
  EXPECT_EQ(blankWithImage->blocks[0].kind, 2);
  // An instruction with words keeps its blanks as they stand.
  auto paddedWithImage = resolve(" look \n", std::span(&image, 1));
  ASSERT_TRUE(paddedWithImage.has_value());
  ASSERT_EQ(paddedWithImage->blocks.size(), 2u);
  EXPECT_EQ(paddedWithImage->blocks[0].kind, 0);
  EXPECT_EQ(paddedWithImage->blocks[0].first, " look \n");
  // 64 images beside a blank instruction are 64 blocks.
  const std::vector<LoadedRunItem> images(64, image);
  auto blankWithImages = resolve(" ", images);
  ASSERT_TRUE(blankWithImages.has_value());
  EXPECT_EQ(blankWithImages->blocks.size(), 64u);

  const std::vector<LoadedRunItem> sixtyFour(64, image);
  auto full = resolve("", sixtyFour);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->blocks.size(), 64u);
  // The instruction takes a block of its own, so 64 images leave no room for it: 65 blocks.
  EXPECT_EQ(resolve("look", sixtyFour).error(), Error::RunInputTooLarge);
  // The count comes before the instruction check.
  const std::vector<LoadedRunItem> notes(65, note);
  // Breaks both rules, with 65 attachments and no instruction, and so shows which error wins.
  EXPECT_EQ(resolve("", notes).error(), Error::RunInputTooLarge);
}

// A skill invocation against the selection the task was bound with, the checks in order.
TEST(RunInputResolveTest, SkillChecksInTheirOrder) {
  const std::string_view argNames[] = {"a"};
  skills::SkillEntry entries[2];
  entries[0].skillId = "lint-id";
  // Differs from the id on purpose: looking up lint further down has to fail, because only the id
  // is matched.
  entries[0].invocationName = "lint";
  entries[0].displayName = "Lint";
  entries[0].argumentNames = argNames;
  entries[0].maxValues = 3;
  entries[1].skillId = "fmt-id";
  // Everything about this entry but the mark is left alone, so a request for it gets through to
  // the enabled check.
  entries[1].enabled = false;
  skills::SkillCatalogCopy copy;
  copy.revision = "rev";
  copy.skills = entries;
  copy.skillCount = 2;
  auto task = std::make_unique<TaskSlot>();
  task->bindingState = 2;
  task->catalogBound = 1;
  // The task only points at the local copy, so entries and copy must outlive the checks.
  task->skillSelection = &copy;
  task->skillSelectionRevision = 5;

  const std::vector<std::string_view> none, two = {"x", "y"}, four = {"1", "2", "3", "4"};
  const std::vector<std::string_view> notUtf8 = {std::string_view("\xff", 1)};
  const std::string ninety(90, 'v');
  const std::vector<std::string_view> large = {ninety};  // 7 + 3 + 90 = 100 bytes
  const std::vector<std::string_view> larger = {ninety, "v"};
  // Fixes the input ceiling at 100 bytes, so that the sizes noted above land on the limit or one
  // past it.
  auto check = [&](std::string_view id, std::string_view revision, std::uint64_t selection,
                   std::span<const std::string_view> values, std::uint64_t maxArguments = 64) {
    return checkRunInputSkill(*task, id, revision, selection, values, 100, maxArguments);
  };
  // The pointer is compared, not the contents: the caller gets the selection's own entry.
  EXPECT_EQ(*check("lint-id", "rev", 5, two), &entries[0]);
  EXPECT_EQ(*check("lint-id", "rev", 5, large), &entries[0]);
  // 101 bytes in two values, within the entry's maximum of 3, so only the size can refuse it.
  EXPECT_EQ(check("lint-id", "rev", 5, larger).error(), Error::ProjectionCapacity);
  // Four values against the entry's 3; in the next line two values against a maxArguments of 1.
  // The smaller limit decides each time.
  EXPECT_EQ(check("lint-id", "rev", 5, four).error(), Error::InvalidSkillArguments);
  EXPECT_EQ(check("lint-id", "rev", 5, two, 1).error(), Error::InvalidSkillArguments);
  EXPECT_EQ(check("lint-id", "rev", 5, notUtf8).error(), Error::InvalidSkillArguments);
  EXPECT_EQ(check("fmt-id", "rev", 5, none).error(), Error::SkillUnavailable);
  EXPECT_EQ(check("lint", "rev", 5, none).error(), Error::SkillNotFound);
  // Ids are matched byte for byte, so a trailing space makes another id.
  EXPECT_EQ(check("lint-id ", "rev", 5, none).error(), Error::SkillNotFound);
  // The id is unknown as well, but the revisions are compared first.
  EXPECT_EQ(check("nothing", "rev2", 5, none).error(), Error::StaleCatalog);
  EXPECT_EQ(check("nothing", "rev", 4, none).error(), Error::StaleCatalog);
  task->catalogBound = 0;
  // The revision is wrong too; a missing binding outranks it.
  EXPECT_EQ(check("lint-id", "other", 5, none).error(), Error::CatalogUnavailable);
  task->catalogBound = 1;
  task->bindingState = 1;
  EXPECT_EQ(check("lint-id", "rev", 5, none).error(), Error::CatalogUnavailable);
  task->bindingState = 2;
  // The ceiling is never above 65,536 bytes, whatever the input ceiling.
  const std::string big(65'536 - 10, 'v');
  const std::vector<std::string_view> atBound = {big}, overBound = {big, "v"};
  // 7 + 3 + 65,526 = 65,536 bytes, exactly the limit although the input ceiling is 1 MiB; the
  // extra byte in the next line is refused.
  EXPECT_TRUE(checkRunInputSkill(*task, "lint-id", "rev", 5, atBound, 1 << 20, 64).has_value());
  EXPECT_EQ(checkRunInputSkill(*task, "lint-id", "rev", 5, overBound, 1 << 20, 64).error(), Error::ProjectionCapacity);

  RunInputBlock buffer[64];
  LoadedRunInput input;
  input.kind = 1;
  input.skillId = "lint-id";
  input.catalogRevision = "rev";
  input.selectionRevision = 5;
  input.arguments = two;
  // The same check reached through resolveRunInput, where input kind 1 comes out as kind 2 with
  // the two values passed on.
  auto r = resolveRunInput(*task, input, 100, 64, buffer);
  ASSERT_TRUE(r.has_value()) << errorName(r.error());
  EXPECT_EQ(r->kind, 2);
  EXPECT_EQ(r->skillId, "lint-id");
  EXPECT_EQ(r->catalogRevision, "rev");
  EXPECT_EQ(r->arguments.size(), 2u);
  // The selection is a local of this test that the task does not own, so the pointer is taken out
  // before the task is destroyed.
  task->skillSelection = nullptr;
}

}  // namespace
}  // namespace app
