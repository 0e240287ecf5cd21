import { useMemo, useRef, useState } from "preact/hooks";
import { errorText, setAppMute, setAppVolume } from "../api";
import { latestValueSender } from "../hooks/volume";
import { SpeakerIcon } from "../icons";
import type { AudioApp } from "../types";

const OVERRIDE_MS = 1500;

export function AppIcon(props: { app: { name: string; icon: string | null } }) {
  if (props.app.icon) return <img src={props.app.icon} alt="" class="size-6 shrink-0" draggable={false} />;
  return (
    <span class="flex size-6 shrink-0 items-center justify-center rounded-md bg-tile text-xs font-semibold">
      {props.app.name.charAt(0).toUpperCase()}
    </span>
  );
}

export function AppVolumeList(props: {
  apps: AudioApp[];
  onChanged: () => void;
  onError?: (text: string) => void;
}) {
  if (props.apps.length === 0)
    return <p class="px-1 py-2 text-muted-ink">No app is using audio right now.</p>;
  return (
    <div>
      {props.apps.map((app) => (
        <AppVolumeRow key={app.id} app={app} onChanged={props.onChanged} onError={props.onError} />
      ))}
    </div>
  );
}

export function AppVolumeRow(props: {
  app: AudioApp;
  onChanged: () => void;
  onError?: (text: string) => void;
}) {
  const { app } = props;
  // The moved value, shown instead of the app's own while its request is on
  // its way (`at` Infinity) and for OVERRIDE_MS after it settled (`at`), so
  // that a list answered before the change took effect does not move the
  // slider back.
  const [override, setOverride] = useState<{ volume: number; at: number } | null>(null);
  const latest = useRef(props);
  latest.current = props;

  const fail = (failure: unknown) => {
    setOverride(null);
    latest.current.onError?.(errorText(failure));
    latest.current.onChanged();
  };
  const sendVolume = useMemo(
    () =>
      latestValueSender(
        (volume: number) => setAppVolume(latest.current.app.id, volume).catch(fail),
        () => setOverride((moved) => moved && { ...moved, at: Date.now() }),
      ),
    [],
  );

  const volume =
    override && Date.now() - override.at < OVERRIDE_MS ? override.volume : app.volume;
  const percent = Math.round(volume * 100);

  const slide = (value: number) => {
    const next = value / 100;
    setOverride({ volume: next, at: Infinity });
    sendVolume(next);
    if (app.muted) setAppMute(app.id, false).then(() => latest.current.onChanged(), fail);
  };
  const toggleMute = () => setAppMute(app.id, !app.muted).then(() => props.onChanged(), fail);

  return (
    <div class="flex items-center gap-3 rounded-lg px-1 py-1.5">
      <AppIcon app={app} />
      <div class="min-w-0 flex-1">
        <div class="flex items-center gap-1.5">
          <span class="truncate font-medium" title={app.exe}>
            {app.name}
          </span>
          {app.peak > 0.001 && !app.muted && (
            <span class="size-1.5 shrink-0 rounded-full bg-green-500" title="Playing" />
          )}
          <span class="ml-auto shrink-0 text-xs text-muted-ink tabular-nums">
            {app.muted ? "muted" : `${percent}%`}
          </span>
        </div>
        <input
          type="range"
          min={0}
          max={100}
          value={percent}
          aria-label={`${app.name} volume`}
          class={`block w-full accent-action ${app.muted ? "opacity-40" : ""}`}
          style={{ "--fill": `${percent}%` }}
          onInput={(event) => slide(Number(event.currentTarget.value))}
        />
      </div>
      <button
        type="button"
        aria-label={`${app.muted ? "Unmute" : "Mute"} ${app.name}`}
        title={app.muted ? "Unmute" : "Mute"}
        class="shrink-0 rounded-md p-1.5 text-muted-ink hover:bg-wash hover:text-ink"
        onClick={toggleMute}
      >
        <SpeakerIcon muted={app.muted} />
      </button>
    </div>
  );
}
