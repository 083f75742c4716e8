// The client's event emitter: listeners run on a snapshot, and one that throws does not stop the rest.
import { describeErrorForLog } from "./errors";

export type Listener = (payload: any) => void;

export class SdkEventEmitter {
  private listeners = new Map<string, Set<Listener>>();

  /** `owner` names the emitter in the console line of a listener that throws. */
  constructor(private readonly owner = "SDK event") {}

  on(event: string, listener: Listener): void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(listener);
  }

  off(event: string, listener: Listener): void {
    const set = this.listeners.get(event);
    if (!set) return;
    set.delete(listener);
    if (set.size === 0) this.listeners.delete(event);
  }

  emit(event: string, payload?: unknown): void {
    const set = this.listeners.get(event);
    if (!set) return;
    for (const listener of [...set]) {
      try {
        listener(payload);
      } catch (error) {
        console.error(`Error in ${this.owner} listener for event: ${event}: ${describeErrorForLog(error)}`);
      }
    }
  }

  removeAllListeners(event?: string): void {
    if (event === undefined) this.listeners.clear();
    else this.listeners.delete(event);
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }
}
