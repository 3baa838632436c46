/*
 * Copies a definition, turning a failed allocation into an OutOfMemory result; only std::bad_alloc
 * is caught.
 */
#include "engine/skills/plugins/tool_definition.h"

#include <new>

namespace engine::skills::plugins {

std::expected<ToolDefinition, Error> copyToolDefinition(const ToolDefinition& definition) {
  try {
    return definition;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::skills::plugins
