// simdjson picks the implementation for this processor on its first use, and picking it
// allocates inside functions that may not throw (the parser's set-up, the UTF-8 check): a refused
// allocation there would end the process. The pick is made once when this library is loaded,
// before anything can be short of memory.
#pragma once

namespace platform::json::internal {

// Makes simdjson's pick when it is not made yet. Called when the library is loaded; a parse calls
// it too, which costs one check and keeps the load-time pick in every program that parses.
void chooseSimdImplementation() noexcept;

}  // namespace platform::json::internal
