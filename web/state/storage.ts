// Local storage may be missing or throw (private modes, a broken profile);
// callers treat that as "no storage" rather than failing.
export function localStorageOrNull(): Storage | null {
  try {
    const storage = globalThis.localStorage;
    return storage ?? null;
  } catch {
    return null;
  }
}
