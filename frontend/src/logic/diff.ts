// A file change's unified diff as the page draws it: the file header named by the workspace's
// display path (a created file's old side and a deleted file's new side are /dev/null), and each
// line with its kind so that added and removed lines can be coloured.
import type { FileChangeView } from "../snapshot/types";

export type DiffLineKind = "file" | "hunk" | "add" | "del" | "context" | "note";

export interface DiffLine {
  kind: DiffLineKind;
  text: string;
}

export function diffLines(text: string, change: Pick<FileChangeView, "kind" | "displayPath" | "fromDisplayPath">): DiffLine[] {
  const lines = text.endsWith("\n") ? text.slice(0, -1).split("\n") : text.split("\n");
  const oldName = change.kind === "created" ? "/dev/null" : `a/${change.fromDisplayPath ?? change.displayPath}`;
  const newName = change.kind === "deleted" ? "/dev/null" : `b/${change.displayPath}`;
  const out: DiffLine[] = [];
  let inHunk = false;
  for (const line of lines) {
    if (!inHunk && line.startsWith("--- ")) out.push({ kind: "file", text: `--- ${oldName}` });
    else if (!inHunk && line.startsWith("+++ ")) out.push({ kind: "file", text: `+++ ${newName}` });
    else if (line.startsWith("@@")) {
      inHunk = true;
      out.push({ kind: "hunk", text: line });
    } else if (inHunk && line.startsWith("+")) out.push({ kind: "add", text: line });
    else if (inHunk && line.startsWith("-")) out.push({ kind: "del", text: line });
    else if (inHunk && line.startsWith(" ")) out.push({ kind: "context", text: line });
    else out.push({ kind: "note", text: line });
  }
  return out;
}
