import { memo, useMemo } from "react";
import { useController } from "../app/context";
import { renderMarkdown } from "../markdown/markdown";

/** Model text as sanitised Markdown; links open only through the application. */
export const Markdown = memo(function Markdown({ text }: { text: string }) {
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
