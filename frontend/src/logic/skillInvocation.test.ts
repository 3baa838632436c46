import { describe, expect, it } from "vitest";
import { skillCatalogFor, skillInvocation, skillSuggestions, splitSkillArguments } from "./skillInvocation";
import type { RunView, WorkbenchSnapshot } from "../snapshot/types";
import { inputText } from "./conversation";

const entry = (name: string, enabled = true) => ({ skillId: `id-${name}`, invocationName: name, displayName: name, description: `does ${name}`, enabled });
const catalog = (skills = [entry("greeter"), entry("greeter-long"), entry("off", false)]) => ({ availability: "ready", redacted: false, revision: "c".repeat(64), selectionRevision: "9", skills, issues: [] });
const snapshot = { skillCatalog: catalog([entry("personal-only")]), workspaces: [{ id: "3", skillCatalog: catalog() }] } as unknown as WorkbenchSnapshot;

describe("calling a skill from the composer", () => {
  it("reads the task's workspace catalog, or the personal one without a workspace", () => {
    expect(skillCatalogFor(snapshot, "3").skills.map((k) => k.invocationName)).toContain("greeter");
    expect(skillCatalogFor(snapshot, null).skills.map((k) => k.invocationName)).toEqual(["personal-only"]);
  });

  it.each([
    ["/greeter", { skillId: "id-greeter", argumentValues: [] }],
    ["/greeter Alice  Bob", { skillId: "id-greeter", argumentValues: ["Alice", "Bob"] }],
    ['/greeter-long "two words" x', { skillId: "id-greeter-long", argumentValues: ["two words", "x"] }],
    ["/off now", null],
    ["/etc/hosts", null],
    ["greeter", null],
    ["please /greeter", null],
  ])("%s", (text, expected) => {
    const input = skillInvocation(text, skillCatalogFor(snapshot, "3"));
    if (expected === null) expect(input).toBeNull();
    else expect(input).toEqual({ kind: "skill", catalogRevision: "c".repeat(64), selectionRevision: "9", ...expected });
  });

  it("calls nothing from a catalog that is not ready", () => {
    expect(skillInvocation("/greeter", { ...catalog(), availability: "loading" })).toBeNull();
  });

  it("lists the enabled skills whose name starts as typed, until a space", () => {
    const c = skillCatalogFor(snapshot, "3");
    expect(skillSuggestions("/", c).map((k) => k.invocationName)).toEqual(["greeter", "greeter-long"]);
    expect(skillSuggestions("/greeter-", c).map((k) => k.invocationName)).toEqual(["greeter-long"]);
    expect(skillSuggestions("/greeter ", c)).toEqual([]);
    expect(skillSuggestions("hello", c)).toEqual([]);
  });

  it("splits arguments at spaces, keeping quoted ones whole", () => {
    expect(splitSkillArguments(' a "b c" "" d ')).toEqual(["a", "b c", "", "d"]);
  });

  it("shows a skill Run's input as the call the user typed", () => {
    const run = { input: { kind: "skill", skillId: "ab", invocationName: "greeter", argumentValues: ["Alice", "Bob Smith"] } } as unknown as RunView;
    expect(inputText(run)).toBe('/greeter Alice "Bob Smith"');
  });
});
