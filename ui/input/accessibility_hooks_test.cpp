#include "ui/input/accessibility_hooks.h"

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "ui/input/accessibility_publication.h"
#include "ui/input/input_test_support.h"
#include "ui/input/semantic_tree.h"
#include "ui/runtime/packet_fields.h"

namespace ui::input {
namespace {

namespace af = accessibility_flush;
namespace an = accessibility_nodes;
namespace ap = accessibility_publication;

// Node kinds as the tree stores them. The record builder treats kinds 35 to 39 as text inputs, so
// focusing a kTextInput node takes the path that asks the editor about undo and redo.
constexpr std::uint8_t kGroup = 0, kList = 7, kListItem = 42, kCheckbox = 47, kDisclosure = 14, kTextInput = 35,
                       kButton = 31, kText = 26;

std::uint32_t read32(const std::uint8_t* at) { return get32(at); }
// Copies the bytes instead of casting the pointer, because 64-bit fields may sit off an 8-byte
// boundary: the publication question holds its fingerprints at offsets 4 and 12.
std::uint64_t read64(const std::uint8_t* at) {
  std::uint64_t v;
  std::memcpy(&v, at, 8);
  return v;
}

// A test program standing in for an application's compiled accessibility program: it answers the
// flush, record and publication questions by the built-in rules, read back from the request
// bytes alone.
struct BuiltInAccessibility {
  // Lets a test prove that the program was consulted; matching output alone would not show it.
  static inline int calls = 0;
  // A dirty view is published by the frame flush in any case, and by the scope-end flush only
  // while unpainted. With the dirty byte at 1, a flag byte of 1 (painted) answers 0, and 3
  // (painted, frame flush) answers 1.
  static std::size_t flush(const std::uint8_t* q, std::uint8_t* a) {
    const bool dirty = q[af::kDirtyAt] != 0, painted = (q[af::kPaintedAt] & af::kPainted) != 0,
               frame = (q[af::kPaintedAt] & af::kFrameFlush) != 0;
    std::memset(a, 0, af::kResult);
    a[0] = dirty && (frame || !painted) ? 1 : 0;
    return af::kResult;
  }
  static std::size_t nodes(const std::uint8_t* q, std::uint8_t* a) {
    const std::uint32_t entries = read32(q + an::kEntryCountAt);
    // The host accepts only the smaller of entry count and capacity as the answer's count: 91
    // entries with a capacity of 64 give 64 records, an answer of 8 + 64 * 28 = 1800 bytes.
    const std::uint32_t count = std::min(entries, read32(q + an::kCapacityAt));
    const bool windowFocused = q[an::kWindowFocusedAt] != 0;
    const std::uint64_t focused = read64(q + an::kFocusedIdAt), hovered = read64(q + an::kHoveredIdAt),
                        target = read64(q + an::kPointerTargetAt);
    // Clearing the whole answer also sets the header's second word to zero, which the host checks.
    std::memset(a, 0, an::kAnswerHeader + count * an::kRecord);
    put32(a + an::kAnswerCountAt, count);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint8_t* e = q + an::kHeader + i * an::kEntry;
      std::uint8_t* r = a + an::kAnswerHeader + i * an::kRecord;
      const std::uint64_t id = read64(e + an::kIdAt);
      const std::uint32_t s = read32(e + an::kStatesAt), position = read32(e + an::kPositionAt);
      const auto role = static_cast<SemanticRole>(e[an::kRoleAt]);
      const bool byValue = role == SemanticRole::listitem || role == SemanticRole::gridcell ||
                           role == SemanticRole::tab || role == SemanticRole::checkbox ||
                           role == SemanticRole::radio || role == SemanticRole::switch_;
      // An absent value travels as 0, so the presence bit is tested before the number. A checkbox
      // with value 1.0 counts as selected without its selected bit; a role outside the list needs
      // the bit itself.
      const bool selected = (s & an::kStateSelected) != 0 ||
                            ((position & an::kPositionValue) != 0 && getF(e + an::kValueAt) >= 0.5f && byValue);
      // The array order is the answer's bit order. Bit 0 is enabled, the inverse of the request's
      // disabled bit. The id != 0 tests stop an entry without an id from matching a focused,
      // hovered or target id of 0, which means none.
      const bool states[11] = {(s & an::kStateDisabled) == 0,
                               (s & an::kStateFocused) != 0 || (windowFocused && id != 0 && id == focused),
                               (s & an::kStateHovered) != 0 || (id != 0 && id == hovered),
                               (s & an::kStatePressed) != 0 || (id != 0 && id == target),
                               selected,
                               (s & an::kStateExpanded) != 0,
                               (s & an::kStateRequired) != 0,
                               (s & an::kStateReadOnly) != 0,
                               (s & an::kStateInvalid) != 0,
                               (s & an::kStateCanUndo) != 0,
                               (s & an::kStateCanRedo) != 0};
      std::uint32_t mask = 0;
      // An enabled, selected entry with nothing else set gives 1 | 1 << 4 = 0x11.
      for (unsigned b = 0; b < 11; ++b) mask |= states[b] ? 1u << b : 0u;
      put64(r + an::kRecordIdAt, id);
      // The request holds the parent as a signed index, so -1 reads back as 0xFFFFFFFF. The answer
      // returns just a flag; the host already has the parent's id.
      put32(r + an::kRecordParentAt, read32(e + an::kParentAt) != 0xFFFFFFFFu ? 1 : 0);
      put32(r + an::kRecordRoleAt, static_cast<std::uint32_t>(publishedRoleCode(role)));
      put32(r + an::kRecordStatesAt, mask);
      put32(r + an::kRecordFieldsAt, ((s & an::kStateExpandedPresent) != 0 ? 1u : 0u) |
                                         ((s & an::kStateFocusable) != 0 ? 2u : 0u));
      // Actions are 16 bits wide in the request and 32 in the answer, hence the copy into a u16
      // before widening.
      std::uint16_t actions;
      std::memcpy(&actions, e + an::kActionsAt, 2);
      put32(r + an::kRecordActionsAt, actions);
    }
    return an::kAnswerHeader + count * an::kRecord;
  }
  // An equal fingerprint means keep only if the view was published before; otherwise the stored
  // value proves nothing. A changed view is marked dirty when both flag bits are set (3); flags of
  // 0, 1 or 2 publish at once.
  static std::size_t publication(const std::uint8_t* q, std::uint8_t* a) {
    std::memset(a, 0, ap::kResult);
    const bool published = q[ap::kPublishedAt] != 0, mayDefer = (q[ap::kFlagsAt] & ap::kMayDefer) != 0,
               deferring = (q[ap::kFlagsAt] & ap::kDeferring) != 0;
    if (published && read64(q + ap::kNewAt) == read64(q + ap::kStoredAt)) a[0] = ap::kKeep;
    else a[0] = mayDefer && deferring ? ap::kMarkDirty : ap::kPublish;
    return ap::kResult;
  }
  static std::size_t program(const void* question, std::size_t length, void* answer, std::size_t) {
    const auto* q = static_cast<const std::uint8_t*>(question);
    auto* a = static_cast<std::uint8_t*>(answer);
    ++calls;
    // The operation alone can't tell the questions apart. 580 is 0x0244, 324 is 0x0144 and the
    // records operation is the single byte 0x44, followed by the window-focused byte, so a records
    // question from a focused window also reads as 324. The length settles it: 4, 20, or at least
    // 40 bytes.
    std::uint16_t op;
    std::memcpy(&op, q, 2);
    if (length == af::kRequest && op == af::kOperation) return flush(q, a);
    if (length == ap::kRequest && op == ap::kOperation) return publication(q, a);
    if (length >= an::kHeader && q[0] == an::kOperation) return nodes(q, a);
    return 0;
  }
};

// What slot 96 received: the record count and the records' fingerprint (every field).
struct Seen {
  static inline std::vector<std::pair<std::size_t, std::uint64_t>> calls;
  static PlatformError publish(void*, const AccessibilityPublication* p) noexcept {
    // Hashes the records as handed over instead of reading the view's stored fingerprint, so a
    // difference in any hashed field between two runs shows up here.
    calls.emplace_back(p->count, fingerprintAccessibilityRecords(p->records, p->count));
    return PlatformError::Success;
  }
};

// Runs each test with a recording publication slot on the fixture's state. Tests install a program
// on view 0 themselves; without that the built-in rules apply.
class AccessibilityHooksTest : public InputFixture {
 protected:
  void SetUp() override {
    InputFixture::SetUp();
    // The list is static and would otherwise carry publications over from the previous test or
    // run.
    Seen::calls.clear();
    state_->options.platform.slots.publishAccessibilityNodes = &Seen::publish;
  }
  void install(ExtensionHook hook) {
    // The view looks its hook up at each publication or flush, so a program installed here takes
    // effect from the next one.
    state_->views[0].paintSettings.accessibilityHook = reinterpret_cast<const void*>(hook);
  }
  // A tree touching every record field the program decides, driven through presses, hovers,
  // input scopes and both flushes; answers the publications and the view's state after each step.
  std::vector<std::string> scenario() {
    nodes_.clear();
    const int root = static_cast<int>(node(-1, kGroup, 1, {0, 0, 320, 240}));
    const std::size_t box = node(root, kCheckbox, 2, {0, 0, 40, 20});
    // The value alone makes the checkbox selected; setting it to 0 later in the scenario changes
    // the record and so the fingerprint.
    at(box).explicitValue = 1.0f, at(box).explicitValuePresent = 1;
    const std::size_t disclosure = node(root, kDisclosure, 3, {0, 30, 100, 20});
    at(disclosure).value = 1.0f;
    const int list = static_cast<int>(node(root, kList, 4, {0, 60, 100, 60}));
    // The rows start at y 60, 80 and 100, so the later move to (20, 70) lands on id 40 and the
    // press at (10, 90) on id 41.
    for (std::uint64_t i = 0; i < 3; ++i) node(list, kListItem, 40 + i, {0, 60.0f + 20.0f * static_cast<float>(i), 100, 20});
    node(root, kTextInput, 5, {120, 0, 100, 20});
    const std::size_t link = node(root, kText, 6, {120, 30, 100, 20});
    at(link).semanticRole = static_cast<std::uint8_t>(SemanticRole::link);
    const std::size_t off = node(root, kButton, 7, {120, 60, 50, 20});
    at(off).disabled = 1;
    const std::size_t req = node(root, kButton, 8, {180, 60, 50, 20});
    at(req).required = 1, at(req).invalid = 1;
    // Brings the tree to 91 nodes, past the 64 records one publication can hold, so the cap is
    // exercised too.
    for (std::uint64_t i = 0; i < 80; ++i) node(root, kButton, 100 + i, {0, 200, 1, 1});
    std::vector<std::string> out;
    // Each line repeats every publication so far with its count and fingerprint, so comparing two
    // runs also compares when each publication happened.
    auto note = [&](const char* step, PlatformError e) {
      out.push_back(fmt::format("{} e={} calls={} dirty={} published={}", step, static_cast<int>(e),
                                Seen::calls.size(), input().accessibilityDirty, input().published));
      for (const auto& [count, print] : Seen::calls) out.back() += fmt::format(" {}:{:x}", count, print);
    };
    // Publishing reads the semantic entries, not the nodes, so each change to a node needs a
    // rebuild before it can be seen.
    PlatformError e = rebuildSemanticTree(*state_, 0);
    if (!failed(e)) e = publishAccessibilityTree(*state_, 0, true);
    note("first", e);
    note("again", publishAccessibilityTree(*state_, 0, true));
    note("press", press(130, 5));
    note("hover", move(20, 70));
    // An open scope raises the deferral depth. The changed checkbox is then only marked dirty by a
    // publication that may defer.
    openInputScope(*state_);
    at(box).explicitValue = 0.0f;
    e = rebuildSemanticTree(*state_, 0);
    if (!failed(e)) e = publishAccessibilityTree(*state_, 0, true);
    note("deferred", e);
    // A painted view is passed over by the flush at scope end and stays dirty until the frame
    // flush two lines below.
    input().painted = 1;
    note("scope end", repaintAndPublishView(*state_));
    note("frame", flushAccessibility(*state_));
    openInputScope(*state_);
    at(req).required = 0;
    e = rebuildSemanticTree(*state_, 0);
    if (!failed(e)) e = publishAccessibilityTree(*state_, 0, true);
    // The opposite case: an unpainted dirty view is taken by the scope-end flush, without waiting
    // for a frame.
    input().painted = 0;
    note("unpainted scope end", repaintAndPublishView(*state_));
    note("press list", press(10, 90));
    note("frame again", flushAccessibility(*state_));
    return out;
  }
};

TEST_F(AccessibilityHooksTest, ABuiltInRuleProgramPublishesWhatTheBuiltInRulesPublish) {
  const std::vector<std::string> plain = scenario();
  ASSERT_GE(Seen::calls.size(), 4u);
  EXPECT_EQ(Seen::calls.front().first, 64u);
  // Rebuilds the fixture, so the second run starts from the same unpublished state and an empty
  // recording.
  TearDown();
  SetUp();
  install(&BuiltInAccessibility::program);
  BuiltInAccessibility::calls = 0;
  EXPECT_EQ(scenario(), plain);
  // Guards against a hook that is never asked, which would produce the same output as the plain
  // run.
  EXPECT_GT(BuiltInAccessibility::calls, 10);
}

TEST_F(AccessibilityHooksTest, TheQuestionsArePinned) {
  // Static because the recording lambda must convert to a plain function pointer and so can't
  // capture a local.
  static std::vector<std::vector<std::uint8_t>> seen;
  seen.clear();
  install([](const void* q, std::size_t length, void* a, std::size_t capacity) -> std::size_t {
    seen.emplace_back(static_cast<const std::uint8_t*>(q), static_cast<const std::uint8_t*>(q) + length);
    return BuiltInAccessibility::program(q, length, a, capacity);
  });
  const int root = static_cast<int>(node(-1, kGroup, 1, {0, 0, 320, 240}));
  const std::size_t box = node(root, kCheckbox, 2, {0, 0, 40, 20});
  at(box).explicitValue = 1.0f, at(box).explicitValuePresent = 1, at(box).required = 1;
  node(root, kButton, 3, {50, 0, 40, 20});
  // The press focuses button 3 and stays held, then the pointer moves onto the checkbox. Focused,
  // hovered and target ids thus come out as 3, 2 and 3, which tells the hovered field from the
  // others.
  ASSERT_EQ(press(60, 5), PlatformError::Success);
  ASSERT_EQ(move(10, 5), PlatformError::Success);
  seen.clear();
  Seen::calls.clear();
  ASSERT_EQ(rebuildSemanticTree(*state_, 0), PlatformError::Success);
  // Plants a recognisable stored fingerprint. It must reappear at offset 12 of the question, and
  // as it differs from the new one the answer can't be keep.
  input().published = 1, input().fingerprint = 0x1122334455667788ULL;
  openInputScope(*state_);
  ASSERT_EQ(publishAccessibilityTree(*state_, 0, true), PlatformError::Success);
  ASSERT_EQ(seen.size(), 2u);
  const std::vector<std::uint8_t>& q = seen[0];
  // 40 + 3 * 32 = 136 bytes.
  ASSERT_EQ(q.size(), an::kHeader + 3 * an::kEntry);
  EXPECT_EQ(q[0], 68);
  EXPECT_EQ(q[1], 1) << "window focused";
  EXPECT_EQ(q[2], 1) << "a focused widget";
  EXPECT_EQ(q[3], 0);
  EXPECT_EQ(read32(&q[4]), 3u);
  EXPECT_EQ(read32(&q[8]), 64u);
  EXPECT_EQ(read32(&q[12]), 0u);
  EXPECT_EQ(read64(&q[16]), 3u) << "focused";
  EXPECT_EQ(read64(&q[24]), 2u) << "hovered";
  EXPECT_EQ(read64(&q[32]), 3u) << "the press target, still held";
  const std::uint8_t* root0 = &q[an::kHeader];
  EXPECT_EQ(read64(root0), 1u);
  EXPECT_EQ(read32(root0 + 8), 0xFFFFFFFFu);
  const std::uint8_t* e = &q[an::kHeader + an::kEntry];
  EXPECT_EQ(read64(e), 2u);
  EXPECT_EQ(read32(e + 8), 0u) << "parent index";
  EXPECT_EQ(e[12], static_cast<std::uint8_t>(SemanticRole::checkbox));
  EXPECT_EQ(e[13] | e[14] | e[15], 0);
  // 4 + 128 + 4096 = 0x1084. The selected bit is absent although the value is 1.0: deriving
  // selection from the value is left to the program.
  EXPECT_EQ(read32(e + 16), an::kStateHovered | an::kStateRequired | an::kStateFocusable);
  EXPECT_EQ(read32(e + 20), an::kPositionValue);
  EXPECT_EQ(getF(e + 24), 1.0f);
  EXPECT_EQ(e[28] | e[29] << 8, 1 | 4) << "focus and toggle";
  EXPECT_EQ(e[30] | e[31], 0);
  const std::vector<std::uint8_t>& p = seen[1];
  ASSERT_EQ(p.size(), 20u);
  EXPECT_EQ(p[0] | p[1] << 8, 324);
  EXPECT_EQ(p[2], 1);
  EXPECT_EQ(p[3], ap::kMayDefer | ap::kDeferring);
  EXPECT_NE(read64(&p[4]), 0x1122334455667788ULL);
  EXPECT_EQ(read64(&p[12]), 0x1122334455667788ULL);
  EXPECT_EQ(input().accessibilityDirty, 1);
  seen.clear();
  input().painted = 1;
  ASSERT_EQ(repaintAndPublishView(*state_), PlatformError::Success);
  ASSERT_EQ(seen.size(), 1u) << "the scope-end flush asks, and the view waits";
  EXPECT_EQ(seen[0], (std::vector<std::uint8_t>{0x44, 0x02, 1, af::kPainted}));
  seen.clear();
  ASSERT_EQ(flushAccessibility(*state_), PlatformError::Success);
  ASSERT_EQ(seen.size(), 3u) << "flush, records, publication, and nothing more";
  EXPECT_EQ(seen[0], (std::vector<std::uint8_t>{0x44, 0x02, 1, af::kPainted | af::kFrameFlush}));
  // The scope has closed, so the deferring bit is clear as well as the may-defer bit.
  EXPECT_EQ(seen[2][3], 0) << "the frame flush may not defer";
  EXPECT_EQ(Seen::calls.size(), 1u);
}

// A program whose answers are fixed by the test.
struct Fixed {
  static inline std::uint8_t flush[4], publication[4];
  static inline std::vector<std::uint8_t> nodes;
  // The claimed sizes are separate from the four bytes copied, so a wrong size can be reported
  // without writing past the answer.
  static inline std::size_t flushSize = 4, publicationSize = 4;
  static std::size_t program(const void* question, std::size_t length, void* answer, std::size_t) {
    const auto* q = static_cast<const std::uint8_t*>(question);
    std::uint16_t op;
    std::memcpy(&op, q, 2);
    if (length == af::kRequest && op == af::kOperation) return std::memcpy(answer, flush, 4), flushSize;
    if (length == ap::kRequest && op == ap::kOperation) return std::memcpy(answer, publication, 4), publicationSize;
    // Whatever is neither a flush nor a publication question is taken as the records question,
    // whose answer length is simply the vector's size.
    std::memcpy(answer, nodes.data(), nodes.size());
    return nodes.size();
  }
  // Restores a valid baseline: flush and publication both say publish, and the records are all
  // zero, meaning id 0, role 0 and not enabled. For two records that is 8 + 2 * 28 = 64 bytes.
  static void reset(std::uint32_t count) {
    std::memset(flush, 0, 4), std::memset(publication, 0, 4);
    flush[0] = 1, publication[0] = ap::kPublish;
    flushSize = publicationSize = 4;
    nodes.assign(an::kAnswerHeader + count * an::kRecord, 0);
    put32(nodes.data(), count);
  }
  // Points into the vector, so the pointer is invalid after the next reset. Record 1 starts at
  // byte 36.
  static std::uint8_t* record(std::size_t i) { return nodes.data() + an::kAnswerHeader + i * an::kRecord; }
};

TEST_F(AccessibilityHooksTest, TheProgramsAnswersDecide) {
  static std::vector<AccessibilityNodeRecord> got;
  state_->options.platform.slots.publishAccessibilityNodes = [](void*, const AccessibilityPublication* p) noexcept {
    // With a hook installed the records live in an array on the publisher's stack, so they are
    // copied before the call returns.
    got.assign(p->records, p->records + p->count);
    Seen::calls.emplace_back(p->count, 0);
    return PlatformError::Success;
  };
  const int root = static_cast<int>(node(-1, kGroup, 1));
  node(root, kButton, 2);
  ASSERT_EQ(rebuildSemanticTree(*state_, 0), PlatformError::Success);
  install(&Fixed::program);
  Fixed::reset(2);
  put64(Fixed::record(1), 77);
  put32(Fixed::record(1) + an::kRecordParentAt, 1);
  put32(Fixed::record(1) + an::kRecordRoleAt, 21);
  // 0x7FF sets all eleven state bits, and the highest role code and last action bit are used as
  // well, so the upper limits are shown to be accepted.
  put32(Fixed::record(1) + an::kRecordStatesAt, 0x7FF);
  put32(Fixed::record(1) + an::kRecordFieldsAt, 3);
  put32(Fixed::record(1) + an::kRecordActionsAt, 1u << 10);
  ASSERT_EQ(publishAccessibilityTree(*state_, 0, true), PlatformError::Success);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].parentPresent, 0);
  EXPECT_EQ(got[0].enabled, 0) << "the program's states replace the built-in ones";
  const AccessibilityNodeRecord& r = got[1];
  EXPECT_EQ(r.id, 77u);
  EXPECT_EQ(r.parentPresent, 1);
  // The parent id comes from the semantic tree: it is 1 even though the program gave record 0 the
  // id 0.
  EXPECT_EQ(r.parentId, 1u);
  EXPECT_EQ(r.role, 21);
  EXPECT_EQ(r.enabled + r.focused + r.hovered + r.pressed + r.selected + r.expanded + r.required + r.readOnly +
                r.invalid + r.canUndo + r.canRedo,
            11);
  EXPECT_EQ(r.expandedPresent, 1);
  EXPECT_EQ(r.focusable, 1);
  EXPECT_EQ(r.actions[10], 1);
  EXPECT_EQ(r.actions[0], 0);
  ASSERT_EQ(publishAccessibilityTree(*state_, 0, true), PlatformError::Success);
  EXPECT_EQ(Seen::calls.size(), 2u) << "publish: an unchanged tree goes out again";
  Fixed::publication[0] = ap::kKeep;
  input().accessibilityDirty = 1;
  ASSERT_EQ(publishAccessibilityTree(*state_, 0, false), PlatformError::Success);
  EXPECT_EQ(Seen::calls.size(), 2u);
  EXPECT_EQ(input().accessibilityDirty, 0) << "keep";
  // The call forbids deferral and no scope is open, yet the view becomes dirty: the program's
  // decision is followed as given.
  Fixed::publication[0] = ap::kMarkDirty;
  ASSERT_EQ(publishAccessibilityTree(*state_, 0, false), PlatformError::Success);
  EXPECT_EQ(input().accessibilityDirty, 1) << "marked dirty outside any scope";
  Fixed::publication[0] = ap::kPublish;
  Fixed::flush[0] = 0;
  ASSERT_EQ(flushAccessibility(*state_), PlatformError::Success);
  EXPECT_EQ(Seen::calls.size(), 2u) << "the flush answer 0 leaves a dirty view";
  EXPECT_EQ(input().accessibilityDirty, 1);
  Fixed::flush[0] = 1;
  // Under the built-in rules a clean view is skipped; with a program the flush asks about it
  // anyway.
  input().accessibilityDirty = 0;
  ASSERT_EQ(flushAccessibility(*state_), PlatformError::Success);
  EXPECT_EQ(Seen::calls.size(), 3u) << "the flush answer 1 publishes a clean view";
}

TEST_F(AccessibilityHooksTest, AFailedAllocationFailsThePublication) {
  // An allocator that yields nothing. The table is static because the Allocator keeps a pointer to
  // it.
  static const AllocatorOperations kNone{
      [](void*, std::size_t, std::size_t, std::uintptr_t) -> void* { return nullptr; },
      [](void*, void*, std::size_t, std::size_t, std::uintptr_t) {}};
  node(-1, kButton, 1);
  ASSERT_EQ(rebuildSemanticTree(*state_, 0), PlatformError::Success);
  install(&BuiltInAccessibility::program);
  const Allocator kept = state_->allocator;
  state_->allocator = Allocator{nullptr, &kNone};
  EXPECT_EQ(publishAccessibilityTree(*state_, 0, false), PlatformError::OutOfMemory);
  // Restored before the checks and the fixture's teardown, which need a working allocator.
  state_->allocator = kept;
  EXPECT_EQ(input().published, 0);
  EXPECT_TRUE(Seen::calls.empty());
  // The failed attempt stopped before the platform call and stored neither the published flag nor
  // a fingerprint, so a retry publishes normally.
  EXPECT_EQ(publishAccessibilityTree(*state_, 0, false), PlatformError::Success);
  EXPECT_EQ(Seen::calls.size(), 1u);
}

TEST_F(AccessibilityHooksTest, BrokenAnswersEndTheProcess) {
  // In this style each death test runs the test again in a fresh process, so everything before the
  // statement must be repeatable.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int root = static_cast<int>(node(-1, kGroup, 1));
  node(root, kButton, 2);
  ASSERT_EQ(rebuildSemanticTree(*state_, 0), PlatformError::Success);
  install(&Fixed::program);
  struct Case {
    const char* text;
    void (*spoil)();
    // The flush answer is requested by flushAccessibility alone, so cases that spoil it have to go
    // that way.
    bool viaFlush;
  };
  // Each case breaks one rule, several just past the limit: role 22 follows the last code 21,
  // 0x800 is the first bit after the eleven states or actions, and 4 the first after the two field
  // bits.
  const Case cases[] = {
      {"invalid compiled accessibility result size", [] { Fixed::publicationSize = 3; }, false},
      {"invalid compiled accessibility result size", [] { Fixed::nodes.pop_back(); }, false},
      {"invalid compiled accessibility result size", [] { Fixed::flushSize = 5; }, true},
      {"invalid compiled accessibility flush", [] { Fixed::flush[0] = 2; }, true},
      {"invalid compiled accessibility flush", [] { Fixed::flush[3] = 1; }, true},
      {"invalid compiled accessibility publication", [] { Fixed::publication[0] = 3; }, false},
      {"invalid compiled accessibility publication", [] { Fixed::publication[1] = 1; }, false},
      {"invalid compiled accessibility node count", [] { put32(Fixed::nodes.data(), 1); }, false},
      {"invalid compiled accessibility node count", [] { put32(Fixed::nodes.data() + 4, 1); }, false},
      {"invalid compiled accessibility role", [] { put32(Fixed::record(1) + an::kRecordRoleAt, 22); }, false},
      {"invalid compiled accessibility role", [] { put32(Fixed::record(0) + an::kRecordRoleAt, 0xFFFFFFFFu); }, false},
      {"invalid compiled accessibility node flags", [] { put32(Fixed::record(1) + an::kRecordParentAt, 2); }, false},
      {"invalid compiled accessibility node flags", [] { put32(Fixed::record(0) + an::kRecordStatesAt, 0x800); }, false},
      {"invalid compiled accessibility node flags", [] { put32(Fixed::record(1) + an::kRecordFieldsAt, 4); }, false},
      {"invalid compiled accessibility node flags", [] { put32(Fixed::record(1) + an::kRecordActionsAt, 0x800); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Undoes the previous case, so that exactly one part of the answers is broken and the expected
    // text can be attributed to it.
    Fixed::reset(2);
    c.spoil();
    input().accessibilityDirty = 1;
    if (c.viaFlush) EXPECT_DEATH((void)flushAccessibility(*state_), c.text);
    else EXPECT_DEATH((void)publishAccessibilityTree(*state_, 0, false), c.text);
  }
  // The deaths happened in child processes, so this one can go on and show that the same answers,
  // unspoiled, are accepted.
  Fixed::reset(2);
  EXPECT_EQ(publishAccessibilityTree(*state_, 0, false), PlatformError::Success) << "the untouched answers pass";
}

}  // namespace
}  // namespace ui::input
