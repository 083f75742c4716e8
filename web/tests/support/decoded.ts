// What a decoder makes of an answer, as a table row states it: the decoded value, or
// the message of the AnswerShapeError it fails with. Any other failure is a fault.
import { AnswerShapeError } from "../../client/errors";

export function decoded<T>(decode: (value: unknown) => T, value: unknown): T | string {
  try {
    return decode(value);
  } catch (error) {
    if (error instanceof AnswerShapeError) return error.message;
    throw error;
  }
}
