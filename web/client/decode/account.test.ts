// @vitest-environment node
import { describe, expect, it } from "vitest";
import { decoded } from "../../tests/support/decoded";
import { decodeAccountProfile, decodeCreatedProject, decodeDiagnosticsUpload, decodeProjectList, decodeTokenGrant } from "./account";

const user = { id: "user-1", email: "writer@example.com", name: "Writer" };
const account = { accessToken: "at", userId: "user-1", email: "writer@example.com", name: "Writer" };

describe("account answers", () => {
  it.each<[string, (value: unknown) => unknown, unknown, unknown]>([
    [
      "a sign-in with every field",
      decodeTokenGrant,
      { access_token: "at", refresh_token: "rt", nonce: "n1", token_type: "bearer", user },
      { nonce: "n1", refreshToken: "rt", account },
    ],
    // The flows decide what a grant without an account means; the refresh token and nonce still count.
    ["a grant without a user", decodeTokenGrant, { access_token: "at", refresh_token: "rt", nonce: "n1" }, { nonce: "n1", refreshToken: "rt", account: null }],
    ["a user that is no object", decodeTokenGrant, { access_token: "at", user: "user-1" }, { nonce: null, refreshToken: null, account: null }],
    ["empty tokens and an empty account id", decodeTokenGrant, { access_token: "", refresh_token: "", user: { id: "" } }, { nonce: null, refreshToken: null, account: null }],
    [
      "fields of another type count as absent",
      decodeTokenGrant,
      { access_token: "at", refresh_token: 5, nonce: 7, user: { ...user, email: ["x"], name: null } },
      { nonce: null, refreshToken: null, account: { ...account, email: null, name: null } },
    ],
    ["a grant that is no object", decodeTokenGrant, "at", "Malformed token answer: the answer is not an object"],

    ["a profile names the person by name", decodeAccountProfile, { ...user, display_name: "W" }, user],
    ["else by display name", decodeAccountProfile, { id: "user-1", name: null, display_name: "W" }, { id: "user-1", email: null, name: "W" }],
    ["a profile without an account id", decodeAccountProfile, { id: "", email: "x@example.com" }, { id: null, email: "x@example.com", name: null }],
    ["a profile that is a list", decodeAccountProfile, [user], "Malformed profile answer: the answer is not an object"],

    ["a null project list has none", decodeProjectList, { projects: null }, []],
    ["projects keep what they carry", decodeProjectList, { projects: [{ id: "p1", name: "Book", role: "owner" }] }, [{ id: "p1", name: "Book", role: "owner" }]],
    ["a project without a name", decodeProjectList, { projects: [{ id: "p1" }] }, "Malformed projects answer: projects[0].name is missing"],
    ["a new project", decodeCreatedProject, { id: "p2", name: "Second", created_at: "t" }, { id: "p2", name: "Second" }],
    ["a new project without an id", decodeCreatedProject, { name: "Book" }, "Malformed new project answer: id is missing"],
    ["a numeric project id", decodeCreatedProject, { id: 2, name: "Book" }, "Malformed new project answer: id is not text"],

    ["an upload without a reference", decodeDiagnosticsUpload, { ok: true }, { reference_id: null }],
    ["a reference that is no text", decodeDiagnosticsUpload, { reference_id: 12 }, "Malformed diagnostics upload answer: reference_id is not text"],
  ])("%s", (_label, decode, answer, expected) => {
    expect(decoded(decode, answer)).toEqual(expected);
  });
});
