// history-seed: writes a history file of full tasks for a state root, so that a bench can play
// turns through the whole program with the workbench full (bench/app_turn.py --seed-tasks).
//   history-seed TASKS WORKSPACE FILE
// TASKS tasks of 16 completed Runs each, all in workspace 1 over the folder WORKSPACE, encoded
// as the history store writes them, into FILE (replaced).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/history_seed.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: history-seed TASKS WORKSPACE FILE\n");
    return 2;
  }
  char* end = nullptr;
  const unsigned long long tasks = std::strtoull(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0' || tasks > 50) {
    std::fprintf(stderr, "history-seed: TASKS must be a number from 0 to 50, not '%s'\n", argv[1]);
    return 2;
  }
  const std::string bytes = history_bench::seededHistory(tasks, argv[2]);
  std::FILE* f = std::fopen(argv[3], "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "history-seed: %s: %s\n", argv[3], std::strerror(errno));
    return 1;
  }
  const bool wrote = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (std::fclose(f) != 0 || !wrote) {
    std::fprintf(stderr, "history-seed: %s: the write failed\n", argv[3]);
    return 1;
  }
  return 0;
}
