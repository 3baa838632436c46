// The word table against the words the native side can send: the snapshot's word tables (every
// `std::array<std::string_view, N>` and `std::string_view k...[]` table of app/snapshot), the
// reason words the bridge's methods answer (the `return "word";` lines and word tables of the
// command and reply sources below), the application's error names, and the page's own
// unavailability words. A word added there without a sentence here fails this test.
import { describe, expect, it } from "vitest";
import { kWords, wordEntry, wordText } from "./words";

// The native sources, read as text when the test is built (paths from the repository's top).
const raw = (files: Record<string, unknown>) =>
  Object.fromEntries(Object.entries(files).map(([k, v]) => [k.replace(/^(\.\.\/)+/, ""), v as string]));
const kSnapshotSources = raw(import.meta.glob(["../../../app/snapshot/*.cpp", "!../../../app/snapshot/*_test.cpp"], { query: "?raw", import: "default", eager: true }));
const kReplySources = raw(
  import.meta.glob(
    [
      "../../../app/commands/*.cpp",
      "!../../../app/commands/*_test.cpp",
      "../../../app/skills/skill_reasons.cpp",
      "../../../app/skills/skill_catalog_commands.cpp",
      "../../../app/skills/skill_state.cpp",
      "../../../app/attachments/replies.cpp",
      "../../../app/attachments/preview.cpp",
      "../../../app/tasks/runtime/approval_mode.cpp",
      "../../../app/tasks/runtime/session_restore.cpp",
      "../../../app/tasks/runtime/task_bridge_methods.cpp",
      "../../../app/tasks/json/queued_input_json.cpp",
      "../../../app/mcp/mcp_commands.cpp",
      "../../../app/models/models_reply.cpp",
      "../../../app/models/sorvik_catalog.cpp",
    ],
    { query: "?raw", import: "default", eager: true },
  ),
);
const kErrors = raw(import.meta.glob("../../../app/base/errors.h", { query: "?raw", import: "default", eager: true }));
const kPageLogic = raw(import.meta.glob(["../logic/*.ts", "!../logic/*.test.ts"], { query: "?raw", import: "default", eager: true }));

/** The words of a source's word tables and of its `return "word";` lines. */
function nativeWords(source: string): Set<string> {
  const out = new Set<string>();
  const tables = [/std::array<std::string_view,\s*\d+>\s+k\w+\s*=\s*\{([^}]*)\}/g, /std::string_view\s+k\w+\[\]\s*=\s*\{([^}]*)\}/g];
  for (const re of tables) for (const m of source.matchAll(re)) for (const w of m[1]!.matchAll(/"([^"]*)"/g)) out.add(w[1]!);
  for (const m of source.matchAll(/return\s+"([a-z][a-z0-9_]*)"\s*;/g)) out.add(m[1]!);
  return new Set([...out].filter((w) => /^[a-z][a-z0-9_]*$/.test(w)));
}

describe("the word table", () => {
  it("has a sentence for every state and reason word of the snapshot and the bridge", () => {
    const words = new Set<string>();
    expect(Object.keys(kSnapshotSources)).toContain("app/snapshot/run_member.cpp");
    expect(Object.keys(kReplySources)).toContain("app/attachments/replies.cpp");
    expect(Object.keys(kReplySources).length).toBeGreaterThan(15);
    for (const text of [...Object.values(kSnapshotSources), ...Object.values(kReplySources)]) for (const w of nativeWords(text)) words.add(w);
    // The scan finds the tables (a broken scan would find nothing and pass).
    expect(words.size).toBeGreaterThan(200);
    for (const w of ["needs_authentication", "runtime_unavailable", "configuring", "untested", "sorvik_platform_unsupported", "invalid_catalog", "unsupported_input", "provider_failure"])
      expect(words).toContain(w);
    const missing = [...words].filter((w) => !Object.hasOwn(kWords, w)).sort();
    expect(missing).toEqual([]);
  });

  it("reads every application error name as words", () => {
    const names = [...(kErrors["app/base/errors.h"] ?? "").matchAll(/^\s*X\((\w+),\s*\d+\)/gm)].map((m) => m[1]!);
    expect(names.length).toBeGreaterThan(100);
    for (const n of names) {
      const s = wordEntry(n);
      expect(s, n).toBeTruthy();
      expect(s).not.toBe(n);
    }
    expect(wordText("InvalidBridgePayload")).toBe("The application did not accept the request.");
    expect(wordText("ProjectionCapacity")).toBe("Projection capacity.");
  });

  it("has a sentence for every unavailability word of the page's own logic", () => {
    const words = new Set<string>();
    for (const text of Object.values(kPageLogic)) for (const m of text.matchAll(/\bno\("([a-z_]+)"\)/g)) words.add(m[1]!);
    expect(words.size).toBeGreaterThan(3);
    expect([...words].filter((w) => !Object.hasOwn(kWords, w))).toEqual([]);
  });

  it("tells a user at the task limit to delete tasks, since archiving one frees no place", () => {
    const s = wordText("capacity_reached");
    expect(s).toMatch(/\bdelete\b[^.]*\btasks?\b/i);
    // "archived" may describe the tasks that keep their place; the verb must not be offered.
    expect(s).not.toMatch(/\barchiv(e|ing)\b/i);
  });
});
