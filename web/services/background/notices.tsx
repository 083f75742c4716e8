// Desktop notices for new findings. A source's first confirmed results only
// become the baseline; later findings that nobody has seen or classified are
// counted into one notice. The seen list is kept on the native side.
import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef } from "react";
import { native } from "../../bridge/native";
import { oncePerTask } from "../../bridge/subscriptions";
import { NOTIFICATIONS, readNativeSetting, useNativeSetting } from "../nativeSettings";
import { classificationKey, dedupeFindingsById, findingsFromResult, type Finding } from "../../state/findings";
import { confirmedResults } from "../../state/status";
import { companionStore, type CompanionData } from "../../state/store";

/**
 * The mark of a source whose findings are known. Keyed afresh since findings are known by what they
 * are rather than where they stand, so the findings of a source marked before are taken in silently
 * once, not told as new.
 */
export function sourceNoticeMarker(path: string): string {
  return `\u0000source-findings:${path}`;
}

export function findingNoticeKey(path: string, findingId: string): string {
  return `${path}\u0000${findingId}`;
}

/**
 * What a finding is, apart from where it stands: its positions move with every edit above it,
 * so a finding keyed by them would be told again as new after each such save.
 */
function noticeIdentity(finding: Finding): string {
  return [finding.sourceUnit ?? "", finding.canonContext.ruleId, finding.severity, finding.excerpt ?? ""].join("|");
}

/**
 * Per confirmed source, the notice keys of its unclassified errors and warnings: each finding's
 * identity and its occurrence among the findings of that identity, so a second such passage counts.
 */
export function noticeCandidateKeys(state: CompanionData): Array<{ path: string; keys: string[] }> | null {
  const confirmed = confirmedResults(state);
  if (!confirmed) return null;
  const classified = new Set(state.classifiedKeys);
  return confirmed.map(({ path, results }) => {
    const occurrences = new Map<string, number>();
    const keys: string[] = [];
    for (const finding of dedupeFindingsById(findingsFromResult(results))) {
      if (finding.severity === "info" || classified.has(classificationKey(finding))) continue;
      const identity = noticeIdentity(finding);
      const n = (occurrences.get(identity) ?? 0) + 1;
      occurrences.set(identity, n);
      keys.push(findingNoticeKey(path, `${identity}#${n}`));
    }
    return { path, keys };
  });
}

const SEEN_ANSWERS: readonly unknown[] = ["sent", "seen", "dropped"];

/** One pass: the baseline is marked seen silently, fresh keys are counted into one notice. */
export async function publishFindingNotices(state: CompanionData = companionStore.getState()): Promise<void> {
  if (!state.token) return;
  const sources = noticeCandidateKeys(state);
  if (!sources) return;
  const unseen = new Set(await native.noticeUnseen(sources.flatMap(({ path, keys }) => [sourceNoticeMarker(path), ...keys])));
  const baseline: string[] = [];
  const fresh: string[] = [];
  for (const { path, keys } of sources) {
    const marker = sourceNoticeMarker(path);
    if (unseen.has(marker)) baseline.push(marker, ...keys);
    else fresh.push(...keys.filter((k) => unseen.has(k)));
  }
  if (baseline.length > 0) await native.noticeMarkSeen(baseline);
  if (fresh.length === 0) return;
  const answer = await native.notifyNewFindings(fresh.length);
  if (SEEN_ANSWERS.includes(answer)) await native.noticeMarkSeen(fresh);
}

/** Runs at most one pass at a time; triggers during a pass collapse into one more pass. */
export class FindingNoticeRunner {
  private running = false;
  private again = false;

  /** `switchedOn` is asked at each pass, so a switch turned off during one ends the run. */
  constructor(
    private readonly switchedOn: () => boolean,
    private readonly pass: () => Promise<void> = () => publishFindingNotices(),
  ) {}

  async run(): Promise<void> {
    if (!this.switchedOn()) return;
    if (this.running) {
      this.again = true;
      return;
    }
    this.running = true;
    try {
      do {
        this.again = false;
        await this.pass();
      } while (this.again && this.switchedOn());
    } catch {
      // a refused native call ends the run; the next change runs it again
    } finally {
      this.running = false;
    }
  }
}

export function FindingNoticeService(): null {
  const queries = useQueryClient();
  const switchedOn = useNativeSetting(NOTIFICATIONS).value === "on";
  const runner = useRef<FindingNoticeRunner | null>(null);
  useEffect(() => {
    let live = true;
    const current = new FindingNoticeRunner(() => live && readNativeSetting(queries, NOTIFICATIONS) === "on");
    runner.current = current;
    const trigger = oncePerTask(() => void current.run());
    const unsubscribe = companionStore.subscribe(() => trigger.request());
    return () => {
      live = false;
      runner.current = null;
      unsubscribe();
      trigger.cancel();
    };
  }, [queries]);
  // Turned on (or first known to be on): a pass at once, as after a store change.
  useEffect(() => {
    if (switchedOn) void runner.current?.run();
  }, [switchedOn]);
  return null;
}
