/*
 * Runs the blob store with a hook taking its decisions and checks that the outcome matches the
 * built-in rules. runBlobStore hands each step to the hook as a packed request. builtinPlanHook
 * unpacks it, calls runBlobStore again without a hook to get the built-in result, and packs that
 * as the answer. File-level variables record the steps asked and bend one answer, so the tests can
 * check the order of steps, the effect of an unusual decision, and the panic texts for malformed
 * answers. The fixture resets these variables before each test, since they outlive it.
 */
#include "ui/session_journal/blob_plan.h"

#include <dirent.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "ui/session_journal/blob_store.h"
#include "ui/session_journal/internal/byte_order.h"

namespace ui {
namespace {

using testing_support::TempDir;

// The span borrows the characters, so the string behind it must outlive the state it is put in.
std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A test plan executor answering the built-in rules: it reads the state back from the request
// at the documented offsets and writes the built-in result at the documented answer offsets.
// Knobs let it override one step's action or position, or report another size.
std::vector<int> gSteps;
// For the action and position, -1 means "leave the built-in value", so 0 can still be forced.
// gOverrideStep limits the action, position and tampering to one step, while gSizeDelta changes
// the size reported for any step.
int gOverrideStep = -1;
int gAction = -1;
std::int64_t gPosition = -1;
std::string gTamper;  // bytes written over the answer head at gTamperAt
std::size_t gTamperAt = 0;
std::int64_t gSizeDelta = 0;
// Request layout as read here: operation in bytes 0-1, step in 2, flag in 3, five 64-bit numbers
// from 8, the two lengths at 48 and 52, then bytes a followed directly by bytes b. The answer has
// position at 0, counter at 8, action at 16, text length at 20, and the text after the head.
std::size_t builtinPlanHook(const void* request, std::size_t length, void* answer, std::size_t capacity) {
  const auto* r = static_cast<const std::uint8_t*>(request);
  if (length < kBlobPlanRequestHeadBytes || loadLittle16(r) != kBlobPlanOperation) return 0;
  BlobPlanState s;
  s.flag = r[3];
  for (std::size_t i = 0; i < 5; ++i) s.n[i] = loadLittle64(r + 8 + 8 * i);
  const std::uint32_t la = loadLittle32(r + 48), lb = loadLittle32(r + 52);
  s.a = {r + kBlobPlanRequestHeadBytes, la};
  s.b = {r + kBlobPlanRequestHeadBytes + la, lb};
  gSteps.push_back(r[2]);
  BlobPlanResult out;
  // The null hook selects the built-in rules; passing this hook here would recurse without end.
  runBlobStore(out, nullptr, r[2], s);
  if (r[2] == gOverrideStep) {
    if (gAction >= 0) out.action = static_cast<std::uint8_t>(gAction);
    if (gPosition >= 0) out.position = static_cast<std::uint64_t>(gPosition);
  }
  auto* a = static_cast<std::uint8_t*>(answer);
  std::memset(a, 0, kBlobPlanAnswerHeadBytes);
  storeLittle64(a, out.position);
  storeLittle64(a + 8, out.counter);
  a[16] = out.action;
  storeLittle32(a + 20, static_cast<std::uint32_t>(out.textLength));
  std::memcpy(a + kBlobPlanAnswerHeadBytes, out.text, out.textLength);
  // Tampering comes last so that it overwrites fields already stored, and the text length in the
  // head can then disagree with the size returned.
  if (!gTamper.empty() && r[2] == gOverrideStep) std::memcpy(a + gTamperAt, gTamper.data(), gTamper.size());
  (void)capacity;
  // The sum is signed so that a delta of -1 can report one byte less than the answer head.
  return static_cast<std::size_t>(static_cast<std::int64_t>(kBlobPlanAnswerHeadBytes + out.textLength) + gSizeDelta);
}

// A folder that cannot be opened gives an empty list. Names come in directory order, so
// comparisons with a fixed list suit folders of one entry.
std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.emplace_back(e->d_name);
    closedir(d);
  }
  return names;
}

class BlobPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In this style googletest starts the test program anew for a death test and runs the test
    // again up to the dying statement, so the setup before it is repeated in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    gSteps.clear();
    gOverrideStep = gAction = -1;
    gPosition = -1;
    gTamper.clear();
    gSizeDelta = 0;
  }
  std::unique_ptr<BlobDirectory> open(ExtensionHook hook) {
    return openBlobDirectory(posixIo(), Text(journal_), hook);
  }
  // Must stay declared before journal_, whose initializer calls it.
  TempDir dir_;
  std::string journal_ = dir_.file("session.journal");
};

TEST_F(BlobPlanTest, TheBuiltInStepsDecideAsTheirRules) {
  const std::uint8_t hash[16] = {0x00, 0x1f, 0xa0, 0xff, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // For step 3, n holds the expected length, the current position, the bytes read and the chunk
  // size, and the flag says whether the read worked. Example: length 8192, position 0 and 4096
  // bytes read is a full chunk, so the answer is 8 (continue) at 4096. Length 3 with 3 bytes read
  // is a short chunk that completes the blob, so the answer is 6 (identical).
  struct Case { const char* name; std::uint8_t step; BlobPlanState s; std::uint8_t action; std::uint64_t position; };
  auto st = [](std::uint64_t n0, std::uint64_t n1, std::uint64_t n2, std::uint64_t n3, std::uint8_t f,
               std::string_view a = "", std::string_view b = "") {
    BlobPlanState s;
    s.n[0] = n0, s.n[1] = n1, s.n[2] = n2, s.n[3] = n3, s.flag = f, s.a = bytesOf(a), s.b = bytesOf(b);
    return s;
  };
  const Case cases[] = {
      {"path ok", 0, st(1024, 1024, 0, 0, 0), 0, 0},      {"path long", 0, st(1025, 1024, 0, 0, 0), 5, 0},
      {"path empty", 0, st(0, 1024, 0, 0, 0), 5, 0},       {"admit", 1, st(16, 16, 0, 0, 0), 0, 0},
      {"refuse", 1, st(17, 16, 0, 0, 0), 1, 0},            {"absent", 2, st(0, 0, 0, 0, 0), 14, 0},
      {"unreadable", 3, st(5, 0, 0, 4096, 0), 7, 0},       {"empty at end", 3, st(4096, 4096, 0, 4096, 1), 6, 0},
      {"full chunk", 3, st(8192, 0, 4096, 4096, 1, "x", "x"), 8, 4096},
      {"last chunk", 3, st(3, 0, 3, 4096, 1, "abc", "abc"), 6, 3},
      {"differs", 3, st(3, 0, 3, 4096, 1, "abc", "abd"), 7, 3},
      {"longer file", 3, st(2, 0, 3, 4096, 1, "abc", "ab"), 7, 3},
      {"short file", 3, st(4, 0, 3, 4096, 1, "abc", "abc"), 7, 3},
      {"equal", 9, st(0, 0, 0, 0, 0, "q", "q"), 0, 0},     {"unequal", 9, st(0, 0, 0, 0, 0, "q", "r"), 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlobPlanResult r;
    runBlobStore(r, nullptr, c.step, c.s);
    EXPECT_EQ(r.action, c.action);
    EXPECT_EQ(r.position, c.position);
  }
  BlobPlanResult r;
  BlobPlanState naming;
  naming.a = {hash, 16};
  runBlobStore(r, nullptr, 12, naming);
  EXPECT_EQ(r.textView(), "001fa0ff0102030405060708090a0b0c");
  BlobPlanState path = st(0x0123456789abcdef, 100, 0, 0, 1, "d/blobs", "n");
  runBlobStore(r, nullptr, 11, path);
  EXPECT_EQ(r.textView(), "d/blobs/n.0123456789abcdef.partial");
  // The path formed above has 34 characters, so a capacity of 33 is one too few. The step then
  // answers action 2 with no text rather than a shortened path.
  path.n[1] = r.textLength - 1;
  runBlobStore(r, nullptr, 11, path);
  EXPECT_EQ(r.action, 2);
  EXPECT_EQ(r.textLength, 0u);
}

TEST_F(BlobPlanTest, AnExecutorAnsweringTheBuiltInRulesStoresBlobsAsTheBuiltInStoreDoes) {
  // Opening asks one question, the path check, which is why step 0 stands alone in the record.
  auto d = open(builtinPlanHook);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(gSteps, std::vector<int>{0});
  const std::string content(10'000, 'z');
  std::uint8_t hash[kBlobHashBytes];
  blobHashOf(hash, content.data(), content.size());
  // Holds exactly 32 characters with no terminator, so strings are built from it with an explicit
  // size.
  char hex[2 * kBlobHashBytes];
  hexEncodeBlobDigest(hex, hash);
  gSteps.clear();
  ASSERT_EQ(writeSessionBlob(*d, hash, content.data(), content.size()), PlatformError::Success);
  EXPECT_EQ(gSteps, (std::vector<int>{1, 12, 11, 2, 11}));  // admission, name, path, absent, partial path
  EXPECT_EQ(entries(dir_.file("blobs")), std::vector<std::string>{std::string(hex, sizeof hex)});
  EXPECT_EQ(TempDir::read(dir_.file("blobs/" + std::string(hex, sizeof hex))), content);
  // Stored again: three chunk decisions (4,096, 4,096, then the short last) find it identical.
  gSteps.clear();
  ASSERT_EQ(writeSessionBlob(*d, hash, content.data(), content.size()), PlatformError::Success);
  EXPECT_EQ(gSteps, (std::vector<int>{1, 12, 11, 3, 3, 3}));
  // Loading forms the name and path through the executor and reads the blob back.
  gSteps.clear();
  // One byte more than the blob, so the read ends before the buffer is full and the load needs no
  // extra read to look for a longer file.
  std::string back(content.size() + 1, '\0');
  std::size_t read = 0;
  ASSERT_EQ(loadSessionBlob(*d, hash, reinterpret_cast<std::uint8_t*>(back.data()), back.size(), &read),
            PlatformError::Success);
  EXPECT_EQ(back.substr(0, read), content);
  EXPECT_EQ(gSteps, (std::vector<int>{12, 11}));
  // Any action but 0 from the path step means that no path was formed, and the load reports that
  // as a file failure.
  gOverrideStep = 11, gAction = 2;
  EXPECT_EQ(loadSessionBlob(*d, hash, reinterpret_cast<std::uint8_t*>(back.data()), back.size(), &read),
            PlatformError::BlobIoFailed);
  gOverrideStep = -1, gAction = -1;
  // The executor's admission decides the budget.
  gOverrideStep = 1, gAction = 1;
  EXPECT_EQ(writeSessionBlob(*d, hash, "x", 1), PlatformError::BlobOverBudget);
  // The path check follows the executor's answer, not the length rule.
  gOverrideStep = 0, gAction = 5;
  EXPECT_EQ(open(builtinPlanHook), nullptr);
}

TEST_F(BlobPlanTest, BrokenProbeDecisionsEndTheProcess) {
  auto d = open(builtinPlanHook);
  ASSERT_NE(d, nullptr);
  // 5,000 bytes make the first chunk a full one, for which the built-in answer is "continue" at
  // 4,096. The blob is stored before the override is set, because the probe step is asked only
  // about a file that exists.
  const std::string content(5'000, 'p');
  std::uint8_t hash[kBlobHashBytes];
  blobHashOf(hash, content.data(), content.size());
  ASSERT_EQ(writeSessionBlob(*d, hash, content.data(), content.size()), PlatformError::Success);
  gOverrideStep = 3;
  gPosition = 0;  // "continue" at the position it is at
  EXPECT_DEATH(writeSessionBlob(*d, hash, content.data(), content.size()), "^invalid blob probe position\n");
  gPosition = 5'001;  // past the length
  EXPECT_DEATH(writeSessionBlob(*d, hash, content.data(), content.size()), "^invalid blob probe position\n");
  // The action is checked before the position, so the untouched position of 4,096 plays no part
  // here.
  gPosition = -1, gAction = 9;
  EXPECT_DEATH(writeSessionBlob(*d, hash, content.data(), content.size()), "^invalid blob probe action\n");
}

TEST_F(BlobPlanTest, AnswersOutsideTheContractEndTheProcess) {
  // bytes are written over the answer of the given step, starting at offset at; sizeDelta is added
  // to the reported size.
  struct Case { int step; std::size_t at; std::string bytes; std::int64_t sizeDelta; const char* text; };
  const std::string one = std::string(1, '\x01');
  // Each row breaks one rule and keeps the others intact, so that the intended check is the one
  // that fires. A text length of 1 for step 1 comes with a size one larger, for example, as a
  // wrong size alone would end in the plan message. Action 15 is refused as a plan error, while 3
  // gets the message about the action.
  const Case cases[] = {
      {1, 0, "", -1, "^invalid compiled blob plan\n"},
      {1, 16, std::string(1, '\x0f'), 0, "^invalid compiled blob plan\n"},
      {1, 17, one, 0, "^invalid compiled blob plan\n"},
      {1, 20, one, 1, "^invalid compiled blob text\n"},   // text where the step forms none
      {12, 20, std::string(1, '\x1f'), 0, "^invalid compiled blob text\n"},  // length not the answer's
      {1, 24, one, 0, "^invalid compiled blob reserved result\n"},
      {1, 8, one, 0, "^invalid compiled blob reserved counter\n"},
      {1, 0, one, 0, "^invalid compiled blob reserved position\n"},
      {1, 16, std::string(1, '\x03'), 0, "^invalid compiled blob action\n"},
  };
  auto d = open(builtinPlanHook);
  ASSERT_NE(d, nullptr);
  // The hash does not have to match the content: the broken answers come at steps 1 and 12, before
  // any file is opened.
  std::uint8_t hash[kBlobHashBytes] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    gOverrideStep = c.step, gTamperAt = c.at, gTamper = c.bytes, gSizeDelta = c.sizeDelta;
    EXPECT_DEATH(writeSessionBlob(*d, hash, "x", 1), c.text);
  }
  gTamper.clear(), gSizeDelta = 0, gOverrideStep = -1;
  // A formed path longer than the caller's buffer, and a chunk over 4,096 bytes.
  BlobPlanState path;
  const std::string folder(40, 'f');
  path.a = bytesOf(folder), path.b = bytesOf("n"), path.n[1] = 10;
  // Folder, slash and name need 42 bytes against a capacity of 10, so the built-in answer is a
  // refusal without text. The wrapper turns it into action 0 with 42 bytes of text and enlarges
  // the size to match, leaving the capacity rule as the one broken.
  auto longPath = [](const void* request, std::size_t length, void* answer, std::size_t capacity) -> std::size_t {
    const std::size_t n = builtinPlanHook(request, length, answer, capacity);
    auto* a = static_cast<std::uint8_t*>(answer);
    a[16] = 0;
    storeLittle32(a + 20, 42);
    std::memset(a + kBlobPlanAnswerHeadBytes, 'p', 42);
    return n + 42;
  };
  BlobPlanResult r;
  EXPECT_DEATH(runBlobStore(r, longPath, 11, path), "^invalid compiled blob path capacity\n");
  // One byte above the largest chunk that the store's own probe hands over.
  const std::string big(4'097, 'b');
  BlobPlanState chunk;
  chunk.a = bytesOf(big);
  EXPECT_DEATH(runBlobStore(r, builtinPlanHook, 3, chunk), "^blob copied chunk exceeds capacity\n");
}

}  // namespace
}  // namespace ui
