// A fresh page for account tests: the fake host bridge on the jsdom window, and
// fresh records in the window's store, its account session and sign-in flow.
import { afterAll, afterEach, beforeAll } from "vitest";
import { start, type FakeService } from "../fake-service/server.mjs";
import { setNativeBridge } from "../../bridge/seam";
import { accountSessionStore, initialAccountSession } from "../../services/accountSession";
import { initialSignInFlow, setPendingSignIn, signInFlowStore } from "../../services/account/flow";
import { companionStore, initialCompanionData } from "../../state/store";
import { installFakeHost, removeFakeHost, type FakeHostControl, type FakeHostOptions } from "../fake-bridge/host";

export function freshPage(options: FakeHostOptions = {}, webApp: string | null = null): FakeHostControl {
  resetPage();
  if (webApp !== null) companionStore.setState({ webAppAddress: webApp });
  return installFakeHost(window, options);
}

function resetPage(): void {
  setNativeBridge(null);
  removeFakeHost(window);
  // Stops the pending sign-in's timers before its record goes.
  setPendingSignIn(null);
  accountSessionStore.setState(initialAccountSession());
  signInFlowStore.setState(initialSignInFlow());
  localStorage.clear();
  companionStore.setState(initialCompanionData());
}

/** Resets the page after each test of the file. */
export function useFreshPageCleanup(): void {
  afterEach(() => resetPage());
}

/** Waits for a promise chain to run (microtasks and zero timers). */
export const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

/** A fake service for the file's tests (usable once they run), its faults and log cleared after each. */
export function useFakeService(): FakeService {
  let fake: FakeService | null = null;
  beforeAll(async () => {
    fake = await start({ port: 0 });
  });
  afterAll(async () => {
    await fake?.close();
  });
  afterEach(() => {
    fake?.clearFaults();
    fake?.clearLog();
  });
  return new Proxy({} as FakeService, {
    get(_, key) {
      if (!fake) throw new Error("the fake service is not running");
      const value = (fake as unknown as Record<string | symbol, unknown>)[key];
      return typeof value === "function" ? value.bind(fake) : value;
    },
  });
}
