// What the composer may do for the selected task (or for a new one), and the payloads it sends,
// built only from what the last snapshot says: the binding epoch, the approval revision, the
// generations of the model list and the revisions of new-task admission.
import type { ModelRef, TaskView, WorkbenchSnapshot, WorkspaceView } from "../snapshot/types";
import { taskAtTurnLimit, taskPlacesFull } from "./capacity";

export type Availability = { enabled: true } | { enabled: false; reason: string };
const yes: Availability = { enabled: true };
const no = (reason: string): Availability => ({ enabled: false, reason });

export interface ComposerState {
  mode: "create" | "send" | "queue";
  send: Availability; // create a task, run a turn, or queue the input (by mode)
  // Adding attachments: a queued input is text alone (the application refuses a multimodal
  // one with "unsupported_input"), so nothing is attached while the composer queues.
  attach: Availability;
  withdraw: Availability;
  cancel: Availability;
  compact: Availability;
  cancelCompact: Availability;
}

export function newTaskAvailability(snapshot: WorkbenchSnapshot | null, workspace: WorkspaceView | null): Availability {
  if (!snapshot) return no("not_connected");
  const admission = snapshot.newTaskAdmission;
  if (!admission?.available) return no(admission?.reason && admission.reason !== "none" ? admission.reason : admission?.state ?? "unavailable");
  if (workspace && workspace.authorization !== "available") return no(workspace.authorization);
  return yes;
}

/** What the composer may do; `attachmentCount` is the number of chips the next Send would take. */
export function composerState(snapshot: WorkbenchSnapshot | null, workspace: WorkspaceView | null, task: TaskView | null, attachmentCount = 0): ComposerState {
  if (!task) {
    const admitted = newTaskAvailability(snapshot, workspace);
    return {
      mode: "create",
      // Every task place in use: the application refuses a new task until some are deleted.
      send: admitted.enabled && taskPlacesFull(snapshot) ? no("task_limit") : admitted,
      attach: yes,
      withdraw: no("no_task"),
      cancel: no("no_task"),
      compact: no("no_task"),
      cancelCompact: no("no_task"),
    };
  }
  const live = task.currentRunPhase !== null && task.currentRunId !== "0";
  const compacting = task.activeOperation?.kind === "compact";
  const stopping = task.currentRunPhase === "stopping";
  // A task holding as many Runs as a task may takes no further turn, queued or sent: the
  // application refuses the next Run and keeps the ones it has.
  const atLimit = taskAtTurnLimit(snapshot, task);
  let send: Availability;
  if (live) send = task.queuedInput ? no("queue_occupied") : stopping ? no("run_stopping") : atLimit ? no("turn_limit") : attachmentCount > 0 ? no("unsupported_input") : yes;
  else if (compacting) send = no("task_busy");
  else if (!task.continuationAvailable) send = no(task.continuationUnavailableReason ?? task.lifecycle);
  else if (task.binding.availability !== "available") send = no(task.binding.unavailableReason ?? "binding_unavailable");
  else if (atLimit) send = no("turn_limit");
  else send = yes;
  return {
    mode: live ? "queue" : "send",
    send,
    attach: live ? no("unsupported_input") : yes,
    withdraw: task.queuedInput ? yes : no("no_queued_input"),
    cancel: live && !stopping ? yes : no(live ? "run_stopping" : "task_idle"),
    compact: !live && !compacting && task.continuationAvailable && (task.runs ?? []).length > 0 ? yes : no(live || compacting ? "task_busy" : "nothing_to_compact"),
    cancelCompact: compacting ? yes : no("no_compaction"),
  };
}

let operationCounter = 0;
/** An operation id for the queue methods: 1 to 64 printable bytes, unique in this page. */
export function nextOperationId(now: number = Date.now()): string {
  operationCounter += 1;
  return `op-${now.toString(36)}-${operationCounter}`;
}

export function createPayload(
  snapshot: WorkbenchSnapshot,
  workspace: WorkspaceView | null,
  approvalMode: string,
  modelSelection: null | { targetModelRef: ModelRef; expectedSourceGeneration: string; expectedCatalogGeneration: string } = null,
) {
  const admission = snapshot.newTaskAdmission;
  return {
    workspace:
      workspace && workspace.kind === "manual"
        ? { kind: "manual", workspaceId: workspace.id, expectedWorkspaceEpoch: workspace.epoch }
        : { kind: "automatic", workspaceId: null, expectedWorkspaceEpoch: null },
    approvalMode,
    modelSelection,
    expectedSelectionRevision: admission.activeSelectionRevision,
    expectedExecutionGeneration: admission.activeGeneration,
    expectedSkillCatalogRevision: null,
    expectedSkillSelectionRevision: null,
  };
}

/** A task input: the text alone ({"kind":"text"}), with attachment tokens ("multimodal"), or a
 *  skill the user called ("skill"). */
export type TaskInput =
  | { kind: "text"; text: string }
  | { kind: "multimodal"; text: string; attachmentTokens: string[] }
  | { kind: "skill"; skillId: string; catalogRevision: string; selectionRevision: string; argumentValues: string[] };

export function runPayload(task: TaskView, text: string, input: TaskInput = { kind: "text", text }) {
  return { taskId: task.id, expectedBindingEpoch: task.binding.epoch, input };
}

/** The first turn of a task just created, from the create's reply (its task id and binding epoch):
 *  no snapshot shows the task yet. */
export function newTaskRunPayload(taskId: string, bindingEpoch: string, input: TaskInput) {
  return { taskId, expectedBindingEpoch: bindingEpoch, input };
}

export function queuePayload(task: TaskView, text: string, operationId: string, input: TaskInput = { kind: "text", text }) {
  return {
    taskId: task.id,
    runId: task.currentRunId,
    operationId,
    expectedBindingEpoch: task.binding.epoch,
    input,
  };
}

export function withdrawPayload(task: TaskView, operationId: string) {
  const q = task.queuedInput;
  return { taskId: task.id, operationId, runId: q?.runId ?? task.currentRunId, revision: q?.revision ?? "0" };
}

export function approvalModePayload(task: TaskView, targetMode: string) {
  return {
    taskId: task.id,
    targetMode,
    expectedBindingEpoch: task.binding.epoch,
    expectedApprovalRevision: task.approvalRevision,
  };
}

export interface ModelChoice {
  ref: ModelRef;
  label: string;
  sourceGeneration: string;
  catalogGeneration: string;
}

/** The models a task may switch to: every model of the listed sources and of the enabled custom
 *  providers that are ready, with the generations the switch must name. */
export function modelChoices(snapshot: WorkbenchSnapshot | null): ModelChoice[] {
  const out: ModelChoice[] = [];
  const models = snapshot?.models;
  if (!models) return out;
  for (const p of models.providers ?? [])
    for (const m of p.models ?? [])
      out.push({
        ref: { sourceId: p.id, modelId: m.id },
        label: `${m.displayName || m.id} (${p.displayName})`,
        sourceGeneration: p.sourceGeneration,
        catalogGeneration: p.catalogGeneration,
      });
  for (const p of models.customProviders ?? []) {
    if (!p.enabled) continue;
    for (const m of p.models ?? [])
      if (m.ready !== false)
        out.push({
          ref: { sourceId: p.id, modelId: m.id },
          label: `${m.displayName || m.id} (${p.displayName})`,
          sourceGeneration: p.sourceGeneration,
          catalogGeneration: p.catalogGeneration,
        });
  }
  return out;
}

export function selectModelPayload(task: TaskView, choice: ModelChoice) {
  return {
    taskId: task.id,
    expectedModel: task.binding.model,
    targetModelRef: choice.ref,
    expectedExecutionGeneration: task.binding.executionGeneration,
    expectedSourceGeneration: choice.sourceGeneration,
    expectedCatalogGeneration: choice.catalogGeneration,
  };
}

/** A model's name as people read it ("Coder One (Local provider)"), found among every listed
 *  model whether or not it is ready now, by source and id (else by id alone); the id only when
 *  no list names it. */
export function modelName(snapshot: WorkbenchSnapshot | null, ref: { sourceId: string; modelId: string }): string {
  const sources = [...(snapshot?.models?.providers ?? []), ...(snapshot?.models?.customProviders ?? [])];
  const named = (p: (typeof sources)[number], m: { id: string; displayName?: string }) => `${m.displayName || m.id} (${p.displayName})`;
  for (const p of sources) if (p.id === ref.sourceId) for (const m of p.models ?? []) if (m.id === ref.modelId) return named(p, m);
  for (const p of sources) for (const m of p.models ?? []) if (m.id === ref.modelId) return named(p, m);
  return ref.modelId;
}
