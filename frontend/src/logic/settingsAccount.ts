// The account settings: the snapshot's account member as the page reads it, and the usage chart's
// bars drawn from its daily buckets. Counts and costs arrive as display texts; a text that is
// empty or not a number counts as no usage that day.

export interface UsageDay {
  date: string;
  inputTokens: string;
  outputTokens: string;
  cacheCreationTokens: string;
  cacheReadTokens: string;
  totalTokens: string;
  actualCostU: string;
}

interface Section {
  availability: string;
  syncedAt: string | null;
  errorCode: string;
  safeDiagnostic: string;
}

export interface AccountSettings {
  state: "checking" | "signed_out" | "authorizing" | "authenticated" | string;
  canCancel: boolean;
  accountId: string;
  displayName: string;
  emailHint: string;
  phoneHint: string;
  concurrencyLimit: number | null;
  errorCode: string;
  safeDiagnostic: string;
  summary: {
    operation: "idle" | "refreshing" | string;
    usageEligibility: string;
    wallet: Section & { balanceU: string | null };
    usage: Section & {
      today: { totalTokens: string; actualCostU: string; inputTokens: string; outputTokens: string } | null;
      total: { totalTokens: string; actualCostU: string } | null;
    };
    history: Section & { startDate: string | null; endDate: string | null; days: UsageDay[] };
  };
}

const kNoSection: Section = { availability: "unavailable", syncedAt: null, errorCode: "none", safeDiagnostic: "" };

export function readAccount(snapshot: object | null): AccountSettings {
  const a = ((snapshot as { account?: unknown } | null)?.account ?? {}) as Partial<AccountSettings>;
  const s = (a.summary ?? {}) as Partial<AccountSettings["summary"]>;
  return {
    state: a.state ?? "checking",
    canCancel: a.canCancel === true,
    accountId: a.accountId ?? "",
    displayName: a.displayName ?? "",
    emailHint: a.emailHint ?? "",
    phoneHint: a.phoneHint ?? "",
    concurrencyLimit: typeof a.concurrencyLimit === "number" ? a.concurrencyLimit : null,
    errorCode: a.errorCode ?? "none",
    safeDiagnostic: a.safeDiagnostic ?? "",
    summary: {
      operation: s.operation ?? "idle",
      usageEligibility: s.usageEligibility ?? "unknown",
      wallet: { balanceU: null, ...kNoSection, ...s.wallet },
      usage: { today: null, total: null, ...kNoSection, ...s.usage },
      history: { startDate: null, endDate: null, days: [], ...kNoSection, ...s.history },
    },
  };
}

/** A count or cost text as a number: 0 when empty or not a finite, non-negative number. */
export function amount(text: string): number {
  if (text.trim() === "") return 0;
  const n = Number(text);
  return Number.isFinite(n) && n > 0 ? n : 0;
}

export interface UsageBar {
  date: string;
  tokens: number;
  cost: string;
  x: number;
  y: number;
  width: number;
  height: number;
}

/** The bars of the usage chart: one per day in the member's order, heights scaled so that the
 *  largest day fills `height`; a day without usage has a bar of height 0. */
export function usageBars(days: UsageDay[], width: number, height: number): { bars: UsageBar[]; max: number } {
  const values = days.map((d) => amount(d.totalTokens));
  const max = values.reduce((a, b) => Math.max(a, b), 0);
  const step = days.length > 0 ? width / days.length : 0;
  const bars = days.map((d, i) => {
    const h = max > 0 ? (values[i]! / max) * height : 0;
    return { date: d.date, tokens: values[i]!, cost: d.actualCostU, x: i * step, y: height - h, width: Math.max(step - 1, 1), height: h };
  });
  return { bars, max };
}
