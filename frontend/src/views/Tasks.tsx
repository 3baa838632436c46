import { memo, useRef, useState, type KeyboardEvent } from "react";
import { useController, usePageState } from "../app/context";
import { cleanTitle, displayTitle, kTaskStateLabel, taskActions, taskPlacesText, taskRowText, taskState, taskTooltip, tasksOfWorkspace } from "../logic/tasks";
import { historyFill } from "../logic/capacity";
import type { TaskView } from "../snapshot/types";
import { Reason } from "./Reason";
import { wordText } from "../words/words";
import { listMove, withKey } from "../logic/keys";

/** How many task rows were drawn (the bench and the tests read it). */
export const taskRowDraws = { count: 0 };

interface TaskRowProps {
  task: TaskView;
  /** What the row shows of the task (`taskRowText`): the row is drawn again when it changed. */
  shows: string;
  selected: boolean;
  tabStop: boolean;
  confirmingDelete: boolean;
  onFocus: (id: string) => void;
}

// Every snapshot brings every task as a new object: a row is drawn again only when what it shows
// of its task, its selection, its tab stop or its delete confirmation changed.
const TaskRow = memo(function TaskRow({ task, selected, tabStop, confirmingDelete, onFocus }: TaskRowProps) {
  const c = useController();
  taskRowDraws.count += 1;
  const [editing, setEditing] = useState<string | null>(null);
  const state = taskState(task);
  const actions = taskActions(task);
  const commitRename = async () => {
    const title = editing === null ? null : cleanTitle(editing);
    setEditing(null);
    if (title !== null && title !== task.title) await c.rename(task, title);
  };
  return (
    <li className={`task${selected ? " selected" : ""}`} data-task-id={task.id} data-task-state={state} role="presentation">
      {editing === null ? (
        <button
          type="button"
          className="task-open"
          role="option"
          aria-selected={selected}
          tabIndex={tabStop ? 0 : -1}
          data-task-option={task.id}
          onFocus={() => onFocus(task.id)}
          onClick={() => c.selectTask(task.id)}
        >
          <span className="title" title={taskTooltip(task)}>{displayTitle(task)}</span>
          <span className={`state state-${state}`}>{kTaskStateLabel[state]}</span>
          {task.unreadCompletionRunId && !selected && (
            <span className="unseen" role="img" aria-label="Finished since you last looked" title="Finished since you last looked" />
          )}
        </button>
      ) : (
        <input
          className="rename"
          aria-label="Task title"
          value={editing}
          autoFocus
          onChange={(e) => setEditing(e.target.value)}
          onBlur={() => void commitRename()}
          onKeyDown={(e) => {
            if (e.key === "Enter") void commitRename();
            if (e.key === "Escape") setEditing(null);
          }}
        />
      )}
      {selected && (
        <div className="task-actions">
          {actions.rename && (
            <button type="button" data-action="rename" onClick={() => setEditing(task.title)}>
              Rename
            </button>
          )}
          {actions.archive && (
            <button type="button" data-action="archive" onClick={() => void c.archive(task, true)}>
              Archive
            </button>
          )}
          {actions.restore && (
            <button type="button" data-action="restore" onClick={() => void c.archive(task, false)}>
              Restore
            </button>
          )}
          {actions.delete && !confirmingDelete && (
            <button type="button" data-action="delete" onClick={() => c.askDelete(task)}>
              Delete…
            </button>
          )}
          {confirmingDelete && (
            <span className="confirm" role="alertdialog" aria-label="Delete this task?">
              Delete “{task.title || "New task"}” for good?
              <button type="button" data-action="confirm-delete" className="danger" onClick={() => void c.confirmDelete(task)}>
                Delete
              </button>
              <button type="button" data-action="cancel-delete" onClick={() => c.askDelete(null)}>
                Keep
              </button>
            </span>
          )}
          <Reason k={`task:${task.id}:rename`} />
          <Reason k={`task:${task.id}:archive`} />
          <Reason k={`task:${task.id}:delete`} />
        </div>
      )}
    </li>
  );
}, (a: TaskRowProps, b: TaskRowProps) => a.shows === b.shows && a.selected === b.selected && a.tabStop === b.tabStop && a.confirmingDelete === b.confirmingDelete && a.onFocus === b.onFocus);

export function Tasks() {
  const c = useController();
  const { snapshot, selectedWorkspaceId, selectedTaskId, confirmDeleteTaskId } = usePageState();
  const [showArchived, setShowArchived] = useState(false);
  const tasks = tasksOfWorkspace(snapshot, selectedWorkspaceId, showArchived);
  const recovery = snapshot?.capabilities?.taskHistoryRecoveryAvailable === true;
  const places = taskPlacesText(snapshot);
  const fill = historyFill(snapshot);
  // The list is one Tab stop: the row last in focus (else the selected one, else the first) takes
  // the Tab, the arrow keys, Home and End move among the rows and Enter opens one.
  const [focusId, setFocusId] = useState<string | null>(null);
  const listRef = useRef<HTMLUListElement>(null);
  const ids = tasks.map((t) => t.id);
  const stopId = focusId !== null && ids.includes(focusId) ? focusId : selectedTaskId !== null && ids.includes(selectedTaskId) ? selectedTaskId : ids[0] ?? null;
  const onListKey = (e: KeyboardEvent<HTMLUListElement>) => {
    const target = e.target as HTMLElement;
    if (!target.matches("[data-task-option]")) return;
    const next = listMove(ids, stopId, e.key);
    if (next === null) return;
    e.preventDefault();
    setFocusId(next);
    const rows = listRef.current?.querySelectorAll<HTMLElement>("[data-task-option]") ?? [];
    [...rows].find((r) => r.getAttribute("data-task-option") === next)?.focus();
  };
  return (
    <section className="tasks" aria-label="Tasks">
      <div className="tasks-head">
        <h2>{showArchived ? "Archived tasks" : "Tasks"}</h2>
        <button type="button" data-action="new-task" title={withKey("New task", "new-task")} aria-keyshortcuts="Control+N" onClick={() => c.selectTask(null)}>
          New task
        </button>
        {places && (
          <span className={`task-places${places.near ? " near" : ""}`} data-task-places={places.full ? "full" : places.near ? "near" : "room"}>
            {places.text}
          </span>
        )}
        {fill && (
          <span className={`history-fill${fill.near ? " near" : ""}`} data-history-fill={fill.full ? "full" : fill.near ? "near" : "room"}>
            {fill.text}
          </span>
        )}
      </div>
      {recovery && (
        <div className="banner" data-banner="history-recovery">
          Task history could not be saved ({String(snapshot?.capabilities.taskHistoryPersistenceHealth ?? "")}).
          <button type="button" data-action="recover-history" onClick={() => void c.recoverHistory()}>
            Recover history
          </button>
          <Reason k="history.recover" />
        </div>
      )}
      {snapshot?.capabilities?.taskHistoryFull === true && (
        <div className="banner" data-banner="history-full">
          {wordText("history_full")}
        </div>
      )}
      <ul className="task-list" role="listbox" aria-label="Tasks" ref={listRef} onKeyDown={onListKey}>
        {tasks.map((t) => (
          <TaskRow key={t.id} task={t} shows={taskRowText(t)} selected={t.id === selectedTaskId} tabStop={t.id === stopId} confirmingDelete={t.id === confirmDeleteTaskId} onFocus={setFocusId} />
        ))}
      </ul>
      <label className="archived-toggle">
        <input type="checkbox" checked={showArchived} onChange={(e) => setShowArchived(e.target.checked)} /> Show archived
      </label>
    </section>
  );
}
