#include "app/commands/run_attachments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/commands/run_start.h"
#include "app/models/models_coordinator.h"

#include "tests/support/matchers.h"

namespace app::commands {
namespace {

// A name or path as the note quotes it: escaped inside quotation marks, or, when its bytes are
// not UTF-8 (a path of the file system may hold any), as the array of its byte values.
TEST(QuoteJsonTextTest, QuotesAndEscapes) {
  const struct {
    std::string text, quoted;
  } cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"", R"("")"},
      {"line\nbreak", R"("line\nbreak")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"/home/x\xff/a", "[47,104,111,109,101,47,120,255,47,97]"},
  };
  for (const auto& c : cases) EXPECT_THAT(quoteJsonText(c.text), IsOkAndHolds(c.quoted)) << c.quoted;
}

// The loaded items of claimed attachments: a text file within the input's text room goes inline
// with its note beside it; a binary file, a text file past the room and an image's note keep
// their place; the room counts the instruction, every note and the inline files before.
TEST(LoadRunItemsTest, TextFilesGoInlineWhileTheInputHasRoom) {
  const std::string note = "Attachment original (untrusted user data): name=\"a\"";
  const std::string small = "small text\n", large(600, 'x');
  std::vector<RunAttachmentItem> claimed(4);
  claimed[0] = {"picture.png", "PNG", note, {}, 3, true, 0};
  claimed[1] = {"small.txt", note, {}, small, small.size(), false, 0};
  claimed[2] = {"blob.bin", note, {}, {}, 9, false, 0};
  claimed[3] = {"large.txt", note, {}, large, large.size(), false, 0};
  const auto wrapped = [](std::string_view name, std::string_view content) {
    return kAttachmentHeader.size() + name.size() + kAttachmentSeparator.size() + content.size();
  };
  const std::string instruction = "compare them";
  std::uint64_t fixed = instruction.size();
  for (const auto& a : claimed) fixed += wrapped(a.name, note);
  struct Case {
    const char* name;
    std::uint64_t ceiling;
    bool smallInline, largeInline;
  };
  const Case cases[] = {
      {"room for both", fixed + wrapped("small.txt", small) + wrapped("large.txt", large), true, true},
      {"one byte short of the second", fixed + wrapped("small.txt", small) + wrapped("large.txt", large) - 1, true, false},
      {"room for the first alone", fixed + wrapped("small.txt", small), true, false},
      {"no room past the notes", fixed, false, false},
      {"not even the notes", fixed - 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto loaded = loadRunItems(claimed, instruction, c.ceiling);
    ASSERT_TRUE(loaded.has_value());
    const std::vector<LoadedRunItem>& items = *loaded;
    ASSERT_EQ(items.size(), 4u);
    EXPECT_TRUE(items[0].hasImageData);
    EXPECT_EQ(items[0].data, "PNG");
    EXPECT_EQ(items[0].companion, note);
    EXPECT_TRUE(items[1].textAttachment);
    EXPECT_EQ(items[1].data, c.smallInline ? small : note);
    EXPECT_EQ(items[1].companion, c.smallInline ? note : "");
    EXPECT_EQ(items[2].data, note);
    EXPECT_EQ(items[2].companion, "");
    EXPECT_EQ(items[3].data, c.largeInline ? large : note);
    EXPECT_EQ(items[3].companion, c.largeInline ? note : "");
    // Each keeps the staged file's size, whatever it is sent as.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(items[i].size, claimed[i].size) << i;
  }
}

// Whether the task's model takes images, by the model settings: any record of its id saying yes
// wins, a no alone refuses, and a model no record describes is left to the engine.
TEST(TaskModelTakesImagesTest, ReadsTheModelSettings) {
  models::ModelsCoordinatorState models;
  const auto model = [](std::string id, models::TriState images) {
    models::CustomModelRecord m;
    m.id = std::move(id);
    m.metadata.capabilities[static_cast<std::size_t>(models::Capability::image_input)] = images;
    return m;
  };
  models::CustomProviderRecord first, second;
  first.models = {model("text-only", models::TriState::no), model("sees", models::TriState::yes),
                  model("both", models::TriState::no), model("silent", models::TriState::unknown)};
  second.models = {model("both", models::TriState::yes)};
  models.store.document.providers = {first, second};
  TaskRuntime runtime;
  runtime.models = &models;
  struct Case {
    const char* model;
    const char* pending;
    models::TriState want;
  };
  const Case cases[] = {
      {"text-only", "", models::TriState::no},    {"sees", "", models::TriState::yes},
      {"both", "", models::TriState::yes},        {"silent", "", models::TriState::unknown},
      {"nowhere", "", models::TriState::unknown}, {"sees", "text-only", models::TriState::no},
      {"text-only", "sees", models::TriState::yes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " / " + c.pending);
    TaskSlot task;
    const std::string m = c.model, p = c.pending;
    task.model = byteText(m);
    if (!p.empty()) task.pendingModel = byteText(p);
    EXPECT_EQ(taskModelTakesImages(runtime, task), c.want);
  }
  TaskSlot task;
  const std::string m = "text-only";
  task.model = byteText(m);
  runtime.models = nullptr;
  EXPECT_EQ(taskModelTakesImages(runtime, task), models::TriState::unknown);
}

}  // namespace
}  // namespace app::commands
