// A full workbench: every pulled snapshot brings all 47 tasks again as new objects, and the page
// draws again only what changed. What it skips must never be stale: a change in any one task,
// shown or not, reaches the page, and the open task's kept object gives way to its next change.
import { act } from "react";
import { describe, expect, it } from "vitest";
import { FakeHost, run, snapshot, task } from "../test/fakeHost";
import { $, $$, mount, settle } from "../test/pageHarness";
import { sameJson } from "../snapshot/reuse";
import { taskRowDraws } from "./Tasks";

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
    ];
    for (const [a, b, same] of cases) expect([a, b, sameJson(a, b)]).toEqual([a, b, same]);
  });
});
