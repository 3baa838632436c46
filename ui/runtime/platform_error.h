// The UI layer's one error table: every failure of a platform operation, of the runtime and of
// the framework's log is one of these u16 values, with a fixed number and a fixed name. 0 is
// success. Bridge replies, trace records and log records print the name; journals and peers see
// the number, so neither may change once given.
//
// Names whose number the framework's documents fix carry that number; the others took free
// numbers from 900 up when they were added. One number per name, never reused.
#pragma once

#include <cstdint>
#include <string_view>

namespace ui {

// Holds one row per error and takes a macro X that it applies to each row, so the enum and the
// name lookup below are generated from the same rows and cannot drift apart. A new error needs one
// new row here and no edit in either place. Rows stand in ascending order of number, which makes a
// free number easy to find. Each row but the last ends in a backslash, so a row added at the end
// needs one put on the row before it. A // comment inside the table would swallow all the rows
// after it, because lines are joined before comments are removed.
#define UI_PLATFORM_ERRORS(X)                       \
  X(PermissionDenied, 1)                            \
  X(NoSpaceLeft, 8)                                 \
  X(AccessDenied, 10)                               \
  X(OutOfMemory, 26)                                \
  X(WriteFailed, 148)                               \
  X(CallbackFailed, 156)                            \
  X(CreateFailed, 157)                              \
  X(FocusFailed, 158)                               \
  X(CloseFailed, 159)                               \
  X(UnsupportedWindowTransparency, 161)             \
  X(WebViewWindowDragInitializationFailed, 162)     \
  X(StreamTooLong, 167)                             \
  X(BlobMissing, 168)                               \
  X(BlobCorrupt, 169)                               \
  X(BlobOverBudget, 170)                            \
  X(BlobIoFailed, 171)                              \
  X(JournalBadMagic, 172)                           \
  X(JournalFormatMismatch, 173)                     \
  X(JournalTruncated, 174)                          \
  X(JournalCorrupt, 175)                            \
  X(JournalRecordOverBudget, 176)                   \
  X(JournalMissingHeader, 177)                      \
  X(JournalCountMismatch, 178)                      \
  X(SessionReplayMismatch, 179)                     \
  X(InvalidName, 198)                               \
  X(ReplayProtocolMismatch, 266)                    \
  X(ReplayPlatformMismatch, 267)                    \
  X(ReplayDamagedRecord, 268)                       \
  X(WindowNotFound, 269)                            \
  X(ReplayChromeDivergence, 270)                    \
  X(ReplayMissingBlob, 271)                         \
  X(EffectQueueFull, 272)                           \
  X(EffectNotFound, 273)                            \
  X(ReplayUnsupported, 274)                         \
  X(ReplayEffectDivergence, 275)                    \
  X(ReplayUnsupportedApp, 276)                      \
  X(ViewNotFound, 277)                              \
  X(InvalidPngDimensions, 278)                      \
  X(PngPixelBufferTooSmall, 279)                    \
  X(InvalidLayout, 282)                             \
  X(DuplicateView, 283)                             \
  X(DuplicateWindow, 284)                           \
  X(InvalidDimension, 285)                          \
  X(InvalidCommand, 286)                            \
  X(DuplicateCommand, 287)                          \
  X(InvalidUrl, 288)                                \
  X(MissingRequiredField, 289)                      \
  X(InvalidViewKind, 290)                           \
  X(InvalidViewOptions, 291)                        \
  X(ViewLabelTooLarge, 292)                         \
  X(ViewRoleTooLarge, 293)                          \
  X(ViewAccessibilityLabelTooLarge, 294)            \
  X(ViewTextTooLarge, 295)                          \
  X(UnsupportedViewKind, 296)                       \
  X(InvalidWindowOptions, 297)                      \
  X(InvalidWebViewOptions, 298)                     \
  X(WebViewLabelTooLarge, 299)                      \
  X(ReservedWebViewLabel, 300)                      \
  X(InvalidGpuSurfacePixels, 301)                   \
  X(DisplayListFull, 302)                           \
  X(DiffListFull, 303)                              \
  X(DuplicateObjectId, 304)                         \
  X(GlyphAtlasCacheListFull, 306)                   \
  X(GlyphAtlasListFull, 307)                        \
  X(ImageCacheListFull, 308)                        \
  X(ImageListFull, 309)                             \
  X(LayerCacheListFull, 310)                        \
  X(LayerListFull, 311)                             \
  X(PathGeometryCacheListFull, 312)                 \
  X(PathGeometryListFull, 313)                      \
  X(RenderBatchListFull, 314)                       \
  X(RenderListFull, 315)                            \
  X(RenderOverrideListFull, 316)                    \
  X(RenderPipelineCacheListFull, 317)               \
  X(RenderResourceCacheListFull, 318)               \
  X(RenderResourceListFull, 319)                    \
  X(TextLayoutCacheListFull, 320)                   \
  X(TextLayoutLineListFull, 321)                    \
  X(TextLayoutPlanListFull, 322)                    \
  X(VisualEffectCacheListFull, 324)                 \
  X(VisualEffectListFull, 325)                      \
  X(TextEditBufferTooSmall, 326)                    \
  X(ReferenceRenderSurfaceTooSmall, 327)            \
  X(ReferenceRenderUnsupportedCommand, 328)         \
  X(RenderStackOverflow, 331)                       \
  X(RenderStackUnderflow, 332)                      \
  X(InvalidTransform, 333)                          \
  X(WidgetDepthExceeded, 334)                       \
  X(ChartPathElementListFull, 335)                  \
  X(ChartLabelBytesFull, 336)                       \
  X(WidgetEventRouteListFull, 337)                  \
  X(WidgetSemanticsListFull, 340)                   \
  X(UnsupportedService, 341)                        \
  X(FontParseFailed, 342)                           \
  X(FontGlyphTooComplex, 343)                       \
  X(VectorPathTooComplex, 344)                      \
  X(VectorRasterTooWide, 345)                       \
  X(CanvasCommandLimitReached, 346)                 \
  X(CanvasPathElementLimitReached, 347)             \
  X(CanvasTextTooLarge, 348)                        \
  X(CanvasGlyphLimitReached, 349)                   \
  X(CanvasGradientStopLimitReached, 350)            \
  X(DuplicateModule, 351)                           \
  X(MissingDependency, 352)                         \
  X(ModuleFailed, 353)                              \
  X(WindowLimitReached, 354)                        \
  X(WindowSourceTooLarge, 355)                      \
  X(ContextMenuUndeclared, 360)                     \
  X(ContextMenuItemOutOfRange, 361)                 \
  X(ContextMenuItemSeparator, 362)                  \
  X(ContextMenuItemDisabled, 363)                   \
  X(ContextMenuSuperseded, 364)                     \
  X(ContextMenuViewClosed, 365)                     \
  X(UnsupportedViewFocus, 371)                      \
  X(WidgetTextTooLarge, 372)                        \
  X(InvalidRevealPath, 373)                         \
  X(RevealPathTooLarge, 374)                        \
  X(InvalidRecentDocumentPath, 375)                 \
  X(RecentDocumentPathTooLarge, 376)                \
  X(InvalidDialogOptions, 377)                      \
  X(DialogFieldTooLarge, 378)                       \
  X(InvalidNotificationOptions, 379)                \
  X(NotificationFieldTooLarge, 380)                 \
  X(InvalidClipboardOptions, 381)                   \
  X(ClipboardFieldTooLarge, 382)                    \
  X(InvalidGpuSurfaceImage, 383)                    \
  X(CommandTooLarge, 384)                           \
  X(WebViewLayerNotBuilt, 387)                      \
  X(DuplicateWindowLabel, 392)                      \
  X(WebViewNotFound, 397)                           \
  X(UnsupportedMainWebViewZoom, 404)                \
  X(CredentialFieldTooLarge, 409)                   \
  X(CredentialNotFound, 410)                        \
  X(CredentialStoreFailed, 422)                     \
  X(InvalidJsonEventDetail, 431)                    \
  X(InvalidShortcut, 444)                           \
  X(ImageTooLarge, 450)                             \
  X(ImageDecodeFailed, 451)                         \
  X(InvalidGpuSurfaceFont, 452)                     \
  X(InvalidGpuSurfacePacket, 453)                   \
  X(InvalidVideoOptions, 454)                       \
  X(VideoPathTooLarge, 455)                         \
  X(VideoSourceNotFound, 456)                       \
  X(InvalidAudioOptions, 457)                       \
  X(AudioSourceNotFound, 459)                       \
  X(InvalidMenuOptions, 460)                        \
  X(AudioDecodeFailed, 461)                         \
  X(HostEventQueueFull, 466)                        \
  X(HostEventTurnLimit, 467)                        \
  X(AudioCaptureStartFailed, 468)                   \
  X(LocalTimeFormatFailed, 469)                     \
  X(DuplicateWindowId, 900)                         \
  X(ShowFailed, 901)                                \
  X(HideFailed, 902)                                \
  X(InvalidTimestamp, 903)                          \
  X(DuplicateViewLabel, 904)                        \
  X(ViewLimitReached, 905)                          \
  X(MissingWebViewUrl, 906)                         \
  X(WebViewUrlTooLarge, 907)                        \
  X(DuplicateWebViewLabel, 908)                     \
  X(WebViewLimitReached, 909)                       \
  X(InvalidTrayOptions, 910)                        \
  X(AudioPathTooLarge, 911)                         \
  X(FileNotFound, 912)                              \
  X(IoFailed, 913)                                  \
  X(InvalidArgument, 914)                           \
  X(AlreadyExists, 915)                         \
  X(PayloadTooLarge, 916)                         \
  X(InvalidRequest, 917)                          \
  X(NavigationDenied, 918)                        \
  X(CredentialStoreLocked, 919)                   \
  X(AsyncBridgeResponseLimitReached, 920)         \
  X(AsyncBridgeResponseAlreadyCompleted, 921)     \
  X(BridgeOriginTooLarge, 922)                    \
  X(InvalidExternalUrl, 923)                      \
  X(ExternalUrlTooLarge, 924)                     \
  X(InvalidPlatformFeature, 925)                  \
  X(InvalidCredentialOptions, 926)                \
  X(MissingWindowSource, 928)                     \
  X(InvalidWebViewWindowId, 929)                  \
  X(CrossWindowWebViewDenied, 930)                \
  X(UnsupportedChildWebViews, 931)                \
  X(UnsupportedWebViewBridge, 932)                \
  X(UnsupportedMainWebViewFrame, 933)             \
  X(UnsupportedMainWebViewLayer, 934)             \
  X(TrayFieldTooLarge, 935)                       \
  X(InvalidViewWindowId, 936)                     \
  X(CrossWindowViewDenied, 937)                   \
  X(DuplicateWidgetId, 938)                       \
  X(WidgetNodeLimitReached, 940)                  \
  X(UnsupportedWindowClosePolicy, 960)            \
  X(WidgetLayoutListFull, 970)                    \
  X(WidgetAnchoredSurfaceLimitReached, 971)       \
  X(WidgetSpanLimitReached, 972)                  \
  X(WidgetContextMenuLimitReached, 973)           \
  X(WidgetChartSeriesLimitReached, 974)           \
  X(WidgetChartPointsLimitReached, 975)           \
  X(WidgetChartLabelsLimitReached, 976)           \
  X(WheelTargetUnknown, 977)                      \
  X(WheelTargetNotInteractive, 978)               \
  X(WheelTargetHasEmptyBounds, 979)               \
  X(PinchScaleBelowWireMinimum, 980)

// The fixed 16-bit base lets the enum hold every number from 0 to 65535, so casting a number that
// has no row, say 939, is well defined and gives a value that matches no enumerator. A row above
// 65535 does not compile. Being scoped, the enum does not turn into an integer or a bool by
// itself, which is why platformErrorNumber and failed exist. A value-initialised PlatformError{}
// is Success.
enum class PlatformError : std::uint16_t {
  Success = 0,
// Turns X(NoSpaceLeft, 8) into "NoSpaceLeft = 8,". The number is written out for each enumerator,
// so inserting or moving a row never renumbers its neighbours. The comma after the last row is
// allowed in an enum.
#define UI_PLATFORM_ERROR_ENUM(name, number) name = number,
  // Names are expanded here as ordinary tokens, so a preprocessor macro spelled like a row's name,
  // or like Success, and defined before this header is included would replace the enumerator and
  // break the build. Two rows with the same name also stop compiling here. The helper macro is
  // undefined right after use, while UI_PLATFORM_ERRORS stays defined for whoever includes this
  // header.
  UI_PLATFORM_ERRORS(UI_PLATFORM_ERROR_ENUM)
#undef UI_PLATFORM_ERROR_ENUM
};

// The value's name as logs, trace records and replies print it ("NoSpaceLeft"), "Success" for
// 0 and "Unknown" for a number outside the table.
constexpr std::string_view platformErrorName(PlatformError value) noexcept {
  // There is no default label on purpose of coverage: each enumerator gets its own case from the
  // table, and a value without a row falls out of the switch to the return at the end. Every
  // result views a string literal, so it stays valid for the whole run, needs no freeing and can
  // be kept by the caller. The function is constexpr, so a name can also be computed at compile
  // time.
  switch (value) {
    // Success has no row in the table, so its case is written by hand, just as its enumerator is.
    case PlatformError::Success:
      return "Success";
// The # operator makes a string of the row's name exactly as spelled, so X(NoSpaceLeft, 8) becomes
// a case for PlatformError::NoSpaceLeft that returns "NoSpaceLeft". Renaming a row therefore
// changes the printed text as well as the identifier. The number is not used here, but the
// parameter must stay because each row passes two arguments.
#define UI_PLATFORM_ERROR_NAME(name, number) \
  case PlatformError::name:                  \
    return #name;
    // This expansion is what enforces one number per name. The enum alone would accept two names
    // with the value 272, but here they would become two case labels with the same value, which is
    // a compile error. A row numbered 0 is refused in the same way, since it would collide with
    // the case for Success.
    UI_PLATFORM_ERRORS(UI_PLATFORM_ERROR_NAME)
#undef UI_PLATFORM_ERROR_NAME
  }
  // Reached only by a value cast from a number without a row, such as 2 or 939. All such numbers
  // give the same text, so a caller that must tell them apart needs platformErrorNumber too.
  // Without this return, such a value would run off the end of the function, which is undefined
  // behaviour.
  return "Unknown";
}

// Gives the stored number unchanged, also for a value that platformErrorName calls "Unknown":
// DuplicateWindowId gives 900, Success gives 0, and a value cast from 939 gives 939 back.
constexpr std::uint16_t platformErrorNumber(PlatformError value) noexcept {
  return static_cast<std::uint16_t>(value);
}

// Compares with Success alone and does not consult the table, so a number without a row counts as
// a failure: a value cast from 939 is named "Unknown" and still makes this true. Callers need no
// separate check for unknown values before they treat a result as an error.
constexpr bool failed(PlatformError value) noexcept { return value != PlatformError::Success; }

}  // namespace ui
