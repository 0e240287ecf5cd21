// @vitest-environment node
// Opens the built page in headless Chromium against a fake app interface and
// keeps screenshots of both views, light and dark, in test-artifacts/.
import { existsSync, mkdirSync, readFileSync, readdirSync } from "node:fs";
import { extname, join } from "node:path";
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { defaultSettings, sampleApps, sampleArt, sampleSessions, sampleStatus } from "./fixtures";

const CHROMIUM = "/usr/bin/chromium";
const ORIGIN = "http://tunewell.test";
const root = join(import.meta.dirname, "..");
const dist = join(root, "dist");
const artifacts = join(root, "test-artifacts");
const MAC_AGENT =
  "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)";

interface FakeData {
  label: string;
  sessions: unknown;
  apps: unknown;
  art: Record<string, string>;
  status: unknown;
  settings: unknown;
}

// Runs inside the page before its scripts: the app interface with canned answers.
function installFake(data: FakeData) {
  const w = window as unknown as Record<string, unknown>;
  const calls: [string, unknown][] = [];
  w.__calls = calls;
  localStorage.setItem("mixer.volumeOpen", "1");
  const answers: Record<string, (args: Record<string, unknown>) => unknown> = {
    get_now_playing: () => data.sessions,
    get_audio_apps: () => data.apps,
    get_media_art: (args) => data.art[args.artId as string] ?? null,
    get_status: () => data.status,
    get_settings: () => data.settings,
    "plugin:autostart|is_enabled": () => true,
  };
  const events: Record<string, unknown[]> = {
    "mixer-shown": [null],
    "media-action": [
      { appId: "spotify", title: "Weightless Afternoon", summary: "Spotify: back 15 s" },
      { appId: "chromium!tab42", title: null, summary: "Chromium: forward 2 min" },
      { appId: "spotify", title: "Weightless Afternoon", summary: "Spotify: next track" },
    ],
  };
  w.__TUNEWELL__ = {
    label: data.label,
    invoke: async (command: string, args: Record<string, unknown> = {}) => {
      calls.push([command, args]);
      const answer = answers[command];
      return answer ? answer(args) : null;
    },
    listen: async (event: string, handler: (payload: unknown) => void) => {
      for (const payload of events[event] ?? []) setTimeout(() => handler(payload), 0);
      return () => {};
    },
  };
}

async function serveDist(page: Page) {
  const types: Record<string, string> = {
    ".html": "text/html",
    ".js": "text/javascript",
    ".css": "text/css",
  };
  await page.route(`${ORIGIN}/**`, (route) => {
    const path = new URL(route.request().url()).pathname;
    const file = join(dist, path === "/" ? "index.html" : path);
    if (!file.startsWith(dist) || !existsSync(file)) return route.fulfill({ status: 404 });
    return route.fulfill({ body: readFileSync(file), contentType: types[extname(file)] });
  });
}

let browser: Browser;

beforeAll(async () => {
  if (!existsSync(CHROMIUM))
    throw new Error(`${CHROMIUM} is missing: install Debian's chromium package (scripts/setup)`);
  if (!existsSync(join(dist, "index.html")))
    throw new Error("dist/ is missing: run `npm run build` first");
  mkdirSync(artifacts, { recursive: true });
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--no-first-run"],
  });
}, 30_000);

afterAll(async () => {
  await browser?.close();
});

async function open(label: string, scheme: "light" | "dark", mac: boolean) {
  const context = await browser.newContext({
    viewport: label === "mixer" ? { width: 340, height: 240 } : { width: 560, height: 760 },
    deviceScaleFactor: 2,
    colorScheme: scheme,
    userAgent: mac ? MAC_AGENT : undefined,
  });
  const page = await context.newPage();
  const errors: string[] = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  await serveDist(page);
  await page.addInitScript(installFake, {
    label,
    sessions: sampleSessions,
    apps: sampleApps,
    art: sampleArt,
    status: sampleStatus,
    settings: defaultSettings,
  });
  return { context, page, errors };
}

describe("the built page in Chromium", { timeout: 30_000 }, () => {
  it("is exactly one page, one script and one stylesheet", () => {
    const assets = readdirSync(join(dist, "assets"));
    expect(readdirSync(dist).sort()).toEqual(["assets", "index.html"]);
    expect(assets).toHaveLength(2);
    const css = assets.find((name) => /^index-[\w-]+\.css$/.test(name));
    const js = assets.find((name) => /^index-[\w-]+\.js$/.test(name));
    const page = readFileSync(join(dist, "index.html"), "utf8");
    expect(page).toContain(`<script type="module" crossorigin src="/assets/${js}"></script>`);
    expect(page).toContain(`href="/assets/${css}"`);
    expect(page).toContain('<div id="root"></div>');
  });

  for (const scheme of ["light", "dark"] as const) {
    it(`shows the mixer (${scheme})`, async () => {
      const mac = scheme === "dark";
      const { context, page, errors } = await open("mixer", scheme, mac);
      if (mac) {
        // Stands in for the panel's dark vibrancy behind the transparent page.
        const cdp = await context.newCDPSession(page);
        await cdp.send("Emulation.setDefaultBackgroundColorOverride", {
          color: { r: 38, g: 40, b: 46, a: 1 },
        });
      }
      await page.goto(`${ORIGIN}/index.html`);
      await page.getByText("Weightless Afternoon").waitFor();
      await page.getByText("Firefox").waitFor();
      await page.waitForFunction(() =>
        Array.from(document.querySelectorAll("img")).every((img) => img.complete),
      );
      const html = page.locator("html");
      await expect(html.getAttribute("class")).resolves.toContain("glass");
      await expect(html.getAttribute("data-platform")).resolves.toBe(mac ? "macos" : "other");
      const height = await page.evaluate(() => {
        const calls = (window as unknown as { __calls: [string, { height: number }][] }).__calls;
        return calls.filter(([name]) => name === "fit_mixer").at(-1)?.[1].height ?? 0;
      });
      expect(height).toBeGreaterThan(200);
      await page.setViewportSize({ width: 340, height });
      await page.screenshot({ path: join(artifacts, `mixer-${scheme}.png`) });
      expect(errors).toEqual([]);
      await context.close();
    });

    it(`shows the settings (${scheme})`, async () => {
      const { context, page, errors } = await open("main", scheme, true);
      await page.goto(`${ORIGIN}/index.html`);
      await page.getByText("Chromium: forward 2 min").waitFor();
      await page.getByText("Firefox").waitFor();
      await page.screenshot({ path: join(artifacts, `settings-${scheme}.png`), fullPage: true });
      expect(errors).toEqual([]);
      await context.close();
    });
  }
});
