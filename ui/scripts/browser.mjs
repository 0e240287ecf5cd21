// @ts-check
// Opens the built page (dist/) in Debian's headless Chromium with a stand-in
// for the app's page interface. Shared by the browser check and the measure script.
import { existsSync, readFileSync } from "node:fs";
import { createServer } from "node:http";
import { extname, join } from "node:path";
import { chromium } from "playwright-core";

export const CHROMIUM = "/usr/bin/chromium";
export const dist = join(import.meta.dirname, "..", "dist");
const MAC_AGENT =
  "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)";
const WINDOWS_AGENT =
  "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko)";
/** @type {Record<string, string>} */
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };

/**
 * Serves dist/ on a free loopback port, as the app serves its embedded files.
 * @returns {Promise<{ origin: string, close: () => Promise<void> }>}
 */
export async function serve() {
  const server = createServer((request, response) => {
    const path = new URL(request.url ?? "/", "http://localhost").pathname;
    const file = join(dist, path === "/" ? "index.html" : path);
    if (!file.startsWith(dist) || !existsSync(file)) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
    response.end(readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(undefined)));
  const address = /** @type {import("node:net").AddressInfo} */ (server.address());
  return {
    origin: `http://127.0.0.1:${address.port}`,
    close: () => new Promise((resolve) => server.close(() => resolve(undefined))),
  };
}

/** Starts headless Chromium; fails with a clear message when it or dist/ is missing. */
export async function launch() {
  if (!existsSync(CHROMIUM))
    throw new Error(`${CHROMIUM} is missing: install Debian's chromium package (scripts/setup)`);
  if (!existsSync(join(dist, "index.html")))
    throw new Error("dist/ is missing: run `npm run build` first");
  return chromium.launch({
    executablePath: CHROMIUM,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--no-first-run"],
  });
}

/**
 * A new page for one window, with the fake
 * app and its answers installed before any page script runs.
 * @param {import("playwright-core").Browser} browser
 * @param {{ label: string, scheme?: "light" | "dark", mac?: boolean, windows?: boolean, reducedMotion?: "reduce" | "no-preference", data: FakeData }} options
 */
export async function openWindow(browser, { label, scheme = "light", mac = false, windows = false, reducedMotion = "no-preference", data }) {
  const context = await browser.newContext({
    viewport: label === "mixer" ? { width: 340, height: 240 } : { width: 560, height: 760 },
    deviceScaleFactor: 2,
    colorScheme: scheme,
    reducedMotion,
    userAgent: mac ? MAC_AGENT : windows ? WINDOWS_AGENT : undefined,
  });
  const page = await context.newPage();
  /** @type {string[]} */
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  await page.addInitScript(installFake, { ...data, label });
  return { context, page, errors };
}

/**
 * @typedef {{
 *   sessions: unknown[], apps: unknown[], art: Record<string, string>,
 *   status: unknown, settings: unknown, events?: Record<string, unknown[]>,
 *   failures?: Record<string, string>
 * }} FakeData
 */

/**
 * Runs inside the page: window.__TUNEWELL__ with canned answers (a command
 * named in failures fails with its text); every call is kept in
 * window.__calls and each event's payloads are sent once listened to.
 * @param {FakeData & { label: string }} data
 */
function installFake(data) {
  /** @type {[string, Record<string, unknown>][]} */
  const calls = [];
  /** @type {Record<string, (args: Record<string, unknown>) => unknown>} */
  const answers = {
    get_now_playing: () => data.sessions,
    get_audio_apps: () => data.apps,
    get_media_art: (args) => data.art[String(args.artId)] ?? null,
    get_status: () => data.status,
    get_settings: () => data.settings,
    "plugin:autostart|is_enabled": () => true,
  };
  const w = /** @type {any} */ (window);
  w.__calls = calls;
  w.__TUNEWELL__ = {
    label: data.label,
    invoke: async (/** @type {string} */ command, args = {}) => {
      calls.push([command, args]);
      const failure = data.failures?.[command];
      if (failure !== undefined) throw failure;
      return answers[command]?.(args) ?? null;
    },
    listen: async (/** @type {string} */ event, /** @type {(p: unknown) => void} */ handler) => {
      for (const payload of data.events?.[event] ?? []) setTimeout(() => handler(payload), 0);
      return () => {};
    },
  };
}

/**
 * Runs inside the page: the WCAG contrast ratio of every text shown inside
 * the elements that `cards` selects (their fields' values or placeholders
 * and their drawn numbers too) against what lies behind it: its own and its
 * ancestors' backgrounds over the page's opaque surface. Text of a disabled
 * control is left out, as the guidelines leave it out.
 * @param {string} cards
 * @returns {{ text: string, ratio: number }[]}
 */
export function cardTextContrasts(cards) {
  const canvas = document.createElement("canvas");
  canvas.width = canvas.height = 1;
  const paint = /** @type {CanvasRenderingContext2D} */ (canvas.getContext("2d", { willReadFrequently: true }));
  /** Any CSS colour as sRGB bytes and alpha. @param {string} css */
  const rgba = (css) => {
    paint.clearRect(0, 0, 1, 1);
    paint.fillStyle = "transparent";
    paint.fillStyle = css;
    paint.fillRect(0, 0, 1, 1);
    const [r, g, b, a] = paint.getImageData(0, 0, 1, 1).data;
    return [r, g, b, a / 255];
  };
  /** @param {number[]} top @param {number[]} under */
  const over = (top, under) => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3])).concat(1);
  /** @param {number[]} c */
  const luminance = (c) => {
    const [r, g, b] = c.slice(0, 3).map((v) => {
      const x = v / 255;
      return x <= 0.04045 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const surface = [
    getComputedStyle(document.body, "::before").backgroundColor,
    getComputedStyle(document.body).backgroundColor,
    getComputedStyle(document.documentElement).backgroundColor,
  ]
    .map(rgba)
    .find((c) => c[3] === 1) ?? [255, 255, 255, 1];

  /** @type {{ text: string, ratio: number }[]} */
  const found = [];
  for (const card of document.querySelectorAll(cards)) {
    for (const element of card.querySelectorAll("*")) {
      const style = getComputedStyle(element);
      let text = "";
      let colour = style.color;
      if (element instanceof HTMLInputElement || element instanceof HTMLSelectElement) {
        if (element.type === "range") continue;
        text = element instanceof HTMLSelectElement ? element.selectedOptions[0]?.text ?? "" : element.value;
        if (!text && element instanceof HTMLInputElement) {
          text = element.placeholder;
          colour = getComputedStyle(element, "::placeholder").color;
        }
      } else if (element instanceof SVGTextElement) {
        text = element.textContent ?? "";
        colour = style.fill;
      } else {
        for (const node of element.childNodes) if (node.nodeType === Node.TEXT_NODE) text += node.textContent;
      }
      text = text.trim();
      if (!text || !element.checkVisibility({ visibilityProperty: true })) continue;
      if (element.closest("button:disabled, select:disabled, input:disabled")) continue;
      let behind = surface;
      let opacity = 1;
      const chain = [];
      for (let at = /** @type {Element | null} */ (element); at; at = at.parentElement) chain.unshift(at);
      for (const at of chain) {
        const own = getComputedStyle(at);
        opacity *= Number(own.opacity);
        const fill = rgba(own.backgroundColor);
        behind = over([...fill.slice(0, 3), fill[3] * opacity], behind);
      }
      const ink = rgba(colour);
      const shown = over([...ink.slice(0, 3), ink[3] * opacity], behind);
      const [light, dark] = [luminance(shown), luminance(behind)].sort((a, b) => b - a);
      found.push({ text, ratio: Math.round(((light + 0.05) / (dark + 0.05)) * 100) / 100 });
    }
  }
  return found;
}

/**
 * Runs inside the page: every text field and selection whose text (its
 * value, else its placeholder; a selection's chosen option) is wider than
 * the room inside its padding, which the field would cut off.
 * @returns {{ text: string, width: number, room: number }[]}
 */
export function clippedFieldTexts() {
  const paint = /** @type {CanvasRenderingContext2D} */ (document.createElement("canvas").getContext("2d"));
  /** @type {{ text: string, width: number, room: number }[]} */
  const clipped = [];
  for (const field of document.querySelectorAll("input:not([type=range]), select")) {
    const input = /** @type {HTMLInputElement | HTMLSelectElement} */ (field);
    const text =
      input instanceof HTMLSelectElement ? input.selectedOptions[0]?.text ?? "" : input.value || input.placeholder;
    const style = getComputedStyle(input);
    paint.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    const width = Math.ceil(paint.measureText(text).width);
    const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    if (width > room) clipped.push({ text, width, room });
  }
  return clipped;
}
