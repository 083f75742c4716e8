// What the page does for one settled save, in Debian's chromium against the
// fake host bridge and the fake service, with the real dashboard and its
// timers: a sampled CPU profile of the page's script over SAVES saves (after
// two saves to warm up), the engine's own task, script, style and layout
// times, the page's commits and the components each rendered (counted by
// e2e/preactCommits.ts, which only this build carries), the native
// commands and the service requests. A measurement, not a test: it prints its
// figures.
//   cd web && SAVES=10 npx vitest run --config e2e/profile.vitest.config.ts
// TOP=40 prints more functions; the build is unminified (e2e/profile.vite.config.ts).
import { it } from "vitest";
import type { FakeHostOptions } from "../tests/fake-bridge/host";
import { onSaveSource, usePageRig } from "./pageRig";

const rig = usePageRig("save-profile", {}, "e2e/profile.vite.config.ts");
const SAVES = Number(process.env.SAVES ?? 10);
const TOP = Number(process.env.TOP ?? 30);
const NOVEL = "/home/writer/The Long Road.scriv";
const chapters = Array.from({ length: 24 }, (_, i) => ({
  uuid: `u${i + 1}`,
  title: `Chapter ${i + 1}`,
  content: `Mara kept her green eyes on the river. Chapter ${i + 1} goes on. `.repeat(40),
}));
const manuscripts: FakeHostOptions["manuscripts"] = {
  [NOVEL]: { kind: "scrivener", project: { title: "The Long Road", documents: chapters } },
};
const source = onSaveSource(NOVEL);

interface ProfileNode {
  id: number;
  callFrame: { functionName: string; url: string; lineNumber: number };
  children?: number[];
}
interface Profile {
  nodes: ProfileNode[];
  samples: number[];
  timeDeltas: number[];
}

declare global {
  interface Window {
    __commits?: { count: number; rendered: Record<string, number>; origins: Record<string, number> };
    __storeChanges?: number;
    __storeChangeFrom?: string[];
  }
}

// The store saves its record after every call of an action, reading the stored text first: each read is one call.
function storeChanges() {
  window.__storeChanges = 0;
  const read = Storage.prototype.getItem;
  Storage.prototype.getItem = function (this: Storage, key: string) {
    if (key === "quillory-companion-storage") {
      window.__storeChanges! += 1;
      // Who changed it: the first frames below the store's own.
      const frames = (new Error().stack ?? "").split("\n").map((l) => l.trim().replace(/^at /, "").replace(/ \(.*\)$/, ""));
      const from = frames.filter((f) => !/^(Storage|setItem|getItem|Object\.setItem|setState|set|api\.setState|patch|Error)\b/.test(f)).slice(1, 4).join(" < ");
      (window.__storeChangeFrom ??= []).push(from);
    }
    return read.call(this, key);
  };
}

const ms = (us: number) => (us / 1000).toFixed(1);

it("profiles a settled save", async () => {
  const { refreshToken } = rig.fake.issueTokens();
  const storage = { "quillory-companion-storage": JSON.stringify({ state: { indexedSourceIds: ["src-1"], focusedSourceId: "src-1" }, version: 0 }) };
  const { page } = await rig.open({ credential: refreshToken, watchedSources: [source], manuscripts }, { width: 900, height: 900, storage, path: "index.html" });
  await page.addInitScript(storeChanges);
  await page.reload({ waitUntil: "load" });
  await page
    .getByRole("button", { name: "Check saved file again" })
    .waitFor({ timeout: 30_000 })
    .catch(async (error: unknown) => {
      // What the page shows instead tells a slow start from a page that went elsewhere.
      console.log(`the dashboard's check never showed; the page reads:\n${await page.locator("body").innerText()}`);
      throw error;
    });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  await cdp.send("Profiler.enable");
  await cdp.send("Profiler.setSamplingInterval", { interval: 200 });

  let checks = 0;
  const save = async (n: number) => {
    const epoch = await page.evaluate(() => window.__fakeHost!.state.epoch);
    const asked = () => rig.fake.log().filter((e) => /validate/.test(e.route ?? e.path)).length;
    const before = asked();
    // One chapter saved with a sentence more, as a writer's save is.
    await page.evaluate(
      ([path, e, i]) => {
        const found = window.__fakeHost!.state.manuscripts[path];
        if (found.kind === "scrivener") found.project.documents![2].content += ` Save number ${i}.`;
        window.__fakeHost!.emit("scrivener:changes-detected", { bundle_path: path, content_hash: `save-${i}`, transition_epoch: e });
      },
      [NOVEL, epoch, n] as const,
    );
    const until = Date.now() + 30_000;
    while (asked() <= before && Date.now() < until) await new Promise((r) => setTimeout(r, 100));
    checks += asked() > before ? 1 : 0;
    // What the answer starts (drawing, refetches) settles within a few seconds.
    await page.waitForTimeout(4000);
  };
  for (let n = 0; n < 2; n++) await save(n);

  const metric = async () => Object.fromEntries(((await cdp.send("Performance.getMetrics")) as { metrics: { name: string; value: number }[] }).metrics.map((m) => [m.name, m.value]));
  const m0 = await metric();
  const commits0 = await page.evaluate(() => JSON.parse(JSON.stringify(window.__commits)) as NonNullable<Window["__commits"]>);
  const calls0 = await page.evaluate(() => window.__fakeHost!.calls.length);
  const changes0 = await page.evaluate(() => window.__storeChanges!);
  const from0 = await page.evaluate(() => window.__storeChangeFrom!.length);
  rig.fake.clearLog();
  checks = 0;
  await cdp.send("Profiler.start");
  for (let n = 2; n < 2 + SAVES; n++) await save(n);
  const { profile } = (await cdp.send("Profiler.stop")) as { profile: Profile };
  const m1 = await metric();
  const commits1 = await page.evaluate(() => window.__commits!);
  const changes1 = await page.evaluate(() => window.__storeChanges!);
  const changedFrom = await page.evaluate((from) => window.__storeChangeFrom!.slice(from), from0);
  const calls = await page.evaluate((from) => window.__fakeHost!.calls.slice(from).map((c) => c.cmd), calls0);
  const requests = rig.fake.log().map((e) => {
    const event = (e.body as { event?: unknown } | undefined)?.event;
    return `${e.route ?? e.path}${typeof event === "string" ? ` ${event}` : ""}`;
  });

  // Self time per function, and total (inclusive) time per function.
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const parent = new Map<number, number>();
  for (const n of profile.nodes) for (const c of n.children ?? []) parent.set(c, n.id);
  const key = (n: ProfileNode) => {
    const file = n.callFrame.url.split("/").pop() ?? "";
    return `${n.callFrame.functionName || "(anonymous)"} ${file}:${n.callFrame.lineNumber + 1}`;
  };
  const self = new Map<string, number>();
  const total = new Map<string, number>();
  let busy = 0;
  profile.samples.forEach((id, i) => {
    const dt = profile.timeDeltas[i + 1] ?? 0;
    const node = byId.get(id)!;
    const k = key(node);
    self.set(k, (self.get(k) ?? 0) + dt);
    if (node.callFrame.functionName !== "(idle)") busy += dt;
    const seen = new Set<string>();
    for (let at: number | undefined = id; at !== undefined; at = parent.get(at)) {
      const kk = key(byId.get(at)!);
      if (seen.has(kk)) continue;
      seen.add(kk);
      total.set(kk, (total.get(kk) ?? 0) + dt);
    }
  });
  const per = (us: number) => ms(us / SAVES);
  const top = (m: Map<string, number>) =>
    [...m.entries()]
      .filter(([k]) => !k.startsWith("(idle)") && !k.startsWith("(root)") && !k.startsWith("(program)"))
      .sort((a, b) => b[1] - a[1])
      .slice(0, TOP)
      .map(([k, v]) => `  ${per(v).padStart(7)} ms  ${k}`)
      .join("\n");
  const count = (list: string[]) =>
    Object.entries(list.reduce<Record<string, number>>((acc, x) => ({ ...acc, [x]: (acc[x] ?? 0) + 1 }), {}))
      .sort((a, b) => b[1] - a[1])
      .map(([k, v]) => `  ${(v / SAVES).toFixed(1).padStart(6)}  ${k}`)
      .join("\n");
  const d = (name: string) => ((m1[name] - m0[name]) * 1000) / SAVES;
  const since = (now: Record<string, number>, then: Record<string, number>) =>
    Object.entries(now)
      .map(([k, v]) => [k, v - (then[k] ?? 0)] as const)
      .filter(([, v]) => v > 0)
      .sort((a, b) => b[1] - a[1])
      .slice(0, TOP)
      .map(([k, v]) => `  ${(v / SAVES).toFixed(1).padStart(6)}  ${k}`)
      .join("\n");
  const rendered = since(commits1.rendered, commits0.rendered);
  const origins = since(commits1.origins, commits0.origins);

  console.log(`${SAVES} saves, ${checks} checks asked`);
  console.log(`per save: task ${d("TaskDuration").toFixed(1)} ms, script ${d("ScriptDuration").toFixed(1)} ms, style ${d("RecalcStyleDuration").toFixed(1)} ms, layout ${d("LayoutDuration").toFixed(1)} ms; profile busy ${per(busy)} ms`);
  console.log(`per save: ${((commits1.count - commits0.count) / SAVES).toFixed(1)} commits, ${((changes1 - changes0) / SAVES).toFixed(1)} calls of the store's actions`);
  console.log(`self time per save:\n${top(self)}`);
  console.log(`total time per save:\n${top(total)}`);
  console.log(`components rendered per save:\n${rendered}`);
  console.log(`components rendered with unchanged props (from their own state, a store or a context) per save:\n${origins}`);
  console.log(`calls of the store's actions per save (those that change nothing included), by caller:\n${count(changedFrom)}`);
  console.log(`native commands per save:\n${count(calls)}`);
  console.log(`service requests per save:\n${count(requests)}`);
});
