/*
 * Checks each step from a package root to a PluginIdentity on its own: parsing manifest text,
 * resolving the root, and reading the manifest file. The parsing tests hand text straight to
 * parsePluginManifest and pick the form themselves, while the root and reading tests build real
 * directories, links and a FIFO in a temporary directory. Tables of input and wanted error drive
 * much of the work, and rows that break two rules at once pin down which check decides. The last
 * test changes the file in the middle of a read through the hook in ManifestReadOptions.
 */
#include "engine/skills/plugins/plugin_manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/skills/plugins/package_fixture_test.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::skills::plugins {
namespace {

using testing::manifestJson;
using testing::writeFile;
using testing::writePackage;
using testing_support::TempDir;

constexpr std::uint16_t bit(PluginCapability c) { return capabilityBit(c); }

// ---- The strict format ----

TEST(PluginManifestTest, ParsesADeclaredIdentity) {
  // Must outlive the identity: its id, version texts and requirements are views into this arena.
  PluginArena arena;
  // The members stand in a different order from the header's sample, and the first requirement
  // puts its minimum before its id, because readFields and readRequirement go by key and must not
  // depend on position.
  std::string text =
      R"({"requires":[{"minimum_version":"1.0.0-rc.1","id":"acme.base"},{"id":"acme.util","minimum_version":"0.3.1"}],)"
      R"("capabilities":["skill_bundle","agent_bundle"],"version":"1.2.3-rc.1+b.7","id":"acme.tools","schema_version":"1"})";
  auto identity = parsePluginManifest(arena, text, PluginForm::ContentPackage);
  ASSERT_THAT(identity, IsOk());
  // The identity lives in the arena, not in the text it was parsed from.
  text.assign(text.size(), 'x');
  EXPECT_EQ(identity->id, "acme.tools");
  EXPECT_EQ(identity->version, (PluginVersion{.prerelease = "rc.1", .build = "b.7", .major = 1, .minor = 2, .patch = 3}));
  // Kinds 1 and 2 give 0x0002 | 0x0004 = 0x0006.
  EXPECT_EQ(identity->capabilities, bit(PluginCapability::SkillBundle) | bit(PluginCapability::AgentBundle));
  EXPECT_EQ(identity->form, PluginForm::ContentPackage);
  // Stops the test here on a wrong count, since the lines below index the span.
  ASSERT_EQ(identity->requirements.size(), 2u);
  EXPECT_EQ(identity->requirements[0].id, "acme.base");
  EXPECT_EQ(identity->requirements[0].minimum,
            (PluginVersion{.prerelease = "rc.1", .build = "", .major = 1, .minor = 0, .patch = 0}));
  EXPECT_EQ(identity->requirements[1].id, "acme.util");
  EXPECT_EQ(identity->requirements[1].minimum, (PluginVersion{.major = 0, .minor = 3, .patch = 1}));
}

TEST(PluginManifestTest, ReadsTheSchemaVersionAsAnUnsignedInteger) {
  // Each of these comes out as 1 in readUint32Number. For 10e-1 the digits are "10" with scale -1;
  // dropping the trailing zero leaves "1" and raises the scale to 0. For 0.1e1 the digits are "01"
  // and the scale is 1 - 1 = 0, and the leading zero is dropped. The quoted forms take the string
  // branch of readSchemaVersion and end in the same function.
  const std::string_view accepted[] = {"1", "1.0", "1e0", "10e-1", "0.1e1", "1.000", "\"1\"", "\"1.0\"", "\"1E0\""};
  for (std::string_view value : accepted) {
    SCOPED_TRACE(value);
    PluginArena arena;
    // The value is pasted in raw, so the table's own quotes decide whether the parser sees a
    // number or a string.
    std::string text = R"({"schema_version":)" + std::string(value) +
                       R"(,"id":"a.b","version":"1.0.0","capabilities":["host_tool"]})";
    EXPECT_THAT(parsePluginManifest(arena, text, PluginForm::InProcess), IsOk());
  }
  struct Case {
    std::string_view value;
    Error want;
  };
  // The wanted error tells how far a value got. 4294967295 is a readable 32-bit integer, so only
  // buildIdentity refuses it, as a schema other than 1. 4294967296 has ten digits and passes the
  // length test but exceeds UINT32_MAX; 1e10 fails that length test, 1 digit + scale 10 being over
  // 10. 1.5 and 1e-1 end with scale -1. The minus sign leaves no leading digit, so even -0 is
  // unreadable, and the quoted 01 fails on its leading zero.
  const Case refused[] = {
      {"2", Error::UnsupportedSchema},       {"\"2\"", Error::UnsupportedSchema},
      {"0", Error::UnsupportedSchema},       {"4294967295", Error::UnsupportedSchema},
      {"1.5", Error::InvalidManifest},       {"-1", Error::InvalidManifest},
      {"-0", Error::InvalidManifest},        {"4294967296", Error::InvalidManifest},
      {"1e10", Error::InvalidManifest},      {"1e-1", Error::InvalidManifest},
      {"\"one\"", Error::InvalidManifest},   {"\"1 \"", Error::InvalidManifest},
      {"\"01\"", Error::InvalidManifest},    {"\"\"", Error::InvalidManifest},
      {"true", Error::InvalidManifest},      {"null", Error::InvalidManifest},
      {"[1]", Error::InvalidManifest},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.value);
    PluginArena arena;
    std::string text = R"({"schema_version":)" + std::string(c.value) +
                       R"(,"id":"a.b","version":"1.0.0","capabilities":["host_tool"]})";
    EXPECT_THAT(parsePluginManifest(arena, text, PluginForm::InProcess), ErrorIs(c.want));
  }
}

TEST(PluginManifestTest, RefusesManifestsOutsideTheFormat) {
  // One more than the limit of 64. The ids run from dep.n0 to dep.n64 without a repeat, so the
  // rule against requiring one id twice cannot be what refuses the list.
  const std::string requirements65 = [] {
    std::string list;
    for (int i = 0; i < 65; ++i) {
      list += (i ? "," : "") + std::string(R"({"id":"dep.n)") + std::to_string(i) + R"(","minimum_version":"1.0.0"})";
    }
    return list;
  }();
  // One more than the limit of 16. Only 11 names exist, so a list this long has to repeat;
  // buildIdentity compares the count before it looks up a name.
  const std::string capabilities17 = [] {
    std::string list;
    for (int i = 0; i < 17; ++i) list += (i ? "," : "") + std::string("\"eval_pack\"");
    return list;
  }();
  struct Case {
    std::string name;
    // Owned rather than a view, because rows built by concatenation would otherwise point into a
    // temporary that is gone once the table is built.
    std::string text;
    PluginForm form;
    Error want;
  };
  const auto in = PluginForm::InProcess;
  const auto content = PluginForm::ContentPackage;
  const auto process = PluginForm::ProcessPackage;
  // Spaces after the document are legal JSON, so in the padded row the size alone refuses it. The
  // nesting row reaches depth 4 (object, array, requirement, inner object) against a limit of 3.
  // Capability names are taken from left to right: with x first the unknown name decides, while
  // host_tool, host_tool, x fails at the second entry, before x is looked up. The closing rows use
  // known names that the form's mask does not hold, hence InvalidManifest and not
  // UnsupportedCapability.
  const Case cases[] = {
      {"empty", "", in, Error::InvalidManifest},
      {"65,537 bytes", manifestJson("a.b", "1.0.0", "\"host_tool\"") + std::string(65537, ' '), in,
       Error::InvalidManifest},
      {"not JSON", "{schema_version:1}", in, Error::InvalidManifest},
      {"a top-level array", "[]", in, Error::InvalidManifest},
      {"trailing content", manifestJson("a.b", "1.0.0", "\"host_tool\"") + "x", in, Error::InvalidManifest},
      {"two documents", manifestJson("a.b", "1.0.0", "\"host_tool\"") + "{}", in, Error::InvalidManifest},
      {"an unknown member",
       R"({"schema_version":1,"id":"a.b","version":"1.0.0","capabilities":["host_tool"],"description":"x"})", in,
       Error::InvalidManifest},
      {"a member twice", R"({"schema_version":1,"id":"a.b","id":"a.b","version":"1.0.0","capabilities":["host_tool"]})",
       in, Error::InvalidManifest},
      {"no schema_version", R"({"id":"a.b","version":"1.0.0","capabilities":["host_tool"]})", in,
       Error::InvalidManifest},
      {"no id", R"({"schema_version":1,"version":"1.0.0","capabilities":["host_tool"]})", in, Error::InvalidManifest},
      {"no version", R"({"schema_version":1,"id":"a.b","capabilities":["host_tool"]})", in, Error::InvalidManifest},
      {"no capabilities", R"({"schema_version":1,"id":"a.b","version":"1.0.0"})", in, Error::InvalidManifest},
      {"an id that is a number", R"({"schema_version":1,"id":7,"version":"1.0.0","capabilities":["host_tool"]})", in,
       Error::InvalidManifest},
      {"a null version", R"({"schema_version":1,"id":"a.b","version":null,"capabilities":["host_tool"]})", in,
       Error::InvalidManifest},
      {"capabilities as a string", R"({"schema_version":1,"id":"a.b","version":"1.0.0","capabilities":"host_tool"})", in,
       Error::InvalidManifest},
      {"a capability that is a number", manifestJson("a.b", "1.0.0", "1"), in, Error::InvalidManifest},
      {"requires as null", R"({"schema_version":1,"id":"a.b","version":"1.0.0","capabilities":["host_tool"],"requires":null})",
       in, Error::InvalidManifest},
      {"a requirement that is a string", manifestJson("a.b", "1.0.0", "\"host_tool\"", "\"c.d\""), in,
       Error::InvalidManifest},
      {"a requirement with an extra member",
       manifestJson("a.b", "1.0.0", "\"host_tool\"", R"({"id":"c.d","minimum_version":"1.0.0","optional":true})"), in,
       Error::InvalidManifest},
      {"a requirement without its minimum", manifestJson("a.b", "1.0.0", "\"host_tool\"", R"({"id":"c.d"})"), in,
       Error::InvalidManifest},
      {"a requirement id that is null", manifestJson("a.b", "1.0.0", "\"host_tool\"", R"({"id":null,"minimum_version":"1.0.0"})"),
       in, Error::InvalidManifest},
      {"nesting too deep", manifestJson("a.b", "1.0.0", "\"host_tool\"", R"({"id":{"x":1},"minimum_version":"1.0.0"})"), in,
       Error::InvalidManifest},
      {"invalid UTF-8", manifestJson("a.b", "1.0.0", "\"host_tool\"", R"({"id":"c.d","minimum_version":"\xff"})"), in,
       Error::InvalidManifest},
      // The schema version is checked before the counts and the texts.
      {"schema 2 before an empty capability list", R"({"schema_version":2,"id":"A","version":"x","capabilities":[]})", in,
       Error::UnsupportedSchema},
      {"no capability", manifestJson("a.b", "1.0.0", ""), in, Error::InvalidManifest},
      {"17 capabilities", manifestJson("a.b", "1.0.0", capabilities17), in, Error::InvalidManifest},
      {"65 requirements", manifestJson("a.b", "1.0.0", "\"host_tool\"", requirements65), in, Error::InvalidManifest},
      {"an id outside the grammar", manifestJson("Acme.tools", "1.0.0", "\"host_tool\""), in, Error::InvalidManifest},
      {"a version outside the grammar", manifestJson("a.b", "1.0", "\"host_tool\""), in, Error::InvalidManifest},
      // The id is checked before the capability names.
      {"a bad id before an unknown capability", manifestJson("A", "1.0.0", "\"host_tools\""), in, Error::InvalidManifest},
      {"a plural capability name", manifestJson("a.b", "1.0.0", "\"host_tools\""), in, Error::UnsupportedCapability},
      {"an unknown name before a repeated one", manifestJson("a.b", "1.0.0", "\"x\",\"host_tool\",\"host_tool\""), in,
       Error::UnsupportedCapability},
      {"a capability twice", manifestJson("a.b", "1.0.0", "\"host_tool\",\"host_tool\",\"x\""), in, Error::InvalidManifest},
      {"a requirement id outside the grammar",
       manifestJson("a.b", "1.0.0", "\"host_tool\"", R"({"id":"c_d","minimum_version":"1.0.0"})"), in,
       Error::InvalidManifest},
      {"a requirement version outside the grammar",
       manifestJson("a.b", "1.0.0", "\"host_tool\"", R"({"id":"c.d","minimum_version":"01.0.0"})"), in,
       Error::InvalidManifest},
      {"a requirement on itself", manifestJson("a.b", "1.0.0", "\"host_tool\"", R"({"id":"a.b","minimum_version":"1.0.0"})"),
       in, Error::InvalidManifest},
      {"two requirements on one id",
       manifestJson("a.b", "1.0.0", "\"host_tool\"",
                    R"({"id":"c.d","minimum_version":"1.0.0"},{"id":"c.d","minimum_version":"2.0.0"})"),
       in, Error::InvalidManifest},
      {"a content package with host_tool", manifestJson("a.b", "1.0.0", "\"host_tool\""), content, Error::InvalidManifest},
      {"a process package with skill_bundle", manifestJson("a.b", "1.0.0", "\"skill_bundle\""), process,
       Error::InvalidManifest},
      {"a process package with service", manifestJson("a.b", "1.0.0", "\"service\""), process, Error::InvalidManifest},
      {"a content package with builtin_tool_bundle", manifestJson("a.b", "1.0.0", "\"builtin_tool_bundle\""), content,
       Error::InvalidManifest},
      {"a process package with provider_dialect", manifestJson("a.b", "1.0.0", "\"provider_dialect\""), process,
       Error::InvalidManifest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new arena for each row, since a failed parse leaves behind what it had already copied.
    PluginArena arena;
    EXPECT_THAT(parsePluginManifest(arena, c.text, c.form), ErrorIs(c.want));
  }
}

// The table is written out by hand instead of being computed from the capability masks, so a bit
// wrongly added to or dropped from a mask shows up here. A new capability kind needs a new row.
TEST(PluginManifestTest, FormMatrixDecidesWhichCapabilitiesAPackageMayDeclare) {
  // Row n: may capability n be declared in-process, in a content package, in a process package?
  const bool matrix[kPluginCapabilityCount][3] = {
      {true, false, true},  {true, true, false},  {true, true, false},  {true, false, true},
      {true, false, true},  {true, false, true},  {true, true, true},   {true, true, true},
      {true, false, false}, {true, false, false}, {true, false, false},
  };
  for (std::size_t n = 0; n < kPluginCapabilityCount; ++n) {
    for (int form = 0; form < 3; ++form) {
      SCOPED_TRACE(std::string(kPluginCapabilityNames[n]) + " in form " + std::to_string(form));
      PluginArena arena;
      // The cast relies on the columns following the enum's values: 0 in-process, 1 content
      // package, 2 process package.
      auto parsed = parsePluginManifest(arena, manifestJson("a.b", "1.0.0", "\"" + std::string(kPluginCapabilityNames[n]) + "\""),
                                        static_cast<PluginForm>(form));
      if (matrix[n][form]) {
        // The next line dereferences the result, so a failed parse has to end the test here.
        ASSERT_THAT(parsed, IsOk());
        // Ties the position of a name in kPluginCapabilityNames to its bit: the last one, n = 10,
        // must give 0x0400.
        EXPECT_EQ(parsed->capabilities, 1u << n);
      } else {
        // The name is known, so the refusal comes from validatePluginDescriptor comparing the set
        // with the form's mask.
        EXPECT_THAT(parsed, ErrorIs(Error::InvalidManifest));
      }
    }
  }
  // An empty set and an unnamed bit fail in every form; so does a form outside the three.
  EXPECT_FALSE(validatePluginDescriptor(PluginIdentity{.id = "a.b", .capabilities = 0}));
  // 0x0800 is bit 11, the first one past the eleven kinds. The form is left at its default,
  // InProcess, the widest mask.
  EXPECT_FALSE(validatePluginDescriptor(PluginIdentity{.id = "a.b", .capabilities = 0x0800}));
  // No case of the switch matches form 3, so the allowed set stays 0 and even a single known
  // capability is too much.
  EXPECT_FALSE(validatePluginDescriptor(PluginIdentity{.id = "a.b", .capabilities = 1, .form = PluginForm{3}}));
  // All eleven bits, 0 to 10, are allowed in process, and an empty requirement list is valid.
  EXPECT_TRUE(validatePluginDescriptor(PluginIdentity{.id = "a.b", .capabilities = 0x07FF}));
}

// ---- The package root ----

TEST(PluginManifestTest, ResolvesAbsolutePackageRoots) {
  TempDir temp;
  std::filesystem::create_directories(temp.file("pkg"));
  // The link leads to an existing directory, so the refusals below are due to the link itself and
  // not to a missing target.
  std::filesystem::create_symlink(temp.file("pkg"), temp.file("link"));
  struct Good {
    std::string text, want;
  };
  // Resolution is lexical: "sub" does not exist, yet "sub/.." cancels out, and a root that is not
  // there still resolves. Whether it can be opened only matters in readPluginManifest.
  const Good good[] = {
      {temp.file("pkg"), temp.file("pkg")},
      {temp.file("pkg") + "/", temp.file("pkg")},
      {temp.file("pkg") + "/./sub/..", temp.file("pkg")},
      {"//./device", "/device"},
      {"/not/there", "/not/there"},
      // A link below the root's last component is not the root's business.
      {temp.file("link") + "/inside", temp.file("link") + "/inside"},
  };
  for (const Good& g : good) {
    SCOPED_TRACE(g.text);
    EXPECT_THAT(resolvePackageRoot(g.text), IsOkAndHolds(g.want));
  }
  struct Bad {
    std::string text;
    Error want;
  };
  // The NUL row passes its length, as the literal would otherwise end at the NUL. The first long
  // row is "/" plus 98,301 letters, exactly 98,302 bytes and so the shortest refused by
  // kMaxPackageRootBytes; the 40,001-byte row passes that test and fails in absolutePath. The last
  // three rows all reduce to the link's own path before the link test, so a trailing part cannot
  // hide it.
  const Bad bad[] = {
      {"", Error::InvalidPackageRoot},
      {"pkg", Error::InvalidPackageRoot},
      {"./pkg", Error::InvalidPackageRoot},
      {"C:pkg", Error::InvalidPackageRoot},
      {"C:/pkg", Error::InvalidPackageRoot},
      {"C:\\pkg", Error::InvalidPackageRoot},
      {"\\\\server\\share", Error::InvalidPackageRoot},
      {"\\pkg", Error::InvalidPackageRoot},
      {std::string("/pk\0g", 5), Error::InvalidPackageRoot},
      {"/" + std::string(kMaxPackageRootBytes - 1, 'a'), Error::InvalidPackageRoot},
      {"/" + std::string(40000, 'a'), Error::InvalidPackageRoot},  // no absolute form this long
      {"/\xff", Error::InvalidPackageRoot},
      {temp.file("link"), Error::PackageRootSymlink},
      {temp.file("link") + "/", Error::PackageRootSymlink},
      {temp.file("link") + "/.", Error::PackageRootSymlink},
      {temp.file("link") + "/sub/..", Error::PackageRootSymlink},
  };
  for (const Bad& b : bad) {
    // Cut to 64 bytes to keep the very long roots out of a failure message.
    SCOPED_TRACE(b.text.substr(0, 64));
    EXPECT_THAT(resolvePackageRoot(b.text), ErrorIs(b.want));
  }
}

// ---- Reading the manifest file ----

class ManifestReadTest : public ::testing::Test {
 protected:
  TempDir temp_;
  // The reading step returns the bytes without parsing them, so tests compare against this text
  // exactly.
  const std::string manifest_ = manifestJson("acme.tools", "1.2.3", "\"skill_bundle\"");
};

TEST_F(ManifestReadTest, ReadsTheManifestFile) {
  std::string root = writePackage(temp_.path(), "pkg", manifest_);
  EXPECT_THAT(readPluginManifest(root), IsOkAndHolds(manifest_));

  // Exactly 65,536 bytes are read.
  std::string full = manifest_ + std::string(kMaxManifestBytes - manifest_.size(), ' ');
  // The limit is inclusive: the size is refused only when greater than kMaxManifestBytes. The
  // "huge" package in the next test is one byte longer and fails.
  std::string big = writePackage(temp_.path(), "big", full);
  EXPECT_THAT(readPluginManifest(big), IsOkAndHolds(full));
}

TEST_F(ManifestReadTest, RefusesLinksMissingFilesAndOddSizes) {
  const std::string base = temp_.path();
  // Manifest directory is a link to a directory that holds a valid manifest.
  writePackage(base, "real", manifest_);
  // Only the last step of the path is a link; the root itself is a real directory, as
  // resolvePackageRoot would demand.
  std::filesystem::create_directories(base + "/dirlink");
  std::filesystem::create_directory_symlink(base + "/real/.quarniks-plugin", base + "/dirlink/.quarniks-plugin");
  // Manifest directory is a link to a file.
  std::filesystem::create_directories(base + "/filelink");
  // Opening this with O_DIRECTORY can fail with ENOTDIR, just as for the plain file in "dirisfile"
  // below. The second look by nameIsLink separates the two: this one is untrusted, the plain file
  // counts as missing.
  std::filesystem::create_symlink(base + "/real/.quarniks-plugin/plugin.json", base + "/filelink/.quarniks-plugin");
  // Manifest file is a link to a valid manifest.
  std::filesystem::create_directories(base + "/manifestlink/.quarniks-plugin");
  std::filesystem::create_symlink(base + "/real/.quarniks-plugin/plugin.json",
                                  base + "/manifestlink/.quarniks-plugin/plugin.json");
  // Manifest file is a dangling link.
  std::filesystem::create_directories(base + "/dangling/.quarniks-plugin");
  // nameIsLink does not follow the link, so a missing target makes no difference: the result is
  // untrusted, not missing.
  std::filesystem::create_symlink(base + "/nowhere", base + "/dangling/.quarniks-plugin/plugin.json");
  // Nothing, or the wrong kind of entry.
  std::filesystem::create_directories(base + "/nodir");
  std::filesystem::create_directories(base + "/nofile/.quarniks-plugin");
  writeFile(base + "/dirisfile/.quarniks-plugin", manifest_);
  // A directory can be opened read-only, so the refusal comes from the file type that fstat
  // reports and not from the open.
  std::filesystem::create_directories(base + "/fileisdir/.quarniks-plugin/plugin.json");
  std::filesystem::create_directories(base + "/fifo/.quarniks-plugin");
  // Without O_NONBLOCK the read-only open would wait for a writer, and the test would hang instead
  // of failing.
  ASSERT_EQ(::mkfifo((base + "/fifo/.quarniks-plugin/plugin.json").c_str(), 0600), 0);
  // Size 0 shares the error of an oversized file, as one condition tests both ends of the range.
  writePackage(base, "empty", "");
  // Padded to 65,537 bytes, one over the limit.
  writePackage(base, "huge", manifest_ + std::string(kMaxManifestBytes + 1 - manifest_.size(), ' '));

  struct Case {
    std::string root;
    Error want;
  };
  const Case cases[] = {
      {base + "/dirlink", Error::PackageManifestUntrusted},
      {base + "/filelink", Error::PackageManifestUntrusted},
      {base + "/manifestlink", Error::PackageManifestUntrusted},
      {base + "/dangling", Error::PackageManifestUntrusted},
      {base + "/missing", Error::PackageManifestMissing},
      {base + "/nodir", Error::PackageManifestMissing},
      {base + "/nofile", Error::PackageManifestMissing},
      {base + "/dirisfile", Error::PackageManifestMissing},
      {base + "/fileisdir", Error::NotRegularFile},
      // Opened without blocking although no writer holds the FIFO, and refused as no regular file.
      {base + "/fifo", Error::NotRegularFile},
      {base + "/empty", Error::PackageManifestTooLarge},
      {base + "/huge", Error::PackageManifestTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    EXPECT_THAT(readPluginManifest(c.root), ErrorIs(c.want));
  }
}

// Carries one change to the file through the hook's void pointer. The action is a plain function
// pointer, so the lambdas used for it cannot capture and get the path as an argument.
struct Change {
  std::string manifestPath;
  void (*apply)(const std::string& path);
};

void applyChange(void* context) {
  // The cast is right only if testingContext points to a Change, which has to stay alive until
  // readPluginManifest returns.
  auto* change = static_cast<Change*>(context);
  change->apply(change->manifestPath);
}

TEST_F(ManifestReadTest, RefusesAFileThatChangesWhileItIsRead) {
  struct Case {
    std::string_view name;
    void (*apply)(const std::string& path);
  };
  // Each row is caught at a different point or by a different failure. Growth leaves a byte for
  // atEnd to find after the first size has been read. Shrinking to 3 bytes makes readExactly meet
  // the end early. After removal the open descriptor still reads everything, but the final look at
  // the name fails.
  const Case cases[] = {
      {"grows", [](const std::string& path) {
         // The temporary stream closes at the end of this statement, so the extra byte is in the
         // file before the read begins.
         std::ofstream(path, std::ios::binary | std::ios::app) << " ";
       }},
      {"shrinks", [](const std::string& path) { std::filesystem::resize_file(path, 3); }},
      {"is replaced by a file of the same size", [](const std::string& path) {
         // The copy sits in the same directory, so the rename stays on one file system and puts a
         // different inode under the name. The descriptor goes on reading the old file, whose
         // inode and size have not changed; only the last comparison, of the name with the
         // descriptor, notices the swap.
         std::string copy = path + ".new";
         std::filesystem::copy_file(path, copy);
         ASSERT_EQ(std::rename(copy.c_str(), path.c_str()), 0);
       }},
      {"is removed", [](const std::string& path) { std::filesystem::remove(path); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew in each round, because the round before left the manifest altered or gone.
    std::string root = writePackage(temp_.path(), "pkg", manifest_);
    Change change{root + "/.quarniks-plugin/plugin.json", c.apply};
    ManifestReadOptions options{.betweenStatusQueriesForTesting = applyChange, .testingContext = &change};
    EXPECT_THAT(readPluginManifest(root, options), ErrorIs(Error::PackageManifestUntrusted));
  }
  // A seam that changes nothing leaves the read as it is.
  std::string root = writePackage(temp_.path(), "pkg", manifest_);
  // The same hook with an empty action: if this read succeeds, the refusals above come from the
  // changes and not from the hook being called.
  Change nothing{root + "/.quarniks-plugin/plugin.json", [](const std::string&) {}};
  EXPECT_THAT(readPluginManifest(root, {.betweenStatusQueriesForTesting = applyChange, .testingContext = &nothing}),
              IsOkAndHolds(manifest_));
}

}  // namespace
}  // namespace engine::skills::plugins
