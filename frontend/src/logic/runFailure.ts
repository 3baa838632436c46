import type { RunView } from "../snapshot/types";
import { wordText } from "../words/words";

/** Why a finished Run failed, in the engine's words ("The provider answered 500: ..."), or null. */
export function failureText(run: RunView): string | null {
  const t = run.terminal;
  if (!t || t.diagnosticDisposition !== "shown" || !t.diagnostic) return null;
  return t.diagnostic;
}

/** Why a retried attempt failed, in words ("No answer for 120 s"), or null when the engine did not say. */
export function retryReasonText(reason: string | undefined, value: string | undefined): string | null {
  switch (reason) {
    case "http_status":
      return `The provider answered ${value ?? "an error"}`;
    case "no_answer":
      return `No answer for ${value ?? "a while"} s`;
    case "unreachable":
      return "The provider could not be reached";
    default:
      return null;
  }
}

/** The live activity line: its word, and while the provider is retried why and which attempt failed ("No answer for 120 s — attempt 3 of 10"). */
export function activityText(run: RunView): string | null {
  const a = run.activity;
  if (!a) return null;
  const words = wordText(a.kind);
  if (a.kind === "retrying_provider" && a.attempt && a.max) {
    const reason = retryReasonText(a.reason, a.reasonValue);
    return `${words}: ${reason ? `${reason} — ` : ""}attempt ${a.attempt} of ${a.max}…`;
  }
  return `${words}…`;
}
