// The Bash command screen: a fixed deny list of textual rules that recognise a few destructive
// or download-and-run command shapes (for POSIX shells, and the PowerShell and cmd.exe shapes
// as well), checked before any process exists.
//
// It is a deny list, not a sandbox: no parsing beyond what each rule states, and a command
// that matches no rule is allowed. A refusal writes one warning line, module "security", that
// names the rule and repeats the command (or, for the argument rule, the segment). Stateless,
// allocation-free apart from the log line, safe on any thread; every rule scans the text a
// bounded number of times.
#pragma once

#include <expected>
#include <string_view>

#include "engine/support/errors.h"

namespace engine::tools {

// The command as the model sent it, after JSON unescaping. DangerousCommand when a rule
// matches.
[[nodiscard]] std::expected<void, Error> screenShellCommand(std::string_view command);

}  // namespace engine::tools
