// A scheduled task's occurrences on the scheduled tasks page: each says in words whether the
// timer or the user started it, what came of it and why, and keeps the native words in its
// tooltip.
import { act } from "react";
import { describe, expect, it } from "vitest";
import { FakeHost, snapshot } from "../../test/fakeHost";
import { $$, mount, settle } from "../../test/pageHarness";
import { freezeReadSnapshots } from "../../snapshot/frozen";

freezeReadSnapshots();

const occurrence = (source: string, result: string, reason: string | null) => ({
  plannedAtUnixSeconds: "1800000000", triggeredAtUnixSeconds: "1800000001", source, result, taskId: null, reason, taskOutcome: null,
});

describe("a scheduled task's occurrences", () => {
  it("say who started each one in words", async () => {
    const task = {
      id: "4", epoch: "2", title: "Nightly check", titleRedacted: false, enabled: true, health: "ready", failureReason: null,
      binding: { status: "bound", modelRef: { sourceId: "custom-provider-x", modelId: "old" }, sourceGeneration: "5", selectionRevision: "6", protocol: "anthropic_messages" },
      permissionProfile: "approval_required",
      input: { kind: "text", text: "check the build", redacted: false },
      recurrence: { kind: "interval", startAtUnixSeconds: "1800000000", everySeconds: "3600" },
      nextRunAtUnixSeconds: "1800003600",
      occurrences: [occurrence("timer", "rejected", "workspace_unavailable"), occurrence("manual", "rejected", "workspace_unavailable")],
    };
    const c = await mount(new FakeHost(snapshot({ scheduledTasks: [task] })));
    await act(async () => c.openSettings("scheduled"));
    await settle();
    const rows = $$("[data-scheduled-id='4'] [data-occurrences] li");
    expect(rows.map((r) => /\((.*)\):/.exec(r.textContent ?? "")?.[1])).toEqual(["on schedule", "started by hand"]);
    expect(rows.map((r) => r.getAttribute("title"))).toEqual(["timer rejected workspace_unavailable", "manual rejected workspace_unavailable"]);
  });
});
