#include "ui/snapshot/snapshot_program.h"

#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string_view>

#include "ui/runtime/build_constants.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/float_text.h"
#include "ui/runtime/log.h"
#include "ui/runtime/packet_fields.h"

namespace ui {
namespace {

using Table = std::uint8_t[kSnapshotValueTableBytes];

enum SlotKind : std::uint8_t { kEmpty = 0, kBytes = 1, kUnsigned = 2, kSigned = 3, kF32 = 4, kF64 = 5 };

void putSlot(std::uint8_t* t, std::size_t slot, std::uint8_t kind, std::uint64_t payload, std::uint64_t length = 0) noexcept {
  t[snapshotSlotKindAt(slot)] = kind;
  put64(t + snapshotSlotPayloadAt(slot), payload);
  put64(t + snapshotSlotLengthAt(slot), length);
}
void bytes(std::uint8_t* t, std::size_t slot, std::string_view s) noexcept {
  putSlot(t, slot, kBytes, reinterpret_cast<std::uintptr_t>(s.data()), s.size());
}
void bytes(std::uint8_t* t, std::size_t slot, Text s) noexcept { bytes(t, slot, s.view()); }
void number(std::uint8_t* t, std::size_t slot, std::uint64_t v) noexcept { putSlot(t, slot, kUnsigned, v); }
void flag(std::uint8_t* t, std::size_t slot, bool v) noexcept { putSlot(t, slot, kUnsigned, v ? 1 : 0); }
void signedNumber(std::uint8_t* t, std::size_t slot, std::int64_t v) noexcept {
  putSlot(t, slot, kSigned, static_cast<std::uint64_t>(v));
}
void f32(std::uint8_t* t, std::size_t slot, float v) noexcept {
  std::uint32_t b;
  std::memcpy(&b, &v, 4);
  putSlot(t, slot, kF32, b);
}
void frame(std::uint8_t* t, std::size_t first, const Rect& r) noexcept {
  f32(t, first, r.x);
  f32(t, first + 1, r.y);
  f32(t, first + 2, r.width);
  f32(t, first + 3, r.height);
}

// The item a collection yields: its kind, its record and what nested collections read of it.
struct Item {
  std::uint8_t kind = 0;  // 0: the whole snapshot
  const void* record = nullptr;
};

// Collections: item kind, and the item kind of the enclosing item they need (0: the top).
struct CollectionRule {
  std::uint8_t itemKind;
  std::uint8_t enclosing;
  std::string_view misplaced;
};
constexpr CollectionRule kCollections[16] = {
    {1, 0, "invalid snapshot stage collection"},    {2, 0, "invalid snapshot root collection"},
    {3, 0, "invalid snapshot root collection"},     {4, 0, "invalid snapshot root collection"},
    {6, 0, "invalid snapshot root collection"},     {7, 0, "invalid snapshot root collection"},
    {9, 0, "invalid snapshot root collection"},     {13, 0, "invalid snapshot optional collection"},
    {14, 0, "invalid snapshot optional collection"}, {15, 0, "invalid snapshot root collection"},
    {16, 0, "invalid snapshot optional collection"}, {5, 4, "invalid snapshot context collection"},
    {8, 7, "invalid snapshot menu collection"},     {10, 9, "invalid snapshot tray collection"},
    {11, 10, "invalid snapshot rich tray collection"}, {12, 10, "invalid snapshot rich tray collection"},
};

struct Context {
  std::uint32_t collection = 0xFFFFFFFF;
  std::uint32_t index = 0;
  std::uint32_t count = 0;
  std::uint32_t depth = 0;
  std::uint64_t parent = UINT64_MAX;
};

class Interpreter {
 public:
  Interpreter(ExtensionHook hook, const RuntimeSnapshot& s, SnapshotTextMode mode, ByteWriter& out) noexcept
      : hook_(hook), s_(s), mode_(static_cast<std::uint8_t>(mode)), out_(out) {}

  PlatformError run(const Item& item, const std::uint8_t* table, const Context& context) noexcept {
    std::uint8_t request[kSnapshotProgramRequestBytes] = {};
    put16(request, kSnapshotProgramOperation);
    request[kProgramRequestModeAt] = mode_;
    request[kProgramRequestItemKindAt] = item.kind;
    put32(request + kProgramContextCollectionAt, context.collection);
    put32(request + kProgramContextIndexAt, context.index);
    put32(request + kProgramContextCountAt, context.count);
    put32(request + kProgramContextDepthAt, context.depth);
    put64(request + kProgramContextParentAt, context.parent);
    std::unique_ptr<std::uint8_t[]> program(new (std::nothrow) std::uint8_t[kSnapshotProgramMaxBytes]);
    if (program == nullptr) return PlatformError::OutOfMemory;
    const std::size_t length =
        callCompiledHook(hook_, request, sizeof request, std::span<std::uint8_t>(program.get(), kSnapshotProgramMaxBytes),
                         CompiledAnswerSize{0, kSnapshotProgramMaxBytes, "invalid compiled snapshot program length"});
    return execute(item, table, context, program.get(), length);
  }

 private:
  PlatformError execute(const Item& item, const std::uint8_t* table, const Context& context, const std::uint8_t* p,
                        std::size_t length) noexcept {
    std::size_t at = 0;
    while (at < length) {
      const std::uint8_t op = p[at++];
      if (op == 0) {
        requireCompiled(length - at >= 2, "invalid compiled snapshot literal extent");
        const std::size_t n = static_cast<std::size_t>(p[at] | p[at + 1] << 8);
        at += 2;
        requireCompiled(n <= length - at, "truncated compiled snapshot literal");
        if (PlatformError e = out_.write(p + at, n); failed(e)) return e;
        at += n;
      } else if (op == 1) {
        requireCompiled(length - at >= 3, "truncated compiled snapshot value");
        const std::size_t slot = static_cast<std::size_t>(p[at] | p[at + 1] << 8);
        const std::uint8_t format = p[at + 2];
        at += 3;
        requireCompiled(slot <= 255 && format <= 5, "invalid compiled snapshot value");
        if (PlatformError e = writeValue(table, slot, format); failed(e)) return e;
      } else if (op == 2) {
        requireCompiled(length - at >= 1, "truncated compiled snapshot collection");
        const std::uint8_t id = p[at++];
        requireCompiled(id <= 15, "invalid compiled snapshot collection");
        const CollectionRule& rule = kCollections[id];
        requireCompiled(item.kind == rule.enclosing, rule.misplaced);
        if (PlatformError e = runCollection(item, id, context); failed(e)) return e;
      } else {
        frameworkPanic("invalid compiled snapshot instruction");
      }
    }
    return PlatformError::Success;
  }

  PlatformError writeValue(const std::uint8_t* table, std::size_t slot, std::uint8_t format) noexcept {
    const std::uint8_t kind = table[snapshotSlotKindAt(slot)] & 7;
    std::uint64_t payload, length;
    std::memcpy(&payload, table + snapshotSlotPayloadAt(slot), 8);
    std::memcpy(&length, table + snapshotSlotLengthAt(slot), 8);
    const bool byteFormat = format == 0 || format == 4 || format == 5;
    if ((kind == kF32 || kind == kF64) && format != 1) frameworkPanic("invalid floating snapshot format");
    if (kind == kSigned && (format == 2 || format == 3)) frameworkPanic("invalid signed snapshot format");
    if (byteFormat) {
      requireCompiled(kind == kBytes, "invalid compiled snapshot byte capability");
      const auto* data = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(payload));
      if (format == 0) return out_.write(data, static_cast<std::size_t>(length));
      return writeEscaped(data, static_cast<std::size_t>(length), format == 4 ? 20 : 21, format == 4 ? 6 : 2);
    }
    requireCompiled(kind >= kUnsigned && kind <= kF64, "invalid compiled snapshot numeric capability");
    if (format == 1) return writeDecimal(kind, payload);
    static constexpr char kHex[] = "0123456789abcdef";
    const int digits = format == 2 ? 8 : 16;
    char text[16];
    for (int i = digits - 1; i >= 0; --i) {
      text[i] = kHex[payload & 15];
      payload >>= 4;
    }
    return out_.write(text, static_cast<std::size_t>(digits));
  }

  PlatformError writeDecimal(std::uint8_t kind, std::uint64_t payload) noexcept {
    switch (kind) {
      case kUnsigned: return out_.writeUnsigned(payload);
      case kSigned: {
        const auto v = static_cast<std::int64_t>(payload);
        if (v >= 0) return out_.writeUnsigned(static_cast<std::uint64_t>(v));
        if (PlatformError e = out_.writeByte('-'); failed(e)) return e;
        return out_.writeUnsigned(0 - payload);
      }
      case kF32: {
        float f;
        const auto bits = static_cast<std::uint32_t>(payload);
        std::memcpy(&f, &bits, 4);
        return writeFloatText(out_, FloatTextOptions{}, f);
      }
      default: {
        double d;
        std::memcpy(&d, &payload, 8);
        char buffer[64];
        LogOutput text{buffer, sizeof buffer, 0};
        if (PlatformError e = writeLogFloat(text, d); failed(e)) return e;
        return out_.write(buffer, text.length);
      }
    }
  }

  PlatformError writeEscaped(const std::uint8_t* data, std::size_t length, std::uint8_t escape,
                             std::size_t growth) noexcept {
    std::uint8_t answer[kSnapshotEscapeChunk * 6];
    for (std::size_t at = 0; at < length;) {
      const std::size_t n = length - at < kSnapshotEscapeChunk ? length - at : kSnapshotEscapeChunk;
      std::uint8_t request[kSnapshotProgramRequestBytes] = {};
      put16(request, kSnapshotProgramOperation);
      request[kProgramRequestModeAt] = mode_;
      request[kProgramRequestEscapeAt] = escape;
      put16(request + kProgramRequestChunkLengthAt, static_cast<std::uint16_t>(n));
      std::memcpy(request + kProgramRequestContextAt, data + at, n);
      const std::size_t written =
          callCompiledHook(hook_, request, sizeof request, std::span<std::uint8_t>(answer, n * growth),
                           CompiledAnswerSize{0, n * growth, "invalid compiled snapshot escaped extent"});
      if (PlatformError e = out_.write(answer, written); failed(e)) return e;
      at += n;
    }
    return PlatformError::Success;
  }

  // Every item of the collection runs the program of its own kind on its own table.
  PlatformError runCollection(const Item& enclosing, std::uint8_t id, const Context& outer) noexcept {
    const std::uint64_t count = itemCount(enclosing, id);
    for (std::uint64_t i = 0; i < count; ++i) {
      Table table{};
      Item item{kCollections[id].itemKind, nullptr};
      fillItem(enclosing, id, i, item, table);
      Context context{id, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(count), outer.depth + 1,
                      outer.collection == 0xFFFFFFFF ? UINT64_MAX : outer.index};
      if (PlatformError e = run(item, table, context); failed(e)) return e;
    }
    return PlatformError::Success;
  }

  std::uint64_t itemCount(const Item& enclosing, std::uint8_t id) const noexcept {
    switch (id) {
      case 0: return s_.frameProfile.enabled ? s_.frameProfile.rowCount : 0;
      case 1: return s_.windowCount;
      case 2: return s_.viewCount;
      case 3: return s_.nodeCount;
      case 4: return s_.commandCount;
      case 5: return s_.menuCount;
      case 6: return s_.trayCount;
      case 7: return s_.audio.present ? 1 : 0;
      case 8: return s_.video.present ? 1 : 0;
      case 9: return s_.errorCount;
      case 11: return static_cast<const SnapshotNode*>(enclosing.record)->contextMenuCount;
      case 12: return static_cast<const MenuRecord*>(enclosing.record)->itemCount;
      case 13: return static_cast<const SnapshotTray*>(enclosing.record)->itemCount;
      case 14: return static_cast<const StatusRow*>(enclosing.record)->subItemCount;
      default: return 0;  // chart values and the markup source have no items
    }
  }

  void fillItem(const Item& enclosing, std::uint8_t id, std::uint64_t i, Item& item, std::uint8_t* t) const noexcept {
    switch (id) {
      case 0: {
        const FrameProfilePhaseStats& r = s_.frameProfile.rows[i];
        bytes(t, 0, r.name);
        number(t, 1, r.p50);
        number(t, 2, r.p90);
        number(t, 3, r.max);
        number(t, 4, r.n);
        break;
      }
      case 1: {
        const SnapshotWindow& w = s_.windows[i];
        number(t, 0, w.id);
        bytes(t, 1, w.title);
        frame(t, 2, w.frame);
        flag(t, 6, w.focused);
        break;
      }
      case 2: {
        const ViewStateSnapshot& v = s_.views[i];
        number(t, 0, v.id);
        bytes(t, 1, v.label);
        number(t, 2, v.windowId);
        number(t, 3, v.kind);
        bytes(t, 4, v.kindName);
        frame(t, 5, v.frame);
        flag(t, 9, v.visible);
        flag(t, 10, v.enabled);
        flag(t, 11, v.focused);
        flag(t, 12, v.open);
        signedNumber(t, 13, v.layer);
        bytes(t, 14, v.text);
        bytes(t, 15, v.role);
        bytes(t, 16, v.url);
        break;
      }
      case 3: {
        const SnapshotNode& n = s_.nodes[i];
        item.record = &n;
        number(t, 0, n.windowId);
        bytes(t, 1, n.viewLabel);
        number(t, 2, n.id);
        bytes(t, 3, n.role);
        bytes(t, 4, n.name);
        bytes(t, 5, n.text);
        frame(t, 6, n.bounds);
        if (n.parent.present) number(t, 10, n.parent.value);
        if (n.value.present) f32(t, 11, n.value.value);
        flag(t, 12, n.focused);
        flag(t, 13, n.enabled);
        flag(t, 14, n.hovered);
        flag(t, 15, n.pressed);
        flag(t, 16, n.selected);
        number(t, 17, n.contextMenuCount);
        bytes(t, 18, n.placeholder);
        break;
      }
      case 4: {
        const CommandRecord& c = s_.commands[i];
        bytes(t, 0, c.id);
        bytes(t, 1, c.title);
        flag(t, 2, c.enabled);
        flag(t, 3, c.checked);
        break;
      }
      case 5: {
        const MenuRecord& m = s_.menus[i];
        item.record = &m;
        bytes(t, 0, m.title);
        number(t, 1, m.itemCount);
        break;
      }
      case 6: {
        const SnapshotTray& tray = s_.trays[i];
        item.record = &tray;
        number(t, 0, tray.id);
        bytes(t, 1, tray.title);
        flag(t, 2, tray.visible);
        number(t, 3, tray.itemCount);
        break;
      }
      case 7: {
        const SnapshotAudioPlayer& a = s_.audio;
        number(t, 0, a.key);
        bytes(t, 1, a.source);
        number(t, 2, a.positionMs);
        number(t, 3, a.durationMs);
        number(t, 4, a.spectrumEvents);
        flag(t, 5, a.playing);
        flag(t, 6, a.buffering);
        bytes(t, 7, std::string_view(reinterpret_cast<const char*>(a.bands), a.bands == nullptr ? 0 : a.bandCount));
        break;
      }
      case 8: {
        const SnapshotVideoPlayer& v = s_.video;
        number(t, 0, v.key);
        number(t, 1, v.surface);
        bytes(t, 2, v.source);
        number(t, 3, v.positionMs);
        number(t, 4, v.durationMs);
        number(t, 5, v.width);
        number(t, 6, v.height);
        flag(t, 7, v.playing);
        flag(t, 8, v.buffering);
        flag(t, 9, v.loop);
        flag(t, 10, v.muted);
        break;
      }
      case 9: {
        const TraceRecord& r = s_.errors[i];
        signedNumber(t, 0, r.timestampNs);
        number(t, 1, static_cast<std::uint64_t>(r.error));
        bytes(t, 2, r.errorName);
        bytes(t, 3, std::string_view(r.name, r.nameLength));
        bytes(t, 4, std::string_view(r.detail, r.detailLength));
        break;
      }
      case 11: {
        const ContextMenuItem& c = static_cast<const SnapshotNode*>(enclosing.record)->contextMenu[i];
        bytes(t, 0, c.label);
        number(t, 1, c.itemId);
        flag(t, 2, c.enabled);
        flag(t, 3, c.separator);
        break;
      }
      case 12: {
        const MenuItemRecord& m = static_cast<const MenuRecord*>(enclosing.record)->items[i];
        bytes(t, 0, m.label);
        bytes(t, 1, m.commandId);
        bytes(t, 2, m.shortcutKey);
        flag(t, 3, m.separator);
        const ModifierFlags& k = m.modifiers;
        number(t, 4, (k.primary ? 1u : 0u) | (k.command ? 2u : 0u) | (k.control ? 4u : 0u) | (k.option ? 8u : 0u) |
                         (k.shift ? 16u : 0u));
        break;
      }
      case 13: {
        const StatusRow& r = static_cast<const SnapshotTray*>(enclosing.record)->items[i];
        item.record = &r;
        number(t, 0, r.itemId);
        bytes(t, 1, std::string_view(r.command, r.commandLength));
        number(t, 2, r.rowKind);
        flag(t, 3, !r.disabled);
        flag(t, 4, r.visible);
        number(t, 5, r.subItemCount);
        break;
      }
      case 14: {
        const StatusSubItem& sub = static_cast<const StatusRow*>(enclosing.record)->subItems[i];
        number(t, 0, sub.itemId);
        bytes(t, 1, std::string_view(sub.command, sub.commandLength));
        flag(t, 2, sub.enabled);
        break;
      }
      default: break;
    }
  }

  ExtensionHook hook_;
  const RuntimeSnapshot& s_;
  std::uint8_t mode_;
  ByteWriter& out_;
};

}  // namespace

void fillSnapshotValueTable(const RuntimeSnapshot& s, std::uint8_t (&t)[kSnapshotValueTableBytes]) noexcept {
  std::memset(t, 0, sizeof t);
  put64(t, kAutomationProtocolFingerprint);
  const std::uint64_t values[9] = {s.frame,          s.commandCounter, s.uptimeNs, s.dispatchErrors,
                                   s.droppedTraceRecords, s.processId, 0, 0,
                                   s.windowCount + s.viewCount + s.nodeCount};
  // Slot 8 (windows, views and nodes) is a number too: a value without its kind could never be
  // written, and the accessibility text's header needs it.
  for (std::size_t k = 0; k <= 9; ++k)
    if (k != 7) t[snapshotSlotKindAt(k)] = kUnsigned;
  for (std::size_t k = 0; k < 9; ++k) put64(t + snapshotSlotPayloadAt(k), values[k]);
  t[kSnapshotTableMarkAt] = 1;
  for (std::size_t k = 0; k <= 5; ++k) t[kSnapshotTablePresenceAt + k] = values[k] != 0 ? 1 : 0;
  t[kSnapshotTablePresenceAt + 8] = values[8] != 0 ? 1 : 0;
  t[kSnapshotTablePresenceAt + 6] = s.markupWatchArmed ? 1 : 0;
  t[kSnapshotTablePresenceAt + 7] = s.frameProfile.enabled ? 1 : 0;
  t[kSnapshotTablePresenceAt + 9] = s.audio.present ? 1 : 0;
  t[kSnapshotTablePresenceAt + 10] = s.video.present ? 1 : 0;
  t[kSnapshotTablePresenceAt + 11] = s.markupSource.present ? 1 : 0;
}

PlatformError runSnapshotProgram(ExtensionHook hook, const RuntimeSnapshot& snapshot, SnapshotTextMode mode,
                                 ByteWriter& out) noexcept {
  std::uint8_t table[kSnapshotValueTableBytes];
  fillSnapshotValueTable(snapshot, table);
  Interpreter interpreter(hook, snapshot, mode, out);
  return interpreter.run(Item{}, table, Context{});
}

}  // namespace ui
