/*
 * Builds a fixed table of line icons at compile time and hands out their drawings by name or by
 * index. Each icon is an array of path elements plus an array of paths that cut it into
 * consecutive ranges; drawing() ties the two together and kIcons gives the result a name. Lookup
 * by name answers null for an unknown name, while access by index falls back to an empty name or
 * the placeholder drawing. The data is constant and has static storage, so returned pointers,
 * references and views stay valid for the whole program, and no initialization order or locking is
 * involved.
 */
#include "ui/paint/icons.h"

namespace ui::paint {

namespace {

// One row of the icon table. The drawing is a member rather than a pointer, and lookupIcon returns
// its address, so rows have to live in static storage.
struct IconEntry {
  // Views a string literal, so it owns nothing and never expires.
  std::string_view name;
  VectorDrawing drawing;
};

// Makes a path from count consecutive elements starting at index first, so stroked(4, 2) covers
// elements 4 and 5. Both numbers are indices into that icon's own element array, so adding or
// removing an element means adjusting the count of its range and the start of each later one.
// Every path here is made by this function, which keeps the paint and stroke values the same for
// all icons; a change to them changes the whole set.
constexpr VectorPath stroked(std::uint64_t first, std::uint64_t count) {
  return VectorPath{first, count, {0, 0, 0, 0}, kPaintNone, {0, 0, 0, 0}, kPaintCurrent, 2, 1};
}

// Takes both arrays by reference so that E and P are deduced from their real lengths and can't
// drift from the data. The result refers to the arrays instead of copying them, so they must
// outlive it; the namespace-scope constants passed here do, and that is also what lets the result
// be a compile-time constant.
template <std::size_t E, std::size_t P>
constexpr VectorDrawing drawing(const PathElement (&elements)[E], const VectorPath (&paths)[P]) {
  // All icons share this 24 by 24 box, with (12, 12) as its centre. Y grows downward: the shaft of
  // "arrow-down" runs from y 5 to its tip at y 19. New coordinates have to use the same scale to
  // match the others in size.
  return VectorDrawing{elements, E, paths, P, {0, 0, 24, 24}};
}

// Path elements: verb 0 moves to point 0, 1 draws a line to it, 3 a cubic curve through points 0
// and 1 to point 2, 4 closes the subpath. Circles are four cubic quarters.
constexpr PathElement kAlertElements[] = {
    {{{12, 3}, {0, 0}, {0, 0}}, 0},
    {{{22, 20}, {0, 0}, {0, 0}}, 1},
    {{{2, 20}, {0, 0}, {0, 0}}, 1},
    {{{0, 0}, {0, 0}, {0, 0}}, 4},
    {{{12, 9}, {0, 0}, {0, 0}}, 0},
    {{{12, 14}, {0, 0}, {0, 0}}, 1},
    {{{12, 17}, {0, 0}, {0, 0}}, 0},
    {{{12, 17.01f}, {0, 0}, {0, 0}}, 1},
};
// The ranges follow one another without gaps or overlap: 4 + 2 + 2 = 8, the length of the element
// array. The last one is the dot of the exclamation mark, drawn as a line only 0.01 long so that
// it has a nonzero length and goes through the same stroking as the rest.
constexpr VectorPath kAlertPaths[] = {
    stroked(0, 4),
    stroked(4, 2),
    stroked(6, 2),
};
// The lid is a closed rectangle, but the box below it is left open at the top: it starts at (5, 8)
// and ends at (19, 8), both on the lid's lower edge, which already draws that side.
constexpr PathElement kArchiveElements[] = {
    {{{3, 4}, {0, 0}, {0, 0}}, 0},
    {{{21, 4}, {0, 0}, {0, 0}}, 1},
    {{{21, 8}, {0, 0}, {0, 0}}, 1},
    {{{3, 8}, {0, 0}, {0, 0}}, 1},
    {{{0, 0}, {0, 0}, {0, 0}}, 4},
    {{{5, 8}, {0, 0}, {0, 0}}, 0},
    {{{5, 20}, {0, 0}, {0, 0}}, 1},
    {{{19, 20}, {0, 0}, {0, 0}}, 1},
    {{{19, 8}, {0, 0}, {0, 0}}, 1},
    {{{10, 12}, {0, 0}, {0, 0}}, 0},
    {{{14, 12}, {0, 0}, {0, 0}}, 1},
};
// A range counts elements, not segments: the box has four elements but three sides, because its
// first element only moves.
constexpr VectorPath kArchivePaths[] = {
    stroked(0, 5),
    stroked(5, 4),
    stroked(9, 2),
};
// The head is one polyline through the tip, from barb to barb, so its corner is a join and not two
// loose line ends. The tip (12, 19) is also the end of the shaft, so both must move together.
constexpr PathElement kArrowDownElements[] = {
    {{{12, 5}, {0, 0}, {0, 0}}, 0},
    {{{12, 19}, {0, 0}, {0, 0}}, 1},
    {{{19, 12}, {0, 0}, {0, 0}}, 0},
    {{{12, 19}, {0, 0}, {0, 0}}, 1},
    {{{5, 12}, {0, 0}, {0, 0}}, 1},
};
constexpr VectorPath kArrowDownPaths[] = {
    stroked(0, 2),
    stroked(2, 3),
};
// The down arrow with x and y swapped: its shaft from (12, 5) to (12, 19) becomes (5, 12) to (19,
// 12). The head is walked in the opposite direction, which leaves its shape unchanged.
constexpr PathElement kArrowRightElements[] = {
    {{{5, 12}, {0, 0}, {0, 0}}, 0},
    {{{19, 12}, {0, 0}, {0, 0}}, 1},
    {{{12, 5}, {0, 0}, {0, 0}}, 0},
    {{{19, 12}, {0, 0}, {0, 0}}, 1},
    {{{12, 19}, {0, 0}, {0, 0}}, 1},
};
constexpr VectorPath kArrowRightPaths[] = {
    stroked(0, 2),
    stroked(2, 3),
};
// The down arrow turned by half a circle, each point (x, y) becoming (24 - x, 24 - y), so the tip
// (12, 19) lands on (12, 5).
constexpr PathElement kArrowUpElements[] = {
    {{{12, 19}, {0, 0}, {0, 0}}, 0},
    {{{12, 5}, {0, 0}, {0, 0}}, 1},
    {{{5, 12}, {0, 0}, {0, 0}}, 0},
    {{{12, 5}, {0, 0}, {0, 0}}, 1},
    {{{19, 12}, {0, 0}, {0, 0}}, 1},
};
constexpr VectorPath kArrowUpPaths[] = {
    stroked(0, 2),
    stroked(2, 3),
};
// Has no closing element, since closing would add a third side from (19, 7) back to (5, 13).
constexpr PathElement kCheckElements[] = {
    {{{5, 13}, {0, 0}, {0, 0}}, 0},
    {{{10, 18}, {0, 0}, {0, 0}}, 1},
    {{{19, 7}, {0, 0}, {0, 0}}, 1},
};
constexpr VectorPath kCheckPaths[] = {
    stroked(0, 3),
};
// A circle of radius 10 around the centre. The control points of a quarter lie about 0.5523 times
// the radius away from its ends, the usual cubic approximation of an arc: 10 * 0.5523 = 5.523,
// which gives 12 + 5.523 = 17.523 and 12 - 5.523 = 6.477. To resize a circle, recompute these
// offsets along with the end points, or it will bulge or flatten.
constexpr PathElement kCheckCircleElements[] = {
    {{{22, 12}, {0, 0}, {0, 0}}, 0},
    {{{22, 17.523f}, {17.523f, 22}, {12, 22}}, 3},
    {{{6.477f, 22}, {2, 17.523f}, {2, 12}}, 3},
    {{{2, 6.477f}, {6.477f, 2}, {12, 2}}, 3},
    {{{17.523f, 2}, {22, 6.477f}, {22, 12}}, 3},
    {{{0, 0}, {0, 0}, {0, 0}}, 4},
    {{{8, 12}, {0, 0}, {0, 0}}, 0},
    {{{11, 15}, {0, 0}, {0, 0}}, 1},
    {{{16, 9}, {0, 0}, {0, 0}}, 1},
};
// A full circle always takes six elements: the move, four quarters and the close. That is why
// ranges after a circle start six further on.
constexpr VectorPath kCheckCirclePaths[] = {
    stroked(0, 6),
    stroked(6, 3),
};
constexpr PathElement kChevronDownElements[] = {
    {{{6, 9}, {0, 0}, {0, 0}}, 0},
    {{{12, 15}, {0, 0}, {0, 0}}, 1},
    {{{18, 9}, {0, 0}, {0, 0}}, 1},
};
constexpr VectorPath kChevronDownPaths[] = {
    stroked(0, 3),
};
// Mirrored at x = 12 this gives the right chevron: the tip (9, 12) becomes (15, 12) and the arms
// keep their y values.
constexpr PathElement kChevronLeftElements[] = {
    {{{15, 18}, {0, 0}, {0, 0}}, 0},
    {{{9, 12}, {0, 0}, {0, 0}}, 1},
    {{{15, 6}, {0, 0}, {0, 0}}, 1},
};
constexpr VectorPath kChevronLeftPaths[] = {
    stroked(0, 3),
};
constexpr PathElement kChevronRightElements[] = {
    {{{9, 18}, {0, 0}, {0, 0}}, 0},
    {{{15, 12}, {0, 0}, {0, 0}}, 1},
    {{{9, 6}, {0, 0}, {0, 0}}, 1},
};
constexpr VectorPath kChevronRightPaths[] = {
    stroked(0, 3),
};
// The down chevron after a half turn, so (6, 9) becomes (18, 15) and the tip moves from y 15 to y
// 9.
constexpr PathElement kChevronUpElements[] = {
    {{{18, 15}, {0, 0}, {0, 0}}, 0},
    {{{12, 9}, {0, 0}, {0, 0}}, 1},
    {{{6, 15}, {0, 0}, {0, 0}}, 1},
};
constexpr VectorPath kChevronUpPaths[] = {
    stroked(0, 3),
};
// Two concentric circles. The inner one has radius 1, so its control offset is 0.5523 itself,
// giving 12.5523 and 11.4477.
constexpr PathElement kCircleDotElements[] = {
    {{{22, 12}, {0, 0}, {0, 0}}, 0},
    {{{22, 17.523f}, {17.523f, 22}, {12, 22}}, 3},
    {{{6.477f, 22}, {2, 17.523f}, {2, 12}}, 3},
    {{{2, 6.477f}, {6.477f, 2}, {12, 2}}, 3},
    {{{17.523f, 2}, {22, 6.477f}, {22, 12}}, 3},
    {{{0, 0}, {0, 0}, {0, 0}}, 4},
    {{{13, 12}, {0, 0}, {0, 0}}, 0},
    {{{13, 12.5523f}, {12.5523f, 13}, {12, 13}}, 3},
    {{{11.4477f, 13}, {11, 12.5523f}, {11, 12}}, 3},
    {{{11, 11.4477f}, {11.4477f, 11}, {12, 11}}, 3},
    {{{12.5523f, 11}, {13, 11.4477f}, {13, 12}}, 3},
    {{{0, 0}, {0, 0}, {0, 0}}, 4},
};
constexpr VectorPath kCircleDotPaths[] = {
    stroked(0, 6),
    stroked(6, 6),
};
// Both hands are one polyline that bends at the centre (12, 12), so they stay joined there. The
// upright hand is 6 long and the other about 4.5.
constexpr PathElement kClockElements[] = {
    {{{22, 12}, {0, 0}, {0, 0}}, 0},
    {{{22, 17.523f}, {17.523f, 22}, {12, 22}}, 3},
    {{{6.477f, 22}, {2, 17.523f}, {2, 12}}, 3},
    {{{2, 6.477f}, {6.477f, 2}, {12, 2}}, 3},
    {{{17.523f, 2}, {22, 6.477f}, {22, 12}}, 3},
    {{{0, 0}, {0, 0}, {0, 0}}, 4},
    {{{12, 6}, {0, 0}, {0, 0}}, 0},
    {{{12, 12}, {0, 0}, {0, 0}}, 1},
    {{{16, 14}, {0, 0}, {0, 0}}, 1},
};
constexpr VectorPath kClockPaths[] = {
    stroked(0, 6),
    stroked(6, 3),
};
// Two squares of side 13, offset by 5. The front one is closed; the back one is an open line that
// starts at (16, 8) and stops at (8, 16), both on the front square's edges, so its covered corner
// isn't drawn through the front.
constexpr PathElement kCopyElements[] = {
    {{{8, 8}, {0, 0}, {0, 0}}, 0},
    {{{21, 8}, {0, 0}, {0, 0}}, 1},
    {{{21, 21}, {0, 0}, {0, 0}}, 1},
    {{{8, 21}, {0, 0}, {0, 0}}, 1},
    {{{0, 0}, {0, 0}, {0, 0}}, 4},
    {{{16, 8}, {0, 0}, {0, 0}}, 0},
    {{{16, 3}, {0, 0}, {0, 0}}, 1},
    {{{3, 3}, {0, 0}, {0, 0}}, 1},
    {{{3, 16}, {0, 0}, {0, 0}}, 1},
    {{{8, 16}, {0, 0}, {0, 0}}, 1},
};
constexpr VectorPath kCopyPaths[] = {
    stroked(0, 5),
    stroked(5, 5),
};
// The arrow's shaft and head share the tip (12, 15), as in the plain arrows. The tray is left open
// at the top for the arrow to point into.
constexpr PathElement kDownloadElements[] = {
    {{{12, 3}, {0, 0}, {0, 0}}, 0},
    {{{12, 15}, {0, 0}, {0, 0}}, 1},
    {{{7, 10}, {0, 0}, {0, 0}}, 0},
    {{{12, 15}, {0, 0}, {0, 0}}, 1},
    {{{17, 10}, {0, 0}, {0, 0}}, 1},
    {{{4, 17}, {0, 0}, {0, 0}}, 0},
    {{{4, 20}, {0, 0}, {0, 0}}, 1},
    {{{20, 20}, {0, 0}, {0, 0}}, 1},
    {{{20, 17}, {0, 0}, {0, 0}}, 1},
};
constexpr VectorPath kDownloadPaths[] = {
    stroked(0, 2),
    stroked(2, 3),
    stroked(5, 4),
};
// The short last line crosses the pencil between its two long edges. Its ends lie exactly on them:
// (15, 5) on the edge where x + y = 20 and (19, 9) on the one where x + y = 28. Moving either edge
// means moving that end too.
constexpr PathElement kEditElements[] = {
    {{{17, 3}, {0, 0}, {0, 0}}, 0},
    {{{21, 7}, {0, 0}, {0, 0}}, 1},
    {{{8, 20}, {0, 0}, {0, 0}}, 1},
    {{{3, 21}, {0, 0}, {0, 0}}, 1},
    {{{4, 16}, {0, 0}, {0, 0}}, 1},
    {{{0, 0}, {0, 0}, {0, 0}}, 4},
    {{{15, 5}, {0, 0}, {0, 0}}, 0},
    {{{19, 9}, {0, 0}, {0, 0}}, 1},
};
constexpr VectorPath kEditPaths[] = {
    stroked(0, 6),
    stroked(6, 2),
};
// Three circles of radius 1 whose centres are 7 apart, at x 5, 12 and 19. Only the x values differ
// between them, so 5.5523 in the first matches 12.5523 in the second and 19.5523 in the third.
constexpr PathElement kEllipsisElements[] = {
    {{{6, 12}, {0, 0}, {0, 0}}, 0},
    {{{6, 12.5523f}, {5.5523f, 13}, {5, 13}}, 3},
    {{{4.4477f, 13}, {4, 12.5523f}, {4, 12}}, 3},
    {{{4, 11.4477f}, {4.4477f, 11}, {5, 11}}, 3},
    {{{5.5523f, 11}, {6, 11.4477f}, {6, 12}}, 3},
    {{{0, 0}, {0, 0}, {0, 0}}, 4},
    {{{13, 12}, {0, 0}, {0, 0}}, 0},
    {{{13, 12.5523f}, {12.5523f, 13}, {12, 13}}, 3},
    {{{11.4477f, 13}, {11, 12.5523f}, {11, 12}}, 3},
    {{{11, 11.4477f}, {11.4477f, 11}, {12, 11}}, 3},
    {{{12.5523f, 11}, {13, 11.4477f}, {13, 12}}, 3},
    {{{0, 0}, {0, 0}, {0, 0}}, 4},
    {{{20, 12}, {0, 0}, {0, 0}}, 0},
    {{{20, 12.5523f}, {19.5523f, 13}, {19, 13}}, 3},
    {{{18.4477f, 13}, {18, 12.5523f}, {18, 12}}, 3},
    {{{18, 11.4477f}, {18.4477f, 11}, {19, 11}}, 3},
    {{{19.5523f, 11}, {20, 11.4477f}, {20, 12}}, 3},
    {{{0, 0}, {0, 0}, {0, 0}}, 4},
};
constexpr VectorPath kEllipsisPaths[] = {
    stroked(0, 6),
    stroked(6, 6),
    stroked(12, 6),
};
// The arrow's line ends in the corner (21, 3) of its head. The box is an open line from (18, 13)
// round to (11, 6), which leaves its upper right corner free for the arrow to pass.
constexpr PathElement kExternalLinkElements[] = {
    {{{15, 3}, {0, 0}, {0, 0}}, 0},
    {{{21, 3}, {0, 0}, {0, 0}}, 1},
    {{{21, 9}, {0, 0}, {0, 0}}, 1},
    {{{10, 14}, {0, 0}, {0, 0}}, 0},
    {{{21, 3}, {0, 0}, {0, 0}}, 1},
    {{{18, 13}, {0, 0}, {0, 0}}, 0},
    {{{18, 20}, {0, 0}, {0, 0}}, 1},
    {{{4, 20}, {0, 0}, {0, 0}}, 1},
    {{{4, 6}, {0, 0}, {0, 0}}, 1},
    {{{11, 6}, {0, 0}, {0, 0}}, 1},
};
constexpr VectorPath kExternalLinkPaths[] = {
    stroked(0, 3),
    stroked(3, 2),
    stroked(5, 5),
};
// The outline is two curves between the corners (2, 12) and (22, 12). A cubic doesn't reach its
// control points: with both at y 5 the upper lid peaks at (12 + 3 * 5 + 3 * 5 + 12) / 8 = 6.75,
// and the lower one mirrors it at 17.25. The pupil has radius 3, hence the control offset 3 *
// 0.5523 = 1.6569.
constexpr PathElement kEyeElements[] = {
    {{{2, 12}, {0, 0}, {0, 0}}, 0},
    {{{5, 5}, {19, 5}, {22, 12}}, 3},
    {{{19, 19}, {5, 19}, {2, 12}}, 3},
    {{{0, 0}, {0, 0}, {0, 0}}, 4},
    {{{15, 12}, {0, 0}, {0, 0}}, 0},
    {{{15, 13.6569f}, {13.6569f, 15}, {12, 15}}, 3},
    {{{10.3431f, 15}, {9, 13.6569f}, {9, 12}}, 3},
    {{{9, 10.3431f}, {10.3431f, 9}, {12, 9}}, 3},
    {{{13.6569f, 9}, {15, 10.3431f}, {15, 12}}, 3},
    {{{0, 0}, {0, 0}, {0, 0}}, 4},
};
constexpr VectorPath kEyePaths[] = {
    stroked(0, 4),
    stroked(4, 6),
};
// The close draws the slanted corner of the page, from (19, 7) back to (14, 2). The next three
// elements add the fold, which runs between the same two points by way of (14, 7), so these points
// appear twice and have to agree.
constexpr PathElement kFileTextElements[] = {
    {{{14, 2}, {0, 0}, {0, 0}}, 0},
    {{{5, 2}, {0, 0}, {0, 0}}, 1},
    {{{5, 22}, {0, 0}, {0, 0}}, 1},
    {{{19, 22}, {0, 0}, {0, 0}}, 1},
    {{{19, 7}, {0, 0}, {0, 0}}, 1},
    {{{0, 0}, {0, 0}, {0, 0}}, 4},
    {{{14, 2}, {0, 0}, {0, 0}}, 0},
    {{{14, 7}, {0, 0}, {0, 0}}, 1},
    {{{19, 7}, {0, 0}, {0, 0}}, 1},
    {{{9, 13}, {0, 0}, {0, 0}}, 0},
    {{{15, 13}, {0, 0}, {0, 0}}, 1},
    {{{9, 17}, {0, 0}, {0, 0}}, 0},
    {{{15, 17}, {0, 0}, {0, 0}}, 1},
};
constexpr VectorPath kFileTextPaths[] = {
    stroked(0, 6),
    stroked(6, 3),
    stroked(9, 2),
    stroked(11, 2),
};
// The left side has no element of its own; the close draws it from (3, 19) up to (3, 5).
constexpr PathElement kFolderElements[] = {
    {{{3, 5}, {0, 0}, {0, 0}}, 0},
    {{{10, 5}, {0, 0}, {0, 0}}, 1},
    {{{12, 8}, {0, 0}, {0, 0}}, 1},
    {{{21, 8}, {0, 0}, {0, 0}}, 1},
    {{{21, 19}, {0, 0}, {0, 0}}, 1},
    {{{3, 19}, {0, 0}, {0, 0}}, 1},
    {{{0, 0}, {0, 0}, {0, 0}}, 4},
};
constexpr VectorPath kFolderPaths[] = {
    stroked(0, 7),
};
// The back is an open line ending at (19, 11), on the top edge of the front flap, which spans x 6
// to 22 at y 11. Both parts start at (3, 19), so they meet in the lower left corner.
constexpr PathElement kFolderOpenElements[] = {
    {{{3, 19}, {0, 0}, {0, 0}}, 0},
    {{{3, 5}, {0, 0}, {0, 0}}, 1},
    {{{10, 5}, {0, 0}, {0, 0}}, 1},
    {{{12, 8}, {0, 0}, {0, 0}}, 1},
    {{{19, 8}, {0, 0}, {0, 0}}, 1},
    {{{19, 11}, {0, 0}, {0, 0}}, 1},
    {{{3, 19}, {0, 0}, {0, 0}}, 0},
    {{{6, 11}, {0, 0}, {0, 0}}, 1},
    {{{22, 11}, {0, 0}, {0, 0}}, 1},
    {{{19, 19}, {0, 0}, {0, 0}}, 1},
    {{{0, 0}, {0, 0}, {0, 0}}, 4},
};
constexpr VectorPath kFolderOpenPaths[] = {
    stroked(0, 6),
    stroked(6, 5),
};
// The connecting lines end on the circles instead of at their centres, so that nothing shows
// inside the rings. The trunk stops at (6, 15), the top of the circle around (6, 18), and the
// curve leaves from (18, 9), the bottom of the one around (18, 6).
constexpr PathElement kGitBranchElements[] = {
    {{{6, 3}, {0, 0}, {0, 0}}, 0},
    {{{6, 15}, {0, 0}, {0, 0}}, 1},
    {{{9, 18}, {0, 0}, {0, 0}}, 0},
    {{{9, 19.6569f}, {7.6569f, 21}, {6, 21}}, 3},
    {{{4.3431f, 21}, {3, 19.6569f}, {3, 18}}, 3},
    {{{3, 16.3431f}, {4.3431f, 15}, {6, 15}}, 3},
    {{{7.6569f, 15}, {9, 16.3431f}, {9, 18}}, 3},
    {{{0, 0}, {0, 0}, {0, 0}}, 4},
    {{{21, 6}, {0, 0}, {0, 0}}, 0},
    {{{21, 7.6569f}, {19.6569f, 9}, {18, 9}}, 3},
    {{{16.3431f, 9}, {15, 7.6569f}, {15, 6}}, 3},
    {{{15, 4.3431f}, {16.3431f, 3}, {18, 3}}, 3},
    {{{19.6569f, 3}, {21, 4.3431f}, {21, 6}}, 3},
    {{{0, 0}, {0, 0}, {0, 0}}, 4},
    {{{18, 9}, {0, 0}, {0, 0}}, 0},
    {{{18, 12}, {15, 14}, {8.5f, 16.5f}}, 3},
};
constexpr VectorPath kGitBranchPaths[] = {
    stroked(0, 2),
    stroked(2, 6),
    stroked(8, 6),
    stroked(14, 2),
};
// The merging curve leaves (6, 9) straight down, as its first control point is right below it, and
// arrives level at (15, 18), the leftmost point of the right circle, as its second control point
// has the same y.
constexpr PathElement kGitMergeElements[] = {
    {{{21, 18}, {0, 0}, {0, 0}}, 0},
    {{{21, 19.6569f}, {19.6569f, 21}, {18, 21}}, 3},
    {{{16.3431f, 21}, {15, 19.6569f}, {15, 18}}, 3},
    {{{15, 16.3431f}, {16.3431f, 15}, {18, 15}}, 3},
    {{{19.6569f, 15}, {21, 16.3431f}, {21, 18}}, 3},
    {{{0, 0}, {0, 0}, {0, 0}}, 4},
    {{{9, 6}, {0, 0}, {0, 0}}, 0},
    {{{9, 7.6569f}, {7.6569f, 9}, {6, 9}}, 3},
    {{{4.3431f, 9}, {3, 7.6569f}, {3, 6}}, 3},
    {{{3, 4.3431f}, {4.3431f, 3}, {6, 3}}, 3},
    {{{7.6569f, 3}, {9, 4.3431f}, {9, 6}}, 3},
    {{{0, 0}, {0, 0}, {0, 0}}, 4},
    {{{6, 9}, {0, 0}, {0, 0}}, 0},
    {{{6, 21}, {0, 0}, {0, 0}}, 1},
    {{{6, 9}, {0, 0}, {0, 0}}, 0},
    {{{6, 14}, {10, 18}, {15, 18}}, 3},
};
constexpr VectorPath kGitMergePaths[] = {
    stroked(0, 6),
    stroked(6, 6),
    stroked(12, 2),
    stroked(14, 2),
};
// The first twelve elements, both circles, are the same as in the merge icon. The connector mixes
// verbs within one path: a level line, a curve for the bend from (16, 6) to (18, 8), then a line
// down to the top of the circle at (18, 15).
constexpr PathElement kGitPullRequestElements[] = {
    {{{21, 18}, {0, 0}, {0, 0}}, 0},
    {{{21, 19.6569f}, {19.6569f, 21}, {18, 21}}, 3},
    {{{16.3431f, 21}, {15, 19.6569f}, {15, 18}}, 3},
    {{{15, 16.3431f}, {16.3431f, 15}, {18, 15}}, 3},
    {{{19.6569f, 15}, {21, 16.3431f}, {21, 18}}, 3},
    {{{0, 0}, {0, 0}, {0, 0}}, 4},
    {{{9, 6}, {0, 0}, {0, 0}}, 0},
    {{{9, 7.6569f}, {7.6569f, 9}, {6, 9}}, 3},
    {{{4.3431f, 9}, {3, 7.6569f}, {3, 6}}, 3},
    {{{3, 4.3431f}, {4.3431f, 3}, {6, 3}}, 3},
    {{{7.6569f, 3}, {9, 4.3431f}, {9, 6}}, 3},
    {{{0, 0}, {0, 0}, {0, 0}}, 4},
    {{{6, 9}, {0, 0}, {0, 0}}, 0},
    {{{6, 21}, {0, 0}, {0, 0}}, 1},
    {{{13, 6}, {0, 0}, {0, 0}}, 0},
    {{{16, 6}, {0, 0}, {0, 0}}, 1},
    {{{17, 6}, {18, 7}, {18, 8}}, 3},
    {{{18, 15}, {0, 0}, {0, 0}}, 1},
    {{{15, 3}, {0, 0}, {0, 0}}, 0},
    {{{12, 6}, {0, 0}, {0, 0}}, 1},
    {{{15, 9}, {0, 0}, {0, 0}}, 1},
};
// Five ranges covering 6 + 6 + 2 + 4 + 3 = 21 elements. The arrowhead is separate from the
// connector because it starts with its own move.
constexpr VectorPath kGitPullRequestPaths[] = {
    stroked(0, 6),
    stroked(6, 6),
    stroked(12, 2),
    stroked(14, 4),
    stroked(18, 3),
};
constexpr PathElement kInfoElements[] = {
    {{{22, 12}, {0, 0}, {0, 0}}, 0},
    {{{22, 17.523f}, {17.523f, 22}, {12, 22}}, 3},
    {{{6.477f, 22}, {2, 17.523f}, {2, 12}}, 3},
    {{{2, 6.477f}, {6.477f, 2}, {12, 2}}, 3},
    {{{17.523f, 2}, {22, 6.477f}, {22, 12}}, 3},
    {{{0, 0}, {0, 0}, {0, 0}}, 4},
    {{{12, 16}, {0, 0}, {0, 0}}, 0},
    {{{12, 11}, {0, 0}, {0, 0}}, 1},
    {{{12, 8}, {0, 0}, {0, 0}}, 0},
    {{{12, 8.01f}, {0, 0}, {0, 0}}, 1},
};
constexpr VectorPath kInfoPaths[] = {
    stroked(0, 6),
    stroked(6, 2),
    stroked(8, 2),
};
constexpr PathElement kMenuElements[] = {
    {{{4, 6}, {0, 0}, {0, 0}}, 0},
    {{{20, 6}, {0, 0}, {0, 0}}, 1},
    {{{4, 12}, {0, 0}, {0, 0}}, 0},
    {{{20, 12}, {0, 0}, {0, 0}}, 1},
    {{{4, 18}, {0, 0}, {0, 0}}, 0},
    {{{20, 18}, {0, 0}, {0, 0}}, 1},
};
constexpr VectorPath kMenuPaths[] = {
    stroked(0, 2),
    stroked(2, 2),
    stroked(4, 2),
};
// The capsule's ends are single curves whose control points lie beyond the visible edge: with ends
// at y 5 and controls at y 1, the top reaches (5 + 3 + 3 + 5) / 8 = 2. The cradle around it
// bottoms out at (10 + 54 + 54 + 10) / 8 = 16, and the stem starts just below, at 17, so a change
// to the cradle's curve affects that gap.
constexpr PathElement kMicElements[] = {
    {{{9, 5}, {0, 0}, {0, 0}}, 0},
    {{{9, 1}, {15, 1}, {15, 5}}, 3},
    {{{15, 11}, {0, 0}, {0, 0}}, 1},
    {{{15, 15}, {9, 15}, {9, 11}}, 3},
    {{{0, 0}, {0, 0}, {0, 0}}, 4},
    {{{19, 10}, {0, 0}, {0, 0}}, 0},
    {{{19, 18}, {5, 18}, {5, 10}}, 3},
    {{{12, 17}, {0, 0}, {0, 0}}, 0},
    {{{12, 21}, {0, 0}, {0, 0}}, 1},
    {{{8, 21}, {0, 0}, {0, 0}}, 0},
    {{{16, 21}, {0, 0}, {0, 0}}, 1},
};
constexpr VectorPath kMicPaths[] = {
    stroked(0, 5),
    stroked(5, 2),
    stroked(7, 2),
    stroked(9, 2),
};
// The first three curves run along the outer edge from (21, 13) to (10, 3), and the last two come
// back along the hollow inner edge. Each curve starts where the one before it ends, so reordering
// them would break the outline.
constexpr PathElement kMoonElements[] = {
    {{{21, 13}, {0, 0}, {0, 0}}, 0},
    {{{20, 18}, {15, 21}, {11, 21}}, 3},
    {{{6, 21}, {3, 17}, {3, 12}}, 3},
    {{{3, 8}, {6, 4}, {10, 3}}, 3},
    {{{8, 7}, {9, 12}, {13, 14}}, 3},
    {{{15, 15}, {18, 15}, {21, 13}}, 3},
    {{{0, 0}, {0, 0}, {0, 0}}, 4},
};
constexpr VectorPath kMoonPaths[] = {
    stroked(0, 7),
};
// The stems end at (9, 18) and (21, 16), the rightmost points of the two note heads and also the
// points where those circles start. Moving a head means moving its stem end as well.
constexpr PathElement kMusicElements[] = {
    {{{9, 18}, {0, 0}, {0, 0}}, 0},
    {{{9, 5}, {0, 0}, {0, 0}}, 1},
    {{{21, 3}, {0, 0}, {0, 0}}, 1},
    {{{21, 16}, {0, 0}, {0, 0}}, 1},
    {{{9, 18}, {0, 0}, {0, 0}}, 0},
    {{{9, 19.6569f}, {7.6569f, 21}, {6, 21}}, 3},
    {{{4.3431f, 21}, {3, 19.6569f}, {3, 18}}, 3},
    {{{3, 16.3431f}, {4.3431f, 15}, {6, 15}}, 3},
    {{{7.6569f, 15}, {9, 16.3431f}, {9, 18}}, 3},
    {{{0, 0}, {0, 0}, {0, 0}}, 4},
    {{{21, 16}, {0, 0}, {0, 0}}, 0},
    {{{21, 17.6569f}, {19.6569f, 19}, {18, 19}}, 3},
    {{{16.3431f, 19}, {15, 17.6569f}, {15, 16}}, 3},
    {{{15, 14.3431f}, {16.3431f, 13}, {18, 13}}, 3},
    {{{19.6569f, 13}, {21, 14.3431f}, {21, 16}}, 3},
    {{{0, 0}, {0, 0}, {0, 0}}, 4},
};
constexpr VectorPath kMusicPaths[] = {
    stroked(0, 4),
    stroked(4, 6),
    stroked(10, 6),
};
// The frame matches the right panel's, and only the divider differs: x 9 here and x 15 there,
// mirrored about 12.
constexpr PathElement kPanelLeftElements[] = {
    {{{3, 3}, {0, 0}, {0, 0}}, 0},
    {{{21, 3}, {0, 0}, {0, 0}}, 1},
    {{{21, 21}, {0, 0}, {0, 0}}, 1},
    {{{3, 21}, {0, 0}, {0, 0}}, 1},
    {{{0, 0}, {0, 0}, {0, 0}}, 4},
    {{{9, 3}, {0, 0}, {0, 0}}, 0},
    {{{9, 21}, {0, 0}, {0, 0}}, 1},
};
constexpr VectorPath kPanelLeftPaths[] = {
    stroked(0, 5),
    stroked(5, 2),
};
constexpr PathElement kPanelRightElements[] = {
    {{{3, 3}, {0, 0}, {0, 0}}, 0},
    {{{21, 3}, {0, 0}, {0, 0}}, 1},
    {{{21, 21}, {0, 0}, {0, 0}}, 1},
    {{{3, 21}, {0, 0}, {0, 0}}, 1},
    {{{0, 0}, {0, 0}, {0, 0}}, 4},
    {{{15, 3}, {0, 0}, {0, 0}}, 0},
    {{{15, 21}, {0, 0}, {0, 0}}, 1},
};
constexpr VectorPath kPanelRightPaths[] = {
    stroked(0, 5),
    stroked(5, 2),
};
// Two closed outlines of 4 by 16, placed evenly about x = 12. They are drawn as outlines, not
// solid bars, because stroked() sets no fill.
constexpr PathElement kPauseElements[] = {
    {{{6, 4}, {0, 0}, {0, 0}}, 0},
    {{{10, 4}, {0, 0}, {0, 0}}, 1},
    {{{10, 20}, {0, 0}, {0, 0}}, 1},
    {{{6, 20}, {0, 0}, {0, 0}}, 1},
    {{{0, 0}, {0, 0}, {0, 0}}, 4},
    {{{14, 4}, {0, 0}, {0, 0}}, 0},
    {{{18, 4}, {0, 0}, {0, 0}}, 1},
    {{{18, 20}, {0, 0}, {0, 0}}, 1},
    {{{14, 20}, {0, 0}, {0, 0}}, 1},
    {{{0, 0}, {0, 0}, {0, 0}}, 4},
};
constexpr VectorPath kPausePaths[] = {
    stroked(0, 5),
    stroked(5, 5),
};
// Two lines are enough for the triangle; the close supplies the third side, from (6, 21) to (6,
// 3).
constexpr PathElement kPlayElements[] = {
    {{{6, 3}, {0, 0}, {0, 0}}, 0},
    {{{20, 12}, {0, 0}, {0, 0}}, 1},
    {{{6, 21}, {0, 0}, {0, 0}}, 1},
    {{{0, 0}, {0, 0}, {0, 0}}, 4},
};
constexpr VectorPath kPlayPaths[] = {
    stroked(0, 4),
};
constexpr PathElement kPlusElements[] = {
    {{{12, 5}, {0, 0}, {0, 0}}, 0},
    {{{12, 19}, {0, 0}, {0, 0}}, 1},
    {{{5, 12}, {0, 0}, {0, 0}}, 0},
    {{{19, 12}, {0, 0}, {0, 0}}, 1},
};
constexpr VectorPath kPlusPaths[] = {
    stroked(0, 2),
    stroked(2, 2),
};
// Three quarter arcs of radius 9, with the control offset rounded to 5, followed by a shorter
// curve that stops at (19, 6.5). The path is left open on purpose of shape: a close would draw a
// line across the gap between that end and the start at (21, 12).
constexpr PathElement kRefreshCwElements[] = {
    {{{21, 12}, {0, 0}, {0, 0}}, 0},
    {{{21, 17}, {17, 21}, {12, 21}}, 3},
    {{{7, 21}, {3, 17}, {3, 12}}, 3},
    {{{3, 7}, {7, 3}, {12, 3}}, 3},
    {{{15, 3}, {17.5f, 4.5f}, {19, 6.5f}}, 3},
    {{{20, 2}, {0, 0}, {0, 0}}, 0},
    {{{20, 7}, {0, 0}, {0, 0}}, 1},
    {{{15, 7}, {0, 0}, {0, 0}}, 1},
};
constexpr VectorPath kRefreshCwPaths[] = {
    stroked(0, 5),
    stroked(5, 3),
};
// The second seven elements are the first seven after a half turn, (x, y) becoming (24 - x, 24 -
// y): the arrow tip (21, 6) turns into (3, 18). An edit to one half needs the matching edit in the
// other to keep the icon symmetric.
constexpr PathElement kRepeatElements[] = {
    {{{17, 2}, {0, 0}, {0, 0}}, 0},
    {{{21, 6}, {0, 0}, {0, 0}}, 1},
    {{{17, 10}, {0, 0}, {0, 0}}, 1},
    {{{3, 11}, {0, 0}, {0, 0}}, 0},
    {{{3, 9}, {0, 0}, {0, 0}}, 1},
    {{{3, 7}, {5, 6}, {7, 6}}, 3},
    {{{21, 6}, {0, 0}, {0, 0}}, 1},
    {{{7, 22}, {0, 0}, {0, 0}}, 0},
    {{{3, 18}, {0, 0}, {0, 0}}, 1},
    {{{7, 14}, {0, 0}, {0, 0}}, 1},
    {{{21, 13}, {0, 0}, {0, 0}}, 0},
    {{{21, 15}, {0, 0}, {0, 0}}, 1},
    {{{21, 17}, {19, 18}, {17, 18}}, 3},
    {{{3, 18}, {0, 0}, {0, 0}}, 1},
};
constexpr VectorPath kRepeatPaths[] = {
    stroked(0, 3),
    stroked(3, 4),
    stroked(7, 3),
    stroked(10, 4),
};
// The upper right corner is cut by the line from (16, 3) to (21, 8). Both inner shapes are open
// lines that begin on the frame, so the frame supplies their missing side.
constexpr PathElement kSaveElements[] = {
    {{{3, 3}, {0, 0}, {0, 0}}, 0},
    {{{16, 3}, {0, 0}, {0, 0}}, 1},
    {{{21, 8}, {0, 0}, {0, 0}}, 1},
    {{{21, 21}, {0, 0}, {0, 0}}, 1},
    {{{3, 21}, {0, 0}, {0, 0}}, 1},
    {{{0, 0}, {0, 0}, {0, 0}}, 4},
    {{{7, 3}, {0, 0}, {0, 0}}, 0},
    {{{7, 8}, {0, 0}, {0, 0}}, 1},
    {{{15, 8}, {0, 0}, {0, 0}}, 1},
    {{{7, 21}, {0, 0}, {0, 0}}, 0},
    {{{7, 13}, {0, 0}, {0, 0}}, 1},
    {{{17, 13}, {0, 0}, {0, 0}}, 1},
    {{{17, 21}, {0, 0}, {0, 0}}, 1},
};
constexpr VectorPath kSavePaths[] = {
    stroked(0, 6),
    stroked(6, 3),
    stroked(9, 4),
};
// The lens is centred on (11, 11), not on the middle of the box, to make room for the handle. Its
// radius 7 gives the offset 7 * 0.5523 = 3.8661. The handle ends at (16, 16), about 7.07 from the
// lens centre, so it just meets the ring.
constexpr PathElement kSearchElements[] = {
    {{{18, 11}, {0, 0}, {0, 0}}, 0},
    {{{18, 14.8661f}, {14.8661f, 18}, {11, 18}}, 3},
    {{{7.1339f, 18}, {4, 14.8661f}, {4, 11}}, 3},
    {{{4, 7.1339f}, {7.1339f, 4}, {11, 4}}, 3},
    {{{14.8661f, 4}, {18, 7.1339f}, {18, 11}}, 3},
    {{{0, 0}, {0, 0}, {0, 0}}, 4},
    {{{21, 21}, {0, 0}, {0, 0}}, 0},
    {{{16, 16}, {0, 0}, {0, 0}}, 1},
};
constexpr VectorPath kSearchPaths[] = {
    stroked(0, 6),
    stroked(6, 2),
};
// The crease from (22, 2) to (11, 13) joins two corners of the outline, so both points occur again
// in the second path and have to match it.
constexpr PathElement kSendElements[] = {
    {{{22, 2}, {0, 0}, {0, 0}}, 0},
    {{{11, 13}, {0, 0}, {0, 0}}, 1},
    {{{22, 2}, {0, 0}, {0, 0}}, 0},
    {{{15, 22}, {0, 0}, {0, 0}}, 1},
    {{{11, 13}, {0, 0}, {0, 0}}, 1},
    {{{2, 9}, {0, 0}, {0, 0}}, 1},
    {{{0, 0}, {0, 0}, {0, 0}}, 4},
};
constexpr VectorPath kSendPaths[] = {
    stroked(0, 2),
    stroked(2, 5),
};
// Two rings of radius 3 and 7, then eight spokes from distance 7 to distance 10, one every 45
// degrees. The diagonal ends follow from cos 45 = 0.7071: 12 + 7 * 0.7071 = 16.95 and 12 + 10 *
// 0.7071 = 19.07, with 7.05 and 4.93 on the opposite side.
constexpr PathElement kSettingsElements[] = {
    {{{15, 12}, {0, 0}, {0, 0}}, 0},
    {{{15, 13.6569f}, {13.6569f, 15}, {12, 15}}, 3},
    {{{10.3431f, 15}, {9, 13.6569f}, {9, 12}}, 3},
    {{{9, 10.3431f}, {10.3431f, 9}, {12, 9}}, 3},
    {{{13.6569f, 9}, {15, 10.3431f}, {15, 12}}, 3},
    {{{0, 0}, {0, 0}, {0, 0}}, 4},
    {{{19, 12}, {0, 0}, {0, 0}}, 0},
    {{{19, 15.8661f}, {15.8661f, 19}, {12, 19}}, 3},
    {{{8.1339f, 19}, {5, 15.8661f}, {5, 12}}, 3},
    {{{5, 8.1339f}, {8.1339f, 5}, {12, 5}}, 3},
    {{{15.8661f, 5}, {19, 8.1339f}, {19, 12}}, 3},
    {{{0, 0}, {0, 0}, {0, 0}}, 4},
    {{{19, 12}, {0, 0}, {0, 0}}, 0},
    {{{22, 12}, {0, 0}, {0, 0}}, 1},
    {{{16.95f, 16.95f}, {0, 0}, {0, 0}}, 0},
    {{{19.07f, 19.07f}, {0, 0}, {0, 0}}, 1},
    {{{12, 19}, {0, 0}, {0, 0}}, 0},
    {{{12, 22}, {0, 0}, {0, 0}}, 1},
    {{{7.05f, 16.95f}, {0, 0}, {0, 0}}, 0},
    {{{4.93f, 19.07f}, {0, 0}, {0, 0}}, 1},
    {{{5, 12}, {0, 0}, {0, 0}}, 0},
    {{{2, 12}, {0, 0}, {0, 0}}, 1},
    {{{7.05f, 7.05f}, {0, 0}, {0, 0}}, 0},
    {{{4.93f, 4.93f}, {0, 0}, {0, 0}}, 1},
    {{{12, 5}, {0, 0}, {0, 0}}, 0},
    {{{12, 2}, {0, 0}, {0, 0}}, 1},
    {{{16.95f, 7.05f}, {0, 0}, {0, 0}}, 0},
    {{{19.07f, 4.93f}, {0, 0}, {0, 0}}, 1},
};
// Each spoke is a path of its own: 6 + 6 for the rings and 8 * 2 for the spokes make the 28
// elements.
constexpr VectorPath kSettingsPaths[] = {
    stroked(0, 6),
    stroked(6, 6),
    stroked(12, 2),
    stroked(14, 2),
    stroked(16, 2),
    stroked(18, 2),
    stroked(20, 2),
    stroked(22, 2),
    stroked(24, 2),
    stroked(26, 2),
};
// One diagonal is whole, from (4, 20) to (21, 3). The other is split into (4, 4) to (9, 9) and
// (15, 15) to (21, 21), which leaves a gap around (12, 12), where the first one crosses, so that
// it seems to pass over.
constexpr PathElement kShuffleElements[] = {
    {{{16, 3}, {0, 0}, {0, 0}}, 0},
    {{{21, 3}, {0, 0}, {0, 0}}, 1},
    {{{21, 8}, {0, 0}, {0, 0}}, 1},
    {{{4, 20}, {0, 0}, {0, 0}}, 0},
    {{{21, 3}, {0, 0}, {0, 0}}, 1},
    {{{21, 16}, {0, 0}, {0, 0}}, 0},
    {{{21, 21}, {0, 0}, {0, 0}}, 1},
    {{{16, 21}, {0, 0}, {0, 0}}, 1},
    {{{15, 15}, {0, 0}, {0, 0}}, 0},
    {{{21, 21}, {0, 0}, {0, 0}}, 1},
    {{{4, 4}, {0, 0}, {0, 0}}, 0},
    {{{9, 9}, {0, 0}, {0, 0}}, 1},
};
constexpr VectorPath kShufflePaths[] = {
    stroked(0, 3),
    stroked(3, 2),
    stroked(5, 3),
    stroked(8, 2),
    stroked(10, 2),
};
constexpr PathElement kSkipBackElements[] = {
    {{{19, 20}, {0, 0}, {0, 0}}, 0},
    {{{9, 12}, {0, 0}, {0, 0}}, 1},
    {{{19, 4}, {0, 0}, {0, 0}}, 1},
    {{{0, 0}, {0, 0}, {0, 0}}, 4},
    {{{5, 19}, {0, 0}, {0, 0}}, 0},
    {{{5, 5}, {0, 0}, {0, 0}}, 1},
};
constexpr VectorPath kSkipBackPaths[] = {
    stroked(0, 4),
    stroked(4, 2),
};
// The skip-back icon after a half turn: its triangle tip (9, 12) becomes (15, 12) and its bar
// moves from x 5 to x 19.
constexpr PathElement kSkipForwardElements[] = {
    {{{5, 4}, {0, 0}, {0, 0}}, 0},
    {{{15, 12}, {0, 0}, {0, 0}}, 1},
    {{{5, 20}, {0, 0}, {0, 0}}, 1},
    {{{0, 0}, {0, 0}, {0, 0}}, 4},
    {{{19, 5}, {0, 0}, {0, 0}}, 0},
    {{{19, 19}, {0, 0}, {0, 0}}, 1},
};
constexpr VectorPath kSkipForwardPaths[] = {
    stroked(0, 4),
    stroked(4, 2),
};
// The disc has radius 4, so its control offset is 2.2092. The rays are the same sixteen elements
// as the spokes of the settings icon; here they begin 3 units away from the disc, which leaves
// them detached.
constexpr PathElement kSunElements[] = {
    {{{16, 12}, {0, 0}, {0, 0}}, 0},
    {{{16, 14.2092f}, {14.2092f, 16}, {12, 16}}, 3},
    {{{9.7908f, 16}, {8, 14.2092f}, {8, 12}}, 3},
    {{{8, 9.7908f}, {9.7908f, 8}, {12, 8}}, 3},
    {{{14.2092f, 8}, {16, 9.7908f}, {16, 12}}, 3},
    {{{0, 0}, {0, 0}, {0, 0}}, 4},
    {{{19, 12}, {0, 0}, {0, 0}}, 0},
    {{{22, 12}, {0, 0}, {0, 0}}, 1},
    {{{16.95f, 16.95f}, {0, 0}, {0, 0}}, 0},
    {{{19.07f, 19.07f}, {0, 0}, {0, 0}}, 1},
    {{{12, 19}, {0, 0}, {0, 0}}, 0},
    {{{12, 22}, {0, 0}, {0, 0}}, 1},
    {{{7.05f, 16.95f}, {0, 0}, {0, 0}}, 0},
    {{{4.93f, 19.07f}, {0, 0}, {0, 0}}, 1},
    {{{5, 12}, {0, 0}, {0, 0}}, 0},
    {{{2, 12}, {0, 0}, {0, 0}}, 1},
    {{{7.05f, 7.05f}, {0, 0}, {0, 0}}, 0},
    {{{4.93f, 4.93f}, {0, 0}, {0, 0}}, 1},
    {{{12, 5}, {0, 0}, {0, 0}}, 0},
    {{{12, 2}, {0, 0}, {0, 0}}, 1},
    {{{16.95f, 7.05f}, {0, 0}, {0, 0}}, 0},
    {{{19.07f, 4.93f}, {0, 0}, {0, 0}}, 1},
};
constexpr VectorPath kSunPaths[] = {
    stroked(0, 6),
    stroked(6, 2),
    stroked(8, 2),
    stroked(10, 2),
    stroked(12, 2),
    stroked(14, 2),
    stroked(16, 2),
    stroked(18, 2),
    stroked(20, 2),
};
constexpr PathElement kTerminalElements[] = {
    {{{4, 17}, {0, 0}, {0, 0}}, 0},
    {{{10, 11}, {0, 0}, {0, 0}}, 1},
    {{{4, 5}, {0, 0}, {0, 0}}, 1},
    {{{12, 19}, {0, 0}, {0, 0}}, 0},
    {{{20, 19}, {0, 0}, {0, 0}}, 1},
};
constexpr VectorPath kTerminalPaths[] = {
    stroked(0, 3),
    stroked(3, 2),
};
// The body and the handle are open lines whose ends lie at y 6, on the lid line, which closes them
// visually. The sides taper by one unit each, from x 5 to 6 and from x 19 to 18.
constexpr PathElement kTrashElements[] = {
    {{{3, 6}, {0, 0}, {0, 0}}, 0},
    {{{21, 6}, {0, 0}, {0, 0}}, 1},
    {{{19, 6}, {0, 0}, {0, 0}}, 0},
    {{{18, 21}, {0, 0}, {0, 0}}, 1},
    {{{6, 21}, {0, 0}, {0, 0}}, 1},
    {{{5, 6}, {0, 0}, {0, 0}}, 1},
    {{{8, 6}, {0, 0}, {0, 0}}, 0},
    {{{8, 3}, {0, 0}, {0, 0}}, 1},
    {{{16, 3}, {0, 0}, {0, 0}}, 1},
    {{{16, 6}, {0, 0}, {0, 0}}, 1},
    {{{10, 11}, {0, 0}, {0, 0}}, 0},
    {{{10, 17}, {0, 0}, {0, 0}}, 1},
    {{{14, 11}, {0, 0}, {0, 0}}, 0},
    {{{14, 17}, {0, 0}, {0, 0}}, 1},
};
constexpr VectorPath kTrashPaths[] = {
    stroked(0, 2),
    stroked(2, 4),
    stroked(6, 4),
    stroked(10, 2),
    stroked(12, 2),
};
// Each sound wave is a single curve. The outer one has its ends at x 19 and its controls at x 23,
// so it reaches only (19 + 69 + 69 + 19) / 8 = 22; the inner one reaches 17 in the same way.
constexpr PathElement kVolumeElements[] = {
    {{{11, 5}, {0, 0}, {0, 0}}, 0},
    {{{6, 9}, {0, 0}, {0, 0}}, 1},
    {{{2, 9}, {0, 0}, {0, 0}}, 1},
    {{{2, 15}, {0, 0}, {0, 0}}, 1},
    {{{6, 15}, {0, 0}, {0, 0}}, 1},
    {{{11, 19}, {0, 0}, {0, 0}}, 1},
    {{{0, 0}, {0, 0}, {0, 0}}, 4},
    {{{15.5f, 8.5f}, {0, 0}, {0, 0}}, 0},
    {{{17.5f, 10.5f}, {17.5f, 13.5f}, {15.5f, 15.5f}}, 3},
    {{{19, 5}, {0, 0}, {0, 0}}, 0},
    {{{23, 9}, {23, 15}, {19, 19}}, 3},
};
constexpr VectorPath kVolumePaths[] = {
    stroked(0, 7),
    stroked(7, 2),
    stroked(9, 2),
};
// The last curve already returns to the start (14, 3), so the close adds no visible side, but it
// turns the two ends into a joined corner.
constexpr PathElement kWrenchElements[] = {
    {{{14, 3}, {0, 0}, {0, 0}}, 0},
    {{{10, 3}, {9, 7}, {10.5f, 9.5f}}, 3},
    {{{3, 17}, {0, 0}, {0, 0}}, 1},
    {{{7, 21}, {0, 0}, {0, 0}}, 1},
    {{{14.5f, 13.5f}, {0, 0}, {0, 0}}, 1},
    {{{17, 15}, {21, 14}, {21, 10}}, 3},
    {{{17.5f, 12.5f}, {0, 0}, {0, 0}}, 1},
    {{{14.5f, 9.5f}, {0, 0}, {0, 0}}, 1},
    {{{17, 6}, {0, 0}, {0, 0}}, 1},
    {{{16.5f, 4}, {15, 3}, {14, 3}}, 3},
    {{{0, 0}, {0, 0}, {0, 0}}, 4},
};
constexpr VectorPath kWrenchPaths[] = {
    stroked(0, 11),
};
constexpr PathElement kXElements[] = {
    {{{18, 6}, {0, 0}, {0, 0}}, 0},
    {{{6, 18}, {0, 0}, {0, 0}}, 1},
    {{{6, 6}, {0, 0}, {0, 0}}, 0},
    {{{18, 18}, {0, 0}, {0, 0}}, 1},
};
constexpr VectorPath kXPaths[] = {
    stroked(0, 2),
    stroked(2, 2),
};
// The cross runs from 9 to 15, half the size of the plain x icon, to leave room inside the ring of
// radius 10.
constexpr PathElement kXCircleElements[] = {
    {{{22, 12}, {0, 0}, {0, 0}}, 0},
    {{{22, 17.523f}, {17.523f, 22}, {12, 22}}, 3},
    {{{6.477f, 22}, {2, 17.523f}, {2, 12}}, 3},
    {{{2, 6.477f}, {6.477f, 2}, {12, 2}}, 3},
    {{{17.523f, 2}, {22, 6.477f}, {22, 12}}, 3},
    {{{0, 0}, {0, 0}, {0, 0}}, 4},
    {{{15, 9}, {0, 0}, {0, 0}}, 0},
    {{{9, 15}, {0, 0}, {0, 0}}, 1},
    {{{9, 9}, {0, 0}, {0, 0}}, 0},
    {{{15, 15}, {0, 0}, {0, 0}}, 1},
};
constexpr VectorPath kXCirclePaths[] = {
    stroked(0, 6),
    stroked(6, 2),
    stroked(8, 2),
};
// A ring of radius 9 with a slash through it. The slash ends on the ring, at 12 - 9 * 0.7071 =
// 5.64 and 12 + 9 * 0.7071 = 18.36, so a new radius needs new slash ends too.
constexpr PathElement kPlaceholderElements[] = {
    {{{21, 12}, {0, 0}, {0, 0}}, 0},
    {{{21, 16.9707f}, {16.9707f, 21}, {12, 21}}, 3},
    {{{7.0293f, 21}, {3, 16.9707f}, {3, 12}}, 3},
    {{{3, 7.0293f}, {7.0293f, 3}, {12, 3}}, 3},
    {{{16.9707f, 3}, {21, 7.0293f}, {21, 12}}, 3},
    {{{0, 0}, {0, 0}, {0, 0}}, 4},
    {{{5.64f, 5.64f}, {0, 0}, {0, 0}}, 0},
    {{{18.36f, 18.36f}, {0, 0}, {0, 0}}, 1},
};
constexpr VectorPath kPlaceholderPaths[] = {
    stroked(0, 6),
    stroked(6, 2),
};
// A row's position is the index that iconName and iconDrawing accept, so inserting or moving a row
// shifts the indices of others. Lookup by name doesn't depend on the order. Names should stay
// unique, because the search stops at the first match and a second row of that name could be
// reached only by index.
constexpr IconEntry kIcons[] = {
    {"alert", drawing(kAlertElements, kAlertPaths)},
    {"archive", drawing(kArchiveElements, kArchivePaths)},
    {"arrow-down", drawing(kArrowDownElements, kArrowDownPaths)},
    {"arrow-right", drawing(kArrowRightElements, kArrowRightPaths)},
    {"arrow-up", drawing(kArrowUpElements, kArrowUpPaths)},
    {"check", drawing(kCheckElements, kCheckPaths)},
    {"check-circle", drawing(kCheckCircleElements, kCheckCirclePaths)},
    {"chevron-down", drawing(kChevronDownElements, kChevronDownPaths)},
    {"chevron-left", drawing(kChevronLeftElements, kChevronLeftPaths)},
    {"chevron-right", drawing(kChevronRightElements, kChevronRightPaths)},
    {"chevron-up", drawing(kChevronUpElements, kChevronUpPaths)},
    {"circle-dot", drawing(kCircleDotElements, kCircleDotPaths)},
    {"clock", drawing(kClockElements, kClockPaths)},
    {"copy", drawing(kCopyElements, kCopyPaths)},
    {"download", drawing(kDownloadElements, kDownloadPaths)},
    {"edit", drawing(kEditElements, kEditPaths)},
    {"ellipsis", drawing(kEllipsisElements, kEllipsisPaths)},
    {"external-link", drawing(kExternalLinkElements, kExternalLinkPaths)},
    {"eye", drawing(kEyeElements, kEyePaths)},
    {"file-text", drawing(kFileTextElements, kFileTextPaths)},
    {"folder", drawing(kFolderElements, kFolderPaths)},
    {"folder-open", drawing(kFolderOpenElements, kFolderOpenPaths)},
    {"git-branch", drawing(kGitBranchElements, kGitBranchPaths)},
    {"git-merge", drawing(kGitMergeElements, kGitMergePaths)},
    {"git-pull-request", drawing(kGitPullRequestElements, kGitPullRequestPaths)},
    {"info", drawing(kInfoElements, kInfoPaths)},
    {"menu", drawing(kMenuElements, kMenuPaths)},
    {"mic", drawing(kMicElements, kMicPaths)},
    {"moon", drawing(kMoonElements, kMoonPaths)},
    {"music", drawing(kMusicElements, kMusicPaths)},
    {"panel-left", drawing(kPanelLeftElements, kPanelLeftPaths)},
    {"panel-right", drawing(kPanelRightElements, kPanelRightPaths)},
    {"pause", drawing(kPauseElements, kPausePaths)},
    {"play", drawing(kPlayElements, kPlayPaths)},
    {"plus", drawing(kPlusElements, kPlusPaths)},
    {"refresh-cw", drawing(kRefreshCwElements, kRefreshCwPaths)},
    {"repeat", drawing(kRepeatElements, kRepeatPaths)},
    {"save", drawing(kSaveElements, kSavePaths)},
    {"search", drawing(kSearchElements, kSearchPaths)},
    {"send", drawing(kSendElements, kSendPaths)},
    {"settings", drawing(kSettingsElements, kSettingsPaths)},
    {"shuffle", drawing(kShuffleElements, kShufflePaths)},
    {"skip-back", drawing(kSkipBackElements, kSkipBackPaths)},
    {"skip-forward", drawing(kSkipForwardElements, kSkipForwardPaths)},
    {"sun", drawing(kSunElements, kSunPaths)},
    {"terminal", drawing(kTerminalElements, kTerminalPaths)},
    {"trash", drawing(kTrashElements, kTrashPaths)},
    {"volume", drawing(kVolumeElements, kVolumePaths)},
    {"wrench", drawing(kWrenchElements, kWrenchPaths)},
    {"x", drawing(kXElements, kXPaths)},
    {"x-circle", drawing(kXCircleElements, kXCirclePaths)},
};
// Kept outside kIcons, so it has no name or index of its own and lookupIcon can't return it.
constexpr VectorDrawing kPlaceholder = drawing(kPlaceholderElements, kPlaceholderPaths);

// Ties the table to the declared count, which the index functions use as their bound. Adding a row
// without raising kIconCount, or the reverse, stops the build instead of hiding an icon or reading
// past the end.
static_assert(sizeof(kIcons) / sizeof(kIcons[0]) == kIconCount);

}  // namespace

// Finds a drawing by exact, case-sensitive name. Null means there is no such icon, and this
// includes the empty name; the caller decides whether to use placeholderIcon() instead. The
// pointer refers into the static table and must not be freed.
const VectorDrawing* lookupIcon(std::string_view name) noexcept {
  // Names with this prefix never resolve to a built-in icon. The check comes before the search, so
  // even a table row named that way would stay out of reach here.
  if (name.starts_with("app:")) return nullptr;
  // A linear scan is enough for a table of 51 rows. The row must be bound by reference: with a
  // copy, the returned address would point at a loop variable that is already gone.
  for (const IconEntry& e : kIcons)
    if (e.name.size() == name.size() && e.name == name) return &e.drawing;
  return nullptr;
}

// Returns the same object on each call, the one iconDrawing also falls back to, so callers can
// detect that fallback by comparing addresses.
const VectorDrawing& placeholderIcon() noexcept { return kPlaceholder; }

// Valid indices run from 0 to kIconCount - 1, so a caller can list the icons by counting up. The
// index is unsigned, so a negative value converted to it becomes huge and also takes the
// empty-name branch.
std::string_view iconName(std::uint64_t index) noexcept { return index < kIconCount ? kIcons[index].name : ""; }

// Unlike lookupIcon this always yields something to draw, so no null check is needed.
const VectorDrawing& iconDrawing(std::uint64_t index) noexcept {
  // Both branches name existing constants of the same type, so the reference binds straight to
  // static data. A branch that produced a temporary would leave the caller with a dangling
  // reference.
  return index < kIconCount ? kIcons[index].drawing : kPlaceholder;
}

}  // namespace ui::paint
