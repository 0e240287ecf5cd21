import { useEffect, useRef } from "preact/hooks";
import { listen } from "../api";

/** Subscribes to an app event while the calling view is mounted. */
export function useEvent<T>(event: string, handler: (payload: T) => void) {
  const current = useRef(handler);
  current.current = handler;
  useEffect(() => {
    let gone = false;
    let unlisten: (() => void) | undefined;
    listen<T>(event, (payload) => current.current(payload)).then(
      (stop) => {
        if (gone) stop();
        else unlisten = stop;
      },
      () => {},
    );
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [event]);
}
