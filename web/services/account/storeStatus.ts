// The local store's state as the native side found it at start: a damaged
// file kept aside (a fresh store runs), or a store the companion cannot use
// (a newer version's, a read-only folder, any other failure). A local file's
// fault is told as one, never as a connection or sign-in failure.
import { useCallback, useEffect, useState } from "react";
import { native, type StoreStatus } from "../../bridge/native";

const STORE_STATES = new Set(["ok", "kept_damaged", "newer_version", "read_only", "unavailable"]);

/** The native answer decoded; anything else (an old host, an error) reads as no news. */
export function decodeStoreStatus(value: unknown): StoreStatus | null {
  if (typeof value !== "object" || value === null) return null;
  const v = value as Record<string, unknown>;
  if (typeof v.state !== "string" || !STORE_STATES.has(v.state)) return null;
  const text = (x: unknown) => (typeof x === "string" && x !== "" ? x : null);
  return { state: v.state as StoreStatus["state"], path: text(v.path), kept_path: text(v.kept_path), detail: typeof v.detail === "string" ? v.detail : "" };
}

/** Whether the companion runs without its store: the body is the store's notice, not a sign-in. */
export function storeBlocksStart(status: StoreStatus | null): boolean {
  return status !== null && status.state !== "ok" && status.state !== "kept_damaged";
}

/** Whether a new look may find the store working again (space or permission back). */
export function storeMayRecover(status: StoreStatus | null): boolean {
  return status?.state === "read_only" || status?.state === "unavailable";
}

/** The writer's notice for the store's state, or null when there is nothing to tell. */
export function storeNoticeText(status: StoreStatus | null): string | null {
  if (status === null) return null;
  const where = status.path ?? "this computer";
  switch (status.state) {
    case "ok":
      return null;
    case "kept_damaged":
      return `Quillory Companion couldn't read its local data, so it started a fresh copy. The damaged file is kept, unchanged, at ${status.kept_path ?? where}.`;
    case "newer_version":
      return `Quillory Companion's local data at ${where} was written by a newer version of the companion. It was left as it is: update Quillory Companion to go on.`;
    case "read_only":
      return `Quillory Companion can't save its local data: the folder of ${where} is read-only. Make the folder writable, then try again.`;
    case "unavailable":
      return `Quillory Companion can't open its local data at ${where}${status.detail ? ` (${status.detail})` : ""}. Free some disk space or check the file, then try again.`;
  }
}

async function askStore(): Promise<StoreStatus | null> {
  try {
    return decodeStoreStatus(await native.getStoreStatus());
  } catch {
    return null;
  }
}

/** The store's state, asked once at start (undefined until it answers); `recheck` asks again (the native side reopens a missing store). */
export function useStoreStatus(): { status: StoreStatus | null | undefined; recheck(): Promise<StoreStatus | null> } {
  const [status, setStatus] = useState<StoreStatus | null | undefined>(undefined);
  useEffect(() => {
    let live = true;
    void askStore().then((next) => live && setStatus(next));
    return () => {
      live = false;
    };
  }, []);
  const recheck = useCallback(async () => {
    const next = await askStore();
    setStatus(next);
    return next;
  }, []);
  return { status, recheck };
}
