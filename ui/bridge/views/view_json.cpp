/*
 * Writes the state of one view, or of a list of views, as JSON text into a caller's BridgeWriter.
 * A small object writer places the braces and commas, and the helpers for GPU and canvas figures
 * add their keys to the same flat object through it. Nothing stops at a failed write; the writer's
 * failed flag is looked at when an object or the list is finished. Key names and their order are
 * fixed by the sequence of calls.
 */
#include "ui/bridge/views/view_json.h"

#include <cmath>

#include "ui/bridge/views/view_descriptor.h"

namespace ui::bridge {
namespace {

std::string_view gpuStatusText(std::uint8_t status) noexcept {
  constexpr std::string_view kTexts[] = {"unavailable", "initializing", "ready", "lost"};
  // The mask keeps the index inside the four texts, so larger values wrap: 5 reads as
  // "initializing". The same holds for the two functions below.
  return kTexts[status & 3u];
}

std::string_view riskText(std::uint8_t risk) noexcept {
  constexpr std::string_view kTexts[] = {"idle", "low", "moderate", "high"};
  return kTexts[risk & 3u];
}

std::string_view cursorText(std::uint8_t cursor) noexcept {
  constexpr std::string_view kTexts[] = {"arrow", "pointing_hand", "text", "resize_horizontal"};
  return kTexts[cursor & 3u];
}

// Writes ,"key": (or {"key": for the first key) and then the value.
struct ObjectWriter {
  BridgeWriter& out;
  // Cleared by the first key and never set again, so one ObjectWriter serves exactly one object.
  bool first = true;

  // Opens the object on the first call, so an object without keys would get no opening brace. The
  // closing brace is left to the caller. The name goes out unescaped, so it must need no escaping;
  // every caller here passes a literal. A value must follow before the next key.
  void key(std::string_view name) noexcept {
    out.put(first ? '{' : ',');
    first = false;
    out.put('"');
    out.put(name);
    out.put("\":");
  }
  void u(std::string_view name, std::uint64_t value) noexcept {
    key(name);
    out.putUnsigned(value);
  }
  void f(std::string_view name, float value) noexcept {
    key(name);
    putFloatOrNull(value);
  }
  void b(std::string_view name, bool value) noexcept {
    key(name);
    out.put(value ? "true" : "false");
  }
  // Values go through the JSON string writer, unlike key names, because they can hold quotes or
  // control characters.
  void s(std::string_view name, std::string_view value) noexcept {
    key(name);
    writeBridgeJsonString(out, value);
  }
  // Takes full key names since the prefix differs by cache; the order is upload, retain, evict,
  // and swapping two arguments would mislabel counts without a compile error.
  void cache(std::string_view upload, std::string_view retain, std::string_view evict, const CacheCounts& c) noexcept {
    u(upload, c.upload);
    u(retain, c.retain);
    u(evict, c.evict);
  }
  void putFloatOrNull(float value) noexcept {
    // JSON has no form for NaN or infinity, so these become null and the document stays parseable.
    if (std::isfinite(value)) {
      out.putFloat(value);
    } else {
      out.put("null");
    }
  }
};

// Adds to the object already begun by the caller and must not close it. Measurements come from
// v.gpu, the chosen settings from v.gpuOptions.
void writeGpu(ObjectWriter& w, const ViewStateSnapshot& v) noexcept {
  const GpuSurfaceState& g = v.gpu;
  w.f("gpuWidth", g.width);
  w.f("gpuHeight", g.height);
  w.f("gpuScale", g.scale);
  w.u("gpuFrame", g.frame);
  w.u("gpuTimestampNs", g.timestampNs);
  w.u("gpuFrameIntervalNs", g.frameIntervalNs);
  w.u("gpuInputCount", g.inputCount);
  w.u("gpuInputTimestampNs", g.inputTimestampNs);
  w.u("gpuInputLatencyNs", g.inputLatencyNs);
  w.u("gpuInputLatencyBudgetNs", g.inputLatencyBudgetNs);
  w.u("gpuInputLatencyBudgetExceededCount", g.inputLatencyBudgetExceededCount);
  w.b("gpuInputLatencyBudgetOk", g.inputLatencyBudgetOk);
  w.u("gpuFirstFrameLatencyNs", g.firstFrameLatencyNs);
  w.u("gpuFirstFrameLatencyBudgetNs", g.firstFrameLatencyBudgetNs);
  w.u("gpuFirstFrameLatencyBudgetExceededCount", g.firstFrameLatencyBudgetExceededCount);
  w.b("gpuFirstFrameLatencyBudgetOk", g.firstFrameLatencyBudgetOk);
  w.b("gpuNonblank", g.nonblank);
  w.b("gpuOccluded", g.occluded);
  w.u("gpuSampleColor", g.sampleColor);
  const GpuSurfaceOptions& o = v.gpuOptions;
  // The numbers 0 to 4 are rows of the settings table used for reading, so a stored value is
  // written as the text that selects it: backend 1 gives "metal".
  w.s("gpuBackend", gpuSettingText(0, o.backend));
  w.s("gpuPixelFormat", gpuSettingText(1, o.pixelFormat));
  w.s("gpuPresentMode", gpuSettingText(2, o.presentMode));
  w.s("gpuAlphaMode", gpuSettingText(3, o.alphaMode));
  w.s("gpuColorSpace", gpuSettingText(4, o.colorSpace));
  w.b("gpuVsync", o.vsync != 0);
  w.s("gpuStatus", gpuStatusText(g.status));
}

void writeCanvas(ObjectWriter& w, const CanvasFrameStatistics& c) noexcept {
  w.u("canvasRevision", c.revision);
  w.u("canvasCommandCount", c.commandCount);
  w.b("canvasFrameRequiresRender", c.requiresRender);
  w.b("canvasFrameFullRepaint", c.fullRepaint);
  w.u("canvasFrameBatchCount", c.batchCount);
  w.u("canvasFrameEncoderCommandCount", c.encoderCommandCount);
  w.u("canvasFrameEncoderCacheActionCount", c.encoderCacheActionCount);
  w.u("canvasFrameEncoderBindPipelineCount", c.encoderBindPipelineCount);
  w.u("canvasFrameEncoderDrawBatchCount", c.encoderDrawBatchCount);
  w.u("canvasFramePipelineCount", c.pipelineCount);
  w.cache("canvasFramePipelineUploadCount", "canvasFramePipelineRetainCount", "canvasFramePipelineEvictCount",
          c.pipelines);
  w.u("canvasFramePathGeometryCount", c.pathGeometryCount);
  w.u("canvasFramePathGeometryVertexCount", c.pathGeometryVertexCount);
  w.u("canvasFramePathGeometryIndexCount", c.pathGeometryIndexCount);
  w.cache("canvasFramePathGeometryUploadCount", "canvasFramePathGeometryRetainCount",
          "canvasFramePathGeometryEvictCount", c.pathGeometries);
  w.u("canvasFrameImageCount", c.imageCount);
  w.cache("canvasFrameImageUploadCount", "canvasFrameImageRetainCount", "canvasFrameImageEvictCount", c.images);
  w.u("canvasFrameLayerCount", c.layerCount);
  w.u("canvasFrameLayerOpacityCount", c.layerOpacityCount);
  w.u("canvasFrameLayerClipCount", c.layerClipCount);
  w.u("canvasFrameLayerTransformCount", c.layerTransformCount);
  w.cache("canvasFrameLayerUploadCount", "canvasFrameLayerRetainCount", "canvasFrameLayerEvictCount", c.layers);
  w.u("canvasFrameResourceCount", c.resourceCount);
  w.cache("canvasFrameResourceUploadCount", "canvasFrameResourceRetainCount", "canvasFrameResourceEvictCount",
          c.resources);
  w.u("canvasFrameVisualEffectCount", c.visualEffectCount);
  w.u("canvasFrameVisualEffectShadowCount", c.visualEffectShadowCount);
  w.u("canvasFrameVisualEffectBlurCount", c.visualEffectBlurCount);
  w.cache("canvasFrameVisualEffectUploadCount", "canvasFrameVisualEffectRetainCount",
          "canvasFrameVisualEffectEvictCount", c.visualEffects);
  w.u("canvasFrameGlyphAtlasEntryCount", c.glyphAtlasEntryCount);
  w.cache("canvasFrameGlyphAtlasUploadCount", "canvasFrameGlyphAtlasRetainCount", "canvasFrameGlyphAtlasEvictCount",
          c.glyphAtlas);
  w.u("canvasFrameTextLayoutCount", c.textLayoutCount);
  w.u("canvasFrameTextLayoutLineCount", c.textLayoutLineCount);
  w.cache("canvasFrameTextLayoutUploadCount", "canvasFrameTextLayoutRetainCount", "canvasFrameTextLayoutEvictCount",
          c.textLayouts);
  w.u("canvasFrameGpuPacketCommandCount", c.gpuPacketCommandCount);
  w.u("canvasFrameGpuPacketCacheActionCount", c.gpuPacketCacheActionCount);
  w.u("canvasFrameGpuPacketCachedResourceCommandCount", c.gpuPacketCachedResourceCommandCount);
  w.u("canvasFrameGpuPacketUnsupportedCommandCount", c.gpuPacketUnsupportedCommandCount);
  w.b("canvasFrameGpuPacketRepresentable", c.gpuPacketRepresentable);
  w.u("canvasFrameChangeCount", c.changeCount);
  w.u("canvasFrameBudgetExceededCount", c.budgetExceededCount);
  w.b("canvasFrameBudgetOk", c.budgetOk);
  // Written as a bare key because the value is either a nested object or null.
  w.key("canvasFrameDirtyBounds");
  if (c.dirtyBoundsPresent) {
    // A fresh writer on the same output: its own first flag gives the opening brace, and w's flag
    // stays cleared, so the next canvas key starts with a comma.
    ObjectWriter bounds{w.out};
    bounds.f("x", c.dirtyBounds.x);
    bounds.f("y", c.dirtyBounds.y);
    bounds.f("width", c.dirtyBounds.width);
    bounds.f("height", c.dirtyBounds.height);
    // Closes only the bounds object; w's object goes on.
    w.out.put('}');
  } else {
    w.out.put("null");
  }
  w.u("canvasFrameProfileWorkUnits", c.profileWorkUnits);
  w.s("canvasFrameProfileRisk", riskText(c.profileRisk));
  w.f("canvasFrameProfileSurfaceArea", c.profileSurfaceArea);
  w.f("canvasFrameProfileDirtyArea", c.profileDirtyArea);
  w.f("canvasFrameProfileDirtyRatio", c.profileDirtyRatio);
}

}  // namespace

// Writes one complete object. On failure the output may already hold part of it, so the caller
// must discard the text when the result isn't Success.
PlatformError writeViewJson(const ViewStateSnapshot& v, BridgeWriter& out) noexcept {
  ObjectWriter w{out};
  w.u("id", v.id);
  w.s("label", v.label);
  w.u("windowId", v.windowId);
  w.s("kind", v.kindName);
  // The key is always present; null means no parent, while an empty name would be written as "".
  w.key("parent");
  if (v.hasParent) {
    writeBridgeJsonString(out, v.parent);
  } else {
    out.put("null");
  }
  w.s("role", v.role);
  w.s("accessibilityLabel", v.accessibilityLabel);
  w.s("text", v.text);
  w.s("command", v.command);
  w.s("url", v.url);
  w.f("x", v.frame.x);
  w.f("y", v.frame.y);
  w.f("width", v.frame.width);
  w.f("height", v.frame.height);
  // Spelled out because u takes an unsigned value, and a layer of -1 would come out as a huge
  // number.
  w.key("layer");
  out.putSigned(v.layer);
  w.b("visible", v.visible);
  w.b("enabled", v.enabled);
  w.b("transparent", v.transparent);
  w.b("bridge", v.bridge);
  writeGpu(w, v);
  writeCanvas(w, v.canvas);
  w.u("widgetRevision", v.widgetRevision);
  w.u("widgetNodeCount", v.widgetNodeCount);
  w.u("widgetSemanticsCount", v.widgetSemanticsCount);
  w.s("cursor", cursorText(v.cursor));
  w.b("focused", v.focused);
  w.b("open", v.open);
  // Matches the brace opened by the "id" key.
  out.put('}');
  // One test covers all the writes above, including those made by the helpers through w.
  return out.failed ? PlatformError::WriteFailed : PlatformError::Success;
}

// With count 0 the loop never touches views and the output is "[]". Two views give
// "[{...},{...}]".
PlatformError writeViewListJson(const ViewStateSnapshot* views, std::size_t count, BridgeWriter& out) noexcept {
  out.put('[');
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out.put(',');
    // Returns at once with the array unclosed, and the remaining views aren't written.
    if (PlatformError e = writeViewJson(views[i], out); failed(e)) return e;
  }
  out.put(']');
  // Tested again since the closing bracket, or the whole of an empty list, is written after the
  // last per-view check.
  return out.failed ? PlatformError::WriteFailed : PlatformError::Success;
}

}  // namespace ui::bridge
