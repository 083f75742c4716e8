// The messages of the live channel (the event stream, or the WebSocket of other
// integrations). Nobody waits for a message as an answer, so one the page cannot
// read is dropped rather than failed: a line that is not a JSON object or names a
// type outside the list is no message, and ids that are not text count as absent.
// A message keeps its other fields; a payload stays `unknown` until the one who
// reads it decodes it (a check's result by the validation decoder).
import { isRecord } from "./read";

export const transportMessageTypes = [
  "connected", "auth_ok", "auth_error", "validation_result", "validation_error", "entity_update", "sync_ack",
  "error", "job_status", "pong", "listener_reconnected",
] as const;

export type TransportMessageType = (typeof transportMessageTypes)[number];

export interface TransportMessage {
  type: TransportMessageType;
  request_id?: string;
  message_id?: string;
  correlation_id?: string;
  payload?: unknown;
  [key: string]: unknown;
}

const ID_FIELDS = ["request_id", "message_id", "correlation_id"] as const;

const isMessageType = (value: unknown): value is TransportMessageType =>
  typeof value === "string" && (transportMessageTypes as readonly string[]).includes(value);

/** The message of one parsed line, or null when it is none. */
export function decodeTransportMessage(value: unknown): TransportMessage | null {
  if (!isRecord(value) || !isMessageType(value.type)) return null;
  const message: TransportMessage = { ...value, type: value.type };
  for (const key of ID_FIELDS) if (key in message && typeof message[key] !== "string") delete message[key];
  return message;
}

/** The service's text of a failed check sent over the channel: the payload's message, else the message's own. */
export function streamFailureText(message: TransportMessage): string | null {
  const payload = message.payload;
  const fromPayload = isRecord(payload) ? payload.message : undefined;
  const text = fromPayload ?? message.message;
  return typeof text === "string" && text !== "" ? text : null;
}
