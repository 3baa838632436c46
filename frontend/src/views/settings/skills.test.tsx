// The skills page against a stand-in native side: the skills by scope with their enablement,
// the sources, import and install, detail, export, reimport, uninstall, retry and the catalog
// refreshes, each call carrying the counters of the snapshot shown, refusals beside their
// controls and a skill's definition shown only as text.
import { act } from "react";
import { describe, expect, it } from "vitest";
import type { SkillAsset } from "../../logic/settingsSkills";
import { FakeHost, native, snapshot, task, workspace } from "../../test/fakeHost";
import { $, click, mount, settle } from "../../test/pageHarness";
import { freezeReadSnapshots } from "../../snapshot/frozen";

// Page code never writes into a snapshot: the reader shares its task objects between snapshots.
freezeReadSnapshots();

async function choose(sel: string, value: string) {
  const el = $(sel) as HTMLSelectElement;
  if (!el) throw new Error(`no ${sel}`);
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value")!.set!.call(el, value);
    el.dispatchEvent(new Event("change", { bubbles: true }));
  });
  await settle();
}
const lastPayload = (host: FakeHost, command: string) => [...host.calls].reverse().find((c) => c.command === command)?.payload;
const kInstall = "000102030405060708090a0b0c0d0e0f";

function asset(over: Partial<SkillAsset> = {}): SkillAsset {
  return {
    installId: kInstall,
    sourceKind: "local_package",
    scope: { kind: "personal", workspaceId: null },
    origin: { ecosystem: "agents", scope: "personal" },
    managementState: "ready",
    skillId: "sk-1",
    invocationName: "my-skill",
    displayName: "my-skill",
    description: "Does things",
    skillPolicyKey: "pk-1",
    argumentNames: [],
    maxValues: 0,
    canExport: true,
    canReimport: true,
    canUninstall: true,
    canRetry: false,
    enabled: true,
    enablementState: "enabled",
    canSetEnabled: true,
    selectionRevision: "5",
    issueCodes: [],
    ...over,
  };
}
const catalog = (revision: string) => ({ availability: "ready", redacted: false, revision, selectionRevision: "5", skills: [], issues: [] });
function management(over: Record<string, unknown> = {}) {
  return {
    availability: "ready",
    enablementAvailability: "ready",
    sourceSettings: {
      revision: "3",
      health: "ready",
      entries: [
        { sourceId: "zoziri", enabled: false, canSetEnabled: true },
        { sourceId: "codex", enabled: true, canSetEnabled: true },
      ],
      recovery: { canReread: false, canReset: false, token: null },
    },
    personalSourceDiscovery: [{ sourceId: "agents-user", state: "checked", reason: null }],
    assets: [
      asset(),
      asset({ installId: null, sourceKind: "external", managementState: "externally_managed", scope: { kind: "project", workspaceId: "1" }, invocationName: "ws-skill", displayName: "ws-skill", skillPolicyKey: "pk-2", enablementState: "inherit", selectionRevision: "9", canExport: false, canReimport: false, canUninstall: false }),
    ],
    ...over,
  };
}
const withSkills = (over: Record<string, unknown> = {}, rest: Record<string, unknown> = {}) =>
  snapshot({ skillCatalog: catalog("41"), skillManagement: management(over), workspaces: [workspace("1", { epoch: "7", skillCatalog: catalog("42") })], ...rest });

describe("the skills page", () => {
  it("shows an installed skill whose SKILL.md went missing in words, not as ready", async () => {
    const host = new FakeHost(withSkills({ assets: [asset({ managementState: "missing", issueCodes: ["invalid_definition"], canExport: false, canReimport: false })] }));
    await mount(host, "skills");
    const card = $("[data-skill='my-skill']")!;
    expect(card.querySelector(".settings-state")!.textContent).toBe("Missing");
    expect(card.querySelector("[data-issues]")!.textContent).toBe("Its SKILL.md is missing or not valid.");
    expect(card.querySelector("[data-issues]")!.getAttribute("data-issues")).toBe("invalid_definition");
  });
  it("sets enablement per scope with the catalog and selection revisions and the workspace epoch shown", async () => {
    const host = new FakeHost(withSkills());
    host.handlers.set("orvane.skills.setEnabled", () => ({ applied: true, selectionRevision: "6", reason: null }));
    await mount(host, "skills");
    expect($("[data-skill-scope='personal'] [data-skill='my-skill']")).not.toBeNull();
    expect($("[data-skill-scope='project:1'] [data-skill='ws-skill']")).not.toBeNull();
    await click("[data-skill='my-skill'] [data-action='skill.enabled']");
    expect(lastPayload(host, "orvane.skills.setEnabled")).toEqual({
      skillPolicyKey: "pk-1", scope: "personal", state: "disabled", workspaceId: null, expectedWorkspaceEpoch: null, expectedCatalogRevision: "41", expectedSelectionRevision: "5",
    });
    await choose("[data-skill='ws-skill'] [data-action='skill.enablement']", "disabled");
    expect(lastPayload(host, "orvane.skills.setEnabled")).toEqual({
      skillPolicyKey: "pk-2", scope: "project", state: "disabled", workspaceId: "1", expectedWorkspaceEpoch: "7", expectedCatalogRevision: "42", expectedSelectionRevision: "9",
    });
    // The snapshot, not the call, says what the state is now.
    host.handlers.set("orvane.skills.setEnabled", () => ({ applied: false, selectionRevision: null, reason: "stale_catalog" }));
    await click("[data-skill='my-skill'] [data-action='skill.enabled']");
    expect($(`[data-reason-for='skill:${kInstall}:enabled']`)?.getAttribute("data-reason")).toBe("stale_catalog");
    expect(($("[data-skill='my-skill'] [data-action='skill.enabled']") as HTMLInputElement).checked).toBe(true);
  });

  it("switches a provider's sources by the provider the snapshot's row belongs to", async () => {
    const ids = ["compat.zoziri.user", "compat.zoziri.workspace", "compat.codex.user", "compat.codex.workspace"];
    const sourceSettings = {
      revision: "3",
      health: "ready",
      entries: ids.map((sourceId) => ({ sourceId, enabled: false, canSetEnabled: true })),
      recovery: { canReread: false, canReset: false, token: null },
    };
    const host = new FakeHost(withSkills({ sourceSettings }));
    host.handlers.set("orvane.skills.setSourceEnabled", () => ({ applied: true, revision: "4", reason: null }));
    await mount(host, "skills");
    const sent: Record<string, string> = { "compat.zoziri.user": "zoziri", "compat.zoziri.workspace": "zoziri", "compat.codex.user": "codex", "compat.codex.workspace": "codex" };
    for (const id of ids) {
      await click(`[data-source-id='${id}'] input`);
      expect(lastPayload(host, "orvane.skills.setSourceEnabled")).toEqual({ sourceId: sent[id], enabled: true, expectedRevision: "3" });
    }
  });

  it("names the sources and what their look-up found in words, not by their ids", async () => {
    const sourceSettings = {
      revision: "3",
      health: "recovery_required",
      entries: ["compat.zoziri.user", "compat.codex.user"].map((sourceId) => ({ sourceId, enabled: true, canSetEnabled: true })),
      recovery: { canReread: false, canReset: false, token: null },
    };
    const personalSourceDiscovery = [
      { sourceId: "agents.user.default", state: "checked", reason: null },
      { sourceId: "compat.zoziri.user", state: "error", reason: "unreadable" },
    ];
    const host = new FakeHost(withSkills({ sourceSettings, personalSourceDiscovery }));
    await mount(host, "skills");
    const text = $("[data-page='skills']")!.textContent!;
    expect($("[data-discovery-source='agents.user.default']")!.textContent).toBe("Your skills folder: Checked");
    expect($("[data-discovery-source='compat.zoziri.user']")!.textContent).toBe("Zoziri skills (yours): Error (Cannot be read)");
    expect($("[data-source-id='compat.codex.user']")!.textContent).toBe("Codex skills (yours)");
    expect($("[data-skill='ws-skill']")!.textContent).toContain("Managed outside the application");
    for (const code of ["agents.user.default", "compat.", "externally_managed", "recovery_required", "unreadable", "checked"]) expect(text).not.toContain(code);
  });

  it("turns sources on and off with the settings revision, and recovers them with the token shown", async () => {
    const host = new FakeHost(withSkills());
    host.handlers.set("orvane.skills.setSourceEnabled", () => ({ applied: true, revision: "4", reason: null }));
    host.handlers.set("orvane.skills.recoverSourceSettings", () => ({ applied: false, revision: null, reason: "stale_token" }));
    await mount(host, "skills");
    await click("[data-source-id='zoziri'] input");
    expect(lastPayload(host, "orvane.skills.setSourceEnabled")).toEqual({ sourceId: "zoziri", enabled: true, expectedRevision: "3" });
    expect($("[data-action='skills.reread']")).toBeNull();
    host.setSnapshot(withSkills({ sourceSettings: { revision: null, health: "corrupt", entries: [{ sourceId: "zoziri", enabled: null, canSetEnabled: false }], recovery: { canReread: true, canReset: true, token: "12" } } }, { revision: "2" }));
    await act(async () => host.emit("orvane:workbench-changed", { revision: "2" }));
    await settle();
    await click("[data-action='skills.reset']");
    expect(lastPayload(host, "orvane.skills.recoverSourceSettings")).toEqual({ expectedRecoveryToken: "12", action: "reset" });
    expect($("[data-reason-for='skills.recover']")?.getAttribute("data-reason")).toBe("stale_token");
  });

  it("imports a package: the preview is shown, and its confirmation installs it once into the scope chosen", async () => {
    const host = new FakeHost(withSkills());
    host.handlers.set("orvane.skills.chooseImport", (p) =>
      (p as { kind: string }).kind === "directory"
        ? { selected: false }
        : { selected: true, previewId: "77", sourceKind: "local_package", invocationName: "new-skill", displayName: "new-skill", description: "<b>bold</b>", fileCount: 3, totalBytes: 120 },
    );
    host.handlers.set("orvane.skills.install", () => ({ accepted: true, installId: kInstall, verificationPending: true, reason: null }));
    await mount(host, "skills");
    await click("[data-action='skills.chooseDirectory']");
    expect(lastPayload(host, "orvane.skills.chooseImport")).toEqual({ kind: "directory" });
    expect($("[data-preview]")).toBeNull();
    await click("[data-action='skills.choosePackage']");
    expect($("[data-preview='77'] [data-preview-name]")?.textContent).toBe("new-skill");
    expect($("[data-preview='77'] b")).toBeNull();
    await choose("[data-field='install.scope']", "project:1");
    await click("[data-field='install.allowReplace']");
    await click("[data-action='skills.install']");
    expect(lastPayload(host, "orvane.skills.install")).toEqual({ previewId: "77", scope: "project", workspaceId: "1", expectedWorkspaceEpoch: "7", allowReplace: true });
    expect($("[data-preview]")).toBeNull();
    // A refused install shows the application's word.
    host.handlers.set("orvane.skills.install", () => ({ accepted: false, installId: null, verificationPending: false, reason: "invalid_preview" }));
    await click("[data-action='skills.choosePackage']");
    await choose("[data-field='install.scope']", "personal");
    await click("[data-action='skills.install']");
    expect(lastPayload(host, "orvane.skills.install")).toMatchObject({ previewId: "77", scope: "personal", workspaceId: null, expectedWorkspaceEpoch: null });
    expect($("[data-reason-for='skills.install']")?.getAttribute("data-reason")).toBe("invalid_preview");
  });

  it("says which rule a refused package broke in the package's words, never as the error's name", async () => {
    const host = new FakeHost(withSkills());
    await mount(host, "skills");
    const cases: Array<[string, string]> = [
      ["DefinitionTooLarge", "SKILL.md"],
      ["SkillDefinitionMissing", "SKILL.md"],
      ["InvalidDefinition", "SKILL.md"],
      ["FileTooLarge", "16 MiB"],
      ["ArchiveTooLarge", "32 MiB"],
      ["TotalSizeExceeded", "32 MiB"],
      ["InvalidPath", "64 folders deep"],
      ["FileLimitExceeded", "4,096 files and folders"],
    ];
    for (const [error, named] of cases) {
      host.handlers.set("orvane.skills.chooseImport", () => {
        throw native(error);
      });
      await click("[data-action='skills.choosePackage']");
      const said = $("[data-reason-for='skills.chooseImport']");
      expect(said?.getAttribute("data-reason")).toBe(error);
      expect(said?.textContent).toContain(named);
      expect($("[data-preview]")).toBeNull();
    }
  });

  it("shows a skill's definition only as text, exports, reimports, uninstalls and retries by install id", async () => {
    const host = new FakeHost(withSkills({ assets: [asset({ canRetry: true })] }));
    host.handlers.set("orvane.skills.detail", () => ({ available: true, definition: "---\nname: my-skill\n---\n<img src=x onerror=alert(1)>", fileCount: 2, totalBytes: 64, reason: null }));
    host.handlers.set("orvane.skills.export", () => ({ exported: true, fileName: "my-skill.skill", reason: null }));
    host.handlers.set("orvane.skills.chooseImport", () => ({ selected: true, previewId: "78", sourceKind: "local_package", invocationName: "my-skill", displayName: "my-skill", description: "", fileCount: 1, totalBytes: 10 }));
    const op = () => ({ accepted: true, installId: kInstall, verificationPending: true, reason: null });
    for (const m of ["reimport", "uninstall", "retry"]) host.handlers.set(`orvane.skills.${m}`, op);
    await mount(host, "skills");
    const card = "[data-skill='my-skill']";
    await click(`${card} [data-action='skill.detail']`);
    expect(lastPayload(host, "orvane.skills.detail")).toEqual({ installId: kInstall });
    expect($(`${card} .skill-definition`)?.textContent).toContain("<img src=x onerror=alert(1)>");
    expect($(`${card} [data-skill-detail] img`)).toBeNull();
    await click(`${card} [data-action='skill.export']`);
    expect(lastPayload(host, "orvane.skills.export")).toEqual({ installId: kInstall });
    expect($(`${card} [data-exported]`)?.getAttribute("data-exported")).toBe("my-skill.skill");
    // A cancelled folder choice says nothing.
    host.handlers.set("orvane.skills.export", () => ({ exported: false, fileName: null, reason: "cancelled" }));
    await click(`${card} [data-action='skill.export']`);
    expect($(`[data-reason-for='skill:${kInstall}:export']`)).toBeNull();
    await click(`${card} [data-action='skill.reimport']`);
    expect(host.count("orvane.skills.reimport")).toBe(0);
    await click(`${card} [data-action='skill.reimport.confirm']`);
    expect(lastPayload(host, "orvane.skills.reimport")).toEqual({ installId: kInstall, previewId: "78" });
    // The newer copy may also be a folder.
    host.handlers.set("orvane.skills.chooseImport", () => ({ selected: true, previewId: "79", sourceKind: "local_directory", invocationName: "my-skill", displayName: "my-skill", description: "", fileCount: 1, totalBytes: 10 }));
    await click(`${card} [data-action='skill.reimportDirectory']`);
    expect(lastPayload(host, "orvane.skills.chooseImport")).toEqual({ kind: "directory" });
    await click(`${card} [data-action='skill.reimport.confirm']`);
    expect(lastPayload(host, "orvane.skills.reimport")).toEqual({ installId: kInstall, previewId: "79" });
    await click(`${card} [data-action='skill.uninstall']`);
    await click(`${card} [data-action='skill.retry']`);
    expect(lastPayload(host, "orvane.skills.uninstall")).toEqual({ installId: kInstall });
    expect(lastPayload(host, "orvane.skills.retry")).toEqual({ installId: kInstall });
    host.handlers.set("orvane.skills.detail", () => ({ available: false, definition: null, fileCount: 0, totalBytes: 0, reason: "asset_unavailable" }));
    host.handlers.set("orvane.skills.retry", () => ({ accepted: false, installId: null, verificationPending: false, reason: "operation_in_progress" }));
    await click(`${card} [data-action='skill.detail']`);
    await click(`${card} [data-action='skill.retry']`);
    expect($(`[data-reason-for='skill:${kInstall}:detail']`)?.getAttribute("data-reason")).toBe("asset_unavailable");
    expect($(`[data-reason-for='skill:${kInstall}:retry']`)?.getAttribute("data-reason")).toBe("operation_in_progress");
  });

  it("refreshes the personal catalog, a workspace's with its epoch and the selected task's with its binding epoch", async () => {
    const host = new FakeHost(withSkills({}, { tasks: [task("4")] }));
    host.handlers.set("orvane.skills.refreshCatalog", () => ({ accepted: true, reason: null }));
    host.handlers.set("orvane.workspaces.refreshSkillCatalog", () => ({ accepted: false, workspaceId: "1", reason: "catalog_loading" }));
    host.handlers.set("orvane.tasks.refreshSkillCatalog", () => ({ accepted: true, taskId: "4", reason: null }));
    const c = await mount(host, "skills");
    await act(async () => c.selectTask("4"));
    await settle();
    await click("[data-action='skills.refreshCatalog']");
    await click("[data-skill-scope='project:1'] [data-action='skills.refreshWorkspace']");
    await click("[data-action='skills.refreshTask']");
    expect(lastPayload(host, "orvane.skills.refreshCatalog")).toEqual({});
    expect(lastPayload(host, "orvane.workspaces.refreshSkillCatalog")).toEqual({ workspaceId: "1", expectedWorkspaceEpoch: "7" });
    expect(lastPayload(host, "orvane.tasks.refreshSkillCatalog")).toEqual({ taskId: "4", expectedBindingEpoch: "5" });
    expect($("[data-reason-for='skills.refresh:project:1']")?.getAttribute("data-reason")).toBe("catalog_loading");
  });
});
