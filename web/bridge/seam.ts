// The one place where the page reaches the native program. Typed wrappers
// (native.ts) call only `invokeNative` and `listenNative`, so the transport can
// be swapped: the host's script bridge exposed as `window.__QUILLORY__`, or a
// bridge installed with `setNativeBridge` (tests, the mini view).

export type Unlisten = () => void;

export interface NativeBridge {
  /** Resolves with the command's JSON result; rejects with its error text. */
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  /** Resolves, once subscribed, with the function that ends the subscription. */
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
}

declare global {
  interface Window {
    __QUILLORY__?: NativeBridge;
  }
}

let installed: NativeBridge | null = null;

/** Replaces the bridge (null returns to the host's). */
export function setNativeBridge(bridge: NativeBridge | null): void {
  installed = bridge;
}

function currentBridge(): NativeBridge | null {
  if (installed) return installed;
  return typeof window !== "undefined" ? (window.__QUILLORY__ ?? null) : null;
}

export const NO_BRIDGE_ERROR = "native bridge unavailable";

export function invokeNative<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = currentBridge();
  if (!bridge) return Promise.reject(NO_BRIDGE_ERROR);
  return bridge.invoke(command, args) as Promise<T>;
}

export function listenNative<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  const bridge = currentBridge();
  if (!bridge) return Promise.reject(NO_BRIDGE_ERROR);
  return bridge.listen(event, handler as (payload: unknown) => void);
}
