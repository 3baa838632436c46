import { describe, expect, it } from "vitest";
import { occurrenceLate } from "./settingsScheduled";

describe("a scheduled run that ran late", () => {
  it.each([
    ["timer", "1800000000", "1800000059", false],
    ["timer", "1800000000", "1800000060", true],
    ["timer", "1800000000", "1800004440", true],
    ["manual", "1800000000", "1800004440", false],
    ["timer", "1800000000", "x", false],
  ])("%s planned %s, ran %s: late %s", (source, planned, ran, late) => {
    expect(occurrenceLate({ source: source as "timer" | "manual", plannedAtUnixSeconds: planned, triggeredAtUnixSeconds: ran })).toBe(late);
  });
});
