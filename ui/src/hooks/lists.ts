import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { errorText, getAudioApps, getNowPlaying } from "../api";
import type { AudioApp, NowPlaying } from "../types";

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
 * A list fetched by a command, polled every periodMs while enabled and the
 * document is visible, shown in a stable order.
 */
function usePolledList<T>(
  fetch: () => Promise<T[]>,
  key: (item: T) => string,
  enabled: boolean,
  periodMs: number,
): PolledList<T> {
  const [state, setState] = useState<{ items: T[]; fetchedAt: number; error: string | null }>({
    items: [],
    fetchedAt: 0,
    error: null,
  });
  const order = useRef<string[]>([]);

  const refresh = useCallback((reset = false) => {
    fetch().then(
      (answer) => {
        if (reset) order.current = [];
        const items = stableOrder(answer, order.current, key);
        order.current = items.map(key);
        setState({ items, fetchedAt: Date.now(), error: null });
      },
      (failure) => setState((old) => ({ ...old, error: errorText(failure) })),
    );
    // fetch and key are module-level functions of the two hooks below.
  }, []);

  useEffect(() => {
    if (!enabled) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const tick = () => {
      if (document.visibilityState === "visible") refresh(false);
      timer = setTimeout(tick, periodMs);
    };
    tick();
    return () => clearTimeout(timer);
  }, [enabled, periodMs, refresh]);

  return { ...state, refresh };
}

const sessionKey = (session: NowPlaying) => session.appId;
const appKey = (app: AudioApp) => app.id;

export function useSessions(enabled: boolean, periodMs: number) {
  const list = usePolledList(getNowPlaying, sessionKey, enabled, periodMs);
  return { sessions: list.items, fetchedAt: list.fetchedAt, error: list.error, refresh: list.refresh };
}

export function useAudioApps(enabled: boolean, periodMs: number) {
  const list = usePolledList(getAudioApps, appKey, enabled, periodMs);
  return { apps: list.items, error: list.error, refresh: list.refresh };
}
