import { describe, expect, it } from "vitest";
import type { FakeAnswer } from "../tests/fake-bridge/host";
import { freshPage, useFreshPageCleanup } from "../tests/support/accountHarness";
import { companionStore, selectSourceSettings } from "../state/store";
import { createSettingsWriter, SAVE_FAILED } from "./sourceSettingsWriter";

useFreshPageCleanup();

const PATH = "/w/Book.scriv";

function writerWith(answers: FakeAnswer[]) {
  const host = freshPage({ answers: { update_source_settings: answers } });
  const errors: (string | null)[] = [];
  const writer = createSettingsWriter(PATH, { setSaveError: (t) => errors.push(t) });
  const frequency = () => selectSourceSettings(companionStore.getState(), PATH).frequency;
  const sent = () => host.calls.filter((c) => c.cmd === "update_source_settings").map((c) => (c.args.settings as { frequency: string }).frequency);
  return { writer, errors, frequency, sent };
}

const fails = (delayMs = 0): FakeAnswer => ({ error: "no database", delayMs });
const works = (delayMs = 0): FakeAnswer => ({ value: "src-1", delayMs });

describe("settings writes", () => {
  it.each([
    // first answer, second answer, frequency left, last error shown
    ["both succeed", [works(20), works()], "idle", null],
    ["the first fails after the second was made: nothing rolls back", [fails(20), works()], "idle", null],
    ["both fail: each rolls back only what is still its own, in order", [fails(20), fails()], "manual", SAVE_FAILED],
    ["only the newest fails: it goes back to the first change", [works(20), fails()], "manual", SAVE_FAILED],
  ] as const)("two quick frequency changes, %s", async (_, answers, left, lastError) => {
    const { writer, errors, frequency, sent } = writerWith([...answers]);
    expect(frequency()).toBe("on_save");
    const first = writer.change("frequency", "manual");
    const second = writer.change("frequency", "idle");
    expect(frequency()).toBe("idle");
    await Promise.all([first, second]);
    // Each write sends the store's settings as they are when it runs, one after the other.
    expect(sent()).toEqual(["idle", "idle"]);
    expect(frequency()).toBe(left);
    expect(errors.at(-1)).toBe(lastError);
  });

  it("rolls back only the fields a failed change made, and lets onFailure replace the save error", async () => {
    const { writer, errors } = writerWith([fails()]);
    companionStore.getState().updateSourceSettings(PATH, { includeResearch: true });
    const current = selectSourceSettings(companionStore.getState(), PATH);
    let reported = 0;
    const saved = await writer.save({ ...current, paused: true, title: "Book" }, current, { onFailure: () => (reported += 1) });
    expect(saved).toBe(false);
    expect(reported).toBe(1);
    expect(errors).not.toContain(SAVE_FAILED);
    expect(selectSourceSettings(companionStore.getState(), PATH)).toMatchObject({ paused: false, title: null, includeResearch: true });
  });

  it("fails the save, writing nothing, when the step before the write throws", async () => {
    const { writer, frequency, sent } = writerWith([works()]);
    const saved = await writer.change("frequency", "idle", { beforeWrite: () => Promise.reject(new Error("watcher")) });
    expect([saved, frequency(), sent()]).toEqual([false, "on_save", []]);
  });
});
