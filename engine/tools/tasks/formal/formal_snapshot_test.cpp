/*
 * Runs documents through the whole path from JSON text to canonical bytes and counted facts. Each
 * test renders a SnapshotDoc, or edits its rendered text, and hands the result to the reader;
 * apart from the test of read refusals, the checks follow through readAndCheck. Two tables pin the
 * error for each bad input, one for the reader and one for the checks, and a third lists
 * variations that must pass. The rest compare the canonical text byte for byte and the facts count
 * by count. No state is shared between tests, so they can run in any order.
 */
#include "engine/tools/tasks/formal/formal_snapshot.h"

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/tools/tasks/formal/formal_snapshot_test_doc.h"
#include "tests/support/matchers.h"

namespace engine::tools::formal {
namespace {

using testing_support::ErrorIs;
using testing_support::IsOk;

// Joins the two stages so that a test sees one result, with a read error passed on unchanged. The
// requested root stays 1 unless a caller gives another, so a document whose own root_id was
// changed to 2 disagrees with it and fails as RootMismatch.
std::expected<AcceptedSnapshot, Error> readAndCheck(std::string_view text, std::uint64_t root = 1) {
  auto read = readFormalTaskSnapshot(text);
  if (!read) return std::unexpected(read.error());
  return checkFormalTaskSnapshot(std::move(*read), root);
}

// The expected text is written out rather than built, which fixes the member order. It differs
// from the fixture's input in three ways: the summary comes before the tasks instead of last,
// hierarchy edges gain "rel":"contain", and a dependency's "relation" is written as "rel".
TEST(FormalSnapshot, AcceptedSnapshotHasItsCanonicalForm) {
  auto accepted = readAndCheck(SnapshotDoc{}.json());
  ASSERT_THAT(accepted, IsOk());
  // used_text_bytes is 21: 4 + 5 + 4 for "root", "child" and "done", plus 8 for "log line".
  EXPECT_EQ(writeCanonicalSnapshot(*accepted),
            "{\"schema_version\":\"vexlin-task-snapshot-v1\",\"root_id\":1,\"revision\":\"" +
                std::string(64, 'a') +
                "\",\"summary\":{\"task_count\":3,\"hierarchy_edge_count\":2,"
                "\"dependency_edge_count\":1,\"evidence_count\":1,\"verified_by_edge_count\":1,"
                "\"used_text_bytes\":21,\"truncated\":false,\"truncate_reason\":null,"
                "\"max_tasks\":256,\"max_edges\":1024,\"max_chars\":200000},\"tasks\":["
                "{\"id\":1,\"status\":\"open\",\"claimed_by\":null,\"text\":\"root\"},"
                "{\"id\":2,\"status\":\"claimed\",\"claimed_by\":\"agent-a\",\"text\":\"child\"},"
                "{\"id\":3,\"status\":\"completed\",\"claimed_by\":null,\"text\":\"done\"}],"
                "\"hierarchy\":[{\"src\":1,\"rel\":\"contain\",\"dst\":2},"
                "{\"src\":1,\"rel\":\"contain\",\"dst\":3}],"
                "\"dependencies\":[{\"src\":2,\"rel\":\"depends_on\",\"dst\":99}],"
                "\"evidence\":[{\"id\":10,\"kind\":\"test\",\"text\":\"log line\"}],"
                "\"verified_by\":[{\"src\":3,\"rel\":\"verified_by\",\"dst\":10}]}");
}

TEST(FormalSnapshot, CanonicalFormIgnoresLayoutOrderAndEscapes) {
  const std::string plain = SnapshotDoc{}.json();
  auto first = readAndCheck(plain);
  auto second = readAndCheck(plain);
  ASSERT_THAT(first, IsOk());
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(writeCanonicalSnapshot(*first), writeCanonicalSnapshot(*second));

  // The same snapshot written with white space, members reordered, an escaped letter and an
  // integer with an exponent.
  std::string spaced = plain;
  // ASSERT_NE stops the test from passing silently if the fixture's text changes and the pattern
  // is no longer found. It returns from the lambda only, so the statements after the call still
  // run.
  auto replace = [&](std::string_view from, std::string_view to) {
    auto at = spaced.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    spaced.replace(at, from.size(), to);
  };
  replace("{\"id\":1,\"status\":\"open\",\"claimed_by\":null,\"text\":\"root\"}",
          "{ \"text\" : \"r\\u006fot\",\n \"claimed_by\": null, \"status\":\"open\", \"id\": 1e0 }");
  // 1.0 has a fraction part but a whole value, so it must read as root 1.
  replace("\"root_id\":1,", "\n\t\"root_id\" : 1.0 ,\r\n");
  auto third = readAndCheck(spaced);
  ASSERT_THAT(third, IsOk());
  EXPECT_EQ(writeCanonicalSnapshot(*third), writeCanonicalSnapshot(*first));
}

TEST(FormalSnapshot, ReadRefusesWhatIsNotTheDocument) {
  const std::string plain = SnapshotDoc{}.json();
  struct Case {
    std::string name, text;
    Error want;
  };
  // Both ResourceLimit cases concern size alone: zero bytes is below the minimum and the run of
  // spaces is one byte over the maximum. The added members are spliced in by dropping the closing
  // brace and writing a new one, which keeps the JSON well formed, so only the unknown or repeated
  // name can be the reason for refusal. 18446744073709551616 is 2^64, one more than a 64-bit
  // unsigned integer holds.
  std::vector<Case> cases = {
      {"empty", "", Error::ResourceLimit},
      {"too large", std::string(kMaxSnapshotBytes + 1, ' '), Error::ResourceLimit},
      {"invalid utf-8", "{\"a\":\"\xff\"}", Error::InvalidJson},
      {"not an object", "[]", Error::InvalidJson},
      {"extra member", plain.substr(0, plain.size() - 1) + ",\"extra\":1}", Error::InvalidJson},
      {"repeated member", plain.substr(0, plain.size() - 1) + ",\"root_id\":1}",
       Error::InvalidJson},
      {"trailing bytes", plain + " x", Error::InvalidJson},
      {"fraction", SnapshotDoc{}.json("\"root_id\":1", "\"root_id\":1.5"), Error::InvalidJson},
      {"negative", SnapshotDoc{}.json("\"root_id\":1", "\"root_id\":-1"), Error::InvalidJson},
      {"beyond 64 bits", SnapshotDoc{}.json("\"root_id\":1", "\"root_id\":18446744073709551616"),
       Error::InvalidJson},
      {"missing claimed_by", SnapshotDoc{}.json("\"claimed_by\":null,\"text\":\"root\"",
                                                "\"text\":\"root\""),
       Error::InvalidJson},
      {"truncated wrong type", SnapshotDoc{}.json("\"truncated\":false", "\"truncated\":0"),
       Error::InvalidJson},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(readFormalTaskSnapshot(c.text), ErrorIs(c.want));
  }
}

// Because checking stops at the first failure, a case must pass every check that comes before the
// one it aims at. The changes are made to the records before rendering, so the summary counts
// follow them and don't fail first.
TEST(FormalSnapshot, ChecksNameTheFirstFailure) {
  struct Case {
    std::string name;
    std::function<void(SnapshotDoc&)> change;
    Error want;
  };
  // The default has 4 edges in total (2 hierarchy, 1 dependency, 1 verified_by) and 21 text bytes,
  // so limits of 3 and 20 are each one too small. The cycle case keeps its edges ascending and
  // adds 2->3 and 3->2, so order and references hold and only the shape fails. In the dependency
  // order case both edges start at 2, and "blocks" (1) sorts after "depends_on" (0). "blocks
  // outside" fails because its target 99 is not a task, while "depends_on" may point there.
  const std::vector<Case> cases = {
      {"schema", [](SnapshotDoc& d) { d.schema = "vexlin-task-snapshot-v2"; },
       Error::UnsupportedSchema},
      {"other root", [](SnapshotDoc& d) { d.root = 2; }, Error::RootMismatch},
      {"zero root", [](SnapshotDoc& d) { d.root = 0; }, Error::RootMismatch},
      {"revision in capitals", [](SnapshotDoc& d) { d.revision = std::string(64, 'A'); },
       Error::InvalidRevision},
      {"revision short", [](SnapshotDoc& d) { d.revision = std::string(63, 'a'); },
       Error::InvalidRevision},
      {"truncated", [](SnapshotDoc& d) { d.truncated = true; }, Error::TruncatedSnapshot},
      {"truncate reason", [](SnapshotDoc& d) { d.truncateReason = "\"max_tasks\""; },
       Error::InvalidSummary},
      {"count off", [](SnapshotDoc& d) { d.taskCountDelta = 1; }, Error::InvalidSummary},
      {"max_tasks 4097", [](SnapshotDoc& d) { d.maxTasks = 4097; }, Error::ResourceLimit},
      {"max_edges 0", [](SnapshotDoc& d) { d.maxEdges = 0; }, Error::ResourceLimit},
      {"more tasks than max", [](SnapshotDoc& d) { d.maxTasks = 2; }, Error::ResourceLimit},
      {"more edges than max", [](SnapshotDoc& d) { d.maxEdges = 3; }, Error::ResourceLimit},
      {"text over max_chars", [](SnapshotDoc& d) { d.maxChars = 20; }, Error::ResourceLimit},
      {"zero task id", [](SnapshotDoc& d) { d.tasks[1].id = 0; }, Error::InvalidText},
      {"descending ids", [](SnapshotDoc& d) { std::swap(d.tasks[1], d.tasks[2]); },
       Error::NonCanonicalOrder},
      {"same id twice", [](SnapshotDoc& d) { d.tasks[2].id = 2; }, Error::DuplicateId},
      {"claimed without owner", [](SnapshotDoc& d) { d.tasks[1].owner.reset(); },
       Error::InvalidLifecycle},
      {"open with owner", [](SnapshotDoc& d) { d.tasks[0].owner = "x"; }, Error::InvalidLifecycle},
      {"owner of 1025 bytes", [](SnapshotDoc& d) { d.tasks[1].owner = std::string(1025, 'o'); },
       Error::InvalidLifecycle},
      {"unknown status", [](SnapshotDoc& d) { d.tasks[0].status = "done"; },
       Error::InvalidLifecycle},
      {"no tasks",
       [](SnapshotDoc& d) {
         // Emptying every array together leaves all counts at zero and no edge pointing at a
         // removed task, so the absent root is the first thing wrong.
         d.tasks.clear();
         d.hierarchy.clear();
         d.dependencies.clear();
         d.evidence.clear();
         d.verified.clear();
       },
       Error::MissingRoot},
      {"edge to unknown task", [](SnapshotDoc& d) { d.hierarchy[1] = {1, 7}; },
       Error::ReferentialIntegrity},
      {"self edge", [](SnapshotDoc& d) { d.hierarchy[1] = {3, 3}; }, Error::ReferentialIntegrity},
      {"identical edges", [](SnapshotDoc& d) { d.hierarchy[1] = d.hierarchy[0]; },
       Error::DuplicateEdge},
      {"(1,3) after (2,1)", [](SnapshotDoc& d) { d.hierarchy = {{2, 1}, {1, 3}}; },
       Error::NonCanonicalOrder},
      {"a->b, b->a", [](SnapshotDoc& d) { d.hierarchy = {{1, 2}, {1, 3}, {2, 3}, {3, 2}}; },
       Error::HierarchyCycle},
      {"unreachable task", [](SnapshotDoc& d) { d.hierarchy = {{1, 2}}; },
       Error::DisconnectedTask},
      {"blocks outside", [](SnapshotDoc& d) { d.dependencies[0].rel = "blocks"; },
       Error::ReferentialIntegrity},
      {"unknown relation", [](SnapshotDoc& d) { d.dependencies[0].rel = "requires"; },
       Error::ReferentialIntegrity},
      {"dependency order",
       [](SnapshotDoc& d) { d.dependencies.insert(d.dependencies.begin(), {2, "blocks", 3}); },
       Error::NonCanonicalOrder},
      {"duplicate dependency",
       [](SnapshotDoc& d) { d.dependencies.push_back(d.dependencies[0]); }, Error::DuplicateEdge},
      {"evidence kind", [](SnapshotDoc& d) { d.evidence[0].kind = "a b"; }, Error::InvalidText},
      {"zero evidence id",
       [](SnapshotDoc& d) {
         // The edge is changed along with the item, so it still points at existing evidence and
         // the zero id is the only defect.
         d.evidence[0].id = 0;
         d.verified[0].dst = 0;
       },
       Error::InvalidText},
      {"evidence order",
       [](SnapshotDoc& d) { d.evidence.push_back({5, "test", ""}); }, Error::NonCanonicalOrder},
      {"same evidence twice",
       [](SnapshotDoc& d) { d.evidence.push_back({10, "test", ""}); }, Error::DuplicateId},
      {"rel other than verified_by", [](SnapshotDoc& d) { d.verified[0].rel = "verifies"; },
       Error::ReferentialIntegrity},
      {"unknown evidence", [](SnapshotDoc& d) { d.verified[0].dst = 11; },
       Error::ReferentialIntegrity},
      {"duplicate verified_by", [](SnapshotDoc& d) { d.verified.push_back(d.verified[0]); },
       Error::DuplicateEdge},
      {"unreferenced evidence",
       [](SnapshotDoc& d) { d.evidence.push_back({11, "test", ""}); },
       Error::ReferentialIntegrity},
      {"text bytes off by one", [](SnapshotDoc& d) { d.usedTextDelta = 1; },
       Error::InvalidSummary},
  };
  // A new document for each case keeps one change from leaking into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SnapshotDoc doc;
    c.change(doc);
    EXPECT_THAT(readAndCheck(doc.json()), ErrorIs(c.want));
  }
}

TEST(FormalSnapshot, AcceptsWhatTheContractAllows) {
  struct Case {
    std::string name;
    std::function<void(SnapshotDoc&)> change;
  };
  // Task 3 gets parents 1 and 2, and the added edge (2,3) still sorts last. For "depends_on" the
  // far end may lie outside the snapshot, and for "blocks" it is the source, here 99, that may. A
  // max_edges of 4 equals the 4 edges present, so the limit is inclusive.
  const std::vector<Case> cases = {
      {"two parents", [](SnapshotDoc& d) { d.hierarchy.push_back({2, 3}); }},
      {"depends_on outside", [](SnapshotDoc& d) { d.dependencies[0].dst = 12345; }},
      {"blocks inside", [](SnapshotDoc& d) { d.dependencies[0] = {99, "blocks", 2}; }},
      {"edges at max_edges", [](SnapshotDoc& d) { d.maxEdges = 4; }},
      {"max bounds", [](SnapshotDoc& d) {
         // These equal the kMaxSnapshot constants for tasks, edges and characters, which are
         // therefore allowed values themselves.
         d.maxTasks = 4096;
         d.maxEdges = 8192;
         d.maxChars = 524288;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SnapshotDoc doc;
    c.change(doc);
    EXPECT_THAT(readAndCheck(doc.json()), IsOk());
  }
}

TEST(FormalSnapshot, FactsCountLifecyclesAndTerminalEvidence) {
  SnapshotDoc doc;
  // Each added record sorts after those already in its array, so the strict ascending order holds
  // without sorting.
  doc.tasks.push_back({4, "failed", std::nullopt, "x"});
  doc.hierarchy.push_back({3, 4});
  // Evidence 10 now verifies tasks 3 and 4, as one item may serve several tasks.
  doc.verified.push_back({4, "verified_by", 10});
  auto accepted = readAndCheck(doc.json());
  ASSERT_THAT(accepted, IsOk());
  SnapshotFacts f = countSnapshotFacts(*accepted);
  EXPECT_EQ(f.taskCount, 4u);
  EXPECT_EQ(f.openCount, 1u);
  EXPECT_EQ(f.claimedCount, 1u);
  EXPECT_EQ(f.completedCount, 1u);
  EXPECT_EQ(f.failedCount, 1u);
  EXPECT_EQ(f.claimedWithOwnerCount, 1u);
  // Task 4 is reached through 3, so the count has to follow more than the root's direct children.
  EXPECT_EQ(f.reachableTaskCount, 4u);
  // Completed task 3 and failed task 4 both count, since failure is terminal too.
  EXPECT_EQ(f.terminalWithEvidenceCount, 2u);
  // The default dependency 2->99 leaves the snapshot, yet it is permitted and so isn't counted as
  // invalid.
  EXPECT_EQ(f.invalidReferenceCount, 0u);
  EXPECT_FALSE(f.truncated);
  EXPECT_TRUE(f.reversible);
}

}  // namespace
}  // namespace engine::tools::formal
