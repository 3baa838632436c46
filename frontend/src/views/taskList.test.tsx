// The task list and the new-task composer's small faults: a New task made while a start is on its
// way stays a new task (the next prompt starts another task, not a follow-up), what was typed
// there since stays, the list counts the task places used, and a task's tooltip is its prompt.
import { act } from "react";
import { describe, expect, it } from "vitest";
import { FakeHost, run, snapshot, task } from "../test/fakeHost";
import { $, click, mount, remount, settle, typePrompt } from "../test/pageHarness";
import { freezeReadSnapshots } from "../snapshot/frozen";

// Page code never writes into a snapshot: the reader shares its task objects between snapshots.
freezeReadSnapshots();


describe("the task list", () => {
  it("keeps a New task made while the previous start is on its way", async () => {
    const host = new FakeHost(snapshot());
    let release: () => void = () => undefined;
    const held = new Promise<void>((r) => (release = r));
    let creates = 0;
    host.handlers.set("orvane.tasks.create", async () => {
      creates += 1;
      const id = String(6 + creates);
      if (creates === 1) await held;
      host.setSnapshot(snapshot({ revision: String(1 + creates), tasks: Array.from({ length: creates }, (_, i) => task(String(7 + i))) }));
      return { accepted: true, taskId: id, bindingEpoch: "5", mcpAuthority: { kind: "ready", selection: "none" }, reason: null };
    });
    host.handlers.set("orvane.tasks.run", (p) => ({ accepted: true, taskId: (p as { taskId: string }).taskId, runId: "1", reason: null }));
    await mount(host);
    await typePrompt("first task");
    await act(async () => ($("[data-action=send]") as HTMLElement).click());
    await click("[data-action=new-task]");
    await typePrompt("second task");
    await act(async () => release());
    await settle();
    // The first task exists; the page stays on the new task with what was typed since.
    expect($(".task.selected")).toBeNull();
    expect(($("textarea[data-input=prompt]") as HTMLTextAreaElement).value).toBe("second task");
    await click("[data-action=send]");
    expect(creates).toBe(2);
    expect(host.calls.filter((c) => c.command === "orvane.tasks.run").map((c) => (c.payload as { taskId: string }).taskId)).toEqual(["7", "8"]);
  });

  it("counts the task places used, archived tasks too, and shows the whole prompt in a task's tooltip", async () => {
    const prompt = "Find out why the nightly build fails on the second machine and fix it";
    const s = snapshot({ tasks: [task("1", { title: "Find out why the nightly build", runs: [run("1", { input: { kind: "text", text: prompt } })] }), task("2", { archived: true })] });
    s.capabilities = { ...s.capabilities, taskCapacity: "50" };
    await mount(new FakeHost(s));
    expect($("[data-task-places]")?.textContent).toBe("2 of 50 task places used");
    expect($("[data-task-places]")?.getAttribute("data-task-places")).toBe("room");
    expect($("[data-task-id='1'] .title")?.getAttribute("title")).toBe(prompt);
  });

  it("marks the count when the places are nearly used up", async () => {
    const near = snapshot({ tasks: Array.from({ length: 45 }, (_, i) => task(String(i + 1))) });
    near.capabilities = { ...near.capabilities, taskCapacity: "50" };
    await mount(new FakeHost(near));
    expect($("[data-task-places]")?.getAttribute("data-task-places")).toBe("near");
  });

  it("keeps a refused start's reason and prompt on the composer where it happened, and on no other", async () => {
    const host = new FakeHost(snapshot({ tasks: [task("1", { runs: [run("1")] })] }));
    host.handlers.set("orvane.tasks.create", () => ({ accepted: false, taskId: null, bindingEpoch: null, reason: "capacity_reached" }));
    await mount(host);
    await typePrompt("one task too many");
    await click("[data-action=send]");
    const prompt = () => ($("textarea[data-input=prompt]") as HTMLTextAreaElement).value;
    expect($("[data-reason-for='composer.send']")?.getAttribute("data-reason")).toBe("capacity_reached");
    expect(prompt()).toBe("one task too many");
    await click("[data-task-id='1'] .task-open");
    expect($("[data-reason-for='composer.send']")).toBeNull();
    expect(prompt()).toBe("");
    await typePrompt("a follow-up");
    expect(prompt()).toBe("a follow-up");
    await click("[data-action=new-task]");
    expect($("[data-reason-for='composer.send']")?.getAttribute("data-reason")).toBe("capacity_reached");
    expect(prompt()).toBe("one task too many");
  });
});

describe("the list's marks", () => {
  it("explain themselves in their tooltips", async () => {
    const s = snapshot({ tasks: [task("1", { runs: [run("3")], unreadCompletionRunId: "3" }), task("2")] });
    s.workspaces = s.workspaces.map((w) => ({ ...w, signals: { running: 2, attention: 1, failedOrInterrupted: 3 } }));
    await mount(new FakeHost(s));
    expect($("[data-task-id='1'] .unseen")?.getAttribute("title")).toBe("Finished since you last looked");
    expect(["attention", "running", "failed"].map((k) => $(`.badge.${k}`)?.getAttribute("title"))).toEqual(["1 waiting for you", "2 running", "3 failed or interrupted"]);
  });
});

describe("drafts", () => {
  it("are kept over a restart, each task's and the new task's", async () => {
    const host = new FakeHost(snapshot({ tasks: [task("1", { runs: [run("1")] })] }));
    await mount(host);
    await typePrompt("a new task, half typed");
    await click("[data-task-id='1'] .task-open");
    await typePrompt("a follow-up, half typed");
    await remount(host);
    const prompt = () => ($("textarea[data-input=prompt]") as HTMLTextAreaElement).value;
    expect($(".task.selected")?.getAttribute("data-task-id")).toBe("1");
    expect(prompt()).toBe("a follow-up, half typed");
    await click("[data-action=new-task]");
    expect(prompt()).toBe("a new task, half typed");
  });
});
