import { useController, usePageState } from "../app/context";
import type { WorkbenchSnapshot } from "../snapshot/types";

interface SetAsideTask {
  id: string;
  title: string | null;
}
interface HistorySetAside {
  state: string;
  file: string | null;
  tasks: SetAsideTask[];
  moreTasks: string;
  unreadableStretches: boolean;
}

function setAsideOf(snapshot: WorkbenchSnapshot | null): HistorySetAside | null {
  const v = snapshot?.capabilities?.taskHistorySetAside as HistorySetAside | null | undefined;
  return v !== null && typeof v === "object" && Array.isArray(v.tasks) ? v : null;
}

function textOf(v: unknown): string | null {
  return typeof v === "string" && v.length > 0 ? v : null;
}

function taskWords(t: SetAsideTask): string {
  return t.title !== null ? `task ${t.id} “${t.title}”` : `task ${t.id}`;
}

/** What a damaged or unreadable store did at start-up, and which store keeps new tasks out. */
export function StoreDamageBanner() {
  const c = useController();
  const { snapshot } = usePageState();
  const setAside = setAsideOf(snapshot);
  const historyRefusal = textOf(snapshot?.capabilities?.taskHistoryRecoveryRefusal);
  const scheduledRefusal = textOf(snapshot?.capabilities?.scheduledTaskRecoveryRefusal);
  const reason = snapshot?.newTaskAdmission?.reason ?? "none";
  const scheduledBlocks = snapshot?.newTaskAdmission?.available === false && reason.startsWith("schedule_persistence");
  const scheduledHealth = String(snapshot?.capabilities?.scheduledTaskPersistenceHealth ?? "");
  return (
    <>
      {setAside && (
        <div className="banner" data-banner="history-set-aside" data-file={setAside.file ?? ""}>
          <span>
            The task history was damaged:{" "}
            {setAside.tasks.length > 0 ? setAside.tasks.map(taskWords).join(", ") : "part of the file"} could not be read
            {setAside.moreTasks !== "0" ? ` (and ${setAside.moreTasks} more)` : ""}
            {setAside.unreadableStretches && setAside.tasks.length > 0 ? ", and part of the file is cut or unreadable" : ""}.{" "}
            {setAside.state === "kept" && setAside.file
              ? `The whole file as it was is kept in ${setAside.file}.`
              : "The file could not be copied aside, so the history is not saved while this run lasts."}
          </span>
        </div>
      )}
      {historyRefusal && (
        <div className="banner" data-banner="history-recovery-refused">
          Recover history cannot go on: {historyRefusal}. The file is left as it is.
        </div>
      )}
      {scheduledBlocks && (
        <div className="banner" data-banner="new-task-blocked" data-store="scheduled-tasks" data-reason={reason}>
          <span>
            New tasks are blocked by the scheduled-task store (workbench/scheduled-tasks.json: {scheduledHealth}).
            {scheduledRefusal ? ` Its recovery cannot go on: ${scheduledRefusal}; the path is left as it is.` : ""}
          </span>
          <button type="button" data-action="open-scheduled-recovery" onClick={() => c.openSettings("scheduled")}>
            Open scheduled tasks
          </button>
        </div>
      )}
    </>
  );
}
