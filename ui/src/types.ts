// Records exchanged with the app, key for key as the app writes them.
// tests/records/ at the top of the repository holds one example of each, as
// the app's own tests check it writes them; test/records.test.ts checks
// these types against the same files.

export interface NowPlaying {
  appId: string;
  appName: string;
  appIcon: string | null;
  title: string;
  artist: string;
  artId: string | null;
  playing: boolean;
  canPlayPause: boolean;
  canNext: boolean;
  canPrev: boolean;
  canSeek: boolean;
  positionMs: number | null;
  durationMs: number | null;
  rate: number | null;
  canSetRate: boolean;
  backSeconds: number;
  forwardSeconds: number;
  keyTarget: boolean;
}

export interface AudioApp {
  id: string;
  name: string;
  exe: string;
  icon: string | null;
  volume: number;
  muted: boolean;
  peak: number;
}

export interface AppStatus {
  platform: string;
  hookError: string | null;
  needsAccessibility: boolean;
  appVolume: boolean;
  devBuild?: boolean;
  /** Why the last change of the settings could not be saved (the tray's too). */
  settingsError?: string | null;
  /** Why settings.json could not be used at start, and where it was kept. */
  settingsNotice?: string | null;
}

export type RuleMode = "seek" | "track";
export type VolumeKeysMode = "system" | "playingApp";

export interface AppRule {
  app: string;
  mode: RuleMode;
  backSeconds: number | null;
  forwardSeconds: number | null;
}

export interface Settings {
  enabled: boolean;
  backSeconds: number;
  forwardSeconds: number;
  holdMs: number;
  rules: AppRule[];
  volumeKeys: VolumeKeysMode;
  volumeStep: number;
}

export type Control =
  | { type: "playPause" | "next" | "previous" | "back" | "forward" | "focus" | "select" }
  | { type: "seekTo"; positionMs: number }
  | { type: "setRate"; rate: number };

export interface MediaAction {
  appId: string | null;
  title: string | null;
  summary: string;
}
