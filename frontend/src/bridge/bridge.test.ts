import { describe, expect, it } from "vitest";
import { failureName, refusalOf } from "./bridge";

describe("bridge replies", () => {
  it("reads the reason of a refusal in each reply shape", () => {
    const cases: Array<[unknown, string | null]> = [
      [{ accepted: true, taskId: "1", runId: "2", reason: null }, null],
      [{ accepted: false, taskId: "1", runId: null, reason: "binding_changed" }, "binding_changed"],
      [{ accepted: false, contractId: "x", generation: null, error: "revision_mismatch" }, "revision_mismatch"],
      [{ operationId: "o", withdrawn: false, reason: "queued_input_changed" }, "queued_input_changed"],
      [{ outcome: "applied" }, null],
      [{ outcome: "cancelled" }, null],
      [{ outcome: "stale_revision" }, "stale_revision"],
      [{ outcome: "rejected" }, "rejected"],
      [{ outcome: "rejected", desiredGeneration: "0", reason: "no_space" }, "no_space"],
      [{ outcome: "saved", desiredGeneration: "1", reason: "no_space" }, null],
      [{ selected: false }, null],
      [null, null],
    ];
    for (const [reply, want] of cases) expect(refusalOf(reply), JSON.stringify(reply)).toBe(want);
  });

  it("names a failed call by its native error", () => {
    const err = (code: string, message: string) => Object.assign(new Error(message), { code });
    expect(failureName(err("handler_failed", "StaleWindowChromeDocument"))).toBe("StaleWindowChromeDocument");
    expect(failureName(err("permission_denied", "Command is not allowed"))).toBe("permission_denied: Command is not allowed");
    expect(failureName(err("internal_error", "Native command failed"))).toBe("Native command failed");
    expect(failureName(new TypeError("command must be a non-empty string"))).toBe("command must be a non-empty string");
  });
});
