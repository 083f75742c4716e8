// The answers of the account's API outside an integration session: the token endpoint,
// the signed-in profile, the destination projects and the support upload.
//
// The sign-in flows decide themselves what an answer without a token or an account
// means (a refused sign-in, a refresh to try later), so these decoders fail only for
// an answer that is no JSON object and read the token and profile fields leniently:
// a field of another type counts as absent, as the flows have always read them.
import { Fields, isRecord } from "./read";

/** The account an answer of the token endpoint signs in. */
export interface SignedInAccount {
  accessToken: string;
  userId: string;
  email: string | null;
  name: string | null;
}

export interface TokenGrant {
  /** The nonce the sign-in sent, echoed; null when absent. */
  nonce: string | null;
  /** A new refresh token; null when the answer carries none. */
  refreshToken: string | null;
  /** Null unless the answer carries both an access token and an account id. */
  account: SignedInAccount | null;
}

/** The "/v1/auth/me" profile: the name is the display name when no name is given. */
export interface AccountProfile {
  id: string | null;
  email: string | null;
  name: string | null;
}

export interface Project {
  id: string;
  name: string;
  [key: string]: unknown;
}

export interface CreatedProject {
  id: string;
  name: string;
}

export interface DiagnosticsUploadAnswer {
  reference_id: string | null;
}

const nonEmpty = (text: string | null) => (text === "" ? null : text);

export function decodeTokenGrant(value: unknown): TokenGrant {
  const f = Fields.of("token", value);
  const user = isRecord(f.raw.user) ? Fields.of("token", f.raw.user, "user") : null;
  const accessToken = nonEmpty(f.looseText("access_token"));
  const userId = user === null ? null : nonEmpty(user.looseText("id"));
  return {
    nonce: f.looseText("nonce"),
    refreshToken: nonEmpty(f.looseText("refresh_token")),
    account:
      user !== null && accessToken !== null && userId !== null
        ? { accessToken, userId, email: user.looseText("email"), name: user.looseText("name") }
        : null,
  };
}

export function decodeAccountProfile(value: unknown): AccountProfile {
  const f = Fields.of("profile", value);
  return { id: nonEmpty(f.looseText("id")), email: f.looseText("email"), name: f.looseText("name") ?? f.looseText("display_name") };
}

/** The account's projects; an answer without a list has none. */
export function decodeProjectList(value: unknown): Project[] {
  return Fields.of("projects", value).objectList("projects", (p) => ({ ...p.raw, id: p.text("id"), name: p.text("name") }));
}

export function decodeCreatedProject(value: unknown): CreatedProject {
  const f = Fields.of("new project", value);
  return { id: f.text("id"), name: f.text("name") };
}

export function decodeDiagnosticsUpload(value: unknown): DiagnosticsUploadAnswer {
  return { reference_id: Fields.of("diagnostics upload", value).optionalText("reference_id") };
}

// ---------------------------------------------------------------- the access token's claims

function decodeBase64Url(text: string): string | null {
  try {
    const base = text.replace(/-/g, "+").replace(/_/g, "/");
    const padded = base + "=".repeat((4 - (base.length % 4)) % 4);
    const binary = atob(padded);
    return new TextDecoder().decode(Uint8Array.from(binary, (c) => c.charCodeAt(0)));
  } catch {
    return null;
  }
}

/** The token's expiry in milliseconds from its `exp` claim, or null. */
export function accessTokenExpiry(token: string): number | null {
  const part = token.split(".")[1];
  if (!part) return null;
  const json = decodeBase64Url(part);
  if (json === null) return null;
  try {
    const claims: unknown = JSON.parse(json);
    const exp = isRecord(claims) ? claims.exp : undefined;
    return typeof exp === "number" && Number.isFinite(exp) ? exp * 1000 : null;
  } catch {
    return null;
  }
}
