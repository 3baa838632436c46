import { describe, expect, it } from "vitest";
import { toBase64 } from "../test/fakeHost";
import { decodeBase64Loop, decodeBase64Into, readSnapshotHead, SnapshotAssembler, SnapshotAssemblyError, type AssemblyFault } from "./assembler";

const kChunk = 262_144;

function chunksOf(text: string, id = "7", size = kChunk) {
  const bytes = new TextEncoder().encode(text);
  const out = [];
  for (let o = 0; o < bytes.length; o += size) {
    const slice = bytes.subarray(o, Math.min(bytes.length, o + size));
    out.push({ snapshotId: id, offset: o, bytes: slice.length, data: toBase64(slice) });
  }
  return { bytes: bytes.length, chunks: out };
}

function fault(f: () => void): AssemblyFault | null {
  try {
    f();
    return null;
  } catch (e) {
    if (e instanceof SnapshotAssemblyError) return e.fault;
    throw e;
  }
}

describe("snapshot assembler", () => {
  it("reads the revision the document starts with from the bytes arrived, and nothing it cannot be sure of", () => {
    // [document, bytes of it in the first chunk, revision read]
    const cases: Array<[string, number, string | null]> = [
      ['{"revision":"42","capabilities":{}}', 64, "42"],
      ['{"revision":"42","capabilities":{}}', 17, "42"],
      ['{"revision":"18446744073709551615","x":1}', 64, "18446744073709551615"],
      ['{"revision":"42","x":1}', 15, null], // the digits may go on past the bytes arrived
      ['{"revision":"42","x":1}', 8, null],
      ['{"capabilities":{},"revision":"42"}', 64, null], // not the first member
      ['{"revision":42,"x":1}', 64, null],
      ['{"revision":"","x":1}', 64, null],
      ['{"revision":"4a","x":1}', 64, null],
      ['{"revision":"123456789012345678901","x":1}', 64, null], // longer than any 64-bit decimal
    ];
    for (const [doc, arrived, revision] of cases) {
      const { bytes, chunks } = chunksOf(doc, "7", arrived);
      const a = new SnapshotAssembler({ snapshotId: "7", bytes, chunkBytes: arrived });
      a.accept(chunks[0]!);
      expect(a.leadingRevision(), `${doc} (${arrived} bytes)`).toBe(revision);
    }
  });

  it("joins full chunks that each end in padding, with a multi-byte character cut at a boundary", () => {
    // 262,144 is not a multiple of three: every full chunk's base64 ends in "==", so the texts
    // cannot be joined before decoding. The "é" straddles the first boundary.
    const doc = JSON.stringify({ revision: "3", pad: "x".repeat(kChunk - 11) + "é" + "y".repeat(kChunk) });
    const { bytes, chunks } = chunksOf(doc);
    expect(chunks.length).toBe(3);
    expect(chunks[0]!.data.endsWith("==")).toBe(true);
    expect(chunks[1]!.data.endsWith("==")).toBe(true);
    const a = new SnapshotAssembler({ snapshotId: "7", bytes, chunkBytes: kChunk });
    for (const c of chunks) {
      expect(a.nextOffset).toBe(c.offset);
      a.accept(c);
    }
    expect(a.complete).toBe(true);
    expect(a.text()).toBe(doc);
    expect(a.parse<{ revision: string }>().revision).toBe("3");
  });

  it("reads a document of exactly one chunk and one of a chunk and one byte", () => {
    for (const size of [kChunk, kChunk + 1]) {
      const doc = `"${"a".repeat(size - 2)}"`;
      const { bytes, chunks } = chunksOf(doc);
      expect(chunks.length).toBe(size === kChunk ? 1 : 2);
      const a = new SnapshotAssembler({ snapshotId: "7", bytes, chunkBytes: kChunk });
      chunks.forEach((c) => a.accept(c));
      expect(a.parse<string>().length).toBe(size - 2);
    }
  });

  it("refuses chunks that do not continue the document", () => {
    const doc = JSON.stringify({ pad: "z".repeat(2 * kChunk) });
    const { bytes, chunks } = chunksOf(doc);
    const head = { snapshotId: "7", bytes, chunkBytes: kChunk };
    const cases: Array<{ name: string; feed: (a: SnapshotAssembler) => void; want: AssemblyFault }> = [
      { name: "a missing chunk", feed: (a) => (a.accept(chunks[0]), a.accept(chunks[2])), want: "out_of_order" },
      { name: "the first chunk twice", feed: (a) => (a.accept(chunks[0]), a.accept(chunks[0])), want: "out_of_order" },
      { name: "a chunk of another snapshot", feed: (a) => a.accept({ ...chunks[0]!, snapshotId: "8" }), want: "stale_id" },
      { name: "fewer bytes than announced", feed: (a) => a.accept({ ...chunks[0]!, bytes: chunks[0]!.bytes + 3 }), want: "length_mismatch" },
      { name: "more bytes than the document", feed: (a) => a.accept({ ...chunks[0]!, bytes: bytes + 1 }), want: "overrun" },
      { name: "broken base64", feed: (a) => a.accept({ ...chunks[0]!, data: "*" + chunks[0]!.data.slice(1) }), want: "bad_base64" },
      { name: "text before the end", feed: (a) => (a.accept(chunks[0]), a.text()), want: "incomplete" },
      { name: "a reply without data", feed: (a) => a.accept({ snapshotId: "7", offset: 0 }), want: "bad_head" },
    ];
    for (const c of cases) expect(fault(() => c.feed(new SnapshotAssembler(head))), c.name).toBe(c.want);
  });

  it("decodes the text chunk by chunk as one decode of the whole does, characters cut at any boundary", () => {
    // Two-, three- and four-byte characters and a byte order mark, in chunks of 1 to 9 bytes.
    const docs = ['\ufeff"é€😀 \u0000"', `"${"aé€😀".repeat(20)}"`, '{"t":"\ud83d"}'];
    for (const doc of docs) {
      const whole = new TextDecoder("utf-8", { fatal: true }).decode(new TextEncoder().encode(doc));
      for (let size = 1; size <= 9; ++size) {
        const { bytes, chunks } = chunksOf(doc, "7", size);
        const a = new SnapshotAssembler({ snapshotId: "7", bytes, chunkBytes: size });
        chunks.forEach((c) => a.accept(c));
        expect(a.text(), `${doc} in chunks of ${size}`).toBe(whole);
        expect(a.text()).toBe(whole);
      }
    }
  });

  it("refuses a document that is not UTF-8 wherever its fault lies", () => {
    // [bytes, chunk size]: a stray byte in the first, a middle and the last chunk, a character
    // cut at the document's end, an overlong form and a surrogate split across chunks.
    const cases: Array<[number[], number]> = [
      [[0xff, 0x22, 0x22, 0x22], 2],
      [[0x22, 0x61, 0xff, 0x61, 0x61, 0x22], 2],
      [[0x22, 0x61, 0x61, 0x22, 0xc3], 2],
      [[0x22, 0x61, 0x22, 0xe2, 0x82], 3],
      [[0x22, 0xc0, 0xaf, 0x22], 1],
      [[0x22, 0xed, 0xa0, 0x80, 0x22], 2],
    ];
    for (const [list, size] of cases) {
      const bytes = Uint8Array.from(list);
      const a = new SnapshotAssembler({ snapshotId: "1", bytes: bytes.length, chunkBytes: size });
      for (let o = 0; o < bytes.length; o += size) {
        const slice = bytes.subarray(o, Math.min(bytes.length, o + size));
        a.accept({ snapshotId: "1", offset: o, bytes: slice.length, data: toBase64(slice) });
      }
      expect(fault(() => a.text()), list.join(" ")).toBe("bad_text");
      expect(fault(() => a.text()), `${list.join(" ")}, asked again`).toBe("bad_text");
    }
  });

  it("refuses a document that is not UTF-8", () => {
    const bytes = new Uint8Array([0x22, 0xff, 0x22]);
    const a = new SnapshotAssembler({ snapshotId: "1", bytes: 3, chunkBytes: kChunk });
    a.accept({ snapshotId: "1", offset: 0, bytes: 3, data: toBase64(bytes) });
    expect(fault(() => a.text())).toBe("bad_text");
  });

  it("reads only a well-formed snapshot head", () => {
    expect(readSnapshotHead({ snapshotId: "12", bytes: 5, chunkBytes: kChunk })).toEqual({ snapshotId: "12", bytes: 5, chunkBytes: kChunk });
    for (const bad of [null, {}, { snapshotId: 12, bytes: 5, chunkBytes: 1 }, { snapshotId: "012", bytes: 5, chunkBytes: 1 }, { snapshotId: "1", bytes: 0, chunkBytes: 1 }])
      expect(fault(() => readSnapshotHead(bad))).toBe("bad_head");
  });

  it("decodes base64 of every tail length like the platform decoder, with the engine's decoder and without", () => {
    for (const decode of [decodeBase64Into, (d: string, o: Uint8Array, a: number) => decodeBase64Loop(d, o, a)]) {
      for (let n = 0; n < 40; ++n) {
        const src = Uint8Array.from({ length: n }, (_, i) => (i * 37 + n) & 0xff);
        const out = new Uint8Array(n + 2);
        expect(decode(toBase64(src), out, 1)).toBe(n);
        expect(Array.from(out.subarray(1, n + 1))).toEqual(Array.from(src));
      }
      expect(decode("QUJD", new Uint8Array(2), 0)).toBe(-1); // no room
      expect(decode("QUJ", new Uint8Array(8), 0)).toBe(-1); // not padded
      expect(decode("QU=D", new Uint8Array(8), 0)).toBe(-1); // padding inside
      expect(decode("QU*D", new Uint8Array(8), 0)).toBe(-1); // outside the alphabet
      expect(decode("QU-_", new Uint8Array(8), 0)).toBe(-1); // the URL alphabet
    }
  });
});
