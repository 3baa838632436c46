// A permission request and the tool rows in words: the command as code with its description as
// text, a file tool's path relative to the workspace with the change it would make, a denied
// request said as such, tool paths relative to the workspace with the full path in the tooltip,
// and no restore note when a restore brought nothing back.
import { describe, expect, it } from "vitest";
import { relativePath, requestArgsView } from "../logic/approvalArgs";
import { FakeHost, run, snapshot, task } from "../test/fakeHost";
import { $, $$, click, mount } from "../test/pageHarness";
import { freezeReadSnapshots } from "../snapshot/frozen";

// Page code never writes into a snapshot: the reader shares its task objects between snapshots.
freezeReadSnapshots();

function pending(tool: string, args: object | string) {
  return {
    requestId: "11", runId: "2", order: "1", redacted: false, kind: "permission", toolNamespace: "builtin", tool, toolBinding: tool,
    args: typeof args === "string" ? args : JSON.stringify(args), availableChoices: ["deny_once", "allow_once"], policyGeneration: "1", canonicalArgumentsDigest: "d",
    candidate: { ruleId: "r", scope: "session", target: "/work/ws1/src/util.py" },
  };
}

function waiting(p: object) {
  return snapshot({ tasks: [task("1", { currentRunId: "2", currentRunPhase: "waiting_ui", runs: [run("2", { phase: "waiting_ui", terminal: null })], pendingUi: p })] });
}

function toolRow(over: object) {
  return {
    id: "t1", order: "1", name: "Read", bash: null, presentation: { kind: "read", target: "/work/ws1/src/util.py" }, errorDetail: null, input: "{}", progress: "",
    content: "", state: "completed", isError: false, elapsedMs: "1", inputTruncated: false, progressTruncated: false, contentTruncated: false, redacted: false, fileRefs: [],
    ...over,
  };
}

describe("a request's arguments", () => {
  it("are read by what they are, not shown as JSON", () => {
    expect([relativePath("/w/a/b.py", "/w/a"), relativePath("/w/a/b.py", "/w/a/"), relativePath("/w/ab/c", "/w/a"), relativePath("/w/a", "/w/a"), relativePath("b.py", "/w/a"), relativePath("/x", null)]).toEqual(["b.py", "b.py", "/w/ab/c", ".", "b.py", "/x"]);
    const bash = requestArgsView(JSON.stringify({ command: "python3 run_missing_tests.py", description: "Run a test file", timeout: 5000 }), "/w");
    expect([bash.command, bash.description, bash.fields, bash.text]).toEqual(["python3 run_missing_tests.py", "Run a test file", [{ name: "timeout", value: "5000" }], null]);
    const edit = requestArgsView(JSON.stringify({ file_path: "/w/util.py", old_string: "a\nb", new_string: "c" }), "/w");
    expect(edit.path).toEqual({ shown: "util.py", full: "/w/util.py" });
    expect(edit.diff.map((l) => `${l.kind}:${l.text}`)).toEqual(["del:-a", "del:-b", "add:+c"]);
    expect(edit.fields).toEqual([]);
    const write = requestArgsView(JSON.stringify({ file_path: "/w/new.py", content: "x = 1\n" }), "/w");
    expect(write.diff.map((l) => l.text)).toEqual(["+x = 1"]);
    const multi = requestArgsView(JSON.stringify({ file_path: "/w/m.py", edits: [{ old_string: "a", new_string: "b" }, { old_string: "c", new_string: "d" }] }), "/w");
    expect(multi.diff.map((l) => l.text)).toEqual(["-a", "+b", "@@", "-c", "+d"]);
    expect(requestArgsView("not json", "/w").text).toBe("not json");
    expect(requestArgsView("{}", "/w").text).toBeNull();
  });

  it("draw the command as code and its description as text on the card", async () => {
    await mount(new FakeHost(waiting(pending("Bash", { command: "python3 run_missing_tests.py", description: "Run a test file" }))));
    await click("[data-task-id='1'] .task-open");
    expect($(".approval-command")?.textContent).toBe("python3 run_missing_tests.py");
    expect($(".approval-description")?.textContent).toBe("Run a test file");
    expect($(".approval")?.textContent).not.toContain("{");
    expect($(".approval .note")?.textContent).toBe("for src/util.py");
    expect($(".approval .note")?.getAttribute("title")).toBe("/work/ws1/src/util.py");
  });

  it("draw a file tool's path relative to the workspace and its change as a diff", async () => {
    await mount(new FakeHost(waiting(pending("Edit", { file_path: "/work/ws1/util.py", old_string: "x = 1", new_string: "x = 2" }))));
    await click("[data-task-id='1'] .task-open");
    expect($(".approval-path code")?.textContent).toBe("util.py");
    expect($(".approval-path code")?.getAttribute("title")).toBe("/work/ws1/util.py");
    expect($$(".approval-diff [data-diff-line]").map((l) => `${l.getAttribute("data-diff-line")}${l.textContent}`)).toEqual(["del-x = 1\n", "add+x = 2\n"]);
  });
});

describe("a request for a path that is a symbolic link", () => {
  it("names the link and its target, and says when the target is outside the workspace", async () => {
    const outside = { ...pending("Read", { file_path: "/work/ws1/notes-link" }), linkTarget: { target: "/home/u/.ssh/id_ed25519", outsideWorkspace: true } };
    await mount(new FakeHost(waiting(outside)));
    await click("[data-task-id='1'] .task-open");
    expect($(".approval-link code")?.textContent).toBe("notes-link → /home/u/.ssh/id_ed25519");
    expect($(".approval-link code")?.getAttribute("title")).toBe("/home/u/.ssh/id_ed25519");
    expect($(".approval-link")?.getAttribute("data-link-outside")).toBe("true");
    expect($(".approval-link")?.textContent).toContain("This link leads outside the workspace.");
  });

  it("shows an inside target relative to the workspace, and no line for a path that is no link", async () => {
    const inside = { ...pending("Edit", { file_path: "/work/ws1/cur", old_string: "a", new_string: "b" }), linkTarget: { target: "/work/ws1/src/v2.py", outsideWorkspace: false } };
    const host = new FakeHost(waiting(inside));
    await mount(host);
    await click("[data-task-id='1'] .task-open");
    expect($(".approval-link code")?.textContent).toBe("cur → src/v2.py");
    expect($(".approval-link")?.textContent).toContain("This link leads to a file in the workspace.");
    expect($(".approval-link")?.textContent).not.toContain("outside");
  });

  it("shows no link line for a request without a link", async () => {
    await mount(new FakeHost(waiting({ ...pending("Read", { file_path: "/work/ws1/a.txt" }), linkTarget: null })));
    await click("[data-task-id='1'] .task-open");
    expect($(".approval-path code")?.textContent).toBe("a.txt");
    expect($(".approval-link")).toBeNull();
  });
});

describe("tool rows", () => {
  it("name paths relative to the workspace, the full path in the tooltip, and a denied request in words", async () => {
    const tools = [toolRow({}), toolRow({ id: "t2", order: "2", name: "Write", presentation: { kind: "write", target: "/work/ws1/a.py" }, state: "failed", isError: true, errorDetail: "user declined 'Write' via prompt" })];
    await mount(new FakeHost(snapshot({ tasks: [task("1", { runs: [run("2", { tools })] })] })));
    await click("[data-task-id='1'] .task-open");
    const summaries = $$(".tool .tool-summary");
    expect(summaries.map((s) => s.textContent)).toEqual(["src/util.py", "a.py"]);
    expect(summaries[0]!.getAttribute("title")).toBe("/work/ws1/src/util.py");
    expect($(".tool-error")?.textContent).toBe("You denied this.");
    expect($(".tool-error")?.getAttribute("title")).toBe("user declined 'Write' via prompt");
  });

  it("read the engine's error objects as sentences and keep a plain error as it is", async () => {
    const mcp = (code: string, phase = "transport", rpc: number | null = null) => JSON.stringify({ code, phase, rpc_code: rpc });
    const envelope = (code: string, detail: string) => JSON.stringify({ error: { code, category: "user_error", detail, recoverable: true } });
    // Each row: the error text, what the row shows, the tool's name (an MCP tool's by default).
    const cases: Array<[string, string, string?]> = [
      [mcp("auth_error"), "The server refused the sign-in: sign in to it again from the MCP page."],
      [mcp("timeout"), "The MCP server took too long to answer."],
      [mcp("network_error"), "The MCP server could not be reached: check its address and the network."],
      [mcp("instance_unavailable"), "The MCP server is not connected now: check it on the MCP page."],
      [mcp("method_not_found", "tools_call", -32601), "The MCP server does not offer this call (while calling the tool). The server's error code: -32601."],
      [mcp("invalid_field", "tools_call"), "The MCP server's answer has a part that is not valid (while calling the tool)."],
      [mcp("some_new_code", "some_phase"), "The MCP tool call failed."],
      ["invalid_json", "The MCP server's answer was not valid JSON."],
      [JSON.stringify({ jsonrpc: "2.0", id: 4, error: { code: -32000, message: "quota exceeded" } }), "The MCP server answered with an error (error code -32000): quota exceeded"],
      [envelope("unknown_tool", ""), "There is no tool of that name."],
      [envelope("other", ""), "The tool failed."],
      [envelope("other", mcp("child_exit")), "The MCP server's program ended before it answered."],
      [envelope("file_not_found", "Read failed with FileNotFound: /w/a.txt"), "Read failed with FileNotFound: /w/a.txt"],
      ["tool 'mcp__mcp_d8e63f8a33ca2692__6f7eb472dc37bebe' is not offered in this Session", "This tool is not offered in this task's session."],
      [envelope("permission_denied", "the arguments of 'mcp__s__x' are 2000000 bytes, over the 1 MiB (1048576 bytes) one tool call may carry"), "The call's arguments are larger than a tool call may carry."],
      ["the arguments of 'Write' are not one JSON object", "The call's arguments are not valid."],
      ["the arguments of 'Write' nest deeper than 64 levels or hold more than 100000 values", "The call's arguments are nested too deeply or hold too many values."],
      ["permission denied: /etc/shadow", "permission denied: /etc/shadow"],
      ['{"answer": 42}', '{"answer": 42}'],
      // A tool that is not an MCP server's: an error text shaped like an MCP call's is its own.
      [mcp("auth_error"), mcp("auth_error"), "WebFetch"],
      ["timeout", "timeout", "Bash"],
      [JSON.stringify({ jsonrpc: "2.0", id: 4, error: { code: -32000, message: "quota exceeded" } }), JSON.stringify({ jsonrpc: "2.0", id: 4, error: { code: -32000, message: "quota exceeded" } }), "WebFetch"],
      [JSON.stringify({ error: { code: -32602, message: "bad params" } }), JSON.stringify({ error: { code: -32602, message: "bad params" } }), "Read"],
      [JSON.stringify({ error: { code: "forbidden", message: "quota exceeded" } }), JSON.stringify({ error: { code: "forbidden", message: "quota exceeded" } }), "WebFetch"],
      [envelope("other", mcp("child_exit")), mcp("child_exit"), "Read"],
      // The engine's envelope and refusals read the same for every tool.
      [envelope("stale_file", ""), "The file changed since it was read.", "Edit"],
      [envelope("other", "user declined 'Write' via prompt"), "You denied this.", "Write"],
      ["the arguments of 'Write' are not one JSON object", "The call's arguments are not valid.", "Write"],
    ];
    const tools = cases.map(([text, , name], i) => toolRow({ id: `t${i}`, order: String(i + 1), name: name ?? "mcp__srv__x", state: "failed", isError: true, errorDetail: text, content: text }));
    await mount(new FakeHost(snapshot({ tasks: [task("1", { runs: [run("2", { tools })] })] })));
    await click("[data-task-id='1'] .task-open");
    const errors = $$(".tool .tool-error");
    expect(errors.map((e) => e.textContent)).toEqual(cases.map(([, shown]) => shown));
    // The engine's text stays in the tooltip.
    expect(errors[0]!.getAttribute("title")).toBe(mcp("auth_error"));
    // An opened row's content reads the same way, an MCP tool's and another's.
    await click(".tool[data-tool-state='failed'] .tool-head");
    expect($(".tool-body .content")?.textContent).toBe(cases[0]![1]);
    await click(".tool[data-tool-name='WebFetch'] .tool-head");
    expect($(".tool[data-tool-name='WebFetch'] .tool-body .content")?.textContent).toBe(mcp("auth_error"));
  });

  it("say in a sentence why a file's preview shows nothing, and show a ready one's content", async () => {
    const states: Array<[string, string]> = [
      ["missing", "The file is no longer there."],
      ["restricted", "This file is not shown here."],
      ["unsupported", "This kind of file cannot be previewed."],
      ["changing", "The file is changing; preview it again in a moment."],
      ["error", "The file could not be read."],
      ["ready", "print(1)"],
    ];
    const host = new FakeHost(snapshot({ tasks: [task("1", { runs: [run("2", { tools: [toolRow({ fileRefs: [{ id: "f1", title: "util.py", displayPath: "src/util.py" }] })] })] })] }));
    let state = "";
    host.handlers.set("orvane.files.preview", () => ({ state, content: state === "ready" ? "print(1)" : "", truncated: false }));
    await mount(host);
    await click("[data-task-id='1'] .task-open");
    await click(".tool .tool-head");
    for (const [s, shown] of states) {
      state = s;
      await click(".file-ref [data-action='preview']");
      expect($(".tool-body .preview")?.textContent, s).toBe(shown);
    }
  });

  it("show no restore note when a restore brought nothing back", async () => {
    const restored = (r: string, i: string) => snapshot({ tasks: [task("1", { runs: [run("1")], restorePermission: { restoredRules: r, invalidatedRules: i } })] });
    await mount(new FakeHost(restored("0", "0")));
    await click("[data-task-id='1'] .task-open");
    expect($("[data-restore-permission]")).toBeNull();
  });
});

describe("the new-task model select", () => {
  it("names the default model by its display name, not its id", async () => {
    const models = {
      availability: "ready", persistenceHealth: "ready", providers: [], defaultSelection: { sourceId: "provider-7", modelId: "nc-coder-1" }, selectionRevision: "4",
      customProviders: [{ id: "cp1", displayName: "Local", protocol: "p", state: "ready", credentialStatus: "set", enabled: true, providerRevision: "1", sourceGeneration: "1", catalogGeneration: "1",
        models: [{ id: "nc-coder-1", displayName: "Coder One", ready: true }] }],
    };
    const s = snapshot({ models });
    s.newTaskAdmission = { ...s.newTaskAdmission, activeModelRef: { sourceId: "provider-7", modelId: "nc-coder-1" } };
    await mount(new FakeHost(s));
    expect($("[data-picker=new-task-model] option[value='']")?.textContent).toBe("Default (Coder One (Local))");
  });
});

describe("a streaming block", () => {
  it("is drawn as Markdown while it grows, not as its raw text", async () => {
    const provisional = "Here is **the plan**:\n\n| step | what |\n|---|---|\n| 1 | build |\n";
    const out = { commentary: [], response: "", responseKind: null, provisional, redacted: false, provisionalRedacted: false };
    await mount(new FakeHost(snapshot({ tasks: [task("1", { currentRunId: "1", currentRunPhase: "running", runs: [run("1", { phase: "running", terminal: null, output: out })] })] })));
    await click("[data-task-id='1'] .task-open");
    expect($("[data-item=provisional] strong")?.textContent).toBe("the plan");
    expect($("[data-item=provisional] table td")?.textContent).toBe("1");
    expect($("[data-item=provisional]")?.textContent).not.toContain("**");
  });
});
