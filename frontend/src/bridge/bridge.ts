// The page's side of the JSON bridge: a typed face over the host's `window.orbel` object, the
// reading of refusals ("accepted":false with a reason word) and of error replies (a code and the
// native error's name), so that every control can show why a call did not do what it asked.

export type Unsubscribe = () => void;

export interface OrbelBridge {
  invoke(command: string, payload?: unknown): Promise<unknown>;
  on(name: string, callback: (detail: unknown) => void): Unsubscribe;
}

declare global {
  interface Window {
    orbel?: OrbelBridge;
  }
}

/** The bridge object the host put into the page, or null when the page runs without a host. */
export function hostBridge(): OrbelBridge | null {
  const b = typeof window !== "undefined" ? window.orbel : undefined;
  return b && typeof b.invoke === "function" && typeof b.on === "function" ? b : null;
}

/** The name of a failed call: the native error's name for a handler failure ("StaleSnapshot"),
 *  else the bridge error code ("permission_denied"), else the message. */
export function failureName(error: unknown): string {
  if (error && typeof error === "object") {
    const e = error as { code?: unknown; message?: unknown };
    const message = typeof e.message === "string" ? e.message : "";
    const code = typeof e.code === "string" ? e.code : "";
    if (code === "handler_failed" && message !== "") return message;
    if (code !== "" && code !== "internal_error") return message !== "" ? `${code}: ${message}` : code;
    if (message !== "") return message;
    if (code !== "") return code;
  }
  if (typeof error === "string" && error !== "") return error;
  return "Native command failed";
}

/** True when a rejected call failed with the named native error. */
export function failedWith(error: unknown, name: string): boolean {
  if (!error || typeof error !== "object") return false;
  const e = error as { message?: unknown };
  return e.message === name;
}

/** The reason word of a refusal reply ({"accepted":false,...,"reason":"binding_changed"}), or
 *  of an outcome reply that did not act ({"outcome":"rejected"}, or its "reason" when it gives
 *  one); null when the call was taken. */
export function refusalOf(result: unknown): string | null {
  if (!result || typeof result !== "object") return null;
  const r = result as Record<string, unknown>;
  if (r.accepted === false) {
    if (typeof r.reason === "string" && r.reason !== "") return r.reason;
    if (typeof r.errorCode === "string" && r.errorCode !== "" && r.errorCode !== "none") return r.errorCode;
    if (typeof r.error === "string" && r.error !== "") return r.error;
    return "refused";
  }
  // {"applied":false,"reason":..}, {"available":false,..,"reason":..}, {"exported":false,..}
  for (const flag of ["applied", "available", "exported"]) {
    if (r[flag] !== false) continue;
    // A cancelled choice did nothing and asks for no reason.
    if (r.reason === "cancelled") return null;
    return typeof r.reason === "string" && r.reason !== "" ? r.reason : "refused";
  }
  if (typeof r.status === "string" && ["rejected", "cleanup_failed"].includes(r.status)) return typeof r.reason === "string" && r.reason !== "" ? r.reason : r.status;
  if (r.withdrawn === false) return typeof r.reason === "string" && r.reason !== "" ? r.reason : "refused";
  if (typeof r.outcome === "string") {
    const ok = ["applied", "opened", "recovered", "not_required", "cancelled", "saved", "unchanged", "started"];
    if (ok.includes(r.outcome)) return null;
    // An outcome that says why ({"outcome":"rejected","reason":"no_space"}) is shown by its reason.
    return typeof r.reason === "string" && r.reason !== "" ? r.reason : r.outcome;
  }
  return null;
}

/** What a call came to: its result, or the text to show beside the control that made it. */
export type CallOutcome<T = unknown> = { ok: true; result: T } | { ok: false; reason: string };

export async function call<T = unknown>(bridge: OrbelBridge, command: string, payload: unknown): Promise<CallOutcome<T>> {
  try {
    const result = (await bridge.invoke(command, payload)) as T;
    const refused = refusalOf(result);
    return refused === null ? { ok: true, result } : { ok: false, reason: refused };
  } catch (error) {
    return { ok: false, reason: failureName(error) };
  }
}
