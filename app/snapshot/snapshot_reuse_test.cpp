// The long texts' JSON kept between snapshot builds, over the stores' sample Workbench (every
// record of the history, its first Run's answer and tool content made long): after each change (a
// text changed in place, a cut moved, a secret set or captured, one captured while a build runs,
// the state replaced by another whose texts may lie where the old ones did) the build through the
// kept texts gives the document of a build without them, byte for byte.
#include "app/snapshot/snapshot_reuse.h"

#include <climits>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <cstring>
#include <functional>
#include <memory>
#include <memory_resource>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/known_secrets.h"
#include "app/snapshot/snapshot_document.h"
#include "app/snapshot/snapshot_text.h"
#include "app/stores/history_sample_test.h"

namespace app::snapshot {
namespace {

constexpr std::string_view kSecret = "sk-reuse-test-0123456789";

std::string prose(std::size_t bytes, std::string_view word) {
  std::string out;
  while (out.size() < bytes) out += std::string(word) + " and a line of the answer " + std::to_string(out.size()) + "\n";
  return out;
}

class SnapshotReuseTest : public ::testing::Test {
 protected:
  void SetUp() override { load("first"); }
  void TearDown() override {
    forgetKnownSecret("test/reuse");
    forgetKnownSecret("test/reuse-again");
  }

  // A new state: the sample Workbench with its first Run's answer and first tool's content long
  // texts holding `word` (and the secret to be, which nothing masks yet).
  void load(std::string_view word) {
    sample_ = testing_sample::makeSampleWorkbench(systemStateAllocator());
    sample_->task7().title = sample_->keep("first task");
    RunSlot& run = sample_->run(0);
    sample_->texts.push_back("Looking...\xE2\x82\xAC Done. " + prose(1500, word) + std::string(kSecret) + " end");
    run.assistant.data = sample_->texts.back().data();
    run.assistant.length = run.assistant.capacity = sample_->texts.back().size();
    ASSERT_GT(run.tools.count, 0u);
    run.tools[0].content = sample_->keep(prose(900, word) + std::string(kSecret));
    wb_ = sample_->wb.get();
    state_.workbench = wb_;
  }

  static std::string buildOf(SnapshotState& state) {
    std::vector<char> buffer(4u << 20);
    auto text = buildWorkbenchSnapshot(state, buffer.data(), buffer.size());
    EXPECT_TRUE(text.has_value()) << (text ? "" : errorName(text.error()));
    return text ? std::string(*text) : std::string();
  }
  // The document through the kept texts, which must be the document of a build without them.
  std::string build() {
    const std::string kept = buildOf(state_);
    SnapshotState fresh = state_;  // a copy keeps no texts
    EXPECT_EQ(fresh.textReuse.size(), 0u);
    const std::string whole = buildOf(fresh);
    const auto differ = std::mismatch(kept.begin(), kept.end(), whole.begin(), whole.end());
    EXPECT_TRUE(kept == whole) << "the documents differ from byte " << (differ.first - kept.begin()) << ": "
                               << kept.substr(differ.first - kept.begin(), 80) << " against "
                               << whole.substr(differ.second - whole.begin(), 80);
    return kept;
  }
  // The task that holds the long texts changed elsewhere, so that the next build writes it again
  // (an unchanged task is copied whole, its texts with it) and copies its texts from the store.
  void changeTheirTask() { ++sample_->task7().recentOrder; }
  std::uint64_t presentTasks() const {
    std::uint64_t n = 0;
    for (const TaskSlot& task : wb_->tasks) n += task.present != 0 ? 1 : 0;
    return n;
  }
  // The loaded first Run's answer (the task with the most runs holds it).
  RunSlot* loadedRun() {
    for (TaskSlot& task : wb_->tasks)
      for (RunSlot& run : task.runs)
        if (run.present != 0 && run.assistant.length > 1000) return &run;
    return nullptr;
  }

  std::unique_ptr<testing_sample::SampleWorkbench> sample_;
  Workbench* wb_ = nullptr;
  SnapshotState state_;
};

TEST_F(SnapshotReuseTest, ASecondBuildCopiesTheLongTextsItWroteAndGivesTheSameDocument) {
  const std::string first = build();
  ASSERT_NE(first.find("first and a line of the answer"), std::string::npos);
  // The answer and the tool's content; each written once and kept.
  EXPECT_EQ(state_.textReuse.kept, 2u);
  EXPECT_EQ(state_.textReuse.reused, 0u);
  EXPECT_EQ(state_.textReuse.size(), 2u);
  // Nothing changed: every task is copied whole.
  EXPECT_EQ(build(), first);
  EXPECT_EQ(state_.textReuse.tasksReused, presentTasks());
  changeTheirTask();
  EXPECT_NE(build(), first);
  EXPECT_EQ(state_.textReuse.reused, 2u);
  EXPECT_EQ(state_.textReuse.kept, 2u);
}

TEST_F(SnapshotReuseTest, ATextChangedInPlaceIsWrittenAgain) {
  // Without a secret the answer is written as two texts; with the account's secret set, as one
  // masked write of the answer and its cuts.
  static char primary[] = "sk-reuse-test-0123456789";
  for (const bool masked : {false, true}) {
    SCOPED_TRACE(masked ? "masked" : "plain");
    load("first");
    state_.textReuse = SnapshotTextReuse{};
    if (masked) {
      wb_->knownSecrets.primary = primary;
      wb_->knownSecrets.primaryLength = wb_->knownSecrets.primaryCapacity = sizeof primary - 1;
    }
    EXPECT_EQ(build().find(kSecret) == std::string::npos, masked);
    RunSlot* run = loadedRun();
    ASSERT_NE(run, nullptr);
    // The same place and length, one letter of the answer changed: its new text is shown.
    char* letter = std::strstr(run->assistant.data, "first and a line");
    ASSERT_NE(letter, nullptr);
    letter[0] = 'F';
    const std::string changed = build();
    EXPECT_NE(changed.find("First and a line of the answer"), std::string::npos);
    EXPECT_EQ(state_.textReuse.reused, 1u);  // the tool's content, unchanged
    // The commentary cut moved, the text the same: written again.
    ASSERT_EQ(run->commentaryEnds.count, 1u);
    run->commentaryEnds.data[0] = 10;
    run->assistantOutputStart.value = 10;
    const std::string cut = build();
    EXPECT_NE(cut, changed);
    EXPECT_EQ(state_.textReuse.reused, 2u);
  }
}

TEST_F(SnapshotReuseTest, ASecretSetOrCapturedMasksEveryTextAgain) {
  const std::string before = build();
  ASSERT_NE(before.find(kSecret), std::string::npos);
  // The account's secret: both texts hold it, and both are masked.
  static char primary[] = "sk-reuse-test-0123456789";
  const KnownSecretRecord record = wb_->knownSecrets;
  wb_->knownSecrets.primary = primary;
  wb_->knownSecrets.primaryLength = wb_->knownSecrets.primaryCapacity = sizeof primary - 1;
  const std::string masked = build();
  EXPECT_EQ(masked.find(kSecret), std::string::npos);
  EXPECT_EQ(state_.textReuse.reused, 0u);
  wb_->knownSecrets = record;
  EXPECT_NE(build().find(kSecret), std::string::npos);
  // A captured secret (another thread's), set between two builds.
  const std::uint64_t reused = state_.textReuse.reused;
  ASSERT_TRUE(rememberKnownSecret("test/reuse", kSecret));
  EXPECT_EQ(build().find(kSecret), std::string::npos);
  EXPECT_EQ(state_.textReuse.reused, reused);
  // Kept under a second key, the set is the same: the masked texts are copied.
  ASSERT_TRUE(rememberKnownSecret("test/reuse-again", kSecret));
  changeTheirTask();
  EXPECT_EQ(build().find(kSecret), std::string::npos);
  EXPECT_EQ(state_.textReuse.reused, reused + 2);
  forgetKnownSecret("test/reuse-again");
  forgetKnownSecret("test/reuse");
  EXPECT_NE(build().find(kSecret), std::string::npos);
}

TEST_F(SnapshotReuseTest, ASecretCapturedWhileABuildRunsIsMaskedInTheTextsAfterIt) {
  ASSERT_NE(build().find(kSecret), std::string::npos);
  // The tasks member reads the clock before its texts: another thread's capture there falls
  // after the store was checked and before the kept texts are copied.
  struct Capture {
    int calls = 0;
  } capture;
  state_.clockContext = &capture;
  state_.clock = [](void* context) noexcept {
    if (static_cast<Capture*>(context)->calls++ == 0) (void)rememberKnownSecret("test/reuse", kSecret);
    return ClockReading{};
  };
  const std::string masked = buildOf(state_);
  EXPECT_EQ(masked.find(kSecret), std::string::npos);
  EXPECT_EQ(capture.calls, 2);  // the document was written again
  state_.clock = nullptr;
  EXPECT_EQ(build(), masked);
}

TEST_F(SnapshotReuseTest, AStateReplacedShowsItsOwnTexts) {
  (void)build();
  EXPECT_EQ(state_.textReuse.size(), 2u);
  // A state read anew: its texts are new blocks, which may lie where the old ones did, of the
  // same lengths and other bytes.
  sample_.reset();
  load("other");
  const std::string after = build();
  EXPECT_EQ(after.find("first and a line"), std::string::npos);
  EXPECT_NE(after.find("other and a line of the answer"), std::string::npos);
  // The texts of the state before are dropped; the new ones kept.
  EXPECT_EQ(state_.textReuse.size(), 2u);
  const std::uint64_t copied = state_.textReuse.tasksReused;  // a task the new state left as it was
  EXPECT_EQ(build(), after);
  EXPECT_EQ(state_.textReuse.tasksReused, copied + presentTasks());
  changeTheirTask();
  EXPECT_NE(build(), after);
  EXPECT_EQ(state_.textReuse.reused, 2u);
}

// A memory that counts the blocks coming back that still hold `watched`.
class SecretWatchMemory final : public std::pmr::memory_resource {
 public:
  explicit SecretWatchMemory(std::string_view watched) : watched_(watched) {}
  int returned = 0;          // blocks given back
  int returnedHolding = 0;   // of them, still holding the watched text
  int allocatedHolding = 0;  // blocks seen holding it while in use (checked as they go back)

 private:
  void* do_allocate(std::size_t bytes, std::size_t align) override { return ::operator new(bytes, std::align_val_t(align)); }
  void do_deallocate(void* block, std::size_t bytes, std::size_t align) override {
    ++returned;
    const std::string_view held(static_cast<const char*>(block), bytes);
    if (held.find(watched_) != std::string_view::npos) ++returnedHolding;
    ::operator delete(block, std::align_val_t(align));
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
  std::string_view watched_;
};

TEST_F(SnapshotReuseTest, TheKeptTextsAndTheirJsonAreZeroedAsTheyGoBack) {
  // The texts hold the secret before any set does: their JSON is kept with it in the clear, until
  // the secret is captured and the store empties; then the store itself goes. No block of it goes
  // back still holding the secret.
  SecretWatchMemory memory(kSecret);
  std::pmr::memory_resource* const previous = std::pmr::set_default_resource(&memory);
  auto state = std::make_unique<SnapshotState>();
  std::pmr::set_default_resource(previous);
  state->workbench = wb_;
  ASSERT_NE(buildOf(*state).find(kSecret), std::string::npos);
  ASSERT_EQ(state->textReuse.size(), 2u);
  // A text changed in place is kept anew over its entry.
  RunSlot* run = loadedRun();
  ASSERT_NE(run, nullptr);
  std::strstr(run->assistant.data, "first and a line")[0] = 'F';
  ASSERT_NE(buildOf(*state).find(kSecret), std::string::npos);
  ASSERT_TRUE(rememberKnownSecret("test/reuse", kSecret));
  EXPECT_EQ(buildOf(*state).find(kSecret), std::string::npos);
  EXPECT_EQ(buildOf(*state).find(kSecret), std::string::npos);
  state.reset();
  EXPECT_GE(memory.returned, 4);  // the texts and their JSON were blocks of this memory
  EXPECT_EQ(memory.returnedHolding, 0);
}

// A task written again over what it was kept from: the rendering and the JSON it was kept with
// (both holding the secret no set held yet) are zeroed before the longer ones take their place,
// so the blocks they outgrow go back empty.
TEST_F(SnapshotReuseTest, ATaskWrittenAgainZeroesTheRenderingAndJsonItWasKeptWith) {
  SecretWatchMemory memory(kSecret);
  std::pmr::memory_resource* const previous = std::pmr::set_default_resource(&memory);
  auto state = std::make_unique<SnapshotState>();
  std::pmr::set_default_resource(previous);
  state->workbench = wb_;
  ASSERT_NE(buildOf(*state).find(kSecret), std::string::npos);
  ASSERT_EQ(state->textReuse.taskCount(), presentTasks());
  sample_->task7().title = sample_->keep(std::string(8192, 't'));
  ASSERT_NE(buildOf(*state).find(kSecret), std::string::npos);
  EXPECT_GT(memory.returned, 0);
  EXPECT_EQ(memory.returnedHolding, 0);
  state.reset();
  EXPECT_EQ(memory.returnedHolding, 0);
}

TEST_F(SnapshotReuseTest, ABuildWithoutAMaskingContextNeitherFillsNorReadsTheStore) {
  // A text holding a captured secret, written where nothing is masked, is not what a build that
  // masks may copy.
  ASSERT_TRUE(rememberKnownSecret("test/reuse", kSecret));
  const std::string text = prose(900, "plain") + std::string(kSecret);
  SnapshotTextReuse store;
  std::vector<char> first(8192), second(8192);
  OutputSink plainSink{first.data(), first.size(), 0, nullptr, nullptr};
  SnapshotText unmasked{nullptr, plainSink};
  unmasked.reuse = &store;
  store.begin({});
  unmasked.text(text);
  ASSERT_FALSE(unmasked.failed);
  EXPECT_TRUE(store.end(true, {}));
  EXPECT_EQ(store.size(), 0u);
  OutputSink maskedSink{second.data(), second.size(), 0, nullptr, nullptr};
  SnapshotText masked{&noSecretsWorkbench(), maskedSink};
  masked.reuse = &store;
  ASSERT_FALSE(masked.plain());
  store.begin({});
  masked.text(text);
  ASSERT_FALSE(masked.failed);
  EXPECT_TRUE(store.end(true, {}));
  const std::string_view written(second.data(), maskedSink.length);
  EXPECT_EQ(written.find(kSecret), std::string_view::npos);
  EXPECT_NE(written.find("plain and a line"), std::string_view::npos);
}

// A secret's change undone while a build runs leaves the digests at its start and end equal: the
// text written meanwhile is not kept, the build is told to write again, and a later build writes
// the text as the set then has it. Forgotten and captured again, the text showed the secret, and a
// later build masks it; captured and forgotten, it was masked for a secret the set no longer holds,
// and a later build shows its bytes.
TEST_F(SnapshotReuseTest, ATextWrittenWhileASecretsChangeWasUndoneIsNotKept) {
  struct Case {
    const char* name;
    bool heldAround;  // the set holds the secret before and after the build
  };
  for (const Case c : {Case{"forgotten and captured again", true}, Case{"captured and forgotten", false}}) {
    SCOPED_TRACE(c.name);
    if (c.heldAround) {
      ASSERT_TRUE(rememberKnownSecret("test/reuse", kSecret));
    }
    const std::string text = prose(900, c.name) + std::string(kSecret);
    SnapshotTextReuse store;
    std::vector<char> first(8192), second(8192);
    OutputSink firstSink{first.data(), first.size(), 0, nullptr, nullptr};
    SnapshotText during{&noSecretsWorkbench(), firstSink};
    during.reuse = &store;
    // Held: forgotten, then captured again; else captured, then forgotten.
    const auto turn = [&](bool hold) {
      if (hold) {
        ASSERT_TRUE(rememberKnownSecret("test/reuse", kSecret));
      } else {
        forgetKnownSecret("test/reuse");
      }
    };
    store.begin({});
    turn(!c.heldAround);
    during.text(text);
    turn(c.heldAround);
    ASSERT_FALSE(during.failed);
    const bool shownDuring = std::string_view(first.data(), firstSink.length).find(kSecret) != std::string_view::npos;
    EXPECT_EQ(shownDuring, c.heldAround);
    EXPECT_FALSE(store.end(true, {}));
    EXPECT_EQ(store.size(), 0u);
    OutputSink secondSink{second.data(), second.size(), 0, nullptr, nullptr};
    SnapshotText after{&noSecretsWorkbench(), secondSink};
    after.reuse = &store;
    store.begin({});
    after.text(text);
    EXPECT_TRUE(store.end(true, {}));
    const bool shownAfter = std::string_view(second.data(), secondSink.length).find(kSecret) != std::string_view::npos;
    EXPECT_EQ(shownAfter, !c.heldAround);
    EXPECT_EQ(store.size(), 1u);  // written under the set as it stands, it is kept
    EXPECT_EQ(store.reused, 0u);
    forgetKnownSecret("test/reuse");
  }
}

TEST_F(SnapshotReuseTest, AStoreMovedWhileABuildRunsCarriesTheChangeCountItBeganWith) {
  // The set changed before the build began and not during it: the store the build ends on, made
  // or assigned from the one it began on, keeps what it wrote.
  ASSERT_TRUE(rememberKnownSecret("test/reuse", kSecret));
  forgetKnownSecret("test/reuse");
  ASSERT_GT(knownSecretChanges(), 0u);
  const std::string text = prose(900, "moved");
  for (const bool assigned : {false, true}) {
    SCOPED_TRACE(assigned ? "assigned" : "made");
    SnapshotTextReuse began;
    std::vector<char> out(8192);
    OutputSink sink{out.data(), out.size(), 0, nullptr, nullptr};
    SnapshotText build{&noSecretsWorkbench(), sink};
    began.begin({});
    build.reuse = &began;
    build.text(text);
    ASSERT_FALSE(build.failed);
    SnapshotTextReuse made(std::move(began));
    SnapshotTextReuse other;
    if (assigned) other = std::move(made);
    SnapshotTextReuse& ending = assigned ? other : made;
    EXPECT_TRUE(ending.end(true, {}));
    EXPECT_EQ(ending.size(), 1u);
  }
}

TEST_F(SnapshotReuseTest, ATextWhoseWriteFailedIsNotKept) {
  // A document that does not fit stops inside the masked answer; the next build, with room, shows
  // the whole answer, not the part written before the stop.
  static char primary[] = "sk-reuse-test-0123456789";
  wb_->knownSecrets.primary = primary;
  wb_->knownSecrets.primaryLength = wb_->knownSecrets.primaryCapacity = sizeof primary - 1;
  SnapshotState fresh = state_;
  const std::string whole = buildOf(fresh);
  const std::size_t answer = whole.find("first and a line of the answer");
  ASSERT_NE(answer, std::string::npos);
  std::vector<char> small(answer + 200);
  EXPECT_FALSE(buildWorkbenchSnapshot(state_, small.data(), small.size()).has_value());
  EXPECT_EQ(build(), whole);
}


// Every road by which the masking set moves between two builds: each secret of the set (the
// account's, a task's credential, a captured one) set, changed to another secret of the same
// length, and forgotten. After each the build through the kept texts is the build without them,
// byte for byte, and shows the secret exactly while the set does not hold it.
TEST_F(SnapshotReuseTest, EveryChangeOfTheSetBetweenBuildsGivesTheDocumentOfABuildWithoutTheKeptTexts) {
  static char primary[] = "sk-reuse-test-0123456789";
  static char other[] = "sk-other-test-9876543210";
  static_assert(sizeof primary == sizeof other);
  const auto setPrimary = [&](char* secret) {
    wb_->knownSecrets.primary = secret;
    wb_->knownSecrets.primaryLength = wb_->knownSecrets.primaryCapacity = secret == nullptr ? 0 : sizeof primary - 1;
  };
  TaskSlot* bound = nullptr;
  const auto setTaskSecret = [&](char* secret) {
    bound = bound != nullptr ? bound : &sample_->task7();
    bound->bindingState = secret == nullptr ? 0 : 2;
    bound->bindingSecret.data = secret;
    bound->bindingSecret.size = secret == nullptr ? 0 : sizeof primary - 1;
  };
  const auto setCaptured = [&](char* secret) {
    if (secret == nullptr)
      forgetKnownSecret("test/reuse");
    else
      ASSERT_TRUE(rememberKnownSecret("test/reuse", std::string_view(secret, sizeof primary - 1)));
  };
  struct Holder {
    const char* name;
    std::function<void(char*)> set;
  };
  const Holder holders[] = {{"the account's secret", setPrimary},
                            {"a task's credential", setTaskSecret},
                            {"a captured secret", setCaptured}};
  for (const Holder& holder : holders) {
    SCOPED_TRACE(holder.name);
    load("first");
    bound = nullptr;
    state_.textReuse = SnapshotTextReuse{};
    ASSERT_NE(build().find(kSecret), std::string::npos);
    struct Step {
      const char* name;
      char* secret;
      bool shown;
    };
    for (const Step step : {Step{"set", primary, false}, Step{"unchanged", primary, false},
                            Step{"changed to another", other, true}, Step{"changed back", primary, false},
                            Step{"forgotten", nullptr, true}}) {
      SCOPED_TRACE(step.name);
      holder.set(step.secret);
      const std::string document = build();
      EXPECT_EQ(document.find(kSecret) != std::string::npos, step.shown);
    }
    forgetKnownSecret("test/reuse");
  }
}

// A build that fails keeps what it wrote, to be checked by its bytes at the next build; but a
// secret's change undone while it ran (the digests at its start and end equal) still empties the
// store: what was written meanwhile may show the secret, and the next build must mask it.
TEST_F(SnapshotReuseTest, AFailedBuildDuringWhichASecretWasForgottenAndCapturedAgainKeepsNothing) {
  ASSERT_TRUE(rememberKnownSecret("test/reuse", kSecret));
  const std::string text = prose(900, "failed") + std::string(kSecret);
  SnapshotTextReuse store;
  std::vector<char> first(8192), second(8192);
  OutputSink firstSink{first.data(), first.size(), 0, nullptr, nullptr};
  SnapshotText during{&noSecretsWorkbench(), firstSink};
  during.reuse = &store;
  store.begin({});
  forgetKnownSecret("test/reuse");
  during.text(text);
  ASSERT_TRUE(rememberKnownSecret("test/reuse", kSecret));
  ASSERT_FALSE(during.failed);
  ASSERT_NE(std::string_view(first.data(), firstSink.length).find(kSecret), std::string_view::npos);
  EXPECT_FALSE(store.end(false, {}));
  EXPECT_EQ(store.size(), 0u);
  OutputSink secondSink{second.data(), second.size(), 0, nullptr, nullptr};
  SnapshotText after{&noSecretsWorkbench(), secondSink};
  after.reuse = &store;
  store.begin({});
  after.text(text);
  EXPECT_TRUE(store.end(true, {}));
  EXPECT_EQ(store.reused, 0u);
  EXPECT_EQ(std::string_view(second.data(), secondSink.length).find(kSecret), std::string_view::npos);
  // Without a change during it, a failed build keeps its texts for the next one to copy.
  OutputSink thirdSink{first.data(), first.size(), 0, nullptr, nullptr};
  SnapshotText failing{&noSecretsWorkbench(), thirdSink};
  failing.reuse = &store;
  store.begin({});
  failing.text(text);
  EXPECT_TRUE(store.end(false, {}));
  EXPECT_EQ(store.reused, 1u);
  EXPECT_EQ(store.size(), 1u);
  forgetKnownSecret("test/reuse");
}

}  // namespace
}  // namespace app::snapshot
