// What the stand-in reads out of a book's documents: which document a finding of a
// checked text lies in, and what a search finds among the story bible's entries and
// the documents. Positions are counted in code points, as the service counts them.

/** Maps UTF-16 indexes of `text` to code-point offsets. */
function codePointIndex(text) {
  if (!/[\uD800-\uDFFF]/.test(text)) return (i) => i;
  const at = new Int32Array(text.length + 1);
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    at[i] = n;
    const c = text.charCodeAt(i);
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
      const d = text.charCodeAt(i + 1);
      if (d >= 0xdc00 && d <= 0xdfff) at[++i] = n;
    }
    n++;
  }
  at[text.length] = n;
  return (i) => at[i];
}

/**
 * Where the book's documents lie in a checked text: the companion checks a manuscript
 * as its units' texts joined, and each unit was uploaded as one document. Longer
 * documents are placed first, each at its first occurrence that overlaps no placed
 * one, so a short document whose words recur inside a longer one still finds its own
 * place. Documents not found in the text are left out. Spans are in code points.
 */
export function documentSpans(text, documents) {
  const toCodePoints = codePointIndex(text);
  const placed = [];
  const free = (start, end) => placed.every((p) => end <= p.from || start >= p.to);
  const candidates = documents
    .filter((d) => typeof d.content === "string" && d.content.trim() !== "")
    .sort((a, b) => b.content.length - a.content.length || a.id.localeCompare(b.id));
  for (const document of candidates) {
    for (let at = text.indexOf(document.content); at >= 0; at = text.indexOf(document.content, at + 1)) {
      const end = at + document.content.length;
      if (!free(at, end)) continue;
      placed.push({ from: at, to: end, start: toCodePoints(at), end: toCodePoints(end), document });
      break;
    }
  }
  return placed.map(({ start, end, document }) => ({ start, end, document })).sort((a, b) => a.start - b.start);
}

/** The attestation of the document holding a finding's span, or null when none holds all of it. */
export function attestationFor(spans, issue) {
  const { start_position: start, end_position: end } = issue;
  if (!Number.isFinite(start) || !Number.isFinite(end)) return null;
  const span = spans.find((s) => start >= s.start && end <= s.end);
  return span ? { document_id: span.document.id, document_name: span.document.name } : null;
}

const EXCERPT_REACH = 60;

/** The words around the first match of `needle` (lower case) in `content`, or null. */
function excerptAround(content, needle) {
  const at = content.toLowerCase().indexOf(needle);
  if (at < 0) return null;
  const from = Math.max(0, content.lastIndexOf(" ", Math.max(0, at - EXCERPT_REACH)) + 1);
  const cut = content.indexOf(" ", at + needle.length + EXCERPT_REACH);
  return content.slice(from, cut < 0 ? content.length : cut).trim();
}

/** An entry is found by its name or any of its aliases. */
const nameHolds = (entity, needle) =>
  [entity.name, ...(Array.isArray(entity.aliases) ? entity.aliases : [])].some((n) => typeof n === "string" && n.toLowerCase().includes(needle));

/**
 * The search over one book: story bible entries whose name or an alias holds the query,
 * then documents whose text holds it (each with the passage, taken verbatim), matched
 * without regard to letter case. `types` narrows to "entity" and/or "document".
 */
export function searchBook({ query, types, entities, documents }) {
  const needle = query.trim().toLowerCase();
  if (needle === "") return [];
  const wanted = (type) => types.length === 0 || types.includes(type);
  const entityResults = wanted("entity")
    ? entities.filter((e) => nameHolds(e, needle)).map((e) => ({
        id: e.id,
        type: "entity",
        name: e.name,
        excerpt: typeof e.description === "string" ? e.description : null,
        metadata: { entityType: e.type },
      }))
    : [];
  const documentResults = wanted("document")
    ? documents.flatMap((d) => {
        const excerpt = excerptAround(d.content, needle);
        return excerpt === null ? [] : [{ id: d.id, type: "document", name: d.name, excerpt, verified: true, document_id: d.id }];
      })
    : [];
  return [...entityResults, ...documentResults];
}

/** Story bible entries matching the bible view's search text and type filter. */
export function filterEntities(entities, { contextText, types }) {
  const needle = (contextText ?? "").trim().toLowerCase();
  return entities.filter(
    (e) =>
      (types.length === 0 || types.includes(e.type)) &&
      (needle === "" || nameHolds(e, needle)),
  );
}
