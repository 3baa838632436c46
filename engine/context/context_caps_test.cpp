/*
 * Exercises the caps table against real files in a temporary directory, then the acceptance step
 * against a provider record. Tests hand the path to loadContextCapsFrom directly, so the
 * environment variable plays no part in them. As a table loads once, a test that needs another
 * load result makes another table. The tables belong to single-threaded tests, which therefore
 * fill and inspect them without locking.
 */
#include "engine/context/context_caps.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/providers/provider_client.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::context {
namespace {

using testing_support::ErrorIs;
using testing_support::IsOk;

void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A file that cannot be opened reads as empty text, so a test that looks for missing content
// should also check for something that is present.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Inserts a key and fills its fields, as recovery would. Gives nullptr for a refused key;
// otherwise the pointer holds until the next insert or removal.
ContextCapEntry* learn(ContextCapTable& table, std::string_view endpoint, std::string_view model,
                       std::uint64_t cap, ContextCapSource source, std::int64_t at) {
  ContextCapEntry* e = insertContextCap(table, endpoint, model);
  if (e != nullptr) {
    e->inputCap = cap;
    e->source = source;
    e->learnedAtMs = at;
  }
  return e;
}

class ContextCapsTest : public ::testing::Test {
 protected:
  testing_support::TempDir dir_;
  // Built from dir_, which must therefore be declared first. No file exists at this path until a
  // test makes one.
  std::string path_ = dir_.path() + "/caps.json";
};

TEST_F(ContextCapsTest, SaveWritesTheCompactDocumentPrivately) {
  ContextCapTable table;
  // The missing file is reported, yet the path stays set; the save below depends on that.
  ASSERT_THAT(loadContextCapsFrom(table, path_.c_str()), ErrorIs(Error::FileNotFound));
  EXPECT_TRUE(table.pathSet());
  // The quotes in the model name check the escaping, and the empty endpoint and negative time of
  // the next entry check that unusual values survive unchanged.
  learn(table, "https://gw.example/v1", "m-\"1\"", 100000, ContextCapSource::ServerMessage, 1700);
  learn(table, "", "m2", 5, ContextCapSource::Observed, -3);
  ASSERT_THAT(saveContextCaps(table), IsOk());

  // Compared byte for byte, so a change in key order, spacing or the final newline fails here.
  EXPECT_EQ(readFile(path_),
            "{\"schema\":\"quarniks.context-caps/v1\",\"entries\":["
            "{\"endpoint\":\"https://gw.example/v1\",\"model\":\"m-\\\"1\\\"\",\"input_cap\":100000,"
            "\"source\":\"server_message\",\"learned_at_ms\":1700},"
            "{\"endpoint\":\"\",\"model\":\"m2\",\"input_cap\":5,\"source\":\"observed\","
            "\"learned_at_ms\":-3}]}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The temp sibling has been renamed away, not left beside the document.
  EXPECT_FALSE(std::ifstream(path_ + ".tmp").good());

  // Read back by a fresh table: both entries load, the one learned without an endpoint too.
  ContextCapTable again;
  ASSERT_THAT(loadContextCapsFrom(again, path_.c_str()), IsOk());
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again.entries()[1].endpoint, "");
  EXPECT_EQ(again.entries()[1].inputCap, 5u);
  EXPECT_EQ(again.entries()[0].model, "m-\"1\"");
  EXPECT_EQ(again.entries()[0].inputCap, 100000u);
  EXPECT_EQ(again.entries()[0].source, ContextCapSource::ServerMessage);
  EXPECT_EQ(again.entries()[0].learnedAtMs, 1700);
}

TEST_F(ContextCapsTest, EmptyTableDocument) {
  ContextCapTable table;
  EXPECT_EQ(contextCapsDocument(table), "{\"schema\":\"quarniks.context-caps/v1\",\"entries\":[]}\n");
}

TEST_F(ContextCapsTest, WithoutTheVariableNothingIsWritten) {
  // Unset and empty must behave alike: the load succeeds, no path is set, and entries live in
  // memory while the save reports success.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    ContextCapTable table;
    EXPECT_THAT(loadContextCapsFrom(table, value), IsOk());
    EXPECT_TRUE(table.loadAttempted());
    EXPECT_FALSE(table.pathSet());
    ASSERT_NE(learn(table, "e", "m", 7, ContextCapSource::Observed, 1), nullptr);
    EXPECT_THAT(saveContextCaps(table), IsOk());
    EXPECT_EQ(lookupContextCap(table, "e", "m")->inputCap, 7u);
  }
  // One byte over the longest accepted path is treated as no path, not as an error.
  const std::string tooLong(kMaxContextCapsPathBytes + 1, 'a');
  ContextCapTable table;
  EXPECT_THAT(loadContextCapsFrom(table, tooLong.c_str()), IsOk());
  EXPECT_FALSE(table.pathSet());
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(ContextCapsTest, LoadHappensOnce) {
  writeFile(path_, "{\"schema\":\"quarniks.context-caps/v1\"}");
  ContextCapTable table;
  ASSERT_THAT(loadContextCapsFrom(table, path_.c_str()), IsOk());
  // The file now holds a valid entry, but the second load returns success without reading it, so
  // the table stays empty.
  writeFile(path_, "{\"schema\":\"quarniks.context-caps/v1\",\"entries\":[{\"endpoint\":\"e\","
                   "\"model\":\"m\",\"input_cap\":3,\"source\":\"observed\"}]}");
  ASSERT_THAT(loadContextCapsFrom(table, path_.c_str()), IsOk());
  EXPECT_EQ(table.size(), 0u);
}

// Pads a valid one-entry document with spaces and a final newline to exactly the size asked for;
// JSON permits whitespace after the value. The size must be greater than the bare document's,
// since the unsigned subtraction would otherwise wrap.
std::string documentOfSize(std::size_t size) {
  std::string doc =
      "{\"schema\":\"quarniks.context-caps/v1\",\"entries\":[{\"endpoint\":\"e\",\"model\":\"m\","
      "\"input_cap\":9,\"source\":\"observed\",\"learned_at_ms\":1}]}";
  doc.append(size - doc.size() - 1, ' ');
  doc += '\n';
  return doc;
}

TEST_F(ContextCapsTest, LoadEdgeCases) {
  const std::string entryOk =
      "{\"endpoint\":\"e\",\"model\":\"ok\",\"input_cap\":10,\"source\":\"observed\","
      "\"learned_at_ms\":5}";
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<Error> want;  // nullopt: loads
    std::vector<std::string> models;
  };
  // Faults of the document as a whole give an error and no entries, even when a good entry is
  // inside. Faults of one element drop that element while its neighbours load. In the last case
  // the caps 0, -4 and 4.5, the unknown source, the numeric endpoint and the 129-byte model are
  // dropped, while an empty endpoint and a missing time are accepted.
  const std::vector<Case> cases = {
      {"exactly the limit", documentOfSize(kMaxContextCapsFileBytes), std::nullopt, {"m"}},
      {"one byte past the limit", documentOfSize(kMaxContextCapsFileBytes + 1), Error::TooLarge, {}},
      {"another schema version", "{\"schema\":\"quarniks.context-caps/v2\",\"entries\":[" + entryOk + "]}",
       Error::SchemaMismatch, {}},
      {"schema not a string", "{\"schema\":1}", Error::SchemaMismatch, {}},
      {"no schema", "{\"entries\":[" + entryOk + "]}", Error::Malformed, {}},
      {"not JSON", "{\"schema\":", Error::Malformed, {}},
      {"top level array", "[]", Error::Malformed, {}},
      {"entries not an array", "{\"schema\":\"quarniks.context-caps/v1\",\"entries\":{}}",
       Error::Malformed, {}},
      {"no entries", "{\"schema\":\"quarniks.context-caps/v1\"}", std::nullopt, {}},
      {"bad elements skipped",
       "{\"schema\":\"quarniks.context-caps/v1\",\"entries\":[" + entryOk +
           ",{\"endpoint\":\"e\",\"model\":\"zero\",\"input_cap\":0,\"source\":\"observed\"}"
           ",{\"endpoint\":\"e\",\"model\":\"neg\",\"input_cap\":-4,\"source\":\"observed\"}"
           ",{\"endpoint\":\"e\",\"input_cap\":4,\"source\":\"observed\"}"
           ",{\"endpoint\":\"e\",\"model\":\"guess\",\"input_cap\":4,\"source\":\"guess\"}"
           ",{\"endpoint\":\"\",\"model\":\"noend\",\"input_cap\":4,\"source\":\"observed\"}"
           ",{\"endpoint\":7,\"model\":\"numend\",\"input_cap\":4,\"source\":\"observed\"}"
           ",{\"endpoint\":\"e\",\"model\":\"frac\",\"input_cap\":4.5,\"source\":\"observed\"}"
           ",{\"endpoint\":\"e\",\"model\":\"" + std::string(129, 'x') +
           "\",\"input_cap\":4,\"source\":\"observed\"}"
           ",7,\"text\""
           ",{\"endpoint\":\"e\",\"model\":\"notime\",\"input_cap\":4,\"source\":\"server_message\"}"
           "]}",
       std::nullopt,
       {"ok", "noend", "notime"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path_, c.bytes);
    // A fresh table for each case, because a reused one would skip every load after the first.
    ContextCapTable table;
    const auto result = loadContextCapsFrom(table, path_.c_str());
    if (c.want) {
      EXPECT_THAT(result, ErrorIs(*c.want));
    } else {
      EXPECT_THAT(result, IsOk());
    }
    std::vector<std::string> models;
    for (const ContextCapEntry& e : table.entries()) models.push_back(e.model);
    EXPECT_EQ(models, c.models);
    // Holds for the failing cases too: a broken file is overwritten by the next save.
    EXPECT_TRUE(table.pathSet());
  }
}

TEST_F(ContextCapsTest, EntryWithoutTimeIsEvictedFirst) {
  std::string doc = "{\"schema\":\"quarniks.context-caps/v1\",\"entries\":[";
  for (int i = 0; i < 32; ++i) {
    if (i > 0) doc += ',';
    // Entry 5 is written without a time and the other 31 with 100, so its default of 0 makes it
    // the oldest.
    doc += fmt::format("{{\"endpoint\":\"e\",\"model\":\"m{}\",\"input_cap\":4,\"source\":\"observed\"{}}}",
                       i, i == 5 ? "" : ",\"learned_at_ms\":100");
  }
  doc += "]}";
  writeFile(path_, doc);
  ContextCapTable table;
  ASSERT_THAT(loadContextCapsFrom(table, path_.c_str()), IsOk());
  ASSERT_EQ(table.size(), 32u);
  EXPECT_EQ(lookupContextCap(table, "e", "m5")->learnedAtMs, 0);
  ASSERT_NE(learn(table, "e", "new", 1, ContextCapSource::Observed, 200), nullptr);
  EXPECT_EQ(table.size(), 32u);
  EXPECT_EQ(lookupContextCap(table, "e", "m5"), nullptr);
  // Removing m5 from index 5 moves m6 into its place, and the new entry takes the freed last slot,
  // 31.
  EXPECT_EQ(table.entries()[5].model, "m6");
  EXPECT_EQ(table.entries()[31].model, "new");
}

TEST_F(ContextCapsTest, LookupMatchesModelIgnoringCaseAndEndpointExactly) {
  ContextCapTable table;
  learn(table, "https://a", "zoziri-sonnet", 1, ContextCapSource::Observed, 1);
  EXPECT_NE(lookupContextCap(table, "https://a", "ZOZIRI-Sonnet"), nullptr);
  EXPECT_EQ(lookupContextCap(table, "https://b", "zoziri-sonnet"), nullptr);
  EXPECT_EQ(lookupContextCap(table, "https://A", "zoziri-sonnet"), nullptr);
  // A name one letter short must not match, as the lengths have to be equal.
  EXPECT_EQ(lookupContextCap(table, "https://a", "zoziri-sonne"), nullptr);
}

// Tests both sides of each limit: endpoints of 257 and 256 bytes, models of 129 and 128. The empty
// model is refused while the empty endpoint is accepted, so two inserts succeed.
TEST_F(ContextCapsTest, InsertRefusesKeysOutOfBounds) {
  ContextCapTable table;
  EXPECT_EQ(insertContextCap(table, std::string(257, 'e'), "m"), nullptr);
  EXPECT_EQ(insertContextCap(table, "e", ""), nullptr);
  EXPECT_EQ(insertContextCap(table, "e", std::string(129, 'm')), nullptr);
  EXPECT_NE(insertContextCap(table, std::string(256, 'e'), std::string(128, 'm')), nullptr);
  EXPECT_NE(insertContextCap(table, "", "m"), nullptr);
  EXPECT_EQ(table.size(), 2u);
  // The second accepted key, still as insertContextCap leaves it before a caller fills it.
  const ContextCapEntry& fresh = table.entries()[1];
  EXPECT_EQ(fresh.inputCap, 0u);
  EXPECT_EQ(fresh.learnedAtMs, 0);
  EXPECT_EQ(fresh.source, ContextCapSource::Observed);
}

TEST_F(ContextCapsTest, ThirtyThirdKeyEvictsTheOldestEarliestOnTies) {
  ContextCapTable table;
  for (int i = 0; i < 32; ++i) {
    // Entries 3 and 9 share the smallest time.
    const std::int64_t at = (i == 3 || i == 9) ? 10 : 50 + i;
    ASSERT_NE(learn(table, "e", fmt::format("m{}", i), 1, ContextCapSource::Observed, at), nullptr);
  }
  // m3 and m9 tie at 10; m3 stands earlier and goes, so m4 moves to index 3.
  ASSERT_NE(learn(table, "e", "m32", 1, ContextCapSource::Observed, 99), nullptr);
  EXPECT_EQ(table.size(), 32u);
  EXPECT_EQ(lookupContextCap(table, "e", "m3"), nullptr);
  EXPECT_NE(lookupContextCap(table, "e", "m9"), nullptr);
  EXPECT_EQ(table.entries()[3].model, "m4");
  // m9 still has time 10, below the 51 or more of its neighbours and the 99 of m32, so the next
  // insert evicts it.
  ASSERT_NE(learn(table, "e", "m33", 1, ContextCapSource::Observed, 99), nullptr);
  EXPECT_EQ(lookupContextCap(table, "e", "m9"), nullptr);
}

TEST_F(ContextCapsTest, SaveCreatesOneMissingDirectoryLevelOnly) {
  {
    ContextCapTable table;
    // Two levels are missing. The save tries to create just "b", which fails without "a", and the
    // failure shows when the temp file is opened.
    const std::string deep = dir_.path() + "/a/b/caps.json";
    (void)loadContextCapsFrom(table, deep.c_str());
    learn(table, "e", "m", 1, ContextCapSource::Observed, 1);
    EXPECT_THAT(saveContextCaps(table), ErrorIs(Error::OpenFailed));
  }
  {
    ContextCapTable table;
    // Here one level is missing, so the save creates "c" and then succeeds.
    const std::string one = dir_.path() + "/c/caps.json";
    (void)loadContextCapsFrom(table, one.c_str());
    learn(table, "e", "m", 1, ContextCapSource::Observed, 1);
    EXPECT_THAT(saveContextCaps(table), IsOk());
    EXPECT_EQ(readFile(one).substr(0, 10), "{\"schema\":");
  }
}

TEST_F(ContextCapsTest, RenameOntoADirectoryFails) {
  // A directory stands where the document should go. The temp file beside it can be written, so
  // the save gets as far as the rename, which cannot replace a directory with a file.
  ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((path_ + "/x").c_str(), 0700), 0);
  ContextCapTable table;
  (void)loadContextCapsFrom(table, path_.c_str());
  learn(table, "e", "m", 1, ContextCapSource::Observed, 1);
  EXPECT_THAT(saveContextCaps(table), ErrorIs(Error::RenameFailed));
  EXPECT_FALSE(std::ifstream(path_ + ".tmp").good());
  // A failed save costs the entry nothing in memory.
  EXPECT_EQ(table.size(), 1u);
}

TEST(ContextCapSourceTest, WordsAreByteExact) {
  EXPECT_EQ(parseContextCapSource("observed"), ContextCapSource::Observed);
  EXPECT_EQ(parseContextCapSource("server_message"), ContextCapSource::ServerMessage);
  // Case, a hyphen for the underscore, and a trailing space each make a word unknown; nothing is
  // trimmed or folded.
  for (std::string_view bad : {"Observed", "server-message", "", "observed ", "guess"}) {
    EXPECT_EQ(parseContextCapSource(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(contextCapSourceWord(ContextCapSource::ServerMessage), "server_message");
}

// Adds a provider and a whole store. Loading the store here from path_ uses up its single load, so
// the loads inside noteAcceptedPromptTokens and learnedInputCap return at once and the saves go to
// the test's own file.
class ContextCapsAcceptedTest : public ContextCapsTest {
 protected:
  void SetUp() override {
    auto made = providers::makeProvider(0, "key", "zoziri-sonnet", std::string_view(kEndpoint), false,
                                        providers::builtinDialectLookup(), {});
    ASSERT_TRUE(made.has_value());
    handle_ = std::move(*made);
    (void)loadContextCapsFrom(store_.table, path_.c_str());
  }
  static constexpr std::string_view kEndpoint = "http://127.0.0.1:9/v1/messages";
  providers::ProviderHandle handle_;
  ContextCapStore store_;
};

TEST_F(ContextCapsAcceptedTest, ObservedCapIsRaisedAndServerCapDropped) {
  const auto record = handle_.record();
  EXPECT_EQ(providerEndpoint(record), kEndpoint);
  // Two caps of equal size under one endpoint differ in their source, which alone decides whether
  // the same accepted count raises or drops them.
  learn(store_.table, kEndpoint, "zoziri-sonnet", 90000, ContextCapSource::Observed, 1);
  learn(store_.table, kEndpoint, "other", 90000, ContextCapSource::ServerMessage, 1);

  // The empty model name stands for the provider's own, so this reaches the first entry.
  noteAcceptedPromptTokens(record, "", 95000, store_);
  EXPECT_EQ(learnedInputCap(kEndpoint, "zoziri-sonnet", store_), 95000u);
  // Raising the cap also renews its time from 1 to the present, so a confirmed entry is not first
  // in line for eviction.
  EXPECT_GT(lookupContextCap(store_.table, kEndpoint, "zoziri-sonnet")->learnedAtMs, 1);

  noteAcceptedPromptTokens(record, "other", 90000, store_);  // not above the cap: kept
  EXPECT_EQ(learnedInputCap(kEndpoint, "other", store_), 90000u);
  noteAcceptedPromptTokens(record, "other", 95000, store_);
  EXPECT_EQ(learnedInputCap(kEndpoint, "other", store_), std::nullopt);
  EXPECT_EQ(readFile(path_).find("other"), std::string::npos);
  // Also shows that the file was there to read, since the search for "other" would come up empty
  // on a missing file too.
  EXPECT_NE(readFile(path_).find("\"input_cap\":95000"), std::string::npos);

  // A zero count and a key without a cap both leave the table as it was; acceptance never creates
  // an entry.
  noteAcceptedPromptTokens(record, "", 0, store_);
  noteAcceptedPromptTokens(record, "unknown", 1, store_);
  EXPECT_EQ(store_.table.size(), 1u);
}

}  // namespace
}  // namespace engine::context
