// The stand-in's own checks: a few plain rules over the text it was sent, so what
// a writer trying the companion sees depends on what they wrote. Positions are
// counted in code points, as the service counts them.

const WORD = /\p{L}[\p{L}\p{M}'’]*/gu;

/** Code-point offset of a UTF-16 index. */
const codePoints = (text, index) => Array.from(text.slice(0, index)).length;

function words(text) {
  return [...text.matchAll(WORD)].map((m) => ({ word: m[0], index: m.index, end: m.index + m[0].length }));
}

function issue(text, rule, word, message) {
  const start = codePoints(text, word.index);
  return {
    rule_id: rule.id,
    rule_name: rule.name,
    rule_type: rule.type,
    severity: rule.severity,
    message,
    conflicting_text: text.slice(word.index, word.end),
    start_position: start,
    end_position: start + Array.from(text.slice(word.index, word.end)).length,
    verified: true,
  };
}

// Each rule of its own kind, as the mini window and the Type filter name them.
const REPEATED = { id: "repeated-word", name: "Repeated word", severity: "warning", type: "style" };
const NAME_SPELLING = { id: "name-spelling", name: "Name spelled two ways", severity: "error", type: "consistency" };

/** The same word twice in a row, with only spaces between ("the the"). */
function repeatedWords(text) {
  const list = words(text);
  const out = [];
  for (let i = 1; i < list.length; i++) {
    const [prev, cur] = [list[i - 1], list[i]];
    if (prev.word.toLowerCase() !== cur.word.toLowerCase()) continue;
    if (!/^[ \t]+$/.test(text.slice(prev.end, cur.index))) continue;
    out.push(issue(text, REPEATED, { ...cur, index: prev.index }, `"${cur.word}" is written twice in a row.`));
  }
  return out;
}

/** One insertion, deletion or substitution apart. */
function oneEditApart(a, b) {
  if (a === b || Math.abs(a.length - b.length) > 1) return false;
  let i = 0;
  while (i < a.length && i < b.length && a[i] === b[i]) i++;
  if (a.length === b.length) return a.slice(i + 1) === b.slice(i + 1);
  return a.length < b.length ? a.slice(i) === b.slice(i + 1) : a.slice(i + 1) === b.slice(i);
}

/**
 * A name spelled two ways ("Mara" and "Marra"): capitalised words met at least once
 * inside a sentence (so "They" and "Them" opening sentences are not names), one edit
 * apart and sharing the first letter. Each use of the rarer spelling is reported.
 */
function nameSpellings(text) {
  const list = words(text);
  const counts = new Map();
  const names = new Set();
  list.forEach((w, i) => {
    if (!/^\p{Lu}/u.test(w.word) || Array.from(w.word).length < 4) return;
    counts.set(w.word, (counts.get(w.word) ?? 0) + 1);
    const before = text.slice(i > 0 ? list[i - 1].end : 0, w.index);
    if (i > 0 && !/[.!?:;"“”\n]/.test(before)) names.add(w.word);
  });
  const rare = new Map(); // rarer spelling -> the usual one
  const spellings = [...names];
  for (const a of spellings) {
    for (const b of spellings) {
      if (a >= b || a[0] !== b[0] || a.toLowerCase() === b.toLowerCase() || !oneEditApart(a, b)) continue;
      const [less, more] = counts.get(a) < counts.get(b) || (counts.get(a) === counts.get(b) && text.indexOf(a) > text.indexOf(b)) ? [a, b] : [b, a];
      rare.set(less, more);
    }
  }
  return list
    .filter((w) => rare.has(w.word))
    .map((w) => issue(text, NAME_SPELLING, w, `"${w.word}" is also spelled "${rare.get(w.word)}" in this text.`));
}

/** Every finding the rules make of `text`, in the order they occur. */
export function textFindings(text) {
  return [...nameSpellings(text), ...repeatedWords(text)].sort((a, b) => a.start_position - b.start_position);
}
