import { usePageState } from "../app/context";

/** Why the last call of a control was refused, shown beside it (empty while there is none). */
export function Reason({ k }: { k: string }) {
  const reason = usePageState().reasons[k];
  if (!reason) return null;
  return (
    <span className="reason" role="status" data-reason-for={k}>
      {reason}
    </span>
  );
}
