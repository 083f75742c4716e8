// Native event subscriptions held by a mounted service: subscribing is
// asynchronous, so a service that goes away before a subscription is in place
// must still end it once it arrives.
import type { Unlisten } from "./seam";

/** Ends every subscription of the group, including those that arrive later; failures to subscribe are ignored. */
export function holdSubscriptions(pending: ReadonlyArray<Promise<Unlisten>>): () => void {
  let stopped = false;
  const held: Unlisten[] = [];
  for (const subscription of pending) {
    subscription.then(
      (stop) => {
        if (stopped) stop();
        else held.push(stop);
      },
      () => undefined,
    );
  }
  return () => {
    stopped = true;
    for (const stop of held.splice(0)) stop();
  };
}

/** Runs the task once at the end of the current task, however often it is asked for meanwhile. */
export function oncePerTask(task: () => void): { request(): void; cancel(): void } {
  let timer: ReturnType<typeof setTimeout> | null = null;
  return {
    request() {
      if (timer !== null) return;
      timer = setTimeout(() => {
        timer = null;
        task();
      }, 0);
    },
    cancel() {
      if (timer !== null) clearTimeout(timer);
      timer = null;
    },
  };
}
