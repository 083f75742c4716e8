// The one place where the page reaches the native program. Typed wrappers
// (native.ts) call only `invokeNative` and `listenNative`, so the transport can
// be swapped: the host's injected script (`window.__QUILLORY_HOST__`), or a
// bridge installed with `setNativeBridge` (tests).

export type Unlisten = () => void;

export interface NativeBridge {
  /** Resolves with the command's JSON result; rejects with its error text. */
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  /** Resolves, once subscribed, with the function that ends the subscription. */
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
}

/** What an event handler of the host script receives. */
export interface HostEvent {
  event: string;
  id: number;
  payload: unknown;
}

/** The object the native host injects before the page's scripts run. */
export interface QuilloryHost {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: HostEvent) => void): Promise<() => unknown>;
  /** Tells the host that the page's listeners are installed, so it flushes queued events. */
  ready(): Promise<void>;
}

declare global {
  interface Window {
    __QUILLORY_HOST__?: QuilloryHost;
  }
}

let installed: NativeBridge | null = null;

/** Replaces the bridge (null returns to the host's). */
export function setNativeBridge(bridge: NativeBridge | null): void {
  installed = bridge;
}

function host(): QuilloryHost | null {
  return typeof window !== "undefined" ? (window.__QUILLORY_HOST__ ?? null) : null;
}

/** The host's script seen through the page's bridge shape: handlers get the payload only. */
function hostBridge(h: QuilloryHost): NativeBridge {
  return {
    invoke: (command, args) => h.invoke(command, args),
    listen: async (event, handler) => {
      const stop = await h.listen(event, (message) => handler(message?.payload ?? null));
      return () => {
        void Promise.resolve()
          .then(stop)
          .catch(() => undefined);
      };
    },
  };
}

function currentBridge(): NativeBridge | null {
  if (installed) return installed;
  const h = host();
  return h ? hostBridge(h) : null;
}

export const NO_BRIDGE_ERROR = "native bridge unavailable";

export function invokeNative<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = currentBridge();
  if (!bridge) return Promise.reject(NO_BRIDGE_ERROR);
  try {
    return bridge.invoke(command, args) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}

export function listenNative<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  const bridge = currentBridge();
  if (!bridge) return Promise.reject(NO_BRIDGE_ERROR);
  try {
    return bridge.listen(event, handler as (payload: unknown) => void);
  } catch (error) {
    return Promise.reject(error);
  }
}

/** Lets the host flush the events it held back until the page listened; without a host, nothing. */
export function signalHostReady(): Promise<void> {
  const h = host();
  if (!h || typeof h.ready !== "function") return Promise.resolve();
  return Promise.resolve()
    .then(() => h.ready())
    .catch(() => undefined);
}

/** Whether the page runs inside the native host (its script was injected). */
export function hasNativeHost(): boolean {
  return host() !== null;
}
