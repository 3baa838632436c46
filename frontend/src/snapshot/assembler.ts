// Assembles one workbench snapshot from its chunks. The native side keeps the document and hands
// it out in slices of at most 256 KiB, each base64-encoded on its own: a full slice is not a
// multiple of three bytes, so it ends in "==" padding and the texts of two slices cannot be joined
// before decoding. The assembler decodes each slice into one buffer of the announced size and
// refuses anything that does not continue the document exactly where the last slice ended.

export interface SnapshotHead {
  snapshotId: string;
  bytes: number;
  chunkBytes: number;
}

export interface SnapshotChunk {
  snapshotId: string;
  offset: number;
  bytes: number;
  data: string;
}

export type AssemblyFault =
  | "bad_head" // the snapshot reply is not a snapshot head
  | "stale_id" // a chunk of another snapshot
  | "out_of_order" // a chunk that does not start where the last one ended
  | "length_mismatch" // the decoded bytes are not the announced count
  | "overrun" // a chunk past the announced end
  | "bad_base64" // data that is not standard base64
  | "incomplete" // the text was asked for before every byte arrived
  | "bad_text"; // the joined bytes are not UTF-8 JSON

export class SnapshotAssemblyError extends Error {
  constructor(
    readonly fault: AssemblyFault,
    detail: string,
  ) {
    super(`snapshot ${fault}: ${detail}`);
  }
}

/** Reads the reply of "orvane.workbench.snapshot". */
export function readSnapshotHead(reply: unknown): SnapshotHead {
  const r = reply as Partial<SnapshotHead> | null;
  if (
    !r ||
    typeof r.snapshotId !== "string" ||
    !/^[1-9][0-9]*$/.test(r.snapshotId) ||
    typeof r.bytes !== "number" ||
    !Number.isSafeInteger(r.bytes) ||
    r.bytes <= 0 ||
    typeof r.chunkBytes !== "number" ||
    !Number.isSafeInteger(r.chunkBytes) ||
    r.chunkBytes <= 0
  ) {
    throw new SnapshotAssemblyError("bad_head", JSON.stringify(reply)?.slice(0, 120) ?? "undefined");
  }
  return { snapshotId: r.snapshotId, bytes: r.bytes, chunkBytes: r.chunkBytes };
}

const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const kDecode = (() => {
  const t = new Int16Array(128).fill(-1);
  for (let i = 0; i < kAlphabet.length; ++i) t[kAlphabet.charCodeAt(i)] = i;
  return t;
})();

/** The number of bytes a padded standard base64 text decodes to, or -1 when it is not one. */
function decodedLength(data: string): number {
  if (data.length % 4 !== 0) return -1;
  let pad = 0;
  if (data.endsWith("==")) pad = 2;
  else if (data.endsWith("=")) pad = 1;
  return (data.length / 4) * 3 - pad;
}

type NativeBase64Target = Uint8Array & {
  setFromBase64?: (text: string, options?: { alphabet?: string; lastChunkHandling?: string }) => { read: number; written: number };
};

/** Decodes one chunk's base64 into `out` at `at`; answers the bytes written, or -1. The
 *  engine's own decoder (Uint8Array.prototype.setFromBase64) is used where it has one: it is
 *  several times faster than a loop over the text. */
export function decodeBase64Into(data: string, out: Uint8Array, at: number): number {
  const n = decodedLength(data);
  if (n < 0 || at + n > out.length) return -1;
  const target = out.subarray(at, at + n) as NativeBase64Target;
  if (typeof target.setFromBase64 === "function") {
    try {
      // Strict: standard alphabet, padding required, no stray characters.
      const r = target.setFromBase64(data, { alphabet: "base64", lastChunkHandling: "strict" });
      return r.read === data.length && r.written === n ? n : -1;
    } catch {
      return -1;
    }
  }
  return decodeBase64Loop(data, out, at, n);
}

/** The same decoding as a loop, for engines without setFromBase64. */
export function decodeBase64Loop(data: string, out: Uint8Array, at: number, n: number = decodedLength(data)): number {
  if (n < 0 || at + n > out.length) return -1;
  let o = at;
  const full = data.length - (n % 3 === 0 ? 0 : 4);
  for (let i = 0; i < full; i += 4) {
    const a = kDecode[data.charCodeAt(i)] ?? -1;
    const b = kDecode[data.charCodeAt(i + 1)] ?? -1;
    const c = kDecode[data.charCodeAt(i + 2)] ?? -1;
    const d = kDecode[data.charCodeAt(i + 3)] ?? -1;
    if ((a | b | c | d) < 0) return -1;
    const v = (a << 18) | (b << 12) | (c << 6) | d;
    out[o++] = v >> 16;
    out[o++] = (v >> 8) & 0xff;
    out[o++] = v & 0xff;
  }
  if (full < data.length) {
    const a = kDecode[data.charCodeAt(full)] ?? -1;
    const b = kDecode[data.charCodeAt(full + 1)] ?? -1;
    if ((a | b) < 0) return -1;
    out[o++] = ((a << 2) | (b >> 4)) & 0xff;
    if (n % 3 === 2) {
      const c = kDecode[data.charCodeAt(full + 2)] ?? -1;
      if (c < 0 || data.charCodeAt(full + 3) !== 61 /* = */) return -1;
      out[o++] = ((b << 4) | (c >> 2)) & 0xff;
    } else if (data.charCodeAt(full + 2) !== 61 || data.charCodeAt(full + 3) !== 61) {
      return -1;
    }
  }
  return o - at;
}

const kRevisionLead = new TextEncoder().encode('{"revision":"');

export class SnapshotAssembler {
  private readonly buffer: Uint8Array;
  private filled = 0;
  // The text is decoded chunk by chunk as the chunks come (a character may span two), so that
  // the last chunk leaves only its own bytes to decode.
  private readonly decoder = new TextDecoder("utf-8", { fatal: true });
  private readonly pieces: string[] = [];
  private badText = false;
  private whole: string | null = null;

  constructor(readonly head: SnapshotHead) {
    this.buffer = new Uint8Array(head.bytes);
  }

  /** The offset of the next chunk to ask for. */
  get nextOffset(): number {
    return this.filled;
  }

  get complete(): boolean {
    return this.filled === this.buffer.length;
  }

  accept(reply: unknown): void {
    const c = reply as Partial<SnapshotChunk> | null;
    if (!c || typeof c.snapshotId !== "string" || typeof c.data !== "string")
      throw new SnapshotAssemblyError("bad_head", "chunk reply without id or data");
    if (c.snapshotId !== this.head.snapshotId)
      throw new SnapshotAssemblyError("stale_id", `chunk of ${c.snapshotId} while reading ${this.head.snapshotId}`);
    if (c.offset !== this.filled)
      throw new SnapshotAssemblyError("out_of_order", `chunk at ${String(c.offset)}, expected ${this.filled}`);
    if (typeof c.bytes !== "number" || c.bytes <= 0 || this.filled + c.bytes > this.buffer.length)
      throw new SnapshotAssemblyError("overrun", `${String(c.bytes)} bytes at ${this.filled} of ${this.buffer.length}`);
    const n = decodeBase64Into(c.data, this.buffer, this.filled);
    if (n < 0) {
      if (decodedLength(c.data) !== c.bytes) throw new SnapshotAssemblyError("length_mismatch", `${c.bytes} bytes announced`);
      throw new SnapshotAssemblyError("bad_base64", `chunk at ${this.filled}`);
    }
    if (n !== c.bytes) throw new SnapshotAssemblyError("length_mismatch", `${n} bytes decoded, ${c.bytes} announced`);
    const from = this.filled;
    this.filled += n;
    if (!this.badText) {
      try {
        this.pieces.push(this.decoder.decode(this.buffer.subarray(from, this.filled), { stream: true }));
      } catch {
        // Not UTF-8: the text is refused when it is asked for, as a whole decode refuses it.
        this.badText = true;
      }
    }
  }

  /** The document's revision as its first bytes name it, once they have arrived ("revision" is
   *  the document's first member: {"revision":"<digits>",...}); null before that or when the
   *  bytes do not start so. */
  leadingRevision(): string | null {
    const b = this.buffer;
    const n = kRevisionLead.length;
    if (this.filled <= n) return null;
    for (let i = 0; i < n; ++i) if (b[i] !== kRevisionLead[i]) return null;
    let end = n;
    const digit = (i: number): boolean => {
      const c = b[i] ?? 0;
      return c >= 0x30 && c <= 0x39;
    };
    while (end < this.filled && end - n <= 20 && digit(end)) ++end;
    if (end === n || end - n > 20 || end >= this.filled || b[end] !== 0x22 /* " */) return null;
    return String.fromCharCode(...b.subarray(n, end));
  }

  /** The whole document's text; only once every byte has arrived. */
  text(): string {
    if (!this.complete) throw new SnapshotAssemblyError("incomplete", `${this.filled} of ${this.buffer.length} bytes`);
    if (this.whole !== null) return this.whole;
    if (!this.badText) {
      try {
        // The end of the stream: a character cut off at the document's end is refused here.
        this.pieces.push(this.decoder.decode());
      } catch {
        this.badText = true;
      }
    }
    if (this.badText) throw new SnapshotAssemblyError("bad_text", "the document is not UTF-8");
    this.whole = this.pieces.join("");
    this.pieces.length = 0;
    return this.whole;
  }

  parse<T>(): T {
    const text = this.text();
    try {
      return JSON.parse(text) as T;
    } catch (e) {
      throw new SnapshotAssemblyError("bad_text", (e as Error).message);
    }
  }
}
