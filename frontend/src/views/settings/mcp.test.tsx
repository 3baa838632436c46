// The MCP servers page against a stand-in native side: the list with its states, every method
// with the generation of the snapshot shown, secrets going only into their call, the sign-in's
// progress from the snapshot, and refusals shown beside their controls.
import { act } from "react";
import { describe, expect, it } from "vitest";
import { toggledTools, type McpServer } from "../../logic/settingsMcp";
import { FakeHost, native, snapshot } from "../../test/fakeHost";
import { $, click, mount, settle, pageContainer } from "../../test/pageHarness";
import { mcpCardDraws } from "./McpPage";
import { freezeReadSnapshots } from "../../snapshot/frozen";

// Page code never writes into a snapshot: the reader shares its task objects between snapshots.
freezeReadSnapshots();

async function fill(sel: string, value: string) {
  const el = $(sel) as HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement;
  if (!el) throw new Error(`no ${sel}`);
  const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  await act(async () => {
    Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
    el.dispatchEvent(new Event("change", { bubbles: true }));
  });
}
async function submitForm(sel: string) {
  const form = $(sel) as HTMLFormElement;
  if (!form) throw new Error(`no ${sel}`);
  await act(async () => form.requestSubmit());
  await settle();
}
const lastPayload = (host: FakeHost, command: string) => [...host.calls].reverse().find((c) => c.command === command)?.payload;
const saved = () => ({ outcome: "saved", desiredGeneration: "8" });

const caps = { taskHistoryPersistence: true, taskHistoryPersistenceHealth: "ready", taskHistoryRecoveryAvailable: false, mcpManagement: true, mcpConnectionApproval: true, mcpSecretCapture: true, mcpSecretMaxBytes: 16384, mcpOAuth: true };

function stdioServer(over: Partial<McpServer> = {}): McpServer {
  return {
    id: "srv-1",
    displayName: "Files",
    namespace: "files",
    transport: "stdio",
    authMode: "static",
    negotiation: "automatic",
    timeoutMs: 30000,
    connection: { kind: "stdio", command: "node", arguments: ["server.js", "--root", "/tmp/a b"], cwd: null, environment: [{ name: "API_TOKEN", status: "missing" }] },
    approvalStatus: "unapproved",
    authorizationStatus: "missing_static_secret",
    desiredEnabled: true,
    runtimeStatus: "needs_authentication",
    newTaskAccess: "not_allowed",
    safeDiagnostic: "Credential is unavailable",
    connectionTest: { status: "untested", toolCount: 0, issueCount: 0 },
    tools: [
      { name: "read", discovered: true, desiredAllowed: true, availableToNewTasks: false },
      { name: "write", discovered: true, desiredAllowed: false, availableToNewTasks: false },
    ],
    ...over,
  };
}
function httpServer(over: Partial<McpServer> = {}): McpServer {
  return {
    ...stdioServer(),
    id: "srv-2",
    displayName: "Remote",
    namespace: "remote",
    transport: "streamable_http",
    authMode: "oauth",
    connection: { kind: "streamable_http", endpoint: "https://127.0.0.1:9/mcp", headers: [], registrationKind: "pre_registered", clientId: "cli", tokenEndpointAuthMethod: "client_secret_basic", clientSecretStatus: "missing" },
    approvalStatus: "approved",
    authorizationStatus: "consent_required",
    tools: [],
    ...over,
  };
}
function mcp(over: Record<string, unknown> = {}) {
  return {
    availability: "degraded",
    managementHealth: "ready",
    operation: "idle",
    configurationApply: "idle",
    authorizationOperation: { kind: "idle" },
    desiredGeneration: "7",
    runtimeAlignment: "restart_required",
    redacted: false,
    servers: [stdioServer(), httpServer()],
    ...over,
  };
}
const withMcp = (over: Record<string, unknown> = {}, revision = "1") => snapshot({ revision, capabilities: caps, mcp: mcp(over) });

describe("the MCP servers page", () => {
  it("lists each server with its status, tool count, authentication and secret states", async () => {
    const host = new FakeHost(withMcp());
    await mount(host, "mcp");
    const card = "[data-server-id='srv-1']";
    expect($(`${card} [data-server-status]`)?.getAttribute("data-word")).toBe("needs_authentication");
    expect($(`${card} [data-tool-count]`)?.getAttribute("data-tool-count")).toBe("2");
    expect($(`${card} [data-authorization-status]`)?.getAttribute("data-word")).toBe("missing_static_secret");
    expect($(`${card} [data-secret-status]`)?.getAttribute("data-secret-status")).toBe("missing");
    expect($(`${card} [data-connection]`)?.textContent).toBe("node server.js --root /tmp/a b");
    expect($("[data-server-id='srv-2'] [data-slot='oauth_client_secret']")).not.toBeNull();
    expect($("[data-page='mcp']")?.getAttribute("data-runtime-alignment")).toBe("restart_required");
  });

  it("shows a server whose catalog has issues but whose other tools work without a red state, with the issues", async () => {
    const toolIssue = { toolName: "longRunning", kind: "task_required_unsupported", detail: "execution.taskSupport" };
    const serverIssue = { toolName: null, kind: "issues_truncated", detail: "max_issues" };
    const invalid = { runtimeStatus: "invalid_catalog", safeDiagnostic: "Configuration or catalog is invalid" };
    const nothingListed = [{ name: "read", discovered: false, desiredAllowed: true, availableToNewTasks: false }];
    const host = new FakeHost(
      withMcp({
        servers: [
          stdioServer({ ...invalid, issues: [toolIssue] }),
          stdioServer({ ...invalid, id: "srv-3", issues: [toolIssue, serverIssue] }),
          stdioServer({ ...invalid, id: "srv-4", tools: nothingListed, issues: [toolIssue] }),
          stdioServer({ ...invalid, id: "srv-5", issues: [] }),
          httpServer(),
        ],
      }),
    );
    await mount(host, "mcp");
    const card = (id: string) => `[data-server-id='${id}']`;
    const state = (id: string) => ({
      word: $(`${card(id)} [data-server-status]`)?.getAttribute("data-word"),
      shown: $(`${card(id)} [data-server-status]`)?.textContent,
      reason: $(`${card(id)} .reason`)?.textContent,
      muted: $(`${card(id)} .reason`)?.classList.contains("muted"),
    });
    const works = { word: "invalid_catalog", shown: "Works, with issues", reason: "Some of its tools cannot be used; its other tools work.", muted: true };
    const broken = { word: "invalid_catalog", shown: "Its tool list is not valid", reason: "Configuration or catalog is invalid", muted: false };
    // Tools listed and only tools concerned: it works. An issue of the whole server, or nothing
    // listed, leaves it unusable and red. An allowed tool the catalog lacks is an issue too.
    expect(state("srv-1")).toEqual(works);
    expect(state("srv-3")).toEqual(broken);
    expect(state("srv-4")).toEqual(broken);
    expect(state("srv-5")).toEqual(works);
    // A working server's card holds no red reason beside its muted one.
    expect($(`${card("srv-1")} .reason:not(.muted)`)).toBeNull();
    expect($(`${card("srv-5")} .reason:not(.muted)`)).toBeNull();
    expect([...pageContainer().querySelectorAll(`${card("srv-3")} [data-mcp-issue]`)].map((e) => e.textContent)).toEqual([
      "longRunning: it needs tasks, which the application does not run (execution.taskSupport)",
      "more issues were found than are listed (max_issues)",
    ]);
    expect($(`${card("srv-1")} [data-mcp-issue]`)?.textContent).toBe("longRunning: it needs tasks, which the application does not run (execution.taskSupport)");
    // A server that needs sign-in stays red, without issues.
    expect($("[data-server-id='srv-2'] .reason")?.classList.contains("muted")).toBe(false);
    expect($("[data-server-id='srv-2'] [data-mcp-issue]")).toBeNull();
  });

  it("says why a server could not be loaded, on its card and on its failed test", async () => {
    const exited = { reason: "exited", exitStatus: 1, timeoutMs: null, limit: null, issue: "connection_child_exit", errorOutput: "fatal: the key *** was refused" };
    const many = { reason: "limit_broken", exitStatus: null, timeoutMs: null, limit: "max_tools", issue: "server_resource_limit", errorOutput: "" };
    const hangs = { reason: "timed_out", exitStatus: null, timeoutMs: 30000, limit: null, issue: null, errorOutput: "" };
    const longName = { reason: "limit_broken", exitStatus: null, timeoutMs: null, limit: "tool_name_bytes", issue: "server_resource_limit", errorOutput: "" };
    const refuses = { reason: "http_status", exitStatus: null, timeoutMs: null, httpStatus: 500, limit: null, issue: "connection_http_status", errorOutput: "" };
    const garbled = { reason: "invalid_answer", exitStatus: null, timeoutMs: null, limit: null, issue: "probe_failed", errorOutput: "" };
    const cut = { reason: "connection_failed", exitStatus: null, timeoutMs: null, limit: null, issue: "connection_network_error", errorOutput: "" };
    const dropped = { reason: "connection_failed", exitStatus: null, timeoutMs: null, limit: null, issue: "connection_failed", errorOutput: "" };
    const unsaid = { reason: "invalid_answer", exitStatus: null, timeoutMs: null, limit: null, issue: null, errorOutput: "" };
    const host = new FakeHost(
      withMcp({
        servers: [
          stdioServer({ runtimeStatus: "unreachable", safeDiagnostic: "Server is unavailable", failure: exited, connectionTest: { status: "failed", toolCount: 0, issueCount: 1, failure: exited } }),
          httpServer({ runtimeStatus: "unreachable", failure: many }),
          stdioServer({ id: "srv-3", runtimeStatus: "unreachable", failure: hangs }),
          stdioServer({ id: "srv-4", runtimeStatus: "ready", failure: null }),
          httpServer({ id: "srv-5", runtimeStatus: "unreachable", failure: refuses }),
          stdioServer({ id: "srv-6", runtimeStatus: "unreachable", failure: longName }),
          stdioServer({ id: "srv-7", runtimeStatus: "unreachable", failure: garbled }),
          httpServer({ id: "srv-8", runtimeStatus: "unreachable", failure: cut }),
          httpServer({ id: "srv-9", runtimeStatus: "unreachable", failure: dropped }),
          stdioServer({ id: "srv-10", runtimeStatus: "unreachable", failure: unsaid }),
        ],
      }),
    );
    await mount(host, "mcp");
    const failure = (id: string, k = "runtime") => $(`[data-server-id='${id}'] [data-server-failure='${k}']`)?.textContent ?? null;
    expect(failure("srv-1")).toBe("The server exited with status 1. Its last error output: fatal: the key *** was refused");
    expect(failure("srv-1", "test")).toBe("The server exited with status 1. Its last error output: fatal: the key *** was refused");
    expect($("[data-server-id='srv-1'] [data-connection-test]")?.textContent).toContain("(0 tools, 1 issue)");
    expect(failure("srv-2")).toBe("The server lists more tools than the 1,024 a server may offer.");
    expect(failure("srv-3")).toBe("The server gave no answer within its time-out of 30,000 ms.");
    expect(failure("srv-4")).toBeNull();
    expect(failure("srv-5")).toBe("The server answered HTTP 500.");
    expect(failure("srv-6")).toBe("The server lists a tool whose name is longer than 256 bytes, the most a tool name may have.");
    // A failure read with its issue ends as a sentence too.
    expect(failure("srv-7")).toBe("The server's answer was not valid MCP: the protocol probe failed.");
    expect(failure("srv-8")).toBe("The connection to the server failed: the network failed.");
    // An issue that only repeats the reason, or none, leaves the lead-in a sentence of its own.
    expect(failure("srv-9")).toBe("The connection to the server failed.");
    expect(failure("srv-10")).toBe("The server's answer was not valid MCP.");
  });

  it("lets Add wait, and says why, while the configuration is applied", async () => {
    const host = new FakeHost(withMcp({ configurationApply: "applying" }));
    await mount(host, "mcp");
    const add = (f: string) => $(`[data-form='${f}'] button[type=submit]`) as HTMLButtonElement;
    expect(add("mcp.createStdio").disabled).toBe(true);
    expect(add("mcp.createHttp").disabled).toBe(true);
    expect($("[data-form='mcp.createStdio'] [data-create-wait]")?.textContent).toBe("The server list is being applied; you can add a server when that is done.");
    host.setSnapshot(withMcp({ configurationApply: "idle" }, "2"));
    await act(async () => host.emit("orvane:workbench-changed", { revision: "2" }));
    await settle();
    expect(add("mcp.createStdio").disabled).toBe(false);
    expect($("[data-create-wait]")).toBeNull();
  });

  it("creates stdio and HTTP servers with the generation shown, and \"0\" while the registry holds none", async () => {
    const host = new FakeHost(withMcp({ desiredGeneration: null, servers: [] }));
    host.handlers.set("orvane.mcp.createStdioServer", saved);
    host.handlers.set("orvane.mcp.createHttpServer", saved);
    await mount(host, "mcp");
    const f = "[data-form='mcp.createStdio']";
    await fill(`${f} [name=displayName]`, "Everything");
    await fill(`${f} [name=command]`, "node");
    await fill(`${f} [name=arguments]`, "peer.js\n\n--flag value\r\n");
    await fill(`${f} [name=environmentNames]`, "API_TOKEN, OTHER");
    await fill(`${f} [name=timeoutMs]`, "15000");
    await submitForm(f);
    expect(lastPayload(host, "orvane.mcp.createStdioServer")).toEqual({
      displayName: "Everything",
      command: "node",
      arguments: ["peer.js", "--flag value"],
      cwd: null,
      environmentNames: ["API_TOKEN", "OTHER"],
      negotiation: "automatic",
      timeoutMs: 15000,
      expectedDesiredGeneration: "0",
    });
    const h = "[data-form='mcp.createHttp']";
    await fill(`${h} [name=displayName]`, "Remote");
    await fill(`${h} [name=endpoint]`, "https://127.0.0.1:9/mcp");
    await fill(`${h} [name=authMode]`, "oauth");
    await submitForm(h);
    expect(lastPayload(host, "orvane.mcp.createHttpServer")).toEqual({
      displayName: "Remote",
      endpoint: "https://127.0.0.1:9/mcp",
      headerNames: [],
      negotiation: "automatic",
      timeoutMs: 30000,
      authMode: "oauth",
      registration: { kind: "automatic" },
      expectedDesiredGeneration: "0",
    });
    await fill(`${h} [name=registrationKind]`, "pre_registered");
    await fill(`${h} [name=clientId]`, "client-1");
    await fill(`${h} [name=tokenEndpointAuthMethod]`, "client_secret_post");
    await submitForm(h);
    expect((lastPayload(host, "orvane.mcp.createHttpServer") as { registration: unknown }).registration).toEqual({ kind: "pre_registered", clientId: "client-1", tokenEndpointAuthMethod: "client_secret_post" });
    await fill(`${h} [name=authMode]`, "static");
    await fill(`${h} [name=headerNames]`, "Authorization");
    await submitForm(h);
    expect(lastPayload(host, "orvane.mcp.createHttpServer")).toMatchObject({ authMode: "static", headerNames: ["Authorization"], registration: null });
  });

  it("acts on a server with the generation shown: approve, test, enable, tools, rename, update, remove, apply, refresh", async () => {
    const host = new FakeHost(withMcp());
    for (const m of ["approveConnection", "setServerEnabled", "setAllowedTools", "renameServer", "updateStdioConnection", "updateHttpConnection", "removeServer"]) host.handlers.set(`orvane.mcp.${m}`, saved);
    for (const m of ["testConnection", "applyConfiguration", "refreshCatalog"]) host.handlers.set(`orvane.mcp.${m}`, () => ({ outcome: "started" }));
    await mount(host, "mcp");
    const card = "[data-server-id='srv-1']";
    const ref = { serverId: "srv-1", expectedDesiredGeneration: "7" };
    await click(`${card} [data-action='mcp.approve']`);
    expect(lastPayload(host, "orvane.mcp.approveConnection")).toEqual(ref);
    await click(`${card} [data-action='mcp.test']`);
    expect(lastPayload(host, "orvane.mcp.testConnection")).toEqual(ref);
    await click(`${card} [data-action='mcp.enabled']`);
    expect(lastPayload(host, "orvane.mcp.setServerEnabled")).toEqual({ ...ref, enabled: false });
    await click(`${card} [data-tool='write'] [data-action='mcp.tool']`);
    expect(lastPayload(host, "orvane.mcp.setAllowedTools")).toEqual({ ...ref, toolNames: ["read", "write"] });
    await click(`${card} [data-tool='read'] [data-action='mcp.tool']`);
    expect(lastPayload(host, "orvane.mcp.setAllowedTools")).toEqual({ ...ref, toolNames: [] });
    await click(`${card} [data-action='mcp.edit']`);
    await fill(`${card} [data-form='mcp.rename'] [name=displayName]`, "Local files");
    await submitForm(`${card} [data-form='mcp.rename']`);
    expect(lastPayload(host, "orvane.mcp.renameServer")).toEqual({ ...ref, displayName: "Local files" });
    // The edit form starts from the connection shown and sends it whole.
    await fill(`${card} [data-form='mcp.updateStdio'] [name=cwd]`, "/srv");
    await submitForm(`${card} [data-form='mcp.updateStdio']`);
    expect(lastPayload(host, "orvane.mcp.updateStdioConnection")).toEqual({
      serverId: "srv-1",
      displayName: "Files",
      command: "node",
      arguments: ["server.js", "--root", "/tmp/a b"],
      cwd: "/srv",
      environmentNames: ["API_TOKEN"],
      negotiation: "automatic",
      timeoutMs: 30000,
      expectedDesiredGeneration: "7",
    });
    await click("[data-server-id='srv-2'] [data-action='mcp.edit']");
    await submitForm("[data-server-id='srv-2'] [data-form='mcp.updateHttp']");
    expect(lastPayload(host, "orvane.mcp.updateHttpConnection")).toEqual({
      serverId: "srv-2",
      displayName: "Remote",
      endpoint: "https://127.0.0.1:9/mcp",
      headerNames: [],
      negotiation: "automatic",
      timeoutMs: 30000,
      authMode: "oauth",
      registration: { kind: "pre_registered", clientId: "cli", tokenEndpointAuthMethod: "client_secret_basic" },
      expectedDesiredGeneration: "7",
    });
    await click(`${card} [data-action='mcp.remove']`);
    expect(lastPayload(host, "orvane.mcp.removeServer")).toEqual(ref);
    await click("[data-action='mcp.applyConfiguration']");
    await click("[data-action='mcp.refreshCatalog']");
    expect(lastPayload(host, "orvane.mcp.applyConfiguration")).toEqual({});
    expect(lastPayload(host, "orvane.mcp.refreshCatalog")).toEqual({});
    // Accepted replies show no reason.
    expect(pageContainer().querySelector("[data-reason-for]")).toBeNull();
  });

  it("sends a typed secret only in its call: not kept in the field, the page state, the DOM or storage", async () => {
    const host = new FakeHost(withMcp());
    host.handlers.set("orvane.mcp.captureSecret", saved);
    const c = await mount(host, "mcp");
    const secret = "tok-VERY-SECRET-0001";
    await fill("[data-server-id='srv-1'] [data-slot='API_TOKEN'] [name=secret]", secret);
    await submitForm("[data-server-id='srv-1'] [data-slot='API_TOKEN']");
    expect(lastPayload(host, "orvane.mcp.captureSecret")).toEqual({ serverId: "srv-1", expectedDesiredGeneration: "7", slot: { kind: "stdio_environment", name: "API_TOKEN" }, secret });
    await fill("[data-server-id='srv-2'] [data-slot='oauth_client_secret'] [name=secret]", `${secret}-2`);
    await submitForm("[data-server-id='srv-2'] [data-slot='oauth_client_secret']");
    expect(lastPayload(host, "orvane.mcp.captureSecret")).toEqual({ serverId: "srv-2", expectedDesiredGeneration: "7", slot: { kind: "oauth_client_secret", name: null }, secret: `${secret}-2` });
    for (const input of pageContainer().querySelectorAll<HTMLInputElement>("input")) expect(input.value).not.toContain("SECRET");
    expect(pageContainer().innerHTML).not.toContain("SECRET");
    expect(JSON.stringify(c.getState())).not.toContain("SECRET");
    expect(JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage })).not.toContain("SECRET");
  });

  it("starts a sign-in, follows its progress from the snapshot, and cancels it by its operation id", async () => {
    const host = new FakeHost(withMcp());
    host.handlers.set("orvane.mcp.authorizeOAuth", () => ({ outcome: "started", operationId: "op-9" }));
    host.handlers.set("orvane.mcp.cancelAuthorization", () => ({ outcome: "cancelled" }));
    await mount(host, "mcp");
    const card = "[data-server-id='srv-2']";
    await click(`${card} [data-action='mcp.authorize']`);
    expect(lastPayload(host, "orvane.mcp.authorizeOAuth")).toEqual({ serverId: "srv-2", expectedDesiredGeneration: "7" });
    host.setSnapshot(withMcp({ authorizationOperation: { kind: "awaiting_browser", serverId: "srv-2", operationId: "op-9" }, servers: [stdioServer(), httpServer({ authorizationStatus: "authorizing" })] }, "2"));
    await act(async () => host.emit("orvane:workbench-changed", { revision: "2" }));
    await settle();
    expect($(`${card} [data-authorization-phase]`)?.getAttribute("data-authorization-phase")).toBe("awaiting_browser");
    expect($(`${card} [data-action='mcp.authorize']`)).toBeNull();
    expect($("[data-server-id='srv-1'] [data-authorization-phase]")).toBeNull();
    await click(`${card} [data-action='mcp.cancelAuthorization']`);
    expect(lastPayload(host, "orvane.mcp.cancelAuthorization")).toEqual({ operationId: "op-9" });
    host.setSnapshot(withMcp({ servers: [stdioServer(), httpServer({ authorizationStatus: "ready", runtimeStatus: "ready" })] }, "3"));
    await act(async () => host.emit("orvane:workbench-changed", { revision: "3" }));
    await settle();
    expect($(`${card}`)?.getAttribute("data-authorization")).toBe("ready");
    expect($(`${card} [data-server-status]`)?.getAttribute("data-word")).toBe("ready");
  });

  it("says that an OAuth server's sign-in expired, not that it cannot be reached, and offers Sign in again", async () => {
    const expired = httpServer({
      authorizationStatus: "reauth_required",
      runtimeStatus: "unreachable",
      safeDiagnostic: "Server is unavailable",
      failure: { kind: "negotiation", code: "downgrade_refused" } as unknown as McpServer["failure"],
    });
    const host = new FakeHost(withMcp({ servers: [stdioServer(), expired] }));
    host.handlers.set("orvane.mcp.authorizeOAuth", () => ({ outcome: "started", operationId: "op-3" }));
    await mount(host, "mcp");
    const card = "[data-server-id='srv-2']";
    expect($(`${card} [data-sign-in-expired]`)?.textContent).toContain("sign-in to this server expired");
    expect($(card)?.textContent).not.toContain("Cannot be reached");
    expect($(card)?.textContent).not.toContain("Server is unavailable");
    expect($(card)?.textContent).not.toContain("downgrade_refused");
    expect($(`${card} [data-action='mcp.authorize']`)?.textContent).toBe("Sign in again");
    await click(`${card} [data-action='mcp.authorize']`);
    expect(lastPayload(host, "orvane.mcp.authorizeOAuth")).toEqual({ serverId: "srv-2", expectedDesiredGeneration: "7" });
  });

  it("shows each refusal beside its control: the reply's outcome word or the native error's name", async () => {
    const host = new FakeHost(withMcp());
    const cases: Array<[string, () => unknown, string, string]> = [
      ["orvane.mcp.approveConnection", () => ({ outcome: "stale_generation", desiredGeneration: "9" }), "[data-server-id='srv-1'] [data-action='mcp.approve']", "mcp:srv-1:approve"],
      ["orvane.mcp.testConnection", () => ({ outcome: "needs_authentication" }), "[data-server-id='srv-1'] [data-action='mcp.test']", "mcp:srv-1:test"],
      ["orvane.mcp.removeServer", () => ({ outcome: "busy", desiredGeneration: null }), "[data-server-id='srv-2'] [data-action='mcp.remove']", "mcp:srv-2:remove"],
      ["orvane.mcp.authorizeOAuth", () => ({ outcome: "capability_unavailable", operationId: null }), "[data-server-id='srv-2'] [data-action='mcp.authorize']", "mcp:srv-2:authorize"],
      ["orvane.mcp.applyConfiguration", () => ({ outcome: "rejected" }), "[data-action='mcp.applyConfiguration']", "mcp.applyConfiguration"],
      ["orvane.mcp.refreshCatalog", () => { throw native("RuntimeUnavailable"); }, "[data-action='mcp.refreshCatalog']", "mcp.refreshCatalog"],
    ];
    for (const [command, reply] of cases) host.handlers.set(command, reply);
    await mount(host, "mcp");
    for (const [, reply, control, key] of cases) {
      await click(control);
      let word: string;
      try {
        word = (reply() as { outcome: string }).outcome;
      } catch (e) {
        word = (e as Error).message;
      }
      expect($(`[data-reason-for='${key}']`)?.getAttribute("data-reason"), key).toBe(word);
    }
  });

  it("rejects what the application rejects, with its reason shown (a table of forms)", async () => {
    // The page checks nothing itself: each value goes to the application as typed, and the
    // application's refusal is what the user sees.
    const host = new FakeHost(withMcp());
    host.handlers.set("orvane.mcp.createStdioServer", (p) => {
      const x = p as { timeoutMs: unknown; command: string; environmentNames: string[] };
      if (typeof x.timeoutMs !== "number" || x.timeoutMs === 0) throw native("InvalidBridgePayload");
      if (new Set(x.environmentNames.map((n) => n.toLowerCase())).size !== x.environmentNames.length) throw native("InvalidBridgePayload");
      if (x.command === "") return { outcome: "rejected", desiredGeneration: "7" };
      return saved();
    });
    host.handlers.set("orvane.mcp.captureSecret", (p) => {
      const x = p as { secret: string };
      if (x.secret.length === 0 || new TextEncoder().encode(x.secret).length > 16384) throw native("InvalidBridgePayload");
      return saved();
    });
    await mount(host, "mcp");
    const f = "[data-form='mcp.createStdio']";
    const cases: Array<[Record<string, string>, string | null]> = [
      [{ command: "node", timeoutMs: "abc" }, "InvalidBridgePayload"],
      [{ command: "node", timeoutMs: "0" }, "InvalidBridgePayload"],
      [{ command: "node", timeoutMs: "100", environmentNames: "KEY, key" }, "InvalidBridgePayload"],
      [{ command: "", timeoutMs: "100", environmentNames: "" }, "rejected"],
      [{ command: "node", timeoutMs: "100" }, null],
    ];
    for (const [values, reason] of cases) {
      for (const [name, value] of Object.entries(values)) await fill(`${f} [name=${name}]`, value);
      await submitForm(f);
      expect($("[data-reason-for='mcp.createStdio']")?.getAttribute("data-reason") ?? null, JSON.stringify(values)).toBe(reason);
    }
    const slot = "[data-server-id='srv-1'] [data-slot='API_TOKEN']";
    for (const [secret, reason] of [["", "InvalidBridgePayload"], ["x".repeat(16385), "InvalidBridgePayload"], ["x".repeat(16384), null]] as const) {
      await fill(`${slot} [name=secret]`, secret);
      await submitForm(slot);
      expect($("[data-reason-for='mcp:srv-1:secret:stdio_environment:API_TOKEN']")?.getAttribute("data-reason") ?? null, `${secret.length} bytes`).toBe(reason);
    }
  });

  it("draws again only the card of the server that changed", async () => {
    const servers = Array.from({ length: 6 }, (_, i) => stdioServer({ id: `s${i}`, displayName: `Server ${i}` }));
    const host = new FakeHost(withMcp({ servers }));
    await mount(host, "mcp");
    const draws = mcpCardDraws.count;
    const changed = servers.map((s, i) => (i === 3 ? { ...s, runtimeStatus: "ready" } : s));
    host.setSnapshot(withMcp({ servers: changed }, "2"));
    await act(async () => host.emit("orvane:workbench-changed", { revision: "2" }));
    await settle();
    expect(mcpCardDraws.count - draws).toBe(1);
    expect($("[data-server-id='s3'] [data-server-status]")?.getAttribute("data-word")).toBe("ready");
  });
});

// A code of the native side as the page would print it raw: a snake_case word.
const kRawCode = /\b[a-z]+_[a-z_]+\b/;
const pageText = () => $("[data-page='mcp']")!.textContent ?? "";

describe("the MCP page in words", () => {
  it.each([
    ["available", "Its allowed tools are available to new tasks"],
    ["not_allowed", "New tasks get none of its tools"],
    ["restart_required", "New tasks get its tools once the changes are applied"],
    ["unavailable", "New tasks cannot get its tools now"],
  ])("says what new tasks get of a server whose access is %s", async (access, sentence) => {
    const host = new FakeHost(withMcp({ managementHealth: "recovery_required", configurationApply: "failed", servers: [stdioServer({ newTaskAccess: access, runtimeStatus: "invalid_catalog", safeDiagnostic: "Configuration or catalog is invalid" }), httpServer({ newTaskAccess: access })] }));
    await mount(host, "mcp");
    const card = $("[data-server-id='srv-1']")!;
    expect(card.querySelector("[data-new-task-access]")!.textContent).toContain(sentence);
    expect(card.querySelector("[data-new-task-access]")!.getAttribute("data-new-task-access")).toBe(access);
    // The card's state line reads as words apart, not "not_allowedSome of its tools".
    expect(card.textContent).toMatch(/ Some of its tools cannot be used/);
    expect(pageText()).not.toMatch(kRawCode);
    expect(pageText()).toContain("The saved server list: Needs recovery");
    expect(pageText()).toContain("The configuration could not be applied.");
  });

  it.each([
    ["not_loaded", "", "Not loaded", null],
    ["ready", "", "Ready", null],
    ["disabled", "", "Turned off", null],
    ["needs_authentication", "Credential is unavailable", "Needs sign-in", "Credential is unavailable"],
    ["unreachable", "Server is unavailable", "Cannot be reached", "Server is unavailable"],
    ["invalid_catalog", "Configuration or catalog is invalid", "Its tool list is not valid", "Configuration or catalog is invalid"],
  ])("puts the runtime status %s in words on the card", async (status, diagnostic, shown, reason) => {
    const nothingListed = [{ name: "read", discovered: false, desiredAllowed: true, availableToNewTasks: false }];
    const host = new FakeHost(withMcp({ servers: [stdioServer({ runtimeStatus: status, safeDiagnostic: diagnostic, tools: nothingListed })] }));
    await mount(host, "mcp");
    const card = "[data-server-id='srv-1']";
    expect($(`${card} [data-server-status]`)?.textContent).toBe(shown);
    expect($(`${card} .reason`)?.textContent ?? null).toBe(reason);
    expect(pageText()).not.toMatch(kRawCode);
  });

  it("names the servers with issues when the servers are degraded, and says nothing while they all work", async () => {
    const working = { runtimeStatus: "ready", safeDiagnostic: "", authorizationStatus: "not_required", newTaskAccess: "available" };
    const host = new FakeHost(withMcp({ availability: "degraded", servers: [stdioServer({ ...working, runtimeStatus: "invalid_catalog", safeDiagnostic: "Configuration or catalog is invalid" }), httpServer(working)] }));
    await mount(host, "mcp");
    expect($("[data-mcp-state]")!.textContent).toBe("Some servers have issues: Files.");
    expect(pageText()).not.toContain("degraded");
    let revision = 1;
    for (const availability of ["degraded", "ready"]) {
      revision += 1;
      host.setSnapshot(withMcp({ availability, servers: [stdioServer(working)] }, String(revision)));
      await act(async () => host.emit("orvane:workbench-changed", { revision: String(revision) }));
      await settle();
      expect($("[data-mcp-state]")!.getAttribute("data-mcp-state")).toBe(availability);
      expect($("[data-mcp-state]")!.textContent).toBe("");
      expect(pageText()).not.toMatch(kRawCode);
    }
  });

  it("words a sign-in in progress and the protocol and client choices of the forms", async () => {
    const host = new FakeHost(withMcp({ authorizationOperation: { kind: "awaiting_browser", serverId: "srv-2", operationId: "op-1" } }));
    await mount(host, "mcp");
    expect($("[data-server-id='srv-2'] [data-authorization-phase]")!.textContent).toBe("Signing in: Waiting for the browser");
    await click("[data-server-id='srv-2'] [data-action='mcp.edit']");
    expect(pageText()).not.toMatch(kRawCode);
  });
});

describe("after a call", () => {
  it("pulls the snapshot once a call is taken, and not after a refusal", async () => {
    const host = new FakeHost(withMcp());
    host.handlers.set("orvane.mcp.approveConnection", saved);
    host.handlers.set("orvane.mcp.removeServer", () => ({ outcome: "stale_generation", desiredGeneration: "9" }));
    await mount(host, "mcp");
    const pulls = host.count("orvane.workbench.snapshot");
    await click("[data-server-id='srv-1'] [data-action='mcp.approve']");
    expect(host.count("orvane.workbench.snapshot")).toBe(pulls + 1);
    await click("[data-server-id='srv-1'] [data-action='mcp.remove']");
    expect(host.count("orvane.workbench.snapshot")).toBe(pulls + 1);
  });
});

describe("the allowed tools after one change", () => {
  const s = { tools: [{ name: "a", desiredAllowed: true }, { name: "b", desiredAllowed: false }, { name: "c", desiredAllowed: true }] } as unknown as McpServer;
  it.each([
    ["b", true, ["a", "b", "c"]],
    ["a", false, ["c"]],
    ["c", false, ["a"]],
    ["z", true, ["a", "c", "z"]],
  ] as const)("%s -> %s", (name, allowed, out) => expect(toggledTools(s, name, allowed)).toEqual(out));
});
