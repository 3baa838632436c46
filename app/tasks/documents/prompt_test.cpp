// The reading of a prompt profile operation and a prompt manifest, and the checks made after
// reading, on records built here.
#include "app/tasks/documents/prompt.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/state_allocator.h"

namespace app {
namespace {

// Long enough and in the right case to pass as a digest, so a case that fails does so for another
// reason.
const std::string kHex = std::string(64, 'c');

// Points at the bytes of s without copying them, so the string must outlive the record built from
// it.
DocText text(const std::string& s) { return DocText{s.data(), s.size()}; }

// Owns the strings that the operation records in profilePasses point into.
struct ProfileOpCase {
  std::string id;
  std::string text;
};

// Only the id and text vary between cases. The cases outlive the records built from them, so the
// borrowed texts stay valid during the check.
bool profilePasses(const std::vector<ProfileOpCase>& cases, std::uint8_t op = 0) {
  std::vector<PromptProfileOp> ops(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ops[i].op = op;
    ops[i].id = text(cases[i].id);
    ops[i].text = text(cases[i].text);
  }
  return checkPromptProfile(ops).has_value();
}

TEST(PromptProfileCheck, EveryOperationNeedsASectionIdAndWellFormedText) {
  struct Case {
    const char* name;
    std::vector<ProfileOpCase> ops;
    bool passes;
  };
  // The byte strings sit at the edges of UTF-8. F4 8F BF BF is U+10FFFF, the last code point, and
  // F4 90 80 80 would be the next one. C0 AF is a two-byte spelling of the slash, ED A0 80 would
  // be the surrogate U+D800, and E2 82 lacks its third byte. The rows with a fault in the second
  // operation show that the check goes on past a good first one. Repeated ids are allowed here,
  // unlike a repeated pair of id and order in a manifest.
  const std::vector<Case> cases = {
      {"no operations", {}, true},
      {"a host section with an empty text", {{"host:a.b-c_d", ""}}, true},
      {"an engine section", {{"quarniks:identity", "You are careful."}}, true},
      {"a repeated id", {{"host:x", "a"}, {"host:x", "b"}}, true},
      {"four-byte text", {{"host:x", "\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"}}, true},
      {"another prefix", {{"system:x", ""}}, false},
      {"the engine prefix without its colon", {{"quarniks.identity", ""}}, false},
      {"the host prefix without its colon", {{"host.x", ""}}, false},
      {"an upper-case name", {{"host:X", ""}}, false},
      {"the prefix alone", {{"quarniks:", ""}}, false},
      {"a later operation's id", {{"host:x", ""}, {"host:-x", ""}}, false},
      {"an overlong form", {{"host:x", "\xC0\xAF"}}, false},
      {"a surrogate", {{"host:x", "\xED\xA0\x80"}}, false},
      {"above U+10FFFF", {{"host:x", "\xF4\x90\x80\x80"}}, false},
      {"a cut sequence", {{"host:x", "ok \xE2\x82"}}, false},
      {"a later operation's text", {{"host:x", "ok"}, {"host:y", "\xFF"}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(profilePasses(c.ops), c.passes) << c.name;
  // The operation word is not looked at.
  EXPECT_TRUE(profilePasses({{"host:x", ""}}, 2));
}

TEST(PromptProfileCheck, SixtyFourOperationsAtMost) {
  // The operations are identical and valid, so the count alone decides between 64 and 65.
  EXPECT_TRUE(profilePasses(std::vector<ProfileOpCase>(64, {"host:x", ""})));
  EXPECT_FALSE(profilePasses(std::vector<ProfileOpCase>(65, {"host:x", ""})));
}

// The defaults give a valid digest and the host origin, so a case about ordering needs to name
// only the id and the order.
struct SectionCase {
  std::string id;
  std::int64_t order = 0;
  std::string sha256 = kHex;
  std::uint8_t origin = 1;
};

bool manifestPasses(const std::vector<SectionCase>& cases, const std::string& sha256 = kHex) {
  std::vector<PromptManifestSection> sections(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    sections[i].id = text(cases[i].id);
    sections[i].order = cases[i].order;
    sections[i].sha256 = text(cases[i].sha256);
    sections[i].origin = cases[i].origin;
  }
  PromptManifest manifest;
  manifest.sha256 = text(sha256);
  // The list borrows the storage of the local vector, which lives until the check has returned.
  manifest.sections = DocList<PromptManifestSection>{sections.data(), sections.size()};
  return checkPromptManifest(manifest).has_value();
}

TEST(PromptManifestCheck, DigestsIdsAndTheStrictOrderOfSections) {
  // The extremes guard the comparison of signed orders: the difference between them does not fit
  // in 64 bits, so a check that subtracts would go wrong, and one that compares as unsigned would
  // already fail on -5 then 3.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    std::vector<SectionCase> sections;
    bool passes;
  };
  // Order is compared first and the id only breaks ties, so host:b at 1 may precede host:a at 2.
  // Ties go by bytes, with a shorter id before its own extension, and host:z precedes quarniks:a
  // because h sorts before q. An equal pair is refused, since the order must be strict. The origin
  // is not compared with the id's prefix, so a kernel origin on a host id passes.
  const std::vector<Case> cases = {
      {"no sections", {}, true},
      {"-5 then 3", {{"host:a", -5}, {"host:a", 3}}, true},
      {"3 then -5", {{"host:a", 3}, {"host:a", -5}}, false},
      {"the smallest then the largest order", {{"host:a", kMin}, {"host:a", kMax}}, true},
      {"the largest then the smallest order", {{"host:a", kMax}, {"host:a", kMin}}, false},
      {"-1 then 1", {{"host:a", -1}, {"host:a", 1}}, true},
      {"equal orders, a then b", {{"host:a", 1}, {"host:b", 1}}, true},
      {"equal orders, b then a", {{"host:b", 1}, {"host:a", 1}}, false},
      {"equal orders, a twice", {{"host:a", 1}, {"host:a", 1}}, false},
      {"equal orders, a then ab", {{"host:a", 1}, {"host:ab", 1}}, true},
      {"equal orders, ab then a", {{"host:ab", 1}, {"host:a", 1}}, false},
      {"equal orders, engine before host", {{"host:z", 1}, {"quarniks:a", 1}}, true},
      {"a later order before a smaller id", {{"host:b", 1}, {"host:a", 2}}, true},
      {"a kernel origin on a host id", {{"host:a", 1, kHex, 0}}, true},
      {"a section id of another prefix", {{"engine:a", 1}}, false},
      {"a later section's id", {{"host:a", 1}, {"host:B", 2}}, false},
      {"a section digest in upper case", {{"host:a", 1, std::string(64, 'C')}}, false},
      {"a section digest of 63 digits", {{"host:a", 1, kHex.substr(1)}}, false},
      {"a later section's digest", {{"host:a", 1}, {"host:b", 2, kHex + "c"}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(manifestPasses(c.sections), c.passes) << c.name;
  // With no sections in the manifest, its own digest is the only thing left to refuse.
  EXPECT_FALSE(manifestPasses({}, "C" + kHex.substr(1))) << "an upper-case manifest digest";
  EXPECT_FALSE(manifestPasses({}, kHex.substr(1))) << "a manifest digest of 63 digits";
  EXPECT_FALSE(manifestPasses({}, kHex.substr(1) + "g")) << "a manifest digest with a g";
}

TEST(PromptManifestCheck, OneHundredTwentyEightSectionsAtMost) {
  std::vector<SectionCase> sections;
  // The loop index serves as the order, which keeps one repeated id strictly ascending.
  for (int i = 0; i < 128; ++i) sections.push_back({"host:a", i});
  EXPECT_TRUE(manifestPasses(sections));
  // Order 128 continues the sequence, so the refusal comes from having 129 sections and not from
  // their order.
  sections.push_back({"host:a", 128});
  EXPECT_FALSE(manifestPasses(sections));
}

// The extra text goes in as raw JSON before the closing brace and must start with a comma.
std::string sectionText(const std::string& id, int order, const std::string& origin, const std::string& cls,
                        const std::string& extra = "") {
  return R"({"id":")" + id + R"(","order":)" + std::to_string(order) + R"(,"origin":")" + origin +
         R"(","class":")" + cls + R"(","sha256":")" + kHex + "\"" + extra + "}";
}
// The sections are pasted between the brackets as they are, so a caller with several puts the
// commas between them.
std::string manifestText(const std::string& sections) {
  return R"({"sha256":")" + kHex + R"(","sections":[)" + sections + "]}";
}

// Reading: every word of the three enumerations lands on its number, the texts are the
// record's own copies, and a missing key, a repeated key or an unknown word is refused.
TEST(PromptReading, EnumerationWordsKeysAndCopies) {
  // The four sections use the class words in the order of their numbers, and the second one
  // carries an unknown member that the reader must pass over.
  const std::string text = manifestText(sectionText("quarniks:identity", -5, "kernel", "locked") + "," +
                                        sectionText("host:a", 1, "host", "replaceable", R"(,"later":true)") + "," +
                                        sectionText("host:b", 2, "host", "removable") + "," +
                                        sectionText("host:c", 3, "kernel", "generated"));
  // Declared outside the block that holds the JSON document, because the texts of the manifest
  // live here and are read after that document is destroyed.
  DocumentArena arena(systemStateAllocator());
  DocReader reader{arena, false};
  std::optional<PromptManifest> manifest;
  {
    platform::json::Document doc;
    // Repeated keys are left for the reader to find; the refusals below depend on this to see
    // DuplicateField come from the reader.
    auto root = parseEngineDocument(doc, text, KeyRepeats::LeftToTheReader);
    ASSERT_TRUE(root.has_value());
    auto read = readPromptManifest(reader, *root);
    ASSERT_TRUE(read.has_value()) << errorName(read.error());
    manifest = *read;
  }
  // The document is gone: what the record holds is its own.
  ASSERT_EQ(manifest->sections.count, 4u);
  EXPECT_EQ(manifest->sha256.view(), kHex);
  // Expected origins in section order: kernel, host, host, kernel.
  const std::uint8_t origins[] = {0, 1, 1, 0};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(manifest->sections.items[i].origin, origins[i]) << i;
    // The index is the expected number, because the sections follow the order locked, replaceable,
    // removable, generated.
    EXPECT_EQ(manifest->sections.items[i].sectionClass, i) << i;
    EXPECT_EQ(manifest->sections.items[i].sha256.view(), kHex) << i;
  }
  EXPECT_EQ(manifest->sections.items[0].id.view(), "quarniks:identity");
  EXPECT_EQ(manifest->sections.items[0].order, -5);
  EXPECT_EQ(manifest->sections.items[3].id.view(), "host:c");
  // The orders -5, 1, 2 and 3 ascend, so what was read also passes the check made after reading.
  EXPECT_TRUE(checkPromptManifest(*manifest).has_value());

  // The three words with the numbers a record stores for them; the same members follow each word,
  // so only the word changes.
  const std::pair<const char*, std::uint8_t> ops[] = {{"add", 0}, {"replace", 1}, {"remove", 2}};
  for (const auto& [word, number] : ops) {
    platform::json::Document doc;
    const std::string opText =
        std::string(R"({"op":")") + word + R"(","id":"host:x","order":7,"text":"Be brief.","interpolate":true})";
    auto root = parseEngineDocument(doc, opText, KeyRepeats::LeftToTheReader);
    ASSERT_TRUE(root.has_value());
    auto op = readPromptProfileOp(reader, *root);
    ASSERT_TRUE(op.has_value()) << word;
    EXPECT_EQ(op->op, number) << word;
    EXPECT_EQ(op->id.view(), "host:x");
    EXPECT_EQ(op->order, 7);
    EXPECT_EQ(op->text.view(), "Be brief.");
    EXPECT_TRUE(op->interpolate);
  }

  struct Refusal {
    const char* name;
    std::string text;
    // Picks the reader: true for readPromptManifest, false for readPromptProfileOp.
    bool manifest;
    Error error;
  };
  // These readers name the kind of fault: MissingField, DuplicateField, InvalidEnumTag or
  // UnexpectedToken. The last one comes from sections given as {} where an array is required. The
  // faulty sections are otherwise complete, so a row can fail for one reason only.
  const Refusal refusals[] = {
      {"another operation word", R"({"op":"insert","id":"host:x","order":1,"text":"","interpolate":false})", false,
       Error::InvalidEnumTag},
      {"no interpolate", R"({"op":"add","id":"host:x","order":1,"text":""})", false, Error::MissingField},
      {"the text twice", R"({"op":"add","id":"host:x","order":1,"text":"","text":"","interpolate":false})", false,
       Error::DuplicateField},
      {"another origin word", manifestText(sectionText("host:a", 1, "engine", "locked")), true, Error::InvalidEnumTag},
      {"another class word", manifestText(sectionText("host:a", 1, "host", "fixed")), true, Error::InvalidEnumTag},
      {"a section without a digest", manifestText(R"({"id":"host:a","order":1,"origin":"host","class":"locked"})"),
       true, Error::MissingField},
      {"no sections", R"({"sha256":")" + kHex + R"("})", true, Error::MissingField},
      {"the manifest digest twice", R"({"sha256":")" + kHex + R"(","sha256":")" + kHex + R"(","sections":[]})", true,
       Error::DuplicateField},
      {"sections not a list", R"({"sha256":")" + kHex + R"(","sections":{}})", true, Error::UnexpectedToken},
  };
  for (const Refusal& r : refusals) {
    platform::json::Document doc;
    auto root = parseEngineDocument(doc, r.text, KeyRepeats::LeftToTheReader);
    // The text itself must parse, repeated keys included, so that the error compared below can
    // come only from the reader.
    ASSERT_TRUE(root.has_value()) << r.name;
    std::optional<Error> got;
    if (r.manifest) {
      if (auto m = readPromptManifest(reader, *root); !m) got = m.error();
    } else if (auto o = readPromptProfileOp(reader, *root); !o) {
      got = o.error();
    }
    // An empty value means the reader accepted the text. Stopping here names the case and keeps
    // the next line from reading an empty optional.
    ASSERT_TRUE(got.has_value()) << r.name;
    EXPECT_EQ(*got, r.error) << r.name << ": " << errorName(*got);
  }
}

}  // namespace
}  // namespace app
