// @vitest-environment node
// Opens the built page in headless Chromium against a fake app interface and
// keeps screenshots of both views, light and dark, in test-artifacts/.
import { mkdirSync, readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import type { Browser } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { cardTextContrasts, clippedFieldTexts, dist, launch, openWindow, serve } from "../scripts/browser.mjs";
import { defaultSettings, sampleApps, sampleArt, sampleSessions, sampleStatus } from "./fixtures";

const artifacts = join(import.meta.dirname, "..", "test-artifacts");

const data = {
  sessions: sampleSessions,
  apps: sampleApps,
  art: sampleArt,
  status: sampleStatus,
  settings: defaultSettings,
  events: {
    "mixer-shown": [null],
    "media-action": [
      { appId: "spotify", title: "Weightless Afternoon", summary: "Spotify: back 15 s" },
      { appId: "chromium!tab42", title: null, summary: "Chromium: forward 2 min" },
      { appId: "spotify", title: "Weightless Afternoon", summary: "Spotify: next track" },
    ],
  },
};

let browser: Browser;
let server: Awaited<ReturnType<typeof serve>>;

beforeAll(async () => {
  mkdirSync(artifacts, { recursive: true });
  server = await serve();
  browser = await launch();
}, 30_000);

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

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
      const { context, page, errors } = await openWindow(browser, { label: "mixer", scheme, mac, data });
      await page.addInitScript(() => localStorage.setItem("mixer.volumeOpen", "1"));
      if (mac) {
        // Stands in for the panel's dark vibrancy behind the transparent page.
        const cdp = await context.newCDPSession(page);
        await cdp.send("Emulation.setDefaultBackgroundColorOverride", {
          color: { r: 38, g: 40, b: 46, a: 1 },
        });
      }
      await page.goto(`${server.origin}/index.html`);
      await page.getByText("Weightless Afternoon").waitFor();
      await page.getByText("Firefox").waitFor();
      await page.waitForFunction(() =>
        Array.from(document.querySelectorAll("img")).every((img) => img.complete),
      );
      const html = page.locator("html");
      await expect(html.getAttribute("class")).resolves.toContain("glass");
      await expect(html.getAttribute("data-platform")).resolves.toBe(mac ? "macos" : "linux");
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
      const { context, page, errors } = await openWindow(browser, { label: "main", scheme, mac: true, data });
      await page.goto(`${server.origin}/index.html`);
      await page.getByText("Chromium: forward 2 min").waitFor();
      await page.getByText("Firefox").waitFor();
      await page.screenshot({ path: join(artifacts, `settings-${scheme}.png`), fullPage: true });
      expect(errors).toEqual([]);
      await context.close();
    });
  }

  const clear = "rgba(0, 0, 0, 0)";
  const dark = "rgb(23, 25, 30)";
  const light = "rgb(245, 246, 248)";
  it.each([
    // On macOS text inside cards stays dark on their light glass.
    { name: "macOS, dark", scheme: "dark", mac: true, page: light, card: dark, body: clear, surface: clear },
    { name: "macOS, light", scheme: "light", mac: true, page: dark, card: dark, body: clear, surface: clear },
    // Linux: the page draws its own surface behind the content, and dark
    // cards on it in dark mode.
    { name: "Linux, dark", scheme: "dark", mac: false, page: light, card: light, body: clear, surface: "rgb(43, 45, 50)" },
    { name: "Linux, light", scheme: "light", mac: false, page: dark, card: dark, body: clear, surface: "rgb(242, 243, 245)" },
    {
      name: "other, dark",
      scheme: "dark",
      mac: false,
      windows: true,
      page: dark,
      card: dark,
      body: "rgba(255, 255, 255, 0.1)",
      surface: clear,
    },
  ] as const)("colours the mixer on $name", async (want) => {
    const { scheme, mac, page: pageInk, card, body, surface } = want;
    const windows = "windows" in want;
    const { context, page } = await openWindow(browser, { label: "mixer", scheme, mac, windows, data });
    await page.goto(`${server.origin}/index.html`);
    await page.getByText("Weightless Afternoon").waitFor();
    const colours = await page.evaluate(() => ({
      page: getComputedStyle(document.querySelector("h1")!).color,
      card: getComputedStyle(document.querySelector("li .font-medium")!).color,
      body: getComputedStyle(document.body).backgroundColor,
      surface: getComputedStyle(document.body, "::before").backgroundColor,
    }));
    expect(colours).toEqual({ page: pageInk, card, body, surface });
    await context.close();
  });

  // Every text on a card, its fields' placeholders, a card's error line and
  // the open speed menu included, in the panel as this platform draws it.
  it.each(["light", "dark"] as const)("reads at 4.5:1 or better on every card of the mixer (%s)", async (scheme) => {
    const failing = { ...data, failures: { tunewell: "Spotify didn't answer" } };
    const { context, page } = await openWindow(browser, { label: "mixer", scheme, data: failing });
    await page.addInitScript(() => localStorage.setItem("mixer.volumeOpen", "1"));
    await page.setViewportSize({ width: 340, height: 780 });
    await page.goto(`${server.origin}/index.html`);
    await page.getByText("Firefox").waitFor();
    await page.getByRole("button", { name: "Previous track" }).first().click();
    await page.getByText("Spotify didn't answer").waitFor();
    await page.getByRole("button", { name: "Speed 1.5×" }).hover();
    await page.getByRole("slider", { name: "Playback speed" }).waitFor();
    await page.screenshot({ path: join(artifacts, `contrast-mixer-${scheme}.png`) });
    const found = await page.evaluate(cardTextContrasts, ".glass-card");
    expect(found.map((entry) => entry.text)).toEqual(
      expect.arrayContaining([
        "Weightless Afternoon", "The Quiet Rooms · Spotify", "1:01", "Spotify didn't answer", "15",
        "1.5×", "1.25×", "Untitled", "P", "80%", "muted", "F", "Turn on media keys",
      ]),
    );
    expect(found.filter((entry) => entry.ratio < 4.5)).toEqual([]);
    await context.close();
  });

  it.each(["light", "dark"] as const)("reads at 4.5:1 or better in every section of the settings (%s)", async (scheme) => {
    const rules = [...defaultSettings.rules, { app: "", mode: "seek", backSeconds: 5, forwardSeconds: null }];
    const { context, page } = await openWindow(browser, {
      label: "main",
      scheme,
      data: { ...data, settings: { ...defaultSettings, rules } },
    });
    await page.goto(`${server.origin}/index.html`);
    await page.getByText("Chromium: forward 2 min").waitFor();
    await page.getByText("Firefox").waitFor();
    const found = await page.evaluate(cardTextContrasts, "section");
    expect(found.map((entry) => entry.text)).toEqual(
      expect.arrayContaining(["Spotify", "App id contains", "15", "30", "ms", "✕", "Add rule", "80%", "· Weightless Afternoon"]),
    );
    expect(found.filter((entry) => entry.ratio < 4.5)).toEqual([]);
    await context.close();
  });

  // The settings window opens 560 px wide and can be narrowed to 420 px.
  it.each([560, 420])("fits the text of every field in a settings window %i px wide", async (width) => {
    const rules = [defaultSettings.rules[0], { app: "", mode: "seek", backSeconds: null, forwardSeconds: 45 }];
    const settings = { ...defaultSettings, rules, volumeKeys: "playingApp" };
    const { context, page } = await openWindow(browser, { label: "main", data: { ...data, settings } });
    await page.setViewportSize({ width, height: 760 });
    await page.goto(`${server.origin}/index.html`);
    await page.getByText("Firefox").waitFor();
    const rule = page.getByRole("textbox");
    await expect(rule.evaluateAll((fields) => fields.map((field) => [(field as HTMLInputElement).value, (field as HTMLInputElement).placeholder]))).resolves.toEqual([
      ["Spotify", "Spotify"],
      ["", "Spotify"],
    ]);
    await page.screenshot({ path: join(artifacts, `settings-rules-${width}.png`), fullPage: true });
    await expect(page.evaluate(clippedFieldTexts)).resolves.toEqual([]);
    await context.close();
  });

  it.each([
    { reducedMotion: "reduce", still: true },
    { reducedMotion: "no-preference", still: false },
  ] as const)("steps the playing bars unless motion is reduced ($reducedMotion)", async (want) => {
    const { context, page } = await openWindow(browser, { label: "mixer", reducedMotion: want.reducedMotion, data });
    await page.goto(`${server.origin}/index.html`);
    await page.locator(".playing-bars").first().waitFor();
    const heights = () =>
      page.evaluate(() =>
        Array.from(document.querySelectorAll(".playing-bars")[0].children, (bar) => getComputedStyle(bar).transform),
      );
    const before = await heights();
    await page.waitForTimeout(1100);
    const after = await heights();
    if (want.still) {
      expect([...before, ...after]).toEqual(Array(6).fill("matrix(1, 0, 0, 0.7, 0, 0)"));
    } else {
      expect(new Set(before).size).toBeGreaterThan(1);
      expect(after).not.toEqual(before);
    }
    await context.close();
  });
});
