#include "app/attachments/preview_methods.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/attachments/attachment_methods_test.h"
#include "app/base/known_secrets.h"
#include "tests/support/freed_heap_blocks.h"

namespace app::attachments {
namespace {

// A Workbench with task 3 in workspace 1 (root: the temp folder's "ws"), its run 9 whose tool
// row refers to files by the ids the tests name.
class FilePreviewMethods : public AttachmentMethodsTest {
 protected:
  void addMethods() override {
    policies_.push_back({"orvane.files.preview", {}, {}});
    deferred_.push_back(filePreviewEntry(previews_));
  }
  void SetUp() override {
    AttachmentMethodsTest::SetUp();
    std::filesystem::create_directories(tmp_.file("ws/sub"));
    root_ = tmp_.file("ws");
    outside_ = write("outside.txt", "private");
    write("ws/notes.txt", "line one\nkey sk-live-12345 here\n");
    std::filesystem::create_symlink(outside_, tmp_.file("ws/link.txt"));

    Workbench& w = *wb_;
    WorkspaceRow& ws = w.workspaces[0];
    ws.present = 1;
    ws.id = 1;
    ws.epoch = 4;
    ws.canonicalRoot = byteText(root_);
    TaskSlot& t = w.tasks[0];
    t.present = 1;
    t.id = 3;
    t.workspaceId = 1;
    t.workspaceEpoch = 4;
    t.workspaceRoot = byteText(root_);
    t.bindingState = 2;
    t.bindingSecret = byteText(secret_);
    run_ = std::make_unique<RunSlot[]>(1);
    run_[0].present = 1;
    run_[0].id = 9;
    t.runs = {run_.get(), 1};
    absolute_ = root_ + "/sub/deep.txt";
    refs_ = {ref("rel", 0, "notes.txt"), ref("abs", 1, absolute_),     ref("up", 0, "../outside.txt"),
             ref("link", 0, "link.txt"), ref("uri", 2, "https://x/y"), ref("gone", 0, "missing.txt"),
             ref("big", 0, "big.txt"),   ref("nul", 0, "nul.txt"),     ref("fifo", 0, "fifo")};
    tool_.present = 1;
    tool_.fileRefs = {refs_.data(), refs_.size()};
    run_[0].tools = {&tool_, 1};

    previews_.connection = services_.connection;
    previews_.workbench = &w;
    previews_.store = &store_;
    ASSERT_TRUE(startFilePreviewWorker(previews_, io_, systemStateAllocator(), nullptr, this, &AttachmentMethodsTest::wake));
  }
  void TearDown() override {
    shutdownFilePreviews(previews_);
    AttachmentMethodsTest::TearDown();
  }
  FileRef ref(std::string_view id, std::uint8_t kind, std::string_view locator) {
    texts_.emplace_back(id);
    const std::string& i = texts_.back();
    texts_.emplace_back(locator);
    FileRef r;
    r.id = byteText(i);
    r.locatorKind = kind;
    r.locator = byteText(texts_.back());
    return r;
  }
  std::string preview(std::string_view id, std::string_view reference) {
    return call(id, "orvane.files.preview",
                "{\"taskId\":\"3\",\"runId\":\"9\",\"fileReferenceId\":\"" + std::string(reference) + "\"}");
  }
  std::string awaitPreview() {
    const std::size_t before = replies_.size();
    while (replies_.size() == before) {
      {
        std::unique_lock hold(wakeLock_);
        woken_.wait(hold, [&] { return wakes_ > drained_; });
        drained_ = wakes_;
      }
      drainFilePreviewCompletions(previews_);
    }
    return replies_.back();
  }
  static std::string state(std::string_view id, std::string_view word) {
    return result(id, "{\"state\":\"" + std::string(word) + "\",\"content\":\"\",\"truncated\":false,\"redacted\":false}");
  }

  std::unique_ptr<Workbench> wb_ = std::make_unique<Workbench>();
  std::unique_ptr<RunSlot[]> run_;
  ToolRow tool_;
  std::deque<std::string> texts_;
  std::vector<FileRef> refs_;
  std::string root_, outside_, absolute_;
  std::string secret_ = "sk-live-12345";
  FilePreviewServices previews_;
};

TEST_F(FilePreviewMethods, ReadsMasksAndRefuses) {
  EXPECT_EQ(preview("1", "rel"), "");
  EXPECT_EQ(awaitPreview(),
            result("1", "{\"state\":\"ready\",\"content\":\"line one\\nkey *** here\\n\",\"truncated\":false,"
                        "\"redacted\":true}"));
  write("ws/sub/deep.txt", "deep\ttext\r\n");
  EXPECT_EQ(preview("2", "abs"), "");
  EXPECT_EQ(awaitPreview(),
            result("2", "{\"state\":\"ready\",\"content\":\"deep\\ttext\\r\\n\",\"truncated\":false,\"redacted\":false}"));

  std::string lines;
  for (int i = 0; i < 5000; ++i) lines += "x\n";
  write("ws/big.txt", lines);
  EXPECT_EQ(preview("3", "big"), "");
  const std::string big = awaitPreview();
  EXPECT_NE(big.find("\"state\":\"ready\""), std::string::npos);
  EXPECT_NE(big.find("\"truncated\":true"), std::string::npos);

  write("ws/nul.txt", std::string("a\0b", 3));
  ASSERT_EQ(::mkfifo(tmp_.file("ws/fifo").c_str(), 0600), 0);
  struct Case {
    std::string reference, word;
  };
  const Case cases[] = {{"nul", "unsupported"},   {"fifo", "unsupported"}, {"gone", "missing"},
                        {"link", "restricted"},   {"up", "restricted"},    {"uri", "unsupported"},
                        {"unknown", "missing"}};
  for (const auto& c : cases) {
    std::string got = preview("c", c.reference);
    if (got.empty()) got = awaitPreview();
    EXPECT_EQ(got, state("c", c.word)) << c.reference;
  }
  // The workspace changed, or is being removed: the reference no longer leads into it.
  wb_->workspaces[0].epoch = 5;
  EXPECT_EQ(preview("4", "rel"), state("4", "restricted"));
  wb_->workspaces[0].epoch = 4;
  wb_->workspaces[0].removalState = 1;
  EXPECT_EQ(preview("4", "rel"), state("4", "restricted"));
  wb_->workspaces[0].removalState = 0;
  wb_->workspaces[0].pendingRemoval = 1;
  EXPECT_EQ(preview("4", "rel"), state("4", "restricted"));
  wb_->workspaces[0].pendingRemoval = 0;
  // The workspace row names another root than the task recorded.
  wb_->workspaces[0].canonicalRoot = byteText(outside_);
  EXPECT_EQ(preview("4", "rel"), state("4", "restricted"));
  wb_->workspaces[0].canonicalRoot = byteText(root_);

  // Malformed requests and foreign windows answer "error" at once.
  EXPECT_EQ(call("5", "orvane.files.preview", "{\"taskId\":\"3\",\"runId\":\"9\"}"), state("5", "error"));
  EXPECT_EQ(call("6", "orvane.files.preview", "{\"taskId\":\"03\",\"runId\":\"9\",\"fileReferenceId\":\"rel\"}"),
            state("6", "error"));
  EXPECT_EQ(call("7", "orvane.files.preview", "{\"taskId\":\"3\",\"runId\":\"9\",\"fileReferenceId\":\"rel\"}", 2),
            state("7", "error"));
  EXPECT_EQ(inFlight_, 0u);

  // While the application stops, or with the active-handler counter at its largest, "error" at
  // once and nothing counted.
  running_ = 0;
  EXPECT_EQ(preview("8", "rel"), state("8", "error"));
  running_ = 1;
  inFlight_ = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(preview("9", "rel"), state("9", "error"));
  EXPECT_EQ(inFlight_, std::numeric_limits<std::uint64_t>::max());
  inFlight_ = 0;
}

TEST_F(FilePreviewMethods, ANinthPendingPreviewAnswersErrorAndShutdownAnswersTheRest) {
  // The worker stops accepting before anything runs: queued reads cannot start, so eight stay
  // parked; they are answered by the shutdown.
  for (auto& place : previews_.places) place = PendingFileRequest{previews_.nextRequestSlotId++, {}, true};
  EXPECT_EQ(preview("9", "rel"), state("9", "error"));
  for (auto& place : previews_.places) place = PendingFileRequest{};

  EXPECT_EQ(preview("10", "rel"), "");
  shutdownFilePreviews(previews_);
  ASSERT_FALSE(replies_.empty());
  EXPECT_NE(replies_.back().find("\"id\":\"10\""), std::string::npos);
  EXPECT_EQ(preview("11", "rel"), state("11", "error"));
}

// Each finished read gives its place on the worker back: previews one after another, more than
// the worker admits at once, are all read.
TEST_F(FilePreviewMethods, PreviewsInTurnPastTheWorkersPlacesAreAllRead) {
  for (int i = 0; i < 2 * static_cast<int>(kPendingFileRequests) + 1; ++i) {
    ASSERT_EQ(preview("n", "rel"), "") << i;
    EXPECT_NE(awaitPreview().find("\"state\":\"ready\""), std::string::npos) << i;
  }
}

// The shutdown's sweep answers a parked preview once; the read the worker still finishes finds
// no request and sends nothing more.
TEST_F(FilePreviewMethods, AtShutdownAParkedPreviewIsAnsweredOnceAndItsLateReadIsDropped) {
  EXPECT_EQ(preview("12", "rel"), "");
  const std::size_t before = replies_.size();
  answerWaitingFilePreviews(previews_);
  ASSERT_EQ(replies_.size(), before + 1);
  EXPECT_EQ(replies_.back(), state("12", "error"));
  for (const auto& place : previews_.places) EXPECT_FALSE(place.inUse);
  shutdownFilePreviews(previews_);  // joins the worker and delivers what it finished
  EXPECT_EQ(replies_.size(), before + 1);
}

// What the worker read was read under the task's workspace as it stood at the submission: when the
// task, its run or its workspace changed before the answer, the read is not shown, even when the
// workspace it is in now is itself in order.
TEST_F(FilePreviewMethods, AReadWhoseTaskChangedWorkspaceBeforeTheAnswerIsNotShown) {
  std::filesystem::create_directories(tmp_.file("ws2"));
  write("ws2/notes.txt", "the other workspace\n");
  const std::string otherRoot = tmp_.file("ws2");
  WorkspaceRow& second = wb_->workspaces[1];
  second.present = 1;
  second.id = 2;
  second.epoch = 4;
  second.canonicalRoot = byteText(root_);
  Workbench& w = *wb_;
  TaskSlot& t = w.tasks[0];
  WorkspaceRow& ws = w.workspaces[0];
  struct Case {
    const char* what;
    void (*change)(Workbench&, const std::string& other);
    const char* word;
  };
  const Case cases[] = {
      {"the task and its workspace moved to another root",
       [](Workbench& b, const std::string& other) {
         b.tasks[0].workspaceRoot = byteText(other);
         b.workspaces[0].canonicalRoot = byteText(other);
       },
       "restricted"},
      {"the task and its workspace took a new epoch",
       [](Workbench& b, const std::string&) {
         b.tasks[0].workspaceEpoch = 5;
         b.workspaces[0].epoch = 5;
       },
       "restricted"},
      {"the task moved to another workspace with the same root",
       [](Workbench& b, const std::string&) { b.tasks[0].workspaceId = 2; }, "restricted"},
      {"the task was deleted", [](Workbench& b, const std::string&) { b.tasks[0].present = 0; }, "missing"},
      {"the run was deleted", [](Workbench& b, const std::string&) { b.tasks[0].runs[0].present = 0; }, "missing"},
      {"the workspace began its removal", [](Workbench& b, const std::string&) { b.workspaces[0].removalState = 1; },
       "restricted"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(preview("r", "rel"), "") << c.what;
    c.change(w, otherRoot);
    EXPECT_EQ(awaitPreview(), state("r", c.word)) << c.what;
    t.present = 1;
    t.workspaceId = 1;
    t.workspaceEpoch = 4;
    t.workspaceRoot = byteText(root_);
    ws.epoch = 4;
    ws.canonicalRoot = byteText(root_);
    ws.removalState = 0;
    run_[0].present = 1;
  }
  // Unchanged, the same reference is shown.
  EXPECT_EQ(preview("s", "rel"), "");
  EXPECT_NE(awaitPreview().find("\"state\":\"ready\""), std::string::npos);
}

// A connection secret the application captured (an MCP server's header value, a token) is masked
// in a preview as the task's credential is, also where it lies past the text before it, and a
// truncated preview that ends with its first characters ends before them.
TEST_F(FilePreviewMethods, ACapturedConnectionSecretIsMaskedAndItsCutBeginningDropped) {
  struct Forget {
    ~Forget() {
      forgetKnownSecret("preview-test:header");
      forgetKnownSecret("preview-test:token");
    }
  } forget;
  ASSERT_TRUE(rememberKnownSecret("preview-test:header", "hdr-value-98765"));
  ASSERT_TRUE(rememberKnownSecret("preview-test:token", "tok-abcdefgh-42"));
  write("ws/notes.txt", "plain words first\nAuthorization: hdr-value-98765\n");
  ASSERT_EQ(preview("k1", "rel"), "");
  EXPECT_EQ(awaitPreview(), result("k1", "{\"state\":\"ready\",\"content\":\"plain words first\\nAuthorization: ***\\n\","
                                          "\"truncated\":false,\"redacted\":true}"));

  previews_.limits.maxBytes = 15;  // "header: hdr-val"
  write("ws/notes.txt", "header: hdr-val and the rest");
  ASSERT_EQ(preview("k2", "rel"), "");
  EXPECT_EQ(awaitPreview(),
            result("k2", "{\"state\":\"ready\",\"content\":\"header: \",\"truncated\":true,\"redacted\":true}"));
  write("ws/notes.txt", "token = tok-abcd and the rest");
  ASSERT_EQ(preview("k3", "rel"), "");
  EXPECT_EQ(awaitPreview(),
            result("k3", "{\"state\":\"ready\",\"content\":\"token = \",\"truncated\":true,\"redacted\":true}"));
}

// Outside the open page connection of the requesting window, or with an argument past 4096
// bytes, a preview answers "error" at once and parks nothing.
TEST_F(FilePreviewMethods, ARequestOutsideTheOpenConnectionAnswersErrorAtOnce) {
  struct Case {
    const char* what;
    bool open;
    std::uint64_t generation, window, callWindow;
    std::size_t padding;
  };
  const Case cases[] = {
      {"closed", false, 5, 1, 1, 0},
      {"generation 0", true, 0, 1, 1, 0},
      {"no window on either side", true, 5, 0, 0, 0},
      {"another window", true, 5, 1, 2, 0},
      {"argument past 4096 bytes", true, 5, 1, 1, 4097 - 50},
  };
  for (const auto& c : cases) {
    open_ = c.open;
    generation_ = c.generation;
    window_ = c.window;
    const std::string payload = "{\"taskId\":\"3\",\"runId\":\"9\",\"fileReferenceId\":\"rel\"" +
                                std::string(c.padding, ' ') + "}";
    EXPECT_EQ(call("g", "orvane.files.preview", payload, c.callWindow), state("g", "error")) << c.what;
    for (const auto& place : previews_.places) EXPECT_FALSE(place.inUse) << c.what;
  }
  open_ = true;
  generation_ = 5;
  window_ = 1;
  // At exactly 4096 bytes the same request is read.
  const std::string payload = "{\"taskId\":\"3\",\"runId\":\"9\",\"fileReferenceId\":\"rel\"" +
                              std::string(4096 - 50, ' ') + "}";
  ASSERT_EQ(payload.size(), 4096u);
  ASSERT_EQ(call("h", "orvane.files.preview", payload), "");
  EXPECT_NE(awaitPreview().find("\"state\":\"ready\""), std::string::npos);
}

// The request slot ids run out at the largest u64: the last id is given, then every request is
// answered "error" at once and parks nothing.
TEST_F(FilePreviewMethods, ThePreviewSlotCounterRefusesOnceItReachesTheLargestValue) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  previews_.nextRequestSlotId = kMax - 1;
  ASSERT_EQ(preview("m1", "rel"), "");
  EXPECT_NE(awaitPreview().find("\"state\":\"ready\""), std::string::npos);
  EXPECT_EQ(previews_.nextRequestSlotId, kMax);
  EXPECT_EQ(preview("m2", "rel"), state("m2", "error"));
  for (const auto& place : previews_.places) EXPECT_FALSE(place.inUse);
}

// A text whose JSON form does not fit the 1 MiB reply is answered with the encoding failure; one
// just within it is sent. (Only limits above the defaults can read that much.)
TEST_F(FilePreviewMethods, AReplyPastTheReplyBufferIsTheEncodingFailure) {
  previews_.limits = {1u << 21, 5'000, 1u << 21};
  write("ws/notes.txt", std::string(524'000, '\t'));  // each tab is two bytes in JSON
  ASSERT_EQ(preview("e1", "rel"), "");
  const std::string fits = awaitPreview();
  EXPECT_EQ(fits.size(), result("e1", "{\"state\":\"ready\",\"content\":\"\",\"truncated\":false,\"redacted\":false}").size() +
                             2 * 524'000);
  write("ws/notes.txt", std::string(525'000, '\t'));
  ASSERT_EQ(preview("e2", "rel"), "");
  EXPECT_EQ(awaitPreview(),
            R"({"id":"e2","ok":false,"error":{"code":"internal_error","message":"File preview encoding failed"}})");
#if defined(__SANITIZE_ADDRESS__)
  // The reply buffer held the text's beginning when it ran out of room: it is wiped before it
  // goes back, as every buffer that held the file's bytes is.
  write("ws/notes.txt", "Qz7-file-words " + std::string(525'000, '\t'));
  ASSERT_EQ(preview("e3", "rel"), "");
  {
    std::unique_lock hold(wakeLock_);
    woken_.wait(hold, [&] { return wakes_ > drained_; });
    drained_ = wakes_;
  }
  const std::size_t before = replies_.size();
  EXPECT_EQ(testing_support::heapBlocksLeftHolding("Qz7-file-words",
                                                   [&] { drainFilePreviewCompletions(previews_); }),
            0);
  ASSERT_EQ(replies_.size(), before + 1);
  EXPECT_EQ(replies_.back(),
            R"({"id":"e3","ok":false,"error":{"code":"internal_error","message":"File preview encoding failed"}})");
#endif
}

#if defined(__SANITIZE_ADDRESS__)
// The reply buffer and the masked copy of a preview that was sent hold the file's text: both are
// wiped before they go back.
TEST_F(FilePreviewMethods, ASentPreviewLeavesNoCopyOfTheTextInMemoryGivenBack) {
  write("ws/notes.txt", "Qz7-sent-words\n");
  ASSERT_EQ(preview("w1", "rel"), "");
  {
    std::unique_lock hold(wakeLock_);
    woken_.wait(hold, [&] { return wakes_ > drained_; });
    drained_ = wakes_;
  }
  const std::size_t before = replies_.size();
  EXPECT_EQ(testing_support::heapBlocksLeftHolding("Qz7-sent-words",
                                                   [&] { drainFilePreviewCompletions(previews_); }),
            0);
  ASSERT_EQ(replies_.size(), before + 1);
  EXPECT_EQ(replies_.back(), result("w1", "{\"state\":\"ready\",\"content\":\"Qz7-sent-words\\n\",\"truncated\":false,"
                                          "\"redacted\":false}"));
}
#endif

// While the attachment store shuts down, before the preview worker has stopped, a preview
// answers "error" at once and parks nothing.
TEST_F(FilePreviewMethods, WhileTheStoreShutsDownAPreviewAnswersErrorAtOnce) {
  store_.shuttingDown = true;
  EXPECT_EQ(preview("d1", "rel"), state("d1", "error"));
  for (const auto& place : previews_.places) EXPECT_FALSE(place.inUse);
  store_.shuttingDown = false;
  ASSERT_EQ(preview("d2", "rel"), "");
  EXPECT_NE(awaitPreview().find("\"state\":\"ready\""), std::string::npos);
}

// The argument's members are read strictly: a reference id of 1 to 128 bytes (a well-formed id
// that names nothing is "missing"), canonical decimal ids within 64 bits, exactly the three
// members once each.
TEST_F(FilePreviewMethods, TheArgumentIsReadStrictly) {
  const auto body = [](std::string_view task, std::string_view run, std::string_view id) {
    return "{\"taskId\":\"" + std::string(task) + "\",\"runId\":\"" + std::string(run) + "\",\"fileReferenceId\":\"" +
           std::string(id) + "\"}";
  };
  struct Case {
    std::string payload, word;
  };
  const Case cases[] = {
      {body("3", "9", std::string(128, 'r')), "missing"},
      {body("3", "9", std::string(129, 'r')), "error"},
      {body("3", "9", ""), "error"},
      {body("18446744073709551615", "9", "rel"), "missing"},
      {body("18446744073709551616", "9", "rel"), "error"},
      {body("3", "09", "rel"), "error"},
      {body("3", "-9", "rel"), "error"},
      {body("3", "9 ", "rel"), "error"},
      {R"({"taskId":"3","runId":"9","fileReferenceId":"rel","extra":"x"})", "error"},
      {R"({"taskId":"3","runId":"9","fileReferenceId":"rel","runId":"9"})", "error"},
      {R"({"taskId":3,"runId":"9","fileReferenceId":"rel"})", "error"},
      {R"(["3","9","rel"])", "error"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("a", "orvane.files.preview", c.payload), state("a", c.word)) << c.payload;
  for (const auto& place : previews_.places) EXPECT_FALSE(place.inUse);
}

// The application's own secret: masked inside a preview, and a truncated preview that ends with
// its first characters ends before them.
TEST_F(FilePreviewMethods, TheApplicationSecretIsMaskedAndItsCutBeginningDropped) {
  std::string primary(64, '\0');
  primary.replace(0, 14, "app-secret-777");
  struct Unset {
    Workbench& w;
    ~Unset() { w.knownSecrets = KnownSecretRecord{}; }
  } unset{*wb_};
  wb_->knownSecrets.primary = primary.data();
  wb_->knownSecrets.primaryCapacity = primary.size();
  wb_->knownSecrets.primaryLength = 14;
  write("ws/notes.txt", "the app-secret-777 is here");
  ASSERT_EQ(preview("p1", "rel"), "");
  EXPECT_EQ(awaitPreview(),
            result("p1", "{\"state\":\"ready\",\"content\":\"the *** is here\",\"truncated\":false,\"redacted\":true}"));
  previews_.limits.maxBytes = 12;  // "the app-secr"
  ASSERT_EQ(preview("p2", "rel"), "");
  EXPECT_EQ(awaitPreview(),
            result("p2", "{\"state\":\"ready\",\"content\":\"the \",\"truncated\":true,\"redacted\":true}"));
}

// A task's credential takes part by its kind: kinds 1 and 2 are masked inside and cut at a
// truncated end, kinds 0, 3 and 4 are shown as they stand.
TEST_F(FilePreviewMethods, ATaskCredentialIsMaskedByItsKind) {
  write("ws/notes.txt", "use sk-live-12345 now");
  struct Case {
    std::uint8_t kind;
    std::uint64_t maxBytes;
    std::string content;
    bool truncated, redacted;
  };
  const Case cases[] = {
      {1, 262'144, "use *** now", false, true}, {2, 262'144, "use *** now", false, true},
      {2, 10, "use ", true, true},              {1, 10, "use ", true, true},
      // Cut right after the whole credential: nothing of it was cut off, so it is masked, not dropped.
      {2, 17, "use ***", true, true},
      {0, 262'144, "use sk-live-12345 now", false, false}, {3, 10, "use sk-liv", true, false},
      {4, 262'144, "use sk-live-12345 now", false, false},
  };
  for (const auto& c : cases) {
    wb_->tasks[0].bindingState = c.kind;
    previews_.limits.maxBytes = c.maxBytes;
    ASSERT_EQ(preview("t", "rel"), "") << int(c.kind);
    EXPECT_EQ(awaitPreview(), result("t", "{\"state\":\"ready\",\"content\":\"" + c.content + "\",\"truncated\":" +
                                              (c.truncated ? "true" : "false") + ",\"redacted\":" +
                                              (c.redacted ? "true" : "false") + "}"))
        << int(c.kind) << " " << c.maxBytes;
  }
}

}  // namespace
}  // namespace app::attachments
