// Readers for answers from outside. An answer enters the page as `unknown` and is read
// field by field into the type the page uses; the first field found wrong fails the
// whole answer with an AnswerShapeError naming the answer and the field.
//
// The rules every decoder follows:
// - a required field missing, null or of another type fails the answer;
// - an optional field that is absent or null reads as null; of another type it fails
//   the answer, unless the decoder says the field is tolerated ("loose" readers);
// - a list that is absent or null reads as empty;
// - fields the page does not know are ignored, or kept as `unknown` where the type says so.
import { AnswerShapeError } from "../errors";

/** The error of an answer that is not what the page reads. */
export function malformed(answer: string, field: string, problem: string): AnswerShapeError {
  return new AnswerShapeError(`Malformed ${answer} answer: ${field === "" ? "the answer" : field} ${problem}`, { answer, field });
}

export const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);

const isFiniteNumber = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);

const join = (at: string, key: string) => (at === "" ? key : `${at}.${key}`);

export type FieldKind = "text" | "number" | "boolean" | "object";

const KIND_TESTS: Record<Exclude<FieldKind, "object">, (value: unknown) => boolean> = {
  text: (value) => typeof value === "string",
  number: isFiniteNumber,
  boolean: (value) => typeof value === "boolean",
};

const KIND_PROBLEMS: Record<Exclude<FieldKind, "object">, string> = {
  text: "is not text",
  number: "is not a number",
  boolean: "is not true or false",
};

/** The fields of one JSON object of an answer. */
export class Fields {
  private constructor(
    readonly answer: string,
    readonly at: string,
    readonly raw: Readonly<Record<string, unknown>>,
  ) {}

  /** The object `value`; anything else fails with "is not an object". */
  static of(answer: string, value: unknown, at = ""): Fields {
    if (!isRecord(value)) throw malformed(answer, at, "is not an object");
    return new Fields(answer, at, value);
  }

  private fail(key: string, problem: string): never {
    throw malformed(this.answer, join(this.at, key), problem);
  }

  private present(key: string): boolean {
    return this.raw[key] !== undefined && this.raw[key] !== null;
  }

  text(key: string): string {
    const value = this.raw[key];
    if (!this.present(key)) this.fail(key, "is missing");
    return typeof value === "string" ? value : this.fail(key, KIND_PROBLEMS.text);
  }

  /** Text with at least one character. */
  nonEmptyText(key: string): string {
    const value = this.text(key);
    return value !== "" ? value : this.fail(key, "is empty");
  }

  optionalText(key: string): string | null {
    return this.present(key) ? this.text(key) : null;
  }

  /** Tolerated: text as it is, anything else null. */
  looseText(key: string): string | null {
    const value = this.raw[key];
    return typeof value === "string" ? value : null;
  }

  number(key: string): number {
    const value = this.raw[key];
    if (!this.present(key)) this.fail(key, "is missing");
    return isFiniteNumber(value) ? value : this.fail(key, KIND_PROBLEMS.number);
  }

  optionalNumber(key: string): number | null {
    return this.present(key) ? this.number(key) : null;
  }

  /** A number or a text, as it came; for ids and versions the service may send either way. */
  numberOrText(key: string): number | string {
    const value = this.raw[key];
    if (!this.present(key)) this.fail(key, "is missing");
    return isFiniteNumber(value) || typeof value === "string" ? value : this.fail(key, "is neither a number nor text");
  }

  boolean(key: string): boolean {
    const value = this.raw[key];
    if (!this.present(key)) this.fail(key, "is missing");
    return typeof value === "boolean" ? value : this.fail(key, KIND_PROBLEMS.boolean);
  }

  optionalBoolean(key: string): boolean | null {
    return this.present(key) ? this.boolean(key) : null;
  }

  /** Tolerated: true only for the JSON value true. */
  isTrue(key: string): boolean {
    return this.raw[key] === true;
  }

  object(key: string): Fields {
    if (!this.present(key)) this.fail(key, "is missing");
    return Fields.of(this.answer, this.raw[key], join(this.at, key));
  }

  optionalObject(key: string): Fields | null {
    return this.present(key) ? this.object(key) : null;
  }

  private list(key: string): unknown[] {
    const value = this.raw[key];
    if (!this.present(key)) return [];
    return Array.isArray(value) ? value : this.fail(key, "is not a list");
  }

  /** A list of objects, each read by `read`; absent or null is empty. */
  objectList<T>(key: string, read: (item: Fields) => T): T[] {
    return this.list(key).map((item, i) => read(Fields.of(this.answer, item, `${join(this.at, key)}[${i}]`)));
  }

  /** A list of texts; absent or null is empty. */
  textList(key: string): string[] {
    return this.list(key).map((item, i) =>
      typeof item === "string" ? item : this.fail(`${key}[${i}]`, KIND_PROBLEMS.text),
    );
  }

  optionalTextList(key: string): string[] | null {
    return this.present(key) ? this.textList(key) : null;
  }

  /**
   * Checks the fields the page reads of an object that travels on as the service sent it:
   * each one, when present and not null, of its kind.
   */
  expect(kinds: Readonly<Record<string, FieldKind>>): void {
    for (const [key, kind] of Object.entries(kinds)) {
      if (!this.present(key)) continue;
      const value = this.raw[key];
      if (kind === "object") Fields.of(this.answer, value, join(this.at, key));
      else if (!KIND_TESTS[kind](value)) this.fail(key, KIND_PROBLEMS[kind]);
    }
  }

  /** Tolerated: the texts of a list, other entries dropped; anything but a list is empty. */
  looseTextList(key: string): string[] {
    const value = this.raw[key];
    return Array.isArray(value) ? value.filter((item): item is string => typeof item === "string") : [];
  }
}

/** The JSON object of an answer whose fields the page does not read. */
export function decodeObjectAnswer(answer: string) {
  return (value: unknown): Record<string, unknown> => ({ ...Fields.of(answer, value).raw });
}
