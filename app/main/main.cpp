// The program orvane: builds the start-up context from the process and runs appMain on this
// thread, which becomes the UI thread. An error's name goes to standard error and ends the
// process with status 1.
#include <csignal>
#include <string>
#include <unistd.h>

#include "app/shell/app_main.h"

extern char** environ;

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  app::shell::StartupContext context;
  context.environment = app::shell::Environment::fromBlock(environ);
  for (int i = 0; i < argc; ++i) context.arguments.emplace_back(argv[i]);
  const std::string_view error = app::shell::appMain(context);
  if (error.empty()) return 0;
  const std::string line = std::string(error) + "\n";
  (void)!write(STDERR_FILENO, line.data(), line.size());
  return 1;
}
