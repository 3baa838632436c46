// Attachments in the composer: the ready files the application answered (each a token standing
// for a staged file), the arguments of the add and receive methods, and the chunking of a file's
// bytes. Every transfer names the page's connection generation and a batch id that grows within
// that connection.
import type { TaskInput } from "./composer";

export interface AttachmentChip {
  token: string;
  kind: "image" | "file";
  format?: string;
  displayName: string;
  sizeBytes: string;
  /** The draft the chip belongs to (the controller's draft key): it shows and goes only there. */
  draft?: string;
}

export interface AttachmentInput {
  mode: string;
  maxChunkBytes: number;
}

export const kDefaultChunkBytes = 131_072;

/** The connection reply's "attachmentInput", or the default when it is missing or odd. */
export function readAttachmentInput(reply: unknown): AttachmentInput {
  const a = (reply as { attachmentInput?: { mode?: unknown; maxChunkBytes?: unknown } } | null)?.attachmentInput;
  const n = Number(a?.maxChunkBytes);
  return { mode: typeof a?.mode === "string" ? a.mode : "none", maxChunkBytes: Number.isSafeInteger(n) && n > 0 ? n : kDefaultChunkBytes };
}

/** The chips of a ready list ({"status":"ready","attachments":[..]}); anything else has none. */
export function readyChips(result: unknown): AttachmentChip[] {
  const r = result as { status?: unknown; attachments?: unknown } | null;
  if (r?.status !== "ready" || !Array.isArray(r.attachments)) return [];
  const out: AttachmentChip[] = [];
  for (const a of r.attachments as Array<Record<string, unknown>>) {
    if (typeof a?.token !== "string") continue;
    out.push({
      token: a.token,
      kind: a.kind === "image" ? "image" : "file",
      ...(typeof a.format === "string" ? { format: a.format } : {}),
      displayName: typeof a.displayName === "string" ? a.displayName : "",
      sizeBytes: typeof a.sizeBytes === "string" ? a.sizeBytes : "0",
    });
  }
  return out;
}

/** The files a batch declares: the name and size of each, sizes as decimal texts. */
export function declaredFiles(files: ReadonlyArray<{ name: string; size: number }>) {
  return files.map((f) => ({ name: f.name, sizeBytes: String(f.size) }));
}

export function beginAddPayload(generation: string, batchId: string, files: ReadonlyArray<{ name: string; size: number }>) {
  return { batchId, generation, source: { kind: "file_bytes", files: declaredFiles(files) } };
}

export function beginReceivePayload(generation: string, batchId: string, files: ReadonlyArray<{ name: string; size: number }>) {
  return { generation, batchId, files: declaredFiles(files) };
}

/** The chunks of one file's bytes, each at most `max` bytes: its offset and its base64 text. */
export function* chunksOf(bytes: Uint8Array, max: number): Generator<{ offset: number; dataBase64: string }> {
  for (let offset = 0; offset < bytes.length; offset += max) yield { offset, dataBase64: toBase64(bytes.subarray(offset, Math.min(bytes.length, offset + max))) };
}

export function chunkPayload(generation: string, batchId: string, fileIndex: number, chunk: { offset: number; dataBase64: string }) {
  return { batchId, generation, fileIndex, offset: String(chunk.offset), dataBase64: chunk.dataBase64 };
}

/** Standard padded base64, as the application decodes it. */
export function toBase64(bytes: Uint8Array): string {
  let s = "";
  for (let i = 0; i < bytes.length; i += 8192) s += String.fromCharCode(...bytes.subarray(i, i + 8192));
  return btoa(s);
}

/** A task input: plain text, or the text with the attachments' tokens. */
export function runInput(text: string, chips: readonly AttachmentChip[]): TaskInput {
  if (chips.length === 0) return { kind: "text", text };
  return { kind: "multimodal", text, attachmentTokens: chips.map((c) => c.token) };
}

/** The chips of the composer's draft `key`. */
export function chipsOfDraft(chips: readonly AttachmentChip[], key: string): AttachmentChip[] {
  return chips.filter((c) => (c.draft ?? key) === key);
}

/** A byte count for a chip. */
export function sizeText(sizeBytes: string): string {
  const n = Number(sizeBytes);
  if (!Number.isFinite(n)) return sizeBytes;
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1024 / 1024).toFixed(1)} MB`;
}

/** The bytes of a pasted or dragged file. */
export function readBytes(blob: Blob): Promise<Uint8Array> {
  if (typeof blob.arrayBuffer === "function") return blob.arrayBuffer().then((b) => new Uint8Array(b));
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(new Uint8Array(reader.result as ArrayBuffer));
    reader.onerror = () => reject(reader.error ?? new Error("read_failed"));
    reader.readAsArrayBuffer(blob);
  });
}

/** The files a paste brings: its files, else its items of kind "file" (a picture copied in
 *  another program arrives as such an item). A file without a name (a picture from the
 *  clipboard) is named after its place and type, "pasted-1.png" say, since a staged file needs
 *  a name. */
export function pastedFiles(data: Pick<DataTransfer, "files"> & { items?: ArrayLike<{ kind: string; getAsFile(): File | null }> } | null): File[] {
  if (!data) return [];
  const files: File[] = [...(data.files ?? [])];
  if (files.length === 0 && data.items) {
    for (let i = 0; i < data.items.length; ++i) {
      const item = data.items[i]!;
      if (item.kind !== "file") continue;
      const f = item.getAsFile();
      if (f) files.push(f);
    }
  }
  return files.map((f, i) => (f.name !== "" ? f : new File([f], `pasted-${i + 1}.${extensionOfType(f.type)}`, { type: f.type })));
}

/** True when a paste that brought no file may still hold what another program copied, which the
 *  web view does not give a page: a picture (the paste then carries no text at all) or files a
 *  file manager copied (it carries only their list, "text/uri-list", which would otherwise be
 *  typed in as text). The native side then reads the clipboard itself. A paste of text is left
 *  to the text field. */
export function pasteAsksTheClipboard(data: { types?: ArrayLike<string> } | null): boolean {
  if (!data) return false;
  const types = Array.from(data.types ?? []);
  return types.includes("text/uri-list") || !types.includes("text/plain");
}

/** The add request that has the native side read the system clipboard. */
export function clipboardAddPayload(generation: string, batchId: string) {
  return { batchId, generation, source: { kind: "clipboard" } };
}

function extensionOfType(type: string): string {
  const known: Record<string, string> = { "image/png": "png", "image/jpeg": "jpg", "image/webp": "webp", "image/gif": "gif", "text/plain": "txt" };
  return known[type] ?? "bin";
}
