// A call the bridge itself refused reaches the page as "<code>: <message>": only the bridge's own
// codes are read so, as the code's sentence with the message; any other word before a colon is
// not a word of the table.
import { describe, expect, it } from "vitest";
import { wordEntry } from "./words";

describe("wordEntry for the bridge's refusals", () => {
  it("says the bridge's codes with their message and leaves other words alone", () => {
    const cases: Array<[string, string | null]> = [
      ["permission_denied: Command is not allowed", "This page may not make that request (Command is not allowed)."],
      ["payload_too_large: Bridge request is too large", "The request was too large for the application (Bridge request is too large)."],
      ["unknown_command: orvane.nothing", "The application does not offer this request (orvane.nothing)."],
      ["invalid_request: Bridge request is not valid JSON", "The application did not understand the request (Bridge request is not valid JSON)."],
      ["some_new_word: a text", null],
    ];
    for (const [word, sentence] of cases) expect(wordEntry(word), word).toBe(sentence);
  });
});
