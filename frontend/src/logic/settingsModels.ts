// The models settings: the snapshot's models block as the page reads it, and the arguments of the
// models methods, each built from the counters the shown snapshot holds so that a change made
// meanwhile is refused ("generation_mismatch") instead of overwritten. API keys are parameters
// of these builders only: nothing here keeps them.

export interface ModelSettingsModel {
  id: string;
  displayName: string;
  testStatus?: "untested" | "testing" | "connected" | "failed" | string;
  ready?: boolean;
  metadata?: { maxInputTokens: string | null; maxOutputTokens: string | null; capabilities?: { imageInput?: boolean | null } };
  /** Why the last test failed, while it still applies. */
  testFailure?: { reason: string; httpStatus: string | null } | null;
}

/** A failed test's reason as a sentence, with the provider's HTTP status. */
export function testFailureText(f: { reason: string; httpStatus: string | null }): string {
  if (f.reason === "http_status" && f.httpStatus !== null) {
    if (f.httpStatus === "401" || f.httpStatus === "403") return `The provider refused the key (HTTP ${f.httpStatus}): check the key, or replace it.`;
    if (f.httpStatus === "404") return "The provider has no such address or model (HTTP 404): check the request URL and the model id.";
    if (f.httpStatus === "429") return "The provider asks to wait (HTTP 429): try again later.";
    return `The provider answered with an error (HTTP ${f.httpStatus}).`;
  }
  if (f.reason === "unreachable") return "The provider could not be reached at its address.";
  return "The test did not pass.";
}

export interface CustomProviderSettings {
  id: string;
  builtinProviderId: string | null;
  displayName: string;
  protocol: string;
  normalizedBaseUrl: string;
  state: string;
  credentialStatus: string;
  enabled: boolean;
  providerRevision: string;
  sourceGeneration: string;
  catalogGeneration: string;
  models: ModelSettingsModel[];
}

export interface SorvikSourceSettings {
  id: string;
  displayName: string;
  catalogState: string;
  models: Array<{ id: string; displayName?: string }>;
  catalogGeneration: string;
  sourceGeneration: string;
  errorCode: string;
  safeDiagnostic?: string;
}

export interface BuiltinPreset {
  id: string;
  displayName: string;
  protocol: string;
  defaultBaseUrl: string;
  apiKeyUrl?: string;
  documentationUrl?: string;
}

export interface ModelsSettings {
  availability: string;
  persistenceHealth: string;
  providers: SorvikSourceSettings[];
  sorvikSelection: { sourceId: string; modelId: string } | null;
  sorvikSelectionRevision: string;
  defaultSelection: { sourceId: string; modelId: string } | null;
  selectionRevision: string;
  operation: string;
  errorCode: string;
  builtinProviderPresets: BuiltinPreset[];
  customProviders: CustomProviderSettings[];
}

export const kProtocols = ["openai_responses", "anthropic_messages", "openai_chat_completions", "gemini_native"] as const;

/** The models block of a snapshot, every list present even when the snapshot left it out. */
export function readModels(snapshot: { models?: unknown } | null): ModelsSettings {
  const m = (snapshot?.models ?? {}) as Partial<ModelsSettings>;
  return {
    availability: m.availability ?? "unavailable",
    persistenceHealth: m.persistenceHealth ?? "unavailable",
    providers: m.providers ?? [],
    sorvikSelection: m.sorvikSelection ?? null,
    sorvikSelectionRevision: m.sorvikSelectionRevision ?? "0",
    defaultSelection: m.defaultSelection ?? null,
    selectionRevision: m.selectionRevision ?? "0",
    operation: m.operation ?? "idle",
    errorCode: m.errorCode ?? "none",
    builtinProviderPresets: m.builtinProviderPresets ?? [],
    customProviders: m.customProviders ?? [],
  };
}

export function isDefault(m: ModelsSettings, sourceId: string, modelId: string): boolean {
  return m.defaultSelection?.sourceId === sourceId && m.defaultSelection.modelId === modelId;
}

export function createProviderPayload(displayName: string, normalizedBaseUrl: string, protocol: string, apiKey: string) {
  return { displayName, normalizedBaseUrl, protocol, apiKey };
}

export function createBuiltinPayload(preset: BuiltinPreset, baseUrl: string, apiKey: string) {
  return { providerId: preset.id, baseUrl, apiKey };
}

/** The base URL a built-in provider's request URL was built from: the protocol's request path
 *  taken off again, so that saving it unchanged yields the same request URL. */
export function baseUrlOfEndpoint(protocol: string, endpoint: string): string {
  const path = ({ openai_responses: "/responses", anthropic_messages: "/v1/messages", openai_chat_completions: "/chat/completions" } as Record<string, string>)[protocol] ?? "";
  return path !== "" && endpoint.endsWith(path) ? endpoint.slice(0, endpoint.length - path.length) : endpoint;
}

export function updateBaseUrlPayload(p: CustomProviderSettings, baseUrl: string) {
  return { providerId: p.id, expectedProviderRevision: p.providerRevision, baseUrl };
}

export function updateProviderPayload(p: CustomProviderSettings, displayName: string, normalizedBaseUrl: string, protocol: string) {
  return { providerId: p.id, expectedProviderRevision: p.providerRevision, displayName, normalizedBaseUrl, protocol };
}

export function removeProviderPayload(p: CustomProviderSettings) {
  return { providerId: p.id, expectedProviderRevision: p.providerRevision };
}

export function replaceCredentialPayload(p: CustomProviderSettings, apiKey: string) {
  return { providerId: p.id, expectedProviderRevision: p.providerRevision, apiKey };
}

export interface ModelForm {
  id: string;
  displayName: string;
  maxInputTokens: string;
  maxOutputTokens: string;
  /** Whether the model takes images; left out of the definition when not ticked (unknown). */
  imageInput?: boolean;
}

/** A model definition from the form: empty limits are left out (no limit); limits stay decimal
 *  texts, so that the application, not the page, decides what a valid limit is. A ticked "takes
 *  images" sets the image-input capability; unticked leaves it unknown. */
export function modelDefinition(f: ModelForm) {
  const def: {
    id: string;
    displayName?: string;
    metadata?: { maxInputTokens: string | null; maxOutputTokens: string | null; capabilities?: { imageInput: boolean } };
  } = { id: f.id };
  if (f.displayName !== "") def.displayName = f.displayName;
  const input = f.maxInputTokens.trim();
  const output = f.maxOutputTokens.trim();
  if (input !== "" || output !== "" || f.imageInput === true) {
    def.metadata = { maxInputTokens: input === "" ? null : input, maxOutputTokens: output === "" ? null : output };
    if (f.imageInput === true) def.metadata.capabilities = { imageInput: true };
  }
  return def;
}

export function addModelPayload(p: CustomProviderSettings, f: ModelForm) {
  return { providerId: p.id, model: modelDefinition(f), expectedProviderRevision: p.providerRevision, expectedCatalogGeneration: p.catalogGeneration };
}

export function replaceModelPayload(p: CustomProviderSettings, modelId: string, f: ModelForm) {
  return {
    selection: { sourceId: p.id, modelId },
    replacement: modelDefinition(f),
    expectedProviderRevision: p.providerRevision,
    expectedCatalogGeneration: p.catalogGeneration,
  };
}

export function removeModelPayload(p: CustomProviderSettings, modelId: string) {
  return { selection: { sourceId: p.id, modelId }, expectedProviderRevision: p.providerRevision, expectedCatalogGeneration: p.catalogGeneration };
}

export function testModelPayload(p: CustomProviderSettings, modelId: string) {
  return {
    model: { sourceId: p.id, modelId },
    expectedProviderRevision: p.providerRevision,
    expectedSourceGeneration: p.sourceGeneration,
    expectedCatalogGeneration: p.catalogGeneration,
  };
}

/** The default selection of a provider's model, or of the Sorvik selection. */
export function selectDefaultPayload(m: ModelsSettings, source: { id: string; sourceGeneration: string; catalogGeneration: string }, modelId: string) {
  return {
    sourceId: source.id,
    modelId,
    expectedSourceGeneration: source.sourceGeneration,
    expectedSelectionRevision: m.selectionRevision,
    expectedCatalogGeneration: source.catalogGeneration,
  };
}

export function configureSorvikPayload(m: ModelsSettings, source: SorvikSourceSettings, modelId: string) {
  return { sourceId: source.id, expectedSorvikSelectionRevision: m.sorvikSelectionRevision, modelId, expectedCatalogGeneration: source.catalogGeneration };
}
