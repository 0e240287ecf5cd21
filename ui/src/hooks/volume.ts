import { useState } from "preact/hooks";

const VOLUME_OPEN_KEY = "mixer.volumeOpen";

/** Whether the mixer's Volume section is open, kept in local storage. */
export function useVolumeOpen(): [boolean, () => void] {
  const [open, setOpen] = useState(() => {
    try {
      return localStorage.getItem(VOLUME_OPEN_KEY) === "1";
    } catch {
      return false;
    }
  });
  const toggle = () => {
    const next = !open;
    try {
      localStorage.setItem(VOLUME_OPEN_KEY, next ? "1" : "0");
    } catch {
      // The section just starts closed next time.
    }
    setOpen(next);
  };
  return [open, toggle];
}

/**
 * Keeps one request in flight; values given meanwhile collapse into the
 * newest, which is sent once the running request settles. `onIdle` runs
 * when the last request has settled and none waits.
 */
export function latestValueSender<T>(
  sendFn: (value: T) => Promise<unknown>,
  onIdle?: () => void,
): (value: T) => void {
  let busy = false;
  let pending: { value: T } | null = null;
  const run = (value: T) => {
    busy = true;
    const settle = () => {
      const next = pending;
      pending = null;
      if (next) run(next.value);
      else {
        busy = false;
        onIdle?.();
      }
    };
    sendFn(value).then(settle, settle);
  };
  return (value: T) => {
    if (busy) pending = { value };
    else run(value);
  };
}
