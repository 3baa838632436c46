// The pending permission request of a task and the three answers the page offers: allow once,
// allow for the session (only when the request carries a rule candidate, which the snapshot
// already reflects in its choices) and deny.
import type { PendingUiView, TaskView } from "../snapshot/types";

export interface ApprovalChoice {
  decision: "allow_once" | "allow_session" | "deny_once";
  label: string;
}

const kChoices: ApprovalChoice[] = [
  { decision: "allow_once", label: "Allow once" },
  { decision: "allow_session", label: "Allow for the session" },
  { decision: "deny_once", label: "Deny" },
];

/** The buttons for a pending request, in a fixed order, only for the choices it lists. */
export function approvalChoices(pending: PendingUiView | null): ApprovalChoice[] {
  if (!pending || pending.kind !== "permission") return [];
  const offered = new Set(pending.availableChoices ?? []);
  return kChoices.filter((c) => offered.has(c.decision));
}

export function respondPayload(task: TaskView, pending: PendingUiView, decision: ApprovalChoice["decision"]) {
  return { taskId: task.id, runId: pending.runId, requestId: pending.requestId, kind: "permission", permission: decision };
}

/** A short description of what the request asks for. */
export function describeRequest(pending: PendingUiView): string {
  const ns = pending.toolNamespace && pending.toolNamespace !== "builtin" ? `${pending.toolNamespace} ` : "";
  return `${ns}${pending.tool}`;
}
