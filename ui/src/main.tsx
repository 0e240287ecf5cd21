import { render } from "preact";
import { windowLabel } from "./api";
import { MixerView } from "./mixer/MixerView";
import { SettingsView } from "./settings/SettingsView";
import "./styles.css";

/** Marks the document for its window and platform, then shows that window's view. */
export function start(root: HTMLElement) {
  const isMixer = windowLabel() === "mixer";
  const html = document.documentElement;
  html.classList.toggle("glass", isMixer);
  html.dataset.window = isMixer ? "mixer" : "main";
  html.dataset.platform = navigator.userAgent.includes("Mac OS X") ? "macos" : "other";
  render(isMixer ? <MixerView /> : <SettingsView />, root);
}

const root = document.getElementById("root");
if (root) start(root);
