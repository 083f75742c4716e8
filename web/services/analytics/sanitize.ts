// What an analytics event may carry: an allow-list of keys, short plain values,
// and hashes in place of paths and identifiers. Nothing here ever throws at the caller.
import { fallbackPathHash } from "../../state/ids";

export const analyticsSchemaVersion = 1;
export const REDACTION_VERSION = "2026-06-29";
const LONGEST_TEXT = 64;

/** Values of these keys are codes, never prose. */
const IDENTIFIER_KEYS: ReadonlySet<string> = new Set(["cadence", "reason", "from", "to", "error_code", "stage"]);
const IDENTIFIER = /^[a-z][a-z0-9_]{0,63}$/;

const ALLOWED_KEYS: ReadonlySet<string> = new Set([
  "platform",
  "os",
  "arch",
  "app_version",
  "release_channel",
  "schema_version",
  "redaction_version",
  "manuscript_text_included",
  "manual",
  "transport",
  "units_requested",
  "units_validated",
  "findings_total",
  "severity_counts",
  "severity",
  "duration_ms",
  "source_unit_count",
  "source_count",
  "file_size_bucket",
  "path_bucket",
  "last_successful_sync_age_sec",
  "last_error_code",
  "canon_version",
  "reason",
  "update_available",
  "tab",
  "first_run",
  "crash_kind",
  "crash_location",
  "crashed_app_version",
  "signal_count",
  "from",
  "to",
  "items",
  "size_bytes",
  "from_version",
  "to_version",
  "error_code",
  "stage",
  "cadence",
  "auto",
]);

/** Keys whose values leave only as hashes, under these names. */
const HASHED_KEYS: Readonly<Record<string, string>> = {
  project_id: "project_id_hash",
  source_id: "source_id_hash",
  source_path: "source_hash",
  path: "source_hash",
  finding_id: "finding_id_hash",
  unit_id: "unit_id_hash",
  document_id: "document_id_hash",
  entity_id: "entity_id_hash",
  user_id: "user_id_hash",
  install_id: "install_id_hash",
};

export type AnalyticsProperties = Record<string, unknown>;

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

export function isAllowedPropertyValue(key: string, value: unknown): boolean {
  if (typeof value === "string") {
    if (IDENTIFIER_KEYS.has(key)) return IDENTIFIER.test(value);
    return value.length <= LONGEST_TEXT && !value.includes("/") && !value.includes("\\");
  }
  if (typeof value === "number" || typeof value === "boolean") return true;
  if (isRecord(value)) return Object.values(value).every((v) => typeof v === "number");
  return false;
}

export async function sanitizeAnalyticsProperties(properties: AnalyticsProperties): Promise<AnalyticsProperties> {
  const out: AnalyticsProperties = {
    schema_version: analyticsSchemaVersion,
    redaction_version: REDACTION_VERSION,
    manuscript_text_included: false,
  };
  for (const [key, value] of Object.entries(properties)) {
    if (value === undefined || value === null) continue;
    const hashedAs = Object.prototype.hasOwnProperty.call(HASHED_KEYS, key) ? HASHED_KEYS[key] : undefined;
    if (hashedAs) out[hashedAs] = await hashIdentifier(String(value));
    else if (ALLOWED_KEYS.has(key) && isAllowedPropertyValue(key, value)) out[key] = value;
  }
  return out;
}

// ---------------------------------------------------------------- hashing

/** The webview's SHA-256, present in a secure context only. */
export function webDigest(): SubtleCrypto | null {
  const subtle = (globalThis as { crypto?: Crypto }).crypto?.subtle;
  return subtle && typeof subtle.digest === "function" ? subtle : null;
}

export function hexOf(bytes: ArrayBuffer): string {
  return Array.from(new Uint8Array(bytes), (b) => b.toString(16).padStart(2, "0")).join("");
}

// The same few identifiers (the source's path, its book) go with every event of
// every save, and each digest is a round trip through the engine's crypto queue:
// a text is digested once. Identifiers that vary (findings, units) are many over a
// long day, so the cache starts again once it is full.
const HASHES_KEPT = 256;
const digested = new Map<string, Promise<string>>();

/** "sha256:" and the hex SHA-256 of the UTF-8 text, or the "fnv:" form without SHA-256. */
export function hashIdentifier(text: string): Promise<string> {
  const subtle = webDigest();
  // Without SHA-256 the same two-pass FNV form as fallback document ids.
  if (!subtle) return Promise.resolve(fallbackPathHash(text));
  const known = digested.get(text);
  if (known !== undefined) return known;
  if (digested.size >= HASHES_KEPT) digested.clear();
  const hash = subtle.digest("SHA-256", new TextEncoder().encode(text)).then((bytes) => `sha256:${hexOf(bytes)}`);
  digested.set(text, hash);
  // A digest that failed is asked again next time.
  hash.catch(() => {
    if (digested.get(text) === hash) digested.delete(text);
  });
  return hash;
}
