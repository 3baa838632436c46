// The scheduled tasks settings: the snapshot's list as the page reads it, and the arguments of
// the scheduled-task methods. Times travel as decimal texts of Unix seconds; what the page cannot
// turn into a time is sent as "0", which the application refuses with its own reason.
import type { ModelsSettings } from "./settingsModels";

export interface ScheduledBinding {
  modelRef: { sourceId: string; modelId: string };
  selectionRevision: string;
  sourceGeneration: string;
  protocol: string;
}

export type Recurrence = { kind: "interval"; startAtUnixSeconds: string; everySeconds: string } | { kind: "once"; atUnixSeconds: string };

export interface ScheduledOccurrence {
  plannedAtUnixSeconds: string;
  triggeredAtUnixSeconds: string;
  source: "timer" | "manual";
  result: string;
  taskId: string | null;
  reason: string | null;
  taskOutcome: string | null;
}

export interface ScheduledTaskSettings {
  id: string;
  epoch: string;
  title: string;
  titleRedacted: boolean;
  enabled: boolean;
  health: string;
  failureReason: string | null;
  binding: ScheduledBinding & { status?: string };
  permissionProfile: "full_access" | "approval_required";
  input: { kind: "text"; text: string; redacted?: boolean };
  recurrence: Recurrence;
  nextRunAtUnixSeconds: string | null;
  occurrences: ScheduledOccurrence[];
}

export function readScheduled(snapshot: object | null): ScheduledTaskSettings[] {
  const list = (snapshot as { scheduledTasks?: unknown } | null)?.scheduledTasks;
  return Array.isArray(list) ? (list as ScheduledTaskSettings[]) : [];
}

/** The binding of a new scheduled task: the default model with the counters of its source, or
 *  null when no default model is chosen. */
export function defaultBinding(m: ModelsSettings): ScheduledBinding | null {
  const d = m.defaultSelection;
  if (!d) return null;
  const custom = m.customProviders.find((p) => p.id === d.sourceId);
  if (custom) return { modelRef: { sourceId: d.sourceId, modelId: d.modelId }, selectionRevision: m.selectionRevision, sourceGeneration: custom.sourceGeneration, protocol: custom.protocol };
  const source = m.providers.find((p) => p.id === d.sourceId);
  if (!source) return null;
  const model = source.models.find((x) => x.id === d.modelId) as { protocol?: string } | undefined;
  return { modelRef: { sourceId: d.sourceId, modelId: d.modelId }, selectionRevision: m.selectionRevision, sourceGeneration: source.sourceGeneration, protocol: model?.protocol ?? "anthropic_messages" };
}

/** A local date and time of a form ("2026-12-28T09:30") as Unix seconds; "0" when it is none. */
export function unixSecondsOfLocal(value: string): string {
  const ms = value.trim() === "" ? NaN : new Date(value).getTime();
  return Number.isFinite(ms) && ms > 0 ? String(Math.floor(ms / 1000)) : "0";
}

/** Unix seconds as a local date and time for a form field. */
export function localOfUnixSeconds(seconds: string): string {
  const d = new Date(Number(seconds) * 1000);
  if (!Number.isFinite(d.getTime())) return "";
  const p = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}`;
}

export interface ScheduleForm {
  title: string;
  text: string;
  permissionProfile: string;
  kind: "once" | "interval";
  at: string;
  everyMinutes: string;
}

export function recurrenceOf(f: ScheduleForm): Recurrence {
  if (f.kind === "once") return { kind: "once", atUnixSeconds: unixSecondsOfLocal(f.at) };
  const minutes = f.everyMinutes.trim();
  const every = /^[0-9]+$/.test(minutes) ? String(BigInt(minutes) * 60n) : "0";
  return { kind: "interval", startAtUnixSeconds: unixSecondsOfLocal(f.at), everySeconds: every };
}

export function createScheduledPayload(f: ScheduleForm, binding: ScheduledBinding) {
  return { title: f.title, binding, input: { kind: "text", text: f.text }, permissionProfile: f.permissionProfile, recurrence: recurrenceOf(f) };
}

export function updateScheduledPayload(t: ScheduledTaskSettings, f: ScheduleForm, binding: ScheduledBinding) {
  return { scheduledTaskId: t.id, expectedEpoch: t.epoch, ...createScheduledPayload(f, binding) };
}

/** The binding a record was made with, as the methods take it back. */
export function bindingOf(t: ScheduledTaskSettings): ScheduledBinding {
  const b = t.binding;
  return { modelRef: { sourceId: b.modelRef.sourceId, modelId: b.modelRef.modelId }, selectionRevision: b.selectionRevision, sourceGeneration: b.sourceGeneration, protocol: b.protocol };
}

export function refOf(t: ScheduledTaskSettings) {
  return { scheduledTaskId: t.id, expectedEpoch: t.epoch };
}

export function formOf(t: ScheduledTaskSettings): ScheduleForm {
  const r = t.recurrence;
  return {
    title: t.title,
    text: t.input.text,
    permissionProfile: t.permissionProfile,
    kind: r.kind,
    at: localOfUnixSeconds(r.kind === "once" ? r.atUnixSeconds : r.startAtUnixSeconds),
    everyMinutes: r.kind === "interval" ? String(Math.floor(Number(r.everySeconds) / 60)) : "60",
  };
}

/** A timer occurrence that ran well after its planned time (a missed schedule caught up when the
 *  application started, or a machine that slept): a minute or more late. */
export function occurrenceLate(o: Pick<ScheduledOccurrence, "source" | "plannedAtUnixSeconds" | "triggeredAtUnixSeconds">): boolean {
  const planned = Number(o.plannedAtUnixSeconds), ran = Number(o.triggeredAtUnixSeconds);
  return o.source === "timer" && Number.isFinite(planned) && Number.isFinite(ran) && ran - planned >= 60;
}
