// The projects query against the fake service over real HTTP.
import { QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { companionStore } from "../../state/store";
import { freshPage, useFakeService, useFreshPageCleanup } from "../../tests/support/accountHarness";
import { createCompanionQueryClient } from "../queryClient";
import { useProjects } from "./projects";

const fake = useFakeService();
useFreshPageCleanup();
afterEach(() => {
  cleanup();
});

const LIST = "GET /api/v1/projects";
const CREATE = "POST /api/v1/projects";

function renderProjects(signedIn = true) {
  freshPage({}, fake.url);
  if (signedIn) companionStore.setState({ token: fake.issueTokens().accessToken });
  const queryClient = createCompanionQueryClient();
  // The cache's one retry, without its wait.
  queryClient.setDefaultOptions({ queries: { ...queryClient.getDefaultOptions().queries, retryDelay: 0 } });
  const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={queryClient}>{children}</QueryClientProvider>;
  return renderHook(() => useProjects(), { wrapper });
}

const requests = (route: string) => fake.log().filter((e) => e.route === route);

describe("useProjects", () => {
  it("lists the account's projects with the access token", async () => {
    const { result } = renderProjects();
    expect(result.current.status).toBe("loading");
    await waitFor(() => expect(result.current.projects).toEqual([{ id: "proj-1", name: "The Long Road" }]));
    expect([result.current.status, result.current.errorKind]).toEqual(["idle", null]);
    expect(requests(LIST)[0].headers.authorization).toBe(`Bearer ${companionStore.getState().token}`);
  });

  it.each([
    ["a null list is an empty one", { status: 200, body: { projects: null } }, "idle", null],
    ["a server failure with no earlier list", { status: 500, body: { detail: "down" }, times: 2 }, "error", "server"],
    ["a dropped connection with no earlier list", { drop: true, times: 2 }, "error", "connectivity"],
  ])("%s", async (_, fault, status, errorKind) => {
    fake.script(LIST, fault);
    const { result } = renderProjects();
    await waitFor(() => expect(result.current.status).toBe(status));
    expect([result.current.projects, result.current.errorKind]).toEqual([[], errorKind]);
  });

  it("keeps the last list as stale when a reload fails, and a retry loads it fresh", async () => {
    const { result } = renderProjects();
    await waitFor(() => expect(result.current.projects).toHaveLength(1));
    fake.script(LIST, { status: 503, times: 2 });
    let reloaded: unknown;
    await act(async () => {
      reloaded = await result.current.refresh();
    });
    expect(reloaded).toEqual([{ id: "proj-1", name: "The Long Road" }]);
    await waitFor(() => expect(result.current.status).toBe("stale"));
    expect([result.current.errorKind, result.current.projects.length]).toEqual(["server", 1]);
    act(() => result.current.retry());
    await waitFor(() => expect(result.current.status).toBe("idle"));
    expect(result.current.errorKind).toBeNull();
  });

  it("is idle and sends nothing while signed out; creating then fails with \"Not signed in\"", async () => {
    const { result } = renderProjects(false);
    expect([result.current.status, result.current.projects]).toEqual(["idle", []]);
    await expect(result.current.createProject("Book")).rejects.toThrow("Not signed in");
    expect(await result.current.refresh()).toEqual([]);
    expect(fake.log()).toEqual([]);
  });

  it("creates a project and loads the list again", async () => {
    const { result } = renderProjects();
    await waitFor(() => expect(result.current.projects).toHaveLength(1));
    let created: unknown;
    await act(async () => {
      created = await result.current.createProject("Second Book");
    });
    expect(created).toEqual({ id: "proj-2", name: "Second Book" });
    await waitFor(() => expect(result.current.projects.map((p) => p.name)).toEqual(["The Long Road", "Second Book"]));
    expect(requests(CREATE)[0].body).toEqual({ name: "Second Book" });
  });

  it.each([
    ["a refusal gives its status", { status: 422, body: { detail: "name is required" } }, "HTTP 422"],
    ["an answer without an id", { status: 201, body: { name: "Book" } }, "Create did not return a project"],
  ])("create fails: %s", async (_, fault, message) => {
    fake.script(CREATE, fault);
    const { result } = renderProjects();
    await expect(result.current.createProject("Book")).rejects.toThrow(message);
  });
});
