// A canvas view's paint settings: the theme colours, appearance families, metrics, snapping
// flags and text references every drawing recipe reads. A view copies kDefaultPaintContext when
// it is created and nothing replaces it. Plain data, so that the view record can embed it; the
// queries over it live in ui/paint.
//
// Every hook slot is optional and null by default; with none, the built-in rules decide. The
// control-query, presentation, render-change and paint-bounds exchanges are not built: painting
// refuses a view that carries one of those (ui/paint/walk_support.h).
#pragma once

#include <cstdint>

#include "ui/runtime/text_records.h"
#include "ui/runtime/widget_records.h"

namespace ui {

struct OptionalScalar {
  float value;
  std::uint8_t present;
};

// Slots of an appearance family's colours.
enum AppearanceSlot : std::uint8_t {
  kRestFill = 0,
  kHoveredFill = 1,
  kSelectedFill = 2,
  kPressedFill = 3,
  kDisabledFill = 4,
  kDisabledContent = 5,
  kContent = 6,
  kSelectedContent = 7,  // members of attached groups
  kBorder = 8,
};
// Slots of an appearance family's scalars.
enum AppearanceScalarSlot : std::uint8_t { kCornerRadius = 0, kBorderWidth = 1 };

// Nine optional colours and two optional scalars; an absent entry defers to the next rule.
struct AppearanceFamily {
  OptionalColor colors[9];
  OptionalScalar scalars[2];
};

using PaintHook = const void*;

struct PaintColor {
  float r, g, b, a;
};

// The theme's numbered colours, 0 to 27, that colour slots name (chart series, line markers, text
// spans). Entry 0 is the default colour; a transparent text slot falls back to entry 4 or 5.
inline constexpr int kThemePaletteSize = 28;
struct ThemePalette {
  PaintColor entries[kThemePaletteSize];
};

struct PaintContext {
  // Theme colours.
  PaintColor surfaceColor;
  PaintColor controlColor;
  PaintColor controlHoverColor;
  PaintColor controlActiveColor;
  PaintColor foregroundColor;
  PaintColor mutedForegroundColor;
  PaintColor borderColor;
  PaintColor primaryColor;
  PaintColor primaryContentColor;
  PaintColor tintColor;
  OptionalColor disabledBorderColor;
  PaintColor focusRingColor;
  PaintColor shadowColor;
  PaintColor scrimColor;
  ThemePalette palette;
  // Alpha factors.
  float disabledOpacity;
  float hoverAlphaFactor;
  float pressAlphaFactor;
  float secondaryHoverAlphaFactor;
  float tintAlpha, tintHoverAlpha, tintPressAlpha;
  // Borders, radii, rings.
  float defaultBorderWidth;
  float surfaceBorderWidth;
  float cornerRadius;
  float smallCornerRadius;
  float overlayCornerRadius;
  float focusRingWidth;
  float focusRingOffset;
  std::uint8_t attachedGroups;  // bit 0: members of a group draw as one attached control
  // Shadows and blur.
  float smallShadowOffsetY, smallShadowBlur, smallShadowSpread;
  float shadowOffsetY, shadowBlur, shadowSpread;
  float blurRadii[3];  // by blur level 0, 1, 2 (level 3 takes level 1's)
  float backdropBlurRadius;
  // Geometry and snapping.
  float scale;                  // device pixels per view unit
  std::uint8_t snapGeometry;    // bit 0
  std::uint8_t snapText;        // bit 0
  std::uint8_t density;         // 2 bits: 0 compact, 1 regular, 2 comfortable
  float thumbWidth, thumbHeight;
  // Fonts and spacings.
  float baseFontSize;
  float headingFontSize;
  float controlFontSize;
  float iconTextGap;
  float labelGap;
  float spacingSizeStep;
  float surfacePadding;  // inset of banner and card content
  float overlayPadding;  // inset of an overlay's title
  // Text: the two style references (a widget's second-style flag picks the second), the text
  // source reference and the host's measurer (null: the built-in estimate).
  std::uint64_t textStyles[2];
  std::uint64_t textSource;
  const TextMeasurer* textMeasurer;
  // Appearance families. Tones 0 to 4 have one each; tones 5, 6 and 7 share the sixth.
  AppearanceFamily toneFamilies[6];
  AppearanceFamily groupFamily;
  AppearanceFamily overlayFamily;  // laid over the tone family of kinds 32 and 50
  AppearanceFamily textInputFamily;
  AppearanceFamily textInputOverlayFamily;
  AppearanceFamily textAreaFamily;
  AppearanceFamily searchInputFamily;
  AppearanceFamily comboInputOverlayFamily;
  AppearanceFamily listFamily;
  AppearanceFamily menuItemOverlayFamily;
  AppearanceFamily gridCellOverlayFamily;
  AppearanceFamily selectOverlayFamily;
  AppearanceFamily controlFamilies[6];  // kinds 46, 47, 48, 49, 51, 52
  AppearanceFamily leafFamilies[5];     // kinds 29, 30, 53, 54, 55
  AppearanceFamily surfaceFamilies[8];  // kinds 14 to 21
  AppearanceFamily panelFamily;         // base of the panel surfaces (kinds 14 to 18, 22)
  AppearanceFamily overlayBaseFamily;   // base of the overlays (kinds 19 to 21, 23)
  AppearanceFamily menuFamily;
  AppearanceFamily submenuFamily;
  AppearanceFamily tooltipFamily;
  AppearanceFamily groupContainerFamily;  // fill, content and border of group containers (kind 15)
  AppearanceFamily scrollBarFamily;       // rest fill: track; content, else selected fill: thumb; radius
  // Layers surfaces stack by (an explicit layer replaces them).
  std::int32_t baseLayer, tooltipLayer, surfaceLayer, overlayLayer;
  // Motion: the long motion duration (0 stops every loop animation), the busy indicator's period
  // and low level, its segmented form and segment count, and the easing of pulsing loops.
  std::uint32_t longMotionDurationMs;
  std::uint32_t indicatorPeriodMs;
  float indicatorLow;
  std::uint8_t segmentedIndicator;  // bit 0
  std::uint8_t indicatorSegments;
  std::uint8_t motionMode;  // 2 bits: the easing of skeleton pulses
  std::uint8_t flatPanels;  // bit 0: panels draw a fill and a bottom rule
  // Tooltips: how long the pointer rests before one shows (a tooltip's own delay replaces it) and
  // how long after one hides the next shows at once (0: never at once).
  std::uint32_t tooltipRevealDelayMs, tooltipCooldownMs;
  // Control recipes: font sizes, button and tab metrics, slider, ring and badge values.
  float titleFontSize, displayFontSize;  // kind 26 with size class 4, and 5 to 7
  float buttonFontSize, buttonFontSmallStep, buttonFontLargeStep;
  float buttonPadding, buttonPaddingSmall, buttonPaddingLarge;  // size classes 0, 1, 2
  float buttonIconGap;
  float iconSizeExtra;  // an icon is a font size plus this
  std::uint64_t buttonTextStyle;
  std::uint8_t buttonTextStylePresent;  // without it button labels take textStyles[0] (1 read as 3)
  float focusRingRadius;                // the divider's ring
  float sliderTrackThickness;
  std::uint8_t underlineTabs;  // bit 0: tabs are text with a bar under the selected one
  float tabFontSizeStep, tabPadding, underlineTabPadding, tabIconSizeExtra, tabIconGap, tabIndicatorThickness;
  float badgeTintAlpha;
  // Hook slots, all null.
  PaintHook controlExtensionHook;  // also the indicator plan owner
  PaintHook controlQueryHook;
  PaintHook paintWalkPlanHook;
  PaintHook presentationHook;
  PaintHook renderRecipeHook;
  PaintHook renderChangeHook;
  PaintHook paintBoundsHook;
  PaintHook routingProgram;
  PaintHook widgetMotionHook;
  // Rich widgets (ui/widgets): the activity indicator's segment length, thickness and distance
  // from the centre (factors of its side) and its uniform-opacity flag (non-zero: every segment at
  // the colour's own alpha; otherwise segments fade to indicatorLow behind the head); the text
  // selection's opacity and corner radius and the underline thickness of styled text; the glyph
  // sizes of icons drawn as text; the extension slots of code highlighting, terminal drawing and
  // span queries, all null.
  float indicatorSegmentLength, indicatorSegmentThickness, indicatorSegmentDistance;
  std::uint32_t indicatorUniformOpacity;
  float selectionOpacity, selectionCornerRadius;
  float decorationThickness;
  float iconTextSize, secondIconTextSize, smallClassStep, largeClassStep;
  float hairlineWidth;  // chart grid lines and baselines are at least 1 unit thick
  PaintHook codePolicyHook;
  PaintHook terminalProgramHook;
  PaintHook spanQueryHook;
  // The view's accessibility program: decides flushes and publications and may build the
  // published records itself (ui/input asks it; null: the built-in rules).
  PaintHook accessibilityHook;
};

constexpr PaintContext makeDefaultPaintContext() noexcept {
  PaintContext c{};
  c.surfaceColor = {1, 1, 1, 1};
  c.controlColor = {1, 1, 1, 1};
  c.controlHoverColor = {0.9608f, 0.9608f, 0.9608f, 1};
  c.controlActiveColor = {0.898f, 0.898f, 0.898f, 1};
  c.foregroundColor = {0.0392f, 0.0392f, 0.0392f, 1};
  c.mutedForegroundColor = {0.451f, 0.451f, 0.451f, 1};
  c.borderColor = {0.898f, 0.898f, 0.898f, 1};
  c.primaryColor = {0.0902f, 0.0902f, 0.0902f, 1};
  c.primaryContentColor = {0.9804f, 0.9804f, 0.9804f, 1};
  c.tintColor = {0.9059f, 0, 0.0431f, 1};
  c.focusRingColor = {0.6314f, 0.6314f, 0.6314f, 1};
  c.shadowColor = {0, 0, 0, 0.102f};
  c.scrimColor = {0, 0, 0, 0.102f};
  {
    constexpr auto rgb = [](int r, int g, int b) {
      return PaintColor{static_cast<float>(r) / 255.0f, static_cast<float>(g) / 255.0f, static_cast<float>(b) / 255.0f, 1};
    };
    PaintColor* p = c.palette.entries;
    p[0] = c.surfaceColor;
    p[1] = rgb(37, 99, 235);    // blue
    p[2] = rgb(234, 88, 12);    // orange
    p[3] = rgb(13, 148, 136);   // teal
    p[4] = c.foregroundColor;
    p[5] = c.mutedForegroundColor;
    p[6] = {0, 0, 0, 0};        // plain text: falls back to entry 4
    p[7] = {0, 0, 0, 0};        // secondary text: falls back to entry 5
    p[8] = c.primaryColor;
    p[9] = rgb(41, 122, 58);    // green: added lines
    p[10] = rgb(180, 83, 9);    // amber
    p[11] = rgb(203, 42, 47);   // red: removed lines
    p[12] = rgb(29, 78, 216);   // link blue
    p[13] = c.borderColor;      // grid lines and baselines
    p[14] = rgb(124, 58, 237);  // violet
    p[15] = rgb(219, 39, 119);  // pink
    p[16] = rgb(202, 138, 4);   // yellow
    p[17] = rgb(8, 145, 178);   // cyan
    p[18] = rgb(101, 163, 13);  // lime
    p[19] = rgb(225, 29, 72);   // rose
    p[20] = rgb(79, 70, 229);   // indigo
    p[21] = rgb(5, 150, 105);   // emerald
    p[22] = rgb(217, 119, 6);   // amber, lighter
    p[23] = rgb(147, 51, 234);  // purple
    p[24] = rgb(2, 132, 199);   // sky
    p[25] = rgb(87, 83, 78);    // stone
    p[26] = rgb(100, 116, 139); // slate
    p[27] = rgb(168, 85, 247);  // light purple
  }
  c.disabledOpacity = 0.5f;
  c.hoverAlphaFactor = 0.9f;
  c.pressAlphaFactor = 0.8f;
  c.secondaryHoverAlphaFactor = 0.8f;
  c.tintAlpha = 0.1f;
  c.tintHoverAlpha = 0.15f;
  c.tintPressAlpha = 0.2f;
  c.defaultBorderWidth = 1;
  c.surfaceBorderWidth = 1;
  c.cornerRadius = 10;
  c.smallCornerRadius = 8;
  c.overlayCornerRadius = 14;
  c.focusRingWidth = 2;
  c.focusRingOffset = 2;
  c.smallShadowOffsetY = 2;
  c.smallShadowBlur = 8;
  c.smallShadowSpread = -4;
  c.shadowOffsetY = 8;
  c.shadowBlur = 24;
  c.shadowSpread = -12;
  c.blurRadii[0] = 0;
  c.blurRadii[1] = 8;
  c.blurRadii[2] = 16;
  c.backdropBlurRadius = 4;
  c.scale = 1;
  c.density = 1;
  c.thumbWidth = 12;
  c.thumbHeight = 12;
  c.baseFontSize = 14;
  c.headingFontSize = 20;
  c.controlFontSize = 13;
  c.iconTextGap = 12;
  c.labelGap = 8;
  c.spacingSizeStep = 2;
  c.surfacePadding = 16;
  c.overlayPadding = 24;
  c.textStyles[0] = 1;
  c.textStyles[1] = 2;
  c.textSource = 1;
  c.baseLayer = 0;
  c.tooltipLayer = 100;
  c.surfaceLayer = 200;
  c.overlayLayer = 300;
  c.longMotionDurationMs = 260;
  c.indicatorPeriodMs = 1000;
  c.indicatorLow = 0.15f;
  c.indicatorSegments = 12;
  c.motionMode = 1;
  c.titleFontSize = 28;
  c.displayFontSize = 48;
  c.buttonFontSize = 14;
  c.buttonFontSmallStep = 1.2f;
  c.buttonFontLargeStep = 0;
  c.buttonPadding = 10;
  c.buttonPaddingSmall = 10;
  c.buttonPaddingLarge = 10;
  c.buttonIconGap = 6;
  c.iconSizeExtra = 2;
  c.focusRingRadius = 6;
  c.sliderTrackThickness = 4;
  c.tabFontSizeStep = 1;
  c.tabPadding = 12;
  c.underlineTabPadding = 2;
  c.tabIconSizeExtra = 2;
  c.tabIconGap = 6;
  c.tabIndicatorThickness = 2;
  c.badgeTintAlpha = 0.12f;
  c.indicatorSegmentLength = 0.26f;
  c.indicatorSegmentThickness = 0.09f;
  c.indicatorSegmentDistance = 0.32f;
  c.selectionOpacity = 0.3f;
  c.selectionCornerRadius = 2;
  c.decorationThickness = 1;
  c.iconTextSize = 14;
  c.secondIconTextSize = 14;
  c.smallClassStep = 1;
  c.largeClassStep = 1;
  c.hairlineWidth = 1;
  c.tooltipRevealDelayMs = 600;
  c.tooltipCooldownMs = 400;
  return c;
}

inline constexpr PaintContext kDefaultPaintContext = makeDefaultPaintContext();

}  // namespace ui
