import { memo, useState, type FormEvent } from "react";
import { wordText } from "../../words/words";
import { useController, usePageState } from "../../app/context";
import {
  allowedToolsPayload, authorizationOf, captureSecretPayload, createHttpPayload, createStdioPayload, enabledPayload, generationOf, httpFormOf,
  kNegotiations, kTokenEndpointAuthMethods, readMcp, readMcpCapabilities, renamePayload, secretSlotsOf, serverRef, serverSignature, stdioFormOf,
  toggledTools, updateHttpPayload, updateStdioPayload, failureSentence, worksWithIssues, type HttpForm, type McpAuthorizationOperation, type McpCapabilities,
  type McpFailure, type McpServer, type McpSettings, type StdioForm,
} from "../../logic/settingsMcp";
import { Reason } from "../Reason";

function field(form: HTMLFormElement, name: string): string {
  const v = new FormData(form).get(name);
  return typeof v === "string" ? v : "";
}

function submit(handler: (form: HTMLFormElement) => void) {
  return (e: FormEvent<HTMLFormElement>) => {
    e.preventDefault();
    handler(e.currentTarget);
  };
}

/** Reads the secret of a form and empties its field at once: the secret goes only into the call
 *  it was typed for. */
/** "1 tool", "2 tools". */
function plural(n: number, word: string): string {
  return `${n} ${word}${n === 1 ? "" : "s"}`;
}

function takeSecret(form: HTMLFormElement): string {
  const input = form.elements.namedItem("secret") as HTMLInputElement | null;
  const secret = input?.value ?? "";
  if (input) input.value = "";
  return secret;
}

/** A refusal shown beside its control, from the reasons handed to a card (cards do not read the
 *  page state themselves, so that one server's change draws only that server's card). */
function CardReason({ reasons, k }: { reasons: Record<string, string>; k: string }) {
  const reason = reasons[k];
  if (!reason) return null;
  return (
    <span className="reason" role="status" data-reason-for={k} data-reason={reason} title={reason}>
      {wordText(reason)}
    </span>
  );
}

function NegotiationSelect({ value }: { value?: string }) {
  return (
    <label className="field"><span className="field-label">Protocol negotiation</span><select name="negotiation" defaultValue={value ?? "automatic"} aria-label="Protocol negotiation">
      {kNegotiations.map((n) => (
        <option key={n} value={n}>
          {wordText(`mcp_negotiation_${n}`)}
        </option>
      ))}
    </select></label>
  );
}

function stdioFormFields(form: HTMLFormElement): StdioForm {
  return {
    displayName: field(form, "displayName"),
    command: field(form, "command"),
    arguments: field(form, "arguments"),
    cwd: field(form, "cwd"),
    environmentNames: field(form, "environmentNames"),
    negotiation: field(form, "negotiation"),
    timeoutMs: field(form, "timeoutMs"),
  };
}

function httpFormFields(form: HTMLFormElement): HttpForm {
  return {
    displayName: field(form, "displayName"),
    endpoint: field(form, "endpoint"),
    headerNames: field(form, "headerNames"),
    negotiation: field(form, "negotiation"),
    timeoutMs: field(form, "timeoutMs"),
    authMode: field(form, "authMode"),
    registrationKind: field(form, "registrationKind"),
    clientId: field(form, "clientId"),
    tokenEndpointAuthMethod: field(form, "tokenEndpointAuthMethod"),
  };
}

function StdioFields({ initial }: { initial?: StdioForm }) {
  return (
    <>
      <label className="field"><span className="field-label">Name</span><input name="displayName" defaultValue={initial?.displayName ?? ""} placeholder="Name" aria-label="Name" /></label>
      <label className="field"><span className="field-label">Command</span><input name="command" defaultValue={initial?.command ?? ""} placeholder="Command" aria-label="Command" /></label>
      <label className="field"><span className="field-label">Arguments</span><textarea name="arguments" defaultValue={initial?.arguments ?? ""} placeholder="Arguments, one a line" aria-label="Arguments" /></label>
      <label className="field"><span className="field-label">Working folder</span><input name="cwd" defaultValue={initial?.cwd ?? ""} placeholder="Working folder (optional)" aria-label="Working folder" /></label>
      <label className="field"><span className="field-label">Environment names</span><input name="environmentNames" defaultValue={initial?.environmentNames ?? ""} placeholder="Secret environment names" aria-label="Environment names" /></label>
      <NegotiationSelect value={initial?.negotiation} />
      <label className="field"><span className="field-label">Timeout (ms)</span><input name="timeoutMs" defaultValue={initial?.timeoutMs ?? "30000"} inputMode="numeric" aria-label="Timeout (ms)" /></label>
    </>
  );
}

function HttpFields({ initial }: { initial?: HttpForm }) {
  const [authMode, setAuthMode] = useState(initial?.authMode ?? "none");
  const [registration, setRegistration] = useState(initial?.registrationKind ?? "automatic");
  return (
    <>
      <label className="field"><span className="field-label">Name</span><input name="displayName" defaultValue={initial?.displayName ?? ""} placeholder="Name" aria-label="Name" /></label>
      <label className="field"><span className="field-label">Endpoint</span><input name="endpoint" defaultValue={initial?.endpoint ?? ""} placeholder="https://…" aria-label="Endpoint" /></label>
      <label className="field"><span className="field-label">Header names</span><input name="headerNames" defaultValue={initial?.headerNames ?? ""} placeholder="Secret header names" aria-label="Header names" /></label>
      <NegotiationSelect value={initial?.negotiation} />
      <label className="field"><span className="field-label">Timeout (ms)</span><input name="timeoutMs" defaultValue={initial?.timeoutMs ?? "30000"} inputMode="numeric" aria-label="Timeout (ms)" /></label>
      <label className="field"><span className="field-label">Authentication</span><select name="authMode" value={authMode} onChange={(e) => setAuthMode(e.currentTarget.value)} aria-label="Authentication">
        <option value="none">none</option>
        <option value="static">secret headers</option>
        <option value="oauth">OAuth</option>
      </select></label>
      {authMode === "oauth" && (
        <>
          <label className="field"><span className="field-label">Client registration</span><select name="registrationKind" value={registration} onChange={(e) => setRegistration(e.currentTarget.value)} aria-label="Client registration">
            <option value="automatic">automatic registration</option>
            <option value="pre_registered">pre-registered client</option>
          </select></label>
          {registration === "pre_registered" && (
            <>
              <label className="field"><span className="field-label">Client id</span><input name="clientId" defaultValue={initial?.clientId ?? ""} placeholder="Client id" aria-label="Client id" /></label>
              <label className="field"><span className="field-label">Client authentication</span><select name="tokenEndpointAuthMethod" defaultValue={initial?.tokenEndpointAuthMethod ?? "none"} aria-label="Client authentication">
                {kTokenEndpointAuthMethods.map((m) => (
                  <option key={m} value={m}>
                    {wordText(`mcp_client_auth_${m}`)}
                  </option>
                ))}
              </select></label>
            </>
          )}
        </>
      )}
    </>
  );
}

export function McpPage() {
  const c = useController();
  const { snapshot, reasons } = usePageState();
  const m = readMcp(snapshot);
  const caps = readMcpCapabilities(snapshot);
  const generation = generationOf(m);
  const capsSig = JSON.stringify(caps);
  return (
    <div data-page="mcp" data-mcp-availability={m.availability} data-mcp-health={m.managementHealth} data-configuration-apply={m.configurationApply} data-runtime-alignment={m.runtimeAlignment}>
      <h2>MCP servers</h2>
      {!caps.management && <p className="settings-state">MCP server management is not available now.</p>}
      <div>
        <AvailabilityLine m={m} management={caps.management} />{" "}
        {m.managementHealth !== "ready" && (
          <>
            <span className="settings-state" data-mcp-health-word={m.managementHealth} title={m.managementHealth}>
              {wordText("mcp_store")} {wordText(m.managementHealth)}
            </span>{" "}
          </>
        )}
        {m.runtimeAlignment === "restart_required" && (
          <>
            <span className="settings-state" data-restart-required="">changes not applied yet</span>{" "}
          </>
        )}
        {m.configurationApply !== "idle" && (
          <>
            <span className="settings-state" data-configuration-apply-word={m.configurationApply} title={m.configurationApply}>
              {wordText(`mcp_apply_${m.configurationApply}`)}
            </span>{" "}
          </>
        )}
        <button type="button" data-action="mcp.applyConfiguration" disabled={m.configurationApply === "applying"} onClick={() => void c.run("mcp.applyConfiguration", "orvane.mcp.applyConfiguration", {})}>
          Apply configuration
        </button>
        <Reason k="mcp.applyConfiguration" />
        <button type="button" data-action="mcp.refreshCatalog" disabled={m.operation === "refreshing"} onClick={() => void c.run("mcp.refreshCatalog", "orvane.mcp.refreshCatalog", {})}>
          Refresh tools
        </button>
        <Reason k="mcp.refreshCatalog" />
      </div>
      {m.redacted && <p className="settings-state">Some server details are hidden because they hold a secret.</p>}
      <div data-mcp-servers="">
        {m.servers.map((s) => {
          const op = authorizationOf(m, s.id);
          const mine = serverReasons(reasons, s.id);
          return <ServerCard key={s.id} m={m} s={s} op={op} caps={caps} capsSig={capsSig} reasons={mine} sig={serverSignature(s, op)} generation={generation} reasonSig={JSON.stringify(mine)} />;
        })}
      </div>
      <CreateForms m={m} generation={generation} applying={m.configurationApply === "applying"} stdioReason={reasons["mcp.createStdio"] ?? ""} httpReason={reasons["mcp.createHttp"] ?? ""} />
    </div>
  );
}

// A server whose runtime state says it cannot be used as set up, or works with issues.
const kTroubledStatuses = new Set(["needs_authentication", "unreachable", "invalid_catalog"]);

/** The servers' overall state in words: nothing while they work, the servers with issues when
 *  some have them (the snapshot says "degraded" then), and a sentence when MCP is not available. */
function AvailabilityLine({ m, management }: { m: McpSettings; management: boolean }) {
  let text = "";
  if (m.availability === "unavailable") {
    // Without management the page already says so above.
    if (management) text = wordText("mcp_servers_unavailable");
  } else if (m.availability === "degraded") {
    const troubled = m.servers.filter((s) => kTroubledStatuses.has(s.runtimeStatus)).map((s) => s.displayName);
    if (troubled.length > 0) text = `${wordText("mcp_servers_issues")} ${troubled.join(", ")}.`;
  } else if (m.availability !== "ready") {
    text = wordText(m.availability);
  }
  return (
    <span data-mcp-state={m.availability} title={m.availability}>
      {text}
    </span>
  );
}

// The creation forms depend only on the generation they name, whether the configuration is being
// applied and their refusals. While it is applied the server list takes no change, so Add waits
// and says why rather than being refused.
const CreateForms = memo(
  function CreateForms({ m, applying, stdioReason, httpReason }: { m: McpSettings; generation: string; applying: boolean; stdioReason: string; httpReason: string }) {
    const c = useController();
    const reasons = { "mcp.createStdio": stdioReason, "mcp.createHttp": httpReason };
    const wait = applying && (
      <span className="settings-state" data-create-wait="">
        {wordText("mcp_create_wait_apply")}
      </span>
    );
    return (
      <>
        <h3>New stdio server</h3>
        <form data-form="mcp.createStdio" onSubmit={submit((form) => void c.run("mcp.createStdio", "orvane.mcp.createStdioServer", createStdioPayload(m, stdioFormFields(form))))}>
          <StdioFields />
          <button type="submit" disabled={applying}>Add</button>
          {wait}
          <CardReason reasons={reasons} k="mcp.createStdio" />
        </form>
        <h3>New HTTP server</h3>
        <form data-form="mcp.createHttp" onSubmit={submit((form) => void c.run("mcp.createHttp", "orvane.mcp.createHttpServer", createHttpPayload(m, httpFormFields(form))))}>
          <HttpFields />
          <button type="submit" disabled={applying}>Add</button>
          {wait}
          <CardReason reasons={reasons} k="mcp.createHttp" />
        </form>
      </>
    );
  },
  (a, b) => a.generation === b.generation && a.applying === b.applying && a.stdioReason === b.stdioReason && a.httpReason === b.httpReason,
);

function serverReasons(reasons: Record<string, string>, id: string): Record<string, string> {
  const prefix = `mcp:${id}:`;
  const out: Record<string, string> = {};
  for (const [k, v] of Object.entries(reasons)) if (k.startsWith(prefix)) out[k] = v;
  return out;
}

/** Why the server could not be loaded, in words, with the end of its error output. */
function Failure({ f, k }: { f: McpFailure; k: string }) {
  return (
    <span className="reason" role="status" data-server-failure={k} data-failure-reason={f.reason} title={f.reason}>
      {failureSentence(f, wordText)}
      {f.errorOutput !== "" && (
        <>
          {" "}
          {wordText("mcp_failure_error_output")} <code data-error-output="">{f.errorOutput}</code>
        </>
      )}
    </span>
  );
}

interface CardProps {
  m: McpSettings;
  s: McpServer;
  op: McpAuthorizationOperation | null;
  caps: McpCapabilities;
  capsSig: string;
  reasons: Record<string, string>;
  sig: string;
  generation: string;
  reasonSig: string;
}

/** How many times a server card was drawn (the page's tests and benchmark read it). */
export const mcpCardDraws = { count: 0 };

// A card is drawn again only when what it shows changed: its server, the generation its calls
// name, its refusals or the capabilities.
const ServerCard = memo(
  function ServerCard({ m, s, op, caps, reasons }: CardProps) {
    const c = useController();
    mcpCardDraws.count += 1;
    const k = (what: string) => `mcp:${s.id}:${what}`;
    const [editing, setEditing] = useState(false);
    const run = (what: string, method: string, payload: unknown) => c.run(k(what), method, payload);
    const conn = s.connection;
    const discovered = s.tools.filter((t) => t.discovered).length;
    const issues = s.issues ?? [];
    // An OAuth server whose sign-in ran out (a refresh the server refused): it cannot connect
    // because of that, not because it cannot be reached, so the card says so instead of the
    // connection's failure.
    const signInExpired = s.authMode === "oauth" && s.authorizationStatus === "reauth_required";
    // A catalog entry with issues whose other tools are still offered: the card says it works,
    // muted, and lists the issues, rather than calling the whole catalog invalid.
    const partlyWorking = worksWithIssues(s);
    return (
      <div
        className="settings-card"
        data-server-id={s.id}
        data-runtime-status={s.runtimeStatus}
        data-approval={s.approvalStatus}
        data-authorization={s.authorizationStatus}
        data-enabled={String(s.desiredEnabled)}
      >
        <strong>{s.displayName}</strong>{" "}
        <span className="settings-state" data-server-status="" data-word={s.runtimeStatus} title={s.runtimeStatus}>
          {signInExpired ? "Not connected" : partlyWorking ? wordText("mcp_works_with_issues") : wordText(s.runtimeStatus)}
        </span>{" "}
        <span className="settings-state" data-tool-count={discovered}>
          {plural(Number(discovered), "tool")}
        </span>{" "}
        <span className="settings-state">{s.transport === "stdio" ? "stdio" : "HTTP"}</span>{" "}
        <span className="settings-state" data-authorization-status="" data-word={s.authorizationStatus} title={s.authorizationStatus}>
          {wordText(s.authorizationStatus)}
        </span>{" "}
        <span className="settings-state" data-new-task-access={s.newTaskAccess} title={s.newTaskAccess}>
          {wordText(`mcp_new_tasks_${s.newTaskAccess}`)}
        </span>{" "}
        {signInExpired && (
          <span className="reason" data-sign-in-expired="">
            The sign-in to this server expired: sign in again to use it.
          </span>
        )}
        {!signInExpired && partlyWorking && (
          <span className="reason muted" data-works-with-issues="">
            {wordText("mcp_some_tools_have_issues")}
          </span>
        )}
        {!signInExpired && !partlyWorking && s.safeDiagnostic !== "" && <span className="reason">{s.safeDiagnostic}</span>}
        {!signInExpired && s.failure && <> <Failure f={s.failure} k="runtime" /></>}
        {issues.length > 0 && (
          <ul className="settings-state" data-mcp-issues="">
            {issues.map((issue, i) => (
              <li key={i} data-mcp-issue={issue.kind}>
                {issue.toolName !== null ? `${issue.toolName}: ` : ""}
                <span title={issue.kind}>{wordText(issue.kind)}</span>
                {issue.detail !== "" ? ` (${issue.detail})` : ""}
              </li>
            ))}
          </ul>
        )}
        {conn && (
          <div className="settings-state" data-connection="">
            {conn.kind === "stdio" ? [conn.command, ...conn.arguments].join(" ") : conn.endpoint}
          </div>
        )}
        <div>
          <label>
            <input type="checkbox" data-action="mcp.enabled" checked={s.desiredEnabled} onChange={(e) => void run("enabled", "orvane.mcp.setServerEnabled", enabledPayload(m, s, e.currentTarget.checked))} />
            Enabled
          </label>
          <CardReason reasons={reasons} k={k("enabled")} />
          {s.approvalStatus !== "approved" && (
            <button type="button" data-action="mcp.approve" disabled={!caps.connectionApproval} onClick={() => void run("approve", "orvane.mcp.approveConnection", serverRef(m, s))}>
              Approve connection
            </button>
          )}
          <CardReason reasons={reasons} k={k("approve")} />
          <button type="button" data-action="mcp.test" disabled={s.connectionTest.status === "testing"} onClick={() => void run("test", "orvane.mcp.testConnection", serverRef(m, s))}>
            Test
          </button>
          <span className="settings-state" data-connection-test={s.connectionTest.status}>
            {wordText(s.connectionTest.status)}
            {s.connectionTest.status === "connected" || s.connectionTest.status === "failed"
              ? ` (${plural(Number(s.connectionTest.toolCount), "tool")}, ${plural(Number(s.connectionTest.issueCount), "issue")})`
              : ""}
            {s.connectionTest.status === "failed" && s.connectionTest.failure && (
              <>
                {" "}
                <Failure f={s.connectionTest.failure} k="test" />
              </>
            )}
          </span>
          <CardReason reasons={reasons} k={k("test")} />
          {s.authMode === "oauth" && op === null && (
            <button type="button" data-action="mcp.authorize" disabled={!caps.oauth} onClick={() => void run("authorize", "orvane.mcp.authorizeOAuth", serverRef(m, s))}>
              {s.authorizationStatus === "ready" || signInExpired ? "Sign in again" : "Sign in"}
            </button>
          )}
          {op !== null && (
            <>
              <span className="settings-state" data-authorization-phase={op.kind} title={op.kind}>
                {wordText("mcp_signing_in")} {wordText(op.kind)}
              </span>
              <button type="button" data-action="mcp.cancelAuthorization" onClick={() => void run("authorize", "orvane.mcp.cancelAuthorization", { operationId: op.operationId ?? "" })}>
                Cancel sign-in
              </button>
            </>
          )}
          <CardReason reasons={reasons} k={k("authorize")} />
          <button type="button" data-action="mcp.edit" onClick={() => setEditing(!editing)}>
            Edit
          </button>
          <button type="button" data-action="mcp.remove" onClick={() => void run("remove", "orvane.mcp.removeServer", serverRef(m, s))}>
            Remove
          </button>
          <CardReason reasons={reasons} k={k("remove")} />
        </div>
        {secretSlotsOf(s).map(({ slot, status }) => {
          const name = slot.kind === "oauth_client_secret" ? "client secret" : slot.name;
          const sk = `secret:${slot.kind}:${slot.name ?? ""}`;
          return (
            <form
              key={sk}
              data-form="mcp.captureSecret"
              data-slot={slot.name ?? slot.kind}
              onSubmit={submit((form) => {
                const secret = takeSecret(form);
                void run(sk, "orvane.mcp.captureSecret", captureSecretPayload(m, s, slot, secret));
              })}
            >
              {name}
              <span className="settings-state" data-secret-status={status}>
                {status === "set" ? "set" : "not set"}
              </span>
              <label className="field"><span className="field-label">{`Value of ${name}`}</span><input name="secret" type="password" autoComplete="off" spellCheck={false} placeholder={`1 to ${caps.secretMaxBytes} bytes`} aria-label={`Value of ${name}`} disabled={!caps.secretCapture} /></label>
              <button type="submit" disabled={!caps.secretCapture}>
                Save secret
              </button>
              <CardReason reasons={reasons} k={k(sk)} />
            </form>
          );
        })}
        {editing && (
          <>
            <form data-form="mcp.rename" onSubmit={submit((form) => void run("rename", "orvane.mcp.renameServer", renamePayload(m, s, field(form, "displayName"))))}>
              <label className="field"><span className="field-label">Name</span><input name="displayName" defaultValue={s.displayName} aria-label="Name" /></label>
              <button type="submit">Rename</button>
              <CardReason reasons={reasons} k={k("rename")} />
            </form>
            {s.transport === "stdio" ? (
              <form data-form="mcp.updateStdio" onSubmit={submit((form) => void run("update", "orvane.mcp.updateStdioConnection", updateStdioPayload(m, s, stdioFormFields(form))))}>
                <StdioFields initial={stdioFormOf(s)} />
                <button type="submit">Save connection</button>
                <CardReason reasons={reasons} k={k("update")} />
              </form>
            ) : (
              <form data-form="mcp.updateHttp" onSubmit={submit((form) => void run("update", "orvane.mcp.updateHttpConnection", updateHttpPayload(m, s, httpFormFields(form))))}>
                <HttpFields initial={httpFormOf(s)} />
                <button type="submit">Save connection</button>
                <CardReason reasons={reasons} k={k("update")} />
              </form>
            )}
          </>
        )}
        {s.tools.length > 0 && (
          <ul data-tools="">
            {s.tools.map((t) => (
              <li key={t.name} data-tool={t.name} data-discovered={String(t.discovered)} data-available={String(t.availableToNewTasks)}>
                <label>
                  <input type="checkbox" data-action="mcp.tool" checked={t.desiredAllowed} onChange={(e) => void run("tools", "orvane.mcp.setAllowedTools", allowedToolsPayload(m, s, toggledTools(s, t.name, e.currentTarget.checked)))} />
                  {t.name}
                </label>
                {!t.discovered && <span className="settings-state">not offered by the server</span>}
              </li>
            ))}
          </ul>
        )}
        <CardReason reasons={reasons} k={k("tools")} />
      </div>
    );
  },
  (a, b) => a.sig === b.sig && a.generation === b.generation && a.reasonSig === b.reasonSig && a.capsSig === b.capsSig,
);
