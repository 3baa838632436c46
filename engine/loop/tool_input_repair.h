// The repair of a tool call's input as the model streamed it: valid JSON stays as it is; broken
// JSON goes through a fixed ladder (blanks, "None", a code fence, extra closing braces inside
// arrays, one stray closer, the first complete value, then trailing commas and open brackets);
// what cannot be salvaged becomes "{}" after a warning (module "repair") that gives the input's
// length as received.
//
// Strings are tracked the same way everywhere: outside a string a double quote opens one;
// inside, a backslash makes the next byte ordinary and a double quote closes it. Pure, except
// for the warning; safe on any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "engine/support/errors.h"

namespace engine::loop {

// The settled input: the input itself when it is one complete JSON value, else its repair, else
// "{}". When memory runs out the input as received comes back, without a warning.
[[nodiscard]] std::string repairToolInput(std::string_view input);

// Leaves out every "," outside strings whose next byte other than tab, line feed, carriage
// return and space is "]" or "}".
[[nodiscard]] std::expected<std::string, Error> dropTrailingCommas(std::string_view text);

// Appends the closers of the brackets still open at the end (innermost first); a closer pops
// whatever is open. A string left open is not closed.
[[nodiscard]] std::expected<std::string, Error> closeOpenBrackets(std::string_view text);

}  // namespace engine::loop
