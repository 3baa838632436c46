import type { RunView } from "../snapshot/types";
import { wordText } from "../words/words";

/** Why a finished Run failed, in the engine's words ("The provider answered 500: ..."), or null. */
export function failureText(run: RunView): string | null {
  const t = run.terminal;
  if (!t || t.diagnosticDisposition !== "shown" || !t.diagnostic) return null;
  return t.diagnostic;
}

/** The live activity line: its word, and the attempt count while the provider is retried. */
export function activityText(run: RunView): string | null {
  const a = run.activity;
  if (!a) return null;
  const words = wordText(a.kind);
  if (a.kind === "retrying_provider" && a.attempt && a.max) return `${words}: attempt ${a.attempt} of ${a.max}…`;
  return `${words}…`;
}
