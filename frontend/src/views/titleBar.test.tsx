// The title bar against the window manager: its close asks as the close button does, and the
// maximise button follows a maximise the window manager made.
import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { FakeHost, chromeDocument, run, snapshot, task } from "../test/fakeHost";
import { $, click, mount, settle } from "../test/pageHarness";
import { freezeReadSnapshots } from "../snapshot/frozen";

// Page code never writes into a snapshot: the reader shares its task objects between snapshots.
freezeReadSnapshots();

// The title bar hears the window's own events from the host's bridge object, as in the window.
async function mountAsHost(host: FakeHost) {
  window.orbel = host;
  return mount(host);
}

afterEach(() => {
  delete window.orbel;
});

const closes = (host: FakeHost) =>
  host.calls.filter((c) => c.command === "orvane.host.windowChrome.control").map((c) => (c.payload as { action: string }).action);

describe("the title bar", () => {
  it("asks before the window manager's close ends a Run", async () => {
    const live = new FakeHost(snapshot({ tasks: [task("1", { currentRunId: "1", currentRunPhase: "running", runs: [run("1", { phase: "running", terminal: null })] })] }));
    live.handlers.set("orvane.host.windowChrome.control", () => ({ accepted: true }));
    await mountAsHost(live);
    await act(async () => live.emit("window:close_requested", {}));
    await settle();
    expect(closes(live)).toEqual([]);
    expect($("[role=alertdialog]")?.textContent).toContain("A Run is still going; closing stops it.");
    await click("[data-action=confirm-close]");
    expect(closes(live)).toEqual(["close"]);
  });

  it("closes at once on the window manager's close with no Run going", async () => {
    const idle = new FakeHost(snapshot({ tasks: [task("1", { runs: [run("1")] })] }));
    idle.handlers.set("orvane.host.windowChrome.control", () => ({ accepted: true }));
    await mountAsHost(idle);
    await act(async () => idle.emit("window:close_requested", {}));
    await settle();
    expect($("[data-action=confirm-close]")).toBeNull();
    expect(closes(idle)).toEqual(["close"]);
  });

  it("shows restore after the window manager maximised the window, and maximise after it restored it", async () => {
    const host = new FakeHost(snapshot());
    let maximized = false;
    host.handlers.set("orvane.host.windowChrome.refresh", () => chromeDocument("1", maximized));
    await mountAsHost(host);
    expect($("[data-chrome=toggle_maximize]")?.getAttribute("aria-label")).toBe("Maximise");
    maximized = true;
    await act(async () => host.emit("resize", {}));
    await settle();
    expect($("[data-chrome=toggle_maximize]")?.getAttribute("aria-label")).toBe("Restore");
    maximized = false;
    await act(async () => host.emit("resize", {}));
    await settle();
    expect($("[data-chrome=toggle_maximize]")?.getAttribute("aria-label")).toBe("Maximise");
  });
});
