import { describe, expect, it } from "vitest";
import { capMarkdownNesting, isExternalHref, kMaxMarkdownNesting, markdownPieces, renderMarkdown } from "./markdown";

/** The pieces a growing text is cut into, rendered and joined, are the text's render. */
function expectPiecesRenderAsWhole(text: string): void {
  expect(markdownPieces(text).map(renderMarkdown).join(""), JSON.stringify(text)).toBe(renderMarkdown(text));
}

function dom(html: string): HTMLElement {
  const div = document.createElement("div");
  div.innerHTML = html;
  return div;
}

describe("model text", () => {
  it("renders Markdown", () => {
    const d = dom(renderMarkdown("# Title\n\nSome **bold** and `code`.\n\n- a\n- b"));
    expect(d.querySelector("h1")?.textContent).toBe("Title");
    expect(d.querySelector("strong")?.textContent).toBe("bold");
    expect(d.querySelectorAll("li").length).toBe(2);
  });

  it("leaves nothing that runs: no script, no event attribute, no javascript: link, no style", () => {
    const hostile = [
      "<script>window.__pwned = 1</script>",
      '<img src=x onerror="window.__pwned = 2">',
      "[click](javascript:window.__pwned=3)",
      '<a href="javascript:alert(1)">x</a>',
      '<svg onload="window.__pwned=4"></svg>',
      '<iframe src="https://example.invalid"></iframe>',
      '<p style="background:url(javascript:alert(1))" onclick="x()">p</p>',
      '<form action="https://example.invalid"><button formaction="x">b</button></form>',
      "<style>body{display:none}</style>",
    ].join("\n\n");
    const html = renderMarkdown(hostile);
    const d = dom(html);
    expect(d.querySelector("script, iframe, svg, style, form, button")).toBeNull();
    for (const el of d.querySelectorAll("*")) {
      for (const attr of el.getAttributeNames()) expect(attr.startsWith("on"), `${el.tagName} ${attr}`).toBe(false);
      expect(el.hasAttribute("style")).toBe(false);
      expect(el.getAttribute("href")).toBeNull();
    }
    expect(html.toLowerCase()).not.toContain("javascript:");
    expect((window as unknown as { __pwned?: number }).__pwned).toBeUndefined();
  });

  it("keeps web links inert, for the application to open", () => {
    const d = dom(renderMarkdown("See [the docs](https://example.invalid/a?b=1) and <mailto:someone@example.invalid>."));
    const links = [...d.querySelectorAll("a")];
    expect(links.map((a) => a.getAttribute("data-external-href"))).toEqual(["https://example.invalid/a?b=1", "mailto:someone@example.invalid"]);
    expect(links.every((a) => !a.hasAttribute("href"))).toBe(true);
    expect(isExternalHref("file:///etc/passwd")).toBe(false);
    expect(isExternalHref(" HTTPS://x")).toBe(true);
  });

  it("keeps data: images and drops other image addresses", () => {
    const d = dom(renderMarkdown("![a](https://example.invalid/x.png) ![b](data:image/png;base64,iVBORw0KGgo=)"));
    const imgs = [...d.querySelectorAll("img")];
    expect(imgs.map((i) => i.getAttribute("src"))).toEqual([null, "data:image/png;base64,iVBORw0KGgo="]);
  });
});

describe("deep nesting", () => {
  const depth = (d: HTMLElement, tag: string) => {
    let n = 0;
    for (let el: Element | null = d.querySelector(tag); el; el = el.querySelector(tag)) n++;
    return n;
  };
  it("parses at most kMaxMarkdownNesting quotes or lists deep and keeps the rest as text", () => {
    for (const [marker, tag] of [["> ", "blockquote"], ["- ", "ul"], ["1. ", "ol"]] as const) {
      const source = marker.repeat(10_000) + "bottom";
      const d = dom(renderMarkdown(source));
      expect(depth(d, tag), marker).toBe(kMaxMarkdownNesting);
      expect(d.textContent, marker).toContain("bottom");
      expect(d.textContent, marker).toContain(marker.repeat(3).trim());
    }
  });
  it("leaves ordinary nesting and shallow text as they are", () => {
    expect(capMarkdownNesting("> > a\n- - b")).toBe("> > a\n- - b");
    const d = dom(renderMarkdown("> ".repeat(kMaxMarkdownNesting) + "x"));
    expect(depth(d, "blockquote")).toBe(kMaxMarkdownNesting);
    const capped = capMarkdownNesting("> ".repeat(kMaxMarkdownNesting + 1) + "x");
    expect(capped).toBe("> ".repeat(kMaxMarkdownNesting) + "\\> x");
    // However short the source: a line is capped alike wherever it stands.
    expect(capMarkdownNesting(">".repeat(kMaxMarkdownNesting + 1))).toBe(">".repeat(kMaxMarkdownNesting) + "\\>");
    expect(capMarkdownNesting(">".repeat(kMaxMarkdownNesting))).toBe(">".repeat(kMaxMarkdownNesting));
  });
  it("cuts an absurd indentation", { timeout: 30_000 }, () => {
    const lines = Array.from({ length: 2_000 }, (_, i) => " ".repeat(2 * i) + "- item");
    const d = dom(renderMarkdown(lines.join("\n")));
    expect(d.textContent).toContain("item");
  });

  it("cuts a growing answer only where its pieces' renders, joined, are the whole's, at every length it grows through", { timeout: 60_000 }, () => {
    const sources = [
      "First paragraph with **bold\nacross** a line.\n\nSecond *one*.\n\n\nThird after two blank lines.",
      "Intro:\n\n- one\n- two\n\n- loose three\n\nAfter the list.\n\n1. first\n2. second\n\n10) tenth\n\nEnd.",
      "- item\n\n  continued in the item\n\nnot in it\n\n* star\n\n+ plus\n\nText.",
      "Code:\n\n```js\nconst a = 1;\n\nconst b = 2;\n```\n\nAfter the code.\n\n~~~~\n~~~\n\nstill code\n~~~~\n\nDone.",
      "Unclosed:\n\n```\ncode\n\nmore code\n\nand the end",
      "Indented:\n\n    code line\n\n    more code\n\nText again.\n\n   ```\n   fenced, indented\n\n   ```\n\nLast.",
      "> quoted\n> more\n\n> another quote\n\nplain\n\n>lazy\ncontinuation",
      "# Heading\n\nSetext\n===\n\nAnother\n---\n\n---\n\n***\n\n___\n\nText.",
      "| a | b |\n|---|---|\n| 1 | 2 |\n\nAfter the table.\n\nx | y\n--|--\n\nz",
      "A [link](https://example.com) and https://example.com/auto and www.example.com.\n\nMail someone@example.com.\n\n`code\n\nspan` across.",
      "Emphasis *starts\n\nhere* and __strong\n\nends__ there.\n\n\\\n\nEscaped.",
      "Definitions [ref] here.\n\n[ref]: https://example.com\n\nUsed [ref].",
      "Raw <b>html\n\n</b> and <div>\n\nblock</div>\n\nText.",
      "Tabs\n\n\tcode\n\nand\r\n\r\nreturns.",
      "Ünïcode first.\n\nÉcole second.\n\n日本語 third.\n\n- список\n\nКонец.",
      "  Spaces before.\n\n   Three spaces.\n\n \nA blank line of a space.\n\nText.",
      "1. one\n\n   two in it\n\n2. next\n\nplain 3. not a list\n\n2024. A year.\n\nA. B.",
    ];
    for (const source of sources) for (let n = 1; n <= source.length; ++n) expectPiecesRenderAsWhole(source.slice(0, n));
    // The pieces of a plain answer: one per paragraph.
    expect(markdownPieces("One.\n\nTwo.\n\n\nThree.")).toEqual(["One.", "Two.", "Three."]);
    expect(markdownPieces("One.\n\n- two")).toEqual(["One.\n\n- two"]);
  });

  it("cuts no answer after a fence whose block the line alone does not tell, at every length it grows through", { timeout: 60_000 }, () => {
    const sources = [
      // A run of backticks with another backtick after it is text; the next run opens a fence.
      "```a`b\ntext\n```\n\nStill code\n```\n\nAfter.",
      // A fence in a list item ends with the item: the line that looks like its end opens one.
      "- a\n  ```\n  code\n```\n\nStill code\n```\n\nAfter.",
      "- ```\n  x\n  ```\n\n```\ncode\n\nStill code\n```\n\nAfter.",
      "1. a\n\n   ```\n   x\n\nOut of the list\n   ```\n\nAfter.",
      "> ```\n> quoted code\n```\n\nStill code\n```\n\nAfter.",
      "   ```\n   indented fence\n\nStill code\n   ```\n\nAfter.",
      "````\nx\n```\n\nStill code\n````\n\nAfter.\n\n~~~\n```\n\nStill code\n~~~   \n\nAfter.",
      // A line deeper than the nesting allowed, in a piece too short to be capped alone.
      ">".repeat(kMaxMarkdownNesting + 8) + " deep\n\nA paragraph that makes the whole long enough to be capped.",
      "- ".repeat(kMaxMarkdownNesting + 1) + "x\n\nA paragraph after the deep list.",
    ];
    for (const source of sources) for (let n = 1; n <= source.length; ++n) expectPiecesRenderAsWhole(source.slice(0, n));
    // Cuts before a fence in a list are kept, none after it; a fence at a line's start is followed.
    expect(markdownPieces("One.\n\nTwo.\n\n- ```\n  x\n  ```\n\nThree.")).toEqual(["One.", "Two.\n\n- ```\n  x\n  ```\n\nThree."]);
    expect(markdownPieces("One.\n\n```\nx\n\ny\n```\n\nTwo.")).toEqual(["One.\n\n```\nx\n\ny\n```", "Two."]);
  });

  it("cuts texts made of lines of every kind in many orders where their pieces render as the whole", { timeout: 60_000 }, () => {
    // Every text of four of these, in every order.
    const few = ["Text", "", "```", "- a\n  ```", "```a`b", "> ```", "~~~", "    x"];
    for (let k = 0; k < few.length ** 4; ++k)
      expectPiecesRenderAsWhole([0, 1, 2, 3].map((d) => few[Math.floor(k / few.length ** d) % few.length]!).join("\n"));
    // And longer ones of more kinds, drawn at random.
    const kinds = ["Text", "more text", "", "", "- item", "  indented", "    code", "1. one", "> quote", "```", "```js", "~~~",
      "````", "  ```", "- ```", "> ```", "===", "---", "| a | b |", "|---|---|", "# Head", "```a`b", "Été", ">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> x"];
    let seed = 7;
    const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648) % kinds.length;
    for (let k = 0; k < 600; ++k) expectPiecesRenderAsWhole(Array.from({ length: 4 + (k % 12) }, () => kinds[next()]!).join("\n"));
  });
});
