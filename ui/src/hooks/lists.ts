import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { errorText, getAudioApps, getNowPlaying } from "../api";
import type { AudioApp, NowPlaying } from "../types";
import { positionAfter } from "./playback";

/**
 * Sorts a fresh answer so that keys already shown keep their relative places
 * and new keys follow them in the answer's order.
 */
export function stableOrder<T>(answer: T[], order: string[], key: (item: T) => string): T[] {
  const rank = (item: T) => {
    const at = order.indexOf(key(item));
    return at < 0 ? order.length : at;
  };
  return answer
    .map((item, index) => ({ item, index, rank: rank(item) }))
    .sort((a, b) => a.rank - b.rank || a.index - b.index)
    .map((entry) => entry.item);
}

export interface PolledList<T> {
  items: T[];
  fetchedAt: number;
  error: string | null;
  refresh: (reset?: boolean) => void;
}

/**
 * Whether a fresh entry shows the same as the one fetched elapsedMs earlier,
 * so the list need not be drawn again.
 */
type Unchanged<T> = (old: T, fresh: T, elapsedMs: number) => boolean;

interface ListState<T> {
  items: T[];
  fetchedAt: number;
  error: string | null;
}

/**
 * A list fetched by a command, polled every periodMs while enabled and the
 * document is visible and no request of it is unanswered, shown in a stable
 * order. An answer that shows the
 * same as the list already shown leaves the state alone: nothing is drawn.
 */
function usePolledList<T>(
  fetch: () => Promise<T[]>,
  key: (item: T) => string,
  unchanged: Unchanged<T>,
  enabled: boolean,
  periodMs: number,
): PolledList<T> {
  const [state, setState] = useState<ListState<T>>({ items: [], fetchedAt: 0, error: null });
  const order = useRef<string[]>([]);
  // Requests sent and not yet answered; a poll waits for them.
  const unanswered = useRef(0);

  const refresh = useCallback((reset = false) => {
    unanswered.current += 1;
    const answered = () => {
      unanswered.current -= 1;
    };
    fetch().finally(answered).then(
      (answer) => {
        if (reset) order.current = [];
        const items = stableOrder(answer, order.current, key);
        order.current = items.map(key);
        const now = Date.now();
        // Handing back the state already shown draws nothing.
        setState((last) =>
          !reset &&
          last.error == null &&
          last.items.length === items.length &&
          items.every((item, at) => unchanged(last.items[at], item, now - last.fetchedAt))
            ? last
            : { items, fetchedAt: now, error: null },
        );
      },
      (failure) => setState((old) => ({ ...old, error: errorText(failure) })),
    );
    // fetch, key and unchanged are module-level functions of the hooks below.
  }, []);

  useEffect(() => {
    if (!enabled) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    // A slow answer holds the polls back: a tick while a request is
    // unanswered sends nothing and only re-arms.
    const tick = () => {
      if (document.visibilityState === "visible" && unanswered.current === 0) refresh(false);
      timer = setTimeout(tick, periodMs);
    };
    tick();
    return () => clearTimeout(timer);
  }, [enabled, periodMs, refresh]);

  return { ...state, refresh };
}

const sessionKey = (session: NowPlaying) => session.appId;
const appKey = (app: AudioApp) => app.id;

// How far a reported position may stray from the one advanced locally
// before the list is drawn again from the new answer.
export const POSITION_SLACK_MS = 500;

/** Every field equal; the position as advanced from the older answer. */
export function sameSession(old: NowPlaying, fresh: NowPlaying, elapsedMs: number): boolean {
  for (const field of Object.keys(fresh) as (keyof NowPlaying)[]) {
    if (field !== "positionMs" && old[field] !== fresh[field]) return false;
  }
  const expected = positionAfter(old, elapsedMs);
  if (expected == null || fresh.positionMs == null) return old.positionMs === fresh.positionMs;
  return Math.abs(fresh.positionMs - expected) <= POSITION_SLACK_MS;
}

function sameApp(old: AudioApp, fresh: AudioApp): boolean {
  return (Object.keys(fresh) as (keyof AudioApp)[]).every((field) => old[field] === fresh[field]);
}

export function useSessions(enabled: boolean, periodMs: number) {
  const list = usePolledList(getNowPlaying, sessionKey, sameSession, enabled, periodMs);
  return { sessions: list.items, fetchedAt: list.fetchedAt, error: list.error, refresh: list.refresh };
}

export function useAudioApps(enabled: boolean, periodMs: number) {
  const list = usePolledList(getAudioApps, appKey, sameApp, enabled, periodMs);
  return { apps: list.items, error: list.error, refresh: list.refresh };
}
