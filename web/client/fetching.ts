// How the page calls the service: a call that carries a session, a token, a code or a
// verifier never follows a redirect, so another origin never receives them.

/** fetch for calls to the service; a redirect fails the call as a network failure does. */
export function serviceFetch(input: string | URL, init: RequestInit = {}): Promise<Response> {
  return fetch(input, { ...init, redirect: "error" });
}
