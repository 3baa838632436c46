import { useEffect } from "react";
import { useController } from "../app/context";
import { keyCommand, kKeyBindings, kListKeys, neighbourTask } from "../logic/keys";
import { tasksOfWorkspace } from "../logic/tasks";

/** Puts the focus in the composer's message box (after the view has drawn it). */
export function focusComposer(): void {
  requestAnimationFrame(() => {
    const box = document.querySelector<HTMLTextAreaElement>("textarea[data-input=prompt]");
    if (box && !box.disabled) box.focus();
  });
}

/** The page's keys, on the whole document: new task, next and previous task, the composer. */
export function useKeys(): void {
  const c = useController();
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented) return;
      const command = keyCommand(e);
      if (command === null) return;
      e.preventDefault();
      const { snapshot, selectedWorkspaceId, selectedTaskId, settingsPage } = c.getState();
      if (settingsPage !== null && command !== "new-task") return;
      if (command === "new-task") {
        if (settingsPage !== null) c.openSettings(null);
        c.selectTask(null);
        focusComposer();
      } else if (command === "composer") {
        focusComposer();
      } else {
        const ids = tasksOfWorkspace(snapshot, selectedWorkspaceId, false).map((t) => t.id);
        const next = neighbourTask(ids, selectedTaskId, command === "next-task" ? 1 : -1);
        if (next !== null) c.selectTask(next);
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [c]);
}

/** The short list of keys under Settings. */
export function KeysPage() {
  return (
    <div className="keys-page">
      <h2>Keys</h2>
      <table className="keys-list">
        <tbody>
          {[...kKeyBindings, ...kListKeys].map((k) => (
            <tr key={k.what}>
              <td>{k.what}</td>
              <td>
                <kbd>{k.label}</kbd>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}
