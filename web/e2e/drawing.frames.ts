// Frames from a check's answer to a still screen, in Debian's chromium against
// the fake host bridge and the fake service, with the real dashboard, its
// styles and its timers. A measurement, not a test: it prints its figures.
//   cd web && SAVES=8 npx vitest run --config e2e/frames.vitest.config.ts
// Per save: the frames from the answer (the first frame drawn without the
// check's "Checking saved file…" button) in which the page changed (a DOM
// mutation, or a running animation or transition), the time from the answer
// to the last of them, the frames that changed while the save waited for its
// check (from 100 ms after the save's notice to 400 ms before the answer), and
// how late after its 2 s delay the check's first frame was drawn (to the
// frame). Frames are the page's requestAnimationFrame callbacks. DETAIL=1 also
// prints each changed frame and every node the page adds.
import { it } from "vitest";
import type { FakeHostOptions } from "../tests/fake-bridge/host";
import { onSaveSource, usePageRig } from "./pageRig";

const rig = usePageRig("shell");
const SAVES = Number(process.env.SAVES ?? 8);
// An "on save" source's delay from a save's detection to its automatic check.
const CHECK_DELAY_MS = 2_000;
const NOVEL = "/home/writer/The Long Road.scriv";
const manuscripts: FakeHostOptions["manuscripts"] = {
  [NOVEL]: { kind: "scrivener", project: { title: "The Long Road", documents: [{ uuid: "u1", title: "Chapter 1", content: "Mara kept her green eyes on the river." }] } },
};
const source = onSaveSource(NOVEL);

interface Frame {
  t: number;
  mutated: boolean;
  animating: string[];
}

declare global {
  interface Window {
    __frames?: Frame[];
    __answers?: number[];
    __starts?: number[];
  }
}

function instrument() {
  const frames: Frame[] = [];
  const answers: number[] = [];
  const starts: number[] = [];
  let mutated = false;
  new MutationObserver((records) => {
    if (localStorage.getItem("detail")) {
      for (const r of records) {
        const added = Array.from(r.addedNodes, (n) => (n instanceof Element ? n.outerHTML.slice(0, 200) : n.textContent));
        if (added.length > 0) console.log(performance.now().toFixed(0), added.join(" + "));
      }
    }
    mutated = true;
  }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  let checking = false;
  const tick = (t: number) => {
    const animating = document
      .getAnimations()
      .filter((a) => a.playState === "running")
      .map((a) => {
        const target = (a.effect as KeyframeEffect | null)?.target as Element | null;
        const what = a instanceof CSSAnimation ? a.animationName : a instanceof CSSTransition ? a.transitionProperty : "script";
        return `${what} on ${target?.tagName.toLowerCase()}.${(target?.getAttribute("class") ?? "").split(" ").slice(0, 3).join(".")}`;
      });
    const now = Array.from(document.querySelectorAll("button")).some((b) => b.textContent?.includes("Checking saved file"));
    // The answer's frame: the first one drawn without the check's spinner.
    if (checking && !now) answers.push(t);
    if (!checking && now) starts.push(t);
    checking = now;
    frames.push({ t, mutated, animating });
    mutated = false;
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  window.__frames = frames;
  window.__answers = answers;
  window.__starts = starts;
}

const quantiles = (values: number[]) => {
  const s = [...values].sort((a, b) => a - b);
  const at = (q: number) => s[Math.min(s.length - 1, Math.round(q * (s.length - 1)))];
  return `min ${at(0).toFixed(0)} median ${at(0.5).toFixed(0)} max ${at(1).toFixed(0)}`;
};

it("draws each check's answer", async () => {
  const { refreshToken } = rig.fake.issueTokens();
  const storage = { "quillory-companion-storage": JSON.stringify({ state: { indexedSourceIds: ["src-1"], focusedSourceId: "src-1" }, version: 0 }) };
  const { page } = await rig.open({ credential: refreshToken, watchedSources: [source], manuscripts }, { width: 560, height: 760, storage });
  await page.getByRole("button", { name: "Check saved file again" }).waitFor({ timeout: 30_000 });
  if (process.env.DETAIL) {
    page.on("console", (m) => console.log("page:", m.text()));
    await page.evaluate(() => localStorage.setItem("detail", "1"));
  }
  await page.evaluate(instrument);
  const frameCounts: number[] = [];
  const drawMs: number[] = [];
  const waitingFrames: number[] = [];
  const late: number[] = [];
  const causes = new Map<string, number>();
  for (let save = 0; save < SAVES; save++) {
    await page.waitForTimeout(1000);
    const before = await page.evaluate(() => ({ frames: window.__frames!.length, answers: window.__answers!.length, now: performance.now() }));
    const epoch = await page.evaluate(() => window.__fakeHost!.state.epoch);
    const savedAt = await page.evaluate(([path, e, n]) => {
      const at = performance.now();
      window.__fakeHost!.emit("scrivener:changes-detected", { bundle_path: path, content_hash: `save-${n}`, transition_epoch: e });
      return at;
    }, [NOVEL, epoch, save] as const);
    // The 2 s delay, the check, then a second with nothing to do.
    await page.waitForFunction((n) => window.__answers!.length > n, before.answers, { timeout: 30_000, polling: 100 });
    await page.waitForTimeout(1500);
    const { frames, answer, start } = await page.evaluate(
      (b) => ({ frames: window.__frames!.slice(b.frames), answer: window.__answers!.at(-1)!, start: window.__starts!.at(-1)! }),
      before,
    );
    late.push(start - savedAt - CHECK_DELAY_MS);
    const changed = (f: Frame) => f.mutated || f.animating.length > 0;
    const after = frames.filter((f) => f.t >= answer);
    const lastChange = after.map(changed).lastIndexOf(true);
    if (process.env.DETAIL) console.log(save, after.filter(changed).map((f) => `${(f.t - answer).toFixed(0)} ${f.mutated ? "dom" : ""} ${f.animating.join(",")}`));
    frameCounts.push(after.filter(changed).length);
    drawMs.push(lastChange < 0 ? 0 : after[lastChange].t - answer);
    // While waiting: from the first frame after the save's notice to the check's first request.
    const waiting = frames.filter((f) => f.t > before.now + 100 && f.t < answer - 400);
    waitingFrames.push(waiting.filter(changed).length);
    for (const f of after.concat(waiting)) for (const a of f.animating) causes.set(a, (causes.get(a) ?? 0) + 1);
  }
  console.log(`${SAVES} saves`);
  console.log(`frames changed after the answer: ${quantiles(frameCounts)}  (${frameCounts.join(" ")})`);
  console.log(`answer to still screen, ms:     ${quantiles(drawMs)}  (${drawMs.map((m) => m.toFixed(0)).join(" ")})`);
  console.log(`check drawn late by, ms:        ${quantiles(late)}  (${late.map((m) => m.toFixed(0)).join(" ")})`);
  console.log(`frames changed while waiting:   ${quantiles(waitingFrames)}  (${waitingFrames.join(" ")})`);
  console.log("running animations, frames:", Object.fromEntries(causes));
});
