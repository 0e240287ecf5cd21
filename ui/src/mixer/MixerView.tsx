import { useEffect, useRef, useState } from "preact/hooks";
import { fitMixer, getStatus, hideMixer, openSettings, requestAccessibility } from "../api";
import { AppVolumeList } from "../components/apps";
import { ErrorLine } from "../components/controls";
import { useEvent } from "../hooks/events";
import { useAudioApps, useSessions } from "../hooks/lists";
import { useVolumeOpen } from "../hooks/volume";
import { DisclosureIcon, GearIcon } from "../icons";
import { SessionList } from "./SessionCard";

const POLL_MS = 1000;

/** The panel under the tray icon: sessions, the media-key notice and per-app volume. */
export function MixerView() {
  const [shown, setShown] = useState(false);
  const [appVolume, setAppVolume] = useState(false);
  const [needsAccessibility, setNeedsAccessibility] = useState(false);
  const [volumeOpen, toggleVolumeOpen] = useVolumeOpen();
  const [volumeError, setVolumeError] = useState<string | null>(null);
  const sessions = useSessions(shown, POLL_MS);
  const apps = useAudioApps(shown && appVolume && volumeOpen, POLL_MS);
  const root = useRef<HTMLDivElement>(null);

  const readStatus = () =>
    getStatus().then(
      (status) => {
        setAppVolume(status.appVolume);
        setNeedsAccessibility(status.needsAccessibility);
      },
      () => {},
    );

  useEffect(() => {
    readStatus();
    const onBlur = () => setShown(false);
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") hideMixer().catch(() => {});
    };
    window.addEventListener("blur", onBlur);
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("blur", onBlur);
      window.removeEventListener("keydown", onKey);
    };
  }, []);

  useEvent("status-changed", readStatus);
  useEvent("mixer-shown", () => {
    setShown(true);
    setVolumeError(null);
    apps.refresh(true);
    sessions.refresh(true);
  });

  useEffect(() => {
    const element = root.current;
    if (!element) return;
    const observer = new ResizeObserver(() => {
      fitMixer(Math.ceil(element.getBoundingClientRect().height)).catch(() => {});
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  const onVolumeHeader = () => {
    if (!volumeOpen) apps.refresh(true);
    toggleVolumeOpen();
  };
  const appsError = volumeError ?? apps.error;

  return (
    <div ref={root} class="flex flex-col gap-1.5 p-3 text-sm text-ink select-none">
      <header class="flex items-center justify-between px-1 pb-1">
        <h1 class="font-semibold tracking-tight">Now playing</h1>
        <button
          type="button"
          aria-label="Settings"
          title="Settings"
          class="rounded-md p-1 text-muted-ink hover:bg-wash hover:text-ink"
          onClick={() => openSettings().catch(() => {})}
        >
          <GearIcon />
        </button>
      </header>

      {needsAccessibility && (
        <div class="glass-card border-2 border-action p-2.5">
          <p class="font-semibold">Media keys are off</p>
          <p class="text-xs text-muted-ink">
            Turn them on to make your keyboard's next and previous keys jump back and forward.
            Optional: everything here works without them.
          </p>
          <button
            type="button"
            class="mt-2 rounded-md bg-action px-3 py-1 text-xs font-medium text-white hover:opacity-90"
            onClick={() => requestAccessibility().catch(() => {})}
          >
            Turn on media keys
          </button>
        </div>
      )}

      {sessions.error != null && <ErrorLine text={sessions.error} />}

      <SessionList
        sessions={sessions.sessions}
        fetchedAt={sessions.fetchedAt}
        onChanged={() => sessions.refresh(false)}
      />

      {appVolume && (
        <>
          <h2 class="mt-1">
            <button
              type="button"
              aria-expanded={volumeOpen}
              class="flex w-full items-center gap-1.5 rounded-md px-1 py-0.5 font-semibold tracking-tight hover:bg-wash"
              onClick={onVolumeHeader}
            >
              <DisclosureIcon open={volumeOpen} />
              Volume
            </button>
          </h2>
          {volumeOpen && (
            <>
              {appsError != null && <ErrorLine text={appsError} />}
              <div class="glass-card px-2 py-1">
                <AppVolumeList
                  apps={apps.apps}
                  onChanged={() => apps.refresh(false)}
                  onError={setVolumeError}
                />
              </div>
            </>
          )}
        </>
      )}
    </div>
  );
}
