// The records of a view's widget tree as the layout engine reads them: the styled text run, the
// widget node (the widget as the application declares it, then the trailer the layout pass
// writes) and the view's layout context (theme values, the optional extension hooks and the
// platform's text measurer). Plain data, so that the view record can embed them; the layout
// operations live in ui/layout.
//
// Every hook and owner slot is optional and empty by default; with none, the built-in rules
// decide.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/runtime/text_records.h"

namespace ui {

// The drawing bytes of a styled run: its colour, background and decorations.
struct TextRunStyle {
  std::uint8_t colorSlot;       // theme palette slot (low 5 bits), used when hasColor is set
  std::uint8_t hasColor;
  std::uint8_t backgroundSlot;  // theme palette slot of the background, used when hasBackground is set
  std::uint8_t hasBackground;
  std::uint8_t underline;       // bit 0
  std::uint8_t strikethrough;   // bit 0
  std::uint8_t spare[3];
};

// One styled run of a widget's text (also the span the code highlighter writes, TextSpan). Text
// layout reads the text, scale, weight, italic and monospace fields; the drawing recipes read the
// link and the style bytes.
struct TextRun {
  const char* text;  // UTF-8, not terminated
  std::uint64_t length;
  std::uint64_t link;            // non-zero: the run is a link with this value
  std::uint64_t childReference;  // non-zero: the run embeds the widget's next child
  float scale;                   // multiplies the font size; <= 0 or not finite counts as 1
  std::uint8_t weight;           // 2 bits: 0 regular, 1 medium, 2 bold
  std::uint8_t italic;           // bit 0
  std::uint8_t monospace;        // bit 0
  TextRunStyle style;
};
using TextSpan = TextRun;

struct WidgetRect {
  float x, y, width, height;
};

struct WidgetInsets {
  float top, right, bottom, left;
};

struct OptionalColor {
  float r, g, b, a;
  std::uint8_t present;
};

struct WidgetNode;
struct TerminalModel;  // ui/runtime/terminal_records.h

enum WidgetColorOverride : std::uint8_t {
  kFillOverride = 0,
  kContentOverride = 1,
  kAccentOverride = 2,
  kAccentContentOverride = 3,
  kBorderOverride = 4,
  kFocusRingOverride = 5,
};

// One appearance record of the theme or a caller: nine optional colours, an optional integer and
// an optional scalar.
struct VisualStyle {
  OptionalColor colors[9];
  std::int32_t integer;
  std::uint8_t integerPresent;
  float scalar;
  std::uint8_t scalarPresent;
};

// Where an anchored widget goes against its target.
struct WidgetAnchor {
  float gap;
  float pointX;
  float pointY;
  std::uint8_t hasPoint;
  std::uint8_t placement;  // bit 0: prefer above
  std::uint8_t xAlignment;  // 2 bits
};

// A split's own policy for its fraction; the exchange with it is not built.
using SplitPolicy = const void*;

// A widget's compiled appearance function; the exchange with it belongs to an extension.
using AppearanceOwner = const void*;

// A text input's selection (byte offsets into its text).
struct TextSelection {
  std::uint8_t present;
  std::uint64_t anchor;
  std::uint64_t focus;
  std::uint8_t backward;   // the direction flag
  std::uint8_t requested;  // the declaration asks for a selection of its own
};

// An input method's composition in progress.
struct TextComposition {
  std::uint8_t present;
  std::uint64_t start;
  std::uint64_t end;
  const char* text;
  std::uint64_t length;
};

// The text state a kind-62 text widget (a terminal) points to: the text its selection covers and
// whether it takes pasted text (which goes to the application; the widget itself is not edited).
struct TerminalTextState {
  const char* selectedText;  // UTF-8, not terminated
  std::uint64_t selectedLength;
  std::uint8_t editable;      // bit 0
  std::uint8_t hasSelection;  // bit 0
};

// One entry of a widget's context menu.
struct WidgetMenuItem {
  const char* label;  // UTF-8, not terminated
  std::uint64_t labelLength;
  const char* command;  // a command id; empty: the item runs none
  std::uint64_t commandLength;
  std::uint8_t flags;  // bit 0 disabled, bit 1 checked, bit 2 separator
};

// One data series of a chart widget. Values that are not finite are gaps: never drawn, never
// widening the value range.
struct ChartSeries {
  const char* name;  // UTF-8, not terminated; not drawn by the built-in chart
  std::uint64_t nameLength;
  const float* values;
  std::uint64_t valueCount;
  const float* upperValues;  // a band's upper edge, index-aligned with values
  std::uint64_t upperCount;
  std::uint8_t kind;       // low 2 bits: 0 line, 1 bar, 2 band (3 draws as a bar)
  std::uint8_t colorSlot;  // theme slot, low 5 bits
  std::uint8_t flags;      // bit 0: a line series fills the area under it
};

// One axis or category label of a chart widget.
struct ChartLabel {
  const char* text;
  std::uint64_t length;
};

// The scalar settings of a chart widget (kind 56).
struct ChartSettings {
  float fixedMinimum;
  std::uint8_t hasFixedMinimum;
  float fixedMaximum;
  std::uint8_t hasFixedMaximum;
  std::uint8_t gridLineCount;  // 0: no grid lines
  std::uint8_t baselineFlags;  // bit 0: the zero baseline
  std::uint8_t axisFlags;      // bit 0: the value axis (tick-aligned grid lines and value labels)
  std::uint8_t planFlags;      // bit 0: passed to a plan owner, unused by the built-in drawing
  std::uint8_t hoverReadout;   // bit 0: a hovered chart shows its readout
  WidgetInsets insets;         // of the plot inside the frame
  float strokeWidth;           // of line series; 1.5 without one
  std::uint8_t hasStrokeWidth;
};

// One node of a view's widget tree. The declared part comes first, then the layout trailer.
struct WidgetNode {
  std::uint64_t id;
  std::uint64_t cachedWidthGeneration;  // textMeasurementGeneration of cachedDocumentWidth
  const WidgetNode* children;
  std::uint64_t childCount;
  AppearanceOwner appearanceOwner;
  const char* label;  // UTF-8, not terminated
  std::uint64_t labelLength;
  const TextRun* spans;
  std::uint64_t spanCount;
  std::uint64_t icon;  // non-zero: the widget shows an icon
  const char* iconName;  // UTF-8, not terminated; the built-in icon a control draws by name
  std::uint64_t iconNameLength;
  // List and grid parameters.
  std::uint64_t columns;  // grid columns; 0: one per child
  std::uint64_t overscan;
  std::uint64_t itemCount;
  std::uint64_t leadingItemCount;
  std::uint64_t placeholderRows;  // rows an empty virtual list plans for; 0: none declared
  std::uint64_t anchorItemIndex;
  float rowExtent;
  float anchorOffset;
  float contentExtent;
  WidgetInsets padding;
  float spacing;  // gap between children; a split's divider thickness
  float weight;   // share of a row's free main-axis space; <= 0: natural size
  std::uint8_t mainAlignment;   // 2 bits: 0 start, 1 centre, 2 end, 3 space between
  std::uint8_t crossAlignment;  // 2 bits: 0 stretch, 1 start, 2 centre, 3 end
  std::uint8_t usesThemePadding;  // bit 0
  std::uint8_t anchored;
  WidgetAnchor anchor;
  SplitPolicy splitPolicy;  // null: the built-in split rule
  float minWidth, minHeight, maxWidth, maxHeight;
  std::uint8_t virtualized;    // bit 0
  std::uint8_t measuresEmpty;  // bit 0
  std::uint64_t documentWidthFamily;
  float cachedDocumentWidth;
  float value;  // split position or scroll offset
  std::uint32_t cachedWidthFontSize;  // bits of the f32 size of cachedDocumentWidth
  // Colour overrides, in the order of WidgetColorOverride; the scalar override is the border
  // width.
  OptionalColor overrideColors[6];
  std::int32_t overrideInteger;
  std::uint8_t overrideIntegerPresent;
  float overrideScalar;
  std::uint8_t overrideScalarPresent;
  std::uint8_t overrideState;
  float scrollX;
  WidgetRect frame;  // declared offset and explicit size in; a negative size extends left or up
  std::uint8_t noWrap;      // bit 0
  std::uint8_t scrollAxes;  // 2 bits
  std::uint8_t disabled;    // bit 0 each
  std::uint8_t expanded;
  std::uint8_t stateFlag1;
  std::uint8_t stateFlag3;
  std::uint8_t sizingMode;   // 3 bits
  std::uint8_t sizeClass;    // 3 bits: 0 regular, 1 small, 2 large, 3 square, 4 heading, 5-7 display
  // bit 0: code mode, the widget shows code. Text inputs take the monospace family, a number
  // column and no vertical padding; a text area (kind 39) draws its text and caret moved by its
  // text scroll offsets on both axes, and with noWrap the wheel and the caret scroll it sideways;
  // the rich text block draws the text line by line.
  std::uint8_t monospace;
  std::uint8_t numberColumn; // low 7 bits digit count; bit 7 shown even at 0 digits
  std::uint8_t textAlignment;     // 2 bits: 0 start, 1 centre, 2 end
  std::uint8_t captionAvoidance;  // 1 bit
  std::uint8_t presentation;      // 2 bits
  std::uint8_t clipsContent;
  std::uint8_t kind;  // low 6 bits
  // Text state of text inputs (kinds 35 to 39; selection also for selectable text, kind 26).
  TextSelection selection;
  TextComposition composition;
  float textScrollX;
  float textScrollY;
  std::int8_t textScrollMode;  // negative: the declared scroll offsets always win
  std::uint8_t focusVisible;
  std::uint8_t submitOnEnter;  // bit 0: Enter submits; a multi-line editor then inserts no line break
  std::uint64_t textRevision;
  // Where the paint walk last drew a text input (its layout frame then), kept across relayouts:
  // an edit repaints it together with the current frame, so a field that moved or shrank since
  // leaves nothing of its old look behind.
  WidgetRect paintedFrame;
  std::uint8_t paintedFramePresent;
  std::uint8_t inert;  // bit 0: the widget and its subtree take no input
  std::uint8_t scrollLock;      // bit 0: a scroll container keeps its offset under the wheel and keys
  std::uint8_t scrollPolicy;    // bit 0: a scroll container asks its policy program for reveal offsets
  std::uint8_t textScrollable;  // bit 0: a multi-line text input (kind 39) scrolls its text
  // List positions that virtual layout writes into placed rows and into the list's own node.
  std::uint32_t listIndex;
  std::uint8_t listIndexPresent;
  std::uint32_t listCount;
  std::uint8_t listCountPresent;
  // Context menu and chart content.
  const WidgetMenuItem* menuItems;
  std::uint64_t menuItemCount;
  const ChartSeries* chartSeries;
  std::uint64_t chartSeriesCount;
  const ChartLabel* chartLabels;
  std::uint64_t chartLabelCount;
  ChartSettings chart;
  // Painting: a hidden widget and its subtree draw nothing and clip everything away; an explicit
  // layer (hasLayer bit 0) replaces the surface layer the widget would take by its kind.
  std::uint8_t hidden;  // bit 0
  std::uint8_t hasLayer;
  std::int32_t layer;
  // Input and semantics (read by ui/input). Flags are bit 0 of their byte unless said otherwise.
  std::uint8_t focusable;         // may hold keyboard focus whatever its kind
  std::uint8_t hitTestable;       // takes pointer hits whatever its kind
  std::uint8_t pointerListener;   // receives routed pointer events (listener routes)
  std::uint8_t passiveHits;       // lets a chart (kind 56) or kind 63 take pointer hits
  std::uint8_t windowDragRegion;  // a press on its bare background moves the window
  std::uint8_t noDrag;            // bits 0 to 2: the three no-drag flags
  std::uint8_t semanticRole;      // low 5 bits; 0: the kind's default role
  std::uint16_t treeLevel;        // a tree item's level (1 the top level); 0: the item carries none
  std::uint16_t actions;          // bits 0 to 10: focus, press, toggle, increment, decrement, set_text,
                                  // set_selection, select, drag, drop_files, dismiss
  std::uint8_t expandedValue;     // the explicit expanded state, valid when expandedPresent
  std::uint8_t expandedPresent;
  std::uint8_t required, readOnly, invalid;
  std::uint8_t hoveredState, pressedState, focusedState;  // kept current by input routing
  const char* accessibilityLabel;  // UTF-8; empty: the widget's text names it
  std::uint64_t accessibilityLabelLength;
  const char* secondaryText;
  std::uint64_t secondaryTextLength;
  float explicitValue;
  std::uint8_t explicitValuePresent;
  std::uint32_t explicitPosition, explicitCount;
  std::uint8_t explicitPositionPresent, explicitCountPresent;
  std::uint64_t activationCommand;  // non-zero: the widget has a command to run
  const char* command;  // the command id activation runs (UTF-8, not terminated); empty: none
  std::uint64_t commandLength;
  std::int32_t tooltipDelayMs;      // a tooltip's own reveal delay; negative: the view's default
  // The local transform (a, b, c, d, tx, ty) when hasTransform; the identity otherwise.
  float transform[6];
  std::uint8_t hasTransform;
  const void* policyHook;  // the widget's compiled policy program; nothing sets one
  // Appearance for painting.
  std::uint8_t tone;          // 3 bits
  std::uint8_t hoverIgnored;  // bit 0: hovering does not change the colours
  float cornerRadiusOverride;
  std::uint8_t cornerRadiusOverridePresent;
  std::uint8_t secondStyle;        // bit 0: the second text style (and the two-axis text scroll)
  std::uint8_t trailingIndicator;  // bit 0: a toggle's indicator follows its label
  float blurRadius;
  std::uint8_t blurFlags;  // bit 0: the theme blur, bits 1 and 2: its level
  std::uint8_t backdrop;  // bit 0: an overlay (kinds 19 to 21) dims and blurs what lies under it
  // A text area's changed lines (bit j of word j / 64 for line j, lines 0 to 127).
  std::uint64_t addedLines[2];
  std::uint64_t removedLines[2];
  // The placeholder shown while the text is empty, and the hint some inputs show without one.
  const char* placeholder;
  std::uint64_t placeholderLength;
  const char* hint;
  std::uint64_t hintLength;
  // The opacity the widget and its subtree draw with, when hasOpacity; 1 otherwise.
  float opacity;
  std::uint8_t hasOpacity;
  // Rich widgets. Images (kind 28) and media frames (kind 61): the image handle (0 none), the
  // source rectangle and its four option bytes (in the image recipe a non-zero first byte clears
  // the image flag), a scalar handed to the renderer unchanged, the image flag (bit 0), the fit
  // mode (2 bits: 1 keeps the intrinsic aspect in a media frame, 2 clips to the frame) and the
  // intrinsic size. Terminals (kind 62): the screen (null: a plain background), a border flag
  // (bit 0) and a corner-shape code (3 bits). Code views (text widgets of kind 26 and text areas
  // in code mode, the monospace flag): the language code (5 bits); the gutter byte is
  // numberColumn (bit 7 diff marks, low 7 bits line numbers) and the changed-line masks are
  // addedLines and removedLines.
  std::uint64_t imageHandle;
  WidgetRect imageSource;
  std::uint8_t imageOptions[4];
  float imageScalar;
  std::uint8_t imageFlag;
  std::uint8_t fitMode;
  float intrinsicWidth, intrinsicHeight;
  std::uint8_t intrinsicSizePresent;
  const TerminalModel* terminal;
  const TerminalTextState* terminalText;  // null: the terminal has no text state
  std::uint8_t border;
  std::uint8_t cornerShape;
  std::uint8_t codeLanguage;
  // Text widgets sharing a non-zero group share one selection: a secondary press on any of them
  // offers the selection owner's "Copy".
  std::uint64_t selectionGroup;
  // Layout trailer.
  std::uint64_t depth;
  std::uint64_t parentIndex;
  std::uint8_t hasParent;
  WidgetRect layoutFrame;  // in view coordinates
};

// An extension hook slot of the layout context: a set slot hands the decisions it covers to the
// extension (the exchanges live beside the built-in rules in ui/layout and ui/text).
using LayoutHook = const void*;

// One per view, copied from defaultLayoutContext() when the view is created.
struct LayoutContext {
  LayoutHook scalarTextHook;
  LayoutHook widgetMetricOwner;
  const TextMeasurer* hostTextMeasurer;  // null: the built-in estimate
  LayoutHook containerPlanHook;
  LayoutHook surfaceFrameHook;
  std::uint64_t textFamily;
  std::uint64_t monoFamily;
  std::uint64_t familyOverride;
  std::uint8_t familyOverridePresent;
  float fontSize;
  float smallFontSize;
  float overlayTitleFontSize;
  float buttonFontSize;
  float headingFontSize;
  float displayFontSize;
  LayoutHook measurementHook;
  LayoutHook flowHook;
  LayoutHook layoutProgramHook;
  LayoutHook wrappedMeasurementHook;
  LayoutHook gridHook;
  LayoutHook measuredTextHook;
  LayoutHook retainedLayoutHook;  // the retained pass's strata of anchored surfaces
  LayoutHook spanBoundsHook;      // the frame of a child embedded in rich text, from its run's pieces
  LayoutHook textReconcileHook;   // which live text state of a text input survives a re-declaration
  std::uint8_t stackGapTheme;  // bit 0 each
  std::uint8_t panelTheme;
  std::uint8_t fillTheme;
  float pixelScale;
  std::uint8_t pixelSnap;
  float panelPadding;
  float stackGap;
  float controlHeightLarge;
  float buttonPaddingSmall;
  float buttonPadding;
  float buttonPaddingLarge;
  float buttonFontStepDown;
  float buttonFontStepUp;
  float controlHeightSmall;
  float lineGap;
  float chipHeight;
  float sizeStep;
  float controlHeight;
  float iconGap;
  float pillHeight;
  float pillPadding;
  float pillFontDelta;
  float panelGap;
  float separatorThickness;
  float spaceXs, spaceSm, spaceMd, spaceLg, spaceXl;
  std::uint8_t density;  // 2 bits: 0 compact, 1 regular, 2 comfortable
  // The theme's 43 appearance families in their storage order (see ui/layout/appearance.h), and
  // the optional colour that sits after the sixth of them.
  VisualStyle visuals[43];
  OptionalColor visualExtraColor;
  // The window's caption area, which widgets that ask for it keep clear of.
  WidgetRect captionRect;
  std::uint8_t captionPresent;
};

// The built-in context a new view starts from: no hooks, no measurer, the theme's defaults.
constexpr LayoutContext defaultLayoutContext() noexcept {
  LayoutContext c{};
  c.textFamily = 1;
  c.monoFamily = 2;
  c.fontSize = 14;
  c.smallFontSize = 13;
  c.overlayTitleFontSize = 20;
  c.buttonFontSize = 14;
  c.headingFontSize = 28;
  c.displayFontSize = 48;
  c.pixelScale = 1.0f;
  c.controlHeightLarge = 36;
  c.buttonPaddingSmall = 10;
  c.buttonPadding = 10;
  c.buttonPaddingLarge = 10;
  c.buttonFontStepDown = 1.2f;
  c.buttonFontStepUp = 0;
  c.controlHeightSmall = 28;
  c.lineGap = 2;
  c.chipHeight = 28;
  c.sizeStep = 2;
  c.controlHeight = 32;
  c.iconGap = 6;
  c.pillHeight = 50;
  c.pillPadding = 2;
  c.pillFontDelta = 1;
  c.panelGap = 0;
  c.separatorThickness = 1;
  c.spaceXs = 4;
  c.spaceSm = 8;
  c.spaceMd = 12;
  c.spaceLg = 16;
  c.spaceXl = 24;
  c.density = 1;
  return c;
}

// Eight values per node, written by scroll handling (offsets, motion and extents); layout reads
// only the horizontal and vertical motion (values 2 and 3).
struct ScrollState {
  float values[8];
};

// What one pass saw declared for a widget with an id, for the next pass to compare against.
struct DeclaredWidgetState {
  std::uint64_t id;
  std::uint8_t kind;
  std::uint8_t on;
  float value;
  std::uint64_t textLength;
  std::uint64_t textHash;
};

// The content a retained tree's widgets point into: texts, styled runs, menu items, chart
// labels, series and their points, copied from the declaration.
struct WidgetContentStore {
  char* bytes;
  std::uint64_t byteCount;
  TextRun* spans;
  std::uint64_t spanCount;
  WidgetMenuItem* menuItems;
  std::uint64_t menuItemCount;
  ChartLabel* labels;
  std::uint64_t labelCount;
  ChartSeries* series;
  std::uint64_t seriesCount;
  float* points;
  std::uint64_t pointCount;
};

// A view's retained widget tree: the node array the retained layout pass writes, the scroll
// states beside it, the content store, the declared states of the last pass and the live
// interaction state. Its arrays live in one heap block (storage) the pass allocates and
// releaseRetainedLayout gives back; a record with null storage holds no tree.
struct RetainedLayout {
  void* storage;
  void* contentStorage;
  WidgetNode* nodes;
  ScrollState* scroll;
  std::uint64_t count;
  DeclaredWidgetState* declaredStates;
  std::uint64_t declaredStateCount;
  WidgetContentStore content;
  WidgetRect surface;
  std::uint32_t surfaceValue;
  std::uint64_t contextValue;
  std::uint64_t generation;        // grows by one per pass
  std::uint64_t layoutGeneration;  // grows by one per pass and frame-only refresh
  std::uint64_t revision;          // of the widget tree, as the view JSON reports it
  std::uint64_t semanticsCount;
  std::uint64_t activeWidget;   // the pressed widget's id; 0 none
  std::uint64_t focusedWidget;  // the widget holding keyboard focus; 0 none
  std::uint64_t shownTooltip, pendingTooltip;
};

}  // namespace ui
