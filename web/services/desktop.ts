// What the writer's desktop offers the companion, as the native side finds it:
// whether a tray host shows the tray icon, and whether the mini window can
// place itself. Texts that point at the tray menu or promise a place follow it.
import { useEffect, useState } from "react";
import { native, onNativeEvent, type DesktopSupport } from "../bridge/native";
import { holdSubscriptions } from "../bridge/subscriptions";

/** Until the native side answers (or when it cannot), the desktop with a tray on X11. */
export const FULL_DESKTOP_SUPPORT: DesktopSupport = { tray_host: true, window_placement: true };

function decoded(value: unknown): DesktopSupport | null {
  if (typeof value !== "object" || value === null) return null;
  const { tray_host, window_placement } = value as Record<string, unknown>;
  if (typeof tray_host !== "boolean" || typeof window_placement !== "boolean") return null;
  return { tray_host, window_placement };
}

/** The desktop's support, asked when mounted and followed through "desktop:support-changed". */
export function useDesktopSupport(): DesktopSupport {
  const [support, setSupport] = useState<DesktopSupport>(FULL_DESKTOP_SUPPORT);
  useEffect(() => {
    let live = true;
    // An event is newer than an answer still on its way.
    let heard = false;
    const take = (value: unknown) => {
      const next = decoded(value);
      if (live && next) setSupport(next);
    };
    native.getDesktopSupport().then((value) => !heard && take(value), () => undefined);
    const stop = holdSubscriptions([
      onNativeEvent("desktop:support-changed", (value) => {
        heard = true;
        take(value);
      }),
    ]);
    return () => {
      live = false;
      stop();
    };
  }, []);
  return support;
}
