import { describe, expect, it, vi } from "vitest";
import { NetworkError, ServerError } from "../../client/errors";
import { useFakeClock } from "../../tests/support/fakeClock";
import type { CloudClient } from "../../client/client";
import { catalogueEntry } from "../../state/errors";
import { NO_SESSION, openBookSession, sessionReducer, type SessionAction, type SessionState } from "./bookSession";

useFakeClock();

/** Each attempt's answer in turn: an error to throw, "ok", or "never" for an answer that does not come. */
function service(answers: Array<Error | "ok" | "never">) {
  let resolveHung: () => void = () => undefined;
  const open = vi.fn(() => {
    const answer = answers[open.mock.calls.length - 1] ?? "ok";
    if (answer === "never") return new Promise<void>((resolve) => (resolveHung = resolve));
    return answer === "ok" ? Promise.resolve() : Promise.reject(answer);
  });
  return { open, answerLate: () => resolveHung() };
}

describe("openBookSession", () => {
  it.each([
    ["a failing service", new ServerError("HTTP 500")],
    ["no network", new NetworkError("fetch failed")],
  ])("with %s says Quillory can't be reached and asks again on a back-off until it answers", async (_name, error) => {
    const { open } = service([error, error, "ok"]);
    const unreachable = vi.fn();
    const opened = openBookSession(open, { live: () => true, unreachable, retryDelaysMs: [1_000, 4_000] });
    await vi.advanceTimersByTimeAsync(0);
    expect(unreachable).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(999);
    expect(open).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(open).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(4_000);
    await opened;
    expect(open).toHaveBeenCalledTimes(3);
    expect(unreachable).toHaveBeenCalledTimes(2);
  });

  it("says so once an opening goes unanswered past its limit, and opens when the answer comes", async () => {
    const { open, answerLate } = service(["never"]);
    const unreachable = vi.fn();
    let done = false;
    void openBookSession(open, { live: () => true, unreachable, answerLimitMs: 15_000 }).then(() => (done = true));
    await vi.advanceTimersByTimeAsync(14_999);
    expect(unreachable).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(unreachable).toHaveBeenCalledTimes(1);
    answerLate();
    await vi.advanceTimersByTimeAsync(0);
    expect(done).toBe(true);
  });

  it("passes any other refusal on, and stops asking once the session is no longer live", async () => {
    const refused = Object.assign(new Error("Unknown project"), { name: "ValidationError" });
    await expect(openBookSession(service([refused]).open, { live: () => true, unreachable: vi.fn() })).rejects.toBe(refused);

    let live = true;
    const { open } = service([new ServerError("HTTP 500")]);
    const stopped = openBookSession(open, { live: () => live, unreachable: vi.fn(), retryDelaysMs: [1_000] });
    await vi.advanceTimersByTimeAsync(500);
    live = false;
    await vi.advanceTimersByTimeAsync(1_000);
    await stopped;
    expect(open).toHaveBeenCalledTimes(1);
  });
});

describe("sessionReducer", () => {
  const current = { name: "current" } as unknown as CloudClient;
  const replaced = { name: "replaced" } as unknown as CloudClient;
  const open: SessionState = { client: current, isReady: false, sessionError: null, generation: 2, ownerEpoch: 5 };

  it.each<[string, SessionAction, Partial<SessionState>]>([
    ["the opening is answered", { type: "ready", client: current }, { isReady: true }],
    ["the opening is refused", { type: "failed", client: current, sessionError: "refused" }, { sessionError: "refused" }],
    ["the project is gone", { type: "project_missing", client: current }, { isReady: false, sessionError: catalogueEntry("project_missing").detail }],
    ["the session closes", { type: "closed" }, NO_SESSION],
  ])("%s", (_, action, expected) => {
    expect(sessionReducer({ ...open, isReady: action.type === "project_missing" }, action)).toEqual({ ...open, ...expected });
  });

  it.each<SessionAction>([
    { type: "ready", client: replaced },
    { type: "failed", client: replaced, sessionError: "late" },
    { type: "project_missing", client: replaced },
  ])("the late word of a replaced client ($type) changes nothing", (action) => {
    expect(sessionReducer(open, action)).toBe(open);
  });
});
