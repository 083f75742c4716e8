// @vitest-environment node
import { describe, expect, it } from "vitest";
import { decodeTransportMessage, streamFailureText, type TransportMessage } from "./stream";

describe("stream messages", () => {
  it.each<[string, unknown, unknown]>([
    ["a known message keeps all its fields", { type: "sync_ack", n: 1, payload: { a: 1 } }, { type: "sync_ack", n: 1, payload: { a: 1 } }],
    ["ids that are text stay", { type: "validation_result", request_id: "r1", message_id: "m1" }, { type: "validation_result", request_id: "r1", message_id: "m1" }],
    ["ids of another type count as absent", { type: "error", request_id: 5, correlation_id: null, message: "x" }, { type: "error", message: "x" }],
    ["a type outside the list is no message", { type: "unknown" }, null],
    ["no type is no message", { payload: {} }, null],
    ["a list is no message", [{ type: "pong" }], null],
    ["text is no message", "pong", null],
  ])("%s", (_label, line, expected) => {
    expect(decodeTransportMessage(line)).toEqual(expected);
  });

  const failed = (more: Partial<TransportMessage>): TransportMessage => ({ type: "validation_error", request_id: "r1", ...more });

  it.each<[string, TransportMessage, string | null]>([
    ["the payload's text first", failed({ payload: { message: "too long" }, message: "outer" }), "too long"],
    ["else the message's own", failed({ payload: { code: 3 }, message: "outer" }), "outer"],
    ["a payload that is text is no account", failed({ payload: "too long" }), null],
    ["empty or other texts are none", failed({ payload: { message: "" }, message: 5 }), null],
  ])("a failed check's text: %s", (_label, message, text) => {
    expect(streamFailureText(message)).toBe(text);
  });
});
