// The sign-in endpoints of the web app and its API, and the account-critical
// requests to them (each under the native time limit, the body read included).
import { withNativeTimeout } from "../conventions";
import { readAnswerJson, serviceFetch } from "../../client/fetching";
import { companionStore } from "../../state/store";

export const REDIRECT_URI = "quillory://auth/callback";

const webAppAddress = () => companionStore.getState().webAppAddress;

const withoutTrailingSlash = (address: string) => address.replace(/\/+$/, "");

export function authorizePageAddress(): string {
  return `${withoutTrailingSlash(webAppAddress())}/v1/auth/authorize`;
}

export function apiBase(): string {
  return `${withoutTrailingSlash(webAppAddress())}/api`;
}

export interface JsonResponse {
  status: number;
  ok: boolean;
  response: Response;
}

function wrap(response: Response): JsonResponse {
  return { status: response.status, ok: response.status >= 200 && response.status <= 299, response };
}

/** POST of a JSON body to the API base, under the time limit. */
export async function postJson(path: string, body: Record<string, unknown>, timed = true): Promise<JsonResponse> {
  const request = serviceFetch(`${apiBase()}${path}`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  return wrap(await (timed ? withNativeTimeout(request) : request));
}

/** GET of "/v1/auth/me" with a bearer token; the profile loader runs it without a limit. */
export async function getMe(token: string, timed = true): Promise<JsonResponse> {
  const request = serviceFetch(`${apiBase()}/v1/auth/me`, { headers: { Authorization: `Bearer ${token}` } });
  return wrap(await (timed ? withNativeTimeout(request) : request));
}

/**
 * Whether the service answers at all: any status of an unauthenticated profile
 * request counts (401 is the usual one); no answer within the time limit, a refused
 * connection or a redirect does not. Asks nothing of the account and changes nothing.
 */
export async function serviceAnswers(): Promise<boolean> {
  const request = serviceFetch(`${apiBase()}/v1/auth/me`, { cache: "no-store" });
  try {
    const answer = await withNativeTimeout(request);
    void answer.body?.cancel().catch(() => undefined);
    return true;
  } catch {
    return false;
  }
}

/** The JSON body (at most 8 MiB), `unknown` until a decoder of client/decode/account reads it; under the time limit when asked. */
export function readJson(answer: JsonResponse, timed = true): Promise<unknown> {
  const body = readAnswerJson(answer.response);
  return timed ? withNativeTimeout(body) : body;
}

export const isNonEmptyText = (value: unknown): value is string => typeof value === "string" && value !== "";

/** The web app's address without a trailing slash, for links into it. */
export function webAppBase(): string {
  return withoutTrailingSlash(webAppAddress());
}
