#include "ui/runtime/runtime_state.h"

#include "ui/runtime/runtime_command_hooks.h"
#include "ui/runtime/canvas_render_state.h"
#include "ui/runtime/snapshot_records.h"
#include "ui/runtime/input_records.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string_view>

#include "ui/runtime/panic.h"

namespace ui {
namespace {

std::atomic<std::uint64_t> gTextMeasurementGeneration{1};
MediaSurfaceSlot gMediaSurfaceSlots[kMediaSurfaceSlotCount];

constexpr std::string_view kBudgetPanic =
    "max_image_pixel_bytes must be between 1 MiB and 8 MiB; declare .images.max_image_pixel_bytes "
    "within that range in the application's configuration file";

// Without an allocator the runtime's buffers come from the C heap (allocateOwnedBuffer).
void giveBack(RuntimeState& state, OwnedBuffer& buffer) noexcept {
  if (buffer.length != 0 && state.allocator.operations != nullptr &&
      state.allocator.operations->release != nullptr) {
    state.allocator.operations->release(state.allocator.context, buffer.address, buffer.length, 1,
                                        reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
  } else if (buffer.length != 0 && state.allocator.operations == nullptr) {
    std::free(buffer.address);
  }
  buffer = OwnedBuffer{nullptr, 0};
}

void lockSlot(MediaSurfaceSlot& slot) noexcept {
  while (slot.lock.exchange(1, std::memory_order_acquire) != 0) __builtin_ia32_pause();
}

bool hasByte(std::string_view text, std::string_view bytes) noexcept {
  return text.find_first_of(bytes) != std::string_view::npos;
}

}  // namespace

namespace {
constexpr std::size_t kPoolsOffset = (sizeof(RuntimeState) + alignof(SnapshotPools) - 1) / alignof(SnapshotPools) *
                                     alignof(SnapshotPools);
constexpr std::size_t kCanvasPoolsOffset = (kPoolsOffset + sizeof(SnapshotPools) + alignof(CanvasRenderPools) - 1) /
                                           alignof(CanvasRenderPools) * alignof(CanvasRenderPools);
constexpr std::size_t kInputPoolsOffset = (kCanvasPoolsOffset + sizeof(CanvasRenderPools) + alignof(InputPools) - 1) /
                                          alignof(InputPools) * alignof(InputPools);
constexpr std::size_t kStateBlockBytes = kInputPoolsOffset + sizeof(InputPools);
}  // namespace

namespace {

// Copies as much of the text as the field holds and returns the length kept.
template <std::size_t N>
std::uint8_t copyField(char (&field)[N], Text text) noexcept {
  static_assert(N <= 255);
  const std::size_t n = text.size < N ? text.size : N;
  if (n > 0) std::memcpy(field, text.data, n);
  return static_cast<std::uint8_t>(n);
}

}  // namespace

void recordTrayItems(StatusItemRecord& record, std::uint32_t trayId, const TrayOptions& options) noexcept {
  record = StatusItemRecord{};
  record.statusItemId = trayId;
  record.live = true;
  record.hidden = !options.visible;
  record.titleLength = copyField(record.title, options.title.size > 0 ? options.title : options.secondText);
  const std::size_t count = options.items == nullptr ? 0 : options.itemCount;
  for (std::size_t i = 0; i < count && record.rowCount < kMaxStatusRows; ++i) {
    const TrayMenuItem& item = options.items[i];
    StatusRow& row = record.rows[record.rowCount++];
    row.itemId = item.itemId;
    row.disabled = item.disabled;
    row.visible = item.visible;
    row.rowKind = item.rowKind;
    row.commandLength = copyField(row.command, item.command);
    row.labelLength = copyField(row.label, item.label);
    row.detailLength = copyField(row.detail, item.detail);
    row.keyLength = copyField(row.key, item.shortcutKey);
    row.modifiers = item.modifiers;
    row.separator = isTraySeparator(item);
    const std::size_t segments = item.segments == nullptr ? 0 : item.segmentCount;
    for (std::size_t j = 0; j < segments && row.subItemCount < kMaxStatusSubItems; ++j) {
      const TraySegment& segment = item.segments[j];
      StatusSubItem& sub = row.subItems[row.subItemCount++];
      sub.itemId = segment.id;
      sub.enabled = segment.enabled;
      sub.selected = segment.selected;
      sub.commandLength = copyField(sub.command, segment.command);
      sub.labelLength = copyField(sub.label, segment.label);
    }
  }
}

RuntimeState* allocateRuntimeState() noexcept {
  // The pools are large (tens of MiB) but stay untouched pages until a capture writes them.
  void* block = ::mmap(nullptr, kStateBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  auto* state = static_cast<RuntimeState*>(block);
  state->snapshotPools = reinterpret_cast<SnapshotPools*>(static_cast<char*>(block) + kPoolsOffset);
  state->canvasPools = reinterpret_cast<CanvasRenderPools*>(static_cast<char*>(block) + kCanvasPoolsOffset);
  state->inputPools = reinterpret_cast<InputPools*>(static_cast<char*>(block) + kInputPoolsOffset);
  return state;
}

void freeRuntimeState(RuntimeState* state) noexcept {
  if (state != nullptr) ::munmap(state, kStateBlockBytes);
}

std::uint64_t wallClockNsFrom(std::int64_t seconds, std::int64_t nanoseconds) noexcept {
  if (seconds < 0 || (seconds == 0 && nanoseconds <= 0)) return 0;
  const auto s = static_cast<std::uint64_t>(seconds);
  if (s > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(nanoseconds)) / 1'000'000'000u) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return s * 1'000'000'000u + static_cast<std::uint64_t>(nanoseconds);
}

std::uint64_t wallClockNs() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return wallClockNsFrom(ts.tv_sec, ts.tv_nsec);
}

std::uint64_t textMeasurementGeneration() noexcept { return gTextMeasurementGeneration.load(); }
std::uint64_t advanceTextMeasurementGeneration() noexcept { return gTextMeasurementGeneration.fetch_add(1) + 1; }

MediaSurfaceSlot& mediaSurfaceSlot(std::size_t index) noexcept { return gMediaSurfaceSlots[index]; }

std::uint64_t noteMediaSurfaceWake(std::size_t index) noexcept {
  MediaSurfaceSlot& slot = gMediaSurfaceSlots[index];
  lockSlot(slot);
  const std::uint64_t key = slot.registered ? slot.registration.registrationKey : 0;
  if (key != 0) slot.wakePending = 1;
  slot.lock.store(0, std::memory_order_release);
  return key;
}

void takeMediaSurfaceWake(std::size_t index, std::uint64_t registrationKey) noexcept {
  MediaSurfaceSlot& slot = gMediaSurfaceSlots[index];
  lockSlot(slot);
  if (slot.registered && slot.registration.registrationKey == registrationKey) slot.wakePending = 0;
  slot.lock.store(0, std::memory_order_release);
}

void initRuntimeState(RuntimeState& state, const RuntimeOptions& options) noexcept {
  // 1. The block is zero-filled; set explicitly what the empty runtime needs and no more.
  for (OwnedBuffer& b : state.scratchBuffers) b = OwnedBuffer{nullptr, 0};
  for (OwnedBuffer& b : state.mediaStaging) b = OwnedBuffer{nullptr, 0};
  state.textInput = OwnedBuffer{nullptr, 0};
  state.hooks = CompiledHookTable{};
  state.frameResourceCount = 0;
  state.viewCount = 0;
  state.windowCount = 0;
  state.statusItemCount = 0;
  state.traceCount = 0;
  state.moduleCount = 0;
  state.frameCounter = 0;
  state.mediaRegistrationKey = 0;
  state.stopOnDispatchError = false;
  state.applicationStopped = false;
  // 2. The runtime's own copy of the options.
  state.options = options;
  // 3. The image budget.
  if (options.maxImagePixelBytes < kMinImagePixelBytes || options.maxImagePixelBytes > kMaxImagePixelBytes) {
    frameworkPanic(kBudgetPanic);
  }
  // 4. The values that do not start at zero.
  state.pixelBudget = options.maxImagePixelBytes;
  state.lastSurface = options.platform.initialSurface;
  state.nextWindowId = 2;  // id 1 is the main window's
  state.windowSequence = 1;
  state.pendingFrame = PendingFrame{0, 1};  // a frame is due from the start
  state.applicationActive = 1;
  state.allocator = options.allocator;
  // 5. and 6.
  state.startTimeNs = wallClockNs();
  gTextMeasurementGeneration.fetch_add(1);
}

void releaseOwnedBuffer(RuntimeState& state, OwnedBuffer& buffer) noexcept { giveBack(state, buffer); }

void releaseRetainedLayout(RetainedLayout& layout) noexcept {
  std::free(layout.storage);
  std::free(layout.contentStorage);
  layout = RetainedLayout{};
}

void shutdownRuntime(RuntimeState& state) noexcept {
  if (state.mediaRegistrationKey != 0) {
    for (MediaSurfaceSlot& slot : gMediaSurfaceSlots) {
      lockSlot(slot);
      if (slot.registration.registrationKey == state.mediaRegistrationKey) {
        slot.registration = {0, 0};
        slot.registered = false;
        slot.wakePending = 0;
      }
      slot.lock.store(0, std::memory_order_release);
    }
  }
  for (std::size_t v = 0; v < state.viewCount && v < kMaxRuntimeViews; ++v) {
    ViewRecord& view = state.views[v];
    for (int h = 0; h < 2; ++h) {
      if (view.historyPresent[h]) giveBack(state, view.history[h]);
      view.historyPresent[h] = false;
      view.history[h] = OwnedBuffer{nullptr, 0};
    }
    releaseRetainedLayout(view.retained);
  }
  state.viewCount = 0;
  giveBack(state, state.textInput);
  for (std::size_t r = 0; r < state.frameResourceCount && r < kMaxFrameResources; ++r) {
    FrameResource& res = state.frameResources[r];
    if (res.release != nullptr) res.release(res.releaseContext, res.identifier, res.releaseWord);
    giveBack(state, res.buffer);
  }
  state.frameResourceCount = 0;
  for (OwnedBuffer& b : state.scratchBuffers) giveBack(state, b);
  std::memset(state.scratchArea, 0, sizeof state.scratchArea);
  for (OwnedBuffer& b : state.mediaStaging) giveBack(state, b);
  std::memset(state.frameCompilerValues, 0, sizeof state.frameCompilerValues);
}

PlatformError validateCommandCatalog(const CommandRecord* commands, std::size_t count) noexcept {
  if (count > kMaxCommands) return PlatformError::InvalidCommand;
  using namespace std::string_view_literals;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view id = commands[i].id.view();
    const std::string_view title = commands[i].title.view();
    if (id.empty() || id.size() > 128) return PlatformError::InvalidCommand;
    if (id == "." || id == "..") return PlatformError::InvalidName;
    if (hasByte(id, "\0/\\"sv)) return PlatformError::InvalidName;
    if (hasByte(id, "\t\n\r"sv)) return PlatformError::InvalidCommand;
    if (title.size() > 128 || hasByte(title, "\0"sv)) return PlatformError::InvalidName;
    for (std::size_t j = 0; j < i; ++j) {
      if (commands[j].id.view() == id) return PlatformError::DuplicateCommand;
    }
  }
  return PlatformError::Success;
}

PlatformError checkCommandCatalog(const HostDescriptor& descriptor, const CommandRecord* commands,
                                  std::size_t count) noexcept {
  if (descriptor.hooks.commandCatalog != nullptr) return askCommandCatalogHook(descriptor.hooks.commandCatalog, commands, count);
  return validateCommandCatalog(commands, count);
}

}  // namespace ui
