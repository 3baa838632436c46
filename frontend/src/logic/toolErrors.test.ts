// A failed tool call's error text as the page says it, read straight from the text the engine
// wrote: a server's error object is read as one whether or not it carries the JSON-RPC version,
// and a tool failure's envelope is read by its detail.
import { describe, expect, it } from "vitest";
import { toolErrorText } from "./toolErrors";

describe("toolErrorText", () => {
  it("reads an error object with a message as the server's error reply, and one with a detail as a tool failure", () => {
    const cases: Array<[string, string, string]> = [
      ["an error without the version member", JSON.stringify({ error: { code: -32602, message: "bad params" } }), "The MCP server answered with an error (error code -32602): bad params"],
      ["an error without a message text", JSON.stringify({ error: { code: -32603, message: "  " } }), "The MCP server answered with an error (error code -32603)."],
      ["an envelope with a message beside its detail", JSON.stringify({ error: { code: "io_error", message: "ignored", detail: "Write failed: disk full" } }), "Write failed: disk full"],
      ["an envelope without a detail", JSON.stringify({ error: { code: "stale_file", detail: "" } }), "The file changed since it was read."],
    ];
    for (const [name, text, shown] of cases) expect(toolErrorText(text, "mcp__srv__x"), name).toBe(shown);
  });
});
