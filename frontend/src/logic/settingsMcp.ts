// The MCP servers settings: the snapshot's "mcp" block and the MCP capabilities as the page reads
// them, and the arguments of the MCP methods. Every change names the registry generation of the
// snapshot shown ("expectedDesiredGeneration"), so a change made meanwhile is refused
// ("stale_generation") instead of overwritten. A secret is a parameter of its builder only.

export interface McpSecretEntry {
  name: string;
  status: "set" | "missing" | string;
}

export type McpConnection =
  | { kind: "stdio"; command: string; arguments: string[]; cwd: string | null; environment: McpSecretEntry[] }
  | {
      kind: "streamable_http";
      endpoint: string;
      headers: McpSecretEntry[];
      registrationKind: "none" | "automatic" | "pre_registered" | string;
      clientId: string | null;
      tokenEndpointAuthMethod: string | null;
      clientSecretStatus: "not_required" | "set" | "missing" | string;
    };

export interface McpTool {
  name: string;
  discovered: boolean;
  desiredAllowed: boolean;
  availableToNewTasks: boolean;
}

export interface McpServer {
  id: string;
  displayName: string;
  namespace: string;
  transport: "stdio" | "streamable_http";
  authMode: "none" | "static" | "oauth" | string;
  negotiation: string;
  timeoutMs: number;
  connection: McpConnection | null;
  approvalStatus: "approved" | "unapproved" | string;
  authorizationStatus: string;
  desiredEnabled: boolean;
  runtimeStatus: string;
  newTaskAccess: string;
  safeDiagnostic: string;
  /** Why the server could not be loaded (null while nothing says). */
  failure?: McpFailure | null;
  connectionTest: { status: string; toolCount: number; issueCount: number; failure?: McpFailure | null };
  tools: McpTool[];
  /** What the runtime catalog found wrong with the server or one of its tools. */
  issues?: McpIssue[];
}

/** Why a server could not be loaded: a reason word and what goes with it. */
export interface McpFailure {
  reason: string;
  exitStatus: number | null;
  timeoutMs: number | null;
  /** The status an HTTP server answered with ("http_status"). */
  httpStatus?: number | null;
  limit: string | null;
  issue: string | null;
  /** The end of the server's error output, its secrets masked. */
  errorOutput: string;
}

/** "1,024" */
function grouped(n: number): string {
  return String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ",");
}

/** The sentence for a server's failure, from the words of the word table (`word` reads one). */
export function failureSentence(f: McpFailure, word: (w: string) => string): string {
  switch (f.reason) {
    case "exited":
      if (f.exitStatus === null) return word("mcp_failure_exited");
      if (f.exitStatus > 128) return `${word("mcp_failure_exited_signal")} ${f.exitStatus - 128}.`;
      return `${word("mcp_failure_exited_status")} ${f.exitStatus}.`;
    case "timed_out":
      return f.timeoutMs !== null ? `${word("mcp_failure_timed_out_after")} ${grouped(f.timeoutMs)} ms.` : word("mcp_failure_timed_out");
    case "http_status":
      return f.httpStatus != null ? `${word("mcp_failure_http_status_of")} ${f.httpStatus}.` : word("mcp_failure_http_status");
    case "limit_broken":
      return word(f.limit !== null ? `mcp_limit_${f.limit}` : "mcp_limit_unknown");
    case "invalid_answer":
    case "connection_failed": {
      // The issue's words finish the sentence its lead-in begins. Without an issue of its own (none,
      // or the reason's own word again) the lead-in ends as a sentence.
      const leadIn = word(`mcp_failure_${f.reason}`);
      if (f.issue === null || f.issue === f.reason) return `${leadIn.replace(/:$/, "")}.`;
      return `${leadIn} ${word(f.issue)}.`;
    }
    default:
      return word(`mcp_failure_${f.reason}`);
  }
}

export interface McpIssue {
  toolName: string | null;
  kind: string;
  detail: string;
}

/** Whether a server whose catalog entry has issues ("invalid_catalog") still works: the runtime
 *  lists tools of it and no issue concerns the whole server, so its other tools are still offered.
 *  A server the runtime lists nothing of, or one with an issue of the whole server, cannot be used. */
export function worksWithIssues(s: McpServer): boolean {
  return s.runtimeStatus === "invalid_catalog" && s.tools.some((t) => t.discovered) && !(s.issues ?? []).some((i) => i.toolName === null);
}

export interface McpAuthorizationOperation {
  kind: string;
  serverId?: string;
  operationId?: string;
}

export interface McpSettings {
  availability: string;
  managementHealth: string;
  operation: string;
  configurationApply: string;
  authorizationOperation: McpAuthorizationOperation;
  desiredGeneration: string | null;
  runtimeAlignment: string;
  redacted: boolean;
  servers: McpServer[];
}

export interface McpCapabilities {
  management: boolean;
  connectionApproval: boolean;
  secretCapture: boolean;
  secretMaxBytes: number;
  oauth: boolean;
}

export const kNegotiations = ["automatic", "modern_only", "compat_only"] as const;
export const kTokenEndpointAuthMethods = ["none", "client_secret_basic", "client_secret_post"] as const;

/** The mcp block of a snapshot, every member present even when the snapshot left it out. */
export function readMcp(snapshot: object | null): McpSettings {
  const m = ((snapshot as { mcp?: unknown } | null)?.mcp ?? {}) as Partial<McpSettings>;
  return {
    availability: m.availability ?? "unavailable",
    managementHealth: m.managementHealth ?? "unavailable",
    operation: m.operation ?? "idle",
    configurationApply: m.configurationApply ?? "idle",
    authorizationOperation: m.authorizationOperation ?? { kind: "idle" },
    desiredGeneration: m.desiredGeneration ?? null,
    runtimeAlignment: m.runtimeAlignment ?? "unknown",
    redacted: m.redacted ?? false,
    servers: m.servers ?? [],
  };
}

export function readMcpCapabilities(snapshot: { capabilities?: unknown } | null): McpCapabilities {
  const c = (snapshot?.capabilities ?? {}) as Record<string, unknown>;
  return {
    management: c.mcpManagement === true,
    connectionApproval: c.mcpConnectionApproval === true,
    secretCapture: c.mcpSecretCapture === true,
    secretMaxBytes: typeof c.mcpSecretMaxBytes === "number" ? c.mcpSecretMaxBytes : 0,
    oauth: c.mcpOAuth === true,
  };
}

/** The generation a change must name: the shown one, or "0" while the registry holds none. */
export function generationOf(m: McpSettings): string {
  return m.desiredGeneration ?? "0";
}

/** The operation of an authorization in progress for this server, or null. */
export function authorizationOf(m: McpSettings, serverId: string): McpAuthorizationOperation | null {
  const op = m.authorizationOperation;
  return op.kind !== "idle" && op.serverId === serverId ? op : null;
}

/** Lines of a text field, each one item; blank lines are left out. */
export function linesOf(text: string): string[] {
  return text.split("\n").map((l) => l.replace(/\r$/, "")).filter((l) => l.trim() !== "");
}

/** Names from a field separated by commas or lines, trimmed. */
export function namesOf(text: string): string[] {
  return text.split(/[,\n]/).map((n) => n.trim()).filter((n) => n !== "");
}

/** The timeout as the number the methods take; anything else is passed on as typed, so that the
 *  application refuses it with its own reason. */
export function timeoutOf(text: string): number | string {
  const t = text.trim();
  return /^\d{1,10}$/.test(t) ? Number(t) : t;
}

export interface StdioForm {
  displayName: string;
  command: string;
  arguments: string;
  cwd: string;
  environmentNames: string;
  negotiation: string;
  timeoutMs: string;
}

export interface HttpForm {
  displayName: string;
  endpoint: string;
  headerNames: string;
  negotiation: string;
  timeoutMs: string;
  authMode: string;
  registrationKind: string;
  clientId: string;
  tokenEndpointAuthMethod: string;
}

function stdioConnection(f: StdioForm) {
  return {
    displayName: f.displayName,
    command: f.command,
    arguments: linesOf(f.arguments),
    cwd: f.cwd.trim() === "" ? null : f.cwd,
    environmentNames: namesOf(f.environmentNames),
    negotiation: f.negotiation,
    timeoutMs: timeoutOf(f.timeoutMs),
  };
}

function registrationOf(f: HttpForm) {
  if (f.authMode !== "oauth") return null;
  if (f.registrationKind === "pre_registered") return { kind: "pre_registered", clientId: f.clientId, tokenEndpointAuthMethod: f.tokenEndpointAuthMethod };
  return { kind: "automatic" };
}

function httpConnection(f: HttpForm) {
  return {
    displayName: f.displayName,
    endpoint: f.endpoint,
    headerNames: namesOf(f.headerNames),
    negotiation: f.negotiation,
    timeoutMs: timeoutOf(f.timeoutMs),
    authMode: f.authMode,
    registration: registrationOf(f),
  };
}

export function createStdioPayload(m: McpSettings, f: StdioForm) {
  return { ...stdioConnection(f), expectedDesiredGeneration: generationOf(m) };
}

export function createHttpPayload(m: McpSettings, f: HttpForm) {
  return { ...httpConnection(f), expectedDesiredGeneration: generationOf(m) };
}

export function updateStdioPayload(m: McpSettings, s: McpServer, f: StdioForm) {
  return { serverId: s.id, ...stdioConnection(f), expectedDesiredGeneration: generationOf(m) };
}

export function updateHttpPayload(m: McpSettings, s: McpServer, f: HttpForm) {
  return { serverId: s.id, ...httpConnection(f), expectedDesiredGeneration: generationOf(m) };
}

/** The form of a server's connection as the snapshot shows it (for an edit). */
export function stdioFormOf(s: McpServer): StdioForm {
  const c = s.connection?.kind === "stdio" ? s.connection : null;
  return {
    displayName: s.displayName,
    command: c?.command ?? "",
    arguments: (c?.arguments ?? []).join("\n"),
    cwd: c?.cwd ?? "",
    environmentNames: (c?.environment ?? []).map((e) => e.name).join(", "),
    negotiation: s.negotiation,
    timeoutMs: String(s.timeoutMs),
  };
}

export function httpFormOf(s: McpServer): HttpForm {
  const c = s.connection?.kind === "streamable_http" ? s.connection : null;
  return {
    displayName: s.displayName,
    endpoint: c?.endpoint ?? "",
    headerNames: (c?.headers ?? []).map((h) => h.name).join(", "),
    negotiation: s.negotiation,
    timeoutMs: String(s.timeoutMs),
    authMode: s.authMode,
    registrationKind: c?.registrationKind === "pre_registered" ? "pre_registered" : "automatic",
    clientId: c?.clientId ?? "",
    tokenEndpointAuthMethod: c?.tokenEndpointAuthMethod ?? "none",
  };
}

/** The arguments of the methods that name one server and nothing else. */
export function serverRef(m: McpSettings, s: McpServer) {
  return { serverId: s.id, expectedDesiredGeneration: generationOf(m) };
}

export function allowedToolsPayload(m: McpSettings, s: McpServer, toolNames: string[]) {
  return { ...serverRef(m, s), toolNames };
}

/** The allowed list after one tool is turned on or off: the allowed names in the server's order. */
export function toggledTools(s: McpServer, name: string, allowed: boolean): string[] {
  const out: string[] = [];
  for (const t of s.tools) {
    const on = t.name === name ? allowed : t.desiredAllowed;
    if (on && !out.includes(t.name)) out.push(t.name);
  }
  if (allowed && !out.includes(name)) out.push(name);
  return out;
}

export function enabledPayload(m: McpSettings, s: McpServer, enabled: boolean) {
  return { ...serverRef(m, s), enabled };
}

export function renamePayload(m: McpSettings, s: McpServer, displayName: string) {
  return { ...serverRef(m, s), displayName };
}

export type SecretSlot = { kind: "stdio_environment" | "http_header"; name: string } | { kind: "oauth_client_secret"; name: null };

export function captureSecretPayload(m: McpSettings, s: McpServer, slot: SecretSlot, secret: string) {
  return { ...serverRef(m, s), slot, secret };
}

/** The secret slots of a server: its environment values or header values, and its OAuth
 *  client secret when the registration needs one. */
export function secretSlotsOf(s: McpServer): Array<{ slot: SecretSlot; status: string }> {
  const c = s.connection;
  if (!c) return [];
  if (c.kind === "stdio") return c.environment.map((e) => ({ slot: { kind: "stdio_environment", name: e.name }, status: e.status }));
  const out: Array<{ slot: SecretSlot; status: string }> = c.headers.map((h) => ({ slot: { kind: "http_header", name: h.name }, status: h.status }));
  if (c.clientSecretStatus !== "not_required") out.push({ slot: { kind: "oauth_client_secret", name: null }, status: c.clientSecretStatus });
  return out;
}

/** A text that changes exactly when anything the server's card shows changes. */
export function serverSignature(s: McpServer, op: McpAuthorizationOperation | null): string {
  return JSON.stringify([s, op]);
}
