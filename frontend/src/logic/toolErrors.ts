// A failed tool call's error text as a sentence. The engine answers a failed MCP call with a small
// JSON object ({"code","phase","rpc_code"}), wraps a tool's failure in an {"error":{...}}
// envelope, passes a server's own JSON-RPC error reply on, and names a reply it could not read by
// its issue word alone; each of these is read here, so the user never sees the JSON or the word.
// The MCP forms are read so only on an MCP tool's row: another tool's text of that shape is its
// own. Any other text is the tool's own and is kept as it is.

/** What went wrong, by the word the engine names it with (transport failures and the issues it
 *  finds in a server's answer). */
const kMcpCodes: Record<string, string> = {
  // Transport
  timeout: "The MCP server took too long to answer.",
  network_error: "The MCP server could not be reached: check its address and the network.",
  auth_error: "The server refused the sign-in: sign in to it again from the MCP page.",
  server_error: "The MCP server failed while it answered.",
  child_exit: "The MCP server's program ended before it answered.",
  cancelled: "The call was cancelled.",
  indeterminate: "The connection to the MCP server broke; whether the call ran is not known.",
  instance_unavailable: "The MCP server is not connected now: check it on the MCP page.",
  resource_limit: "The call or its answer went over the server's size limits.",
  // Issues with the server's answer
  invalid_json: "The MCP server's answer was not valid JSON.",
  invalid_envelope: "The MCP server's answer was not a valid reply.",
  response_id_mismatch: "The MCP server answered another request.",
  remote_error: "The MCP server answered with an error.",
  method_not_found: "The MCP server does not offer this call.",
  unsupported_protocol_version: "The MCP server speaks a protocol version the application does not support.",
  missing_required_field: "The MCP server's answer lacks a part it must have.",
  invalid_field: "The MCP server's answer has a part that is not valid.",
  duplicate_tool: "The MCP server lists a tool twice.",
  missing_result_type: "The MCP server's answer does not say what kind of result it is.",
  unsupported_result_type: "The MCP server's answer is a kind of result the application does not read.",
  input_required_unsupported: "The MCP server asked for input the application cannot give.",
  downgrade_refused: "The MCP server offered only an older protocol version, which was refused.",
  probe_failed: "The MCP server did not answer the check of its connection.",
  connection_failed: "The connection to the MCP server failed.",
  era_revalidation_mismatch: "The MCP server's protocol changed since it was checked: reconnect it from the MCP page.",
};

/** Where in the exchange it went wrong ("transport" needs no words: the code says it). */
const kMcpPhases: Record<string, string> = {
  request_encode: "writing the request",
  envelope_decode: "reading the answer",
  discovery: "finding the server",
  initialize: "starting the connection",
  tools_list: "listing the tools",
  tools_call: "calling the tool",
  negotiation: "agreeing on the protocol",
  revalidation: "checking the connection again",
};

/** A tool failure's code (the envelope's "code") as words, for an envelope without a detail. */
const kToolCodes: Record<string, string> = {
  not_read: "The file has to be read first.",
  stale_file: "The file changed since it was read.",
  permission_denied: "It was not permitted.",
  dangerous_command: "The command was refused as dangerous.",
  project_rule_blocked: "A rule of the project blocked it.",
  timeout: "It took too long and was stopped.",
  aborted: "It was stopped.",
  spawn_failed: "The command could not be started.",
  working_dir_unavailable: "The working folder is not available.",
  path_traversal: "The path leads outside the workspace.",
  invalid_args: "Its arguments are not valid.",
  unknown_tool: "There is no tool of that name.",
  io_error: "A file could not be read or written.",
  file_not_found: "The file was not found.",
  multiple_matches: "The text to replace was found more than once.",
  string_not_found: "The text to replace was not found.",
  no_op_edit: "The edit would change nothing.",
  required_first_pending: "Another step has to be done first.",
  capability_unsupported: "This is not supported here.",
};

const kMcpGeneric = "The MCP tool call failed.";
const kToolGeneric = "The tool failed.";

function parsedObject(text: string): Record<string, unknown> | null {
  const t = text.trim();
  if (!t.startsWith("{")) return null;
  try {
    const v: unknown = JSON.parse(t);
    return v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

const own = (table: Record<string, string>, key: unknown): string | null => (typeof key === "string" && Object.hasOwn(table, key) ? table[key]! : null);

/** An MCP call's error object in words: the code's sentence, where it went wrong unless that was
 *  the transport, and the server's error code when it gave one. */
function mcpCallError(o: Record<string, unknown>): string {
  let s = own(kMcpCodes, o.code) ?? kMcpGeneric;
  const phase = own(kMcpPhases, o.phase);
  if (phase !== null) s = `${s.slice(0, -1)} (while ${phase}).`;
  if (typeof o.rpc_code === "number") s += ` The server's error code: ${o.rpc_code}.`;
  return s;
}

/** A server's own JSON-RPC error reply in words, with the message it gave. */
function rpcErrorReply(error: Record<string, unknown>): string {
  const message = typeof error.message === "string" ? error.message.trim() : "";
  const code = typeof error.code === "number" ? ` (error code ${error.code})` : "";
  return message !== "" ? `The MCP server answered with an error${code}: ${message}` : `The MCP server answered with an error${code}.`;
}

/** The engine's refusals of a call, written for the model with the tool's model-facing name
 *  ("mcp__<server>__<hex>"), in the user's words. */
const kRefusals: Array<[RegExp, string]> = [
  [/^tool '[^']*' is not offered in this Session$/, "This tool is not offered in this task's session."],
  [/^the arguments of '[^']*' are \d+ bytes, over the /, "The call's arguments are larger than a tool call may carry."],
  [/^the arguments of '[^']*' are not one JSON object$/, "The call's arguments are not valid."],
  [/^the arguments of '[^']*' nest deeper than /, "The call's arguments are nested too deeply or hold too many values."],
];

/** Whether a tool row's tool is an MCP server's: the engine names those for the model "mcp__" +
 *  the server's namespace + "__" + digits, also when the server is no longer registered and the
 *  snapshot names no server for it. */
export function isMcpToolName(name: string): boolean {
  return name.startsWith("mcp__");
}

/** A tool's error text in words where it is one the application knows (a request the user
 *  denied, an engine's refusal, a tool failure's envelope; for an MCP tool also its call's error
 *  object, a server's error reply, an issue word); any other text as it is. Another tool's text
 *  shaped like an MCP call's error is that tool's own. */
export function toolErrorText(text: string, toolName: string): string {
  return errorText(text, isMcpToolName(toolName));
}

function errorText(text: string, mcp: boolean): string {
  if (/user declined '[^']*' via prompt/.test(text)) return "You denied this.";
  const bare = text.trim();
  for (const [re, sentence] of kRefusals) if (re.test(bare)) return sentence;
  if (mcp && /^[a-z][a-z0-9_]*$/.test(bare) && Object.hasOwn(kMcpCodes, bare)) return kMcpCodes[bare]!;
  const o = parsedObject(text);
  if (o === null) return text;
  if (mcp && "code" in o && "phase" in o && "rpc_code" in o) return mcpCallError(o);
  const error = o.error;
  if (error !== null && typeof error === "object" && !Array.isArray(error)) {
    const e = error as Record<string, unknown>;
    // A JSON-RPC reply: {"jsonrpc":"2.0","id":..,"error":{"code":..,"message":..}}.
    if (mcp && ("jsonrpc" in o || ("message" in e && !("detail" in e)))) return rpcErrorReply(e);
    // A tool failure's envelope: its detail, itself read the same way, or its code in words.
    if (typeof e.detail === "string" && e.detail.trim() !== "") return errorText(e.detail, mcp);
    // Another tool's object that is not the engine's envelope (a code word and always a detail)
    // is that tool's own text: a server reply's shape with a word for its code too.
    if (!mcp && (typeof e.code !== "string" || !("detail" in e))) return text;
    return own(kToolCodes, e.code) ?? kToolGeneric;
  }
  // Some other JSON object is the tool's own text.
  return text;
}
