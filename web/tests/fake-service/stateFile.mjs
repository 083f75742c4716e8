// The stand-in's lasting state in a JSON file, for trying the companion across restarts:
// what the service itself would still hold after one (accounts, refresh tokens, books,
// their story bibles and documents, the answers to idempotent writes). Read once at
// start; written whole after each change to a temporary file that is flushed and then
// renamed over the old one, so a stop at any moment leaves either the old or the new
// state. A file that cannot be read is reported and left untouched: losing a trial's
// books silently would be worse than refusing to start.
import { closeSync, fsyncSync, openSync, readFileSync, renameSync, rmSync, writeSync } from "node:fs";

const FORMAT = 1;

export class StateFileError extends Error {
  constructor(path, reason) {
    super(`The stand-in's state file ${path} cannot be read: ${reason}. It was left as it is; delete it (or start with --fresh) to begin again.`);
    this.name = "StateFileError";
  }
}

const isObject = (v) => typeof v === "object" && v !== null && !Array.isArray(v);
const isText = (v) => typeof v === "string";

/** Each check: [what, test]; the first that fails names the fault. */
function shapeFault(data) {
  if (!isObject(data)) return "not a JSON object";
  if (data.format !== FORMAT) return `format ${JSON.stringify(data.format)} is not ${FORMAT}`;
  const checks = [
    ["accounts", () => Array.isArray(data.accounts) && data.accounts.every((a) => isObject(a) && isText(a.id))],
    ["refresh_tokens", () => isObject(data.refresh_tokens) && Object.values(data.refresh_tokens).every(isText)],
    ["projects", () => Array.isArray(data.projects) && data.projects.every((p) => isObject(p) && isText(p.id) && isText(p.name))],
    ["bibles", () => isObject(data.bibles) && Object.values(data.bibles).every((b) => Array.isArray(b) && b.every((e) => isObject(e) && isText(e.id)))],
    ["documents", () => Array.isArray(data.documents) && data.documents.every((d) =>
      isObject(d) && isText(d.id) && isText(d.project_id) && isText(d.content) && Number.isInteger(d.version))],
    ["idempotent", () => isObject(data.idempotent)],
    // Files written before the stand-in kept checks have none.
    ["checks", () => data.checks === undefined || (isObject(data.checks) && Object.values(data.checks).every(Array.isArray))],
    ["canon", () => Number.isInteger(data.canon) && data.canon >= 1],
    ["project_number", () => Number.isInteger(data.project_number) && data.project_number >= 0],
  ];
  const failed = checks.find(([, test]) => !test());
  return failed ? `"${failed[0]}" is missing or malformed` : null;
}

/** The saved state, or null when there is no file yet. Throws StateFileError for anything else. */
export function readState(path) {
  let text;
  try {
    text = readFileSync(path, "utf8");
  } catch (error) {
    if (error?.code === "ENOENT") return null;
    throw new StateFileError(path, error?.message ?? String(error));
  }
  let data;
  try {
    data = JSON.parse(text);
  } catch (error) {
    throw new StateFileError(path, `not valid JSON (${error.message})`);
  }
  const fault = shapeFault(data);
  if (fault) throw new StateFileError(path, fault);
  return data;
}

/** Replaces the file with `data` (without `format`, which is added here). */
export function writeState(path, data) {
  const temp = `${path}.${process.pid}.tmp`;
  try {
    const fd = openSync(temp, "w", 0o600);
    try {
      writeSync(fd, JSON.stringify({ format: FORMAT, ...data }));
      fsyncSync(fd);
    } finally {
      closeSync(fd);
    }
    renameSync(temp, path);
  } catch (error) {
    rmSync(temp, { force: true });
    throw error;
  }
}
