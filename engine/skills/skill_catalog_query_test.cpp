/*
 * These tests run skill catalog queries and releases against a private registry, a counting
 * allocator and temporary directories, and check the status, the text and the accounting of each
 * outcome. A `QueryInput` owns the texts, its `record()` lends them to the call, and the fixture's
 * `query()` keeps each successful result so that its destructor can release it and then expect
 * references, charge, active calls and live blocks all at zero. A test that releases a box itself
 * must therefore clear the kept copy first. The source list and the workspace layout are pure
 * enough to be tested without the fixture.
 */
#include "engine/skills/skill_catalog_query.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/skills/counting_memory_test.h"
#include "engine/skills/skill_folder_fixture_test.h"
#include "platform/crypto/hmac_sha256.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::skills {
namespace {

using testing_memory::CountingMemory;
using testing_folders::writeFile;

// Borrows the bytes of `s`, so the string must outlive the record and stay unmoved. An empty
// string gives a non-null pointer with length 0, which is how an absent home is passed here.
AbiText text(const std::string& s) { return AbiText{reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Byte i of the key is `seed + i`, reduced to 8 bits: seed 1 gives 1, 2, 3 and so on, seed 2 gives
// 2, 3, 4, so keys from those two seeds differ at each position.
CatalogScopeKey keyOf(std::uint8_t seed) {
  CatalogScopeKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i);
  return key;
}

// Copies are shallow: the copy kept by the fixture and the one returned to the test share the same
// box and document. The struct frees neither; the fixture's destructor does it once, from its own
// copy.
struct QueryResult {
  SkillCallOutcome outcome;
  SkillCatalogBox* box = nullptr;
  AbiBuffer document{nullptr, 0};
  // The length bounds the text, so no terminating zero is relied on. Meant for a successful
  // result, where `bytes` points at a document.
  std::string documentText() const { return std::string(reinterpret_cast<const char*>(document.bytes), document.length); }
};

// The texts and sources of one query, kept alive while the record points into them.
struct QueryInput {
  std::string root;
  std::string home;
  std::string token = "host-1";
  std::vector<std::string> sourcePaths;
  std::vector<std::string> sourceIds;
  std::vector<SkillCatalogSourceV1> sources;

  // Appends one source whose `path` and `source_id` point into the strings stored just before it.
  // The two string vectors must not grow past their reserved 128 entries, or the pointers in the
  // earlier records would dangle.
  void addSource(std::string path, std::string id, std::uint32_t scope = SKILL_SOURCE_SCOPE_WORKSPACE) {
    // Reserving before the first push keeps the strings in place. This matters most for short ones
    // such as "s", whose bytes usually sit inside the string object and would move with it. The
    // largest test adds 65 sources, well within 128.
    sourcePaths.reserve(128);
    sourceIds.reserve(128);
    sourcePaths.push_back(std::move(path));
    sourceIds.push_back(std::move(id));
    sources.push_back(SkillCatalogSourceV1{.struct_size = SKILL_CATALOG_SOURCE_V1_SIZE,
                                           .scope_kind = scope,
                                           .path = text(sourcePaths.back()),
                                           .source_id = text(sourceIds.back()),
                                           .reserved = {0, 0, 0}});
  }
  // Builds the record from the present contents, so call it after the last change: editing a text
  // or adding a source later can leave its pointers or its count stale. This object must outlive
  // the record.
  SkillCatalogQueryV1 record() const {
    return SkillCatalogQueryV1{.struct_size = SKILL_CATALOG_QUERY_V1_SIZE,
                               .reserved0 = 0,
                               .workspace_root = text(root),
                               .home = text(home),
                               .host_revision_token = text(token),
                               .sources = sources.empty() ? nullptr : sources.data(),
                               .source_count = sources.size(),
                               .reserved1 = 0};
  }
};

// The registry holds a pointer to `memory_`, which is declared before it and so is destroyed after
// it.
class SkillCatalogQueryTest : public ::testing::Test {
 protected:
  // The root and the home are two different directories, so a default query scans both a user and
  // a workspace source. The ".agents/skills" directories below them are not created here; a test
  // gets them by writing a skill, and a query without them still succeeds with no skills.
  SkillCatalogQueryTest() {
    registry_.scopeKey = keyOf(1);
    registry_.catalogMemory = &memory_;
    input_.root = temp_.file("work");
    input_.home = temp_.file("home");
    std::filesystem::create_directories(input_.root);
    std::filesystem::create_directories(input_.home);
  }
  // Runs the balance check for each test using the fixture. The registry must accept releases
  // again by this point, so a test that sets `stateBits` has to put it back to 0 before it ends.
  ~SkillCatalogQueryTest() override {
    for (QueryResult& r : results_) {
      // The document is a malloc'ed copy owned by the caller and is separate from the box, so it
      // is freed here even if the test has already released the box.
      std::free(r.document.bytes);
      if (r.box != nullptr) {
        EXPECT_TRUE(releaseSkillCatalog(r.box).ok());
      }
    }
    EXPECT_EQ(registry_.referenceTotal, 0u);
    EXPECT_EQ(registry_.chargedBytes, 0u);
    EXPECT_EQ(registry_.admission.activeCalls, 0u);
    EXPECT_EQ(memory_.liveBlocks(), 0u);
  }

  std::string workspaceSkills() const { return input_.root + "/.agents/skills"; }
  std::string homeSkills() const { return input_.home + "/.agents/skills"; }

  // Runs the query; a successful result is released when the test ends.
  QueryResult query(const SkillCatalogQueryV1& record) { return query(&registry_, &record); }
  QueryResult query() { return query(input_.record()); }
  // Fills both outputs with junk before the call, so a refusal that left them untouched would show
  // up as a non-null box or a length of 7 instead of passing by luck.
  QueryResult query(SkillCatalogRegistry* runtime, const SkillCatalogQueryV1* record) {
    QueryResult r;
    r.box = reinterpret_cast<SkillCatalogBox*>(0x1);  // must be cleared on entry
    r.document = AbiBuffer{reinterpret_cast<std::uint8_t*>(0x1), 7};
    r.outcome = querySkillCatalog(runtime, record, &r.box, &r.document);
    if (!r.outcome.ok()) {
      EXPECT_EQ(r.box, nullptr);
      EXPECT_EQ(r.document.bytes, nullptr);
      EXPECT_EQ(r.document.length, 0u);
    } else {
      // Results are kept in query order: `front()` is the first success and `back()` the latest,
      // which tests rely on when they release a box by hand.
      results_.push_back(r);
    }
    return r;
  }
  // The reference is borrowed from the handle, so it must not be used after the box's reference
  // has been released, unless another reference keeps the catalog alive.
  static const SkillCatalog& catalogOf(const QueryResult& r) { return *r.box->handle->catalog; }

  testing_support::TempDir temp_;
  CountingMemory memory_;
  SkillCatalogRegistry registry_;
  QueryInput input_;
  std::vector<QueryResult> results_;
};

// Follows two independent catalogs of the same roots through their lives. The totals must rise and
// fall by exactly one handle at a time, which shows that releasing one catalog leaves the other's
// charge and contents alone.
TEST_F(SkillCatalogQueryTest, AQueryGivesABoxAndTheDocumentAndTheLastReleaseReturnsEverything) {
  writeFile(workspaceSkills(), "lint/SKILL.md", "---\nname: lint\ndescription: Lint.\n---\nBody.\n");
  writeFile(homeSkills(), "notes/SKILL.md", "---\nname: notes\n---\nNotes.\n");
  QueryResult first = query();
  ASSERT_TRUE(first.outcome.ok()) << first.outcome.errorText();
  EXPECT_EQ(first.outcome.errorText(), "");
  const SkillCatalog& catalog = catalogOf(first);
  EXPECT_EQ(first.documentText(), catalog.document);
  ASSERT_EQ(catalog.skills.size(), 2u);
  EXPECT_EQ(registry_.referenceTotal, 1u);
  EXPECT_EQ(registry_.chargedBytes, first.box->handle->chargedBytes);
  // The charge covers the catalog's own size plus a fixed amount for its handle, and the registry
  // total just above equals it because this is the sole live handle.
  EXPECT_EQ(first.box->handle->chargedBytes, catalogByteSize(catalog) + kCatalogHandleChargeBytes);
  EXPECT_GT(catalogByteSize(catalog), catalog.document.size());

  QueryResult second = query();  // same roots: same scope id, an independent handle
  ASSERT_TRUE(second.outcome.ok());
  EXPECT_NE(second.box->handle, first.box->handle);
  EXPECT_EQ(catalogOf(second).catalogScopeId, catalog.catalogScopeId);
  EXPECT_EQ(registry_.referenceTotal, 2u);

  EXPECT_TRUE(releaseSkillCatalog(first.box).ok());
  // Clearing the kept copy stops the destructor from releasing the same box twice. The document
  // pointer stays, since it still has to be freed.
  results_.front().box = nullptr;
  EXPECT_EQ(registry_.referenceTotal, 1u);
  EXPECT_EQ(registry_.chargedBytes, second.box->handle->chargedBytes);
  EXPECT_EQ(catalogOf(second).skills.size(), 2u);  // the other handle is untouched
  EXPECT_TRUE(releaseSkillCatalog(second.box).ok());
  results_.back().box = nullptr;
  EXPECT_EQ(registry_.referenceTotal, 0u);
  EXPECT_EQ(registry_.chargedBytes, 0u);
  EXPECT_EQ(registry_.admission.activeCalls, 0u);
  EXPECT_EQ(memory_.liveBlocks(), 0u);  // catalogs, handles and boxes all freed
}

// The HMAC input written out by hand: four texts, each after its length as 8 big-endian bytes.
std::string lengthPrefixed(std::initializer_list<std::string_view> fields) {
  std::string out;
  for (std::string_view f : fields) {
    // Writes the length from its highest byte to its lowest. A field of 300 bytes (0x12c) starts
    // with six zero bytes, then 0x01 and 0x2c. With the prefix, the fields "ab", "c" and "a", "bc"
    // give different messages though their joined text is equal.
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((f.size() >> shift) & 0xff));
    out.append(f);
  }
  return out;
}

// Recomputes the id independently of the production code and then finds the same value in the
// catalog and in its document, so a change to the domain, the revision, the field order or the
// framing makes this test fail.
TEST_F(SkillCatalogQueryTest, TheScopeIdIsTheHmacOfTheRootsUnderTheRuntimesKey) {
  const ResolvedWorkspaceRoots roots{.workspaceRoot = input_.root, .home = input_.home};
  const std::string message = lengthPrefixed(
      {"sorvik.duvadavaz.skill-catalog.scope/v1", "sorvik-duvadavaz/abi-v1/revision-5", input_.root, input_.home});
  const std::string want = platform::crypto::toHex(platform::crypto::hmacSha256(registry_.scopeKey, message));
  EXPECT_EQ(computeCatalogScopeId(registry_, roots), want);
  EXPECT_THAT(want, ::testing::MatchesRegex("[0-9a-f]{64}"));

  QueryResult r = query();
  ASSERT_TRUE(r.outcome.ok());
  EXPECT_EQ(catalogOf(r).catalogScopeId, want);
  EXPECT_THAT(r.documentText(), ::testing::HasSubstr("\"catalog_scope_id\":\"" + want + "\""));

  SkillCatalogRegistry other;
  other.scopeKey = keyOf(2);
  EXPECT_NE(computeCatalogScopeId(other, roots), want);  // another Runtime, an unrelated id
  // Swapping root and home leaves the same set of texts, so the differing id shows that the
  // position of each text counts.
  const ResolvedWorkspaceRoots swapped{.workspaceRoot = input_.home, .home = input_.root};
  EXPECT_NE(computeCatalogScopeId(registry_, swapped), want);
  // A home left empty is the root itself, and "." and ".." are folded before the id is taken.
  auto folded = resolveWorkspaceLayout(input_.root + "/./sub/..", "");
  ASSERT_THAT(folded, IsOk());
  EXPECT_EQ(folded->workspaceRoot, input_.root);
  EXPECT_EQ(folded->home, input_.root);
}

// One refusal: `change` spoils a fresh copy of a good input, and the status and text are what the
// query must answer. The name is also compared in the loop, to pick the case that changes the
// record itself.
struct StatusCase {
  std::string_view name;
  std::function<void(QueryInput&)> change;
  std::uint32_t status;
  std::string_view text;
};

// Each case aims at one check, and several also fix the order of the checks by breaking a second
// rule whose status or text would differ.
TEST_F(SkillCatalogQueryTest, EachRefusalHasItsStatusAndText) {
  const std::string mebibyteAndOne(kQueryMaxTextBytes + 1, 'a');
  // The byte 0xc3 opens a two-byte UTF-8 sequence, and "(" cannot continue it, so the text is
  // malformed although it starts with "/" like an absolute path.
  const std::string badUtf8 = "/\xc3(";
  const StatusCase cases[] = {
      {"query size", [](QueryInput&) {}, 1, "invalid SkillCatalogQueryV1"},  // record changed below
      {"root too long", [&](QueryInput& q) { q.root = "/" + mebibyteAndOne; }, 10, "resource limit: ResourceLimit"},
      {"home too long", [&](QueryInput& q) { q.home = mebibyteAndOne; }, 10, "resource limit: ResourceLimit"},
      {"token too long", [&](QueryInput& q) { q.token = mebibyteAndOne; }, 10, "resource limit: ResourceLimit"},
      {"root not UTF-8", [&](QueryInput& q) { q.root = badUtf8; }, 1, "invalid argument: InvalidUtf8"},
      {"token not UTF-8", [&](QueryInput& q) { q.token = "\xff"; }, 1, "invalid argument: InvalidUtf8"},
      {"root empty", [](QueryInput& q) { q.root.clear(); }, 1, "workspace_root is required"},
      {"root relative", [](QueryInput& q) { q.root = "work"; }, 1, "invalid argument: InvalidWorkspace"},
      {"root drive letter", [](QueryInput& q) { q.root = "C:\\work"; }, 1, "invalid argument: InvalidWorkspace"},
      {"home relative", [](QueryInput& q) { q.home = "home"; }, 1, "invalid argument: InvalidWorkspace"},
      {"root of exactly 1 MiB", [](QueryInput& q) { q.root = "/" + std::string(kQueryMaxTextBytes - 1, 'a'); }, 1,
       "invalid argument: InvalidWorkspace"},  // within the text limit, too long for a path
      {"65 sources, refused before any is read",
       [](QueryInput& q) {
         for (int i = 0; i < 65; ++i) {
           q.addSource("/s" + std::to_string(i), "s" + std::to_string(i));
           // A zero size in each source would give status 1 if one were read. The expected status
           // 10 therefore shows that the count of 65 is compared with the limit of 64 before the
           // array is looked at.
           q.sources.back().struct_size = 0;
         }
       },
       10, "resource limit: ResourceLimit"},
      {"source scope 0", [](QueryInput& q) { q.addSource("/s", "s", 0); }, 1, "invalid argument: InvalidArgument"},
      {"source scope 3", [](QueryInput& q) { q.addSource("/s", "s", 3); }, 1, "invalid argument: InvalidArgument"},
      {"source size",
       [](QueryInput& q) {
         q.addSource("/s", "s");
         q.sources.back().struct_size = 63;
       },
       1, "invalid argument: InvalidArgument"},
      {"source reserved",
       [](QueryInput& q) {
         q.addSource("/s", "s");
         q.sources.back().reserved[2] = 1;
       },
       1, "invalid argument: InvalidArgument"},
      {"source path null",
       [](QueryInput& q) {
         q.addSource("/s", "s");
         // The length stays 2 while the pointer is null, so this is a text that claims bytes it
         // does not have, unlike an empty one.
         q.sources.back().path.bytes = nullptr;
       },
       1, "invalid argument: InvalidArgument"},
      {"source id of 129 bytes", [](QueryInput& q) { q.addSource("/s", std::string(129, 'i')); }, 1,
       "invalid argument: InvalidArgument"},
      {"source id with a slash", [](QueryInput& q) { q.addSource("/s", "a/b"); }, 1, "invalid argument: InvalidArgument"},
      {"source id with a blank", [](QueryInput& q) { q.addSource("/s", "a b"); }, 1, "invalid argument: InvalidArgument"},
      {"source id empty", [](QueryInput& q) { q.addSource("/s", ""); }, 1, "invalid argument: InvalidArgument"},
      {"source path empty", [](QueryInput& q) { q.addSource("", "s"); }, 1, "invalid argument: InvalidArgument"},
      {"source path relative", [](QueryInput& q) { q.addSource("skills", "s"); }, 1,
       "invalid argument: InvalidArgument"},
      {"source path not UTF-8", [&](QueryInput& q) { q.addSource(badUtf8, "s"); }, 1, "invalid argument: InvalidUtf8"},
      {"source path too long", [&](QueryInput& q) { q.addSource("/" + mebibyteAndOne, "s"); }, 10,
       "resource limit: ResourceLimit"},
      {"source id of the workspace default", [](QueryInput& q) { q.addSource("/s", "agents.workspace.default"); }, 1,
       "invalid argument: InvalidSource"},
      {"source path of the workspace default", [](QueryInput& q) { q.addSource(q.root + "/.agents/skills/.", "s"); },
       1, "invalid argument: InvalidSource"},
      {"source id twice",
       [](QueryInput& q) {
         // The paths differ, so the repeated id alone causes the refusal.
         q.addSource("/s1", "s");
         q.addSource("/s2", "s");
       },
       1, "invalid argument: InvalidSource"},
      {"4 MiB and one byte",
       [](QueryInput& q) {
         // Root, home, token and path are each exactly 1,048,576 bytes and pass the limit for one
         // text. The one-byte id brings the sum to 4,194,305, one above the total limit.
         q.root = "/" + std::string(kQueryMaxTextBytes - 1, 'r');
         q.home = "/" + std::string(kQueryMaxTextBytes - 1, 'h');
         q.token = std::string(kQueryMaxTextBytes, 't');
         q.addSource(std::string(kQueryMaxTextBytes, 'p'), "s");
       },
       10, "resource limit: ResourceLimit"},
      {"exactly 4 MiB",
       [](QueryInput& q) {
         q.root = "/" + std::string(kQueryMaxTextBytes - 1, 'r');
         q.home = "/" + std::string(kQueryMaxTextBytes - 1, 'h');
         q.token = std::string(kQueryMaxTextBytes, 't');
         // One byte less than in the case above makes the sum exactly 4,194,304. The root is also
         // too long for a path, which would give InvalidWorkspace, so the expected InvalidArgument
         // shows that sources are checked before the root is resolved.
         q.addSource(std::string(kQueryMaxTextBytes - 1, 'p'), "s");  // the sum fits: the relative path is refused
       },
       1, "invalid argument: InvalidArgument"},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case works on its own copy, so one case's damage cannot leak into the next. The sources
    // are then cleared because copied source records would still point at the strings of `input_`,
    // not at those of the copy.
    QueryInput in = input_;
    in.sources.clear();
    in.sourcePaths.clear();
    in.sourceIds.clear();
    c.change(in);
    SkillCatalogQueryV1 record = in.record();
    // `record()` writes the right size each time, so a wrong one can be set only on the finished
    // record.
    if (c.name == "query size") record.struct_size = 79;
    QueryResult r = query(record);
    EXPECT_EQ(r.outcome.status, c.status);
    EXPECT_EQ(r.outcome.errorText(), c.text);
  }
  EXPECT_EQ(registry_.referenceTotal, 0u);
}

// Covers what is refused from the arguments and the record's own fields: runtime state, null
// pointers, reserved words, and a count or length without a pointer behind it.
TEST_F(SkillCatalogQueryTest, RefusalsBeforeTheRecordIsRead) {
  SkillCatalogQueryV1 record = input_.record();
  SkillCatalogBox* box = nullptr;
  AbiBuffer document{nullptr, 0};
  // Holds an outcome already obtained: the calls run while the array is being initialised, in the
  // order written, and the loop afterwards merely compares.
  struct Case {
    std::string_view name;
    SkillCallOutcome outcome;
    std::uint32_t status;
    std::string_view text;
  };
  SkillCatalogRegistry closing;
  closing.admission.stateBits = 2;
  SkillCatalogRegistry full;
  // The call count is at the top of its type, so one more call would wrap it to 0. The query must
  // refuse instead of counting itself in.
  full.admission.activeCalls = std::numeric_limits<std::uint64_t>::max();
  SkillCatalogQueryV1 reserved = record;
  reserved.reserved0 = 1;
  SkillCatalogQueryV1 reservedEnd = record;
  reservedEnd.reserved1 = 1;
  SkillCatalogQueryV1 nullRoot = record;
  nullRoot.workspace_root.bytes = nullptr;
  SkillCatalogQueryV1 nullSources = record;
  // `input_` has no sources, so the record's array pointer is null; a count of 1 makes it
  // inconsistent.
  nullSources.source_count = 1;
  const Case cases[] = {
      {"no runtime", querySkillCatalog(nullptr, &record, &box, &document), 1, "runtime is required"},
      {"closing", querySkillCatalog(&closing, &record, &box, &document), 6, "invalid state: RuntimeUnavailable"},
      {"calls full", querySkillCatalog(&full, &record, &box, &document), 10, "resource limit: ResourceLimit"},
      {"no query", querySkillCatalog(&registry_, nullptr, &box, &document), 1, "SkillCatalogQueryV1 is required"},
      {"no out_catalog", querySkillCatalog(&registry_, &record, nullptr, &document), 1, "out_catalog is required"},
      {"no out_descriptor_json", querySkillCatalog(&registry_, &record, &box, nullptr), 1,
       "out_descriptor_json is required"},
      {"reserved word", querySkillCatalog(&registry_, &reserved, &box, &document), 1, "invalid SkillCatalogQueryV1"},
      {"reserved end", querySkillCatalog(&registry_, &reservedEnd, &box, &document), 1, "invalid SkillCatalogQueryV1"},
      {"root pointer null", querySkillCatalog(&registry_, &nullRoot, &box, &document), 1,
       "invalid argument: InvalidArgument"},
      {"sources null", querySkillCatalog(&registry_, &nullSources, &box, &document), 1,
       "invalid argument: InvalidArgument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.outcome.status, c.status);
    EXPECT_EQ(c.outcome.errorText(), c.text);
  }
  EXPECT_EQ(box, nullptr);
  EXPECT_EQ(registry_.admission.activeCalls, 0u);  // every refusal dropped its hold
  // `full` is left out of this check because its count was set to the maximum on purpose and does
  // not return to 0.
  EXPECT_EQ(closing.admission.activeCalls, 0u);
}

// Exactly 64 host sources is the largest accepted number; the two defaults do not count towards
// it.
TEST_F(SkillCatalogQueryTest, SixtyFourHostSourcesPassInOrderAfterTheDefaults) {
  for (int i = 0; i < 64; ++i) {
    const std::string root = temp_.file("extra" + std::to_string(i));
    // Only the first directory is created. The other 63 paths do not exist, and the query must
    // treat them as empty sources, not as failures.
    if (i == 0) writeFile(root, "extra/SKILL.md", "---\nname: extra\n---\nExtra.\n");
    input_.addSource(root, "host.source:" + std::to_string(i),
                     i % 2 == 0 ? SKILL_SOURCE_SCOPE_USER : SKILL_SOURCE_SCOPE_WORKSPACE);
  }
  QueryResult r = query();
  ASSERT_TRUE(r.outcome.ok()) << r.outcome.errorText();
  ASSERT_EQ(catalogOf(r).skills.size(), 1u);
  // The one skill must carry the id and scope of source 0, which is a user source because its
  // index is even.
  EXPECT_EQ(catalogOf(r).skills[0].sourceInstanceId, "host.source:0");
  EXPECT_EQ(catalogOf(r).skills[0].scope, SkillScope::User);
}

// Calls the list function directly with made-up roots, as it works on the text of the paths and
// needs no directories on disk.
TEST(SkillSourceListTest, TheHomeComesFirstOnlyWhenItIsAnotherDirectory) {
  const ValidatedHostSource extra{.path = "/extra", .id = "host.extra", .scope = SkillScope::User};
  auto both = listSkillSources({.workspaceRoot = "/w", .home = "/h"}, std::span(&extra, 1));
  ASSERT_THAT(both, IsOk());
  ASSERT_EQ(both->size(), 3u);
  EXPECT_EQ((*both)[0].rootDirectory, "/h/.agents/skills");
  EXPECT_EQ((*both)[0].sourceInstanceId, "agents.user.default");
  EXPECT_EQ((*both)[0].rank, 1u);
  EXPECT_EQ((*both)[1].rootDirectory, "/w/.agents/skills");
  EXPECT_EQ((*both)[1].sourceInstanceId, "agents.workspace.default");
  EXPECT_EQ((*both)[1].scope, SkillScope::Workspace);
  EXPECT_EQ((*both)[1].rank, 2u);
  EXPECT_EQ((*both)[2].rootDirectory, "/extra");
  // The rank follows the scope, not the place in the list: the third source is a user source and
  // has rank 1 again, giving the ranks 1, 2, 1.
  EXPECT_EQ((*both)[2].rank, 1u);
  for (const SkillSourceDescriptor& d : *both) EXPECT_EQ(d.providerId, "agents.directory");

  // With root and home equal, the user source is dropped and the workspace's remains. The root "/"
  // also checks the join, which must give "/.agents/skills" without a doubled slash.
  auto same = listSkillSources({.workspaceRoot = "/", .home = "/"}, {});
  ASSERT_THAT(same, IsOk());
  ASSERT_EQ(same->size(), 1u);
  EXPECT_EQ((*same)[0].rootDirectory, "/.agents/skills");

  // The id is new but the path is that of the default user source, so the repeated path alone must
  // be enough for InvalidSource.
  const ValidatedHostSource home{.path = "/h/.agents/skills", .id = "x", .scope = SkillScope::User};
  EXPECT_THAT(listSkillSources({.workspaceRoot = "/w", .home = "/h"}, std::span(&home, 1)),
              ErrorIs(Error::InvalidSource));
}

TEST(WorkspaceLayoutTest, RootsAreCheckedAndAdditionalDirectoriesKeptOnce) {
  testing_support::TempDir temp;
  const std::string root = temp.file("w");
  const std::string extra = temp.file("x");
  std::filesystem::create_directories(root);
  std::filesystem::create_directories(extra);
  const std::string extraDot = extra + "/.";
  // Four inputs collapse to one: the root is left out, and the "/." form folds to the same text as
  // `extra`, so it and the last entry are duplicates of the first.
  const std::string_view dirs[] = {extra, root, extraDot, extra};
  auto layout = initWorkspaceLayout({.workspaceRoot = root + "/a/..",
                                     .home = "/home/u/../u",
                                     .stateRoot = {},
                                     .additionalDirectories = dirs,
                                     .mode = 1});
  ASSERT_THAT(layout, IsOk());
  EXPECT_EQ(layout->workspaceRoot, root);
  EXPECT_EQ(layout->home, "/home/u/../u");  // kept as given
  // The default state root is joined to the home as given, so the unfolded ".." shows up here too.
  EXPECT_EQ(layout->stateRoot, "/home/u/../u/.quarniks");
  EXPECT_THAT(layout->additionalDirectories, ::testing::ElementsAre(extra));
  // The first flag is true because the mode is 1; the other three have fixed values.
  EXPECT_EQ(layout->flags, (std::array<bool, 4>{true, true, false, true}));

  struct Case {
    std::string_view name;
    WorkspaceLayoutOptions options;
    Error want;
  };
  const std::string missing = temp.file("missing");
  // The array holds views, so `missing` must live until the loop below has run.
  const std::string_view missingDirs[] = {missing};
  const std::string_view relativeDirs[] = {"x"};
  const std::string_view emptyDirs[] = {""};
  const Case cases[] = {
      {"empty root", {.workspaceRoot = "", .home = {}, .stateRoot = {}, .additionalDirectories = {}, .mode = 0},
       Error::InvalidWorkspaceRoot},
      {"relative root", {.workspaceRoot = "w", .home = {}, .stateRoot = {}, .additionalDirectories = {}, .mode = 0},
       Error::InvalidWorkspaceRoot},
      {"relative home", {.workspaceRoot = root, .home = "h", .stateRoot = {}, .additionalDirectories = {}, .mode = 0},
       Error::InvalidWorkspaceHome},
      {"relative state root",
       {.workspaceRoot = root, .home = {}, .stateRoot = "s", .additionalDirectories = {}, .mode = 0},
       Error::InvalidWorkspaceStateRoot},
      {"missing directory",
       {.workspaceRoot = root, .home = {}, .stateRoot = {}, .additionalDirectories = missingDirs, .mode = 0},
       Error::InvalidAdditionalDirectory},
      {"relative directory",
       {.workspaceRoot = root, .home = {}, .stateRoot = {}, .additionalDirectories = relativeDirs, .mode = 0},
       Error::InvalidAdditionalDirectory},
      {"empty directory",
       {.workspaceRoot = root, .home = {}, .stateRoot = {}, .additionalDirectories = emptyDirs, .mode = 0},
       Error::InvalidAdditionalDirectory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(initWorkspaceLayout(c.options), ErrorIs(c.want));
  }
  // The leading "/" makes this 98,302 bytes, one above the limit. The same text is refused by both
  // functions, but `initWorkspaceLayout` names the root while `resolveWorkspaceLayout` folds the
  // failure into InvalidWorkspace.
  const std::string longRoot = "/" + std::string(kMaxWorkspacePathBytes, 'a');
  EXPECT_THAT(initWorkspaceLayout(
                  {.workspaceRoot = longRoot, .home = {}, .stateRoot = {}, .additionalDirectories = {}, .mode = 0}),
              ErrorIs(Error::InvalidWorkspaceRoot));
  EXPECT_THAT(resolveWorkspaceLayout(longRoot, ""), ErrorIs(Error::InvalidWorkspace));
}

TEST_F(SkillCatalogQueryTest, ReleaseRefusesANullBoxAndKeepsTheBoxOnAClosingRuntime) {
  SkillCallOutcome none = releaseSkillCatalog(nullptr);
  EXPECT_EQ(none.status, 1u);
  EXPECT_EQ(none.errorText(), "Skill catalog is required");

  QueryResult r = query();
  ASSERT_TRUE(r.outcome.ok());
  {
    // The state is changed under the admission lock. The value 1 refuses calls just as the value 2
    // does in the earlier test.
    std::lock_guard lock(registry_.admission.lock);
    registry_.admission.stateBits = 1;
  }
  SkillCallOutcome closing = releaseSkillCatalog(r.box);
  EXPECT_EQ(closing.status, 6u);
  EXPECT_EQ(closing.errorText(), "invalid state: RuntimeUnavailable");
  EXPECT_EQ(registry_.referenceTotal, 1u);
  EXPECT_EQ(r.box->handle->references, 1u);  // the box is still good
  // The refused query adds nothing to the kept results, so the destructor still has a single box
  // to release.
  EXPECT_EQ(query().outcome.errorText(), "invalid state: RuntimeUnavailable");
  // Opens the Runtime again, as the fixture's destructor would otherwise be refused the release of
  // this box and find its reference still counted.
  registry_.admission.stateBits = 0;
}

TEST_F(SkillCatalogQueryTest, ACatalogOverTheBudgetIsRefusedAndFreed) {
  writeFile(workspaceSkills(), "lint/SKILL.md", "---\nname: lint\n---\n" + std::string(4096, 'b'));
  QueryResult measured = query();
  ASSERT_TRUE(measured.outcome.ok());
  const std::uint64_t charge = measured.box->handle->chargedBytes;

  // Both catalogs come from the same files and cost the same. If the charge were 5,000, the budget
  // would be 9,999: the first 5,000 are in use, and another 5,000 would make 10,000, one too many.
  registry_.byteBudget = 2 * charge - 1;  // a second equal catalog no longer fits
  QueryResult refused = query();
  EXPECT_EQ(refused.outcome.status, 10u);
  EXPECT_EQ(refused.outcome.errorText(), "resource limit: ResourceLimit");
  EXPECT_EQ(registry_.referenceTotal, 1u);
  EXPECT_EQ(registry_.chargedBytes, charge);
  EXPECT_EQ(memory_.liveBlocks(), 3u);  // only the first catalog, its handle and its box

  registry_.byteBudget = 2 * charge;  // exactly at the budget fits
  EXPECT_TRUE(query().outcome.ok());
  EXPECT_EQ(registry_.chargedBytes, 2 * charge);
}

TEST_F(SkillCatalogQueryTest, QueriesAndReleasesFromManyThreadsBalanceToZero) {
  writeFile(workspaceSkills(), "lint/SKILL.md", "---\nname: lint\n---\nLint.\n");
  // All threads read this one record and the texts it borrows from `input_`, neither of which
  // changes while they run.
  const SkillCatalogQueryV1 record = input_.record();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        SkillCatalogBox* box = nullptr;
        AbiBuffer document{nullptr, 0};
        // Failures go into an atomic counter and are checked once after the joins. Each of the 20
        // rounds has its own box and document, so the registry and its memory are what the threads
        // share.
        if (!querySkillCatalog(&registry_, &record, &box, &document).ok()) ++failures;
        // Freeing a null pointer does nothing, so this holds for a failed query as well.
        std::free(document.bytes);
        if (box != nullptr && !releaseSkillCatalog(box).ok()) ++failures;
      }
    });
  }
  // The joins must come before the registry is read, because the checks below read its totals
  // without taking a lock.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(registry_.referenceTotal, 0u);  // the fixture checks the charge and the memory too
}

// The real file system, except that opening the one root `failing` gives `error`.
class FailingRootFileSystem : public SkillFileSystem {
 public:
  FailingRootFileSystem(std::string failing, Error error) : failing_(std::move(failing)), error_(error) {}
  std::expected<support::UniqueFd, Error> openRoot(std::string_view path) override {
    // The comparison is on the exact text, so `failing` must be spelled as the scan passes it.
    // Other roots go on to the real file system.
    if (path == failing_) return std::unexpected(error_);
    return SkillFileSystem::openRoot(path);
  }

 private:
  std::string failing_;
  Error error_;
};

// A root that fails to open is reported as an incomplete catalog with status 27, while running out
// of memory keeps its own status 2. In both cases nothing is handed out.
TEST_F(SkillCatalogQueryTest, AScanThatCannotReadARootFailsTheQueryWithItsStatus) {
  struct Case {
    std::string_view name;
    Error rootError;
    std::uint32_t status;
    std::string_view text;
  };
  const Case cases[] = {
      {"unreadable root", Error::OpenFailed, 27, "DuvadAvaz error: CatalogIncomplete"},
      {"out of memory", Error::OutOfMemory, 2, "out of memory: OutOfMemory"},
  };
  const SkillCatalogQueryV1 record = input_.record();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The home's skill directory is the first source scanned, so the query fails although the
    // workspace's source could be read.
    FailingRootFileSystem fs(homeSkills(), c.rootError);
    SkillCatalogBox* box = nullptr;
    AbiBuffer document{nullptr, 0};
    SkillCallOutcome outcome = querySkillCatalog(&registry_, &record, &box, &document, fs);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.errorText(), c.text);
    EXPECT_EQ(box, nullptr);
  }
  // A skill root that is a regular file cannot be listed either.
  writeFile(input_.root, ".agents/skills", "not a directory");
  QueryResult r = query();
  EXPECT_EQ(r.outcome.errorText(), "DuvadAvaz error: CatalogIncomplete");
  // The check comes before the destructor's so that a leak is tied to the failed scans: no
  // catalog, handle or box may be left from any of the three queries.
  EXPECT_EQ(memory_.liveBlocks(), 0u);
}

// The issue's query limits: names per query, and the per-skill file limits as catalog issues.
TEST_F(SkillCatalogQueryTest, OneThousandTwentyFourNamesPassAndOneMoreIsAResourceLimit) {
  // These files have no front matter and still count as skills.
  for (int i = 0; i < 1024; ++i) {
    writeFile(workspaceSkills(), "s" + std::to_string(i) + "/SKILL.md", "Skill.\n");
  }
  QueryResult full = query();
  ASSERT_TRUE(full.outcome.ok()) << full.outcome.errorText();
  EXPECT_EQ(catalogOf(full).skills.size(), 1024u);

  // The extra name goes into the other source, so neither source exceeds 1,024 by itself. The
  // refusal shows that the limit applies to the whole query.
  writeFile(homeSkills(), "one-more/SKILL.md", "Skill.\n");
  QueryResult over = query();
  EXPECT_EQ(over.outcome.status, 10u);
  EXPECT_EQ(over.outcome.errorText(), "resource limit: ResourceLimit");
}

// An empty file `name` in `dir`; its path.
std::string writeFileAt(const std::string& dir, const std::string& name) {
  writeFile(dir, name, "");
  return dir + "/" + name;
}

// Sixteen directories of 250-byte names below `folder` (4,016 bytes with their separators), then
// a file that makes the relative path `total` bytes long. Made name by name: the absolute path
// is longer than the kernel takes in one call.
void longRelativePath(const std::string& folder, std::size_t total) {
  const std::string d(250, 'd');
  int fd = ::open(folder.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 16; ++i) {
    // Each step works relative to the descriptor of the level above, so the kernel sees a single
    // 250-byte name per call, whatever the depth.
    ASSERT_EQ(::mkdirat(fd, d.c_str(), 0755), 0);
    const int next = ::openat(fd, d.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    // The parent has been closed by now, so one directory descriptor is open at a time, even if
    // the assertion above ends the function.
    fd = next;
  }
  // The name fills what is left: 80 bytes for a total of 4,096 and 81 for 4,097, both within the
  // usual 255-byte limit for one name.
  const int file = ::openat(fd, std::string(total - 4016, 'f').c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ::close(fd);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "x", 1), 1);
  ::close(file);
}

// Gives each issue as "key:reason". A missing key leaves the part before the colon empty, and a
// missing reason shows as "-".
std::vector<std::string> reasonsOf(const SkillCatalog& catalog) {
  std::vector<std::string> out;
  for (const SkillCatalogIssue& issue : catalog.issues) {
    out.push_back(std::string(issue.skillPolicyKey.value_or("")) + ":" +
                  std::string(issue.reason ? issueReasonText(*issue.reason) : "-"));
  }
  return out;
}

// Each limit is tried at its exact value and one above. An oversized skill is left out and
// reported as an issue while the query succeeds, unlike the limit on names, which fails the whole
// query.
TEST_F(SkillCatalogQueryTest, FileCountSizeAndPathLimitsLeaveTheSkillOutWithItsReason) {
  const std::string skills = workspaceSkills();
  writeFile(skills, "big-ok/SKILL.md", "Big.\n");
  // Setting the size by resizing avoids writing the contents; the added bytes read as zeros.
  std::filesystem::resize_file(writeFileAt(skills + "/big-ok", "data.bin"), kSkillMaxFileBytes);
  writeFile(skills, "big-over/SKILL.md", "Big.\n");
  std::filesystem::resize_file(writeFileAt(skills + "/big-over", "data.bin"), kSkillMaxFileBytes + 1);
  writeFile(skills, "files-ok/SKILL.md", "Files.\n");
  writeFile(skills, "files-over/SKILL.md", "Files.\n");
  // SKILL.md counts as a file too: f1 to f1023 with it make 1,024, and the next loop's f1 to f1024
  // with it make 1,025.
  for (int i = 1; i < 1024; ++i) writeFile(skills, "files-ok/f" + std::to_string(i), "f");
  for (int i = 1; i < 1025; ++i) writeFile(skills, "files-over/f" + std::to_string(i), "f");
  writeFile(skills, "path-ok/SKILL.md", "Path.\n");
  longRelativePath(skills + "/path-ok", 4096);
  writeFile(skills, "path-over/SKILL.md", "Path.\n");
  longRelativePath(skills + "/path-over", 4097);

  QueryResult r = query();
  ASSERT_TRUE(r.outcome.ok()) << r.outcome.errorText();
  std::vector<std::string> names;
  for (const SkillEntry& s : catalogOf(r).skills) names.push_back(s.skillPolicyKey);
  // The kept skills are expected in this exact order, while the issues below may come in any
  // order.
  EXPECT_THAT(names, ::testing::ElementsAre("big-ok", "files-ok", "path-ok"));
  EXPECT_THAT(reasonsOf(catalogOf(r)), ::testing::UnorderedElementsAre("big-over:file_too_large",
                                                                      "files-over:too_many_files",
                                                                      "path-over:path_too_long"));
  EXPECT_THAT(r.documentText(), ::testing::HasSubstr("\"reason\":\"file_too_large\""));
  EXPECT_GT(registry_.chargedBytes, kSkillMaxFileBytes);  // the kept file's bytes are charged
}

}  // namespace
}  // namespace engine::skills
