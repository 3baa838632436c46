// The page by keyboard: the task list as one Tab stop moved with the arrow keys, the page's keys
// for a new task, the neighbouring tasks and the message box, and a permission request that takes
// the focus and gives it back to the message box after its answer.
import { act } from "react";
import { describe, expect, it } from "vitest";
import { FakeHost, run, snapshot, task } from "../test/fakeHost";
import { $, $$, click, mount, settle } from "../test/pageHarness";
import { keyCommand, kKeyBindings, listMove, neighbourTask } from "../logic/keys";
import { freezeReadSnapshots } from "../snapshot/frozen";

// Page code never writes into a snapshot: the reader shares its task objects between snapshots.
freezeReadSnapshots();

async function press(key: string, mods: { ctrlKey?: boolean } = {}, target: Element | null = document.activeElement) {
  await act(async () => (target ?? document.body).dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...mods })));
  await settle();
}
const focusedTask = () => (document.activeElement as HTMLElement | null)?.getAttribute("data-task-option") ?? null;

const pendingUi = {
  requestId: "11", runId: "2", order: "1", redacted: false, kind: "permission", toolNamespace: "builtin", tool: "Read", toolBinding: "Read",
  args: '{"file_path":"notes.txt"}', availableChoices: ["deny_once", "allow_once"], policyGeneration: "1", canonicalArgumentsDigest: "d", candidate: null,
};

describe("the page's keys", () => {
  it("moves, wraps and matches as the table says", () => {
    const ids = ["a", "b", "c"];
    expect([listMove(ids, "a", "ArrowUp"), listMove(ids, "a", "ArrowDown"), listMove(ids, "c", "ArrowDown"), listMove(ids, "b", "Home"), listMove(ids, "a", "End"), listMove(ids, null, "ArrowDown"), listMove(ids, "a", "x")]).toEqual(["a", "b", "c", "a", "c", "a", null]);
    expect([neighbourTask(ids, "c", 1), neighbourTask(ids, "a", -1), neighbourTask(ids, null, 1), neighbourTask(ids, null, -1), neighbourTask([], null, 1)]).toEqual(["a", "c", "a", "c", null]);
    expect(keyCommand({ key: "N", ctrlKey: true, altKey: false, shiftKey: false })).toBe("new-task");
    expect(keyCommand({ key: "n", ctrlKey: false, altKey: false, shiftKey: false })).toBeNull();
    expect(keyCommand({ key: "n", ctrlKey: true, altKey: false, shiftKey: true })).toBeNull();
    expect(new Set(kKeyBindings.map((k) => k.label)).size).toBe(kKeyBindings.length);
  });

  it("makes the task list one Tab stop that the arrow keys, Home, End and Enter work", async () => {
    const host = new FakeHost(snapshot({ tasks: [task("1", { title: "One" }), task("2", { title: "Two" }), task("3", { title: "Three" })] }));
    host.handlers.set("orvane.tasks.markCompletionSeen", () => ({ marked: true }));
    await mount(host);
    expect($(".task-list")?.getAttribute("role")).toBe("listbox");
    const stops = () => $$("[data-task-option]").filter((b) => b.tabIndex === 0).map((b) => b.getAttribute("data-task-option"));
    const order = $$("[data-task-option]").map((b) => b.getAttribute("data-task-option"));
    expect(stops()).toEqual([order[0]]);
    await act(async () => $(`[data-task-option="${order[0]}"]`)!.focus());
    await press("ArrowDown");
    expect(focusedTask()).toBe(order[1]);
    expect(stops()).toEqual([order[1]]);
    await press("End");
    expect(focusedTask()).toBe(order[2]);
    await press("ArrowDown");
    expect(focusedTask()).toBe(order[2]);
    await press("Home");
    expect(focusedTask()).toBe(order[0]);
    await press("ArrowDown");
    // Enter on a button is its click: the task in focus opens.
    await act(async () => (document.activeElement as HTMLElement).click());
    await settle();
    expect($(`[data-task-id="${order[1]}"]`)?.classList.contains("selected")).toBe(true);
    expect($(`[data-task-option="${order[1]}"]`)?.getAttribute("aria-selected")).toBe("true");
    expect(stops()).toEqual([order[1]]);
  });

  it("opens a new task, the next and previous task and the message box by key, and names the keys", async () => {
    const host = new FakeHost(snapshot({ tasks: [task("1", { title: "One" }), task("2", { title: "Two" })] }));
    await mount(host);
    const order = $$("[data-task-option]").map((b) => b.getAttribute("data-task-option"));
    const selected = () => $(".task.selected")?.getAttribute("data-task-id") ?? null;
    await press("PageDown", { ctrlKey: true }, document.body);
    expect(selected()).toBe(order[0]);
    await press("PageDown", { ctrlKey: true }, document.body);
    expect(selected()).toBe(order[1]);
    await press("PageDown", { ctrlKey: true }, document.body);
    expect(selected()).toBe(order[0]);
    await press("PageUp", { ctrlKey: true }, document.body);
    expect(selected()).toBe(order[1]);
    await press("n", { ctrlKey: true }, document.body);
    expect(selected()).toBeNull();
    await act(async () => await new Promise<void>((r) => requestAnimationFrame(() => r())));
    expect(document.activeElement?.getAttribute("data-input")).toBe("prompt");
    (document.activeElement as HTMLElement).blur();
    await press("l", { ctrlKey: true }, document.body);
    await act(async () => await new Promise<void>((r) => requestAnimationFrame(() => r())));
    expect(document.activeElement?.getAttribute("data-input")).toBe("prompt");
    expect($("[data-action=new-task]")?.getAttribute("title")).toBe("New task (Ctrl+N)");
  });

  it("lists the keys under Settings", async () => {
    const host = new FakeHost(snapshot());
    await mount(host, "keys");
    const text = $(".keys-list")?.textContent ?? "";
    for (const k of kKeyBindings) expect(text).toContain(`${k.what}${k.label}`);
    expect(text).toContain("Enter");
  });

  it("gives a waiting request the focus while nothing is typed, and the message box after the answer", async () => {
    const host = new FakeHost(snapshot({ tasks: [task("1", { currentRunId: "2", currentRunPhase: "waiting_ui", runs: [run("2", { phase: "waiting_ui", terminal: null })], pendingUi })] }));
    host.handlers.set("orvane.tasks.respondUi", () => {
      host.setSnapshot(snapshot({ revision: "2", tasks: [task("1", { currentRunId: "2", currentRunPhase: "streaming", runs: [run("2", { phase: "streaming", terminal: null })] })] }));
      return { taskId: "1", runId: "2", requestId: "11", answered: true };
    });
    await mount(host);
    await click("[data-task-id='1'] .task-open");
    expect(document.activeElement?.getAttribute("data-decision")).toBe("allow_once");
    await act(async () => (document.activeElement as HTMLElement).click());
    await settle();
    await act(async () => await new Promise<void>((r) => requestAnimationFrame(() => r())));
    expect($(".approval")).toBeNull();
    expect(document.activeElement?.getAttribute("data-input")).toBe("prompt");
  });

  it("leaves the focus in the message box when a request comes while a draft is typed", async () => {
    const waiting = snapshot({ revision: "2", tasks: [task("1", { currentRunId: "2", currentRunPhase: "waiting_ui", runs: [run("2", { phase: "waiting_ui", terminal: null })], pendingUi })] });
    const host = new FakeHost(snapshot({ tasks: [task("1", { runs: [run("2")] })] }));
    await mount(host);
    await click("[data-task-id='1'] .task-open");
    const ta = $("textarea[data-input=prompt]") as HTMLTextAreaElement;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(ta, "half a thought");
      ta.dispatchEvent(new Event("input", { bubbles: true }));
      ta.focus();
    });
    host.setSnapshot(waiting);
    await act(async () => host.emit("orvane:workbench-changed", { revision: "2" }));
    await settle();
    expect($(".approval")).not.toBeNull();
    expect(document.activeElement?.getAttribute("data-input")).toBe("prompt");
  });
});
