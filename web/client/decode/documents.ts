// The answers about a session's documents: the sync of one document and the readiness
// of a project's documents after a sync.
import { Fields } from "./read";
import { readCanonVersion } from "./validation";

/** The service's account of one synced document. */
export interface SyncAnswer {
  document_id: string;
  /** The document's version after the sync, as the service numbers it. */
  version: number | string;
  processing_status: string | null;
  /** The base version sent was stale; the write was kept. */
  conflict: boolean;
  canon_version: string | null;
}

export interface DocumentReadiness {
  id: string;
  /** False once the service has taken the document into the project's canon; null when it does not say. */
  canon_pending: boolean | null;
}

export function decodeSyncAnswer(value: unknown): SyncAnswer {
  const f = Fields.of("sync", value);
  return {
    document_id: f.nonEmptyText("document_id"),
    version: f.numberOrText("version"),
    processing_status: f.optionalText("processing_status"),
    conflict: f.optionalBoolean("conflict") ?? false,
    canon_version: readCanonVersion(f) ?? null,
  };
}

export function decodeDocumentReadiness(value: unknown): DocumentReadiness[] {
  return Fields.of("document readiness", value).objectList("documents", (doc) => ({
    id: doc.text("id"),
    canon_pending: doc.optionalBoolean("canon_pending"),
  }));
}
