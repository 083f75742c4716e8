// The page's handle on one registered manuscript: the four native operations that
// concern it as plain calls, and after a parse the same units the native sync
// derives, so the sync can push each unit's text and check what it pushed.
import { useEffect } from "react";
import { native, type SourceKind, type SourceScope, type SyncOutcome, type SyncPlanList } from "../../bridge/native";
import { SYNC_PLAN_GONE } from "../../bridge/nativeFailures";
import { fnv1aHex, trimWhiteSpace } from "../../state/ids";
import {
  defaultSourceScope,
  fdxContentByUnit,
  fdxUnits,
  scopedBinder,
  type PartialScope,
  type SourceUnit,
} from "../../state/scope";
import {
  companionStore,
  platformForPath,
  selectFocusedPath,
  selectSource,
  selectSourceSettings,
  selectSyncState,
  useCompanion,
  useCompanionRecord,
  type SourceParse,
} from "../../state/store";

/** One parse of a source: its listed units, every unit's text, the whole manuscript and its stated title. */
export type ParsedSource = SourceParse;

/** Null for an absent text or one that is blank after trimming. */
export function trimmedOrNull(text: string | null | undefined): string | null {
  const trimmed = trimWhiteSpace(text ?? "");
  return trimmed === "" ? null : trimmed;
}

export interface SyncRequestOptions {
  apiUrl: string;
  transitionEpoch?: number;
  destinationProjectId?: string | null;
}

export interface UnitMappingOptions {
  externalId: string;
  documentId: string;
  /** A version written in decimal, or "pending" before the unit's first push. */
  version: string;
  transitionEpoch?: number;
  destinationProjectId?: string | null;
}

/**
 * The most changed units (and accepted hashes) one answer of the native sync
 * carries: a manuscript of a hundred thousand documents comes in pages of
 * this size, not as one answer of tens of megabytes through the bridge.
 */
export const SYNC_PAGE_SIZE = 2000;

/** The plan with the pages its first answer names read in, in order; a plan in one answer as it is. */
export async function readWholePlan(projectPath: string, first: SyncOutcome): Promise<SyncOutcome> {
  const { paging, ...plan } = first;
  if (!paging) return first;
  const page = <L extends SyncPlanList>(part: L, offset: number) =>
    native.syncPlanPage({ projectPath, token: paging.token, part, offset, limit: SYNC_PAGE_SIZE });
  // A page that ends the list early is a plan no longer whole: never pushed as if it were.
  const changed = [...plan.changed_units];
  while (changed.length < paging.changed_units) {
    const more = await page("changed_units", changed.length);
    if (more.length === 0) throw new Error(SYNC_PLAN_GONE);
    changed.push(...more);
  }
  const accepted = { ...plan.accepted_unit_hashes };
  for (let read = Object.keys(accepted).length; read < paging.accepted_unit_hashes; ) {
    const more = await page("accepted_unit_hashes", read);
    const count = Object.keys(more).length;
    if (count === 0) throw new Error(SYNC_PLAN_GONE);
    Object.assign(accepted, more);
    read += count;
  }
  return { ...plan, changed_units: changed, accepted_unit_hashes: accepted };
}

/** A value object: built per source and scope, holding no cache; every parse asks the native side again. */
export class SourceAdapter {
  readonly sourceScope: SourceScope;
  readonly excludedUnitIds: ReadonlySet<string>;

  constructor(
    readonly platform: SourceKind,
    readonly projectPath: string,
    scope: PartialScope | null = null,
  ) {
    const given = scope ?? defaultSourceScope;
    this.sourceScope = {
      includeResearch: given.includeResearch === true,
      includeNonCompile: given.includeNonCompile === true,
      excludedUnitIds: [...(given.excludedUnitIds ?? [])],
    };
    this.excludedUnitIds = new Set(this.sourceScope.excludedUnitIds);
  }

  /** `sync_to_quillory`: the units that changed since the last accepted upload, the whole plan however many answers it took. */
  async syncChangedUnits(options: SyncRequestOptions): Promise<SyncOutcome> {
    const first = await native.syncToQuillory({
      projectPath: this.projectPath,
      apiUrl: options.apiUrl,
      sourceScope: this.sourceScope,
      destinationProjectId: options.destinationProjectId ?? null,
      transitionEpoch: options.transitionEpoch ?? 0,
      pageSize: SYNC_PAGE_SIZE,
    });
    return readWholePlan(this.projectPath, first);
  }

  /** True when stored; false when the native store declined (the source is bound to another project). */
  recordUnitMapping(options: UnitMappingOptions): Promise<boolean> {
    return native.recordUnitMapping({
      projectPath: this.projectPath,
      externalId: options.externalId,
      documentId: options.documentId,
      version: options.version,
      destinationProjectId: options.destinationProjectId ?? null,
      transitionEpoch: options.transitionEpoch ?? 0,
    });
  }

  /** The number of cached validations marked stale. */
  markCanonVersionChanged(canonVersion: string | number, transitionEpoch = 0): Promise<number> {
    return native.markCanonVersionChanged({ canonVersion, transitionEpoch });
  }

  async getParsedProject(): Promise<ParsedSource> {
    switch (this.platform) {
      case "final_draft":
        return this.getParsedScreenplay();
      case "scrivener":
        return this.getParsedBundle();
    }
  }

  private async getParsedScreenplay(): Promise<ParsedSource> {
    const doc = await native.parseFdxFile(this.projectPath);
    const unitContents = fdxContentByUnit(doc, this.excludedUnitIds);
    return {
      sourceUnits: fdxUnits(doc, this.excludedUnitIds),
      unitContents,
      content: [...unitContents.values()].join("\n"),
      statedTitle: trimmedOrNull(doc.title),
    };
  }

  private async getParsedBundle(): Promise<ParsedSource> {
    const project = await native.parseScrivenerProject(this.projectPath);
    const binder = scopedBinder(project.documents ?? [], this.sourceScope, this.excludedUnitIds);
    return {
      sourceUnits: binder.units,
      unitContents: binder.contentByUnit,
      content: binder.contents.join("\n\n"),
      statedTitle: trimmedOrNull(project.title),
    };
  }
}

const NO_IDS: string[] = [];

/** The scope fields of a source's settings, as a record compared member by member. */
export function useSourceScope(path: string | null): SourceScope {
  return useCompanionRecord((s) => {
    const settings = path === null ? null : selectSourceSettings(s, path);
    // Defaults build a new empty list on every read; one shared list keeps the record stable.
    const excluded = settings?.excludedUnitIds ?? NO_IDS;
    return {
      includeResearch: settings?.includeResearch === true,
      includeNonCompile: settings?.includeNonCompile === true,
      excludedUnitIds: excluded.length > 0 ? excluded : NO_IDS,
    };
  });
}

/** A key that changes exactly when the scope's value does. */
export function scopeKey(scope: SourceScope): string {
  return JSON.stringify([scope.includeResearch, scope.includeNonCompile, scope.excludedUnitIds]);
}

export interface FocusedSourceUnits {
  units: SourceUnit[];
  loaded: boolean;
}

const NO_UNITS: SourceUnit[] = [];

const sameList = <T>(a: readonly T[] | undefined, b: readonly T[] | undefined, same: (x: T, y: T) => boolean) =>
  a === b || (a !== undefined && b !== undefined && a.length === b.length && a.every((x, i) => same(x, b[i])));

/** Whether two parses of a source gave the same units, field by field. */
export function sameUnits(a: readonly SourceUnit[], b: readonly SourceUnit[]): boolean {
  return sameList(
    a,
    b,
    (x, y) =>
      x.id === y.id &&
      x.title === y.title &&
      x.content === y.content &&
      (x.sceneNumber ?? null) === (y.sceneNumber ?? null) &&
      sameList(x.binderPath, y.binderPath, (p, q) => p === q) &&
      sameList(x.paragraphs, y.paragraphs, (p, q) => p.role === q.role && p.text === q.text),
  );
}

const EMPTY_PARSE: SourceParse = { sourceUnits: NO_UNITS, unitContents: new Map(), content: "", statedTitle: null };

/** The source's last parse, when it was taken at this save revision under this scope (by its key) and did not fail. */
export function parseTakenAt(path: string, revision: number, scope: string): SourceParse | null {
  const kept = selectSource(companionStore.getState(), path).lastParse;
  return kept !== undefined && !kept.failed && kept.revision === revision && kept.scope === scope ? kept.parse : null;
}

// The fingerprints of a parse's unit texts, by unit id, taken once per parse.
const fingerprints = new WeakMap<ReadonlyMap<string, string>, ReadonlyMap<string, string>>();
// The last parse's fingerprints by text: a save changes a unit or two, and looking a
// text up costs the engine far less than hashing it byte by byte in script.
let lastByText = new Map<string, string>();

/** The fingerprint (`fnv1aHex`) of each unit text of a parse, by unit id. */
export function unitFingerprints(unitContents: ReadonlyMap<string, string>): ReadonlyMap<string, string> {
  let known = fingerprints.get(unitContents);
  if (known === undefined) {
    const byText = new Map<string, string>();
    known = new Map(
      [...unitContents].map(([id, text]) => {
        const hash = byText.get(text) ?? lastByText.get(text) ?? fnv1aHex(text);
        byText.set(text, hash);
        return [id, hash];
      }),
    );
    lastByText = byText;
    fingerprints.set(unitContents, known);
  }
  return known;
}

/**
 * Keeps a parse as the source's last. Units equal to those kept keep the kept
 * list, so a save or a sync that changed no unit re-renders none of the
 * screens that list them. Its texts are fingerprinted here, when the save is
 * parsed, so that its sync, seconds later, compares them with what the
 * service accepted without reading the whole manuscript again.
 */
export function keepParse(path: string, revision: number, scope: string, parsed: SourceParse | null): void {
  const shown = selectSource(companionStore.getState(), path).lastParse?.parse.sourceUnits;
  const parse = parsed ?? EMPTY_PARSE;
  const sourceUnits = shown !== undefined && sameUnits(shown, parse.sourceUnits) ? shown : parse.sourceUnits;
  companionStore.getState().setLastParse(path, { revision, scope, parse: { ...parse, sourceUnits }, ...(parsed ? {} : { failed: true }) });
  unitFingerprints(parse.unitContents);
}

/**
 * Takes the focused source's parse again when the path, the scope or the save
 * revision moves on. A sync of the same revision starts from this parse (and
 * keeps its own when it needs a fresh one), so a save is parsed once for the
 * list, the sync and the check together. It follows only whether the kept
 * parse is current, so the parse landing draws again nothing but its caller.
 */
export function useFocusedSourceParse(): void {
  const path = useCompanion(selectFocusedPath);
  const scope = useSourceScope(path);
  const revision = useCompanion((s) => (path === null ? 0 : selectSyncState(s, path).observedSaveRevision));
  const key = scopeKey(scope);
  const current = useCompanion((s) => {
    const kept = path === null ? undefined : selectSource(s, path).lastParse;
    return kept !== undefined && kept.revision === revision && kept.scope === key;
  });

  useEffect(() => {
    if (path === null || current) return;
    let live = true;
    const keep = (parsed: SourceParse | null) => {
      if (live) keepParse(path, revision, key, parsed);
    };
    new SourceAdapter(platformForPath(path), path, scope).getParsedProject().then(keep, () => keep(null));
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the scope is followed through its key: a new record of equal value loads nothing
  }, [path, key, revision, current]);
}

/** The focused source's unit list as last parsed; not loaded before its first parse. It starts no parse. */
export function useFocusedUnits(): FocusedSourceUnits {
  const units = useCompanion((s) => {
    const path = selectFocusedPath(s);
    return path === null ? undefined : selectSource(s, path).lastParse?.parse.sourceUnits;
  });
  return units !== undefined ? { units, loaded: true } : { units: NO_UNITS, loaded: false };
}

/** The focused source's unit list, parsed again as `useFocusedSourceParse` tells. */
export function useFocusedSourceUnits(): FocusedSourceUnits {
  useFocusedSourceParse();
  return useFocusedUnits();
}
