import { usePageState } from "../app/context";
import { wordText } from "../words/words";

/** A state or reason word as a short sentence; the word itself is kept in the tooltip and in
 *  "data-word". */
export function Word({ w, className }: { w: string | null | undefined; className?: string }) {
  if (!w) return null;
  return (
    <span className={className} title={w} data-word={w}>
      {wordText(w)}
    </span>
  );
}

/** Why the last call of a control was refused, shown beside it (empty while there is none): the
 *  sentence, with the reply's word in the tooltip and in "data-reason". */
export function Reason({ k }: { k: string }) {
  const reason = usePageState().reasons[k];
  if (!reason) return null;
  return (
    <span className="reason" role="status" data-reason-for={k} data-reason={reason} title={reason}>
      {wordText(reason)}
    </span>
  );
}
