// A fresh page for account tests: the fake host bridge on the jsdom window, the
// window's store emptied, and the bridge and sign-in module state reset.
import { afterAll, afterEach, beforeAll } from "vitest";
import { start, type FakeService } from "../fake-service/server.mjs";
import { resetBridgeConventionsForTests } from "../../services/conventions";
import { setNativeBridge } from "../../bridge/seam";
import { setWebAppAddressForTests } from "../../services/account/endpoints";
import { resetSignInFlowForTests } from "../../services/account/flow";
import { resetSessionForTests } from "../../services/account/session";
import { companionStore, initialCompanionData } from "../../state/store";
import { installFakeHost, removeFakeHost, type FakeHostControl, type FakeHostOptions } from "../fake-bridge/host";

export function freshPage(options: FakeHostOptions = {}, webApp: string | null = null): FakeHostControl {
  resetPage();
  setWebAppAddressForTests(webApp);
  return installFakeHost(window, options);
}

function resetPage(): void {
  setNativeBridge(null);
  removeFakeHost(window);
  resetBridgeConventionsForTests();
  resetSessionForTests();
  resetSignInFlowForTests();
  localStorage.clear();
  companionStore.setState(initialCompanionData());
}

/** Resets the page after each test of the file. */
export function useFreshPageCleanup(): void {
  afterEach(() => {
    resetPage();
    setWebAppAddressForTests(null);
  });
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
