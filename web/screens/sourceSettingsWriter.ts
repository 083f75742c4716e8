// Saving a source's settings: the change goes into the store at once and then,
// one write after another, to the native registry; a failed write puts back only
// the fields it changed that nobody has changed since.
import { currentOwnerEpoch } from "../services/conventions";
import { native } from "../bridge/native";
import { companionStore, selectSourceSettings, type CompanionStoreApi, type SourceSettings } from "../state/store";

export const SAVE_FAILED = "Quillory couldn't save these settings. Try the change again.";

export interface SaveOptions {
  /** Runs just before the native write, inside the chain; a throw fails the save. */
  beforeWrite?: () => Promise<void>;
  /** Replaces the default failure report. */
  onFailure?: () => void;
}

export interface SettingsWriterHooks {
  /** The save error shown under the card: a text, or null to clear it. */
  setSaveError(text: string | null): void;
}

const FIELDS = ["projectId", "frequency", "paused", "includeNonCompile", "includeResearch", "title", "excludedUnitIds"] as const satisfies readonly (keyof SourceSettings)[];

const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

export interface SettingsWriter {
  save(next: SourceSettings, previous: SourceSettings, options?: SaveOptions): Promise<boolean>;
  /** One field replaced in the source's current settings. */
  change<K extends keyof SourceSettings>(field: K, value: SourceSettings[K], options?: SaveOptions): Promise<boolean>;
}

/** The write chain of one view of one source. */
export function createSettingsWriter(path: string, hooks: SettingsWriterHooks, store: CompanionStoreApi = companionStore): SettingsWriter {
  let counter = 0;
  let chain: Promise<unknown> = Promise.resolve();

  const save = (next: SourceSettings, previous: SourceSettings, options: SaveOptions = {}): Promise<boolean> => {
    counter += 1;
    const number = counter;
    const changed = FIELDS.filter((f) => !same(next[f], previous[f]));
    store.getState().updateSourceSettings(path, next);
    hooks.setSaveError(null);

    const write = async () => {
      await options.beforeWrite?.();
      // What the store holds now, so a burst of changes ends with the last state written.
      const { projectId, ...settings } = selectSourceSettings(store.getState(), path);
      await native.updateSourceSettings({ path, projectId, settings, transitionEpoch: currentOwnerEpoch() });
    };
    const run = chain.then(write).then(
      () => {
        if (number === counter) hooks.setSaveError(null);
        return true;
      },
      () => {
        const now = selectSourceSettings(store.getState(), path);
        const restore: Partial<SourceSettings> = {};
        for (const f of changed) if (same(now[f], next[f])) (restore as Record<string, unknown>)[f] = previous[f];
        if (Object.keys(restore).length > 0) store.getState().updateSourceSettings(path, restore);
        if (options.onFailure) options.onFailure();
        else hooks.setSaveError(SAVE_FAILED);
        return false;
      },
    );
    chain = run;
    return run;
  };

  return {
    save,
    change: (field, value, options) => {
      const current = selectSourceSettings(store.getState(), path);
      return save({ ...current, [field]: value }, current, options);
    },
  };
}
