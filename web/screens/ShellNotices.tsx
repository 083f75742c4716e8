// The notices the shell shows above every body: the one after the main window
// is first closed, the watchers' advisories for watched sources (a shared
// drive, Dropbox), Final Draft scenes that lose their identity, and items whose
// code page could not be read. The last two concern the focused source only.
import { AlertTriangle, Eye } from "lucide-react";
import { useEffect, useState } from "react";
import { native, onNativeEvent } from "../bridge/native";
import { holdSubscriptions } from "../bridge/subscriptions";
import { useDesktopSupport } from "../services/desktop";
import { catalogueEntry, FIRST_CLOSE_NOTICE, FIRST_CLOSE_NOTICE_WITHOUT_TRAY, HELP_PAGE, helpLinkFor, openInBrowser, siteUrl, type ErrorCode } from "../state/errors";
import { companionStore, selectFocusedPath, selectSource, useCompanion, useCompanionRecord } from "../state/store";
import { Button } from "../ui/button";
import { pathBaseName } from "../ui/labels";
import { NoticeBox } from "../ui/notice";
import { ErrorNotice } from "./ErrorNotice";

const openHelpAt = (anchor: string) => openInBrowser(`${siteUrl(HELP_PAGE)}#${anchor}`);

export function FirstCloseNotice() {
  const [shown, setShown] = useState(false);
  const { tray_host } = useDesktopSupport();
  useEffect(() => holdSubscriptions([onNativeEvent("tray:first-close-notice", () => setShown(true))]), []);
  if (!shown) return null;
  const texts = tray_host ? FIRST_CLOSE_NOTICE : FIRST_CLOSE_NOTICE_WITHOUT_TRAY;
  const answer = (quit: boolean) => {
    setShown(false);
    void native.trayNoticeAck(quit).catch(() => undefined);
  };
  return (
    <NoticeBox
      icon={<Eye />}
      title={texts.title}
      detail={texts.body}
      action={
        <div className="flex flex-wrap gap-2">
          <Button size="xs" onClick={() => answer(false)}>
            {texts.keepWatching}
          </Button>
          <Button size="xs" variant="outline" onClick={() => answer(true)}>
            {texts.quit}
          </Button>
        </div>
      }
    />
  );
}

/** Each advisory of each watched source, until the writer dismisses it; named by its manuscript when several are watched. */
export function WatcherAdvisoryNotices() {
  const shown = useCompanionRecord((s) => {
    const byPath: Record<string, readonly ErrorCode[]> = {};
    for (const path of s.watchedPaths) {
      const codes = selectSource(s, path).watcherAdvisories;
      if (codes && codes.length > 0) byPath[path] = codes;
    }
    return byPath;
  });
  const several = useCompanion((s) => s.watchedPaths.length > 1);
  return Object.entries(shown).flatMap(([path, codes]) =>
    codes.map((code) => (
      <ErrorNotice
        key={`${path}|${code}`}
        code={code}
        detail={several ? `${pathBaseName(path)}: ${catalogueEntry(code).detail}` : undefined}
        onAction={() => openInBrowser(helpLinkFor(catalogueEntry(code)))}
        onClose={() => companionStore.getState().dismissWatcherAdvisory(path, code)}
      />
    )),
  );
}

const WHY = "Why did this happen?";

export function SceneIdentityNotices() {
  const path = useCompanion(selectFocusedPath);
  const changes = useCompanion((s) => (path === null ? undefined : selectSource(s, path).sceneIdentityChanges));
  const dismissed = useCompanion((s) => (path === null ? undefined : selectSource(s, path).dismissedSceneIdentityNotices));
  if (path === null || !changes) return null;
  const shown = changes.filter((change) => !dismissed?.includes(change.deletedExternalId));
  return shown.map((change) => (
    <NoticeBox
      key={change.deletedExternalId}
      tone="warning"
      icon={<AlertTriangle />}
      title="This scene is getting a new identity, and its findings will not carry over"
      detail={
        <div className="flex flex-col gap-1 text-xs">
          <p>
            {change.deletedHeading ? <strong>{change.deletedHeading}</strong> : <em>(no heading recorded)</em>} has no scene Number in Final Draft, so
            Quillory keys it on its position and heading. Editing that heading — or inserting or removing a scene ahead of it — makes it a different unit:
            the old one is removed from Quillory and a new one created, and the findings recorded against the old one are removed with it.
          </p>
          {change.adjacentCreatedHeadings.length > 0 && (
            <p>
              New scenes in this sync at a neighboring position: {change.adjacentCreatedHeadings.join(" · ")}. Which of them (if any) holds this scene's text
              is not something Quillory can tell from the file, so it does not guess — the findings above are gone either way.
            </p>
          )}
        </div>
      }
      action={
        <div className="flex flex-wrap gap-2">
          <Button size="xs" onClick={() => companionStore.getState().dismissSceneIdentityNotice(path, change.deletedExternalId)}>
            Dismiss
          </Button>
          <Button size="xs" variant="outline" onClick={() => openHelpAt("fdx.scene_identity")}>
            {WHY}
          </Button>
        </div>
      }
    />
  ));
}

export function CodePageCaveatNotices() {
  const path = useCompanion(selectFocusedPath);
  const caveats = useCompanion((s) => (path === null ? undefined : selectSource(s, path).codePageCaveats));
  if (path === null || !caveats || caveats.length === 0) return null;
  return caveats.map((caveat, i) => (
    <NoticeBox
      key={`${caveat.externalId}-${i}`}
      tone="warning"
      icon={<AlertTriangle />}
      title={caveat.title || "(no title recorded)"}
      detail={`Some characters in this item could not be read: unsupported code page ${caveat.codePage}.`}
      action={
        <Button size="xs" variant="outline" onClick={() => openHelpAt("rtf.code_page_warning")}>
          {WHY}
        </Button>
      }
    />
  ));
}
