// The members of the workbench snapshot that the page reads. Counters and ids are decimal texts;
// members the page does not use are left out, and every member is read defensively by the views.

export type Decimal = string;

export interface ModelRef {
  sourceId: string;
  modelId: string;
}

export interface WorkspaceView {
  id: Decimal;
  epoch: Decimal;
  kind: "automatic" | "manual";
  displayName: string;
  canonicalRoot: string;
  redacted: boolean;
  authorization: "available" | "removing" | "reauthorization_required";
  lastRemovalFailure: string | null;
  recentOrder: Decimal;
  signals: { running: number; attention: number; failedOrInterrupted: number };
}

export interface AutomaticRootView {
  generation: Decimal;
  mode: "custom" | "system_default" | null;
  canonicalRoot: string | null;
  health: string;
  redacted: boolean;
  canChoose: boolean;
  canReset: boolean;
  canRetry: boolean;
}

export interface BashView {
  command: string | null;
  description: string | null;
  result: null | {
    exitCode: number;
    stdout: string;
    stderr: string;
    stdoutIncomplete: boolean;
    stderrIncomplete: boolean;
  };
}

export interface Presentation {
  kind: string;
  target?: string;
  offset?: Decimal | null;
  limit?: Decimal | null;
  pattern?: string;
  scope?: string | null;
  include?: string | null;
  query?: string;
  url?: string;
  prompt?: string | null;
  jobId?: string;
  result?: unknown;
}

export interface FileRef {
  id: string;
  title: string;
  displayPath: string;
}

export interface ToolCallView {
  id: string;
  order: Decimal;
  name: string;
  /** An MCP tool's server (its display name) and own name; null for other tools. */
  mcpTool?: { server: string; tool: string } | null;
  bash: BashView | null;
  presentation: Presentation | null;
  errorDetail: string | null;
  input: string;
  progress: string;
  content: string;
  state: "running" | "completed" | "failed";
  isError: boolean;
  elapsedMs: Decimal;
  inputTruncated: boolean;
  progressTruncated: boolean;
  contentTruncated: boolean;
  redacted: boolean;
  fileRefs: FileRef[];
}

export interface FileChangeView {
  id: string;
  order: Decimal;
  kind: "created" | "modified" | "deleted" | "moved";
  status: "applied" | "partial";
  displayPath: string;
  fromDisplayPath: string | null;
  beforeBytes: Decimal;
  afterBytes: Decimal;
  diffAvailable: boolean;
  diffComplete: boolean;
  redacted: boolean;
}

export type RunInput =
  | { kind: "text"; text: string }
  | { kind: "skill"; skillId: string; argumentValues?: string[] }
  | { kind: "multimodal"; text: string; attachmentTokens?: string[] }
  | { kind: string; text?: string };

export interface RunView {
  id: Decimal;
  conversationCoverage: "included" | "excluded";
  /** Whether the task's checkpoint holds the Run, is still to come, could not be written, or is not needed. */
  checkpoint: "covered" | "pending" | "failed" | "excluded";
  /** Why the Run's checkpoint could not be written (a word), while "checkpoint" is "failed". */
  checkpointFailure: string | null;
  phase: string;
  permissionProfile: string;
  permissionInteraction: string;
  execution: { generation: Decimal; protocol: string; model: string };
  elapsedMs: Decimal | null;
  submittedAtUnixMs: Decimal | null;
  finishedAtUnixMs: Decimal | null;
  input: RunInput;
  output: {
    commentary: string[];
    /** Per commentary piece, the activity order it precedes (decimal); null when not known. */
    commentaryOrders?: Decimal[] | null;
    response: string;
    responseKind: "partial" | "final" | null;
    provisional: string;
    redacted: boolean;
    provisionalRedacted: boolean;
  };
  /** "reason" ("http_status", "no_answer", "unreachable") and "reasonValue" (the status, or the idle seconds) come with a retry whose cause the engine knew. */
  activity: {
    kind: string;
    attempt?: Decimal | null;
    max?: Decimal | null;
    delayMs?: Decimal | null;
    reason?: string;
    reasonValue?: Decimal;
  } | null;
  /** "diagnostic" is there when the disposition is "shown": the failure in words, masked. */
  terminal: { outcome: string; cause: string | null; diagnosticDisposition: string; diagnostic?: string } | null;
  usage: { input: Decimal; output: Decimal; cacheRead: Decimal; cacheCreation: Decimal };
  tools: ToolCallView[];
  fileChanges: { observation: string; changes: FileChangeView[] } | null;
}

export interface CompactView {
  operationId: Decimal;
  afterRunId: Decimal;
  conversationCoverage: string;
  phase: string;
  cause: string | null;
  beforeContextTokens: Decimal;
  afterContextTokens: Decimal;
}

export interface PendingUiView {
  requestId: Decimal;
  runId: Decimal;
  order: Decimal;
  redacted: boolean;
  kind: "permission";
  toolNamespace: string;
  tool: string;
  toolBinding: string;
  args: string;
  availableChoices: string[];
  policyGeneration: Decimal;
  canonicalArgumentsDigest: string;
  candidate: null | { ruleId: string; scope: string; target?: string };
  /** A file tool's path that names a symbolic link: where it leads. */
  linkTarget?: null | { target: string; outsideWorkspace: boolean };
}

export interface QueuedInputView {
  revision: Decimal;
  runId: Decimal;
  input: RunInput;
  state: "held" | "waiting";
  heldReason: string | null;
  queuedAtUnixMs: Decimal | null;
}

export interface QueuedInputResultView {
  operationId: string;
  kind: "queue" | "withdraw";
  outcome: "queued" | "withdrawn" | "rejected";
  revision: Decimal | null;
  reason: string | null;
}

export interface TaskView {
  id: Decimal;
  recentOrder: Decimal;
  title: string;
  approvalRevision: Decimal;
  availableApprovalModes: string[];
  approvalChange: unknown;
  approvalResult: null | { revision: Decimal; outcome: string; reason: string | null };
  queuedInput: QueuedInputView | null;
  queuedInputResult: QueuedInputResultView | null;
  workspaceId: Decimal;
  permissionProfile: string;
  approvalMode: "manual" | "auto_review" | "full_access";
  permissionReviewState: string;
  binding: {
    epoch: Decimal;
    availability: "available" | "unavailable";
    protocol: string;
    model: string;
    executionGeneration: Decimal;
    unavailableReason: string | null;
  };
  modelSelectionAvailability: string;
  lifecycle: "open" | "closing";
  deletionStatus: "idle" | "deleting" | "failed";
  continuationAvailable: boolean;
  continuationUnavailableReason: string | null;
  continuationRecoveryAvailable: boolean;
  archived: boolean;
  unreadCompletionRunId: Decimal | null;
  /** What the last restore from the checkpoint did to the session's permissions. */
  restorePermission: null | { restoredRules: Decimal; invalidatedRules: Decimal };
  activeOperation: null | { kind: "run" | "compact" | "restore"; id: Decimal };
  currentRunId: Decimal;
  currentRunPhase: string | null;
  runs: RunView[];
  compacts: CompactView[];
  pendingUi: PendingUiView | null;
}

export interface ModelView {
  id: string;
  displayName: string;
  testStatus?: string;
  ready?: boolean;
}

export interface CustomProviderView {
  id: string;
  displayName: string;
  protocol: string;
  state: string;
  credentialStatus: string;
  enabled: boolean;
  providerRevision: Decimal;
  sourceGeneration: Decimal;
  catalogGeneration: Decimal;
  models: ModelView[];
}

export interface ModelsView {
  availability: string;
  persistenceHealth: string;
  providers: Array<{ id: string; displayName: string; models: ModelView[]; catalogGeneration: Decimal; sourceGeneration: Decimal }>;
  defaultSelection: ModelRef | null;
  selectionRevision: Decimal;
  customProviders: CustomProviderView[];
}

export interface WorkbenchSnapshot {
  revision: Decimal;
  capabilities: {
    taskHistoryPersistence: boolean;
    taskHistoryPersistenceHealth: string;
    taskHistoryRecoveryAvailable: boolean;
    taskHistoryFull?: boolean;
    [key: string]: unknown;
  };
  permissions: { availableModes: string[]; defaultMode: string; [key: string]: unknown };
  models: ModelsView;
  newTaskAdmission: {
    available: boolean;
    reason: string;
    activeModelRef: ModelRef | null;
    activeGeneration: Decimal;
    activeSelectionRevision: Decimal;
    state: string;
  };
  automaticWorkspaceRoot: AutomaticRootView;
  workspaces: WorkspaceView[];
  tasks: TaskView[];
  [key: string]: unknown;
}
