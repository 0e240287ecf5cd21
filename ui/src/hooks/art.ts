import { useEffect, useRef, useState } from "preact/hooks";
import { getMediaArt } from "../api";

/** Art id -> image source, or null when the app had none. Only grows. */
export const artCache = new Map<string, string | null>();

export function useMediaArt(artId: string | null): string | null {
  const [, redraw] = useState(0);
  const asked = useRef<string | null>(null);
  useEffect(() => {
    if (!artId || artCache.has(artId) || asked.current === artId) return;
    asked.current = artId;
    const store = (source: string | null) => {
      if (!artCache.has(artId)) artCache.set(artId, source);
      redraw((n) => n + 1);
    };
    getMediaArt(artId).then(
      (source) => store(source ?? null),
      () => store(null),
    );
  }, [artId]);
  return artId ? (artCache.get(artId) ?? null) : null;
}
