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
 *   status: unknown, settings: unknown, events?: Record<string, unknown[]>
 * }} FakeData
 */

/**
 * Runs inside the page: window.__TUNEWELL__ with canned answers; every call is
 * kept in window.__calls and each event's payloads are sent once listened to.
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
      return answers[command]?.(args) ?? null;
    },
    listen: async (/** @type {string} */ event, /** @type {(p: unknown) => void} */ handler) => {
      for (const payload of data.events?.[event] ?? []) setTimeout(() => handler(payload), 0);
      return () => {};
    },
  };
}
