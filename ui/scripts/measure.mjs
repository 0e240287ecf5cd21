// Prints the Brotli-compressed sizes of the three built files and the time
// from page load to the first rendered view in headless Chromium.
import { readFileSync, readdirSync } from "node:fs";
import { loadavg } from "node:os";
import { join } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";
import { dist, launch, openWindow, serve } from "./browser.mjs";

const RUNS = 7;

// The same settings as the native build's embedding: best quality, generic mode.
const brotli = (bytes) =>
  brotliCompressSync(bytes, {
    params: {
      [constants.BROTLI_PARAM_QUALITY]: 11,
      [constants.BROTLI_PARAM_LGWIN]: 22,
      [constants.BROTLI_PARAM_MODE]: constants.BROTLI_MODE_GENERIC,
    },
  }).length;

const files = ["index.html", ...readdirSync(join(dist, "assets")).map((name) => `assets/${name}`)];
let plainTotal = 0;
let packedTotal = 0;
console.log("file                              plain bytes   brotli bytes");
for (const file of files) {
  const bytes = readFileSync(join(dist, file));
  const packed = brotli(bytes);
  plainTotal += bytes.length;
  packedTotal += packed;
  console.log(`/${file.padEnd(32)} ${String(bytes.length).padStart(11)} ${String(packed).padStart(14)}`);
}
console.log(`${"total".padEnd(33)} ${String(plainTotal).padStart(11)} ${String(packedTotal).padStart(14)}`);

const session = (appId, title, fields = {}) => ({
  appId, appName: "Player", appIcon: null, title, artist: "Artist", artId: null, playing: true,
  canPlayPause: true, canNext: true, canPrev: true, canSeek: true, positionMs: 60000,
  durationMs: 200000, rate: 1, canSetRate: true, backSeconds: 15, forwardSeconds: 30,
  keyTarget: false, ...fields,
});
const data = {
  sessions: [session("a", "First"), session("b", "Second", { playing: false })],
  apps: [{ id: "a", name: "Player", exe: "a", icon: null, volume: 0.5, muted: false, peak: 1 }],
  art: {},
  status: { platform: "macos", hookError: null, needsAccessibility: false, appVolume: true },
  settings: {
    enabled: true, backSeconds: 15, forwardSeconds: 30, holdMs: 600,
    rules: [{ app: "Spotify", mode: "track", backSeconds: null, forwardSeconds: null }],
    volumeKeys: "system", volumeStep: 5,
  },
  events: { "mixer-shown": [null] },
};

// Milliseconds since navigation start: the view's first render into #root,
// and the first render that shows the app's data (a card, or the settings form).
function watchRender(selector) {
  const marks = {};
  window.__marks = marks;
  new MutationObserver(() => {
    const root = document.getElementById("root");
    if (!root) return;
    if (marks.first == null && root.childElementCount > 0) marks.first = performance.now();
    if (marks.filled == null && root.querySelector(selector)) marks.filled = performance.now();
  }).observe(document, { childList: true, subtree: true });
}

console.log(`load average ${loadavg().map((value) => value.toFixed(1)).join(" ")} on this machine`);
const median = (values) => values.sort((a, b) => a - b)[Math.floor(values.length / 2)];
const server = await serve();
const browser = await launch();
try {
  for (const [label, selector] of [["mixer", "li"], ["main", "h1"]]) {
    const first = [];
    const filled = [];
    const afterScript = [];
    for (let run = 0; run < RUNS; run++) {
      const { context, page } = await openWindow(browser, { label, data });
      await page.addInitScript(watchRender, selector);
      await page.goto(`${server.origin}/index.html`);
      await page.waitForFunction(() => window.__marks.filled != null);
      const marks = await page.evaluate(() => ({
        ...window.__marks,
        script: Math.max(...performance.getEntriesByType("resource").map((entry) => entry.responseEnd)),
      }));
      first.push(marks.first);
      filled.push(marks.filled);
      afterScript.push(marks.first - marks.script);
      await context.close();
    }
    const view = label === "mixer" ? "mixer view" : "settings view";
    console.log(
      `${view}: first render ${median(first).toFixed(1)} ms after navigation start ` +
        `(${median(afterScript).toFixed(1)} ms after the script and stylesheet arrived), ` +
        `with the app's data ${median(filled).toFixed(1)} ms (median of ${RUNS})`,
    );
  }
} finally {
  await browser.close();
  await server.close();
}
