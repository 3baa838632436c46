/*
 * Runs the provenance check against real files: each fixture test starts from a valid checker with
 * its two sidecars in a temporary directory, changes one thing and looks at the result. The edits
 * work on the JSON text, and an edit to the provenance normally puts its new digest into the build
 * receipt too, so that the intended fault is the only one. The size and digest handed to the check
 * are measured from the copied binary in SetUp. The timestamp rules are also tested alone, without
 * files.
 */
#include "engine/tools/tasks/formal/formal_provenance.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/support/digest.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::tools::formal {
namespace {

using testing_support::ErrorIs;
using testing_support::IsOk;
using testing_support::TempDir;
namespace fs = std::filesystem;

// A copy of the fake checker and the sidecars its build wrote, in a fresh directory.
class FormalProvenanceTest : public testing::Test {
 protected:
  // Also called by hand between the table's cases. copy_file fails when its target exists, so the
  // three files must be gone before it runs again.
  void SetUp() override {
    checker_ = dir_.path() + "/checker";
    for (std::string suffix : {"", ".provenance.json", ".build-receipt.json"}) {
      fs::copy_file(std::string(ORVANE_FAKE_FORMAL_CHECKER_PROGRAM) + suffix, checker_ + suffix);
    }
    std::string binary = TempDir::read(checker_);
    bytes_ = binary.size();
    sha_ = support::sha256Hex(binary);
  }

  // Replaces the first match only. ASSERT_NE leaves just this function, so after a missing match
  // the caller carries on with the text unchanged, but the test is already marked as failed.
  static void replaceIn(std::string& text, std::string_view from, std::string_view to) {
    auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  }

  // Edits the provenance; `rebind` writes the build receipt's manifest digest again to match.
  void editProvenance(std::string_view from, std::string_view to, bool rebind = true) {
    // The old digest has to be taken before the file is overwritten, since it is the text to look
    // for in the receipt.
    std::string oldSha = support::sha256Hex(TempDir::read(provenancePath(checker_)));
    std::string text = TempDir::read(provenancePath(checker_));
    replaceIn(text, from, to);
    dir_.write("checker.provenance.json", text);
    if (rebind) editReceipt(oldSha, support::sha256Hex(text));
  }

  // Needs no rebinding: the receipt's own digest is recorded in the result but compared with
  // nothing.
  void editReceipt(std::string_view from, std::string_view to) {
    std::string text = TempDir::read(buildReceiptPath(checker_));
    replaceIn(text, from, to);
    dir_.write("checker.build-receipt.json", text);
  }

  auto check() { return checkCheckerProvenance(checker_, bytes_, sha_); }

  TempDir dir_;
  std::string checker_;
  std::uint64_t bytes_ = 0;
  std::string sha_;
};

TEST_F(FormalProvenanceTest, BuiltSidecarsAreAccepted) {
  auto record = check();
  ASSERT_THAT(record, IsOk());
  EXPECT_EQ(record->binarySha256, sha_);
  EXPECT_EQ(record->binaryBytes, bytes_);
  EXPECT_EQ(record->hostOs, "Linux");
  EXPECT_EQ(record->hostArch, hostMachineArchitecture());
  EXPECT_EQ(record->provenanceSha256, support::sha256Hex(TempDir::read(provenancePath(checker_))));
  EXPECT_EQ(record->buildReceiptSha256,
            support::sha256Hex(TempDir::read(buildReceiptPath(checker_))));
  // The time comes from the receipt that was copied in, not from the clock, so it can be a
  // constant.
  EXPECT_EQ(record->builtAtUtc, "2026-01-02T03:04:05Z");
}

TEST_F(FormalProvenanceTest, EachFaultHasItsError) {
  struct Case {
    std::string name;
    std::function<void()> change;
    Error want;
  };
  // The lambdas capture by reference and run later, after SetUp has refreshed bytes_ and sha_ for
  // their case.
  const std::vector<Case> cases = {
      {"missing provenance", [&] { fs::remove(provenancePath(checker_)); },
       Error::ProvenanceOpenFailed},
      {"missing build receipt", [&] { fs::remove(buildReceiptPath(checker_)); },
       Error::ProvenanceOpenFailed},
      {"empty provenance", [&] { dir_.write("checker.provenance.json", ""); },
       Error::ProvenanceSizeInvalid},
      {"65,537 bytes", [&] { dir_.write("checker.provenance.json", std::string(65537, ' ')); },
       Error::ProvenanceSizeInvalid},
      {"a directory",
       [&] {
         fs::remove(provenancePath(checker_));
         // Opening a directory for reading succeeds on Linux, so the file type check refuses it,
         // not the open.
         fs::create_directory(provenancePath(checker_));
       },
       Error::ProvenanceSizeInvalid},
      {"extra member", [&] { editProvenance("{\"schema_version\"", "{\"x\":1,\"schema_version\""); },
       Error::InvalidProvenanceJson},
      {"axiom audit failed", [&] { editProvenance("\"axiom_audit\":\"passed\"", "\"axiom_audit\":\"failed\""); },
       Error::ProvenanceSchemaMismatch},
      {"digest in capitals",
       [&] {
         std::string upper = sha_;
         for (char& c : upper) c = static_cast<char>(std::toupper(c));
         // The digest still names the same binary, but its form is checked before its value, hence
         // the hash error and not a mismatch.
         editProvenance(sha_, upper);
       },
       Error::InvalidProvenanceHash},
      {"binary_bytes one too high",
       [&] {
         // The digest stays right, so this shows that the size is compared on its own.
         editProvenance("\"binary_bytes\":" + std::to_string(bytes_),
                        "\"binary_bytes\":" + std::to_string(bytes_ + 1));
       },
       Error::ProvenanceBinaryMismatch},
      {"linker with a tab", [&] { editProvenance("\"linker\":\"ld\"", "\"linker\":\"l\\td\""); },
       Error::InvalidProvenanceText},
      {"other architecture",
       [&] { editProvenance("\"host_arch\":\"", "\"host_arch\":\"z"); },
       Error::ProvenanceHostMismatch},
      {"other system", [&] { editProvenance("\"host_os\":\"Linux\"", "\"host_os\":\"Windows\""); },
       Error::ProvenanceHostMismatch},
      {"receipt extra member", [&] { editReceipt("{", "{\"x\":\"y\","); },
       Error::InvalidBuildReceiptJson},
      {"receipt digest in capitals",
       [&] {
         std::string upper = sha_;
         for (char& c : upper) c = static_cast<char>(std::toupper(c));
         // Here too the form is checked before the comparison with the binary's digest.
         editReceipt(sha_, upper);
       },
       Error::InvalidBuildReceiptHash},
      {"receipt schema", [&] { editReceipt("receipt-v1", "receipt-v2"); },
       Error::BuildReceiptSchemaMismatch},
      {"one edited byte", [&] { editProvenance("\"linker\":\"ld\"", "\"linker\":\"le\"", false); },
       Error::BuildReceiptBindingMismatch},
      {"2023-02-29", [&] { editReceipt("2026-01-02T03:04:05Z", "2023-02-29T00:00:00Z"); },
       Error::InvalidBuildReceiptTimestamp},
  };
  // All cases share one fixture, so each must undo what the one before it left behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies of the checker and its sidecars for each case.
    fs::remove_all(provenancePath(checker_));
    // fs::remove just returns false for a file that is already gone, as after the case that
    // deletes the build receipt.
    for (std::string suffix : {"", ".build-receipt.json"}) fs::remove(checker_ + suffix);
    SetUp();
    c.change();
    EXPECT_THAT(check(), ErrorIs(c.want));
  }
}

TEST_F(FormalProvenanceTest, LeapDayAndLargestFileAreAccepted) {
  // 2024 is a leap year, and 23:59:59 is the last second of its 29 February.
  editReceipt("2026-01-02T03:04:05Z", "2024-02-29T23:59:59Z");
  EXPECT_THAT(check(), IsOk());
  // A file of x's is no JSON, so the upper size limit is tried on the reader directly.
  std::string path = dir_.write("big", std::string(65536, 'x'));
  auto big = readBoundedEvidenceFile(path);
  ASSERT_THAT(big, IsOk());
  EXPECT_EQ(big->size(), 65536u);
}

TEST(FormalTimestamp, NamesARealSecond) {
  // 2000 divides by 400 and so keeps its leap day; year 1 is the lowest one allowed.
  for (std::string_view good : {"2024-02-29T23:59:59Z", "2000-02-29T00:00:00Z",
                                "0001-12-31T12:00:00Z"}) {
    EXPECT_TRUE(isUtcTimestamp(good)) << good;
  }
  // Each entry breaks one rule: 1900 is no leap year, hour 24 and second 60 are out of range,
  // April has 30 days, and fractions, a space for the T or a small z break the fixed form.
  for (std::string_view bad : {"2023-02-29T00:00:00Z", "1900-02-29T00:00:00Z",
                               "2024-01-01T24:00:00Z", "2024-01-01T00:60:00Z",
                               "2024-01-01T00:00:60Z", "2024-13-01T00:00:00Z",
                               "2024-04-31T00:00:00Z", "0000-01-01T00:00:00Z",
                               "2024-01-01T00:00:00.5Z", "2024-01-01 00:00:00Z",
                               "2024-01-01T00:00:00z"}) {
    EXPECT_FALSE(isUtcTimestamp(bad)) << bad;
  }
}

}  // namespace
}  // namespace engine::tools::formal
