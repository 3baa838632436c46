import { useController, usePageState } from "../../app/context";
import { readAccount, usageBars, type AccountSettings } from "../../logic/settingsAccount";
import { Reason } from "../Reason";
import { wordText } from "../../words/words";

const kChartWidth = 720;
const kChartHeight = 120;

type AccountMethod = "beginLogin" | "cancelOperation" | "retryRefresh" | "refreshSummary" | "openRecharge" | "logout";

function AccountButton({ method, label, disabled }: { method: AccountMethod; label: string; disabled?: boolean }) {
  const c = useController();
  return (
    <>
      <button type="button" data-action={`account.${method}`} disabled={disabled} onClick={() => void c.run(`account.${method}`, `orvane.account.${method}`, {})}>
        {label}
      </button>
      <Reason k={`account.${method}`} />
    </>
  );
}

function Failure({ code, diagnostic, what }: { code: string; diagnostic: string; what: string }) {
  if (code === "none") return null;
  return (
    <div className="reason" data-account-error={what} data-account-error-code={code} title={code}>
      {wordText(code)}
      {diagnostic !== "" ? ` (${diagnostic})` : ""}
    </div>
  );
}

export function AccountPage() {
  const { snapshot } = usePageState();
  const a = readAccount(snapshot);
  return (
    <div data-page="account" data-account-state={a.state}>
      <h2>Account</h2>
      <Failure code={a.errorCode} diagnostic={a.safeDiagnostic} what="account" />
      {a.state === "checking" && <p>Checking the account…</p>}
      {a.state === "signed_out" && (
        <p>
          Not signed in. <AccountButton method="beginLogin" label="Sign in" />
        </p>
      )}
      {a.state === "authorizing" && (
        <p>
          Finish the sign-in in your browser. <AccountButton method="cancelOperation" label="Cancel" disabled={!a.canCancel} />
        </p>
      )}
      {a.state === "authenticated" && <SignedIn a={a} />}
    </div>
  );
}

function SignedIn({ a }: { a: AccountSettings }) {
  const s = a.summary;
  return (
    <>
      <div className="settings-card">
        <strong data-account-name="">{a.displayName}</strong>
        {a.emailHint !== "" && (
          <span className="settings-state" data-email-hint="">
            {a.emailHint}
          </span>
        )}
        {a.phoneHint !== "" && (
          <span className="settings-state" data-phone-hint="">
            {a.phoneHint}
          </span>
        )}
        {a.concurrencyLimit !== null && <span className="settings-state">concurrent runs: {a.concurrencyLimit}</span>}
        <div>
          <AccountButton method="retryRefresh" label="Refresh sign-in" />
          <AccountButton method="logout" label="Sign out" />
        </div>
      </div>
      <div className="settings-card" data-wallet={s.wallet.availability}>
        Balance: <span data-balance="">{s.wallet.balanceU ?? "–"}</span>
        <AccountButton method="openRecharge" label="Recharge…" />
        <Failure code={s.wallet.errorCode} diagnostic={s.wallet.safeDiagnostic} what="wallet" />
      </div>
      <div className="settings-card" data-usage={s.usage.availability} data-summary-operation={s.operation}>
        <div>
          Today: <span data-usage-today="">{s.usage.today ? `${s.usage.today.totalTokens || "0"} tokens, ${s.usage.today.actualCostU || "0"}` : "–"}</span>
          {" · "}Total: <span data-usage-total="">{s.usage.total ? `${s.usage.total.totalTokens || "0"} tokens, ${s.usage.total.actualCostU || "0"}` : "–"}</span>
          <AccountButton method="refreshSummary" label={s.operation === "refreshing" ? "Refreshing…" : "Refresh usage"} disabled={s.operation === "refreshing"} />
        </div>
        <Failure code={s.usage.errorCode} diagnostic={s.usage.safeDiagnostic} what="usage" />
        <UsageChart a={a} />
        <Failure code={s.history.errorCode} diagnostic={s.history.safeDiagnostic} what="history" />
      </div>
    </>
  );
}

/** The daily usage as bars of total tokens, drawn by the page; each bar's title gives the day. */
function UsageChart({ a }: { a: AccountSettings }) {
  const h = a.summary.history;
  if (h.days.length === 0) return <p data-usage-chart="empty">No usage history{h.availability !== "ready" ? ` (${h.availability})` : ""}.</p>;
  const { bars, max } = usageBars(h.days, kChartWidth, kChartHeight);
  return (
    <figure data-usage-chart={h.availability}>
      <svg role="img" aria-label={`Tokens per day, ${h.startDate ?? h.days[0]!.date} to ${h.endDate ?? h.days[h.days.length - 1]!.date}`} width="100%" viewBox={`0 0 ${kChartWidth} ${kChartHeight}`} preserveAspectRatio="none">
        {bars.map((b) => (
          <rect key={b.date} data-date={b.date} data-tokens={b.tokens} x={b.x} y={b.y} width={b.width} height={b.height} fill="currentColor">
            <title>{`${b.date}: ${b.tokens} tokens${b.cost !== "" ? `, ${b.cost}` : ""}`}</title>
          </rect>
        ))}
      </svg>
      <figcaption>
        {h.days[0]!.date} – {h.days[h.days.length - 1]!.date}, at most {max} tokens a day
      </figcaption>
    </figure>
  );
}
