// Model text to safe HTML: Markdown through marked, then DOMPurify. What survives is inert
// markup: no script or style element, no event attribute, no inline style, no form, frame or
// embedded object, and no link or image address but http, https and mailto links and data:
// images. Links keep their address in "data-external-href" and lose "href", so a click can only
// open them through the application's external-link method (the page never navigates).
import createDOMPurify, { type DOMPurify } from "dompurify";
import { Marked } from "marked";

const marked = new Marked({ gfm: true, breaks: false, async: false });

const kForbidTags = ["script", "style", "iframe", "frame", "frameset", "object", "embed", "form", "input", "button",
  "textarea", "select", "option", "link", "meta", "base", "svg", "math", "template", "audio", "video", "source"];
const kForbidAttr = ["style", "srcset", "action", "formaction", "xlink:href", "background", "poster", "ping"];

export function isExternalHref(href: string): boolean {
  return /^(https?:\/\/|mailto:)/i.test(href.trim());
}

let purifier: DOMPurify | null = null;

// The sanitiser's configuration, set once on its instance: a configuration passed with each call
// is parsed again by every call.
const kSanitizeConfig = {
  FORBID_TAGS: kForbidTags,
  FORBID_ATTR: kForbidAttr,
  ALLOW_DATA_ATTR: false,
  ALLOWED_URI_REGEXP: /^(?:https?:|mailto:|data:image\/(?:png|jpeg|gif|webp);)/i,
};

function sanitizer(): DOMPurify {
  if (purifier) return purifier;
  const p = createDOMPurify(window);
  p.setConfig(kSanitizeConfig);
  // One hook after each element's attributes are sanitised: a hook on each attribute would make
  // the sanitiser copy its whole attribute allowlist on every call.
  p.addHook("afterSanitizeAttributes", (node) => {
    const el = node as Element;
    // Event attributes never survive, whatever the tag.
    for (const name of el.getAttributeNames?.() ?? []) if (/^on/i.test(name)) el.removeAttribute(name);
    if (el.tagName === "A") {
      const href = el.getAttribute("href") ?? "";
      el.removeAttribute("href");
      el.removeAttribute("target");
      if (isExternalHref(href)) {
        el.setAttribute("data-external-href", href.trim());
        el.setAttribute("title", href.trim());
      }
    } else if (el.tagName === "IMG") {
      const src = el.getAttribute("src") ?? "";
      if (!/^data:image\/(png|jpeg|gif|webp);/i.test(src)) el.removeAttribute("src");
    }
  });
  purifier = p;
  return p;
}

/** The deepest nesting of block quotes and lists that is parsed as such. */
export const kMaxMarkdownNesting = 32;
const kMaxIndent = kMaxMarkdownNesting * 4;

// One container marker at a line's start: up to three blanks, then ">" or a list marker
// ("-", "*", "+", "1." or "1)") followed by a blank or the line's end, and one blank after it.
const kContainerMarker = /[ \t]{0,3}(?:>|[-*+](?=[ \t]|$)|\d{1,9}[.)](?=[ \t]|$))[ \t]?/y;

function capLine(line: string): string {
  let at = 0;
  const indent = /^[ \t]*/.exec(line)![0].length;
  if (indent > kMaxIndent) {
    line = line.slice(0, kMaxIndent) + line.slice(indent);
  }
  for (let depth = 0; ; depth++) {
    kContainerMarker.lastIndex = at;
    const m = kContainerMarker.exec(line);
    if (!m || m[0].length === 0) return line;
    if (depth === kMaxMarkdownNesting) {
      // Deeper markers stay text: the first of them is escaped, the rest follow it as words.
      const marker = m[0];
      const punct = marker.search(/[>\-*+.)]/);
      const cut = at + punct;
      return line.slice(0, cut) + "\\" + line.slice(cut);
    }
    at += m[0].length;
  }
}

/**
 * The source with every line nested at most kMaxMarkdownNesting block quotes or lists deep
 * (deeper markers are kept as escaped text) and indented at most kMaxIndent blanks, so that
 * hostile nesting cannot exhaust the parser's stack.
 */
export function capMarkdownNesting(source: string): string {
  // A line deeper than that is longer than one character a level: a shorter source has none. (A
  // line is capped alike in any source, so that a piece of a text renders as it does in the
  // whole.)
  if (source.length <= kMaxMarkdownNesting) return source;
  return source.split("\n").map(capLine).join("\n");
}

/** Markdown source to sanitised HTML text. */
export function renderMarkdown(source: string): string {
  const html = marked.parse(capMarkdownNesting(source), { async: false }) as string;
  return sanitizer().sanitize(html) as string;
}

// A line that opens a fenced code block where no block is open: three or more backticks or
// tildes at the line's start (a run of backticks followed by another backtick on the line is
// text, not a fence).
const kFenceOpen = /^(?:(`{3,})(?=[^`]*$)|(~{3,}))/;
// A line that closes the fenced code block: up to three blanks, then the run.
const kFenceClose = /^ {0,3}(`{3,}|~{3,}) *$/;
// A line that may open or close a fence inside a list or quote, or indented at the top, where
// which block it belongs to takes more than the line to tell.
const kFenceElsewhere = /^[ >*+\-.)\d]*(?:```|~~~)/;

/**
 * The source cut into pieces whose renders, joined, are the render of the whole: a streaming
 * answer grows at its end, and the pieces before its last are drawn once. A cut is made only at
 * blank lines outside a fenced code block that a line starting with a letter follows (a new
 * paragraph, which continues no list, quote, code or table before it), and none is made in a
 * source with raw HTML (a block of it may span blank lines), a link definition (which links
 * before it use), a carriage return or a tab. Only a fence that opens at a line's start is
 * followed: after a fence line in a list or quote, or an indented one, no cut is made, since a
 * fence there may end with its list and a line that looks like its end may open another.
 * Otherwise the one piece is the source itself.
 */
export function markdownPieces(source: string): string[] {
  if (!source.includes("\n\n") || /[<\r\t]|\]:/.test(source)) return [source];
  const lines = source.split("\n");
  const pieces: string[] = [];
  let from = 0;
  let fence: string | null = null;
  for (let i = 0; i < lines.length; ++i) {
    const line = lines[i]!;
    if (fence === null) {
      const open = kFenceOpen.exec(line);
      if (open !== null) fence = open[0];
      else if (kFenceElsewhere.test(line)) break;
    } else {
      const marker = kFenceClose.exec(line)?.[1];
      if (marker !== undefined && marker[0] === fence[0] && marker.length >= fence.length) fence = null;
    }
    if (fence !== null || line !== "" || i === 0) continue;
    // A run of empty lines from i; the next line must start a paragraph of its own.
    let next = i;
    while (next < lines.length && lines[next] === "") ++next;
    if (next < lines.length && /^[A-Za-z\u00c0-\uffff]/.test(lines[next]!) && lines[i - 1] !== "") {
      pieces.push(lines.slice(from, i).join("\n"));
      from = next;
    }
    i = next - 1;
  }
  pieces.push(lines.slice(from).join("\n"));
  return pieces;
}
