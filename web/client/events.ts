// The client's event emitter: listeners run on a snapshot, and one that throws does not stop the rest.
// The emitter's event map types each event's payload; an event outside the map carries `unknown`.
import type { ClientEvents } from "./clientEvents";
import { describeErrorForLog } from "./errors";

export type Listener<P = unknown> = (payload: P) => void;

/** The payload of `K` in the event map `E`; unknown for a name outside the map. */
export type PayloadOf<E, K extends string> = K extends keyof E ? E[K] : unknown;

/** The arguments of `emit`: a payload that may be undefined may be left out. */
export type EmitArgs<E, K extends string> = undefined extends PayloadOf<E, K> ? [payload?: PayloadOf<E, K>] : [payload: PayloadOf<E, K>];

/** One handler per event of the map, each optional. */
export type EventHandlers<E> = { [K in keyof E & string]?: Listener<E[K]> };

/** Handlers of the cloud client's events. */
export type ClientEventHandlers = EventHandlers<ClientEvents>;

/** What a part that only reports needs of an emitter. */
export interface EventSink<E> {
  emit<K extends keyof E & string>(event: K, ...payload: EmitArgs<E, K>): void;
}

export class SdkEventEmitter<E extends object = ClientEvents> implements EventSink<E> {
  // Each set holds the listeners of one event, whose payload type the map fixes.
  private listeners = new Map<string, Set<Listener<never>>>();

  /** `owner` names the emitter in the console line of a listener that throws. */
  constructor(private readonly owner = "SDK event") {}

  on<K extends string>(event: K, listener: Listener<PayloadOf<E, K>>): void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(listener);
  }

  off<K extends string>(event: K, listener: Listener<PayloadOf<E, K>>): void {
    const set = this.listeners.get(event);
    if (!set) return;
    set.delete(listener);
    if (set.size === 0) this.listeners.delete(event);
  }

  /**
   * Subscribes each handler to its event and returns the function that ends them all;
   * with `when`, a handler runs only while `when()` holds.
   */
  subscribe(handlers: EventHandlers<E>, when: () => boolean = () => true): () => void {
    const attached = Object.entries(handlers as Record<string, Listener<never> | undefined>).flatMap(([event, handler]) => {
      if (!handler) return [];
      const listener: Listener<never> = (payload) => {
        if (when()) handler(payload);
      };
      this.on(event, listener as Listener<unknown>);
      return [[event, listener] as const];
    });
    return () => {
      for (const [event, listener] of attached) this.off(event, listener as Listener<unknown>);
    };
  }

  emit<K extends string>(event: K, ...[payload]: EmitArgs<E, K>): void {
    const set = this.listeners.get(event);
    if (!set) return;
    for (const listener of [...set] as Listener<typeof payload>[]) {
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
