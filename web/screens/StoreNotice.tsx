// The local store's notices: a damaged file kept aside (over every body), and
// a store the companion cannot use (the body itself, instead of any sign-in).
import { Button } from "../ui/button";

export function KeptStoreNotice({ text }: { text: string }) {
  return (
    <div role="status" className="rounded-md border border-warning/50 bg-warning/10 p-3 text-sm">
      {text}
    </div>
  );
}

export function StoreFaultState({ text, onRetry }: { text: string; onRetry?: () => void }) {
  return (
    <div role="alert" className="m-auto flex max-w-prose flex-col items-center gap-3 p-6 text-center text-sm">
      <p>{text}</p>
      {onRetry && (
        <Button variant="outline" size="sm" onClick={onRetry}>
          Try again
        </Button>
      )}
    </div>
  );
}
