// Native control views on the real platform: the widgets they become, where they sit, what
// they show and name, the commands they raise, focus and closing.
#include <cmath>

#include "ui/host_gtk/internal/host_internal.h"
#include "ui/host_gtk/live_test_support.h"

namespace ui::host_gtk::testing_live {
namespace {

// Shared steps for tests against a running platform. Views are made through the platform's slots,
// so the translation of options and error codes is tested too, while the results are read straight
// from the GTK widgets in the host's records.
class NativeViewTest : public LivePlatform {
 protected:
  // Makes a visible, enabled view, in window 1 unless told otherwise. The frame comes before the
  // texts because each test needs one, while text, parent and command default to empty.
  PlatformError create(std::string_view label, ViewKind kind, Rect frame, std::string_view text = "",
                       std::string_view parent = "", std::string_view command = "", std::uint64_t windowId = 1) {
    ViewOptions o{};
    o.windowId = windowId;
    o.label = Text(label);
    o.text = Text(text);
    o.parent = Text(parent);
    o.command = Text(command);
    o.frame = frame;
    o.enabled = true;
    o.visible = true;
    o.kind = static_cast<std::uint8_t>(kind);
    return platform_.slots.createView(platform_.context, &o);
  }
  // Builds the same "id:label" key as the host, for example "1:save". It gives null for a view
  // that was never made or has been closed, and several tests use that to show that nothing is
  // left behind.
  GtkWidget* widget(std::string_view label, std::uint64_t windowId = 1) {
    const auto it = host_->nativeViews.find(std::to_string(windowId) + ":" + std::string(label));
    return it == host_->nativeViews.end() ? nullptr : it->second->widget;
  }
  // Runs the loop until the widget has been given its place.
  static void waitForAllocation(GtkWidget* w) {
    // GTK reports a width of 1 until a widget has been laid out, so a width of 1 or less counts as
    // not yet placed. The loop gives up after about ten seconds without failing; the checks that
    // follow do that.
    for (int i = 0; i < 10'000 && (gtk_widget_get_allocated_width(w) <= 1 || !gtk_widget_get_mapped(w)); ++i) {
      g_main_context_iteration(nullptr, FALSE);
      g_usleep(1'000);
    }
  }
  // Runs the loop until the view sits at (x, y) in the window (a move takes effect at the next
  // layout), at most a few seconds; then checks where it is.
  void expectAt(std::string_view label, int x, int y) {
    // An ASSERT here leaves only this helper, not the test that called it, but it still marks the
    // test as failed.
    GtkWidget* w = widget(label);
    ASSERT_NE(w, nullptr);
    waitForAllocation(w);
    int atX = -1, atY = -1;
    for (int i = 0; i < 2'500; ++i) {
      // Measured against the window's overlay, so the result is a position in the window even for
      // a view nested in several containers.
      ASSERT_TRUE(gtk_widget_translate_coordinates(w, host_->windows.at(1)->overlay, 0, 0, &atX, &atY));
      if (atX == x && atY == y) break;
      // Does not block when nothing is pending; the short sleep paces the loop, which lasts about
      // five seconds at most (2,500 times 2 ms).
      g_main_context_iteration(nullptr, FALSE);
      g_usleep(2'000);
    }
    EXPECT_EQ(atX, x) << label;
    EXPECT_EQ(atY, y) << label;
  }
  // The labels in packing order, which is also the order of the segment indices. Only the list is
  // freed; the buttons and their strings stay with the box.
  static std::vector<std::string> segmentLabels(GtkWidget* box) {
    std::vector<std::string> labels;
    GList* items = gtk_container_get_children(GTK_CONTAINER(box));
    for (GList* at = items; at != nullptr; at = at->next) labels.emplace_back(gtk_button_get_label(GTK_BUTTON(at->data)));
    g_list_free(items);
    return labels;
  }
  // A missing name reads as an empty string, so a comparison fails plainly instead of building a
  // string from null.
  static std::string accessibleName(GtkWidget* w) {
    const char* name = atk_object_get_name(gtk_widget_get_accessible(w));
    return name != nullptr ? name : "";
  }
  // Runs the body once, when the application has started, and then ends the loop. A failed ASSERT
  // returns from the body only, so quit() is still reached and the test doesn't hang.
  void onStart(std::function<void()> body) {
    run([&](const PlatformEvent& e) {
      if (e.eventKind() != PlatformEventKind::app_start) return;
      body();
      quit();
    }, 20'000);
  }
};

// Covers which controls raise a command and how often. The clicks are made through GTK, so they
// take the same signal path as a user's.
TEST_F(NativeViewTest, AClickedButtonAndAChangedSegmentRaiseTheirCommands) {
  std::vector<std::pair<std::string, std::string>> commands;  // command, view label
  // Commands come in through the same handler as the start event, so they are dealt with first and
  // return early.
  run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::native_command) {
      const NativeCommandPayload& p = e.payload.nativeCommand;
      EXPECT_EQ(p.windowId, 1u);
      commands.emplace_back(std::string(p.name.view()), std::string(p.viewLabel.view()));
      return;
    }
    if (e.eventKind() != PlatformEventKind::app_start) return;
    ASSERT_EQ(create("save", ViewKind::button, Rect{0, 0, 80, 30}, "Save", "", "doc.save"), PlatformError::Success);
    ASSERT_EQ(create("quiet", ViewKind::button, Rect{0, 40, 80, 30}, "Quiet"), PlatformError::Success);
    // The middle part is only a space, so the control gets two segments, "A" with index 0 and "B"
    // with index 1.
    ASSERT_EQ(create("mode", ViewKind::segmented_control, Rect{0, 80, 200, 30}, "  A | |B ", "", "view.mode"),
              PlatformError::Success);
    ASSERT_EQ(create("tick", ViewKind::checkbox, Rect{0, 120, 80, 30}, "Tick", "", "doc.tick"),
              PlatformError::Success);
    // This field has a command on purpose: without one, its silence below would prove nothing.
    ASSERT_EQ(create("name", ViewKind::text_field, Rect{0, 160, 80, 30}, "Name", "", "doc.name"),
              PlatformError::Success);
    gtk_button_clicked(GTK_BUTTON(widget("save")));
    gtk_button_clicked(GTK_BUTTON(widget("quiet")));  // no command: nothing raised
    gtk_button_clicked(GTK_BUTTON(widget("tick")));
    g_signal_emit_by_name(widget("name"), "activate");  // a text field never raises
    GtkWidget* mode = widget("mode");
    EXPECT_EQ(segmentLabels(mode), (std::vector<std::string>{"A", "B"}));
    GList* items = gtk_container_get_children(GTK_CONTAINER(mode));
    // The box owns the buttons, so both pointers stay valid after the list is freed.
    GtkWidget* first = GTK_WIDGET(items->data);
    GtkWidget* second = GTK_WIDGET(items->next->data);
    g_list_free(items);
    EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(first)));
    gtk_button_clicked(GTK_BUTTON(first));   // already selected: no change
    gtk_button_clicked(GTK_BUTTON(second));  // a change
    gtk_button_clicked(GTK_BUTTON(second));  // no change
    gtk_button_clicked(GTK_BUTTON(first));   // a change back
    quit();
  }, 20'000);
  // One entry each for "save" and "tick", in click order, then two for "mode": four clicks on its
  // segments, of which only two change the selection.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"doc.save", "save"}, {"doc.tick", "tick"}, {"view.mode", "mode"}, {"view.mode", "mode"}};
  EXPECT_EQ(commands, want);
}

// Tests the splitting alone, without a running platform.
TEST(SegmentItems, AreTrimmedNonEmptyPartsWithDefaults) {
  struct Case {
    std::string_view text;
    std::vector<std::string> want;
  };
  // Only a text of length zero gives the defaults. A single space is not empty, yet has no usable
  // part, so it gives "Segment", as "|  " does.
  const Case kCases[] = {
      {"  A | |B ", {"A", "B"}}, {"", {"One", "Two"}}, {"|  ", {"Segment"}}, {" ", {"Segment"}},
      {"One", {"One"}},          {"a|b|c", {"a", "b", "c"}}, {"\tx\t|", {"x"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(segmentItems(c.text), c.want);
  }
}

// Both controls have a command, so a selection signal that leaked out while segments are built or
// replaced would be counted.
TEST_F(NativeViewTest, SegmentedControlsShowTheirItemsAndTakeNewOnesWithoutACommand) {
  int raised = 0;
  run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::native_command) ++raised;
    if (e.eventKind() != PlatformEventKind::app_start) return;
    ASSERT_EQ(create("empty", ViewKind::segmented_control, Rect{0, 0, 200, 30}, "", "", "c"), PlatformError::Success);
    ASSERT_EQ(create("bar", ViewKind::segmented_control, Rect{0, 40, 200, 30}, "|  ", "", "c"), PlatformError::Success);
    // Shows that an empty text gives the default items and not the label "empty", which a button
    // without text would show.
    EXPECT_EQ(segmentLabels(widget("empty")), (std::vector<std::string>{"One", "Two"}));
    EXPECT_EQ(segmentLabels(widget("bar")), (std::vector<std::string>{"Segment"}));
    ViewUpdate u{};
    u.text = Text("X|Y|Z");
    // The view has no display text, so a new text replaces the segments at once.
    EXPECT_EQ(platform_.slots.updateView(platform_.context, 1, Text("empty"), &u), PlatformError::Success);
    EXPECT_EQ(segmentLabels(widget("empty")), (std::vector<std::string>{"X", "Y", "Z"}));
    quit();
  }, 20'000);
  EXPECT_EQ(raised, 0);
}

// The first positions are plain sums: "child" at 10 + 5 = 15 on both axes, "deep" at 10 + 20 + 1 =
// 31 and 10 + 30 + 2 = 42.
TEST_F(NativeViewTest, ChildrenSitAtTheSummedOffsetsAndMoveWithTheirContainer) {
  onStart([&] {
    ASSERT_EQ(create("box", ViewKind::toolbar, Rect{10, 10, 300, 200}), PlatformError::Success);
    ASSERT_EQ(create("inner", ViewKind::stack, Rect{20, 30, 200, 100}, "", "box"), PlatformError::Success);
    ASSERT_EQ(create("child", ViewKind::button, Rect{5, 5, 60, 30}, "Go", "box"), PlatformError::Success);
    ASSERT_EQ(create("deep", ViewKind::label, Rect{1, 2, 50, 20}, "Deep", "inner"), PlatformError::Success);
    expectAt("child", 15, 15);
    expectAt("deep", 31, 42);
    // "child" is really inside the container's widget, not laid over the window at the same place.
    EXPECT_EQ(gtk_widget_get_parent(widget("child")), widget("box"));
    // Moving the container moves its descendants; fractional parts round on the sum.
    ASSERT_EQ(platform_.slots.setViewFrame(platform_.context, 1, Text("box"), Rect{40.25f, 50.25f, 300, 200}),
              PlatformError::Success);
    // Setting the child's frame places it against the container's new position: 40.25 + 5.25 =
    // 45.5 across and 50.25 + 5.25 = 55.5 down.
    ASSERT_EQ(platform_.slots.setViewFrame(platform_.context, 1, Text("child"), Rect{5.25f, 5.25f, 60, 30}),
              PlatformError::Success);
    expectAt("child", 46, 56);  // (int)(45.5 + 0.5), where the parts alone round to 40 + 5
    // "deep" is two levels down and its own frame was never touched, so this shows that the move
    // goes through "inner" as well. Its y is 50.25 + 30 + 2 = 82.25, which rounds to 82.
    expectAt("deep", 61, 82);   // 40.25 + 20 + 1
    // A frame with a negative or not-a-number value changes nothing.
    EXPECT_EQ(platform_.slots.setViewFrame(platform_.context, 1, Text("box"), Rect{-1, 0, 10, 10}),
              PlatformError::ViewNotFound);
    // A refused frame is reported with the same code as a missing view, though "box" exists.
    EXPECT_EQ(platform_.slots.setViewFrame(platform_.context, 1, Text("box"), Rect{0, NAN, 10, 10}),
              PlatformError::ViewNotFound);
    // Lets pending layout run first. Without it, a wrong move might not have taken effect yet and
    // the check would pass too early.
    for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
    expectAt("child", 46, 56);
  });
}

// Each refused call breaks one rule, against the two valid views made first.
TEST_F(NativeViewTest, CreationRefusesWhatTheRulesRefuse) {
  onStart([&] {
    ASSERT_EQ(create("box", ViewKind::sidebar, Rect{0, 0, 100, 100}), PlatformError::Success);
    ASSERT_EQ(create("b", ViewKind::button, Rect{0, 0, 10, 10}, "B"), PlatformError::Success);
    // The label alone decides: a different kind under the same label is refused too.
    EXPECT_EQ(create("b", ViewKind::label, Rect{0, 0, 10, 10}), PlatformError::CreateFailed);  // label taken
    EXPECT_EQ(create("c", ViewKind::label, Rect{0, 0, 10, 10}, "", "b"), PlatformError::CreateFailed);  // not a container
    EXPECT_EQ(create("c", ViewKind::label, Rect{0, 0, 10, 10}, "", "nobody"), PlatformError::CreateFailed);
    EXPECT_EQ(create("c", ViewKind::label, Rect{-1, 0, 10, 10}), PlatformError::CreateFailed);
    EXPECT_EQ(create("c", ViewKind::label, Rect{0, 0, NAN, 10}), PlatformError::CreateFailed);
    EXPECT_EQ(create("", ViewKind::label, Rect{0, 0, 10, 10}), PlatformError::CreateFailed);
    // There is no window 9. The label "c" is used again and again here, which works only because
    // each refused call leaves it free.
    EXPECT_EQ(create("c", ViewKind::label, Rect{0, 0, 10, 10}, "", "", "", 9), PlatformError::CreateFailed);
    EXPECT_EQ(create("g", ViewKind::gpu_surface, Rect{0, 0, -10, 10}), PlatformError::CreateFailed);
    // 19 is one past the last kind. It gets its own error code instead of the general
    // CreateFailed.
    EXPECT_EQ(create("k", static_cast<ViewKind>(19), Rect{0, 0, 10, 10}), PlatformError::UnsupportedViewKind);
    // "main" as the parent is the window itself.
    EXPECT_EQ(create("m", ViewKind::label, Rect{0, 0, 10, 10}, "", "main"), PlatformError::Success);
    // The view sits directly on the window's overlay, like one created without a parent.
    EXPECT_EQ(gtk_widget_get_parent(widget("m")), host_->windows.at(1)->overlay);
    // After all the refusals, no record was left under either label.
    EXPECT_EQ(widget("c"), nullptr);
    EXPECT_EQ(widget("g"), nullptr);
    // The same label in another window is its own view.
    WindowOptions w{};
    w.windowId = 2;
    w.label = Text("second");
    w.frame = Rect{0, 0, 300, 200};
    WindowRecord record{};
    ASSERT_EQ(platform_.slots.createWindow(platform_.context, &w, &record), PlatformError::Success);
    // The key holds the window id, so "2:b" and "1:b" are two views.
    EXPECT_EQ(create("b", ViewKind::button, Rect{0, 0, 10, 10}, "B", "", "", 2), PlatformError::Success);
    ViewUpdate kind{};
    kind.kindReplacement = 1;
    // View "b" exists, so the error comes from the request to change its kind and not from the
    // lookup.
    EXPECT_EQ(platform_.slots.updateView(platform_.context, 1, Text("b"), &kind), PlatformError::InvalidViewOptions);
    ViewUpdate none{};
    // Even an update that changes nothing needs an existing view.
    EXPECT_EQ(platform_.slots.updateView(platform_.context, 1, Text("nobody"), &none), PlatformError::ViewNotFound);
    EXPECT_EQ(platform_.slots.setViewVisible(platform_.context, 1, Text("nobody"), true), PlatformError::ViewNotFound);
    EXPECT_EQ(platform_.slots.closeView(platform_.context, 1, Text("nobody")), PlatformError::ViewNotFound);
  });
}

// Tells apart the two fallback orders: what a control shows starts with its display text, while
// its accessible name starts with the accessibility label and then the text.
TEST_F(NativeViewTest, LabelsShowTheDisplayTextAndAccessibleNamesFallBack) {
  onStart([&] {
    NativeViewOptions o;
    o.windowId = 1;
    o.label = "title";
    o.kind = 10;
    o.width = 100;
    o.height = 20;
    o.text = "plain";
    o.displayText = "shown";
    // Calls the host function directly, with text and display text both set and different, so the
    // label shows which of them wins.
    ASSERT_TRUE(createView(host_, o));
    GtkWidget* title = widget("title");
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(title)), "shown");
    EXPECT_EQ(gtk_label_get_ellipsize(GTK_LABEL(title)), PANGO_ELLIPSIZE_END);
    NativeViewUpdate text;
    text.text = "other";
    ASSERT_TRUE(updateNativeView(host_, 1, "title", text));
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(title)), "shown");  // the display text stands
    NativeViewUpdate empty;
    empty.displayText = "";
    // An empty display text is shown as it is. The label doesn't fall back to "other", the text
    // set just before.
    ASSERT_TRUE(updateNativeView(host_, 1, "title", empty));
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(title)), "");

    // Accessible name: accessibilityLabel, else text, else what the control shows.
    struct Case {
      std::string_view label, text, accessibility, want;
    };
    // Each row takes one field away from the last. With both text and accessibility label empty,
    // the view's own label is left for the name and the caption.
    const Case kCases[] = {
        {"a1", "Save", "Save the document", "Save the document"},
        {"a2", "Save", "", "Save"},
        {"a3", "", "", "a3"},
    };
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.label);
      ViewOptions v{};
      v.windowId = 1;
      v.label = Text(c.label);
      v.text = Text(c.text);
      v.accessibilityLabel = Text(c.accessibility);
      v.frame = Rect{0, 0, 50, 20};
      v.enabled = v.visible = true;
      v.kind = static_cast<std::uint8_t>(ViewKind::button);
      ASSERT_EQ(platform_.slots.createView(platform_.context, &v), PlatformError::Success);
      EXPECT_EQ(accessibleName(widget(c.label)), c.want);
      // Passing data() as a C string works here because the views cover whole string literals,
      // which end in a null character.
      EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(widget(c.label))), c.text.empty() ? c.label.data() : c.text.data());
    }
    ViewUpdate named{};
    named.accessibilityLabel = Text("Renamed");
    // Sends only a new accessibility label; the name must change though no text comes with it.
    ASSERT_EQ(platform_.slots.updateView(platform_.context, 1, Text("a3"), &named), PlatformError::Success);
    EXPECT_EQ(accessibleName(widget("a3")), "Renamed");
    // Fields show their text as a placeholder.
    ASSERT_EQ(create("find", ViewKind::search_field, Rect{0, 0, 90, 20}, "Find"), PlatformError::Success);
    EXPECT_TRUE(GTK_IS_SEARCH_ENTRY(widget("find")));
    EXPECT_STREQ(gtk_entry_get_placeholder_text(GTK_ENTRY(widget("find"))), "Find");
    // The placeholder is only a hint: the field's own content stays empty.
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(widget("find"))), "");
  });
}

// Each refusal is paired with a case that succeeds, so that a refusal can be put down to the one
// property that was changed.
TEST_F(NativeViewTest, OnlyVisibleEnabledViewsTakeTheFocus) {
  onStart([&] {
    GtkWidget* window = host_->windows.at(1)->window;
    gtk_window_present(GTK_WINDOW(window));
    ASSERT_EQ(create("one", ViewKind::text_field, Rect{0, 0, 90, 20}), PlatformError::Success);
    ASSERT_EQ(create("two", ViewKind::text_field, Rect{0, 30, 90, 20}), PlatformError::Success);
    // Runs the loop until the field is mapped and has its size, before any focus is asked for.
    waitForAllocation(widget("two"));
    void* c = platform_.context;
    const PlatformSlots& s = platform_.slots;
    EXPECT_EQ(s.focusView(c, 1, Text("one")), PlatformError::Success);
    EXPECT_TRUE(gtk_widget_is_focus(widget("one")));
    ViewUpdate off{};
    // The flag goes with the value, so that false can be told from a field that was left out.
    off.enabledPresent = true;
    off.enabled = false;
    ASSERT_EQ(s.updateView(c, 1, Text("two"), &off), PlatformError::Success);
    EXPECT_FALSE(gtk_widget_get_sensitive(widget("two")));
    EXPECT_EQ(s.focusView(c, 1, Text("two")), PlatformError::UnsupportedViewFocus);
    EXPECT_TRUE(gtk_widget_is_focus(widget("one")));  // the focus stayed
    off.enabled = true;
    // The view is enabled again before it is hidden, so the next refusal can only come from its
    // visibility.
    ASSERT_EQ(s.updateView(c, 1, Text("two"), &off), PlatformError::Success);
    ASSERT_EQ(s.setViewVisible(c, 1, Text("two"), false), PlatformError::Success);
    EXPECT_FALSE(gtk_widget_get_visible(widget("two")));
    EXPECT_EQ(s.focusView(c, 1, Text("two")), PlatformError::UnsupportedViewFocus);
    ASSERT_EQ(s.setViewVisible(c, 1, Text("two"), true), PlatformError::Success);
    // Shown and enabled again, the same field takes the focus.
    EXPECT_EQ(s.focusView(c, 1, Text("two")), PlatformError::Success);
    EXPECT_TRUE(gtk_widget_is_focus(widget("two")));
    // An unknown label gives the focus error here, not ViewNotFound as the other slots do.
    EXPECT_EQ(s.focusView(c, 1, Text("nobody")), PlatformError::UnsupportedViewFocus);
    // "main" without a page of that name focuses the window itself, off the views.
    EXPECT_EQ(s.focusView(c, 1, Text("main")), PlatformError::Success);
    EXPECT_FALSE(gtk_widget_is_focus(widget("two")));
    EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(window)), nullptr);
    // "main" stands for the window only if that window exists.
    EXPECT_EQ(s.focusView(c, 9, Text("main")), PlatformError::UnsupportedViewFocus);
  });
}

// Covers both places where order is kept: the window's overlay and the inside of a container.
TEST_F(NativeViewTest, EqualLayersKeepCreationOrderAndARaisedLayerComesToTheFront) {
  onStart([&] {
    GtkWidget* overlay = host_->windows.at(1)->overlay;
    // Reads a child's index in the overlay. GTK draws children with a higher index later, so the
    // higher one is in front.
    const auto index = [&](std::string_view label) {
      int i = -1;
      gtk_container_child_get(GTK_CONTAINER(overlay), widget(label), "index", &i, nullptr);
      return i;
    };
    ASSERT_EQ(create("first", ViewKind::label, Rect{0, 0, 50, 20}, "1"), PlatformError::Success);
    ASSERT_EQ(create("second", ViewKind::label, Rect{0, 0, 50, 20}, "2"), PlatformError::Success);
    // Neither view was given a layer, so they are equal there and the order of creation decides.
    EXPECT_LT(index("first"), index("second"));
    ViewUpdate raise{};
    raise.valuePresent = true;
    // The layer travels in the general value field of the update. With layer 2 against the
    // default, "first" passes "second" although it is older.
    raise.value = 2;
    ASSERT_EQ(platform_.slots.updateView(platform_.context, 1, Text("first"), &raise), PlatformError::Success);
    EXPECT_GT(index("first"), index("second"));
    // Inside a container the same order holds.
    ASSERT_EQ(create("box", ViewKind::stack, Rect{0, 0, 100, 100}), PlatformError::Success);
    ASSERT_EQ(create("x", ViewKind::label, Rect{0, 0, 50, 20}, "x", "box"), PlatformError::Success);
    ASSERT_EQ(create("y", ViewKind::label, Rect{0, 0, 50, 20}, "y", "box"), PlatformError::Success);
    ASSERT_EQ(platform_.slots.updateView(platform_.context, 1, Text("x"), &raise), PlatformError::Success);
    // A GtkFixed has no index to ask for. Its children are listed in the order they are drawn, so
    // the raised "x" must come last.
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget("box")));
    ASSERT_EQ(g_list_length(children), 2u);
    EXPECT_EQ(children->data, widget("y"));
    EXPECT_EQ(children->next->data, widget("x"));
    g_list_free(children);
  });
}

// Builds box > inner > leaf, with "busy" also in the box and "other" outside it, then closes only
// the box.
TEST_F(NativeViewTest, ClosingAContainerClosesItsChildrenFirst) {
  // Declared outside the callback because the destroy handlers write to it while the loop runs and
  // the checks read it afterwards.
  std::vector<std::string> destroyed;
  onStart([&] {
    ASSERT_EQ(create("box", ViewKind::toolbar, Rect{0, 0, 200, 100}), PlatformError::Success);
    ASSERT_EQ(create("inner", ViewKind::split, Rect{0, 0, 100, 50}, "", "box"), PlatformError::Success);
    ASSERT_EQ(create("leaf", ViewKind::button, Rect{0, 0, 40, 20}, "L", "inner"), PlatformError::Success);
    // A progress view has a running pulse timer, so closing the box also covers the path that
    // stops it.
    ASSERT_EQ(create("busy", ViewKind::progress_indicator, Rect{0, 60, 100, 10}, "", "box"), PlatformError::Success);
    ASSERT_EQ(create("other", ViewKind::button, Rect{0, 120, 40, 20}, "O"), PlatformError::Success);
    for (const char* label : {"box", "inner", "leaf", "busy"}) {
      // The handler's data is already taken by the list, so the widget carries its own label. The
      // copy is freed by g_free when the widget goes.
      g_object_set_data_full(G_OBJECT(widget(label)), "test-label", g_strdup(label), g_free);
      // The plus sign turns the lambda into a plain function pointer, which the G_CALLBACK cast
      // needs.
      g_signal_connect(widget(label), "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
        static_cast<std::vector<std::string>*>(data)->emplace_back(
            static_cast<const char*>(g_object_get_data(G_OBJECT(w), "test-label")));
      }), &destroyed);
    }
    ASSERT_EQ(platform_.slots.closeView(platform_.context, 1, Text("box")), PlatformError::Success);
    for (const char* label : {"box", "inner", "leaf", "busy"}) EXPECT_EQ(widget(label), nullptr) << label;
    EXPECT_NE(widget("other"), nullptr);
    // A nested view is gone for the slots as well, not only from the record map.
    EXPECT_EQ(platform_.slots.setViewFrame(platform_.context, 1, Text("leaf"), Rect{0, 0, 1, 1}),
              PlatformError::ViewNotFound);
    // The label is free again.
    EXPECT_EQ(create("box", ViewKind::toolbar, Rect{0, 0, 200, 100}), PlatformError::Success);
  });
  // Four entries mean that each closed view was destroyed exactly once.
  ASSERT_EQ(destroyed.size(), 4u);
  EXPECT_EQ(destroyed.back(), "box");
  const auto at = [&](std::string_view label) { return std::find(destroyed.begin(), destroyed.end(), label); };
  // Only parent and child are compared. Whether "inner" or "busy" goes first depends on the order
  // of the map, so the test leaves it open.
  EXPECT_LT(at("leaf"), at("inner"));
}

}  // namespace
}  // namespace ui::host_gtk::testing_live
