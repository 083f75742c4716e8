// The page's handle on one registered manuscript: the four native operations that
// concern it as plain calls, and after a parse the same units the native sync
// derives, so the sync can push each unit's text and check what it pushed.
import { useEffect, useState } from "react";
import { native, type SourceKind, type SourceScope, type SyncOutcome } from "../../bridge/native";
import { trimWhiteSpace } from "../../state/ids";
import {
  defaultSourceScope,
  fdxContentByUnit,
  fdxUnits,
  scopedContentByUnit,
  scopedContents,
  scopedUnits,
  type PartialScope,
  type SourceUnit,
} from "../../state/scope";
import {
  platformForPath,
  selectFocusedPath,
  selectSource,
  selectSourceSettings,
  useCompanion,
  useCompanionRecord,
} from "../../state/store";

export interface ParsedSource {
  /** Units with a non-blank title, in document order. */
  sourceUnits: SourceUnit[];
  /** Every unit's plain text by external id, in document order: what the sync pushes and verifies. */
  unitContents: Map<string, string>;
  /** The whole manuscript as one text. */
  content: string;
  /** The title the parsed file states, trimmed; null when absent or blank. */
  statedTitle: string | null;
}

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

  /** `sync_to_quillory`: the units that changed since the last accepted upload. */
  syncChangedUnits(options: SyncRequestOptions): Promise<SyncOutcome> {
    return native.syncToQuillory({
      projectPath: this.projectPath,
      apiUrl: options.apiUrl,
      sourceScope: this.sourceScope,
      destinationProjectId: options.destinationProjectId ?? null,
      transitionEpoch: options.transitionEpoch ?? 0,
    });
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
    const documents = project.documents ?? [];
    return {
      sourceUnits: scopedUnits(documents, this.sourceScope, this.excludedUnitIds),
      unitContents: scopedContentByUnit(documents, this.sourceScope, this.excludedUnitIds),
      content: scopedContents(documents, this.sourceScope, this.excludedUnitIds).join("\n\n"),
      statedTitle: trimmedOrNull(project.title),
    };
  }

  async getSourceUnits(): Promise<SourceUnit[]> {
    return (await this.getParsedProject()).sourceUnits;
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

/** The focused source's unit list, parsed again whenever its path, scope, save revision or last sync changes. */
export function useFocusedSourceUnits(): FocusedSourceUnits {
  const path = useCompanion(selectFocusedPath);
  const scope = useSourceScope(path);
  const revision = useCompanion((s) => (path === null ? null : (selectSource(s, path).sync?.observedSaveRevision ?? null)));
  const lastSyncedAt = useCompanion((s) => (path === null ? null : (selectSource(s, path).sync?.lastSyncedAt ?? null)));
  const [kept, setKept] = useState<{ path: string; units: SourceUnit[] } | null>(null);
  const key = scopeKey(scope);

  useEffect(() => {
    if (path === null) return;
    let current = true;
    // A parse that found what is shown keeps the shown record: a save or a sync that
    // changed no unit re-renders none of the screens that list the units.
    const keep = (units: SourceUnit[]) => current && setKept((shown) => (shown !== null && shown.path === path && sameUnits(shown.units, units) ? shown : { path, units }));
    new SourceAdapter(platformForPath(path), path, scope).getSourceUnits().then(keep, () => keep(NO_UNITS));
    return () => {
      current = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the scope is followed through its key: a new record of equal value loads nothing
  }, [path, key, revision, lastSyncedAt]);

  return kept !== null && kept.path === path ? { units: kept.units, loaded: true } : { units: NO_UNITS, loaded: false };
}
