// @vitest-environment node
import { describe, expect, it } from "vitest";
import { decoded } from "../../tests/support/decoded";
import { decodeDocumentReadiness, decodeSyncAnswer } from "./documents";

const synced = { document_id: "d1", version: 3 };

describe("document answers", () => {
  it.each<[string, (value: unknown) => unknown, unknown, unknown]>([
    ["a sync with only its document and version", decodeSyncAnswer, synced, { ...synced, processing_status: null, conflict: false, canon_version: null }],
    [
      "a full sync, without the fields the page does not read",
      decodeSyncAnswer,
      { ...synced, version: "3", processing_status: "queued", conflict: true, canon_version: 9, etag: "x" },
      { ...synced, version: "3", processing_status: "queued", conflict: true, canon_version: "9" },
    ],
    ["a sync without its document", decodeSyncAnswer, { version: 3 }, "Malformed sync answer: document_id is missing"],
    ["a sync without its version", decodeSyncAnswer, { document_id: "d1" }, "Malformed sync answer: version is missing"],
    ["a version that is neither a number nor text", decodeSyncAnswer, { ...synced, version: true }, "Malformed sync answer: version is neither a number nor text"],
    ["a conflict in words", decodeSyncAnswer, { ...synced, conflict: "yes" }, "Malformed sync answer: conflict is not true or false"],
    ["an empty body", decodeSyncAnswer, null, "Malformed sync answer: the answer is not an object"],

    ["no documents", decodeDocumentReadiness, {}, []],
    [
      "documents that do not say whether they are pending",
      decodeDocumentReadiness,
      { documents: [{ id: "d1", canon_pending: false, name: "Ch 1" }, { id: "d2" }] },
      [{ id: "d1", canon_pending: false }, { id: "d2", canon_pending: null }],
    ],
    ["pending in words", decodeDocumentReadiness, { documents: [{ id: "d1", canon_pending: "false" }] }, "Malformed document readiness answer: documents[0].canon_pending is not true or false"],
    ["a document without an id", decodeDocumentReadiness, { documents: [{ canon_pending: true }] }, "Malformed document readiness answer: documents[0].id is missing"],
  ])("%s", (_label, decode, answer, expected) => {
    expect(decoded(decode, answer)).toEqual(expected);
  });
});
