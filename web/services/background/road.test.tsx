// The road of one save in the page: a watcher event for an unfocused source is
// synced and checked with that source's own session on the fake service, even
// while the focused source has no session at all.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, render, waitFor } from "@testing-library/react";
import { expect, it } from "vitest";
import { companionStore, selectSource } from "../../state/store";
import { flush, freshPage, useFakeService, useFreshPageCleanup } from "../../tests/support/accountHarness";
import { useSourceSessionCleanup } from "../../tests/support/sourceHarness";
import { SourceServicesProvider } from "../sources/sessionManager";
import { SourceChangeServices } from ".";

const fake = useFakeService();
useFreshPageCleanup();
useSourceSessionCleanup();

const FOCUSED = "/w/Draft.scriv";
const BOOK = "/w/Book.scriv";
const VALIDATE = "POST /api/v1/integrations/sessions/:sid/validate";
const PUSH = "PUT /api/v1/integrations/sessions/:sid/sync";

it("checks an unfocused source after its save while the focused source has no project", async () => {
  const manuscript = { kind: "scrivener" as const, project: { title: "Book", documents: [{ uuid: "u1", title: "Opening", content: "It begins." }] } };
  const host = freshPage({ manuscripts: { [BOOK]: manuscript, [FOCUSED]: manuscript }, credential: "rt" }, fake.url);
  companionStore.setState({ token: fake.issueTokens().accessToken, accountId: "user-1", watchedPaths: [FOCUSED, BOOK], focusedPath: FOCUSED });
  companionStore.getState().updateSourceSettings(BOOK, { projectId: "proj-1" });
  render(
    <QueryClientProvider client={new QueryClient()}>
      <SourceServicesProvider>
        <SourceChangeServices />
      </SourceServicesProvider>
    </QueryClientProvider>,
  );
  await waitFor(() => expect(selectSource(companionStore.getState(), BOOK).connection).toBe("connected"));
  await act(flush);
  act(() => void host.emit("scrivener:changes-detected", { bundle_path: BOOK, changed_uuids: ["u1"], content_hash: "h1", timestamp: "1s", transition_epoch: 0 }));
  await waitFor(() => expect(selectSource(companionStore.getState(), BOOK).validation?.status).toBe("complete"), { timeout: 10_000 });
  expect(fake.log().filter((e) => e.route === PUSH)).toHaveLength(1);
  expect(fake.log().filter((e) => e.route === "POST /api/v1/integrations/sessions/:sid/validate:unit").map((e) => e.body.source_unit)).toEqual(["Opening"]);
  expect(fake.log().filter((e) => e.route === VALIDATE)).toHaveLength(0);
  expect(selectSource(companionStore.getState(), BOOK).validation).toMatchObject({ initiatedAuto: true, scopedUnits: ["Opening"] });
  expect(selectSource(companionStore.getState(), FOCUSED).validation).toBeUndefined();
});
