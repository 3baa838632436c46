import { Component, memo, useLayoutEffect, useMemo, useRef, type ErrorInfo, type ReactNode } from "react";
import { useController } from "../app/context";
import { markdownPieces, renderMarkdown } from "../markdown/markdown";

export const kPlainTextNote = "This message could not be formatted; it is shown as plain text.";

/**
 * Keeps a message's render fault to that message: the text is shown as it stands, with a note,
 * and the rest of the page goes on. A new text tries the formatted form again.
 */
export class MessageBoundary extends Component<{ text: string; children: ReactNode }, { failedText: string | null }> {
  state = { failedText: null as string | null };

  static getDerivedStateFromError(): Partial<{ failedText: string | null }> {
    return { failedText: "" };
  }

  componentDidCatch(error: unknown, _info: ErrorInfo): void {
    this.setState({ failedText: this.props.text });
    console.warn("a message could not be formatted:", error instanceof Error ? error.message : String(error));
  }

  componentDidUpdate(prev: { text: string }): void {
    if (this.state.failedText !== null && prev.text !== this.props.text && this.state.failedText !== this.props.text) {
      this.setState({ failedText: null });
    }
  }

  render(): ReactNode {
    if (this.state.failedText === null) return this.props.children;
    return (
      <div className="markdown markdown-plain" data-render-failed="true">
        <p className="markdown-note">{kPlainTextNote}</p>
        <pre className="markdown-plain-text">{this.props.text}</pre>
      </div>
    );
  }
}

/** Copies text to the clipboard: the clipboard API where the page may use it, else a selection. */
export async function copyText(text: string): Promise<boolean> {
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // fall through to the selection
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.appendChild(area);
  area.select();
  let done = false;
  try {
    done = document.execCommand?.("copy") ?? false;
  } catch {
    done = false;
  }
  area.remove();
  return done;
}

/** Gives each code block a head with its language and a copy button (made by the page, after
 *  the sanitised markup is in place). */
function decorateCodeBlocks(root: HTMLElement): void {
  for (const pre of root.querySelectorAll("pre")) {
    const code = pre.querySelector(":scope > code");
    if (!code || pre.previousElementSibling?.classList.contains("code-head")) continue;
    const lang = /(?:^|\s)language-([\w+#.-]+)/.exec(code.className)?.[1] ?? "";
    const head = document.createElement("div");
    head.className = "code-head";
    const name = document.createElement("span");
    name.className = "code-lang";
    name.textContent = lang || "text";
    name.setAttribute("data-code-lang", lang);
    const copy = document.createElement("button");
    copy.type = "button";
    copy.className = "code-copy";
    copy.setAttribute("data-copy-code", "");
    copy.textContent = "Copy";
    head.append(name, copy);
    pre.before(head);
  }
}

const FormattedMarkdown = memo(function FormattedMarkdown({ text, growing }: { text: string; growing: boolean }) {
  const c = useController();
  // A text that grows at its end (a streaming answer) is rendered in pieces, and a piece it had
  // the last time is not rendered again.
  const last = useRef<{ pieces: string[]; html: string[] }>({ pieces: [], html: [] });
  const html = useMemo(() => {
    if (!growing) return renderMarkdown(text);
    const pieces = markdownPieces(text);
    const before = last.current;
    const html = pieces.map((p, i) => (before.pieces[i] === p ? before.html[i]! : renderMarkdown(p)));
    last.current = { pieces, html };
    return html.join("");
  }, [text, growing]);
  const ref = useRef<HTMLDivElement | null>(null);
  useLayoutEffect(() => {
    if (ref.current) decorateCodeBlocks(ref.current);
  }, [html]);
  return (
    <div
      className="markdown"
      ref={ref}
      onClick={(e) => {
        const copy = (e.target as Element).closest?.("button[data-copy-code]");
        if (copy) {
          const code = copy.parentElement?.nextElementSibling?.querySelector("code");
          void copyText(code?.textContent ?? "").then((ok) => {
            copy.textContent = ok ? "Copied" : "Copy failed";
            setTimeout(() => (copy.textContent = "Copy"), 1500);
          });
          return;
        }
        const a = (e.target as Element).closest?.("a[data-external-href]");
        if (!a) return;
        e.preventDefault();
        void c.openLink(a.getAttribute("data-external-href") ?? "");
      }}
      dangerouslySetInnerHTML={{ __html: html }}
    />
  );
});

/** Model text as sanitised Markdown; links open only through the application. `growing`: the
 *  text grows at its end from one render to the next (a live Run's answer). */
export const Markdown = memo(function Markdown({ text, growing = false }: { text: string; growing?: boolean }) {
  return (
    <MessageBoundary text={text}>
      <FormattedMarkdown text={text} growing={growing} />
    </MessageBoundary>
  );
});
