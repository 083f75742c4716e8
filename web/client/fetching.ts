// How the page calls the service: a call that carries a session, a token, a code or a
// verifier never follows a redirect, so another origin never receives them; and no answer
// is taken in whole beyond a size cap, so a broken or hostile service cannot fill memory.
import { AnswerShapeError, ResponseTooLargeError } from "./errors";

const MiB = 1024 * 1024;
export const MAX_ANSWER_BYTES = 8 * MiB;
/** The longest event-stream line, and the most data one event may gather, in characters. */
export const MAX_STREAM_LINE = MiB;

/** fetch for calls to the service; a redirect fails the call as a network failure does. */
export function serviceFetch(input: string | URL, init: RequestInit = {}): Promise<Response> {
  return fetch(input, { ...init, redirect: "error" });
}

const answerTooLarge = () => new ResponseTooLargeError("Service answer larger than 8 MiB");

/**
 * The answer's body as text, read piece by piece. Fails with ResponseTooLargeError "Service answer
 * larger than 8 MiB" as soon as the declared length or the bytes read pass the cap, and drops the rest.
 */
export async function readAnswerText(response: Response): Promise<string> {
  const declared = Number(response.headers.get("content-length") ?? Number.NaN);
  if (declared > MAX_ANSWER_BYTES) {
    void response.body?.cancel().catch(() => undefined);
    throw answerTooLarge();
  }
  if (!response.body) return "";
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let bytes = 0;
  let text = "";
  for (;;) {
    const { done, value } = await reader.read();
    if (done) return text + decoder.decode();
    bytes += value.byteLength;
    if (bytes > MAX_ANSWER_BYTES) {
      void reader.cancel().catch(() => undefined);
      throw answerTooLarge();
    }
    text += decoder.decode(value, { stream: true });
  }
}

/**
 * The JSON of an answer's text, `unknown` until a decoder reads it. Text that is not JSON fails
 * with AnswerShapeError "Malformed <answer> answer: the body is not JSON", never the parser's own words.
 */
export function parseAnswerJson(text: string, answer: string): unknown {
  try {
    return JSON.parse(text) as unknown;
  } catch {
    throw new AnswerShapeError(`Malformed ${answer} answer: the body is not JSON`, { answer, field: "" });
  }
}

/** The answer's body as JSON, under the same cap. */
export async function readAnswerJson(response: Response): Promise<unknown> {
  return parseAnswerJson(await readAnswerText(response), response.url === "" ? "service" : new URL(response.url).pathname);
}
