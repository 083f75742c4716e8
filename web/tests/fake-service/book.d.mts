export interface BookDocument {
  id: string;
  name: string;
  content: string;
}
export interface DocumentSpan {
  start: number;
  end: number;
  document: BookDocument;
}
export function documentSpans(text: string, documents: BookDocument[]): DocumentSpan[];
export function attestationFor(spans: DocumentSpan[], issue: { start_position?: number; end_position?: number }): { document_id: string; document_name: string } | null;
export function searchBook(options: { query: string; types: string[]; entities: Array<Record<string, unknown>>; documents: BookDocument[] }): Array<Record<string, unknown>>;
export function filterEntities<T extends { name?: unknown; type?: unknown; aliases?: unknown }>(entities: T[], options: { contextText: string | null; types: string[] }): T[];
