// The card that offers a source checked only on request automatic checks after
// each save or after a pause in saving.
import { useEffect, useState } from "react";
import { currentOwnerEpoch } from "../services/conventions";
import { native, type Frequency } from "../bridge/native";
import { captureSourceEvent } from "../services/sources/analytics";
import { autoCheckDelayMs } from "../services/validation/runner";
import {
  companionStore,
  isValidationOfferDismissed,
  platformForPath,
  selectConnectionStatus,
  selectSourceSettings,
  useCompanion,
} from "../state/store";
import { Button } from "../ui";

export const OFFER_SAVE_FAILED = "Quillory couldn't save this setting. Try again.";

const seconds = (frequency: Frequency) => Math.round((autoCheckDelayMs(frequency) ?? 0) / 1000);

export function ValidationOffer({ path }: { path: string }) {
  const visible = useCompanion(
    (s) =>
      s.indexedPaths.includes(path) &&
      selectConnectionStatus(s, path) === "connected" &&
      selectSourceSettings(s, path).frequency === "manual" &&
      !isValidationOfferDismissed(s, path),
  );
  const [error, setError] = useState<string | null>(null);
  const platform = platformForPath(path);

  useEffect(() => {
    if (visible) captureSourceEvent("companion.validation_offer_shown", { path, platform });
  }, [visible, path, platform]);

  if (!visible) return null;

  const choose = async (frequency: Frequency) => {
    setError(null);
    const store = companionStore.getState();
    const previous = selectSourceSettings(store, path).frequency;
    store.updateSourceSettings(path, { frequency });
    const { projectId, ...settings } = selectSourceSettings(companionStore.getState(), path);
    try {
      await native.updateSourceSettings({ path, projectId, settings, transitionEpoch: currentOwnerEpoch() });
      captureSourceEvent("companion.validation_offer_accepted", { path, platform, to: frequency });
    } catch {
      companionStore.getState().updateSourceSettings(path, { frequency: previous });
      setError(OFFER_SAVE_FAILED);
    }
  };

  const keepManual = () => {
    companionStore.getState().dismissValidationOffer(path);
    captureSourceEvent("companion.validation_offer_dismissed", { path, platform });
  };

  return (
    <section aria-label="Automatic validation" className="flex flex-col gap-3 rounded-lg border border-border bg-card p-4 text-sm">
      <h2 className="font-semibold">Check your manuscript automatically?</h2>
      <p className="text-muted-foreground">
        {`Your manuscript is synced. Right now checks only run when you ask. "After each save" checks about ${seconds("on_save")} seconds after a save; "When I pause" waits ${seconds("idle")} seconds after your last save. Each automatic check is metered as a validation in your Quillory usage. Companion only reads your files; you can change this any time in Settings.`}
      </p>
      <div className="flex flex-wrap gap-2">
        <Button size="sm" onClick={() => void choose("on_save")}>
          After each save
        </Button>
        <Button size="sm" variant="outline" onClick={() => void choose("idle")}>
          When I pause
        </Button>
        <Button size="sm" variant="ghost" onClick={keepManual}>
          Keep manual
        </Button>
      </div>
      {error ? (
        <p role="alert" className="text-destructive">
          {error}
        </p>
      ) : null}
    </section>
  );
}
