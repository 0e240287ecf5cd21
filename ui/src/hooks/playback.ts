import type { RefObject } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import type { Control, NowPlaying } from "../types";

/**
 * Seconds since `since`, re-rendering on each whole second after it while
 * active. Hooks given the same `since` (the cards of one list) wake
 * together, so the page is redrawn once a second however many cards move.
 */
export function useSecondTicks(active: boolean, since: number): number {
  const [, setNow] = useState(0);
  const ticks = Math.floor(Math.max(0, Date.now() - since) / 1000);
  useEffect(() => {
    if (!active) return;
    const untilNext = Math.max(1, since + (ticks + 1) * 1000 - Date.now());
    const timer = setTimeout(() => setNow(Date.now()), untilNext);
    return () => clearTimeout(timer);
  });
  return ticks;
}

/** A session's position elapsedMs after it was reported, held at its end. */
export function positionAfter(session: NowPlaying, elapsedMs: number): number | null {
  if (session.positionMs == null) return null;
  const elapsed = session.playing ? Math.max(0, elapsedMs) * (session.rate ?? 1) : 0;
  const position = session.positionMs + elapsed;
  return session.durationMs == null ? position : Math.min(position, session.durationMs);
}

/**
 * The position shown for a session, advanced locally between polls. It is
 * shown in whole seconds and moves on once a second while the session
 * plays, on the seconds after the list was fetched.
 */
export function useLivePosition(session: NowPlaying, fetchedAt: number): number | null {
  const rate = session.rate ?? 1;
  const position = positionAfter(session, Date.now() - fetchedAt);
  const moving =
    session.playing &&
    position != null &&
    rate > 0 &&
    (session.durationMs == null || position < session.durationMs);
  useSecondTicks(moving, fetchedAt);
  return position;
}

export const RATE_MIN = 0.5;
export const RATE_MAX = 3;
export const RATE_STEP = 0.05;
const RATE_SETTLE_MS = 1500;
const WHEEL_THRESHOLD = 50;
const WHEEL_LINE_PX = 33;
const WHEEL_SEND_DELAY_MS = 250;

export interface PlaybackRate {
  rate: number;
  set: (rate: number, delayMs?: number) => void;
}

/**
 * The speed shown for a session: a chosen rate shows at once and for 1.5 s
 * after the app accepted it; a refused one falls back to the session's rate.
 * Ctrl or Cmd plus the wheel over the card steps it by 0.05.
 */
export function usePlaybackRate(
  card: RefObject<HTMLElement>,
  session: NowPlaying,
  send: (control: Control) => Promise<boolean>,
  onUnsupported: () => void,
): PlaybackRate {
  const [pending, setPending] = useState<number | null>(null);
  const pendingRef = useRef<number | null>(null);
  const sendTimer = useRef<ReturnType<typeof setTimeout>>();
  const settleTimer = useRef<ReturnType<typeof setTimeout>>();
  const accumulator = useRef(0);
  const latest = useRef({ session, send, onUnsupported });
  latest.current = { session, send, onUnsupported };

  const updatePending = (rate: number | null) => {
    pendingRef.current = rate;
    setPending(rate);
  };

  const set = (rate: number, delayMs = 0) => {
    updatePending(rate);
    clearTimeout(sendTimer.current);
    clearTimeout(settleTimer.current);
    sendTimer.current = setTimeout(() => {
      latest.current.send({ type: "setRate", rate }).then((ok) => {
        if (!ok) updatePending(null);
        else settleTimer.current = setTimeout(() => updatePending(null), RATE_SETTLE_MS);
      });
    }, delayMs);
  };
  const setRef = useRef(set);
  setRef.current = set;

  useEffect(() => {
    const element = card.current;
    if (!element) return;
    const onWheel = (event: WheelEvent) => {
      if (!event.ctrlKey && !event.metaKey) return;
      event.preventDefault();
      const { session, onUnsupported } = latest.current;
      if (!session.canSetRate) {
        onUnsupported();
        return;
      }
      const base = pendingRef.current ?? session.rate ?? 1;
      const delta = event.deltaMode === WheelEvent.DOM_DELTA_LINE ? event.deltaY * WHEEL_LINE_PX : event.deltaY;
      accumulator.current = Math.abs(delta) >= WHEEL_THRESHOLD ? delta : accumulator.current + delta;
      if (Math.abs(accumulator.current) < WHEEL_THRESHOLD) return;
      const step = accumulator.current < 0 ? RATE_STEP : -RATE_STEP;
      accumulator.current = 0;
      const next = clampRate(Math.round((base + step) / RATE_STEP) * RATE_STEP);
      const rounded = Math.round(next * 100) / 100;
      if (rounded !== base) setRef.current(rounded, WHEEL_SEND_DELAY_MS);
    };
    element.addEventListener("wheel", onWheel, { passive: false });
    return () => element.removeEventListener("wheel", onWheel);
  }, [card]);

  useEffect(
    () => () => {
      clearTimeout(sendTimer.current);
      clearTimeout(settleTimer.current);
    },
    [],
  );

  return { rate: pending ?? session.rate ?? 1, set };
}

function clampRate(rate: number): number {
  return Math.min(RATE_MAX, Math.max(RATE_MIN, rate));
}
