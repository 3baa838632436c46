// What a permission request asks to do, drawn from its arguments instead of their JSON text: a
// command as code with its description as text, a file tool's path (relative to the workspace,
// the full path kept for the tooltip) and the change it would make as diff lines, and any other
// argument as a "name: value" line.
import type { DiffLine } from "./diff";

export interface ShownPath {
  /** The path as shown: relative to the workspace when it lies inside it. */
  shown: string;
  /** The path as the tool got it, for the tooltip. */
  full: string;
}

export interface RequestArgsView {
  command: string | null;
  description: string | null;
  path: ShownPath | null;
  diff: DiffLine[];
  fields: Array<{ name: string; value: string }>;
  /** The arguments' text when they are not a JSON object (shown as they came). */
  text: string | null;
}

/** The path relative to the workspace's root when it lies inside it, else as it is. */
export function relativePath(path: string, root: string | null | undefined): string {
  if (!root || !path.startsWith("/")) return path;
  const base = root.endsWith("/") ? root.slice(0, -1) : root;
  if (path === base) return ".";
  return path.startsWith(base + "/") ? path.slice(base.length + 1) : path;
}

export function shownPath(path: string, root: string | null | undefined): ShownPath {
  return { shown: relativePath(path, root), full: path };
}

const kPathKeys = ["file_path", "path", "notebook_path"];
const kCodeKeys = ["command"];

function linesOf(text: string): string[] {
  return (text.endsWith("\n") ? text.slice(0, -1) : text).split("\n");
}

function valueText(v: unknown): string {
  if (typeof v === "string") return v;
  if (typeof v === "number" || typeof v === "boolean") return String(v);
  if (v === null) return "none";
  return JSON.stringify(v);
}

/** The request's arguments as drawn; `root` is the workspace's folder. */
export function requestArgsView(args: string, root: string | null | undefined): RequestArgsView {
  const view: RequestArgsView = { command: null, description: null, path: null, diff: [], fields: [], text: null };
  let parsed: unknown;
  try {
    parsed = JSON.parse(args);
  } catch {
    parsed = undefined;
  }
  if (parsed === null || typeof parsed !== "object" || Array.isArray(parsed)) {
    view.text = args.trim() === "" || args.trim() === "{}" ? null : args;
    return view;
  }
  const o = parsed as Record<string, unknown>;
  const used = new Set<string>();
  for (const k of kCodeKeys)
    if (typeof o[k] === "string") {
      view.command = o[k] as string;
      used.add(k);
    }
  if (typeof o.description === "string") {
    view.description = o.description;
    used.add("description");
  }
  for (const k of kPathKeys)
    if (view.path === null && typeof o[k] === "string") {
      view.path = shownPath(o[k] as string, root);
      used.add(k);
    }
  // The change a file tool would make: a written file's lines as added, an edit's old lines as
  // removed and its new ones as added.
  if (view.path !== null) {
    if (typeof o.content === "string") {
      for (const l of linesOf(o.content)) view.diff.push({ kind: "add", text: `+${l}` });
      used.add("content");
    }
    const edits = Array.isArray(o.edits) ? (o.edits as unknown[]) : typeof o.old_string === "string" || typeof o.new_string === "string" ? [o] : [];
    for (const e of edits) {
      const edit = (e ?? {}) as Record<string, unknown>;
      if (view.diff.length > 0) view.diff.push({ kind: "hunk", text: "@@" });
      if (typeof edit.old_string === "string" && edit.old_string !== "") for (const l of linesOf(edit.old_string)) view.diff.push({ kind: "del", text: `-${l}` });
      if (typeof edit.new_string === "string" && edit.new_string !== "") for (const l of linesOf(edit.new_string)) view.diff.push({ kind: "add", text: `+${l}` });
    }
    if (edits.length > 0) for (const k of ["edits", "old_string", "new_string"]) used.add(k);
  }
  for (const [name, v] of Object.entries(o)) if (!used.has(name)) view.fields.push({ name: name.replace(/_/g, " "), value: valueText(v) });
  return view;
}

export { toolErrorText } from "./toolErrors";

/** A tool row's summary with its target path relative to the workspace, and the full path for
 *  the tooltip (null when the summary names no path). */
export function toolSummaryShown(summary: string, target: string | null | undefined, root: string | null | undefined): { text: string; full: string | null } {
  if (!target || !summary.startsWith(target)) return { text: summary, full: null };
  return { text: relativePath(target, root) + summary.slice(target.length), full: target };
}
