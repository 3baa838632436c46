// The banner of damaged stores: what the history read set aside, why a recovery refused, and
// which store keeps new tasks out, with the way to its recovery.
import { describe, expect, it } from "vitest";
import { FakeHost, snapshot } from "../test/fakeHost";
import { $, click, mount } from "../test/pageHarness";
import { freezeReadSnapshots } from "../snapshot/frozen";

// Page code never writes into a snapshot: the reader shares its task objects between snapshots.
freezeReadSnapshots();

const caps = { taskHistoryPersistence: true, taskHistoryPersistenceHealth: "degraded", taskHistoryRecoveryAvailable: false };
const blocked = { available: false, reason: "schedule_persistence_unavailable", activeModelRef: null, activeGeneration: "0", activeSelectionRevision: "0", state: "unavailable" };

describe("the store damage banner", () => {
  it("names the damaged task and where the file was kept", async () => {
    const setAside = { state: "kept", file: "workbench/.workbench-history.recovery.0123456789abcdef.bak", tasks: [{ id: "3", title: "Fix the build" }, { id: "5", title: null }], moreTasks: "0", unreadableStretches: false };
    await mount(new FakeHost(snapshot({ capabilities: { ...caps, taskHistorySetAside: setAside } })));
    const text = $("[data-banner=history-set-aside]")?.textContent ?? "";
    expect(text).toContain("task 3 “Fix the build”");
    expect(text).toContain("task 5 could not be read");
    expect(text).toContain("workbench/.workbench-history.recovery.0123456789abcdef.bak");
  });

  it("says when the file could not be copied aside", async () => {
    const setAside = { state: "copy_failed", file: null, tasks: [], moreTasks: "0", unreadableStretches: true };
    await mount(new FakeHost(snapshot({ capabilities: { ...caps, taskHistorySetAside: setAside } })));
    expect($("[data-banner=history-set-aside]")?.textContent).toContain("not saved while this run lasts");
  });

  it("shows nothing when no store is damaged", async () => {
    await mount(new FakeHost(snapshot()));
    expect($("[data-banner=history-set-aside]")).toBeNull();
    expect($("[data-banner=new-task-blocked]")).toBeNull();
    expect($("[data-banner=history-recovery-refused]")).toBeNull();
  });

  it("names the scheduled-task store that blocks new tasks, its refusal, and opens its recovery", async () => {
    const capabilities = { ...caps, scheduledTaskPersistenceHealth: "read_failed", scheduledTaskRecoveryRefusal: "the scheduled-task file is a folder" };
    await mount(new FakeHost(snapshot({ capabilities, newTaskAdmission: blocked })));
    const banner = $("[data-banner=new-task-blocked]");
    expect(banner?.getAttribute("data-store")).toBe("scheduled-tasks");
    expect(banner?.textContent).toContain("scheduled-tasks.json: read_failed");
    expect(banner?.textContent).toContain("the scheduled-task file is a folder");
    await click("[data-action=open-scheduled-recovery]");
    expect($("[data-settings-page]")?.getAttribute("data-settings-page")).toBe("scheduled");
  });

  it("says why Recover history refused", async () => {
    await mount(new FakeHost(snapshot({ capabilities: { ...caps, taskHistoryRecoveryRefusal: "the history file cannot be read: permission denied" } })));
    expect($("[data-banner=history-recovery-refused]")?.textContent).toContain("the history file cannot be read: permission denied");
  });
});
