import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { SIGN_IN_KEPT_TEXT, SignInKeptContext } from "../services/account/bootstrap";
import { BROWSER_OPEN_FAILED, setFlow } from "../services/account/flow";
import { loadProfileFor, profileFromAnswer } from "../services/account/profile";
import { companionStore } from "../state/store";
import { freshPage, useFakeService, useFreshPageCleanup } from "../tests/support/accountHarness";
import { AccountPanel } from "./AccountPanel";

const fake = useFakeService();
useFreshPageCleanup();
afterEach(() => {
  cleanup();
});

describe("AccountPanel", () => {
  it("signed out: offers the browser sign-in and, under Advanced, an access key that must not be blank", () => {
    freshPage();
    render(<AccountPanel />);
    expect(screen.getByRole("heading", { name: "Account" }).id).toBe("settings-account");
    expect(screen.getByRole("button", { name: "Sign in with Quillory" })).toBeTruthy();
    const advanced = screen.getByRole("button", { name: "Advanced" });
    expect(advanced.getAttribute("aria-expanded")).toBe("false");
    fireEvent.click(advanced);
    expect(advanced.getAttribute("aria-expanded")).toBe("true");
    expect(screen.getByText("If Quillory gave you an access key, paste it here instead of signing in.")).toBeTruthy();
    const field = screen.getByPlaceholderText("Paste your access key") as HTMLInputElement;
    expect(field.type).toBe("password");
    const connect = screen.getByRole("button", { name: "Connect" }) as HTMLButtonElement;
    fireEvent.input(field, { target: { value: "   " } });
    expect(connect.disabled).toBe(true);
    fireEvent.input(field, { target: { value: " qk_1 " } });
    expect(connect.disabled).toBe(false);
  });

  it("while the service fails to renew a kept sign-in, says so instead of offering a new one", () => {
    freshPage();
    render(
      <SignInKeptContext.Provider value={true}>
        <AccountPanel />
      </SignInKeptContext.Provider>,
    );
    expect(screen.getByRole("status").textContent).toBe(SIGN_IN_KEPT_TEXT);
    expect(screen.queryByRole("button", { name: "Sign in with Quillory" })).toBeNull();
    act(() => companionStore.getState().setToken("renewed"));
    expect(screen.getByRole("button", { name: "Sign out" })).toBeTruthy();
  });

  it("shows the waiting state, the cancel button and an error set by the account operations", () => {
    freshPage();
    render(<AccountPanel />);
    act(() => setFlow({ isLoading: true, awaitingBrowser: true, error: null }));
    expect((screen.getByRole("button", { name: "Waiting for your browser" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByRole("status").textContent).toBe("Finish signing in in your browser. Your account appears here when it's done.");
    fireEvent.click(screen.getByRole("button", { name: "Cancel sign-in" }));
    expect(screen.queryByRole("status")).toBeNull();
    act(() => setFlow({ error: "We couldn't finish signing you in. Please try again." }));
    expect(screen.getByText("We couldn't finish signing you in. Please try again.")).toBeTruthy();
  });

  it.each([
    ["copies it", () => Promise.resolve(), "Link copied. Paste it into your browser's address bar."],
    ["says so when the clipboard refuses", () => Promise.reject(new Error("denied")), "Couldn't copy. Select the link above and copy it yourself."],
  ])("offers the sign-in link of a browser that did not open, whole in a field, and %s", async (_, writeText, said) => {
    freshPage();
    const written: string[] = [];
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: { writeText: (text: string) => (written.push(text), writeText()) },
    });
    render(<AccountPanel />);
    const link = "https://app.example.test/v1/auth/authorize?state=s";
    act(() => setFlow({ isLoading: true, awaitingBrowser: true, signInLink: link, error: BROWSER_OPEN_FAILED }));
    expect((screen.getByLabelText("Browser didn't open? Copy this sign-in link into your browser:") as HTMLInputElement).value).toBe(link);
    // Nothing is waited for in a browser that did not open: no turning "Waiting for your browser" beside the error.
    expect(screen.queryByRole("button", { name: "Waiting for your browser" })).toBeNull();
    expect(document.querySelector(".animate-spin")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Copy link" }));
    await screen.findByText(said);
    expect(written).toEqual([link]);
    expect(screen.getByRole("button", { name: "Cancel sign-in" })).toBeTruthy();
  });

  it("signed in: focuses the heading at the moment of sign-in, shows the profile or the access-key line", () => {
    freshPage();
    render(<AccountPanel />);
    act(() => {
      companionStore.getState().setToken("t");
      companionStore.getState().setUserProfile({ email: "writer@example.com", name: "Test Writer" });
    });
    expect(document.activeElement?.id).toBe("settings-account");
    expect(screen.getByTestId("account-name").textContent).toBe("Test Writer");
    expect(screen.getByTestId("account-email").textContent).toBe("writer@example.com");
    expect(screen.getByRole("button", { name: "Sign out" })).toBeTruthy();
    act(() => companionStore.getState().setUserProfile(null));
    expect(screen.getByText("Signed in with an access key")).toBeTruthy();
  });
});

describe("profile loading", () => {
  it.each([
    [{ email: "a@x", name: "A", display_name: "D" }, { email: "a@x", name: "A" }],
    [{ email: "a@x", name: null, display_name: "D" }, { email: "a@x", name: "D" }],
    [{ email: null }, { email: "", name: "" }],
  ])("reads %j", (body, profile) => {
    expect(profileFromAnswer(body)).toEqual(profile);
  });

  it("drops an answer that arrives after the token changed, and keeps the profile on failure", async () => {
    freshPage({}, fake.url);
    const token = fake.issueAccessToken();
    companionStore.getState().setUserProfile({ email: "old@x", name: "Old" });
    await loadProfileFor(token, () => false);
    expect(companionStore.getState().userProfile).toEqual({ email: "old@x", name: "Old" });
    await loadProfileFor("not-a-token", () => true);
    expect(companionStore.getState().userProfile).toEqual({ email: "old@x", name: "Old" });
    await loadProfileFor(token, () => true);
    expect(companionStore.getState().userProfile).toEqual({ email: "writer@example.com", name: "Test Writer" });
  });
});
