import { Component, memo, useMemo, type ErrorInfo, type ReactNode } from "react";
import { useController } from "../app/context";
import { renderMarkdown } from "../markdown/markdown";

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

const FormattedMarkdown = memo(function FormattedMarkdown({ text }: { text: string }) {
  const c = useController();
  const html = useMemo(() => renderMarkdown(text), [text]);
  return (
    <div
      className="markdown"
      onClick={(e) => {
        const a = (e.target as Element).closest?.("a[data-external-href]");
        if (!a) return;
        e.preventDefault();
        void c.openLink(a.getAttribute("data-external-href") ?? "");
      }}
      dangerouslySetInnerHTML={{ __html: html }}
    />
  );
});

/** Model text as sanitised Markdown; links open only through the application. */
export const Markdown = memo(function Markdown({ text }: { text: string }) {
  return (
    <MessageBoundary text={text}>
      <FormattedMarkdown text={text} />
    </MessageBoundary>
  );
});
