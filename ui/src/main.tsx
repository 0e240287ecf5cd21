import { render } from "preact";
import { windowLabel } from "./api";
import { MixerView } from "./mixer/MixerView";
import { SettingsView } from "./settings/SettingsView";
import "./styles.css";

/** The platform marker: "macos", "linux" (the app's own surface under the mixer) or "other". */
export function platformOf(agent: string): string {
  if (agent.includes("Mac OS X")) return "macos";
  return agent.includes("Linux") ? "linux" : "other";
}

/** Marks the document for its window and platform, then shows that window's view. */
export function start(root: HTMLElement) {
  const isMixer = windowLabel() === "mixer";
  const html = document.documentElement;
  html.classList.toggle("glass", isMixer);
  html.dataset.window = isMixer ? "mixer" : "main";
  html.dataset.platform = platformOf(navigator.userAgent);
  render(isMixer ? <MixerView /> : <SettingsView />, root);
}

const root = document.getElementById("root");
if (root) start(root);
