// The page's keys: what each does, how it is written in a tooltip and in Settings → Keys, and
// which key event it is. One table, so the tooltips, the list and the handler cannot disagree.

export type KeyCommand = "new-task" | "next-task" | "previous-task" | "composer";

export interface KeyBinding {
  command: KeyCommand;
  /** What the key does, as the list under Settings says it. */
  what: string;
  /** The key as written for people ("Ctrl+N"). */
  label: string;
  ctrl: boolean;
  alt: boolean;
  shift: boolean;
  /** KeyboardEvent.key, compared without case for letters. */
  key: string;
}

export const kKeyBindings: KeyBinding[] = [
  { command: "new-task", what: "New task", label: "Ctrl+N", ctrl: true, alt: false, shift: false, key: "n" },
  { command: "next-task", what: "Next task", label: "Ctrl+Page Down", ctrl: true, alt: false, shift: false, key: "PageDown" },
  { command: "previous-task", what: "Previous task", label: "Ctrl+Page Up", ctrl: true, alt: false, shift: false, key: "PageUp" },
  { command: "composer", what: "Go to the message box", label: "Ctrl+L", ctrl: true, alt: false, shift: false, key: "l" },
];

/** The keys that the task list itself answers while it has the focus. */
export const kListKeys: Array<{ what: string; label: string }> = [
  { what: "Move through the task list", label: "Up, Down, Home, End" },
  { what: "Open the task in focus", label: "Enter" },
  { what: "Send the message", label: "Ctrl+Enter" },
];

export interface KeyEventLike {
  key: string;
  ctrlKey: boolean;
  metaKey?: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

/** The command a key event stands for, or null. */
export function keyCommand(e: KeyEventLike): KeyCommand | null {
  for (const b of kKeyBindings) {
    if (b.ctrl !== e.ctrlKey || b.alt !== e.altKey || b.shift !== e.shiftKey) continue;
    if (e.key === b.key || (b.key.length === 1 && e.key.toLowerCase() === b.key)) return b.command;
  }
  return null;
}

/** A button's tooltip with its key: "New task (Ctrl+N)". */
export function withKey(text: string, command: KeyCommand): string {
  const b = kKeyBindings.find((k) => k.command === command);
  return b ? `${text} (${b.label})` : text;
}

/** The id the task list moves to from the current one, for a list key; null for any other key. */
export function listMove(ids: string[], current: string | null, key: string): string | null {
  if (ids.length === 0) return null;
  const at = current === null ? -1 : ids.indexOf(current);
  switch (key) {
    case "ArrowDown":
      return ids[at < 0 ? 0 : Math.min(at + 1, ids.length - 1)] ?? null;
    case "ArrowUp":
      return ids[at < 0 ? 0 : Math.max(at - 1, 0)] ?? null;
    case "Home":
      return ids[0] ?? null;
    case "End":
      return ids[ids.length - 1] ?? null;
    default:
      return null;
  }
}

/** The task a next/previous key selects: the neighbour of the selected one, wrapping at the ends;
 *  from a new task (no selection) next goes to the first, previous to the last. */
export function neighbourTask(ids: string[], selected: string | null, step: 1 | -1): string | null {
  if (ids.length === 0) return null;
  const at = selected === null ? -1 : ids.indexOf(selected);
  if (at < 0) return (step === 1 ? ids[0] : ids[ids.length - 1]) ?? null;
  return ids[(at + step + ids.length) % ids.length] ?? null;
}
