// @vitest-environment node
// The stand-in service as a writer trying the companion meets it: its sign-in page
// and the findings its checks make of the text they are sent.
import { createHash, randomBytes } from "node:crypto";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { start, type FakeService } from "./fake-service/server.mjs";
import { findingKindLabel } from "../state/status";
import { textFindings } from "./fake-service/textChecks.mjs";

describe("text checks", () => {
  it.each([
    ["a repeated word", "She opened the the door.", [["repeated-word", "the the", 11, 18]]],
    ["a repeated word across letter case", "The the end.", [["repeated-word", "The the", 0, 7]]],
    ["a word repeated across a full stop", "It was the end. End of story.", []],
    ["a word repeated on the next line", "the\nthe", []],
    ["a name spelled two ways", "Then Mara left. Later Mara came back and Marra sat.", [["name-spelling", "Marra", 41, 46]]],
    ["only the rarer spelling", "Marra ran. Then Mara and Mara and Marra met Mara.", [["name-spelling", "Marra", 0, 5], ["name-spelling", "Marra", 34, 39]]],
    ["words that open sentences are not names", "They ran. Them too. They left.", []],
    ["one name in two letter cases is one spelling", "He read Leanpub and LeanPub.", []],
    ["different first letters are different names", "He met Hara and Mara.", []],
    ["positions in code points", "🙂 so so", [["repeated-word", "so so", 2, 7]]],
    ["plain text", "Mara walked home.", []],
  ])("%s", (_name, text, want) => {
    const got = textFindings(text).map((f) => [f.rule_id, f.conflicting_text, f.start_position, f.end_position]);
    expect(got).toEqual(want);
    for (const [, excerpt, start, end] of want) expect(Array.from(text).slice(start as number, end as number).join("")).toBe(excerpt);
  });

  it("names each rule's own kind, as the mini window shows it", () => {
    const kinds = textFindings("Then Mara left. Later Mara came back and Marra sat the the chair.").map((f) => [f.rule_id, findingKindLabel(f.rule_type)]);
    expect(kinds).toEqual([["name-spelling", "Consistency"], ["repeated-word", "Style"]]);
  });

  it("says which spelling it compared with", () => {
    expect(textFindings("Then Mara left and Mara came back and Marra sat.")[0]).toMatchObject({
      severity: "error",
      message: '"Marra" is also spelled "Mara" in this text.',
      verified: true,
    });
  });
});

describe("the stand-in service for trying the companion", () => {
  let demo: FakeService;
  let plain: FakeService;
  beforeAll(async () => {
    demo = await start({ port: 0, signInPage: true, textChecks: true, user: { id: "demo-writer", name: "Demo Writer <b>" } });
    plain = await start({ port: 0 });
  });
  afterAll(async () => {
    await demo.close();
    await plain.close();
  });

  const authorizeQuery = (challenge: string, state = "st-1") =>
    new URLSearchParams({
      response_type: "code",
      code_challenge: challenge,
      code_challenge_method: "S256",
      state,
      nonce: "nonce-1",
      redirect_uri: "quillory://auth/callback",
    }).toString();

  it("asks on its sign-in page, then returns the browser to the companion with a code the token exchange takes", async () => {
    const verifier = randomBytes(64).toString("base64url");
    const challenge = createHash("sha256").update(verifier).digest("base64url");
    const page = await fetch(`${demo.url}/v1/auth/authorize?${authorizeQuery(challenge, 'st"><script>')}`, { redirect: "manual" });
    expect(page.status).toBe(200);
    expect(page.headers.get("content-type")).toMatch(/^text\/html/);
    const html = await page.text();
    expect(html).toContain("Continue as Demo Writer &lt;b&gt;");
    expect(html).not.toContain("<script>");

    // The form as a browser posts it: its hidden fields, form-encoded.
    const fields = new URLSearchParams();
    for (const m of html.matchAll(/<input type="hidden" name="([^"]+)" value="([^"]*)">/g)) {
      fields.set(m[1], m[2].replace(/&quot;/g, '"').replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&amp;/g, "&"));
    }
    expect(html).toMatch(/<form method="post" action="\/v1\/auth\/authorize">/);
    const answer = await fetch(`${demo.url}/v1/auth/authorize`, {
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
      body: fields.toString(),
      redirect: "manual",
    });
    expect(answer.status).toBe(302);
    const callback = new URL(answer.headers.get("location")!);
    expect([callback.protocol, callback.host, callback.pathname]).toEqual(["quillory:", "auth", "/callback"]);
    expect(callback.searchParams.get("state")).toBe('st"><script>');

    const tokens = await fetch(`${demo.apiBase}/v1/auth/token`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ grant_type: "authorization_code", code: callback.searchParams.get("code"), code_verifier: verifier, redirect_uri: "quillory://auth/callback" }),
    });
    expect(await tokens.json()).toMatchObject({ nonce: "nonce-1", user: { id: "demo-writer", name: "Demo Writer <b>" } });
  });

  it("sends the browser nowhere but the companion", async () => {
    const query = authorizeQuery("c").replace(/quillory%3A%2F%2F/, "https%3A%2F%2Fevil.example%2F");
    const answer = await fetch(`${demo.url}/v1/auth/authorize`, { method: "POST", body: query, redirect: "manual" });
    expect(answer.status).toBe(400);
    expect(answer.headers.get("location")).toBeNull();
  });

  it.each([
    ["with its text checks", () => demo, ["name-spelling"], ["repeated-word"]],
    ["without them (page tests)", () => plain, [], []],
  ])("answers a unit's check %s", async (_name, service, errorRules, warningRules) => {
    const s = service();
    const token = s.issueTokens().accessToken;
    const headers = { Authorization: `Bearer ${token}`, "Content-Type": "application/json" };
    const session = await (await fetch(`${s.apiBase}/v1/integrations/sessions`, {
      method: "POST",
      headers,
      body: JSON.stringify({ project_id: "proj-1", platform: "scrivener", client_version: "0.1.24" }),
    })).json();
    const answer = await fetch(`${s.apiBase}/v1/integrations/sessions/${session.session_id}/validate:unit`, {
      method: "POST",
      headers,
      body: JSON.stringify({ source_unit: "u-1", content: "Mara left. Then Mara and Marra met at the the gate." }),
    });
    const { result } = await answer.json();
    expect(result.errors.map((e: { rule_id: string }) => e.rule_id)).toEqual(errorRules);
    expect(result.warnings.map((e: { rule_id: string }) => e.rule_id)).toEqual(warningRules);
    expect(result.total_issues).toBe(errorRules.length + warningRules.length);
  });

  it.each([
    ["POST", "validate"],
    ["POST", "validate:enqueue"],
    ["POST", "validate:unit"],
    ["PUT", "sync"],
  ])("refuses a %s of /%s longer than the session announces, counted in code points", async (method, route) => {
    const token = plain.issueTokens().accessToken;
    const headers = { Authorization: `Bearer ${token}`, "Content-Type": "application/json" };
    plain.setSessionConfig({ max_content_length: 4 });
    try {
      const session = await (await fetch(`${plain.apiBase}/v1/integrations/sessions`, {
        method: "POST",
        headers,
        body: JSON.stringify({ project_id: "proj-1", platform: "scrivener", client_version: "0.1.24" }),
      })).json();
      const send = (content: string) =>
        fetch(`${plain.apiBase}/v1/integrations/sessions/${session.session_id}/${route}`, {
          method,
          headers,
          body: JSON.stringify({ source_unit: "u-1", document_name: "One", content }),
        });
      expect((await send("🙂🙂🙂🙂")).status).toBeLessThan(300);
      const refused = await send("🙂🙂🙂🙂🙂");
      expect(refused.status).toBe(413);
      expect((await refused.json()).detail).toMatchObject({ error: "CONTENT_TOO_LARGE", message: "Content length 5 exceeds maximum allowed length 4" });
    } finally {
      plain.setSessionConfig({ max_content_length: 200_000 });
    }
  });
});
