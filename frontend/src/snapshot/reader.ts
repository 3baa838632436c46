// Reads a pulled snapshot's text into its value, keeping the objects of the tasks whose text did
// not change. Every pull brings the whole document, though usually one task changed: parsing the
// 47 others again costs most of the page's share of a snapshot and makes new objects the views
// must then compare. The document's last member is "tasks", an array of objects; a task whose
// text is the same as in the last document read is the same value, so its object from then is
// taken as it is (snapshot values are never written to), and only the tasks that changed and the
// members before "tasks" are parsed.
//
// Only what the text proves is kept: every character of the document is accounted for, as the
// members before "tasks" (parsed with an empty list in its place), a kept task's text, a changed
// task's text (parsed alone), or the array's and the object's punctuation. A document of any
// other form, or one any piece of which does not parse, is parsed whole, which also gives the
// fault JSON.parse gives.
import type { WorkbenchSnapshot } from "./types";

interface ReadTask {
  /** The task's text in the document it was read from. */
  text: string;
  value: unknown;
}

const kQuote = 34; // "
const kBackslash = 92;
const kComma = 44;
const kColon = 58;
const kOpenBrace = 123;
const kCloseBrace = 125;
const kOpenBracket = 91;
const kCloseBracket = 93;

function isSpace(c: number): boolean {
  return c === 32 || c === 9 || c === 10 || c === 13;
}

function skipSpace(text: string, i: number): number {
  while (i < text.length && isSpace(text.charCodeAt(i))) ++i;
  return i;
}

/** The index after the string whose opening quote is at `i`, or -1. */
function stringEnd(text: string, i: number): number {
  let from = i + 1;
  for (;;) {
    const q = text.indexOf('"', from);
    if (q < 0) return -1;
    // A quote after an odd number of backslashes is part of the string.
    let b = q - 1;
    while (text.charCodeAt(b) === kBackslash) --b;
    if ((q - 1 - b) % 2 === 0) return q + 1;
    from = q + 1;
  }
}

/** The index after the JSON value that starts at `i`, or -1. Only its extent is found (strings
 *  and nesting); whether it is a valid value is for its parse to say. */
function valueEnd(text: string, i: number): number {
  const first = text.charCodeAt(i);
  if (first === kQuote) return stringEnd(text, i);
  if (first !== kOpenBrace && first !== kOpenBracket) {
    let j = i;
    for (; j < text.length; ++j) {
      const c = text.charCodeAt(j);
      if (c === kComma || c === kCloseBrace || c === kCloseBracket || isSpace(c)) break;
    }
    return j > i ? j : -1;
  }
  let depth = 0;
  for (let j = i; j < text.length; ) {
    const c = text.charCodeAt(j);
    if (c === kQuote) {
      j = stringEnd(text, j);
      if (j < 0) return -1;
      continue;
    }
    if (c === kOpenBrace || c === kOpenBracket) ++depth;
    else if ((c === kCloseBrace || c === kCloseBracket) && --depth === 0) return j + 1;
    ++j;
  }
  return -1;
}

/** Where the value of the document's member "tasks" starts, when it is the last member, or -1. */
function tasksValueStart(text: string): number {
  let i = skipSpace(text, 0);
  if (text.charCodeAt(i) !== kOpenBrace) return -1;
  i = skipSpace(text, i + 1);
  while (i < text.length && text.charCodeAt(i) === kQuote) {
    const keyEnd = stringEnd(text, i);
    if (keyEnd < 0) return -1;
    const isTasks = keyEnd - i === 7 && text.startsWith('"tasks"', i);
    i = skipSpace(text, keyEnd);
    if (text.charCodeAt(i) !== kColon) return -1;
    i = skipSpace(text, i + 1);
    if (isTasks && text.charCodeAt(i) === kOpenBracket) return i;
    const end = valueEnd(text, i);
    if (end < 0) return -1;
    i = skipSpace(text, end);
    if (text.charCodeAt(i) !== kComma) return -1;
    i = skipSpace(text, i + 1);
  }
  return -1;
}

/** The id a task's text starts with ({"id":"<id>",...), or null. */
function leadingId(text: string, i: number): string | null {
  if (!text.startsWith('{"id":"', i)) return null;
  const end = text.indexOf('"', i + 7);
  return end < 0 || end - i > 40 ? null : text.slice(i + 7, end);
}

export class SnapshotReader {
  private tasks: ReadTask[] = [];
  private byId = new Map<string, number>();
  /** How many tasks the last read took from the one before (the tests read it). */
  kept = 0;

  /** The snapshot the text holds, as JSON.parse gives it. */
  read(text: string): WorkbenchSnapshot {
    const read = this.readKeeping(text);
    if (read !== null) return read;
    this.forget();
    return JSON.parse(text) as WorkbenchSnapshot;
  }

  forget(): void {
    this.tasks = [];
    this.byId = new Map();
    this.kept = 0;
  }

  /** The task whose text starts at `at` in `text`, when one read last time has that text. */
  private keptAt(text: string, at: number, next: number): { task: ReadTask; index: number } | null {
    const fits = (index: number | undefined) => {
      const task = index === undefined ? undefined : this.tasks[index];
      if (task === undefined || !text.startsWith(task.text, at)) return false;
      const after = text.charCodeAt(skipSpace(text, at + task.text.length));
      return after === kComma || after === kCloseBracket;
    };
    // Usually the same task as last time's at that place; else the task of the same id.
    if (fits(next)) return { task: this.tasks[next]!, index: next };
    const id = leadingId(text, at);
    const index = id === null ? undefined : this.byId.get(id);
    return index !== undefined && fits(index) ? { task: this.tasks[index]!, index } : null;
  }

  private readKeeping(text: string): WorkbenchSnapshot | null {
    const start = tasksValueStart(text);
    if (start < 0) return null;
    const read: ReadTask[] = [];
    const byId = new Map<string, number>();
    let kept = 0;
    let next = 0; // the task of last time expected at this place
    let i = skipSpace(text, start + 1);
    if (text.charCodeAt(i) === kCloseBracket) ++i;
    else {
      for (;;) {
        let task: ReadTask;
        const found = this.keptAt(text, i, next);
        if (found !== null) {
          // The same text: the object read from it last time. The text is kept as a slice of this
          // document, so no older document stays held by it.
          task = { text: text.slice(i, i + found.task.text.length), value: found.task.value };
          next = found.index + 1;
          ++kept;
        } else {
          if (text.charCodeAt(i) !== kOpenBrace) return null;
          const end = valueEnd(text, i);
          if (end < 0) return null;
          const piece = text.slice(i, end);
          let value: unknown;
          try {
            value = JSON.parse(piece);
          } catch {
            return null;
          }
          task = { text: piece, value };
          ++next;
        }
        const id = (task.value as { id?: unknown } | null)?.id;
        if (typeof id === "string" && !byId.has(id)) byId.set(id, read.length);
        read.push(task);
        i = skipSpace(text, i + task.text.length);
        const c = text.charCodeAt(i);
        i = skipSpace(text, i + 1);
        if (c === kCloseBracket) break;
        if (c !== kComma) return null;
      }
    }
    // The array closes the document.
    i = skipSpace(text, i);
    if (text.charCodeAt(i) !== kCloseBrace || skipSpace(text, i + 1) !== text.length) return null;
    let snapshot: WorkbenchSnapshot;
    try {
      snapshot = JSON.parse(`${text.slice(0, start)}[]}`) as WorkbenchSnapshot;
    } catch {
      return null;
    }
    snapshot.tasks = read.map((t) => t.value) as WorkbenchSnapshot["tasks"];
    this.tasks = read;
    this.byId = byId;
    this.kept = kept;
    return snapshot;
  }
}
