import { fireEvent, render, screen, within } from "@testing-library/preact";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { SettingsView } from "../src/settings/SettingsView";
import type { AppStatus, Settings } from "../src/types";
import { fakeApp, pass } from "./fakeApp";
import { audioApp, defaultSettings } from "./fixtures";
import limits from "../../src/settings_limits.json";

beforeEach(() => vi.useFakeTimers());

const macStatus: AppStatus = { platform: "macos", hookError: null, needsAccessibility: false, appVolume: true };

function setup(fields: { settings?: Settings; status?: AppStatus | null } = {}) {
  const state = {
    settings: structuredClone(fields.settings ?? defaultSettings),
    status: fields.status === undefined ? macStatus : fields.status,
    autostart: false,
  };
  const app = fakeApp("main", {
    get_settings: () => state.settings,
    set_settings: ({ settings }) => settings,
    get_status: () => {
      if (!state.status) throw "engine stopped";
      return state.status;
    },
    "plugin:autostart|is_enabled": () => state.autostart,
    get_audio_apps: () => [audioApp({ id: "spotify", name: "Spotify" })],
  });
  render(<SettingsView />);
  return { app, state };
}

const saved = (app: ReturnType<typeof fakeApp>) =>
  app.argsOf("set_settings").map((args) => args.settings as Settings);
const field = (label: string, index = 0) => screen.getAllByLabelText(label)[index] as HTMLInputElement;

describe("settings view", () => {
  it("shows Loading… until the record arrives, or the failure text instead", async () => {
    const { app } = setup();
    expect(screen.getByText("Loading…")).toBeTruthy();
    await pass();
    expect(screen.getByRole("heading", { name: "Orvane Media Controller" })).toBeTruthy();

    app.answers.get_settings = () => {
      throw "settings are not loaded";
    };
    render(<SettingsView />);
    await pass();
    expect(screen.getByText("settings are not loaded")).toBeTruthy();
  });

  it("saves a valid jump length 350 ms after the last edit, once, with the final record", async () => {
    const { app } = setup();
    await pass();
    fireEvent.input(field("Back (⏮)"), { target: { value: "4" } });
    await pass(200);
    fireEvent.input(field("Back (⏮)"), { target: { value: "45" } });
    fireEvent.input(field("Hold counts after"), { target: { value: "900" } });
    await pass(349);
    expect(saved(app)).toEqual([]);
    await pass(1);
    expect(saved(app)).toEqual([{ ...defaultSettings, backSeconds: 45, holdMs: 900 }]);
  });

  it("saves nothing for an out-of-range value and shows the stored one again on leaving", async () => {
    const { app } = setup();
    await pass();
    fireEvent.input(field("Back (⏮)"), { target: { value: "700" } });
    await pass(1000);
    expect(saved(app)).toEqual([]);
    fireEvent.blur(field("Back (⏮)"));
    expect(field("Back (⏮)").value).toBe("15");
  });

  it("saves the unchanged value when a jump length is emptied", async () => {
    const { app } = setup();
    await pass();
    fireEvent.input(field("Forward (⏭)"), { target: { value: "" } });
    await pass(350);
    expect(saved(app)).toEqual([defaultSettings]);
  });

  it("edits, adds and removes per-app rules", async () => {
    const { app } = setup();
    await pass();
    fireEvent.click(screen.getByRole("button", { name: "Add rule" }));
    const apps = screen.getAllByLabelText("App id contains") as HTMLInputElement[];
    expect(apps.map((input) => input.value)).toEqual(["Spotify", ""]);
    const modes = screen.getAllByLabelText("Tap") as HTMLSelectElement[];
    expect(modes[1].selectedOptions[0].textContent).toBe("skips track (episodes jump)");
    expect(field("Back", 1).value).toBe("");
    expect(field("Back", 1).placeholder).toBe("15");
    expect(field("Fwd", 1).placeholder).toBe("30");

    fireEvent.input(apps[1], { target: { value: "vlc" } });
    fireEvent.change(modes[1], { target: { value: "seek" } });
    fireEvent.input(field("Back", 1), { target: { value: "5" } });
    await pass(350);
    expect(saved(app).at(-1)!.rules).toEqual([
      defaultSettings.rules[0],
      { app: "vlc", mode: "seek", backSeconds: 5, forwardSeconds: null },
    ]);

    fireEvent.input(field("Back", 1), { target: { value: "" } });
    await pass(350);
    expect(saved(app).at(-1)!.rules[1].backSeconds).toBeNull();
    expect(field("Back", 1).placeholder).toBe("15");

    fireEvent.click(screen.getAllByRole("button", { name: "Remove rule" })[0]);
    await pass(350);
    expect((screen.getByLabelText("App id contains") as HTMLInputElement).value).toBe("vlc");
    expect((screen.getByLabelText("Tap") as HTMLSelectElement).value).toBe("seek");
    expect(saved(app).at(-1)!.rules).toEqual([{ app: "vlc", mode: "seek", backSeconds: null, forwardSeconds: null }]);
  });

  it("says so when there are no rules", async () => {
    setup({ settings: { ...defaultSettings, rules: [] } });
    await pass();
    expect(screen.getByText("No rules: every app jumps on tap.")).toBeTruthy();
  });

  it("shows a failed save in a banner, keeps the values and clears it on the next good save", async () => {
    const { app } = setup();
    await pass();
    app.answers.set_settings = () => {
      throw "Permission denied (os error 13)";
    };
    fireEvent.click(screen.getByRole("switch", { name: "Enabled" }));
    await pass(350);
    expect(screen.getByRole("alert").textContent).toBe("Permission denied (os error 13)");
    expect(screen.getByRole("switch", { name: "Enabled" }).getAttribute("aria-checked")).toBe("false");
    app.answers.set_settings = ({ settings }) => settings;
    fireEvent.click(screen.getByRole("switch", { name: "Enabled" }));
    await pass(350);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("reloads the record on settings-changed", async () => {
    const { app, state } = setup();
    await pass();
    state.settings = { ...state.settings, enabled: false };
    await app.emit("settings-changed");
    await pass();
    expect(screen.getByRole("switch", { name: "Enabled" }).getAttribute("aria-checked")).toBe("false");
  });

  it("shows the tray's failed saves, one from before the page loaded too, and clears them after a good one", async () => {
    const { app, state } = setup({ status: { ...macStatus, settingsError: "No space left on device (os error 28)" } });
    await pass();
    expect(screen.getByRole("alert").textContent).toBe("No space left on device (os error 28)");
    const enabled = () => screen.getByRole("switch", { name: "Enabled" }).getAttribute("aria-checked");
    await app.emit("settings-changed", "Is a directory (os error 21)");
    await pass();
    expect(screen.getByRole("alert").textContent).toBe("Is a directory (os error 21)");
    expect(enabled()).toBe("true");
    expect(app.count("get_settings")).toBe(2);

    state.settings = { ...state.settings, enabled: false };
    await app.emit("settings-changed", null);
    await pass();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(enabled()).toBe("false");
  });

  it("says where a settings file it could not use was kept, beside a failed save", async () => {
    const notice =
      "/home/u/.config/com.orvane.tunewell/settings.json could not be used (EOF while parsing), so the app " +
      "started with the default settings. The file was kept as /home/u/.config/com.orvane.tunewell/settings.json.invalid.";
    const { app } = setup({ status: { ...macStatus, settingsNotice: notice } });
    await pass();
    expect(screen.getAllByRole("alert").map((alert) => alert.textContent)).toEqual([notice]);
    app.answers.set_settings = () => {
      throw "Read-only file system (os error 30)";
    };
    fireEvent.input(field("Back (⏮)"), { target: { value: "20" } });
    await pass(350);
    expect(screen.getAllByRole("alert").map((alert) => alert.textContent)).toEqual([
      notice,
      "Read-only file system (os error 30)",
    ]);
  });

  // The limits come from the file the app's build reads too.
  it.each([
    ["Back (⏮)", limits.backSeconds, (s: Settings) => s.backSeconds],
    ["Forward (⏭)", limits.forwardSeconds, (s: Settings) => s.forwardSeconds],
    ["Hold counts after", limits.holdMs, (s: Settings) => s.holdMs],
    ["Step", limits.volumeStep, (s: Settings) => s.volumeStep],
    ["Back", limits.backSeconds, (s: Settings) => s.rules[0].backSeconds],
    ["Fwd", limits.forwardSeconds, (s: Settings) => s.rules[0].forwardSeconds],
  ])("takes %s from the limits the app clamps to", async (label, range, value) => {
    const { app } = setup();
    await pass();
    for (const typed of [range.min - 1, range.max + 1, range.min, range.max]) {
      fireEvent.input(field(label), { target: { value: String(typed) } });
      await pass(350);
    }
    expect(saved(app).map(value)).toEqual([range.min, range.max]);
  });

  it("keeps the eight newest actions, newest first", async () => {
    const { app } = setup();
    await pass();
    expect(screen.getByText("Press ⏮ or ⏭ and it shows up here.")).toBeTruthy();
    for (let n = 1; n <= 9; n++)
      await app.emit("media-action", { appId: "a", title: n === 9 ? null : `Song ${n}`, summary: `Action ${n}` });
    const rows = within(screen.getByText("Recent").closest("section")!).getAllByRole("listitem");
    expect(rows).toHaveLength(8);
    expect(rows[0].querySelector("span")!.textContent).toBe("Action 9");
    expect(rows[1].querySelector("span")!.textContent).toBe("Action 8 · Song 8");
    expect(rows[7].querySelector("span")!.textContent).toBe("Action 2 · Song 2");
  });

  it("reads the header, hint and notice from the status as it changes", async () => {
    const { app, state } = setup({ status: null });
    await pass();
    const header = () => screen.getByText(/^Tap ⏮/).textContent;
    expect(header()).toBe(
      "Tap ⏮ / ⏭ to jump back or forward. Hold to skip the track. Hold Shift, Ctrl, Alt or Win for the normal key. Click the tray icon for what's playing.",
    );
    expect(screen.queryByText("App volume")).toBeNull();

    state.status = { ...macStatus, needsAccessibility: true, hookError: "the event tap could not be created" };
    await app.emit("status-changed");
    expect(header()).toBe(
      "Tap ⏮ / ⏭ to jump back or forward. Hold to skip the track. Hold ⇧/⌃/⌥/⌘ for the normal key. Click the tray icon for what's playing and per-app volume.",
    );
    expect(screen.getByText("Turn on media keys (optional)")).toBeTruthy();
    expect(screen.queryByText(/aren't being intercepted/)).toBeNull();
    expect(screen.getByText("App volume")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Turn on media keys" }));
    await pass();
    expect(app.count("request_accessibility")).toBe(1);

    state.status = { ...macStatus, hookError: "the event tap could not be created" };
    await app.emit("status-changed");
    expect(screen.queryByText("Turn on media keys (optional)")).toBeNull();
    expect(screen.getByRole("alert").textContent).toBe(
      "Media keys aren't being intercepted: the event tap could not be created",
    );

    state.status = macStatus;
    await app.emit("status-changed");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("edits the volume keys and explains them, polling the apps every 2 s", async () => {
    const { app } = setup();
    await pass();
    expect(screen.getByText(/^Pick “the playing app”/)).toBeTruthy();
    fireEvent.change(screen.getByLabelText("Volume keys change"), { target: { value: "playingApp" } });
    expect(
      screen.getByText(
        "The app playing media (or else the loudest one) gets the keys. Hold ⇧/⌃/⌥/⌘ for the system volume. Windows won't show its volume popup for these.",
      ),
    ).toBeTruthy();
    fireEvent.input(field("Step"), { target: { value: "21" } });
    fireEvent.input(field("Step"), { target: { value: "10" } });
    await pass(350);
    expect(saved(app)).toEqual([{ ...defaultSettings, volumeKeys: "playingApp", volumeStep: 10 }]);

    const polls = app.count("get_audio_apps");
    await pass(4000);
    expect(app.count("get_audio_apps")).toBe(polls + 2);
    expect(screen.getByText("Spotify", { selector: "span" })).toBeTruthy();
  });

  it("keeps the step when it is emptied and hides the section without per-app volume", async () => {
    const { app, state } = setup();
    await pass();
    fireEvent.input(field("Step"), { target: { value: "" } });
    await pass(350);
    expect(saved(app)).toEqual([defaultSettings]);

    state.status = { ...macStatus, appVolume: false };
    await app.emit("status-changed");
    expect(screen.queryByText("App volume")).toBeNull();
    const polls = app.count("get_audio_apps");
    await pass(4000);
    expect(app.count("get_audio_apps")).toBe(polls);
  });

  it("shows a failed app poll in the section; a failed change only refreshes the list", async () => {
    const { app } = setup();
    app.answers.get_audio_apps = () => {
      throw "listing audio processes failed: the PulseAudio sound server is not running";
    };
    await pass();
    await pass();
    const section = () => within(screen.getByText("App volume").closest("section")!);
    expect(
      section().getByText("listing audio processes failed: the PulseAudio sound server is not running"),
    ).toBeTruthy();
    expect(section().getByText("No app is using audio right now.")).toBeTruthy();

    app.answers.get_audio_apps = () => [audioApp({ id: "paplay", name: "paplay", peak: 1 })];
    await pass(2000);
    expect(section().queryByText(/listing audio processes failed/)).toBeNull();
    app.answers.set_app_mute = () => {
      throw "creating the audio tap failed (OSStatus 14)";
    };
    const polls = app.count("get_audio_apps");
    fireEvent.click(section().getByRole("button", { name: "Mute paplay" }));
    await pass();
    expect(app.argsOf("set_app_mute")).toEqual([{ id: "paplay", muted: true }]);
    expect(app.count("get_audio_apps")).toBe(polls + 1);
    expect(screen.queryByText(/OSStatus/)).toBeNull();
  });

  it("shows what the system reports after flipping start at login", async () => {
    const { app, state } = setup();
    await pass();
    const toggle = () => screen.getByRole("switch", { name: "Start with the system" });
    expect(toggle().getAttribute("aria-checked")).toBe("false");
    // The facility accepts the request but the entry stays off.
    fireEvent.click(toggle());
    await pass();
    expect(app.argsOf("set_autostart_enabled")).toEqual([{ on: true }]);
    expect(toggle().getAttribute("aria-checked")).toBe("false");

    state.autostart = true;
    fireEvent.click(toggle());
    await pass();
    expect(toggle().getAttribute("aria-checked")).toBe("true");

    app.answers.set_autostart_enabled = () => {
      throw "could not remove the autostart entry";
    };
    fireEvent.click(toggle());
    await pass();
    expect(app.argsOf("set_autostart_enabled").at(-1)).toEqual({ on: false });
    expect(toggle().getAttribute("aria-checked")).toBe("true");
    expect(screen.getByRole("alert").textContent).toBe("could not remove the autostart entry");
  });

  it("hides the start-at-login row when its state cannot be read", async () => {
    const { app } = setup();
    app.answers["plugin:autostart|is_enabled"] = () => {
      throw "not allowed";
    };
    render(<SettingsView />);
    await pass();
    expect(screen.getAllByRole("switch", { name: "Start with the system" })).toHaveLength(1);
  });
});
