// The approval modes as the page names them. Outside full access the engine lets file edits
// inside the workspace run without asking (its accept-edits mode), so the labels say what each
// mode does, not what it is called.
export interface ApprovalModeText {
  mode: "manual" | "auto_review" | "full_access";
  label: string;
  description: string;
}

export const kApprovalModes: readonly ApprovalModeText[] = [
  {
    mode: "manual",
    label: "Ask before commands (edits in the workspace run)",
    description: "Commands, web access and files outside the workspace wait for your answer; edits to files in the workspace run without asking.",
  },
  {
    mode: "auto_review",
    label: "Automatic review",
    description: "As above, but an automatic reviewer may answer a waiting request for you; what it does not settle comes to you.",
  },
  {
    mode: "full_access",
    label: "Full access",
    description: "Every tool runs without asking, commands and files outside the workspace included.",
  },
];

export function approvalModeText(mode: string): ApprovalModeText | null {
  return kApprovalModes.find((m) => m.mode === mode) ?? null;
}
