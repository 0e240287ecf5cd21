import { useEffect, useRef, useState } from "preact/hooks";
import {
  errorText,
  getSettings,
  getStatus,
  isAutostartEnabled,
  requestAccessibility,
  setAutostartEnabled,
  setSettings,
} from "../api";
import { AppVolumeList } from "../components/apps";
import {
  fieldStyle,
  NumberField,
  selectStyle,
  SettingsSection,
  StatusBanner,
  ToggleSwitch,
} from "../components/controls";
import { useEvent } from "../hooks/events";
import { useAudioApps } from "../hooks/lists";
import type { AppRule, AppStatus, MediaAction, Settings } from "../types";
// The app clamps to the same limits: one file serves both builds.
import limits from "../../../src/settings_limits.json";

const SAVE_DELAY_MS = 350;
const APPS_POLL_MS = 2000;
const RECENT_MAX = 8;

interface RecentEntry extends MediaAction {
  at: Date;
  key: number;
}

/** The settings window: edits the whole settings record and saves it shortly after the last edit. */
export function SettingsView() {
  const [settings, setShown] = useState<Settings | null>(null);
  const [status, setStatus] = useState<AppStatus | null>(null);
  const [recent, setRecent] = useState<RecentEntry[]>([]);
  const [startAtLogin, setStartAtLogin] = useState<boolean | null>(null);
  const [error, setError] = useState<string | null>(null);
  const current = useRef<Settings | null>(null);
  const saveTimer = useRef<ReturnType<typeof setTimeout>>();
  const recentCount = useRef(0);
  const apps = useAudioApps(status?.appVolume === true, APPS_POLL_MS);

  const show = (next: Settings | null) => {
    current.current = next;
    setShown(next);
  };
  const loadSettings = () =>
    getSettings().then(show, (failure) => setError(errorText(failure)));
  const readStatus = () => getStatus().then(setStatus, () => {});

  useEffect(() => {
    loadSettings();
    // A change the tray could not save before this page loaded.
    getStatus().then((first) => {
      setStatus(first);
      if (first.settingsError != null) setError(first.settingsError);
    }, () => {});
    isAutostartEnabled().then(setStartAtLogin, () => setStartAtLogin(null));
  }, []);

  // The tray's save: its failure text, or null when it was saved.
  useEvent<string | null>("settings-changed", (failure) => {
    setError(typeof failure === "string" ? failure : null);
    loadSettings();
  });
  useEvent("status-changed", readStatus);
  useEvent<MediaAction>("media-action", (payload) => {
    const entry = { ...payload, at: new Date(), key: recentCount.current++ };
    setRecent((old) => [entry, ...old].slice(0, RECENT_MAX));
  });

  const updateSettings = (change: Partial<Settings>) => {
    if (!current.current) return;
    const merged = { ...current.current, ...change };
    show(merged);
    clearTimeout(saveTimer.current);
    saveTimer.current = setTimeout(() => {
      setSettings(merged).then(
        () => setError(null),
        (failure) => setError(errorText(failure)),
      );
    }, SAVE_DELAY_MS);
  };
  const updateRule = (index: number, change: Partial<AppRule>) => {
    const rules = current.current?.rules ?? [];
    updateSettings({ rules: rules.map((rule, at) => (at === index ? { ...rule, ...change } : rule)) });
  };
  const addRule = () =>
    updateSettings({
      rules: [
        ...(current.current?.rules ?? []),
        { app: "", mode: "track", backSeconds: null, forwardSeconds: null },
      ],
    });
  const removeRule = (index: number) =>
    updateSettings({ rules: (current.current?.rules ?? []).filter((_, at) => at !== index) });
  const toggleStartAtLogin = () =>
    setAutostartEnabled(!startAtLogin)
      .then(isAutostartEnabled)
      .then(setStartAtLogin, (failure) => setError(errorText(failure)));

  if (!settings)
    return <div class="p-6 text-sm text-neutral-500">{error ?? "Loading…"}</div>;

  const modifierHint = status?.platform === "macos" ? "⇧/⌃/⌥/⌘" : "Shift, Ctrl, Alt or Win";
  // An emptied global field saves the record unchanged.
  const globalField = (field: "backSeconds" | "forwardSeconds" | "holdMs" | "volumeStep") =>
    (value: number | null) => updateSettings(value == null ? {} : { [field]: value });

  return (
    <div class="mx-auto flex max-w-xl flex-col gap-5 p-5 text-sm">
      <header class="flex items-start gap-4">
        <div class="flex-1">
          <h1 class="text-lg font-semibold">Orvane Media Controller</h1>
          <p class="text-neutral-500 dark:text-neutral-400">
            Tap ⏮ / ⏭ to jump back or forward. Hold to skip the track. Hold {modifierHint} for the
            normal key.
            {status?.appVolume
              ? " Click the tray icon for what's playing and per-app volume."
              : " Click the tray icon for what's playing."}
          </p>
        </div>
        <ToggleSwitch
          label="Enabled"
          checked={settings.enabled}
          onChange={(enabled) => updateSettings({ enabled })}
        />
      </header>

      {status?.needsAccessibility ? (
        <StatusBanner tone="info">
          <p class="text-base font-semibold">Turn on media keys (optional)</p>
          <p>
            To make your keyboard's next and previous keys jump back and forward, macOS requires the
            Accessibility permission. The app only uses it for media keys and doesn't see what you
            type. Everything else works without it.
          </p>
          <button
            type="button"
            class="mt-2 rounded-md bg-action px-3 py-1.5 font-medium text-white hover:opacity-90"
            onClick={() => requestAccessibility().catch(() => {})}
          >
            Turn on media keys
          </button>
        </StatusBanner>
      ) : (
        status?.hookError != null && (
          <StatusBanner tone="error">
            Media keys aren't being intercepted: {status.hookError}
          </StatusBanner>
        )
      )}

      {status?.settingsNotice != null && (
        <StatusBanner tone="error">
          {/* Long paths break anywhere rather than run past the banner. */}
          <p class="wrap-anywhere">{status.settingsNotice}</p>
        </StatusBanner>
      )}

      {error != null && <StatusBanner tone="error">{error}</StatusBanner>}

      <SettingsSection title="Jump lengths">
        <div class="grid grid-cols-3 gap-3">
          <NumberField
            label="Back (⏮)"
            suffix="s"
            value={settings.backSeconds}
            min={limits.backSeconds.min}
            max={limits.backSeconds.max}
            onChange={globalField("backSeconds")}
          />
          <NumberField
            label="Forward (⏭)"
            suffix="s"
            value={settings.forwardSeconds}
            min={limits.forwardSeconds.min}
            max={limits.forwardSeconds.max}
            onChange={globalField("forwardSeconds")}
          />
          <NumberField
            label="Hold counts after"
            suffix="ms"
            value={settings.holdMs}
            min={limits.holdMs.min}
            max={limits.holdMs.max}
            onChange={globalField("holdMs")}
          />
        </div>
      </SettingsSection>

      <SettingsSection
        title="Per-app rules"
        action={
          <button type="button" class="text-action-ink hover:underline" onClick={addRule}>
            Add rule
          </button>
        }
      >
        <p class="mb-3 text-muted-ink">
          Apps match when their id contains the text. First match wins; everything else uses the
          jump lengths above.
        </p>
        {settings.rules.length === 0 ? (
          <p class="text-muted-ink">No rules: every app jumps on tap.</p>
        ) : (
          <div class="flex flex-col divide-y divide-neutral-200 dark:divide-neutral-700">
            {settings.rules.map((rule, index) => (
              // The lengths and the remove button wrap under the app and tap
              // fields together when the row is too narrow for all five.
              <div key={index} class="flex flex-wrap items-end gap-2 py-3 first:pt-0 last:pb-0">
                <label class="block min-w-32 flex-1">
                  <span class="mb-1 block text-xs text-muted-ink">App id contains</span>
                  <input
                    type="text"
                    class={fieldStyle}
                    value={rule.app}
                    placeholder="Spotify"
                    onInput={(event) => updateRule(index, { app: event.currentTarget.value })}
                  />
                </label>
                <label class="block">
                  <span class="mb-1 block text-xs text-muted-ink">Tap</span>
                  <select
                    class={selectStyle}
                    value={rule.mode}
                    onChange={(event) =>
                      updateRule(index, { mode: event.currentTarget.value as AppRule["mode"] })
                    }
                  >
                    <option value="seek">jumps</option>
                    <option value="track">skips track (episodes jump)</option>
                  </select>
                </label>
                <div class="ml-auto grid grid-cols-[72px_72px_auto] items-end gap-2">
                  <NumberField
                    label="Back"
                    value={rule.backSeconds}
                    placeholder={String(settings.backSeconds)}
                    min={limits.backSeconds.min}
                    max={limits.backSeconds.max}
                    onChange={(backSeconds) => updateRule(index, { backSeconds })}
                  />
                  <NumberField
                    label="Fwd"
                    value={rule.forwardSeconds}
                    placeholder={String(settings.forwardSeconds)}
                    min={limits.forwardSeconds.min}
                    max={limits.forwardSeconds.max}
                    onChange={(forwardSeconds) => updateRule(index, { forwardSeconds })}
                  />
                  <button
                    type="button"
                    aria-label="Remove rule"
                    class="mb-1.5 px-1 text-muted-ink hover:text-error-ink"
                    onClick={() => removeRule(index)}
                  >
                    ✕
                  </button>
                </div>
              </div>
            ))}
          </div>
        )}
      </SettingsSection>

      {status?.appVolume && (
        <SettingsSection title="App volume">
          <div class="mb-3 grid grid-cols-[1fr_96px] gap-3">
            <label class="block">
              <span class="mb-1 block text-xs text-muted-ink">Volume keys change</span>
              <select
                class={selectStyle}
                value={settings.volumeKeys}
                onChange={(event) =>
                  updateSettings({
                    volumeKeys: event.currentTarget.value as Settings["volumeKeys"],
                  })
                }
              >
                <option value="system">the system volume</option>
                <option value="playingApp">the playing app's volume</option>
              </select>
            </label>
            <NumberField
              label="Step"
              suffix="%"
              value={settings.volumeStep}
              min={limits.volumeStep.min}
              max={limits.volumeStep.max}
              onChange={globalField("volumeStep")}
            />
          </div>
          <p class="mb-3 text-muted-ink">
            {settings.volumeKeys === "playingApp"
              ? `The app playing media (or else the loudest one) gets the keys. Hold ${modifierHint} for the system volume. Windows won't show its volume popup for these.`
              : "Pick “the playing app” to turn a video down without touching everything else."}
          </p>
          {apps.error != null && (
            <p class="mb-2 text-red-600 dark:text-red-400">{apps.error}</p>
          )}
          <AppVolumeList apps={apps.apps} onChanged={() => apps.refresh(false)} />
        </SettingsSection>
      )}

      <SettingsSection title="Recent">
        {recent.length === 0 ? (
          <p class="text-muted-ink">Press ⏮ or ⏭ and it shows up here.</p>
        ) : (
          <ul class="flex flex-col gap-1">
            {recent.map((entry) => (
              <li key={entry.key} class="flex items-baseline justify-between gap-3">
                <span class="min-w-0 truncate">
                  <span class="font-medium">{entry.summary}</span>
                  {entry.title && <span class="text-muted-ink"> · {entry.title}</span>}
                </span>
                <time class="shrink-0 text-xs text-muted-ink">
                  {entry.at.toLocaleTimeString(undefined, {
                    hour: "numeric",
                    minute: "2-digit",
                    second: "2-digit",
                  })}
                </time>
              </li>
            ))}
          </ul>
        )}
      </SettingsSection>

      {startAtLogin != null && (
        <div class="flex items-center justify-between">
          <span>Start with the system</span>
          <ToggleSwitch
            label="Start with the system"
            checked={startAtLogin}
            onChange={toggleStartAtLogin}
          />
        </div>
      )}
    </div>
  );
}
