// Calling an installed skill from the composer: "/name arguments" (or a pick from the "/" list)
// becomes the run input of kind "skill", naming the catalog and selection revisions of the
// catalog the task binds, and the arguments as positional values.
import type { WorkbenchSnapshot } from "../snapshot/types";
import { readSkillCatalog, type SkillCatalogView } from "./settingsSkills";

export type SkillEntryView = SkillCatalogView["skills"][number];

export interface SkillInput {
  kind: "skill";
  skillId: string;
  catalogRevision: string;
  selectionRevision: string;
  argumentValues: string[];
}

/** The catalog a task of the workspace binds: the workspace's own, or (no workspace chosen, so an
 *  automatic one) the personal catalog. */
export function skillCatalogFor(snapshot: WorkbenchSnapshot | null, workspaceId: string | null): SkillCatalogView {
  const s = snapshot as { skillCatalog?: unknown; workspaces?: Array<{ id: string; skillCatalog?: unknown }> } | null;
  if (workspaceId !== null) {
    const w = s?.workspaces?.find((x) => x.id === workspaceId);
    if (w) return readSkillCatalog(w.skillCatalog);
  }
  return readSkillCatalog(s?.skillCatalog);
}

/** The skills the user may call: those of a ready catalog that are enabled. */
export function callableSkills(catalog: SkillCatalogView): SkillEntryView[] {
  if (catalog.availability !== "ready" || catalog.revision === null || catalog.selectionRevision === null) return [];
  return catalog.skills.filter((k) => k.enabled);
}

/** The picker's list while the text is a "/" and the start of a name (no space yet). */
export function skillSuggestions(text: string, catalog: SkillCatalogView): SkillEntryView[] {
  if (!/^\/[^\s]*$/.test(text)) return [];
  const typed = text.slice(1).toLowerCase();
  return callableSkills(catalog).filter((k) => k.invocationName.toLowerCase().startsWith(typed));
}

/** The arguments after the name: split at spaces; double quotes keep spaces in one value. */
export function splitSkillArguments(rest: string): string[] {
  const out: string[] = [];
  let current = "";
  let quoted = false;
  let started = false;
  for (const ch of rest) {
    if (ch === '"') {
      quoted = !quoted;
      started = true;
    } else if (!quoted && /\s/.test(ch)) {
      if (started) out.push(current);
      current = "";
      started = false;
    } else {
      current += ch;
      started = true;
    }
  }
  if (started) out.push(current);
  return out;
}

/** The skill input of "/name arguments" when name is a skill the user may call, else null (the
 *  text goes as it stands: a path such as "/etc/hosts" is no skill). */
export function skillInvocation(text: string, catalog: SkillCatalogView): SkillInput | null {
  const m = /^\/(\S+)(?:\s+([\s\S]*))?$/.exec(text.trim());
  if (!m) return null;
  const skill = callableSkills(catalog).find((k) => k.invocationName === m[1]);
  if (!skill) return null;
  return {
    kind: "skill",
    skillId: skill.skillId,
    catalogRevision: catalog.revision!,
    selectionRevision: catalog.selectionRevision!,
    argumentValues: splitSkillArguments(m[2] ?? ""),
  };
}
