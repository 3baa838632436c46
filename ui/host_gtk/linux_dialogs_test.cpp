// The clipboard and the modal dialogs on the test's X server. The dialogs are answered by the
// test itself: while the slot's nested loop runs (or the loop goes on, for the message box opened
// without waiting), a timer finds the dialog among the toplevels and responds to it as a user
// would.
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"
#include "ui/host_gtk/live_test_support.h"
#include "ui/runtime/open_dialog_paths.h"

namespace ui::host_gtk::testing_live {
namespace {

// Polls every 50 ms until ready() holds (then runs act) or about 20 s have passed (then fails).
void whenReady(std::function<bool()> ready, std::function<void()> act) {
  // Kept on the heap because whenReady returns at once while the timer lives on. The callback
  // deletes it on both ways out: after act, and after giving up.
  struct Poll {
    std::function<bool()> ready;
    std::function<void()> act;
    int left = 400;
  };
  // The timer hangs on the default main context, so it also fires inside the nested loop of a
  // blocking slot. That is why whenReady is called before such a slot: afterwards nothing would
  // answer the dialog. The first check comes after 50 ms, not at once.
  g_timeout_add(50, [](gpointer data) -> gboolean {
    auto* p = static_cast<Poll*>(data);
    if (p->ready()) {
      // act may arm another whenReady; that one has its own Poll and timer, so deleting this one
      // afterwards does not touch it.
      p->act();
      delete p;
      return G_SOURCE_REMOVE;
    }
    // Counted after a failed check, so the 400th failure gives up: 400 checks of 50 ms make 20 s.
    if (--p->left == 0) {
      ADD_FAILURE() << "the dialog never came to the state the test waits for";
      // Cancel whatever dialog is open, so the slot returns and the test ends.
      GList* list = gtk_window_list_toplevels();
      for (GList* l = list; l != nullptr; l = l->next) {
        // File chooser dialogs and message boxes both derive from GtkDialog, so this one test
        // reaches either kind.
        if (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
          gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_CANCEL);
        }
      }
      g_list_free(list);
      delete p;
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }, new Poll{std::move(ready), std::move(act)});
}

// Walks the toplevels without stopping at a match, so with several visible ones the last in the
// list wins. The widget is borrowed, not referenced: it is valid as long as the dialog stays up.
// Null when nothing matches.
template <class Pred>
GtkWidget* findDialog(Pred is) {
  GList* list = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = list; l != nullptr; l = l->next) {
    // The visibility check skips a dialog that has been created but not shown yet, which could not
    // be answered as a user would.
    if (is(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
  }
  g_list_free(list);
  return found;
}
// GtkFileChooserNative, when it goes through no portal, puts up a GtkFileChooserDialog inside this
// process; that is the toplevel found here.
GtkWidget* fileDialog() { return findDialog([](gpointer w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); }); }
GtkWidget* messageDialog() { return findDialog([](gpointer w) { return GTK_IS_MESSAGE_DIALOG(w); }); }

// Walks the widget tree depth first, in child order, so the result follows the order in which
// newMessageDialog added the buttons. The tests index into it on that ground. A button ends the
// descent, as its own child is just its label.
void collectButtons(GtkWidget* w, std::vector<GtkWidget*>* out) {
  if (GTK_IS_BUTTON(w)) {
    out->push_back(w);
    return;
  }
  if (GTK_IS_CONTAINER(w)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* l = children; l != nullptr; l = l->next) collectButtons(GTK_WIDGET(l->data), out);
    g_list_free(children);
  }
}

std::size_t selectedCount(GtkWidget* dialog) {
  // The list and the references in it belong to the caller, so both are released. An empty
  // selection is a null list, whose length is 0.
  GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
  const std::size_t n = g_slist_length(files);
  g_slist_free_full(files, g_object_unref);
  return n;
}

// Opens the folder in the dialog, selects everything in it (the given files) and accepts once
// the chooser holds them all.
void pickFiles(const std::string& folder, std::vector<std::string> paths) {
  // Returns before anything is picked, so it is called ahead of showOpenDialog. Folder and paths
  // are captured by value, since the callbacks run when the arguments are gone.
  whenReady([] { return fileDialog() != nullptr; }, [folder, paths] {
    GtkWidget* d = fileDialog();
    // The folder is loaded asynchronously, so its files can't be selected right here; the second
    // whenReady repeats the selection until the listing has come in.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), folder.c_str());
    whenReady([d, paths] {
      // The folder holds exactly these files: once it is listed, selecting all picks them.
      gtk_file_chooser_select_all(GTK_FILE_CHOOSER(d));
      // Compares the number of files, not their names. With two paths, a listing that has brought
      // one file so far gives 1, and the next tick selects again.
      return selectedCount(d) == paths.size();
    }, [d] { gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT); });
  });
}

using DialogTest = LivePlatform;

// Opens the dialog four times with the same options: ample room, room for one path, exact room,
// and a cancel. The results are kept outside the handler and compared after the loop has ended.
TEST_F(DialogTest, OpenWithSeveralFilesAnswersTheirPathsAndACancelAnswersNone) {
  testing_support::TempDir temp;
  const std::string a = temp.write("a.txt", "a"), b = temp.write("b.txt", "b");
  // Joined by the slot to "txt;.md", which becomes the patterns "*.txt" and "*.md". Both files
  // match the first, so the filter does not hide them from select-all.
  const Text patterns[] = {Text("txt"), Text(".md")};
  const DialogFilter filter{Text("Text"), patterns, 2};
  std::vector<std::string> results;
  // The starting values here and below differ from the expected ones where the slot's write is
  // under test, so a call that leaves them untouched fails the test.
  std::size_t cutCount = 99, cutBytes = 0, cancelCount = 99;
  PlatformError cutAnswer = PlatformError::Success, exactAnswer = PlatformError::WriteFailed;
  std::size_t exactCount = 0, exactBytes = 0;
  run([&](const PlatformEvent& e) {
    if (e.eventKind() != PlatformEventKind::app_start) return;
    // The two flags ask for files instead of folders and allow several at once; without the latter
    // pickFiles would never see two files selected.
    OpenDialogOptions o{Text("Pick"), Text(temp.path()), &filter, 1, false, true};
    char buffer[4'096];
    std::size_t count = 0, bytes = 0;
    pickFiles(temp.path(), {a, b});
    ASSERT_EQ(platform_.slots.showOpenDialog(platform_.context, &o, buffer, sizeof buffer, &count, &bytes),
              PlatformError::Success);
    ASSERT_EQ(count, 2u);
    results.emplace_back(buffer, bytes);

    // Room for the first path only.
    pickFiles(temp.path(), {a, b});
    // The first path takes a.size() bytes, which leaves one byte: too little for the line feed and
    // the second path. The slot stops there with one path counted.
    cutAnswer = platform_.slots.showOpenDialog(platform_.context, &o, buffer, a.size() + 1, &cutCount, &cutBytes);
    // The first path stays in the buffer after the failure. It is cut out by its own length,
    // because cutBytes is above the capacity here and no length of valid text.
    results.emplace_back(buffer, a.size());

    // Exactly room for both.
    pickFiles(temp.path(), {a, b});
    // Two paths and the line feed between them fill the buffer to its last byte; the layout needs
    // no terminating zero.
    exactAnswer = platform_.slots.showOpenDialog(platform_.context, &o, buffer, a.size() + 1 + b.size(), &exactCount,
                                                 &exactBytes);

    whenReady([] { return fileDialog() != nullptr; },
              [] { gtk_dialog_response(GTK_DIALOG(fileDialog()), GTK_RESPONSE_CANCEL); });
    // The slot zeroes the counts before it opens the dialog and skips reading the files on any
    // response but accept, so a cancel is a success with no paths.
    EXPECT_EQ(platform_.slots.showOpenDialog(platform_.context, &o, buffer, sizeof buffer, &cancelCount, &bytes),
              PlatformError::Success);
    quit();
  }, 60'000);
  // Fatal, because the entries are indexed below.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], a + "\n" + b);
  EXPECT_EQ(cutAnswer, PlatformError::NoSpaceLeft);
  EXPECT_EQ(cutCount, 1u);
  // A cut answer reports capacity + 1. The capacity was a.size() + 1, so a path of 10 bytes would
  // give 11 + 1 = 12.
  EXPECT_EQ(cutBytes, a.size() + 2);
  EXPECT_EQ(results[1], a);
  EXPECT_EQ(exactAnswer, PlatformError::Success);
  EXPECT_EQ(exactCount, 2u);
  EXPECT_EQ(exactBytes, a.size() + 1 + b.size());
  EXPECT_EQ(cancelCount, 0u);
}

TEST_F(DialogTest, ANameWithALineFeedIsOnePathOfTheAnswer) {
  testing_support::TempDir temp;
  const std::string plain = temp.write("plain.txt", "a"), odd = temp.write("line\nbreak.txt", "b");
  std::string text;
  std::size_t count = 0;
  run([&](const PlatformEvent& e) {
    if (e.eventKind() != PlatformEventKind::app_start) return;
    // No filters: the joined text is empty, applyFilters adds nothing and the chooser lists both
    // files.
    OpenDialogOptions o{Text("Pick"), Text(temp.path()), nullptr, 0, false, true};
    char buffer[4'096];
    std::size_t bytes = 0;
    pickFiles(temp.path(), {plain, odd});
    EXPECT_EQ(platform_.slots.showOpenDialog(platform_.context, &o, buffer, sizeof buffer, &count, &bytes),
              PlatformError::Success);
    // Taken by length, since the answer holds a zero byte that would end a C string in the middle
    // of the name.
    text.assign(buffer, bytes);
    quit();
  }, 60'000);
  EXPECT_EQ(count, 2u);
  // The answer's layout (ui/runtime/open_dialog_paths.h): the name's line feed is a zero byte.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  std::vector<std::string> paths = openDialogPaths(text);
  // The order in which the chooser hands out the files is not part of the test. Sorted, "line"
  // comes before "plain", so odd is first.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{odd, plain}));
}

TEST_F(DialogTest, SaveAnswersTheChosenPath) {
  testing_support::TempDir temp;
  std::string chosen;
  run([&](const PlatformEvent& e) {
    if (e.eventKind() != PlatformEventKind::app_start) return;
    SaveDialogOptions o{Text("Save"), Text(temp.path()), Text("draft.md"), nullptr, 0};
    // Capturing by reference works here because showSaveDialog below blocks in its nested loop, so
    // the locals are still alive when the callback runs.
    whenReady([] { return fileDialog() != nullptr; }, [&] {
      GtkWidget* d = fileDialog();
      // The slot sets defaultName before it runs the dialog, so the name is there by the time the
      // dialog is visible.
      EXPECT_EQ(std::string(gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(d))), "draft.md");
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), temp.path().c_str());
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), "notes.md");
      // The new folder and name may take some turns of the loop to show in the chooser, and
      // accepting earlier could answer another path or none. The dialog is captured by value, as
      // the outer callback has returned by the time this one runs.
      whenReady([d] {
        gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
        // Null is ruled out first, since a std::string can't be built from it.
        const bool ready = name != nullptr && std::string(name).ends_with("notes.md");
        g_free(name);
        return ready;
      }, [d] { gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT); });
    });
    char buffer[4'096];
    Text out("", 0);
    ASSERT_EQ(platform_.slots.showSaveDialog(platform_.context, &o, buffer, sizeof buffer, &out),
              PlatformError::Success);
    // The answer is a view into the local buffer, so it is copied before the handler returns.
    chosen = std::string(out.view());
    quit();
  }, 60'000);
  EXPECT_EQ(chosen, temp.path() + "/notes.md");
}

TEST_F(DialogTest, AMessageBoxShowsTheGivenButtonsAndAnswersTheirPlace) {
  std::vector<std::string> labels;
  std::string title;
  std::uint32_t second = 99, escaped = 99;
  run([&](const PlatformEvent& e) {
    if (e.eventKind() != PlatformEventKind::app_start) return;
    // The empty title tests the fallback title, and the empty secondary leaves a gap: "Keep" has
    // response 100, none has 101 and "Discard" has 102.
    MessageDialog m{Text("", 0), Text("Discard the draft?"), Text("It was never saved."), Text("Keep"),
                    Text("", 0), Text("Discard"), MessageDialogStyle::warning};
    whenReady([] { return messageDialog() != nullptr; }, [&] {
      GtkWidget* d = messageDialog();
      title = gtk_window_get_title(GTK_WINDOW(d));
      std::vector<GtkWidget*> buttons;
      collectButtons(d, &buttons);
      for (GtkWidget* b : buttons) labels.emplace_back(gtk_button_get_label(GTK_BUTTON(b)));
      // The second button on screen is the third place of the record, so its response 102 answers
      // 2, not 1.
      if (buttons.size() == 2) gtk_button_clicked(GTK_BUTTON(buttons[1]));
    });
    ASSERT_EQ(platform_.slots.showMessageDialog(platform_.context, &m, &second), PlatformError::Success);
    // Closing the box (or Escape) answers the first button.
    whenReady([] { return messageDialog() != nullptr; },
              [] { gtk_dialog_response(GTK_DIALOG(messageDialog()), GTK_RESPONSE_DELETE_EVENT); });
    // This record does not set closeAnswersSecondary, so a response that is no button leaves the 0
    // the slot wrote at the start.
    ASSERT_EQ(platform_.slots.showMessageDialog(platform_.context, &m, &escaped), PlatformError::Success);
    quit();
  }, 30'000);
  EXPECT_EQ(labels, (std::vector<std::string>{"Keep", "Discard"}));
  EXPECT_EQ(title, "durezi-zad");
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(escaped, 0u);
}

// A prompt whose primary button grants something asks that a close answers its secondary: the
// box closed from its title bar, or with Escape, answers 1, never the granting 0.
TEST_F(DialogTest, APromptClosedWithoutAButtonAnswersItsSecondaryWhenItAsks) {
  std::uint32_t closed = 99, escaped = 99, primary = 99;
  run([&](const PlatformEvent& e) {
    if (e.eventKind() != PlatformEventKind::app_start) return;
    // The trailing true is closeAnswersSecondary. It turns a response other than 100, 101 or 102
    // into 1.
    MessageDialog m{Text("Approve MCP connection"), Text("Connect to the server?"), Text("", 0),
                    Text("Approve connection"), Text("Cancel"), Text("", 0), MessageDialogStyle::info, true};
    // Goes through the window's delete event, as the title bar does, while the next round sends
    // the resulting response directly.
    whenReady([] { return messageDialog() != nullptr; }, [] { gtk_window_close(GTK_WINDOW(messageDialog())); });
    ASSERT_EQ(platform_.slots.showMessageDialog(platform_.context, &m, &closed), PlatformError::Success);
    whenReady([] { return messageDialog() != nullptr; },
              [] { gtk_dialog_response(GTK_DIALOG(messageDialog()), GTK_RESPONSE_DELETE_EVENT); });
    ASSERT_EQ(platform_.slots.showMessageDialog(platform_.context, &m, &escaped), PlatformError::Success);
    // The third round shows that the flag leaves real buttons alone: "Approve connection" has
    // response 100 and still answers 0.
    whenReady([] { return messageDialog() != nullptr; }, [] {
      std::vector<GtkWidget*> buttons;
      collectButtons(messageDialog(), &buttons);
      if (!buttons.empty()) gtk_button_clicked(GTK_BUTTON(buttons[0]));
    });
    ASSERT_EQ(platform_.slots.showMessageDialog(platform_.context, &m, &primary), PlatformError::Success);
    quit();
  }, 30'000);
  EXPECT_EQ(closed, 1u);
  EXPECT_EQ(escaped, 1u);
  EXPECT_EQ(primary, 0u);
}

// The message box that does not hold the loop: the call returns with the box up, and its answer
// comes from the loop through the reply: the place of the button taken, kMessageDialogDismissed
// for a box closed from its title bar. A box taken down through closeMessageDialog never answers.
TEST_F(DialogTest, AMessageBoxOpenedWithoutWaitingAnswersThroughItsReply) {
  // Collects the replies in the order they come. It is declared outside the handler because they
  // arrive from the loop after the handler has returned; the same holds for whatever the nested
  // callbacks below capture by reference.
  struct Answers {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> got;
    static void answered(void* self, std::uint64_t id, std::uint32_t button) {
      static_cast<Answers*>(self)->got.emplace_back(id, button);
    }
  } answers;
  const MessageDialogReply reply{&answers, Answers::answered};
  const MessageDialog m{Text("Authorize"), Text("Continue?"), Text("", 0), Text("Continue"), Text("Cancel"),
                        Text("", 0), MessageDialogStyle::info};
  std::uint64_t first = 0, second = 0, third = 0;
  bool upOnReturn = false;
  std::vector<std::string> labels;
  auto open = [&](std::uint64_t* id) {
    EXPECT_EQ(platform_.slots.openMessageDialog(platform_.context, &m, &reply, id), PlatformError::Success);
  };
  run([&](const PlatformEvent& e) {
    if (e.eventKind() != PlatformEventKind::app_start) return;
    open(&first);
    // Checked before the loop has had a turn: the box must already be visible, and no reply can
    // have come yet.
    upOnReturn = messageDialog() != nullptr && answers.got.empty();
    whenReady([] { return messageDialog() != nullptr; }, [&] {
      std::vector<GtkWidget*> buttons;
      collectButtons(messageDialog(), &buttons);
      for (GtkWidget* b : buttons) labels.emplace_back(gtk_button_get_label(GTK_BUTTON(b)));
      if (buttons.size() == 2) gtk_button_clicked(GTK_BUTTON(buttons[1]));
      // Waits for the reply and for the box to be gone, so that messageDialog() in the next step
      // can't find the old one.
      whenReady([&] { return answers.got.size() == 1 && messageDialog() == nullptr; }, [&] {
        open(&second);
        whenReady([] { return messageDialog() != nullptr; }, [&] {
          // Ends in a response that is none of 100, 101 and 102, which this way of opening reports
          // as kMessageDialogDismissed instead of a button's place.
          gtk_window_close(GTK_WINDOW(messageDialog()));
          whenReady([&] { return answers.got.size() == 2 && messageDialog() == nullptr; }, [&] {
            open(&third);
            EXPECT_NE(messageDialog(), nullptr);
            // The first close clears the stored reply and destroys the widget, whose destroy
            // handler drops the id. The second finds no such id and still succeeds, so closing
            // twice is allowed.
            EXPECT_EQ(platform_.slots.closeMessageDialog(platform_.context, third), PlatformError::Success);
            EXPECT_EQ(platform_.slots.closeMessageDialog(platform_.context, third), PlatformError::Success);
            // At least one more tick passes before quitting, in which a stray reply for the third
            // box would be recorded and break the last comparison.
            whenReady([] { return messageDialog() == nullptr; }, [&] { quit(); });
          });
        });
      });
    });
  }, 30'000);
  EXPECT_TRUE(upOnReturn);
  EXPECT_EQ(labels, (std::vector<std::string>{"Continue", "Cancel"}));
  // The serial is incremented before use, so 0 is never the id of an opened box at this point; the
  // slot writes it beforehand as "none".
  ASSERT_NE(first, 0u);
  EXPECT_NE(second, first);
  EXPECT_NE(third, second);
  // Two entries for three boxes: the third was taken down by closeMessageDialog.
  EXPECT_EQ(answers.got, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{first, 1u}, {second, kMessageDialogDismissed}}));
}

// Traced: " .md" is trimmed and gets a star; "txt " is trimmed and gets "*."; the empty entry
// between the semicolons is dropped; "*.tar.gz" loses the white space around it and stays, as it
// has a star already; the last blank entry trims to nothing.
TEST(DialogPatterns, EntriesBecomeGlobPatterns) {
  EXPECT_EQ(dialogFilterPatterns(" .md;txt ;;\t*.tar.gz\r\n; "),
            (std::vector<std::string>{"*.md", "*.txt", "*.tar.gz"}));
  // The loop still runs once for empty input, with an empty entry that is dropped.
  EXPECT_TRUE(dialogFilterPatterns("").empty());
}

// ---- clipboard ----

using ClipboardTest = LivePlatform;

std::string readText(const PlatformInterface& p, std::size_t capacity, PlatformError* e) {
  // One byte more than the slot is told about, so data() points to real storage even for a
  // capacity of 0. The text is copied out before the buffer goes.
  std::vector<char> buffer(capacity + 1);
  Text out("", 0);
  *e = p.slots.readClipboardText(p.context, buffer.data(), capacity, &out);
  return std::string(out.view());
}
std::string readData(const PlatformInterface& p, std::string_view mime, std::size_t capacity, PlatformError* e) {
  std::vector<char> buffer(capacity + 1);
  Text out("", 0);
  *e = p.slots.readClipboardData(p.context, Text(mime), buffer.data(), capacity, &out);
  return std::string(out.view());
}

// The child: reads the clipboard text in a process of its own and writes it to the file named
// by ORVANE_CLIPBOARD_OUT.
TEST(ClipboardChild, DISABLED_WritesTheClipboardText) {
  // Disabled, so an ordinary run skips it; the round-trip test below starts it with the flag that
  // includes disabled tests.
  const char* out = std::getenv("ORVANE_CLIPBOARD_OUT");
  ASSERT_NE(out, nullptr);
  // Uses no fixture, so it sets up GTK itself.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  // Runs a loop until the clipboard's owner has answered, so the parent has to keep its own loop
  // turning meanwhile.
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  // "(none)" tells a missing text from an empty one. The temporary stream closes at the end of the
  // statement, so the file is complete before the process exits.
  std::ofstream(out) << (text != nullptr ? text : "(none)");
  g_free(text);
}

TEST_F(ClipboardTest, TextAndRichDataRoundTripAndOtherProgramsSeeThem) {
  testing_support::TempDir temp;
  const std::string seen = temp.file("seen.txt");
  int childStatus = -1;
  run([&](const PlatformEvent& e) {
    if (e.eventKind() != PlatformEventKind::app_start) return;
    PlatformError err{};
    ASSERT_EQ(platform_.slots.writeClipboardText(platform_.context, Text("line one\nzwei \xC3\xBC")),
              PlatformError::Success);
    EXPECT_EQ(readText(platform_, 64, &err), "line one\nzwei \xC3\xBC");
    EXPECT_EQ(err, PlatformError::Success);
    // Plain text written through the text slot is also readable by its MIME type, whose case does
    // not matter.
    EXPECT_EQ(readData(platform_, "Text/Plain", 64, &err), "line one\nzwei \xC3\xBC");

    // Another process reads what this one owns while the loop serves it.
    gchar* argv[] = {const_cast<gchar*>("/proc/self/exe"), const_cast<gchar*>("--gtest_also_run_disabled_tests"),
                     const_cast<gchar*>("--gtest_filter=ClipboardChild.DISABLED_WritesTheClipboardText"), nullptr};
    // Changes a copy of the environment, so the variable reaches the child and not this process.
    gchar** envp = g_environ_setenv(g_get_environ(), "ORVANE_CLIPBOARD_OUT", seen.c_str(), TRUE);
    GPid pid = 0;
    // Must be asynchronous: waiting for the child here would stop the loop that serves its
    // request, and neither side could go on. The child is left unreaped because the watch below
    // needs to collect its status.
    ASSERT_TRUE(g_spawn_async(nullptr, argv, envp, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, nullptr));
    g_strfreev(envp);
    using Watch = std::pair<int*, std::function<void()>>;
    // The handler returns after this, and the loop serves the child until it exits; the watch then
    // stores the status and quits. Its data is on the heap, as it outlives the handler.
    g_child_watch_add(pid, [](GPid child, gint status, gpointer data) {
      auto* watch = static_cast<Watch*>(data);
      *watch->first = status;
      g_spawn_close_pid(child);
      watch->second();
      delete watch;
    }, new Watch(&childStatus, [this] { quit(); }));
  }, 60'000);
  EXPECT_EQ(childStatus, 0);
  // The real proof that the child ran: the exit status alone would also be 0 if the filter had
  // matched no test.
  EXPECT_EQ(testing_support::TempDir::read(seen), "line one\nzwei \xC3\xBC");
}

TEST_F(ClipboardTest, HtmlAndRtfTravelAsTheyAreAndUnsupportedTypesLeaveTheClipboard) {
  run([&](const PlatformEvent& e) {
    if (e.eventKind() != PlatformEventKind::app_start) return;
    PlatformError err{};
    const ClipboardData html{Text("text/html"), Text("<b>x</b>")};
    ASSERT_EQ(platform_.slots.writeClipboardData(platform_.context, &html), PlatformError::Success);
    EXPECT_EQ(readData(platform_, "text/html", 64, &err), "<b>x</b>");
    // The content is 8 bytes long, so 8 is an exact fit, and the 7 below fails with an empty text
    // instead of a shortened one.
    EXPECT_EQ(readData(platform_, "TEXT/HTML", 8, &err), "<b>x</b>");
    EXPECT_EQ(err, PlatformError::Success);
    EXPECT_EQ(readData(platform_, "text/html", 7, &err), "");
    EXPECT_EQ(err, PlatformError::NoSpaceLeft);

    const ClipboardData png{Text("image/png"), Text("\x89PNG")};
    // The refusal must come before the clipboard is touched, as the next read expects the HTML
    // still there.
    EXPECT_EQ(platform_.slots.writeClipboardData(platform_.context, &png), PlatformError::UnsupportedService);
    EXPECT_EQ(readData(platform_, "text/html", 64, &err), "<b>x</b>") << "the old content stays";
    EXPECT_EQ(readData(platform_, "image/png", 64, &err), "");
    EXPECT_EQ(err, PlatformError::Success) << "a picture is read, and the HTML owner offers none";
    // An unsupported type is an error, while a supported one that the owner does not offer is a
    // success with empty text.
    EXPECT_EQ(readData(platform_, "image/gif", 64, &err), "");
    EXPECT_EQ(err, PlatformError::UnsupportedService);

    const ClipboardData rtf{Text("application/rtf"), Text("{\\rtf1 x}")};
    ASSERT_EQ(platform_.slots.writeClipboardData(platform_.context, &rtf), PlatformError::Success);
    // Written as application/rtf and read as text/rtf: both names lead to the same content.
    EXPECT_EQ(readData(platform_, "text/rtf", 64, &err), "{\\rtf1 x}");
    EXPECT_EQ(readData(platform_, "text/html", 64, &err), "") << "the RTF owner offers no HTML";
    EXPECT_EQ(err, PlatformError::Success);

    // HTML another program offered as UTF-16 with a byte-order mark reads as UTF-8.
    static const char kUtf16[] = "\xFF\xFE<\0i\0>\0\xFC\0<\0/\0i\0>\0";
    // Static like the bytes, which lets the callback below do without captures; GTK takes a plain
    // function pointer.
    static const GtkTargetEntry target = {const_cast<gchar*>("text/html"), 0, 0};
    gtk_clipboard_set_with_data(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), &target, 1,
        [](GtkClipboard*, GtkSelectionData* s, guint, gpointer) {
          // The length is given because the bytes contain zeros: 2 for the mark and 8 units of 2
          // make 18, without the literal's own terminator.
          gtk_selection_data_set(s, gtk_selection_data_get_target(s), 8, reinterpret_cast<const guchar*>(kUtf16),
                                 sizeof kUtf16 - 1);
        },
        nullptr, nullptr);
    EXPECT_EQ(readData(platform_, "text/html", 64, &err), "<i>\xC3\xBC</i>");
    quit();
  }, 30'000);
}

// What another program offers, served from this process: each target's bytes by its info number.
struct Offered {
  // The clipboard keeps a pointer to this object and reads these bytes on each request, so the
  // object must stay alive and in place until the clipboard is cleared or taken over.
  std::vector<std::string> bytes;
  static void get(GtkClipboard*, GtkSelectionData* s, guint info, gpointer self) {
    const std::string& b = static_cast<Offered*>(self)->bytes[info];
    gtk_selection_data_set(s, gtk_selection_data_get_target(s), 8, reinterpret_cast<const guchar*>(b.data()),
                           static_cast<gint>(b.size()));
  }
  void offer(std::vector<std::pair<const char*, std::string>> targets) {
    bytes.clear();
    std::vector<GtkTargetEntry> entries;
    for (auto& [name, b] : targets) {
      // The index is taken before the bytes are pushed, so the first target gets 0 and the second
      // 1, matching the lookup in get.
      entries.push_back({const_cast<gchar*>(name), 0, static_cast<guint>(bytes.size())});
      bytes.push_back(b);
    }
    ASSERT_TRUE(gtk_clipboard_set_with_data(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), entries.data(),
                                            static_cast<guint>(entries.size()), &Offered::get, nullptr, this));
  }
};

// A 24x16 picture in a format the toolkit writes ("png", "bmp").
std::string pictureBytes(const char* format) {
  // Width and height differ, so a swap of the two would show in the size check.
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 24, 16);
  gdk_pixbuf_fill(pixbuf, 0x3366ccff);
  gchar* bytes = nullptr;
  gsize length = 0;
  std::string out;
  // Copied by length, as picture data contains zero bytes. A failed save gives an empty string,
  // which the test checks for.
  if (gdk_pixbuf_save_to_buffer(pixbuf, &bytes, &length, format, nullptr, nullptr)) out.assign(bytes, length);
  g_free(bytes);
  g_object_unref(pixbuf);
  return out;
}

// The width and height of PNG bytes, read back by the toolkit; 0x0 when they are no picture.
std::pair<int, int> pngSize(const std::string& png) {
  if (!png.starts_with("\x89PNG\r\n\x1a\n")) return {0, 0};
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  std::pair<int, int> size{0, 0};
  // The loader is closed before the picture is asked for, since closing reports data that ends too
  // early.
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    // The picture belongs to the loader, so its size is read before the loader is released.
    GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(loader);
    if (p != nullptr) size = {gdk_pixbuf_get_width(p), gdk_pixbuf_get_height(p)};
  }
  g_object_unref(loader);
  return size;
}

// A picture another program copied reads as PNG: its PNG target as it is, else a picture of
// another image type encoded here; files a file manager copied read as a URI list, from
// text/uri-list or from GNOME's copied-files target. Neither kind can be written.
TEST_F(ClipboardTest, APictureReadsAsPngAndCopiedFilesAsAUriList) {
  // Outside the handler, because the clipboard refers to it while the loop runs.
  Offered offered;
  run([&](const PlatformEvent& e) {
    if (e.eventKind() != PlatformEventKind::app_start) return;
    PlatformError err{};
    const std::string png = pictureBytes("png"), bmp = pictureBytes("bmp");
    ASSERT_FALSE(png.empty());
    ASSERT_FALSE(bmp.empty());
    offered.offer({{"image/png", png}});
    EXPECT_EQ(readData(platform_, "Image/PNG", png.size(), &err), png);
    EXPECT_EQ(err, PlatformError::Success);
    // One byte short gives an error and no bytes, since part of a picture would be useless.
    EXPECT_EQ(readData(platform_, "image/png", png.size() - 1, &err), "");
    EXPECT_EQ(err, PlatformError::NoSpaceLeft);
    EXPECT_EQ(readData(platform_, "text/uri-list", 256, &err), "");
    EXPECT_EQ(err, PlatformError::Success) << "a picture is no file list";

    offered.offer({{"image/bmp", bmp}});
    // The size of the encoded picture is not known beforehand, hence the 1 MiB of room. The
    // dimensions are compared, not the bytes, which depend on the encoder.
    const std::string encoded = readData(platform_, "image/png", 1 << 20, &err);
    EXPECT_EQ(err, PlatformError::Success);
    EXPECT_EQ(pngSize(encoded), std::make_pair(24, 16));

    struct Case {
      const char* target;
      std::string offered, read;
    };
    // A URI list passes through unchanged, comment line included. From the copied-files target the
    // leading "copy" or "cut" goes and each URI ends in CR LF; a final line feed adds no empty
    // entry. Another verb, or a plain path offered as text, gives an empty list.
    const Case cases[] = {
        {"text/uri-list", "file:///tmp/a%20b.png\r\n# a comment\r\nfile:///tmp/c.png\r\n",
         "file:///tmp/a%20b.png\r\n# a comment\r\nfile:///tmp/c.png\r\n"},
        {"x-special/gnome-copied-files", "copy\nfile:///tmp/a%20b.png\nfile:///tmp/c.png",
         "file:///tmp/a%20b.png\r\nfile:///tmp/c.png\r\n"},
        {"x-special/gnome-copied-files", "cut\nfile:///tmp/d.png\n", "file:///tmp/d.png\r\n"},
        {"x-special/gnome-copied-files", "move\nfile:///tmp/d.png\n", ""},
        {"UTF8_STRING", "/tmp/d.png", ""},
    };
    for (const Case& c : cases) {
      offered.offer({{c.target, c.offered}});
      EXPECT_EQ(readData(platform_, "text/uri-list", 256, &err), c.read) << c.target << " " << c.offered;
      EXPECT_EQ(err, PlatformError::Success);
      EXPECT_EQ(readData(platform_, "image/png", 256, &err), "") << "no picture in " << c.target;
    }

    for (const char* mime : {"image/png", "text/uri-list"}) {
      const ClipboardData d{Text(mime), Text("x")};
      EXPECT_EQ(platform_.slots.writeClipboardData(platform_.context, &d), PlatformError::UnsupportedService) << mime;
    }
    // Gives up the ownership while offered still exists; a later request would otherwise call get
    // with a pointer to a destroyed object.
    gtk_clipboard_clear(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    quit();
  }, 30'000);
}

}  // namespace
}  // namespace ui::host_gtk::testing_live
