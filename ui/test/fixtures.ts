// Sample records shared by the jsdom tests and the browser check.
import type { AppStatus, AudioApp, NowPlaying, Settings } from "../src/types";

const art = (from: string, to: string) =>
  "data:image/svg+xml," +
  encodeURIComponent(
    `<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><defs><linearGradient id="g" x2="1" y2="1"><stop offset="0" stop-color="${from}"/><stop offset="1" stop-color="${to}"/></linearGradient></defs><rect width="64" height="64" fill="url(#g)"/><circle cx="32" cy="32" r="12" fill="#fff8"/></svg>`,
  );

const icon = (color: string) =>
  "data:image/svg+xml," +
  encodeURIComponent(
    `<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32"><rect width="32" height="32" rx="8" fill="${color}"/><path d="M10 9v14l13-7z" fill="#fff"/></svg>`,
  );

export function session(fields: Partial<NowPlaying> & { appId: string }): NowPlaying {
  return {
    appName: "Player",
    appIcon: null,
    title: "A song",
    artist: "",
    artId: null,
    playing: false,
    canPlayPause: true,
    canNext: true,
    canPrev: true,
    canSeek: true,
    positionMs: 0,
    durationMs: 200_000,
    rate: 1,
    canSetRate: false,
    backSeconds: 15,
    forwardSeconds: 30,
    keyTarget: false,
    ...fields,
  };
}

export function audioApp(fields: Partial<AudioApp> & { id: string }): AudioApp {
  return { name: fields.id, exe: fields.id, icon: null, volume: 1, muted: false, peak: 0, ...fields };
}

export const defaultSettings: Settings = {
  enabled: true,
  backSeconds: 15,
  forwardSeconds: 30,
  holdMs: 600,
  rules: [{ app: "Spotify", mode: "track", backSeconds: null, forwardSeconds: null }],
  volumeKeys: "system",
  volumeStep: 5,
};

export const sampleSessions: NowPlaying[] = [
  session({
    appId: "spotify",
    appName: "Spotify",
    appIcon: icon("#1db954"),
    title: "Weightless Afternoon",
    artist: "The Quiet Rooms",
    artId: "mac:spotify",
    playing: true,
    positionMs: 61_000,
    durationMs: 215_000,
    keyTarget: true,
  }),
  session({
    appId: "chromium!tab42",
    appName: "Chromium",
    appIcon: icon("#4285f4"),
    title: "How tides work — a long lecture with a title that does not fit on one line",
    artist: "Ocean Channel",
    artId: "url:https://img.example/tides.jpg",
    playing: true,
    positionMs: 1_830_000,
    durationMs: 3_725_000,
    rate: 1.5,
    canSetRate: true,
    canNext: false,
    forwardSeconds: 120,
  }),
  session({
    appId: "podcasts",
    appName: "Podcasts",
    title: "",
    artist: "",
    durationMs: null,
    positionMs: null,
    canSeek: false,
    canPrev: false,
  }),
];

export const sampleArt: Record<string, string> = {
  "mac:spotify": art("#f59e0b", "#be123c"),
  "url:https://img.example/tides.jpg": art("#0ea5e9", "#1e3a8a"),
};

export const sampleApps: AudioApp[] = [
  audioApp({ id: "spotify", name: "Spotify", icon: icon("#1db954"), volume: 0.8, peak: 1 }),
  audioApp({ id: "chromium", name: "Chromium", icon: icon("#4285f4"), volume: 0.45, muted: true }),
  audioApp({ id: "org.mozilla.firefox", name: "Firefox", volume: 1 }),
];

export const sampleStatus: AppStatus = {
  platform: "macos",
  hookError: null,
  needsAccessibility: true,
  appVolume: true,
  devBuild: false,
};
