/*
 * Judges whether an answer names every tracked path, by its full text or its last component, and
 * stores the outcome in the gate.
 */
#include "engine/run/verification_gate.h"

namespace engine::run {
namespace {

std::string_view lastPathComponent(std::string_view path) noexcept {
  const std::size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace

void answerMentionsTrackedPaths(VerificationGateState& gate, std::string_view answer) {
  if (!gate.tracking || gate.mode != 1) return;
  // An empty path list therefore counts as fully mentioned.
  bool all = true;
  for (const std::string& path : gate.trackedPaths) {
    if (answer.find(path) != std::string_view::npos) continue;
    if (answer.find(lastPathComponent(path)) != std::string_view::npos) continue;
    all = false;
    break;
  }
  gate.allPathsMentioned = all;
  gate.evaluated = true;
}

}  // namespace engine::run
