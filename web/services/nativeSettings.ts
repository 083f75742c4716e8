// The switches the native side keeps (the mini window, notifications, launch at
// sign-in, the debug log), each one entry of the query cache: read when a screen
// or service that shows it mounts, moved by the native side's event and by the
// writer's changes. Whoever follows a switch reads that entry, so the Settings
// screen and the background services never disagree about it.
import { useMutation, useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { native, onNativeEvent, plugins, type NativeEventName, type NativeEvents, type NotificationSetting } from "../bridge/native";
import { holdSubscriptions } from "../bridge/subscriptions";
import { withNativeTimeout } from "./conventions";

export const NOTIFICATION_WAIT_MS = 10_000;

/** One native switch: how to read it, how to move it and which event tells that it moved elsewhere. */
export interface NativeSetting<V, W, E extends NativeEventName = NativeEventName> {
  key: string;
  get(): Promise<V>;
  /** Asks for the wanted position and answers what the switch holds now. */
  set(wanted: W): Promise<V>;
  /** The native side's word that the switch moved (from the tray, or the system). */
  event?: { name: E; value(payload: NativeEvents[E]): V };
  /** What the switch holds after a change that failed or ran out of time. */
  reverted(wanted: W): V;
  /** Shown at once while a change is on its way; without it the switch keeps its value until the answer. */
  optimistic?(wanted: W): V;
  /** How long a change waits for its answer; a later answer still counts unless a newer choice came first. */
  waitMs?: number;
}

/** What the cache holds: the value, and a revision that every write moves on, so an older answer can tell it is older. */
interface Entry<V> {
  value: V | undefined;
  revision: number;
}

const queryKeyOf = (key: string) => ["native-setting", key] as const;

function revisionOf(queries: QueryClient, key: string): number {
  return queries.getQueryData<Entry<unknown>>(queryKeyOf(key))?.revision ?? 0;
}

/** Writes the value (or only moves the revision, for a choice still on its way) and answers the new revision. */
function write<V>(queries: QueryClient, key: string, next: { value: V } | null): number {
  const entry = queries.setQueryData<Entry<V>>(queryKeyOf(key), (old) => ({
    value: next ? next.value : old?.value,
    revision: (old?.revision ?? 0) + 1,
  }));
  return entry?.revision ?? 0;
}

/** The switch as the cache holds it now (unknown: undefined), for code that runs outside a render. */
export function readNativeSetting<V, W, E extends NativeEventName>(queries: QueryClient, setting: NativeSetting<V, W, E>): V | undefined {
  return queries.getQueryData<Entry<V>>(queryKeyOf(setting.key))?.value;
}

export interface NativeSettingState<V, W> {
  /** Unknown until the first answer or event. */
  value: V | undefined;
  readFailed: boolean;
  /** A change is waiting for its answer. */
  busy: boolean;
  /** The last change made here failed; cleared by the next change or event. */
  failed: { wanted: W } | null;
  change(wanted: W): void;
}

export function useNativeSetting<V, W, E extends NativeEventName>(setting: NativeSetting<V, W, E>): NativeSettingState<V, W> {
  const queries = useQueryClient();
  const { key } = setting;
  const [failed, setFailed] = useState<{ wanted: W } | null>(null);
  // The writer's own choice shows at once: the cache tells its readers a task later.
  const [choice, setChoice] = useState<{ value: V; revision: number } | null>(null);
  const [inFlight, setInFlight] = useState(0);

  const query = useQuery({
    queryKey: queryKeyOf(key),
    queryFn: async (): Promise<Entry<V>> => {
      const before = revisionOf(queries, key);
      const value = await setting.get();
      // An event or a change during the read is newer than what the read found.
      const now = queries.getQueryData<Entry<V>>(queryKeyOf(key));
      return now !== undefined && now.revision !== before ? now : { value, revision: before + 1 };
    },
    // Asked afresh whenever a screen that shows it opens; a refused read is not asked again until then.
    staleTime: 0,
    retry: false,
  });

  useEffect(() => {
    const { event } = setting;
    if (!event) return;
    return holdSubscriptions([
      onNativeEvent(event.name, (payload) => {
        write(queries, key, { value: event.value(payload) });
        setFailed(null);
      }),
    ]);
  }, [queries, key, setting]);

  const mutation = useMutation({
    mutationFn: async ({ wanted, revision }: { wanted: W; revision: number }) => {
      let mine = revision;
      const call = setting.set(wanted);
      try {
        const answer = await (setting.waitMs === undefined ? call : withNativeTimeout(call, setting.waitMs));
        if (revisionOf(queries, key) === mine) write(queries, key, { value: answer });
      } catch {
        // A newer choice or event stands; this change's failure no longer says anything about the switch.
        if (revisionOf(queries, key) !== mine) return;
        mine = write(queries, key, { value: setting.reverted(wanted) });
        setFailed({ wanted });
        // A slow answer still counts when it comes, unless a newer choice came first; a late failure changes nothing.
        call.then(
          (late) => revisionOf(queries, key) === mine && write(queries, key, { value: late }),
          () => undefined,
        );
      } finally {
        setInFlight((n) => n - 1);
      }
    },
  });

  const change = (wanted: W) => {
    setFailed(null);
    setInFlight((n) => n + 1);
    // Moves the revision even when nothing shows yet, so that an older change's late answer stays out.
    const shown = setting.optimistic ? { value: setting.optimistic(wanted) } : null;
    const revision = write(queries, key, shown);
    if (shown) setChoice({ value: shown.value, revision });
    mutation.mutate({ wanted, revision });
  };

  const entry = query.data;
  return {
    value: choice !== null && (entry?.revision ?? 0) <= choice.revision ? choice.value : entry?.value,
    readFailed: query.isError && entry === undefined,
    busy: inFlight > 0,
    failed,
    change,
  };
}

// ---------------------------------------------------------------- the switches

const isOn = (on: unknown) => on === true;

export const MINI_WINDOW: NativeSetting<boolean, boolean, "mini:setting-changed"> = {
  key: "mini-window",
  get: () => native.getFloatingWindow().then(isOn),
  set: (wanted) => native.setFloatingWindow(wanted).then(() => wanted),
  event: { name: "mini:setting-changed", value: isOn },
  reverted: (wanted) => !wanted,
  optimistic: (wanted) => wanted,
};

export const NOTIFICATIONS: NativeSetting<NotificationSetting, boolean, "notice:setting-changed"> = {
  key: "notifications",
  get: () => native.getNotifications().then((on) => (on === true ? "on" : "off")),
  set: (wanted) => native.setNotifications(wanted),
  event: { name: "notice:setting-changed", value: (state) => state },
  reverted: (wanted) => (wanted ? "off" : "on"),
  waitMs: NOTIFICATION_WAIT_MS,
};

export const LAUNCH_AT_LOGIN: NativeSetting<boolean, boolean> = {
  key: "launch-at-login",
  get: () => plugins.autostartIsEnabled().then(isOn),
  set: (wanted) => (wanted ? plugins.autostartEnable() : plugins.autostartDisable()).then(() => wanted),
  reverted: (wanted) => !wanted,
  optimistic: (wanted) => wanted,
};

/** The debug log of the next launch (this launch's is fixed at start). */
export const DEBUG_LOG_NEXT_LAUNCH: NativeSetting<boolean, boolean> = {
  key: "debug-log-next-launch",
  get: () => native.debugLogPersistedEnabled().then(isOn),
  set: (wanted) => native.setDebugLogEnabled(wanted).then(() => wanted),
  reverted: (wanted) => !wanted,
  optimistic: (wanted) => wanted,
};
