// Builders of widget trees and readers of hook packets shared by the layout tests: a node of a
// kind, a sized node, a parent over a vector of children, a labelled node, and the little-endian
// field reads and writes the tests' stand-in hooks use on their request and answer bytes, and a
// layout of a tree into a node array of a given capacity.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ui/layout/layout_program.h"

namespace ui::layout::for_testing {

inline WidgetNode widget(std::uint8_t kind) {
  WidgetNode w{};
  w.kind = kind;
  return w;
}

inline WidgetNode sized(float width, float height, std::uint8_t kind = 28) {
  WidgetNode w = widget(kind);
  w.frame.width = width;
  w.frame.height = height;
  return w;
}

// The parent keeps pointing into `children`: the vector must outlive the node.
inline WidgetNode parent(std::uint8_t kind, const std::vector<WidgetNode>& children) {
  WidgetNode w = widget(kind);
  w.children = children.data();
  w.childCount = children.size();
  return w;
}

// The node keeps pointing at `text`: it must outlive the node.
inline WidgetNode labelled(std::uint8_t kind, const char* text) {
  WidgetNode w = widget(kind);
  w.label = text;
  w.labelLength = std::strlen(text);
  return w;
}

// The shortest decimal text that reads back as `v`, so dumps of frames stay exact and short.
inline std::string shortest(float v) {
  char buffer[32];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
  return std::string(buffer, r.ptr);
}

inline float rdf(const std::uint8_t* q, std::size_t at) {
  float v;
  std::memcpy(&v, q + at, 4);
  return v;
}
inline std::uint32_t rdu(const std::uint8_t* q, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, q + at, 4);
  return v;
}
inline void wru(std::uint8_t* a, std::size_t at, std::uint32_t v) { std::memcpy(a + at, &v, 4); }
inline void wrf(std::uint8_t* a, std::size_t at, float v) { std::memcpy(a + at, &v, 4); }

// The status of laying the root out in the available rectangle, and the nodes it wrote.
struct LaidNodes {
  PlatformError status;
  std::vector<WidgetNode> nodes;
};
inline LaidNodes layOut(const WidgetNode& root, WidgetRect available, std::uint64_t capacity,
                        const LayoutContext& context) {
  std::vector<WidgetNode> nodes(capacity);
  std::uint64_t count = 0;
  const LayoutResult r = layoutWidget(root, available, ParentLink{0, 0}, 0, NodeArray{nodes.data(), capacity, &count}, context);
  nodes.resize(count);
  return {r.status, nodes};
}

}  // namespace ui::layout::for_testing
