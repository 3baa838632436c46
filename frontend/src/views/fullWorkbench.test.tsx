// A full workbench: every pulled snapshot brings all 47 tasks again as new objects, and the page
// draws again only what changed. What it skips must never be stale: a change in any one task,
// shown or not, reaches the page, and the open task's kept object gives way to its next change.
import { act } from "react";
import { describe, expect, it } from "vitest";
import { FakeHost, run, snapshot, task } from "../test/fakeHost";
import { $, $$, click, mount, remount, settle } from "../test/pageHarness";
import type { PageController } from "../app/controller";
import { sameJson } from "../snapshot/reuse";
import { taskRowDraws } from "./Tasks";
import { freezeReadSnapshots } from "../snapshot/frozen";

// Page code never writes into a snapshot: the reader shares its task objects between snapshots.
freezeReadSnapshots();

type Change = { title?: Record<string, string>; answer?: Record<string, string>; finished?: string[] };

// 47 tasks of three Runs in one workspace; task 5 is running, its live Run's answer so far
// `answer["5"]`.
function workbench(revision: number, change: Change = {}) {
  const tasks = Array.from({ length: 47 }, (_, i) => {
    const id = String(i + 1);
    const live = id === "5" || (id === "12" && !change.finished?.includes("12"));
    const runs = [run("1"), run("2"), run("3", live
      ? { phase: "running", terminal: null, output: { commentary: [], response: change.answer?.[id] ?? "", responseKind: "partial", provisional: "", redacted: false, provisionalRedacted: false } }
      : {})];
    return task(id, {
      title: change.title?.[id] ?? `Task ${id}`,
      runs,
      ...(live ? { currentRunId: "3", currentRunPhase: "running" } : {}),
      ...(change.finished?.includes(id) ? { unreadCompletionRunId: "3" } : {}),
    });
  });
  return snapshot({ revision: String(revision), tasks });
}

async function show(host: FakeHost, s: ReturnType<typeof snapshot>) {
  host.setSnapshot(s);
  await act(async () => host.emit("orvane:workbench-changed", { revision: (s as { revision: string }).revision }));
  await settle();
}

const rowTitle = (id: string) => $(`[data-task-id='${id}'] .title`)?.textContent;
const liveAnswer = () => ($(".conversation .run.live .assistant")?.textContent ?? "").trim();

describe("a full workbench", () => {
  it("shows each task's change while the unchanged rows and the open conversation are kept", async () => {
    const host = new FakeHost(workbench(1, { answer: { "5": "First" } }));
    const c = await mount(host);
    await act(async () => c.selectTask("5"));
    await settle();
    expect($$(".task-list .task")).toHaveLength(47);
    expect(liveAnswer()).toBe("First");

    // Each step changes one task; the page shows it, and draws few rows again.
    const steps: Array<{ change: Change; check: () => void }> = [
      // The open task's answer grows.
      { change: { answer: { "5": "First piece, second piece" } }, check: () => expect(liveAnswer()).toBe("First piece, second piece") },
      // Another task is renamed: its row says so, the open conversation stays.
      { change: { answer: { "5": "First piece, second piece" }, title: { "9": "Renamed nine" } }, check: () => {
        expect(rowTitle("9")).toBe("Renamed nine");
        expect(liveAnswer()).toBe("First piece, second piece");
      } },
      // The open task changes again after a snapshot that kept its object.
      { change: { answer: { "5": "First piece, second piece, third" }, title: { "9": "Renamed nine" } }, check: () => expect(liveAnswer()).toBe("First piece, second piece, third") },
      // A task that is not open finishes: its row's state and its unseen mark change.
      { change: { answer: { "5": "First piece, second piece, third" }, title: { "9": "Renamed nine" }, finished: ["12"] }, check: () => {
        expect($("[data-task-id='12']")?.getAttribute("data-task-state")).toBe("completed");
        expect($("[data-task-id='12'] .unseen")).not.toBeNull();
      } },
      // The open task itself is renamed: its row and the conversation's title follow.
      { change: { answer: { "5": "First piece, second piece, third" }, title: { "9": "Renamed nine", "5": "Five, renamed" }, finished: ["12"] }, check: () => {
        expect(rowTitle("5")).toBe("Five, renamed");
        expect($(".conversation .task-title")?.textContent).toBe("Five, renamed");
      } },
    ];
    let revision = 1;
    for (const step of steps) {
      const drawn = taskRowDraws.count;
      await show(host, workbench(++revision, step.change));
      step.check();
      // Only the rows whose task changed are drawn again, never the whole list.
      expect(taskRowDraws.count - drawn).toBeLessThanOrEqual(2);
    }
    // Every row still shows its own task.
    expect(rowTitle("9")).toBe("Renamed nine");
    expect(rowTitle("30")).toBe("Task 30");
  });

  it("draws again exactly the rows whose text changed, each pulled task of the same text being the same object", async () => {
    const host = new FakeHost(workbench(1, { answer: { "5": "First" } }));
    const c = await mount(host);
    await act(async () => c.selectTask("5"));
    await settle();
    // [what changed, the rows drawn again, what the page shows then]
    const steps: Array<[string, Change, string[], () => void]> = [
      ["only the revision", { answer: { "5": "First" } }, [], () => expect(liveAnswer()).toBe("First")],
      ["the open task's live answer", { answer: { "5": "First, second" } }, [], () => expect(liveAnswer()).toBe("First, second")],
      ["another task's title", { answer: { "5": "First, second" }, title: { "9": "Renamed nine" } }, ["9"], () => expect(rowTitle("9")).toBe("Renamed nine")],
      ["a title as long as before", { answer: { "5": "First, second" }, title: { "9": "Renamed NINE" } }, ["9"], () => expect(rowTitle("9")).toBe("Renamed NINE")],
      ["another task finishing", { answer: { "5": "First, second" }, title: { "9": "Renamed NINE" }, finished: ["12"] }, ["12"], () => expect($("[data-task-id='12']")?.getAttribute("data-task-state")).toBe("completed")],
    ];
    let revision = 1;
    for (const [name, change, rows, check] of steps) {
      const before = c.getState().snapshot!.tasks;
      const drawn = taskRowDraws.count;
      await show(host, workbench(++revision, change));
      check();
      expect(taskRowDraws.count - drawn, name).toBe(rows.length);
      const after = c.getState().snapshot!.tasks;
      // A task whose text is the same comes as the object the page already had.
      const changed = after.filter((t, i) => t !== before[i]).map((t) => t.id);
      expect(changed, name).toEqual(name.includes("live answer") ? ["5"] : rows);
    }
  });

  it("takes two parsed values for the same only when they are", () => {
    const cases: Array<[unknown, unknown, boolean]> = [
      [{ a: [1, { b: "x" }], c: null }, { a: [1, { b: "x" }], c: null }, true],
      [{ a: [1, { b: "x" }] }, { a: [1, { b: "y" }] }, false],
      [{ a: 1 }, { a: 1, b: 2 }, false],
      [{ a: 1, b: 2 }, { a: 1 }, false],
      [{ a: null }, {}, false],
      [{}, { a: null }, false],
      [[1, 2], [1, 2, 3], false],
      [[], {}, false],
      [{}, [], false],
      [{ a: 0 }, { a: "0" }, false],
      [{ a: false }, { a: null }, false],
      [{ a: { b: {} } }, { a: { b: [] } }, false],
      [JSON.parse('{"t":"é\\n"}'), JSON.parse('{"t":"\\u00e9\\u000a"}'), true],
      // A member named "__proto__" is the parsed object's own, not its prototype.
      [JSON.parse('{"__proto__":{}}'), JSON.parse('{"b":1}'), false],
      [JSON.parse('{"b":1}'), JSON.parse('{"__proto__":{}}'), false],
      [JSON.parse('{"__proto__":{"a":1}}'), JSON.parse('{"__proto__":{"a":1}}'), true],
      [JSON.parse('{"__proto__":{"a":1}}'), JSON.parse('{"__proto__":{"a":2}}'), false],
    ];
    for (const [a, b, same] of cases) expect([a, b, sameJson(a, b)]).toEqual([a, b, same]);
  });
});

// A page that kept rows and the open task's object across a snapshot shows what a page opened on
// that snapshot shows: each case changes one thing a row, the open conversation or its live Run
// shows (or a control acts on), and the kept page's task list and conversation are compared
// with a fresh page's, element by element.
describe("a page that kept what did not change", () => {
  // The fixture's members are written to freely: each case changes one.
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  type Snap = { revision: string; workspaces: Array<{ canonicalRoot: string }>; tasks: Array<Record<string, any>> };
  const tool = {
    id: "t1", order: "1", name: "Read", bash: null, presentation: { kind: "read", target: "/work/ws1/src/util.py" }, errorDetail: null, input: "{}", progress: "",
    content: "", state: "running", isError: false, elapsedMs: "1", inputTruncated: false, progressTruncated: false, contentTruncated: false, redacted: false, fileRefs: [],
  };
  // Tasks 1-6 in workspace 1: task 5 runs (one Read call under the workspace, an answer so far),
  // task 6 is archived, the others finished their one Run.
  function base(revision: number): Snap {
    const tasks = Array.from({ length: 6 }, (_, i) => {
      const id = String(i + 1);
      if (id === "5")
        return task(id, {
          currentRunId: "1", currentRunPhase: "running",
          runs: [run("1", { phase: "running", terminal: null, tools: [tool], output: { commentary: [], response: "So far", responseKind: "partial", provisional: "", redacted: false, provisionalRedacted: false } })],
        });
      return task(id, { archived: id === "6", runs: [run("1")] });
    });
    return snapshot({ revision: String(revision), tasks }) as unknown as Snap;
  }
  const at = (s: Snap, id: string) => s.tasks.find((t) => t.id === id)!;
  const cases: Array<{ name: string; open: string; archived?: boolean; change: (s: Snap) => void }> = [
    { name: "another task's title", open: "5", change: (s) => void (at(s, "3").title = "Renamed three") },
    { name: "another task's first prompt (its tooltip)", open: "5", change: (s) => void (at(s, "3").runs[0].input = { kind: "text", text: "What the third task asked" }) },
    { name: "another task's first prompt its title was cut from (the title's mark)", open: "5", change: (s) => void (at(s, "3").runs[0].input = { kind: "text", text: "Task 3 and what it asked" }) },
    { name: "another task's outcome", open: "5", change: (s) => void (at(s, "3").runs[0].terminal = { outcome: "failed", cause: "provider_failed", diagnosticDisposition: "absent" }) },
    { name: "another task's unseen completion", open: "5", change: (s) => void (at(s, "3").unreadCompletionRunId = "1") },
    { name: "another task starting a Run", open: "5", change: (s) => Object.assign(at(s, "3"), { currentRunId: "2", currentRunPhase: "queued" }) },
    { name: "the open task's operation (its Archive goes)", open: "2", change: (s) => void (at(s, "2").activeOperation = { kind: "restore", id: "4" }) },
    { name: "the open task closing", open: "2", change: (s) => void (at(s, "2").lifecycle = "closing") },
    { name: "the open running task closing (its Rename goes)", open: "5", change: (s) => void (at(s, "5").lifecycle = "closing") },
    { name: "the open archived task's operation (its Delete goes)", open: "6", archived: true, change: (s) => void (at(s, "6").activeOperation = { kind: "restore", id: "4" }) },
    { name: "the open archived task being deleted", open: "6", archived: true, change: (s) => void (at(s, "6").deletionStatus = "deleting") },
    { name: "the live answer", open: "5", change: (s) => void (at(s, "5").runs[0].output.response = "So far, and more") },
    { name: "the live block's provisional text", open: "5", change: (s) => void (at(s, "5").runs[0].output.provisional = "Still *coming*") },
    { name: "the live Run's activity", open: "5", change: (s) => void (at(s, "5").runs[0].activity = { kind: "retrying_provider", attempt: "2", max: "5", reason: "no_answer", reasonValue: "120" }) },
    { name: "the live tool call's state", open: "5", change: (s) => void (at(s, "5").runs[0].tools[0].state = "completed") },
    { name: "a permission request", open: "5", change: (s) => Object.assign(at(s, "5"), { currentRunPhase: "waiting_ui", pendingUi: { requestId: "11", runId: "1", order: "2", redacted: false, kind: "permission", toolNamespace: "builtin", tool: "Bash", toolBinding: "Bash", args: JSON.stringify({ command: "ls" }), availableChoices: ["deny_once", "allow_once"], policyGeneration: "1", canonicalArgumentsDigest: "d", candidate: null } }) },
    { name: "the workspace's folder (the live tool call's path)", open: "5", change: (s) => void (s.workspaces[0]!.canonicalRoot = "/work/moved") },
  ];
  const shown = () => `${$(".tasks")?.outerHTML}\n${$(".conversation")?.outerHTML}`;
  async function open(c: PageController, id: string, archived: boolean) {
    if (archived) await click(".archived-toggle input");
    await act(async () => c.selectTask(id));
    await settle();
  }

  it("shows after each change what a page opened on the changed snapshot shows", { timeout: 60_000 }, async () => {
    for (const k of cases) {
      const host = new FakeHost(base(1));
      const kept = await remount(host);
      await open(kept, k.open, k.archived === true);
      const before = shown();
      const next = base(2);
      k.change(next);
      await show(host, next as unknown as ReturnType<typeof snapshot>);
      const after = shown();
      expect(after, k.name).not.toBe(before);
      localStorage.clear();
      await open(await remount(host), k.open, k.archived === true);
      expect(after, k.name).toBe(shown());
    }
  });
});
