// The conversation as a user reads it: a turn's text and tool calls in the order they came, the
// view following the end of a streaming Run unless the user scrolled up, one draft per task,
// and the first-start hint on an empty state root.
import { act } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import { forgetObservedRuns, turnItems } from "../logic/conversation";
import type { RunView } from "../snapshot/types";
import { FakeHost, run, snapshot, task, workspace } from "../test/fakeHost";
import { $, $$, click, mount, remount, settle, typePrompt } from "../test/pageHarness";
import { freezeReadSnapshots } from "../snapshot/frozen";

// Page code never writes into a snapshot: the reader shares its task objects between snapshots.
freezeReadSnapshots();

function tool(id: string, order: string, name: string) {
  return {
    id, order, name, bash: null, presentation: { kind: "write", target: `${id}.py` }, errorDetail: null, input: "{}", progress: "",
    content: "", state: "completed", isError: false, elapsedMs: "1", inputTruncated: false, progressTruncated: false,
    contentTruncated: false, redacted: false, fileRefs: [],
  };
}

function output(commentary: string[], response = "", provisional = "") {
  return { commentary, response, responseKind: response ? "final" : null, provisional, redacted: false, provisionalRedacted: false };
}

const items = (r: unknown, taskId = "1") =>
  turnItems(r as RunView, taskId).map((i) => (i.kind === "commentary" ? `c:${i.text}` : `t:${i.tool.name}`));


const promptText = () => ($("textarea[data-input=prompt]") as HTMLTextAreaElement).value;

async function show(host: FakeHost, s: object) {
  host.setSnapshot(s);
  await act(async () => host.emit("orvane:workbench-changed", { revision: (s as { revision: string }).revision }));
  await settle();
}

beforeEach(() => forgetObservedRuns());

describe("the order of a turn", () => {
  it("places each commentary piece before the tool calls that followed it (a Run the page did not watch)", () => {
    const cases: Array<{ commentary: string[]; tools: Array<[string, string]>; want: string[] }> = [
      { commentary: ["I'll write it.", "Written. Now I'll run it."], tools: [["w", "Write"], ["b", "Bash"]],
        want: ["c:I'll write it.", "t:Write", "c:Written. Now I'll run it.", "t:Bash"] },
      { commentary: [], tools: [["w", "Write"]], want: ["t:Write"] },
      { commentary: ["Reading both."], tools: [["a", "Read"], ["b", "Grep"]], want: ["c:Reading both.", "t:Read", "t:Grep"] },
      { commentary: ["only text"], tools: [], want: ["c:only text"] },
    ];
    for (const k of cases) {
      const r = run("1", { output: output(k.commentary, "done"), tools: k.tools.map(([id, name], i) => tool(id, String(i + 1), name)) });
      expect(items(r)).toEqual(k.want);
    }
  });

  it("places each piece where the Run says it stood among the calls, also for a Run it did not watch", () => {
    // Calls as [id, name, order]; a piece comes before every call of its order or later.
    const cases: Array<{ commentary: string[]; orders: string[]; tools: Array<[string, string, string]>; want: string[] }> = [
      // Two calls in one model turn: the second text follows both.
      { commentary: ["Writing two files.", "Now I'll run it."], orders: ["1", "3"],
        tools: [["a", "Write", "1"], ["b", "Edit", "2"], ["c", "Bash", "3"]],
        want: ["c:Writing two files.", "t:Write", "t:Edit", "c:Now I'll run it.", "t:Bash"] },
      // A turn that starts with a call and writes its text after the call.
      { commentary: ["Read it; now the rest."], orders: ["2"], tools: [["a", "Read", "1"], ["b", "Grep", "2"]],
        want: ["t:Read", "c:Read it; now the rest.", "t:Grep"] },
      // Text after the last call, and orders compared as numbers (10 after 9).
      { commentary: ["first", "second"], orders: ["1", "10"], tools: [["a", "Read", "1"], ["b", "Grep", "9"]],
        want: ["c:first", "t:Read", "t:Grep", "c:second"] },
      // Places that do not match the pieces are not used: the guess, as for a Run stored before.
      { commentary: ["I'll write it.", "Written. Now I'll run it."], orders: ["1"], tools: [["w", "Write", "1"], ["b", "Bash", "2"]],
        want: ["c:I'll write it.", "t:Write", "c:Written. Now I'll run it.", "t:Bash"] },
    ];
    for (const k of cases) {
      const r = run("1", { output: { ...output(k.commentary, "done"), commentaryOrders: k.orders },
        tools: k.tools.map(([id, name, order]) => tool(id, order, name)) });
      expect(items(r)).toEqual(k.want);
    }
  });

  it("follows what it saw while the Run streamed, and draws the turn in that order", async () => {
    const live = (commentary: string[], tools: ReturnType<typeof tool>[], provisional: string, rev: string) =>
      snapshot({ revision: rev, tasks: [task("1", { currentRunId: "1", currentRunPhase: "running",
        runs: [run("1", { phase: "running", terminal: null, output: output(commentary, "", provisional), tools })] })] });
    const host = new FakeHost(live([], [], "", "1"));
    await mount(host);
    await click("[data-task-id='1'] .task-open");
    // Two calls in the first turn, after its text; the second turn's text, then one call.
    await show(host, live([], [], "Writing two files.", "2"));
    await show(host, live(["Writing two files."], [tool("a", "1", "Write"), tool("b", "2", "Edit")], "", "3"));
    await show(host, live(["Writing two files.", "Now I'll run it."], [tool("a", "1", "Write"), tool("b", "2", "Edit"), tool("c", "3", "Bash")], "", "4"));
    const done = snapshot({ revision: "5", tasks: [task("1", { runs: [run("1", {
      output: output(["Writing two files.", "Now I'll run it."], "All done."),
      tools: [tool("a", "1", "Write"), tool("b", "2", "Edit"), tool("c", "3", "Bash")] })] })] });
    await show(host, done);
    const drawn = $$("[data-run-id='1'] [data-item=commentary], [data-run-id='1'] [data-tool-name]").map((e) =>
      e.hasAttribute("data-tool-name") ? `t:${e.getAttribute("data-tool-name")}` : `c:${e.textContent?.trim()}`);
    expect(drawn).toEqual(["c:Writing two files.", "t:Write", "t:Edit", "c:Now I'll run it.", "t:Bash"]);
  });
});

describe("an MCP tool's row", () => {
  it("names the tool and its server, the model-facing name kept in the tooltip", async () => {
    const hashed = "mcp__everything__ed0220f2fea72d917ac16a1e81238964";
    const mcp = { ...tool("m", "1", hashed), presentation: null, mcpTool: { server: "Everything", tool: "echo" } };
    const unknown = { ...tool("u", "2", "mcp__gone__00112233445566778899aabbccddeeff"), presentation: null, mcpTool: null };
    const host = new FakeHost(snapshot({ revision: "1", tasks: [task("1", { runs: [run("1", { output: output([], "done"), tools: [mcp, unknown, tool("w", "3", "Write")] })] })] }));
    await mount(host);
    await click("[data-task-id='1'] .task-open");
    const name = (id: string) => $(`[data-run-id='1'] [data-tool-name='${id}'] .tool-name`);
    expect(name(hashed)?.textContent).toBe("echo (Everything)");
    expect(name(hashed)?.getAttribute("title")).toBe(hashed);
    // A name no server gives any more, and a built-in tool, read as they stand.
    expect(name("mcp__gone__00112233445566778899aabbccddeeff")?.textContent).toBe("mcp__gone__00112233445566778899aabbccddeeff");
    expect(name("Write")?.textContent).toBe("Write");
  });
});

describe("a compaction's row", () => {
  it("says how each compaction ended, one that went ahead without a summary in words of its own", async () => {
    const compact = (operationId: string, phase: string, cause: string | null) =>
      ({ operationId, afterRunId: "1", conversationCoverage: "included", phase, cause, beforeContextTokens: "9000", afterContextTokens: "3000", usage: {} });
    const cases: Array<[string, string | null, string]> = [
      ["compacted", null, "Context compaction: compacted · 9000 → 3000 tokens"],
      ["degraded", null, "Context compaction: done without a summary (the model no longer sees the oldest turns)"],
      ["no_change", null, "Context compaction: nothing to change"],
      ["aborted", "user_cancel", "Context compaction: aborted (You stopped it.)"],
      ["failed", "resource_limit", "Context compaction: failed (A resource limit was reached.)"],
    ];
    const compacts = cases.map(([phase, cause], i) => compact(String(i + 1), phase, cause));
    const host = new FakeHost(snapshot({ revision: "1", tasks: [task("1", { runs: [run("1", { output: output([], "done") })], compacts })] }));
    await mount(host);
    await click("[data-task-id='1'] .task-open");
    cases.forEach(([phase, , want], i) => {
      const row = $(`[data-compaction='${i + 1}']`);
      expect(row?.getAttribute("data-phase")).toBe(phase);
      expect(row?.textContent).toBe(want);
    });
  });
});

describe("following the end", () => {
  // The simulated DOM lays nothing out: the conversation's sizes are set by hand.
  function sizes(el: HTMLElement, scrollHeight: number, clientHeight = 300) {
    Object.defineProperty(el, "scrollHeight", { configurable: true, get: () => scrollHeight });
    Object.defineProperty(el, "clientHeight", { configurable: true, get: () => clientHeight });
  }
  const streaming = (text: string, rev: string) =>
    snapshot({ revision: rev, tasks: [task("1", { currentRunId: "1", currentRunPhase: "running",
      runs: [run("1", { phase: "running", terminal: null, output: output([], "", text) })] })] });

  it("keeps the end in view while a Run streams, stops when the user scrolls up, and offers the jump back", async () => {
    const host = new FakeHost(streaming("one", "1"));
    await mount(host);
    await click("[data-task-id='1'] .task-open");
    const view = $("section.conversation")!;
    sizes(view, 1000);
    await show(host, streaming("one two", "2"));
    expect(view.scrollTop).toBe(1000);
    expect($("[data-action=jump-latest]")).toBeNull();
    // The user scrolls up: the view stays where they put it as the text grows.
    await act(async () => {
      view.scrollTop = 200;
      view.dispatchEvent(new Event("scroll"));
    });
    sizes(view, 1400);
    await show(host, streaming("one two three", "3"));
    expect(view.scrollTop).toBe(200);
    expect($("[data-action=jump-latest]")?.textContent).toContain("Jump to the latest");
    await click("[data-action=jump-latest]");
    expect(view.scrollTop).toBe(1400);
    expect($("[data-action=jump-latest]")).toBeNull();
    sizes(view, 1600);
    await show(host, streaming("one two three four", "4"));
    expect(view.scrollTop).toBe(1600);
  });

  it("draws a live answer that grows by paragraphs, lists and code as a page opened on it draws it", async () => {
    const live = (rev: string, response: string, provisional: string, done = false) => {
      const r = done
        ? run("1", { output: { ...output([], response), responseKind: "final" } })
        : run("1", { phase: "running", terminal: null, output: { ...output([], response, provisional), responseKind: "partial" } });
      return snapshot({ revision: rev, tasks: [task("1", { runs: [r], ...(done ? {} : { currentRunId: "1", currentRunPhase: "running" }) })] });
    };
    // [answer so far, the block still streaming]
    const steps: Array<[string, string, boolean?]> = [
      ["First **paragraph**.", "Still"],
      ["First **paragraph**.\n\nSecond one", "Still *coming*"],
      ["First **paragraph**.\n\nSecond one, longer.\n\n- a list\n- of two", "Still *coming*.\n\nAnd more"],
      ["First **paragraph**.\n\nSecond one, longer.\n\n- a list\n- of two\n\n- loose now\n\nThen text.\n\n```\ncode\n\nin a fence", ""],
      // An earlier paragraph changes (the answer is not only ever longer), and a fence closes.
      ["First paragraph, *changed*.\n\nSecond one, longer.\n\n- a list\n- of two\n\n- loose now\n\nThen text.\n\n```\ncode\n\nin a fence\n```\n\nThe end.", ""],
      ["Shorter at the end.\n\nSecond one", ""],
      ["Shorter at the end.\n\nSecond one, finished.", "", true],
    ];
    const drawn = () => `${$(".conversation .run .assistant")?.innerHTML}|${$(".conversation .run .provisional")?.innerHTML}`;
    const host = new FakeHost(live("1", "", ""));
    let c = await mount(host);
    await act(async () => c.selectTask("1"));
    await settle();
    let rev = 1;
    for (const [response, provisional, done] of steps) {
      const s = live(String(++rev), response, provisional, done);
      await show(host, s);
      const kept = drawn();
      expect(kept, response).toContain(response.includes("\n\n") ? "<p>Second one" : "<p>First");
      localStorage.clear();
      c = await remount(host);
      await act(async () => c.selectTask("1"));
      await settle();
      expect(kept, response).toBe(drawn());
    }
  });

  it("opens a long conversation with its last Runs only and draws earlier ones on request", async () => {
    const runs = Array.from({ length: 100 }, (_, i) => run(String(i + 1)));
    const host = new FakeHost(snapshot({ tasks: [task("1", { runs })] }));
    await mount(host);
    await click("[data-task-id='1'] .task-open");
    expect($$(".run").length).toBe(40);
    expect($$(".run").at(-1)?.getAttribute("data-run-id")).toBe("100");
    await click("[data-action=show-earlier]");
    expect($$(".run").length).toBe(80);
    await click("[data-action=show-earlier]");
    expect($$(".run").length).toBe(100);
    expect($("[data-action=show-earlier]")).toBeNull();
  });
});

describe("drafts", () => {
  it("keeps one draft per task and one for a new task: switching never carries text over", async () => {
    const host = new FakeHost(snapshot({ tasks: [task("1", { runs: [run("1")] }), task("2", { runs: [run("2")] })] }));
    await mount(host);
    await typePrompt("for the new task");
    await click("[data-task-id='1'] .task-open");
    expect(promptText()).toBe("");
    await typePrompt("for task one");
    await click("[data-task-id='2'] .task-open");
    expect(promptText()).toBe("");
    await typePrompt("for task two");
    await click("[data-task-id='1'] .task-open");
    expect(promptText()).toBe("for task one");
    await click("[data-action=new-task]");
    expect(promptText()).toBe("for the new task");
    await click("[data-task-id='2'] .task-open");
    expect(promptText()).toBe("for task two");
  });

  it("empties only the sent task's draft", async () => {
    const host = new FakeHost(snapshot({ tasks: [task("1", { runs: [run("1")] }), task("2", { runs: [run("2")] })] }));
    host.handlers.set("orvane.tasks.run", () => ({ accepted: true, taskId: "1", runId: "2", reason: null }));
    await mount(host);
    await click("[data-task-id='2'] .task-open");
    await typePrompt("kept");
    await click("[data-task-id='1'] .task-open");
    await typePrompt("sent");
    await click("[data-action=send]");
    expect(promptText()).toBe("");
    await click("[data-task-id='2'] .task-open");
    expect(promptText()).toBe("kept");
  });
});

describe("first start", () => {
  it("says to add a model, and its button opens Settings on the models page", async () => {
    const host = new FakeHost(snapshot({ tasks: [],
      newTaskAdmission: { available: false, reason: "none", activeModelRef: null, activeGeneration: "0", activeSelectionRevision: "0", state: "unavailable" } }));
    await mount(host);
    expect($("[data-hint=first-start]")?.textContent).toContain("Add a model in Settings to start");
    await click("[data-action='first-start.models']");
    expect($("[data-settings-page=models]")).not.toBeNull();
  });

  it("shows no hint once a model is set up", async () => {
    await mount(new FakeHost(snapshot()));
    expect($("[data-hint=first-start]")).toBeNull();
  });
});

describe("words, not codes", () => {
  it("says a failed Run's outcome and cause in words, keeping the words in attributes", async () => {
    const failed = run("1", { phase: "failed", terminal: { outcome: "failed", cause: "provider_failure", diagnosticDisposition: "absent" } });
    await mount(new FakeHost(snapshot({ tasks: [task("1", { runs: [failed] })] })));
    await click("[data-task-id='1'] .task-open");
    const outcome = $(".run .outcome")!;
    expect(outcome.textContent).toBe("Failed: The model provider failed.");
    expect(outcome.getAttribute("data-outcome")).toBe("failed");
    expect(outcome.getAttribute("data-cause")).toBe("provider_failure");
    expect(outcome.getAttribute("title")).toContain("provider_failure");
  });

  it("marks the part of an answer that a failed Run kept as cut, and no whole answer", async () => {
    const cut = run("1", { phase: "failed", output: { ...output([], "The first half"), responseKind: "partial" },
      terminal: { outcome: "failed", cause: "provider_failure", diagnosticDisposition: "shown", diagnostic: "The provider's answer was cut off" } });
    const whole = run("2", { output: output([], "A whole answer") });
    const stopped = run("3", { phase: "cancelled", output: { ...output([], "Stopped by the user"), responseKind: "partial" },
      terminal: { outcome: "cancelled", cause: null, diagnosticDisposition: "absent" } });
    await mount(new FakeHost(snapshot({ tasks: [task("1", { runs: [cut, whole, stopped] })] })));
    await click("[data-task-id='1'] .task-open");
    const marks = $$(".run .assistant .cut-mark");
    expect(marks.length).toBe(1);
    expect(marks[0]!.closest(".run")!.getAttribute("data-run-id")).toBe("1");
    expect(marks[0]!.textContent).toContain("cut off");
    expect($(".run[data-run-id='1'] .assistant")!.textContent).toContain("The first half");
  });

  it("shows no reason the user did not cause: nothing beside the composer while a Run streams", async () => {
    const host = new FakeHost(snapshot({ capabilities: { taskHistoryPersistence: true, taskHistoryPersistenceHealth: "ready", taskHistoryRecoveryAvailable: false, attachments: { enabled: true } },
      tasks: [task("1", { currentRunId: "1", currentRunPhase: "running", runs: [run("1", { phase: "running", terminal: null })] })] }));
    await mount(host);
    await click("[data-task-id='1'] .task-open");
    expect($("[data-action=send]")?.textContent).toBe("Queue");
    expect($(".composer")?.textContent).not.toContain("unsupported");
    expect($("[data-unavailable-for]")).toBeNull();
  });

  it("says how to send", async () => {
    await mount(new FakeHost(snapshot()));
    expect($("[data-hint=send]")?.textContent).toContain("Ctrl+Enter to send");
  });
});

describe("approval modes", () => {
  it("labels each mode by what it does, describes it in one line, and sends the same mode words", async () => {
    const host = new FakeHost(snapshot({ tasks: [task("1", { runs: [run("1")] })] }));
    host.handlers.set("orvane.tasks.setApprovalMode", () => ({ accepted: true }));
    await mount(host);
    const options = (sel: string) => [...($(sel) as HTMLSelectElement).options].map((o) => [o.value, o.textContent, o.title]);
    for (const sel of ["[data-picker=new-task-approval-mode]"]) {
      const got = options(sel);
      expect(got.map(([v, l]) => [v, l])).toEqual([
        ["manual", "Ask before commands (edits in the workspace run)"],
        ["auto_review", "Automatic review"],
        ["full_access", "Full access"],
      ]);
      for (const [, , title] of got) expect(title).toMatch(/^[A-Z].{20,}\.$/);
    }
    expect($("[data-mode-description=manual]")?.textContent).toContain("edits to files in the workspace run without asking");
    await click("[data-task-id='1'] .task-open");
    const select = $("[data-picker=approval-mode]") as HTMLSelectElement;
    expect([...select.options].map((o) => o.textContent)).toContain("Ask before commands (edits in the workspace run)");
    await act(async () => {
      select.value = "full_access";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await settle();
    expect((host.calls.find((c) => c.command === "orvane.tasks.setApprovalMode")?.payload as { targetMode: string }).targetMode).toBe("full_access");
  });
});

describe("diffs and code", () => {
  const change = (kind: string, id = "fc1") => ({ id, order: "3", kind, status: "applied", displayPath: "hello.py", fromDisplayPath: null,
    beforeBytes: "0", afterBytes: "20", diffAvailable: true, diffComplete: true, redacted: false });

  it("heads a new file's diff with /dev/null, a changed file's with its workspace path, and marks added and removed lines", async () => {
    const cases: Array<{ kind: string; native: string; head: [string, string] }> = [
      { kind: "created", native: "--- a//work/ws1/hello.py\n+++ b//work/ws1/hello.py\n@@ -1,0 +1,2 @@\n+print('hi')\n+print('there')\n", head: ["--- /dev/null", "+++ b/hello.py"] },
      { kind: "modified", native: "--- a//work/ws1/hello.py\n+++ b//work/ws1/hello.py\n@@ -1,2 +1,2 @@\n print('hi')\n-print('there')\n+print('you')\n", head: ["--- a/hello.py", "+++ b/hello.py"] },
      { kind: "deleted", native: "--- a//work/ws1/hello.py\n+++ b//work/ws1/hello.py\n@@ -1,1 +1,0 @@\n-print('hi')\n", head: ["--- a/hello.py", "+++ /dev/null"] },
    ];
    for (const k of cases) {
      const host = new FakeHost(snapshot({ tasks: [task("1", { runs: [run("1", { fileChanges: { observation: "complete", changes: [change(k.kind)] } })] })] }));
      host.handlers.set("orvane.files.diff", () => ({ status: "ready", content: k.native, complete: true }));
      await mount(host);
      await click("[data-task-id='1'] .task-open");
      await click("[data-file-change=fc1] [data-action=diff]");
      const lines = $$("[data-diff=fc1] [data-diff-line]").map((e) => [e.getAttribute("data-diff-line"), e.textContent?.replace(/\n$/, "")]);
      expect(lines.slice(0, 2), k.kind).toEqual([["file", k.head[0]], ["file", k.head[1]]]);
      const body = k.native.split("\n").slice(3).filter((l) => l !== "");
      expect(lines.slice(3).map(([kind]) => kind), k.kind).toEqual(body.map((l) => (l.startsWith("+") ? "add" : l.startsWith("-") ? "del" : "context")));
      expect($("[data-file-change=fc1] .kind")?.getAttribute("data-word")).toBe(k.kind);
    }
  });

  it("says in a sentence why a change's diff cannot be shown", async () => {
    const cases: Array<[string, string]> = [
      ["not_recorded", "The change's contents were not recorded."],
      ["capacity", "The change is too large to show."],
      ["missing", "The recorded contents of the change are no longer there."],
      ["corrupt", "The recorded contents of the change are damaged."],
    ];
    const host = new FakeHost(snapshot({ tasks: [task("1", { runs: [run("1", { fileChanges: { observation: "complete", changes: [change("modified")] } })] })] }));
    let reason = "";
    host.handlers.set("orvane.files.diff", () => ({ status: "unavailable", reason, content: "" }));
    await mount(host);
    await click("[data-task-id='1'] .task-open");
    for (const [r, shown] of cases) {
      reason = r;
      await click("[data-file-change=fc1] [data-action=diff]");
      expect($("[data-file-change=fc1] .note")?.textContent, r).toBe(shown);
      await click("[data-file-change=fc1] [data-action=diff]");
    }
  });

  it("shows a code block's language and copies its text", async () => {
    const copied: string[] = [];
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText: async (t: string) => void copied.push(t) } });
    const text = "Here:\n\n```python\nprint('hi')\n```\n\nand\n\n```\nplain\n```\n";
    await mount(new FakeHost(snapshot({ tasks: [task("1", { runs: [run("1", { output: output([], text) })] })] })));
    await click("[data-task-id='1'] .task-open");
    expect($$(".assistant .code-lang").map((e) => e.textContent)).toEqual(["python", "text"]);
    await click(".assistant [data-copy-code]");
    expect(copied).toEqual(["print('hi')\n"]);
    expect($(".assistant [data-copy-code]")?.textContent).toBe("Copied");
  });
});

describe("tasks across a restart and the window's close", () => {
  beforeEach(() => localStorage.clear());

  it("opens the task selected last when the page starts again", async () => {
    const s = snapshot({ workspaces: [workspace("1"), workspace("2")], tasks: [task("1", { runs: [run("1")] }), task("5", { workspaceId: "2", runs: [run("9")] })] });
    await mount(new FakeHost(s));
    await click("[data-workspace-id='2']");
    await click("[data-task-id='5'] .task-open");
    await remount(new FakeHost(s));
    expect($(".task.selected")?.getAttribute("data-task-id")).toBe("5");
    expect($("section.conversation")?.getAttribute("data-task-id")).toBe("5");
  });

  it("marks a completion that arrives in the open task seen at once, and explains the mark elsewhere", async () => {
    const host = new FakeHost(snapshot({ tasks: [task("1", { runs: [run("1")] }), task("2", { runs: [run("2")], unreadCompletionRunId: "2" })] }));
    host.handlers.set("orvane.tasks.markCompletionSeen", () => ({ accepted: true }));
    await mount(host);
    expect($("[data-task-id='2'] .unseen")?.getAttribute("title")).toBe("Finished since you last looked");
    await click("[data-task-id='1'] .task-open");
    await show(host, snapshot({ revision: "2", tasks: [task("1", { runs: [run("1")], unreadCompletionRunId: "1" }), task("2", { runs: [run("2")], unreadCompletionRunId: "2" })] }));
    expect(host.calls.filter((c) => c.command === "orvane.tasks.markCompletionSeen").map((c) => c.payload)).toEqual([{ taskId: "1", runId: "1" }]);
    expect($("[data-task-id='1'] .unseen")).toBeNull();
  });

  it("asks before closing the window while a Run is going", async () => {
    const host = new FakeHost(snapshot({ tasks: [task("1", { currentRunId: "1", currentRunPhase: "running", runs: [run("1", { phase: "running", terminal: null })] })] }));
    host.handlers.set("orvane.host.windowChrome.control", () => ({ accepted: true }));
    await mount(host);
    await click("[data-chrome=close]");
    expect(host.count("orvane.host.windowChrome.control")).toBe(0);
    expect($("[data-action=confirm-close]")).not.toBeNull();
    await click("[data-action=cancel-close]");
    expect($("[data-action=confirm-close]")).toBeNull();
    await click("[data-chrome=close]");
    await click("[data-action=confirm-close]");
    expect(host.calls.filter((c) => c.command === "orvane.host.windowChrome.control").map((c) => (c.payload as { action: string }).action)).toEqual(["close"]);
  });

  it("ends a title cut from the prompt with an ellipsis", async () => {
    const long = task("1", { title: "Create hello.py that prints a", runs: [run("1", { input: { kind: "text", text: "Create hello.py that prints a greeting" } })] });
    const whole = task("2", { title: "Fix it", runs: [run("2", { input: { kind: "text", text: "Fix it" } })] });
    await mount(new FakeHost(snapshot({ tasks: [long, whole] })));
    expect($("[data-task-id='1'] .title")?.textContent).toBe("Create hello.py that prints a…");
    expect($("[data-task-id='2'] .title")?.textContent).toBe("Fix it");
  });
});

describe("checkpoints", () => {
  it("shows the Run the checkpoint holds, and restores a detached task only after a confirmation saying what changes", async () => {
    const detached = task("1", {
      runs: [run("1"), run("2", { input: { kind: "text", text: "Add a test" } })],
      binding: { epoch: "6", availability: "unavailable", protocol: "anthropic_messages", model: "m", executionGeneration: "3", unavailableReason: "runtime_detached" },
    });
    const host = new FakeHost(snapshot({ tasks: [detached] }));
    host.handlers.set("orvane.tasks.restore", () => ({ accepted: true, taskId: "1", attemptId: "1", reason: null }));
    await mount(host);
    await click("[data-task-id='1'] .task-open");
    expect($("[data-checkpoint-run]")?.getAttribute("data-checkpoint-run")).toBe("2");
    expect($(".checkpoint-bar")?.textContent).toContain("restore it from its checkpoint");
    await click("[data-action=restore-checkpoint]");
    const confirm = $("[data-confirm=restore-checkpoint]")!.textContent!;
    for (const said of ["after Run 2", "Add a test", "files in the workspace are not changed", "permissions"]) expect(confirm).toContain(said);
    expect(host.count("orvane.tasks.restore")).toBe(0);
    await click("[data-action=cancel-restore]");
    expect(host.count("orvane.tasks.restore")).toBe(0);
    await click("[data-action=restore-checkpoint]");
    await click("[data-action=confirm-restore]");
    expect(host.calls.filter((c) => c.command === "orvane.tasks.restore").map((c) => c.payload)).toEqual([{ taskId: "1", expectedBindingEpoch: "6" }]);
    await show(host, snapshot({ revision: "2", tasks: [{ ...detached, binding: { ...detached.binding, availability: "available", unavailableReason: null }, restorePermission: { restoredRules: "2", invalidatedRules: "1" } }] }));
    expect($("[data-action=restore-checkpoint]")).toBeNull();
    expect($("[data-restore-permission]")?.textContent).toContain("2 session permissions back, 1 dropped");
  });

  it("says that the checkpoint could not be written instead of naming a Run it never held", async () => {
    const unwritten = task("1", { runs: [run("1", { checkpoint: "failed", checkpointFailure: "io_failed" })] });
    const host = new FakeHost(snapshot({ tasks: [unwritten] }));
    await mount(host);
    await click("[data-task-id='1'] .task-open");
    expect($("[data-checkpoint-run]")).toBeNull();
    expect($(".checkpoint-bar")?.textContent).not.toContain("Checkpoint: after Run");
    expect($("[data-checkpoint-failed]")?.textContent).toBe("The checkpoint could not be written after Run 1. Its file could not be written (the disk may be full).");
    // A Run still waiting for its checkpoint is not named as held either; an older covered one is.
    const waiting = task("1", { runs: [run("1"), run("2", { checkpoint: "pending" })] });
    await show(host, snapshot({ revision: "2", tasks: [waiting] }));
    expect($("[data-checkpoint-run]")?.getAttribute("data-checkpoint-run")).toBe("1");
    expect($("[data-checkpoint-failed]")).toBeNull();
  });

  it("offers no restore while the task's session is there", async () => {
    await mount(new FakeHost(snapshot({ tasks: [task("1", { runs: [run("1")] })] })));
    await click("[data-task-id='1'] .task-open");
    expect($("[data-checkpoint-run]")).not.toBeNull();
    expect($("[data-action=restore-checkpoint]")).toBeNull();
  });
});

describe("a notice of a waiting task", () => {
  it("opens the task it names, in its workspace, when the application says the notice was clicked", async () => {
    const host = new FakeHost(snapshot({ workspaces: [workspace("1"), workspace("2")], tasks: [task("1"), task("8", { workspaceId: "2" })] }));
    const c = await mount(host);
    expect(c.getState().selectedTaskId).toBeNull();
    await act(async () => host.emit("orvane:open-task", { taskId: "8" }));
    await settle();
    expect(c.getState().selectedWorkspaceId).toBe("2");
    expect($(".task.selected")?.getAttribute("data-task-id")).toBe("8");
  });
});
