// The only module that touches the page-side API the app injects as
// window.__TUNEWELL__. Every failure reaches the views as its text, unchanged.
import type { AppStatus, AudioApp, Control, NowPlaying, Settings } from "./types";

export interface Bridge {
  label: string;
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

declare global {
  interface Window {
    __TUNEWELL__?: Bridge;
  }
}

export type Unlisten = () => void;

const MISSING = "the app's page interface is missing";

/** The failure value of a command turned into the text the views show. */
export function errorText(failure: unknown): string {
  return typeof failure === "string" ? failure : String(failure);
}

/** This window's label ("main" or "mixer"); "main" when the app gave none. */
export function windowLabel(): string {
  return window.__TUNEWELL__?.label ?? "main";
}

export async function invoke<T>(command: string, args?: Record<string, unknown>): Promise<T> {
  const bridge = window.__TUNEWELL__;
  if (!bridge) throw MISSING;
  try {
    return (await (args === undefined ? bridge.invoke(command) : bridge.invoke(command, args))) as T;
  } catch (failure) {
    throw errorText(failure);
  }
}

export function listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  const bridge = window.__TUNEWELL__;
  if (!bridge) return Promise.reject(MISSING);
  return bridge.listen(event, handler as (payload: unknown) => void);
}

export const getSettings = () => invoke<Settings>("get_settings");
export const setSettings = (settings: Settings) => invoke<Settings>("set_settings", { settings });
export const getNowPlaying = () => invoke<NowPlaying[]>("get_now_playing");
export const sendControl = (appId: string, control: Control) =>
  invoke<null>("tunewell", { appId, control });
export const dismissMedia = (appId: string) => invoke<null>("dismiss_media", { appId });
export const getMediaArt = (artId: string) => invoke<string | null>("get_media_art", { artId });
export const getStatus = () => invoke<AppStatus>("get_status");
export const requestAccessibility = () => invoke<null>("request_accessibility");
export const getAudioApps = () => invoke<AudioApp[]>("get_audio_apps");
export const setAppVolume = (id: string, volume: number) =>
  invoke<null>("set_app_volume", { id, volume });
export const setAppMute = (id: string, muted: boolean) =>
  invoke<null>("set_app_mute", { id, muted });
export const fitMixer = (height: number) => invoke<null>("fit_mixer", { height });
export const hideMixer = () => invoke<null>("hide_mixer");
export const openSettings = () => invoke<null>("open_settings");
export const setAutostartEnabled = (on: boolean) =>
  invoke<null>("set_autostart_enabled", { on });
export const isAutostartEnabled = () => invoke<boolean>("plugin:autostart|is_enabled");
