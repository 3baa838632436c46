// The skills settings: the snapshot's "skillCatalog", "skillManagement" and each workspace's
// "skillCatalog" as the page reads them, and the arguments of the skill methods. Enablement
// names the catalog and selection revisions of the snapshot shown (and the workspace epoch for
// a project skill); source settings name their revision; recovery names its token.

export interface SkillCatalogView {
  availability: string;
  redacted: boolean;
  revision: string | null;
  selectionRevision: string | null;
  skills: Array<{ skillId: string; invocationName: string; displayName: string; description: string; enabled: boolean }>;
  issues: Array<{ code: string; invocationName: string | null }>;
}

export interface SkillScope {
  kind: "personal" | "project";
  workspaceId: string | null;
}

export interface SkillAsset {
  installId: string | null;
  sourceKind: string;
  scope: SkillScope;
  origin: { ecosystem: string; scope: string } | null;
  managementState: string;
  skillId: string | null;
  invocationName: string;
  displayName: string;
  description: string;
  skillPolicyKey: string | null;
  argumentNames: string[];
  maxValues: number;
  canExport: boolean;
  canReimport: boolean;
  canUninstall: boolean;
  canRetry: boolean;
  enabled: boolean | null;
  enablementState: "enabled" | "disabled" | "inherit" | null;
  canSetEnabled: boolean;
  selectionRevision: string | null;
  issueCodes: string[];
}

export interface SkillSourceEntry {
  sourceId: string;
  enabled: boolean | null;
  canSetEnabled: boolean;
}

export interface SkillDiscoveryEntry {
  sourceId: string;
  state: string;
  reason: string | null;
}

export interface SkillManagementView {
  availability: string;
  enablementAvailability: string;
  sourceSettings: { revision: string | null; health: string; entries: SkillSourceEntry[]; recovery: { canReread: boolean; canReset: boolean; token: string | null } };
  personalSourceDiscovery: SkillDiscoveryEntry[] | null;
  assets: SkillAsset[];
}

export interface SkillPreview {
  previewId: string;
  sourceKind: string;
  invocationName: string;
  displayName: string;
  description: string;
  fileCount: number;
  totalBytes: number;
}

const kEmptyCatalog: SkillCatalogView = { availability: "unavailable", redacted: false, revision: null, selectionRevision: null, skills: [], issues: [] };

export function readSkillCatalog(value: unknown): SkillCatalogView {
  const c = (value ?? {}) as Partial<SkillCatalogView>;
  return { ...kEmptyCatalog, ...c, skills: c.skills ?? [], issues: c.issues ?? [] };
}

/** The skillManagement block, or null while the application manages no skills. */
export function readSkillManagement(snapshot: object | null): SkillManagementView | null {
  const m = (snapshot as { skillManagement?: Partial<SkillManagementView> | null } | null)?.skillManagement;
  if (!m || typeof m !== "object" || m.sourceSettings === undefined) return null;
  return {
    availability: m.availability ?? "unavailable",
    enablementAvailability: m.enablementAvailability ?? "unavailable",
    sourceSettings: m.sourceSettings,
    personalSourceDiscovery: m.personalSourceDiscovery ?? null,
    assets: m.assets ?? [],
  };
}

/** A scope's key in the page: "personal" or "project:<workspace id>". */
export function scopeKey(scope: SkillScope): string {
  return scope.kind === "personal" ? "personal" : `project:${scope.workspaceId ?? ""}`;
}

/** The assets grouped by scope, personal first, then the workspaces in the snapshot's order. */
export function assetsByScope(assets: readonly SkillAsset[], workspaceIds: readonly string[]): Array<{ key: string; assets: SkillAsset[] }> {
  const groups = new Map<string, SkillAsset[]>();
  for (const a of assets) {
    const k = scopeKey(a.scope);
    groups.set(k, [...(groups.get(k) ?? []), a]);
  }
  const order = ["personal", ...workspaceIds.map((id) => `project:${id}`)];
  const keys = [...groups.keys()].sort((a, b) => {
    const ia = order.indexOf(a);
    const ib = order.indexOf(b);
    return (ia < 0 ? order.length : ia) - (ib < 0 ? order.length : ib);
  });
  return keys.map((key) => ({ key, assets: groups.get(key)! }));
}

/** The enablement change of one skill, with the counters of the snapshot shown. */
export function setEnabledPayload(asset: SkillAsset, state: "enabled" | "disabled" | "inherit", catalogRevision: string | null, workspaceEpoch: string | null) {
  const project = asset.scope.kind === "project";
  return {
    skillPolicyKey: asset.skillPolicyKey ?? "",
    scope: asset.scope.kind,
    state,
    workspaceId: project ? asset.scope.workspaceId : null,
    expectedWorkspaceEpoch: project ? workspaceEpoch ?? "0" : null,
    expectedCatalogRevision: catalogRevision ?? "0",
    expectedSelectionRevision: asset.selectionRevision ?? "0",
  };
}

/** The provider a source row belongs to ("compat.zoziri.user" gives "zoziri"): the settings
 * command names a provider and switches both of its rows. */
export function sourceProvider(sourceId: string): string {
  const parts = sourceId.split(".");
  return parts.length === 3 && parts[0] === "compat" ? parts[1] ?? sourceId : sourceId;
}

export function setSourceEnabledPayload(m: SkillManagementView, sourceId: string, enabled: boolean) {
  return { sourceId: sourceProvider(sourceId), enabled, expectedRevision: m.sourceSettings.revision ?? "0" };
}

export function recoverSourcesPayload(m: SkillManagementView, action: "reread" | "reset") {
  return { expectedRecoveryToken: m.sourceSettings.recovery.token ?? "0", action };
}

/** Where an install goes: the personal scope, or a workspace with the epoch shown. */
export function installPayload(previewId: string, target: { workspaceId: string; epoch: string } | null, allowReplace: boolean) {
  return {
    previewId,
    scope: target ? "project" : "personal",
    workspaceId: target ? target.workspaceId : null,
    expectedWorkspaceEpoch: target ? target.epoch : null,
    allowReplace,
  };
}

/** The preview of a chooseImport reply, or null when nothing was chosen. */
export function readPreview(result: unknown): SkillPreview | null {
  const r = result as Partial<SkillPreview> & { selected?: unknown };
  if (!r || r.selected !== true || typeof r.previewId !== "string") return null;
  return {
    previewId: r.previewId,
    sourceKind: r.sourceKind ?? "",
    invocationName: r.invocationName ?? "",
    displayName: r.displayName ?? "",
    description: r.description ?? "",
    fileCount: r.fileCount ?? 0,
    totalBytes: r.totalBytes ?? 0,
  };
}

/** The rule a chosen skill package (or folder) broke, as the preview's refusal names it: the
 *  error names of the package checks, in the words of a package. */
export const kSkillPackageWords: Record<string, string> = {
  SkillDefinitionMissing: "There is no SKILL.md: a skill package or folder needs one.",
  MultipleSkillDefinitions: "There is more than one SKILL.md in the package.",
  InvalidArchiveRoot: "The package's files must all sit in one folder that holds its SKILL.md.",
  InvalidPath: "An entry of the package has a path that leaves its folder, lies more than 64 folders deep or is not allowed.",
  DuplicatePath: "The package holds the same path twice.",
  UnsupportedEntry: "The package holds an entry that is neither a file nor a folder (a link, for example).",
  UnsupportedCompression: "The package uses a compression the application cannot read.",
  ArchiveCorrupt: "The package is not a readable zip file.",
  ArchiveTooLarge: "The package is too large (at most 32 MiB).",
  FileTooLarge: "A file of the package is too large (at most 16 MiB).",
  FileLimitExceeded: "The package holds too many files (at most 512, and at most 4,096 files and folders together).",
  TotalSizeExceeded: "The skill's files are too large together (at most 32 MiB).",
  InvalidDefinition: "The SKILL.md is not valid (its name or description, for example).",
  DefinitionTooLarge: "The SKILL.md is too large (at most 256 KiB).",
};
