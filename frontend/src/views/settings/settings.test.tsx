// The settings pages against a stand-in native side: opened from the title bar and the settings
// shortcut, every call carrying the counters of the snapshot shown, keys going only into their
// call, and refusals shown beside the control that made them.
import { act } from "react";
import { describe, expect, it } from "vitest";
import { modelDefinition } from "../../logic/settingsModels";
import { FakeHost, native, snapshot } from "../../test/fakeHost";
import { $, click, mount, settle, pageContainer } from "../../test/pageHarness";
import { freezeReadSnapshots } from "../../snapshot/frozen";

// Page code never writes into a snapshot: the reader shares its task objects between snapshots.
freezeReadSnapshots();

async function fill(sel: string, value: string) {
  const el = $(sel) as HTMLInputElement | HTMLSelectElement;
  if (!el) throw new Error(`no ${sel}`);
  const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
  await act(async () => {
    Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
    el.dispatchEvent(new Event("change", { bubbles: true }));
  });
}
async function submitForm(sel: string) {
  const form = $(sel) as HTMLFormElement;
  if (!form) throw new Error(`no ${sel}`);
  await act(async () => form.requestSubmit());
  await settle();
}
const accepted = () => ({ accepted: true, errorCode: "none", attemptId: null });
const lastPayload = (host: FakeHost, command: string) => [...host.calls].reverse().find((c) => c.command === command)?.payload;

const kProvider = "custom-provider-0123456789abcdef0123456789abcdef";
function provider(over: Record<string, unknown> = {}) {
  return {
    id: kProvider,
    builtinProviderId: null,
    displayName: "Local",
    protocol: "openai_chat_completions",
    normalizedBaseUrl: "http://127.0.0.1:9/v1/chat/completions",
    state: "ready",
    credentialStatus: "ready",
    enabled: true,
    providerRevision: "11",
    sourceGeneration: "12",
    catalogGeneration: "13",
    models: [{ id: "m1", displayName: "", metadata: { maxInputTokens: null, maxOutputTokens: null }, testStatus: "untested", ready: false }],
    ...over,
  };
}
function models(over: Record<string, unknown> = {}) {
  return {
    availability: "ready",
    persistenceHealth: "ready",
    providers: [{ id: "sorvik", displayName: "Sorvik", catalogState: "needs_authentication", models: [], catalogGeneration: "0", sourceGeneration: "0", errorCode: "none" }],
    sorvikSelection: null,
    sorvikSelectionRevision: "0",
    defaultSelection: null,
    selectionRevision: "21",
    operation: "idle",
    errorCode: "none",
    builtinProviderPresets: [{ id: "deepseek", displayName: "DeepSeek", protocol: "openai_chat_completions", defaultBaseUrl: "https://api.deepseek.example", apiKeyUrl: "", documentationUrl: "" }],
    customProviders: [provider()],
    ...over,
  };
}

describe("the settings frame", () => {
  it("opens from the title bar and from the settings shortcut, and closes", async () => {
    const host = new FakeHost(snapshot({ models: models() }));
    await mount(host);
    expect($(".settings")).toBeNull();
    await click("[data-action='settings.open']");
    expect($(".settings")?.getAttribute("data-settings-page")).toBe("models");
    await click("[data-settings-close]");
    expect($(".settings")).toBeNull();
    // Other shortcuts do not open it; the settings command does.
    await act(async () => host.emit("shortcut", { id: "other", command: "other", key: "," }));
    expect($(".settings")).toBeNull();
    await act(async () => host.emit("shortcut", { id: "settings.open", command: "settings.open", key: ",", windowId: 1 }));
    await settle();
    expect($("[data-page='models']")).not.toBeNull();
  });
});

describe("the models page", () => {
  it("sends a typed key only in its call: not kept in the field, the page state, the DOM or storage", async () => {
    const host = new FakeHost(snapshot({ models: models() }));
    host.handlers.set("orvane.models.customProviders.create", accepted);
    host.handlers.set("orvane.models.customProviders.replaceCredential", accepted);
    host.handlers.set("orvane.models.builtinProviders.create", accepted);
    const c = await mount(host);
    await act(async () => c.openSettings("models"));
    await settle();
    const key = "sk-test-VERY-SECRET-0001";
    await fill("[data-form='provider.create'] [name=displayName]", "Mine");
    await fill("[data-form='provider.create'] [name=normalizedBaseUrl]", "http://127.0.0.1:9/v1/chat/completions");
    await fill("[data-form='provider.create'] [name=protocol]", "anthropic_messages");
    await fill("[data-form='provider.create'] [name=apiKey]", key);
    await submitForm("[data-form='provider.create']");
    expect(lastPayload(host, "orvane.models.customProviders.create")).toEqual({
      displayName: "Mine",
      normalizedBaseUrl: "http://127.0.0.1:9/v1/chat/completions",
      protocol: "anthropic_messages",
      apiKey: key,
    });
    await fill(`[data-provider-id='${kProvider}'] [data-form='provider.replaceCredential'] [name=apiKey]`, `${key}-2`);
    await submitForm(`[data-provider-id='${kProvider}'] [data-form='provider.replaceCredential']`);
    expect(lastPayload(host, "orvane.models.customProviders.replaceCredential")).toEqual({ providerId: kProvider, expectedProviderRevision: "11", apiKey: `${key}-2` });
    await fill("[data-builtin-id='deepseek'] [name=apiKey]", `${key}-3`);
    await submitForm("[data-builtin-id='deepseek'] form");
    expect(lastPayload(host, "orvane.models.builtinProviders.create")).toEqual({ providerId: "deepseek", baseUrl: "https://api.deepseek.example", apiKey: `${key}-3` });

    for (const input of pageContainer().querySelectorAll<HTMLInputElement>("input")) expect(input.value).not.toContain("SECRET");
    expect(pageContainer().innerHTML).not.toContain("SECRET");
    expect(JSON.stringify(c.getState())).not.toContain("SECRET");
    const stored = JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage });
    expect(stored).not.toContain("SECRET");
    // Only whether a key is set is shown.
    expect($(`[data-provider-id='${kProvider}'] [data-credential]`)?.textContent).toBe("Key stored");
  });

  it("adds, tests and selects a model with the counters of the snapshot shown, and follows the test's state", async () => {
    const host = new FakeHost(snapshot({ models: models() }));
    for (const m of ["add", "test", "replace", "remove"]) host.handlers.set(`orvane.models.customModels.${m}`, accepted);
    host.handlers.set("orvane.models.selectDefault", accepted);
    host.handlers.set("orvane.models.customProviders.remove", accepted);
    host.handlers.set("orvane.models.customProviders.update", accepted);
    const c = await mount(host);
    await act(async () => c.openSettings("models"));
    await settle();
    const card = `[data-provider-id='${kProvider}']`;
    await fill(`${card} [data-form='model.add'] [name=id]`, "m2");
    await fill(`${card} [data-form='model.add'] [name=maxOutputTokens]`, "8192");
    await submitForm(`${card} [data-form='model.add']`);
    expect(lastPayload(host, "orvane.models.customModels.add")).toEqual({
      providerId: kProvider,
      model: { id: "m2", metadata: { maxInputTokens: null, maxOutputTokens: "8192" } },
      expectedProviderRevision: "11",
      expectedCatalogGeneration: "13",
    });
    // A model not yet tested cannot be made the default.
    expect(($(`${card} [data-model-id='m1'] [data-action='model.default']`) as HTMLButtonElement).disabled).toBe(true);
    await click(`${card} [data-model-id='m1'] [data-action='model.test']`);
    expect(lastPayload(host, "orvane.models.customModels.test")).toEqual({
      model: { sourceId: kProvider, modelId: "m1" },
      expectedProviderRevision: "11",
      expectedSourceGeneration: "12",
      expectedCatalogGeneration: "13",
    });
    const withModel = (testStatus: string, ready: boolean, revision: string) =>
      snapshot({ revision, models: models({ customProviders: [provider({ models: [{ id: "m1", displayName: "", testStatus, ready }] })] }) });
    host.setSnapshot(withModel("testing", false, "2"));
    await act(async () => host.emit("orvane:workbench-changed", { revision: "2" }));
    await settle();
    expect($(`${card} [data-model-id='m1']`)?.getAttribute("data-test-status")).toBe("testing");
    expect(($(`${card} [data-model-id='m1'] [data-action='model.test']`) as HTMLButtonElement).disabled).toBe(true);
    host.setSnapshot(withModel("connected", true, "3"));
    await act(async () => host.emit("orvane:workbench-changed", { revision: "3" }));
    await settle();
    expect($(`${card} [data-model-id='m1'] [data-model-test]`)?.getAttribute("data-word")).toBe("connected");
    await click(`${card} [data-model-id='m1'] [data-action='model.default']`);
    expect(lastPayload(host, "orvane.models.selectDefault")).toEqual({
      sourceId: kProvider,
      modelId: "m1",
      expectedSourceGeneration: "12",
      expectedSelectionRevision: "21",
      expectedCatalogGeneration: "13",
    });
    await click(`${card} [data-model-id='m1'] [data-action='model.edit']`);
    await fill(`${card} [data-form='model.replace'] [name=displayName]`, "Model one");
    await submitForm(`${card} [data-form='model.replace']`);
    expect(lastPayload(host, "orvane.models.customModels.replace")).toEqual({
      selection: { sourceId: kProvider, modelId: "m1" },
      replacement: { id: "m1", displayName: "Model one" },
      expectedProviderRevision: "11",
      expectedCatalogGeneration: "13",
    });
    await click(`${card} [data-model-id='m1'] [data-action='model.remove']`);
    expect(lastPayload(host, "orvane.models.customModels.remove")).toEqual({ selection: { sourceId: kProvider, modelId: "m1" }, expectedProviderRevision: "11", expectedCatalogGeneration: "13" });
    await fill(`${card} [data-form='provider.update'] [name=displayName]`, "Renamed");
    await submitForm(`${card} [data-form='provider.update']`);
    expect(lastPayload(host, "orvane.models.customProviders.update")).toEqual({
      providerId: kProvider,
      expectedProviderRevision: "11",
      displayName: "Renamed",
      normalizedBaseUrl: "http://127.0.0.1:9/v1/chat/completions",
      protocol: "openai_chat_completions",
    });
    await click(`${card} [data-action='provider.remove']`);
    expect(lastPayload(host, "orvane.models.customProviders.remove")).toEqual({ providerId: kProvider, expectedProviderRevision: "11" });
  });

  it("shows each refusal beside its control: the reply's error code or the native error's name", async () => {
    const host = new FakeHost(snapshot({ models: models() }));
    const cases: Array<[string, () => unknown, string, string]> = [
      ["orvane.models.customModels.test", () => ({ accepted: false, errorCode: "custom_model_test_unavailable", attemptId: null }), `[data-model-id='m1'] [data-action='model.test']`, `model:${kProvider}:m1:test`],
      ["orvane.models.customProviders.remove", () => ({ accepted: false, errorCode: "generation_mismatch", attemptId: null }), "[data-action='provider.remove']", `provider:${kProvider}:remove`],
      ["orvane.models.refreshCatalog", () => ({ accepted: false, errorCode: "authorization_unavailable", attemptId: null }), "[data-action='models.refreshCatalog']", "models.refreshCatalog"],
      ["orvane.models.customModels.remove", () => { throw native("InvalidBridgeId"); }, `[data-model-id='m1'] [data-action='model.remove']`, `model:${kProvider}:m1:remove`],
    ];
    for (const [command, reply] of cases) host.handlers.set(command, reply);
    const c = await mount(host);
    await act(async () => c.openSettings("models"));
    await settle();
    for (const [, reply, control, key] of cases) {
      await click(control);
      let word: string;
      try {
        word = (reply() as { errorCode: string }).errorCode;
      } catch (e) {
        word = (e as Error).message;
      }
      expect($(`[data-reason-for='${key}']`)?.getAttribute("data-reason"), key).toBe(word);
    }
  });

  it("says a call the bridge itself refused in words, with the bridge's message", async () => {
    const bridgeError = (code: string, message: string) => () => { throw Object.assign(new Error(message), { code }); };
    const cases: Array<[string, string, string]> = [
      ["permission_denied", "Command is not allowed", "This page may not make that request (Command is not allowed)."],
      ["payload_too_large", "Request exceeds the limit", "The request was too large for the application (Request exceeds the limit)."],
      ["unknown_command", "", "The application does not offer this request."],
    ];
    for (const [code, message, shown] of cases) {
      const host = new FakeHost(snapshot({ models: models() }));
      host.handlers.set("orvane.models.refreshCatalog", bridgeError(code, message));
      const c = await mount(host);
      await act(async () => c.openSettings("models"));
      await settle();
      await click("[data-action='models.refreshCatalog']");
      expect($("[data-reason-for='models.refreshCatalog']")?.textContent, code).toBe(shown);
    }
  });

  it("resets the store only after a confirmation, with the revision shown", async () => {
    const host = new FakeHost(snapshot({ revision: "7", models: models({ availability: "unavailable", persistenceHealth: "recovery_required", customProviders: [] }) }));
    host.handlers.set("orvane.models.resetStore", accepted);
    const c = await mount(host);
    await act(async () => c.openSettings("models"));
    await settle();
    await click("[data-action='models.reset']");
    expect(host.count("orvane.models.resetStore")).toBe(0);
    await click("[data-action='models.reset.confirm']");
    expect(lastPayload(host, "orvane.models.resetStore")).toEqual({ expectedRevision: "7" });
  });

  it("chooses a model of the maker's catalog and then makes it the default", async () => {
    const sorvik = { id: "sorvik", displayName: "Sorvik", catalogState: "ready", models: [{ id: "s1" }, { id: "s2" }], catalogGeneration: "31", sourceGeneration: "32", errorCode: "none" };
    const host = new FakeHost(snapshot({ models: models({ providers: [sorvik], sorvikSelection: { sourceId: "sorvik", modelId: "s1" }, sorvikSelectionRevision: "33" }) }));
    host.handlers.set("orvane.models.configureSorvikSelection", accepted);
    host.handlers.set("orvane.models.selectDefault", accepted);
    const c = await mount(host);
    await act(async () => c.openSettings("models"));
    await settle();
    await click("[data-sorvik-model='s2'] [data-action='sorvik.choose']");
    expect(lastPayload(host, "orvane.models.configureSorvikSelection")).toEqual({ sourceId: "sorvik", expectedSorvikSelectionRevision: "33", modelId: "s2", expectedCatalogGeneration: "31" });
    await click("[data-sorvik-model='s1'] [data-action='sorvik.default']");
    expect(lastPayload(host, "orvane.models.selectDefault")).toEqual({ sourceId: "sorvik", modelId: "s1", expectedSourceGeneration: "32", expectedSelectionRevision: "21", expectedCatalogGeneration: "31" });
  });

  it("says a choice of the account's model was refused because its list is not ready, and a race as a race", async () => {
    const refused = () => ({ accepted: false, errorCode: "generation_mismatch", attemptId: null });
    const source = (catalogState: string) => ({ id: "sorvik", displayName: "Sorvik", catalogState, models: [{ id: "s1" }, { id: "s2" }], catalogGeneration: "31", sourceGeneration: "32", errorCode: catalogState === "failed" ? "catalog_unavailable" : "none" });
    for (const [catalogState, word, sentence] of [
      ["failed", "catalog_not_ready", "The account's list of models is not ready: refresh it first."],
      ["ready", "generation_mismatch", "Something changed meanwhile; try again."],
    ]) {
      const host = new FakeHost(snapshot({ models: models({ providers: [source(catalogState!)], sorvikSelection: { sourceId: "sorvik", modelId: "s1" }, sorvikSelectionRevision: "33" }) }));
      host.handlers.set("orvane.models.configureSorvikSelection", refused);
      host.handlers.set("orvane.models.selectDefault", refused);
      const c = await mount(host);
      await act(async () => c.openSettings("models"));
      await settle();
      for (const action of ["[data-sorvik-model='s2'] [data-action='sorvik.choose']", "[data-sorvik-model='s1'] [data-action='sorvik.default']"]) {
        await click(action);
        const reason = $("[data-reason-for='sorvik.select']");
        expect([reason?.getAttribute("data-reason"), reason?.textContent], `${catalogState} ${action}`).toEqual([word, sentence]);
      }
    }
  });

  it("puts its codes in words: the account catalog's state and reason, the store's health and the protocols", async () => {
    const sorvik = { id: "sorvik", displayName: "Sorvik", catalogState: "needs_authentication", models: [], catalogGeneration: "0", sourceGeneration: "0", errorCode: "authorization_unavailable" };
    const host = new FakeHost(snapshot({ models: models({ providers: [sorvik] }) }));
    host.handlers.set("orvane.models.refreshCatalog", () => ({ accepted: false, errorCode: "authorization_unavailable", attemptId: null }));
    const c = await mount(host);
    await act(async () => c.openSettings("models"));
    await settle();
    const page = $("[data-page='models']")!.textContent ?? "";
    for (const raw of ["needs_authentication", "authorization_unavailable", "authorization unavailable", "openai_chat_completions", "anthropic_messages"])
      expect(page).not.toContain(raw);
    expect($("[data-catalog-state]")?.textContent).toBe("Needs sign-in");
    expect($("[data-catalog-reason]")?.textContent).toContain("Sign in to your account");
    expect($("[data-models-persistence]")?.textContent).toBe("Ready");
    const options = [...pageContainer().querySelectorAll("[data-form='provider.create'] [name=protocol] option")];
    expect(options.map((o) => (o as HTMLOptionElement).value)).toEqual(["openai_responses", "anthropic_messages", "openai_chat_completions", "gemini_native"]);
    expect(options.map((o) => o.textContent)).toEqual(["Responses protocol", "Messages protocol", "Chat Completions protocol", "Native Gemini protocol"]);
    // A refusal of the catalog's refresh reads as a sentence too.
    await click("[data-action='models.refreshCatalog']");
    expect($("[data-reason-for='models.refreshCatalog']")?.textContent).toContain("Sign in to your account");
  });

  it("asks for a model id on a built-in provider's card, before and after it is turned on", async () => {
    const builtin = provider({ builtinProviderId: "deepseek", displayName: "DeepSeek", state: "configuring", models: [] });
    const host = new FakeHost(snapshot({ models: models({ customProviders: [] }) }));
    host.handlers.set("orvane.models.customModels.add", accepted);
    const c = await mount(host);
    await act(async () => c.openSettings("models"));
    await settle();
    expect($("[data-builtin-id='deepseek'] [data-hint='builtin-models']")?.textContent).toContain("add the id of a model");
    host.setSnapshot(snapshot({ revision: "2", models: models({ customProviders: [builtin] }) }));
    await act(async () => host.emit("orvane:workbench-changed", { revision: "2" }));
    await settle();
    const card = `[data-provider-id='${kProvider}']`;
    expect($(`${card} [data-hint='builtin-add-model']`)?.textContent).toContain("add the id of a model it offers");
    // The add-model form is on the card, and takes the id.
    await fill(`${card} [data-form='model.add'] [name=id]`, "deepseek-chat");
    await submitForm(`${card} [data-form='model.add']`);
    expect(lastPayload(host, "orvane.models.customModels.add")).toEqual({ providerId: kProvider, model: { id: "deepseek-chat" }, expectedProviderRevision: "11", expectedCatalogGeneration: "13" });
    // Once it has a model, the card no longer asks.
    host.setSnapshot(snapshot({ revision: "3", models: models({ customProviders: [{ ...builtin, models: provider().models }] }) }));
    await act(async () => host.emit("orvane:workbench-changed", { revision: "3" }));
    await settle();
    expect($(`${card} [data-hint='builtin-add-model']`)).toBeNull();
  });

  it("offers a built-in provider's base URL, not its request URL, so saving it unchanged keeps the endpoint", async () => {
    const cases = [
      { id: kProvider.slice(0, -1) + "1", builtinProviderId: "deepseek", protocol: "openai_chat_completions", normalizedBaseUrl: "https://api.deepseek.com/chat/completions", base: "https://api.deepseek.com" },
      { id: kProvider.slice(0, -1) + "2", builtinProviderId: "minimax", protocol: "anthropic_messages", normalizedBaseUrl: "https://api.minimaxi.com/anthropic/v1/messages", base: "https://api.minimaxi.com/anthropic" },
      { id: kProvider.slice(0, -1) + "3", builtinProviderId: "kimi", protocol: "openai_chat_completions", normalizedBaseUrl: "http://127.0.0.1:9/v1/chat/completions", base: "http://127.0.0.1:9/v1" },
      { id: kProvider.slice(0, -1) + "4", builtinProviderId: "glm", protocol: "openai_chat_completions", normalizedBaseUrl: "http://127.0.0.1:9/chat/completions/chat/completions", base: "http://127.0.0.1:9/chat/completions" },
    ];
    const presets = cases.map((x) => ({ id: x.builtinProviderId, displayName: x.builtinProviderId, protocol: x.protocol, defaultBaseUrl: x.base, apiKeyUrl: "", documentationUrl: "" }));
    const host = new FakeHost(snapshot({ models: models({ builtinProviderPresets: presets, customProviders: cases.map(({ base: _, ...over }) => provider(over)) }) }));
    host.handlers.set("orvane.models.builtinProviders.updateBaseUrl", accepted);
    const c = await mount(host);
    await act(async () => c.openSettings("models"));
    await settle();
    for (const { id, base } of cases) {
      const form = `[data-provider-id='${id}'] [data-form='provider.updateBaseUrl']`;
      expect(($(`${form} [name=baseUrl]`) as HTMLInputElement).value).toBe(base);
      await submitForm(form);
      expect(lastPayload(host, "orvane.models.builtinProviders.updateBaseUrl")).toEqual({ providerId: id, expectedProviderRevision: "11", baseUrl: base });
    }
  });

  it("shows why a test failed: the provider's status in words, or that it could not be reached", async () => {
    const failedWith = (id: string, testFailure: unknown) => ({ id, displayName: "", metadata: { maxInputTokens: null, maxOutputTokens: null }, testStatus: "failed", ready: false, testFailure });
    const list = [
      failedWith("m401", { reason: "http_status", httpStatus: "401" }),
      failedWith("m500", { reason: "http_status", httpStatus: "500" }),
      failedWith("mgone", { reason: "unreachable", httpStatus: null }),
      { ...failedWith("mok", null), testStatus: "connected", ready: true },
    ];
    const host = new FakeHost(snapshot({ models: models({ customProviders: [provider({ models: list })] }) }));
    const c = await mount(host);
    await act(async () => c.openSettings("models"));
    await settle();
    const card = `[data-provider-id='${kProvider}']`;
    const reason = (id: string) => $(`${card} [data-model-id='${id}'] [data-test-failure]`)?.textContent ?? null;
    expect(reason("m401")).toBe("The provider refused the key (HTTP 401): check the key, or replace it.");
    expect(reason("m500")).toBe("The provider answered with an error (HTTP 500).");
    expect(reason("mgone")).toBe("The provider could not be reached at its address.");
    expect(reason("mok")).toBeNull();
  });

  it("sets whether a model takes images when it is added and when it is edited, and says what a key replacement keeps", async () => {
    const withImages = { id: "m1", displayName: "", metadata: { maxInputTokens: null, maxOutputTokens: null, capabilities: { imageInput: true } }, testStatus: "connected", ready: true };
    const host = new FakeHost(snapshot({ models: models({ customProviders: [provider({ models: [withImages] })] }) }));
    host.handlers.set("orvane.models.customModels.add", accepted);
    host.handlers.set("orvane.models.customModels.replace", accepted);
    const c = await mount(host);
    await act(async () => c.openSettings("models"));
    await settle();
    const card = `[data-provider-id='${kProvider}']`;
    expect($(`${card} [data-hint='replace-key']`)?.textContent).toContain("keeps its models and the default model");
    expect($(`${card} [data-hint='replace-key']`)?.textContent).toContain("tasks already open keep the old key");
    await fill(`${card} [data-form='model.add'] [name=id]`, "vision-1");
    await click(`${card} [data-form='model.add'] [name=imageInput]`);
    await submitForm(`${card} [data-form='model.add']`);
    expect(lastPayload(host, "orvane.models.customModels.add")).toEqual({
      providerId: kProvider,
      model: { id: "vision-1", metadata: { maxInputTokens: null, maxOutputTokens: null, capabilities: { imageInput: true } } },
      expectedProviderRevision: "11",
      expectedCatalogGeneration: "13",
    });
    // The edit form starts from the stored flag; unticked, the replacement leaves it unknown.
    await click(`${card} [data-model-id='m1'] [data-action='model.edit']`);
    const box = $(`${card} [data-form='model.replace'] [name=imageInput]`) as HTMLInputElement;
    expect(box.checked).toBe(true);
    await click(`${card} [data-form='model.replace'] [name=imageInput]`);
    await submitForm(`${card} [data-form='model.replace']`);
    expect((lastPayload(host, "orvane.models.customModels.replace") as { replacement: unknown }).replacement).toEqual({ id: "m1" });
  });
});

describe("model definitions from the form", () => {
  it.each([
    [{ id: "m", displayName: "", maxInputTokens: "", maxOutputTokens: "" }, { id: "m" }],
    [{ id: "m", displayName: "M", maxInputTokens: " 200000 ", maxOutputTokens: "" }, { id: "m", displayName: "M", metadata: { maxInputTokens: "200000", maxOutputTokens: null } }],
    // The page passes a limit the application refuses as it stands, so its reason is shown.
    [{ id: "m", displayName: "", maxInputTokens: "0", maxOutputTokens: "01" }, { id: "m", metadata: { maxInputTokens: "0", maxOutputTokens: "01" } }],
  ])("%j", (form, definition) => expect(modelDefinition(form)).toEqual(definition));
});

function account(over: Record<string, unknown> = {}, summary: Record<string, unknown> = {}) {
  const section = { syncedAt: null, errorCode: "none", safeDiagnostic: "" };
  return {
    state: "authenticated",
    canCancel: false,
    accountId: "a1",
    displayName: "Ann",
    emailHint: "a***@example.com",
    phoneHint: "",
    concurrencyLimit: 2,
    errorCode: "none",
    safeDiagnostic: "",
    summary: {
      operation: "idle",
      usageEligibility: "enabled",
      wallet: { availability: "ready", balanceU: "3.20", ...section },
      usage: { availability: "ready", today: { inputTokens: "1", outputTokens: "2", cacheCreationTokens: "", cacheReadTokens: "", totalTokens: "12", actualCostU: "0.1" }, total: { totalTokens: "99", actualCostU: "1.5" }, ...section },
      history: {
        availability: "ready",
        startDate: "2026-12-01",
        endDate: "2026-12-03",
        days: [
          { date: "2026-12-01", inputTokens: "1", outputTokens: "2", cacheCreationTokens: "3", cacheReadTokens: "4", totalTokens: "10", actualCostU: "0.5" },
          { date: "2026-12-02", inputTokens: "", outputTokens: "", cacheCreationTokens: "", cacheReadTokens: "", totalTokens: "", actualCostU: "" },
          { date: "2026-12-03", inputTokens: "7", outputTokens: "7", cacheCreationTokens: "7", cacheReadTokens: "7", totalTokens: "40", actualCostU: "1" },
        ],
        ...section,
      },
      ...summary,
    },
    ...over,
  };
}

describe("the account page", () => {
  it("signs in, cancels, and shows the signed-in account with its masked hint and the usage chart", async () => {
    const host = new FakeHost(snapshot({ account: account({ state: "signed_out", displayName: "", emailHint: "" }) }));
    for (const m of ["beginLogin", "cancelOperation", "retryRefresh", "refreshSummary", "openRecharge", "logout"]) host.handlers.set(`orvane.account.${m}`, () => ({ accepted: true, errorCode: "none", attemptId: "5" }));
    const c = await mount(host);
    await act(async () => c.openSettings("account"));
    await settle();
    await click("[data-action='account.beginLogin']");
    expect(lastPayload(host, "orvane.account.beginLogin")).toEqual({});
    host.setSnapshot(snapshot({ revision: "2", account: account({ state: "authorizing", canCancel: true }) }));
    await act(async () => host.emit("orvane:workbench-changed", { revision: "2" }));
    await settle();
    await click("[data-action='account.cancelOperation']");
    expect(host.count("orvane.account.cancelOperation")).toBe(1);

    host.setSnapshot(snapshot({ revision: "3", account: account() }));
    await act(async () => host.emit("orvane:workbench-changed", { revision: "3" }));
    await settle();
    expect($("[data-email-hint]")?.textContent).toBe("a***@example.com");
    expect($("[data-balance]")?.textContent).toBe("3.20");
    const bars = [...pageContainer().querySelectorAll("[data-usage-chart] rect")];
    expect(bars.map((b) => [b.getAttribute("data-date"), Number(b.getAttribute("height"))])).toEqual([
      ["2026-12-01", 30],
      ["2026-12-02", 0],
      ["2026-12-03", 120],
    ]);
    expect(bars[0]!.querySelector("title")?.textContent).toBe("2026-12-01: 10 tokens, 0.5");
    for (const m of ["retryRefresh", "refreshSummary", "openRecharge", "logout"]) await click(`[data-action='account.${m}']`);
    for (const m of ["retryRefresh", "refreshSummary", "openRecharge", "logout"]) expect(lastPayload(host, `orvane.account.${m}`), m).toEqual({});

    // Signed out again: nothing of the account is left on the page.
    host.setSnapshot(snapshot({ revision: "4", account: account({ state: "signed_out", displayName: "", emailHint: "" }, { history: { availability: "unavailable", days: [] } }) }));
    await act(async () => host.emit("orvane:workbench-changed", { revision: "4" }));
    await settle();
    expect($("[data-email-hint]")).toBeNull();
    expect($("[data-usage-chart]")).toBeNull();
    expect($("[data-action='account.beginLogin']")).not.toBeNull();
  });

  it("shows refusals and the account's failures with their words, and diagnostic text only as text", async () => {
    const host = new FakeHost(snapshot({ account: account({ errorCode: "token_refresh_failed", safeDiagnostic: "<img src=x onerror=alert(1)>" }, { operation: "idle" }) }));
    host.handlers.set("orvane.account.refreshSummary", () => ({ accepted: false, errorCode: "operation_in_progress", attemptId: null }));
    host.handlers.set("orvane.account.openRecharge", () => ({ accepted: false, errorCode: "sorvik_platform_unsupported", attemptId: null }));
    const c = await mount(host);
    await act(async () => c.openSettings("account"));
    await settle();
    expect($("[data-account-error='account']")?.textContent).toBe("The sign-in could not be renewed. (<img src=x onerror=alert(1)>)");
    expect($("[data-account-error='account']")?.getAttribute("data-account-error-code")).toBe("token_refresh_failed");
    expect($("[data-account-error='account'] img")).toBeNull();
    await click("[data-action='account.refreshSummary']");
    await click("[data-action='account.openRecharge']");
    expect($("[data-reason-for='account.refreshSummary']")?.getAttribute("data-reason")).toBe("operation_in_progress");
    expect($("[data-reason-for='account.openRecharge']")?.getAttribute("data-reason")).toBe("sorvik_platform_unsupported");
  });
});

function scheduled(over: Record<string, unknown> = {}) {
  return {
    id: "4",
    epoch: "2",
    title: "Nightly check",
    titleRedacted: false,
    enabled: true,
    health: "ready",
    failureReason: null,
    binding: { status: "bound", modelRef: { sourceId: kProvider, modelId: "old" }, sourceGeneration: "5", selectionRevision: "6", protocol: "anthropic_messages" },
    permissionProfile: "approval_required",
    input: { kind: "text", text: "check the build", redacted: false },
    recurrence: { kind: "interval", startAtUnixSeconds: "1800000000", everySeconds: "3600" },
    nextRunAtUnixSeconds: "1800003600",
    occurrences: [{ plannedAtUnixSeconds: "1800000000", triggeredAtUnixSeconds: "1800000001", source: "timer", result: "rejected", taskId: null, reason: "workspace_unavailable", taskOutcome: null }],
    ...over,
  };
}

describe("the scheduled tasks page", () => {
  const at = "2026-12-28T09:30";
  const atSeconds = String(new Date(2026, 11, 28, 9, 30).getTime() / 1000);
  const defaultModels = () => models({ defaultSelection: { sourceId: kProvider, modelId: "m1" } });

  it("creates once and repeating tasks bound to the default model with its counters", async () => {
    const host = new FakeHost(snapshot({ models: defaultModels() }));
    host.handlers.set("orvane.scheduledTasks.create", () => ({ scheduledTaskId: "1", epoch: "1", accepted: true }));
    const c = await mount(host);
    await act(async () => c.openSettings("scheduled"));
    await settle();
    const f = "[data-form='scheduled.create']";
    await fill(`${f} [name=title]`, "Daily");
    const ta = $(`${f} [name=text]`) as HTMLTextAreaElement;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(ta, "summarise");
      ta.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await fill(`${f} [name=at]`, at);
    await submitForm(f);
    const binding = { modelRef: { sourceId: kProvider, modelId: "m1" }, selectionRevision: "21", sourceGeneration: "12", protocol: "openai_chat_completions" };
    expect(lastPayload(host, "orvane.scheduledTasks.create")).toEqual({
      title: "Daily",
      binding,
      input: { kind: "text", text: "summarise" },
      permissionProfile: "approval_required",
      recurrence: { kind: "once", atUnixSeconds: atSeconds },
    });
    await fill(`${f} [name=kind]`, "interval");
    await fill(`${f} [name=everyMinutes]`, "90");
    await fill(`${f} [name=permissionProfile]`, "full_access");
    await submitForm(f);
    expect(lastPayload(host, "orvane.scheduledTasks.create")).toMatchObject({
      permissionProfile: "full_access",
      recurrence: { kind: "interval", startAtUnixSeconds: atSeconds, everySeconds: "5400" },
    });
    // Without a time the page sends "0" and shows the application's reason.
    host.handlers.set("orvane.scheduledTasks.create", () => { throw native("InvalidSchedule"); });
    await fill(`${f} [name=at]`, "");
    await submitForm(f);
    expect(lastPayload(host, "orvane.scheduledTasks.create")).toMatchObject({ recurrence: { startAtUnixSeconds: "0" } });
    expect($("[data-reason-for='scheduled.create']")?.getAttribute("data-reason")).toBe("InvalidSchedule");
  });

  it("lists next runs and occurrences, and acts on a task with its epoch", async () => {
    const host = new FakeHost(snapshot({ models: defaultModels(), scheduledTasks: [scheduled()] }));
    host.handlers.set("orvane.scheduledTasks.setEnabled", (p) => ({ scheduledTaskId: "4", epoch: "3", enabled: (p as { enabled: boolean }).enabled }));
    host.handlers.set("orvane.scheduledTasks.runNow", () => { throw native("TaskBusy"); });
    host.handlers.set("orvane.scheduledTasks.delete", () => ({ scheduledTaskId: "4", deleted: true }));
    host.handlers.set("orvane.scheduledTasks.update", () => ({ scheduledTaskId: "4", epoch: "3", accepted: true }));
    const c = await mount(host);
    await act(async () => c.openSettings("scheduled"));
    await settle();
    const card = "[data-scheduled-id='4']";
    expect($(`${card} [data-next-run]`)?.getAttribute("data-next-run")).toBe("1800003600");
    // The occurrence reads in words; its words stay in the tooltip.
    const occurrence = $(`${card} [data-occurrences] li`);
    expect(occurrence?.textContent).toContain("(on schedule): Refused – The workspace is not available.");
    for (const raw of ["timer", "rejected", "workspace_unavailable"]) expect(occurrence?.textContent).not.toContain(raw);
    expect(occurrence?.getAttribute("title")).toBe("timer rejected workspace_unavailable");
    await click(`${card} [data-action='scheduled.enabled']`);
    expect(lastPayload(host, "orvane.scheduledTasks.setEnabled")).toEqual({ scheduledTaskId: "4", expectedEpoch: "2", enabled: false });
    await click(`${card} [data-action='scheduled.runNow']`);
    expect(lastPayload(host, "orvane.scheduledTasks.runNow")).toEqual({ scheduledTaskId: "4", expectedEpoch: "2" });
    expect($("[data-reason-for='scheduled:4:runNow']")?.getAttribute("data-reason")).toBe("TaskBusy");
    // An edit keeps the task's own binding unless the default model is asked for.
    await click(`${card} [data-action='scheduled.edit']`);
    expect(($(`${card} [data-form='scheduled.update'] [name=everyMinutes]`) as HTMLInputElement).value).toBe("60");
    await fill(`${card} [data-form='scheduled.update'] [name=title]`, "Hourly check");
    await submitForm(`${card} [data-form='scheduled.update']`);
    expect(lastPayload(host, "orvane.scheduledTasks.update")).toEqual({
      scheduledTaskId: "4",
      expectedEpoch: "2",
      title: "Hourly check",
      binding: { modelRef: { sourceId: kProvider, modelId: "old" }, sourceGeneration: "5", selectionRevision: "6", protocol: "anthropic_messages" },
      input: { kind: "text", text: "check the build" },
      permissionProfile: "approval_required",
      recurrence: { kind: "interval", startAtUnixSeconds: "1800000000", everySeconds: "3600" },
    });
    await click(`${card} [data-action='scheduled.edit']`);
    await click(`${card} [data-form='scheduled.update'] [name=rebind]`);
    await submitForm(`${card} [data-form='scheduled.update']`);
    expect((lastPayload(host, "orvane.scheduledTasks.update") as { binding: unknown }).binding).toEqual({
      modelRef: { sourceId: kProvider, modelId: "m1" }, selectionRevision: "21", sourceGeneration: "12", protocol: "openai_chat_completions",
    });
    await click(`${card} [data-action='scheduled.delete']`);
    expect(lastPayload(host, "orvane.scheduledTasks.delete")).toEqual({ scheduledTaskId: "4", expectedEpoch: "2" });
  });

  it("offers the store's recovery with the revision shown, and shows its outcome", async () => {
    const host = new FakeHost(snapshot({ revision: "9", capabilities: { taskHistoryPersistence: true, taskHistoryPersistenceHealth: "ready", taskHistoryRecoveryAvailable: false, scheduledTasks: true, scheduledTaskPersistenceHealth: "write_failed", scheduledTaskRecoveryAvailable: true } }));
    host.handlers.set("orvane.scheduledTasks.recoverStore", () => ({ outcome: "stale_revision" }));
    const c = await mount(host);
    await act(async () => c.openSettings("scheduled"));
    await settle();
    expect($("[data-form='scheduled.create']")).toBeNull();
    await click("[data-action='scheduled.recover']");
    expect(lastPayload(host, "orvane.scheduledTasks.recoverStore")).toEqual({ expectedRevision: "9" });
    expect($("[data-reason-for='scheduled.recover']")?.getAttribute("data-reason")).toBe("stale_revision");
  });
});

describe("settings forms as a user meets them", () => {
  it("gives every form field a visible label and says which provider address is expected", async () => {
    for (const page of ["models", "mcp"]) {
      await mount(new FakeHost(snapshot({ models: models() })), page);
      const fields = [...pageContainer().querySelectorAll<HTMLElement>(".settings input:not([type=checkbox]):not([type=hidden]), .settings select, .settings textarea")];
      expect(fields.length, page).toBeGreaterThan(0);
      for (const f of fields) {
        const label = f.closest("label");
        expect(label, `${page}: ${f.getAttribute("name") ?? f.outerHTML.slice(0, 80)}`).not.toBeNull();
        expect((label!.textContent ?? "").replace((f as HTMLInputElement).value ?? "", "").trim().length, page).toBeGreaterThan(0);
      }
      await act(async () => document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
      await settle();
      expect($(".settings"), `${page}: Escape closes the settings`).toBeNull();
    }
    await mount(new FakeHost(snapshot({ models: models() })), "models");
    expect($("[data-hint=provider-url]")?.textContent).toContain("https://api.example.com/v1/chat/completions");
  });

  it("clears the add row once a provider is added, and keeps it when the application refuses", async () => {
    const host = new FakeHost(snapshot({ models: models() }));
    let refuse = true;
    host.handlers.set("orvane.models.customProviders.create", () => {
      if (refuse) throw native("InvalidBaseUrl");
      return { providerId: "p9" };
    });
    await mount(host, "models");
    const f = "[data-form='provider.create']";
    await fill(`${f} [name=displayName]`, "Local");
    await fill(`${f} [name=normalizedBaseUrl]`, "http://127.0.0.1:9");
    await fill(`${f} [name=apiKey]`, "sk-typed-once");
    await submitForm(f);
    expect(($(`${f} [name=displayName]`) as HTMLInputElement).value).toBe("Local");
    // The refusal says what was wrong with the address, and the typed key is still there.
    expect($(`[data-reason-for='provider.create']`)?.getAttribute("data-reason")).toBe("InvalidBaseUrl");
    expect($(`[data-reason-for='provider.create']`)?.textContent).toContain("whole request address");
    expect(($(`${f} [name=apiKey]`) as HTMLInputElement).value).toBe("sk-typed-once");
    refuse = false;
    await submitForm(f);
    expect(lastPayload(host, "orvane.models.customProviders.create")).toMatchObject({ apiKey: "sk-typed-once" });
    expect(($(`${f} [name=displayName]`) as HTMLInputElement).value).toBe("");
    expect(($(`${f} [name=normalizedBaseUrl]`) as HTMLInputElement).value).toBe("");
    expect(($(`${f} [name=apiKey]`) as HTMLInputElement).value).toBe("");
  });
});
