import { useState, type FormEvent } from "react";
import { wordText } from "../../words/words";
import { useController, usePageState } from "../../app/context";
import type { PageController } from "../../app/controller";
import {
  addModelPayload, baseUrlOfEndpoint, configureSorvikPayload, createBuiltinPayload, createProviderPayload, isDefault, kProtocols, readModels, removeModelPayload,
  removeProviderPayload, replaceCredentialPayload, replaceModelPayload, selectDefaultPayload, testFailureText, testModelPayload, updateBaseUrlPayload,
  updateProviderPayload, type BuiltinPreset, type CustomProviderSettings, type ModelForm, type ModelsSettings,
} from "../../logic/settingsModels";
import { Reason } from "../Reason";

/** The text of a form field. */
function field(form: HTMLFormElement, name: string): string {
  const v = new FormData(form).get(name);
  return typeof v === "string" ? v : "";
}

/** Reads the API key of a form: the key goes only into the call it was typed for, never into
 *  the page's state or storage. */
function readKey(form: HTMLFormElement): string {
  const input = form.elements.namedItem("apiKey") as HTMLInputElement | null;
  return input?.value ?? "";
}

/** Empties the form's key field once its call was taken; a refused call leaves the typed key
 *  where it is, so the user can mend the rest and send it again. */
function clearKeyWhenTaken(form: HTMLFormElement, result: unknown): void {
  if (result === null) return;
  const input = form.elements.namedItem("apiKey") as HTMLInputElement | null;
  if (input) input.value = "";
}

function submit(handler: (form: HTMLFormElement) => void) {
  return (e: FormEvent<HTMLFormElement>) => {
    e.preventDefault();
    handler(e.currentTarget);
  };
}

function KeyInput() {
  return <label className="field"><span className="field-label">API key</span><input name="apiKey" type="password" autoComplete="off" spellCheck={false} placeholder="API key" aria-label="API key" /></label>;
}

function ProtocolSelect({ value }: { value?: string }) {
  return (
    <label className="field"><span className="field-label">Protocol</span><select name="protocol" defaultValue={value ?? "openai_chat_completions"} aria-label="Protocol">
      {kProtocols.map((p) => (
        <option key={p} value={p} title={p}>
          {wordText(p)}
        </option>
      ))}
    </select></label>
  );
}

export function ModelsPage() {
  const c = useController();
  const { snapshot } = usePageState();
  const m = readModels(snapshot);
  const [confirmReset, setConfirmReset] = useState(false);
  return (
    <div className="models-page" data-page="models" data-availability={m.availability} data-persistence={m.persistenceHealth}>
      <h2>Models</h2>
      <div>
        Store: <span data-models-persistence="" data-word={m.persistenceHealth} title={m.persistenceHealth}>{wordText(m.persistenceHealth)}</span>
        {m.persistenceHealth !== "ready" && !confirmReset && (
          <button type="button" data-action="models.reset" onClick={() => setConfirmReset(true)}>
            Reset the models store…
          </button>
        )}
        {confirmReset && (
          <span data-confirm="models.reset">
            The stored providers and models are replaced by an empty store.
            <button
              type="button"
              data-action="models.reset.confirm"
              onClick={() => {
                setConfirmReset(false);
                void c.run("models.reset", "orvane.models.resetStore", { expectedRevision: snapshot?.revision ?? "0" });
              }}
            >
              Reset
            </button>
            <button type="button" onClick={() => setConfirmReset(false)}>
              Keep
            </button>
          </span>
        )}
        <Reason k="models.reset" />
      </div>
      <SorvikSection m={m} c={c} />
      <h3>Built-in providers</h3>
      {m.builtinProviderPresets.map((p) => (
        <BuiltinPresetCard key={p.id} preset={p} configured={m.customProviders.find((x) => x.builtinProviderId === p.id) ?? null} />
      ))}
      <h3>Custom providers</h3>
      {m.customProviders
        .filter((p) => p.builtinProviderId === null)
        .map((p) => (
          <ProviderCard key={p.id} m={m} p={p} />
        ))}
      <form
        data-form="provider.create"
        onSubmit={submit((form) => {
          const apiKey = readKey(form);
          // Once the provider is made, the row is empty again for the next one; a refusal keeps
          // what was typed, the key included.
          void c
            .run("provider.create", "orvane.models.customProviders.create", createProviderPayload(field(form, "displayName"), field(form, "normalizedBaseUrl"), field(form, "protocol"), apiKey))
            .then((r) => r !== null && form.reset());
        })}
      >
        <label className="field"><span className="field-label">Name</span><input name="displayName" placeholder="Name" aria-label="Name" /></label>
        <label className="field"><span className="field-label">Request URL</span><input name="normalizedBaseUrl" placeholder="https://api.example.com/v1/chat/completions" aria-label="Base URL" /></label>
        <ProtocolSelect />
        <p className="field-hint muted" data-hint="provider-url">
          The whole request address of the protocol, https (http only on this machine): for example
          https://api.example.com/v1/chat/completions (Chat Completions), …/v1/messages (Messages), …/v1/responses
          (Responses), or only https://host for Gemini.
        </p>
        <KeyInput />
        <button type="submit">Add provider</button>
        <Reason k="provider.create" />
      </form>
    </div>
  );
}

function SorvikSection({ m, c }: { m: ModelsSettings; c: PageController }) {
  const source = m.providers.find((p) => p.id === "sorvik") ?? m.providers[0];
  if (!source) return null;
  return (
    <div className="settings-card" data-source-id={source.id}>
      <strong>{source.displayName}</strong>
      <span className="settings-state" data-catalog-state="" data-word={source.catalogState} title={source.catalogState}>
        {wordText(source.catalogState)}
      </span>
      {source.errorCode !== "none" && (
        <span className="settings-state" data-catalog-reason={source.errorCode} title={source.errorCode}>
          {wordText(source.errorCode)}
        </span>
      )}
      <button type="button" data-action="models.refreshCatalog" disabled={m.operation === "refreshing_catalog"} onClick={() => void c.run("models.refreshCatalog", "orvane.models.refreshCatalog", {})}>
        Refresh catalog
      </button>
      <Reason k="models.refreshCatalog" />
      <ul>
        {source.models.map((model) => {
          const chosen = m.sorvikSelection?.modelId === model.id;
          return (
            <li key={model.id} data-sorvik-model={model.id}>
              {model.displayName || model.id}
              {chosen ? (
                isDefault(m, source.id, model.id) ? (
                  <span className="settings-state">default</span>
                ) : (
                  <button type="button" data-action="sorvik.default" onClick={() => void c.selectSorvikModel("orvane.models.selectDefault", selectDefaultPayload(m, source, model.id))}>
                    Make default
                  </button>
                )
              ) : (
                <button type="button" data-action="sorvik.choose" onClick={() => void c.selectSorvikModel("orvane.models.configureSorvikSelection", configureSorvikPayload(m, source, model.id))}>
                  Use
                </button>
              )}
            </li>
          );
        })}
      </ul>
      <Reason k="sorvik.select" />
    </div>
  );
}

function BuiltinPresetCard({ preset, configured }: { preset: BuiltinPreset; configured: CustomProviderSettings | null }) {
  const c = useController();
  const { snapshot } = usePageState();
  const m = readModels(snapshot);
  if (configured) return <ProviderCard m={m} p={configured} />;
  const key = `builtin:${preset.id}:create`;
  return (
    <div className="settings-card" data-builtin-id={preset.id}>
      <strong>{preset.displayName}</strong>
      <form
        data-form="builtin.create"
        onSubmit={submit((form) => {
          const apiKey = readKey(form);
          void c.run(key, "orvane.models.builtinProviders.create", createBuiltinPayload(preset, field(form, "baseUrl"), apiKey)).then((r) => clearKeyWhenTaken(form, r));
        })}
      >
        <label className="field"><span className="field-label">Base URL</span><input name="baseUrl" defaultValue={preset.defaultBaseUrl} aria-label="Base URL" /></label>
        <KeyInput />
        <button type="submit">Turn on</button>
        <Reason k={key} />
      </form>
      <p className="field-hint muted" data-hint="builtin-models">
        The application has no list of {preset.displayName}'s models: once it is on, add the id of a model it offers (its documentation lists them) and test it.
      </p>
    </div>
  );
}

function ProviderCard({ m, p }: { m: ModelsSettings; p: CustomProviderSettings }) {
  const c = useController();
  const k = (what: string) => `provider:${p.id}:${what}`;
  const [editing, setEditing] = useState<string | null>(null);
  return (
    <div className="settings-card" data-provider-id={p.id} data-provider-state={p.state}>
      <strong>{p.displayName}</strong>
      <span className="settings-state" data-word={p.state} title={p.state}>{wordText(p.state)}</span>
      <span className="settings-state" data-credential={p.credentialStatus} title={`key: ${p.credentialStatus}`}>
        {p.credentialStatus === "ready" ? "Key stored" : p.credentialStatus === "missing" ? "No key yet" : `Key: ${wordText(p.credentialStatus).toLowerCase()}`}
      </span>
      <button type="button" data-action="provider.remove" onClick={() => void c.run(k("remove"), "orvane.models.customProviders.remove", removeProviderPayload(p))}>
        Remove
      </button>
      <Reason k={k("remove")} />
      {p.builtinProviderId !== null ? (
        <form data-form="provider.updateBaseUrl" onSubmit={submit((form) => void c.run(k("update"), "orvane.models.builtinProviders.updateBaseUrl", updateBaseUrlPayload(p, field(form, "baseUrl"))))}>
          <label className="field"><span className="field-label">Base URL</span><input name="baseUrl" defaultValue={baseUrlOfEndpoint(p.protocol, p.normalizedBaseUrl)} aria-label="Base URL" /></label>
          <button type="submit">Save</button>
          <Reason k={k("update")} />
        </form>
      ) : (
        <form
          data-form="provider.update"
          onSubmit={submit((form) => void c.run(k("update"), "orvane.models.customProviders.update", updateProviderPayload(p, field(form, "displayName"), field(form, "normalizedBaseUrl"), field(form, "protocol"))))}
        >
          <label className="field"><span className="field-label">Name</span><input name="displayName" defaultValue={p.displayName} aria-label="Name" /></label>
          <label className="field"><span className="field-label">Base URL</span><input name="normalizedBaseUrl" defaultValue={p.normalizedBaseUrl} aria-label="Base URL" /></label>
          <ProtocolSelect value={p.protocol} />
          <button type="submit">Save</button>
          <Reason k={k("update")} />
        </form>
      )}
      <form
        data-form="provider.replaceCredential"
        onSubmit={submit((form) => {
          const apiKey = readKey(form);
          void c.run(k("credential"), "orvane.models.customProviders.replaceCredential", replaceCredentialPayload(p, apiKey)).then((r) => clearKeyWhenTaken(form, r));
        })}
      >
        <KeyInput />
        <button type="submit">Replace key</button>
        <Reason k={k("credential")} />
        <p className="field-hint muted" data-hint="replace-key">
          The provider keeps its models and the default model. Test a model once with the new key to use it again; tasks already open keep the old key until the application is restarted.
        </p>
      </form>
      {p.builtinProviderId !== null && p.models.length === 0 && (
        <p className="field-hint" data-hint="builtin-add-model">
          The application has no list of this provider's models: add the id of a model it offers (its documentation lists them) with the form below, then press Test.
        </p>
      )}
      <ul>
        {p.models.map((model) => {
          const mk = (what: string) => `model:${p.id}:${model.id}:${what}`;
          return (
            <li key={model.id} data-model-id={model.id} data-test-status={model.testStatus ?? "untested"}>
              {model.displayName || model.id}
              <span className="settings-state" data-model-test="" data-word={model.testStatus ?? "untested"} title={model.testStatus ?? "untested"}>
                {wordText(model.testStatus ?? "untested")}
              </span>
              <button type="button" data-action="model.test" disabled={model.testStatus === "testing"} onClick={() => void c.run(mk("test"), "orvane.models.customModels.test", testModelPayload(p, model.id))}>
                Test
              </button>
              {isDefault(m, p.id, model.id) ? (
                <span className="settings-state" data-default="">
                  default
                </span>
              ) : (
                <button type="button" data-action="model.default" disabled={model.ready !== true} onClick={() => void c.run(mk("default"), "orvane.models.selectDefault", selectDefaultPayload(m, p, model.id))}>
                  Make default
                </button>
              )}
              <button type="button" data-action="model.edit" onClick={() => setEditing(editing === model.id ? null : model.id)}>
                Edit
              </button>
              <button type="button" data-action="model.remove" onClick={() => void c.run(mk("remove"), "orvane.models.customModels.remove", removeModelPayload(p, model.id))}>
                Remove
              </button>
              {model.testStatus === "failed" && model.testFailure && (
                <span className="reason" data-test-failure={model.testFailure.reason} title={model.testFailure.reason}>
                  {testFailureText(model.testFailure)}
                </span>
              )}
              <Reason k={mk("test")} />
              <Reason k={mk("default")} />
              <Reason k={mk("remove")} />
              {editing === model.id && (
                <ModelFormView
                  name="model.replace"
                  initial={{ id: model.id, displayName: model.displayName, maxInputTokens: model.metadata?.maxInputTokens ?? "", maxOutputTokens: model.metadata?.maxOutputTokens ?? "", imageInput: model.metadata?.capabilities?.imageInput === true }}
                  label="Replace"
                  reasonKey={mk("replace")}
                  onSubmit={(f) => void c.run(mk("replace"), "orvane.models.customModels.replace", replaceModelPayload(p, model.id, f)).then((r) => r !== null && setEditing(null))}
                />
              )}
            </li>
          );
        })}
      </ul>
      <ModelFormView name="model.add" label="Add model" reasonKey={k("addModel")} onSubmit={(f) => void c.run(k("addModel"), "orvane.models.customModels.add", addModelPayload(p, f))} />
    </div>
  );
}

function ModelFormView({ name, label, initial, reasonKey, onSubmit }: { name: string; label: string; initial?: ModelForm; reasonKey: string; onSubmit: (f: ModelForm) => void }) {
  return (
    <form
      data-form={name}
      onSubmit={submit((form) =>
        onSubmit({
          id: field(form, "id"),
          displayName: field(form, "displayName"),
          maxInputTokens: field(form, "maxInputTokens"),
          maxOutputTokens: field(form, "maxOutputTokens"),
          imageInput: (form.elements.namedItem("imageInput") as HTMLInputElement | null)?.checked === true,
        }),
      )}
    >
      <label className="field"><span className="field-label">Model id</span><input name="id" defaultValue={initial?.id ?? ""} placeholder="Model id" aria-label="Model id" /></label>
      <label className="field"><span className="field-label">Display name</span><input name="displayName" defaultValue={initial?.displayName ?? ""} placeholder="Display name" aria-label="Display name" /></label>
      <label className="field"><span className="field-label">Max input tokens</span><input name="maxInputTokens" defaultValue={initial?.maxInputTokens ?? ""} placeholder="Max input tokens" aria-label="Max input tokens" inputMode="numeric" /></label>
      <label className="field"><span className="field-label">Max output tokens</span><input name="maxOutputTokens" defaultValue={initial?.maxOutputTokens ?? ""} placeholder="Max output tokens" aria-label="Max output tokens" inputMode="numeric" /></label>
      <label className="field field-check">
        <input type="checkbox" name="imageInput" defaultChecked={initial?.imageInput ?? false} aria-label="Takes images" />
        <span className="field-label">Takes images</span>
      </label>
      <button type="submit">{label}</button>
      <Reason k={reasonKey} />
    </form>
  );
}
