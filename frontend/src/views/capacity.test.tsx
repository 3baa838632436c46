// The three walls in words: a task's sixteen turns, the fifty task places and the task history's
// byte budget, each with its own sentence and its count shown before it is reached; a Send the
// application refuses with "capacity_reached" says which wall it met.
import { describe, expect, it } from "vitest";
import { FakeHost, run, snapshot, task } from "../test/fakeHost";
import { $, click, remount, typePrompt } from "../test/pageHarness";
import { wordText } from "../words/words";
import { freezeReadSnapshots } from "../snapshot/frozen";

// Page code never writes into a snapshot: the reader shares its task objects between snapshots.
freezeReadSnapshots();

// The native limits, read from the source: the sentences must name the same numbers.
const kLimits = Object.values(import.meta.glob("../../../app/stores/workbench.h", { query: "?raw", import: "default", eager: true }))[0] as string;
const limit = (name: string) => Number(new RegExp(`\\b${name}\\s*=\\s*([0-9']+);`).exec(kLimits)?.[1]?.replace(/'/g, "") ?? NaN);

const kTurns = "This task holds 16 turns; start a new task to go on.";
const kPlaces = "50 tasks: delete some to make new ones (an archived task keeps its place).";
const kHistory = "The task history is full: delete tasks you no longer need to free room, then try again (archiving one frees none).";

function runs(n: number) {
  return Array.from({ length: n }, (_, i) => run(String(i + 1)));
}

function withLimits(s: ReturnType<typeof snapshot>, over: Record<string, unknown> = {}) {
  s.capabilities = { ...s.capabilities, taskCapacity: "50", runsPerTask: "16", taskHistoryBytesUsed: "1000", taskHistoryBytesLimit: "1572864", ...over };
  return s;
}


// A fresh page over the host for each case of a table, nothing kept from the case before.
async function fresh(host: FakeHost) {
  localStorage.clear();
  await remount(host);
}

const sendButton = () => $("[data-action=send]") as HTMLButtonElement;
const sendWords = () => [$("[data-unavailable-for='composer.send']"), $("[data-reason-for='composer.send']")].map((e) => e?.textContent ?? "").join("");

describe("the three walls", () => {
  it("each have their own sentence, naming the application's own limits", () => {
    expect(limit("runsPerTask")).toBe(16);
    expect(limit("taskCapacity")).toBe(50);
    expect(limit("budgetLimit")).toBe(1_572_864);
    expect([wordText("turn_limit"), wordText("task_limit"), wordText("history_no_room")]).toEqual([kTurns, kPlaces, kHistory]);
    // Archiving frees nothing, so none of them offers it as the way out.
    for (const s of [kTurns, kPlaces, kHistory]) expect(s).not.toMatch(/\barchive (some|tasks|them)\b/i);
  });

  it("count a task's turns as it nears its limit and close its composer at the limit", async () => {
    const cases: Array<{ held: number; count: string | null; mark: string | null; sendable: boolean }> = [
      { held: 12, count: null, mark: null, sendable: true },
      { held: 13, count: "13 of 16 turns", mark: "near", sendable: true },
      { held: 15, count: "15 of 16 turns", mark: "near", sendable: true },
      { held: 16, count: "16 of 16 turns", mark: "full", sendable: false },
    ];
    for (const c of cases) {
      await fresh(new FakeHost(withLimits(snapshot({ tasks: [task("1", { runs: runs(c.held) })] }))));
      await click("[data-task-id='1'] .task-open");
      await typePrompt("one more");
      expect($("[data-task-turns]")?.textContent ?? null, `${c.held}`).toBe(c.count);
      expect($("[data-task-turns]")?.getAttribute("data-task-turns") ?? null, `${c.held}`).toBe(c.mark);
      expect(sendButton().disabled, `${c.held}`).toBe(!c.sendable);
      expect(sendWords(), `${c.held}`).toBe(c.sendable ? "" : kTurns);
    }
  });

  it("hold a queue behind the sixteenth turn and say why a queued input waits", async () => {
    const live = task("1", { runs: runs(16), currentRunId: "16", currentRunPhase: "running" });
    await fresh(new FakeHost(withLimits(snapshot({ tasks: [live] }))));
    await click("[data-task-id='1'] .task-open");
    await typePrompt("queued");
    expect(sendButton().disabled).toBe(true);
    expect(sendWords()).toBe(kTurns);

    // An input queued before the limit and held by the application for want of room.
    const held = task("1", { runs: runs(16), queuedInput: { revision: "1", runId: "16", input: { kind: "text", text: "turn 17" }, state: "held", heldReason: "capacity_reached", queuedAtUnixMs: null } });
    await fresh(new FakeHost(withLimits(snapshot({ tasks: [held] }))));
    await click("[data-task-id='1'] .task-open");
    expect($("[data-queued-state=held] [data-held-reason]")?.textContent).toBe(` (held: ${kTurns})`);
    expect($("[data-queued-state=held] [data-word]")?.getAttribute("data-word")).toBe("turn_limit");
  });

  it("close the new task's composer when every task place is used, archived ones too", async () => {
    const full = withLimits(snapshot({ tasks: Array.from({ length: 50 }, (_, i) => task(String(i + 1), { archived: i % 2 === 0 })) }));
    const host = new FakeHost(full);
    await fresh(host);
    await typePrompt("task 51");
    expect($("[data-task-places]")?.textContent).toBe("50 of 50 task places used");
    expect(sendButton().disabled).toBe(true);
    expect(sendWords()).toBe(kPlaces);
    expect(host.count("orvane.tasks.create")).toBe(0);
  });

  it("name the wall a refused Send met, judged on the snapshot it was made on", async () => {
    const refusedRun = { accepted: false, taskId: "1", runId: null, reason: "capacity_reached" };
    const refusedCreate = { accepted: false, taskId: null, bindingEpoch: null, mcpAuthority: null, reason: "capacity_reached" };
    const cases: Array<{ name: string; s: ReturnType<typeof snapshot>; open: boolean; words: string; reason: string }> = [
      { name: "a turn with the history full", s: withLimits(snapshot({ tasks: [task("1", { runs: runs(3) })] }), { taskHistoryFull: true }), open: true, words: kHistory, reason: "history_no_room" },
      { name: "a new task with the history full", s: withLimits(snapshot({ tasks: [task("1")] }), { taskHistoryFull: true }), open: false, words: kHistory, reason: "history_no_room" },
      // Neither wall in sight (a full work queue, say): the application's own sentence.
      { name: "a turn with room everywhere", s: withLimits(snapshot({ tasks: [task("1", { runs: runs(3) })] })), open: true, words: wordText("capacity_reached"), reason: "capacity_reached" },
    ];
    for (const c of cases) {
      const host = new FakeHost(c.s);
      host.handlers.set("orvane.tasks.run", () => refusedRun);
      host.handlers.set("orvane.tasks.create", () => refusedCreate);
      await fresh(host);
      if (c.open) await click("[data-task-id='1'] .task-open");
      await typePrompt("more");
      expect(sendButton().disabled, c.name).toBe(false);
      await click("[data-action=send]");
      expect(host.count(c.open ? "orvane.tasks.run" : "orvane.tasks.create"), c.name).toBe(1);
      expect($("[data-reason-for='composer.send']")?.getAttribute("data-reason"), c.name).toBe(c.reason);
      expect($("[data-reason-for='composer.send']")?.textContent, c.name).toBe(c.words);
    }
  });

  it("count the task history's bytes from half full on, and mark it near the end", async () => {
    const cases: Array<{ used: string; full?: boolean; text: string | null; mark: string | null }> = [
      { used: "786431", text: null, mark: null },
      { used: "786432", text: "Task history 50% full", mark: "room" },
      { used: "1179648", text: "Task history 75% full", mark: "near" },
      { used: "1310721", full: true, text: "Task history 83% full", mark: "full" },
    ];
    for (const c of cases) {
      await fresh(new FakeHost(withLimits(snapshot({ tasks: [task("1")] }), { taskHistoryBytesUsed: c.used, taskHistoryFull: c.full === true })));
      expect($("[data-history-fill]")?.textContent ?? null, c.used).toBe(c.text);
      expect($("[data-history-fill]")?.getAttribute("data-history-fill") ?? null, c.used).toBe(c.mark);
    }
  });
});
