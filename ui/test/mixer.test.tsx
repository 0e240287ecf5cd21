import { fireEvent, render, screen, within } from "@testing-library/preact";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { MixerView } from "../src/mixer/MixerView";
import type { AppStatus, AudioApp, NowPlaying } from "../src/types";
import { fakeApp, pass, type FakeApp } from "./fakeApp";
import { audioApp, session } from "./fixtures";

beforeEach(() => vi.useFakeTimers());

const status: AppStatus = { platform: "macos", hookError: null, needsAccessibility: false, appVolume: true };

function setup(sessions: NowPlaying[], fields: { status?: AppStatus; apps?: AudioApp[] } = {}) {
  const state = { sessions, status: fields.status ?? status, apps: fields.apps ?? [] };
  const app = fakeApp("mixer", {
    get_status: () => state.status,
    get_now_playing: () => state.sessions,
    get_audio_apps: () => state.apps,
  });
  render(<MixerView />);
  return { app, state };
}

async function show(app: FakeApp) {
  await pass();
  await app.emit("mixer-shown");
  await pass();
}

const card = (title: string) => screen.getByText(title).closest("li")!;
const controls = (app: FakeApp) => app.argsOf("tunewell").map((args) => args.control);
/** The filled share of a slider's track, drawn under it. */
const fillOf = (slider: HTMLElement) =>
  (slider.parentElement!.querySelector(".slider-fill") as HTMLElement).style.width;

describe("mixer view", () => {
  it("reads the status at load and polls nothing until shown, then both lists every second", async () => {
    const { app } = setup([session({ appId: "a", title: "One" })]);
    await pass(3000);
    expect(app.count("get_status")).toBe(1);
    expect(app.count("get_now_playing")).toBe(0);
    expect(app.count("get_audio_apps")).toBe(0);

    await app.emit("mixer-shown");
    await pass();
    // The app list is fetched on each show, even with the Volume section closed.
    expect(app.count("get_audio_apps")).toBe(1);
    // The reset refresh; the first tick finds it unanswered and sends nothing.
    expect(app.count("get_now_playing")).toBe(1);
    await pass(2000);
    expect(app.count("get_now_playing")).toBe(3);
    expect(app.count("get_audio_apps")).toBe(1);

    fireEvent.blur(window);
    await pass(3000);
    expect(app.count("get_now_playing")).toBe(3);
  });

  it("hides on Escape and fetches both lists afresh, in the engine's order, on the next show", async () => {
    const { app, state } = setup([session({ appId: "a", title: "One" }), session({ appId: "b", title: "Two" })]);
    await show(app);
    fireEvent.keyDown(window, { key: "Escape" });
    fireEvent.keyDown(window, { key: "Enter" });
    expect(app.count("hide_mixer")).toBe(1);
    fireEvent.blur(window);

    state.sessions = [state.sessions[1], state.sessions[0]];
    await show(app);
    expect(screen.getAllByRole("listitem").map((item) => within(item).getByText(/One|Two/).textContent)).toEqual(["Two", "One"]);
  });

  it("adds a new session at the end without moving the shown cards", async () => {
    const { app, state } = setup([session({ appId: "a", title: "One" }), session({ appId: "b", title: "Two" })]);
    await show(app);
    state.sessions = [session({ appId: "c", title: "Three" }), state.sessions[1], state.sessions[0]];
    await pass(1000);
    const titles = screen.getAllByRole("listitem").map((item) => within(item).getByText(/One|Two|Three/).textContent);
    expect(titles).toEqual(["One", "Two", "Three"]);
  });

  it("reports its height rounded up to a whole pixel", async () => {
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockReturnValue({ height: 300.2 } as DOMRect);
    const { app } = setup([]);
    await pass();
    expect(app.argsOf("fit_mixer")).toEqual([{ height: 301 }]);
  });

  it("shows only the header, the notice and the empty text with nothing playing", async () => {
    const { app } = setup([], { status: { ...status, needsAccessibility: true } });
    await show(app);
    expect(screen.getByText("Nothing is playing. Apps show up here once they play media.")).toBeTruthy();
    expect(screen.getByText("Media keys are off")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Turn on media keys" }));
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    await pass();
    expect(app.count("request_accessibility")).toBe(1);
    expect(app.count("open_settings")).toBe(1);
    expect(screen.queryAllByRole("listitem")).toHaveLength(0);
  });

  it("follows status changes for the notice and the Volume section, and keeps them on a failed read", async () => {
    const { app, state } = setup([], { status: { ...status, needsAccessibility: true, appVolume: false } });
    await show(app);
    expect(screen.queryByRole("button", { name: "Volume" })).toBeNull();
    state.status = { ...status, needsAccessibility: false, appVolume: true };
    await app.emit("status-changed");
    await pass();
    expect(screen.queryByText("Media keys are off")).toBeNull();
    expect(screen.getByRole("button", { name: "Volume" })).toBeTruthy();
    app.answers.get_status = () => {
      throw "engine stopped";
    };
    await app.emit("status-changed");
    await pass();
    expect(screen.getByRole("button", { name: "Volume" })).toBeTruthy();
  });

  it("keeps the last list under a poll failure, showing its text unchanged", async () => {
    const { app } = setup([session({ appId: "a", title: "One" })]);
    await show(app);
    app.answers.get_now_playing = () => {
      throw "media sessions did not respond";
    };
    await pass(1000);
    expect(screen.getByText("media sessions did not respond")).toBeTruthy();
    expect(screen.getByText("One")).toBeTruthy();
  });
});

describe("session card", () => {
  const full = session({
    appId: "chromium!tab7",
    appName: "Chromium",
    title: "Lecture",
    artist: "Channel",
    playing: true,
    canSetRate: true,
    rate: 1.25,
    backSeconds: 10,
    forwardSeconds: 120,
  });

  it.each([
    ["Previous track", "previous"],
    ["Back 10 seconds", "back"],
    ["Pause", "playPause"],
    ["Forward 120 seconds", "forward"],
    ["Next track", "next"],
    ["Show Chromium", "focus"],
  ])("%s sends %s and never select", async (name, type) => {
    const { app } = setup([full]);
    await show(app);
    const before = app.count("get_now_playing");
    fireEvent.click(screen.getByRole("button", { name }));
    await pass();
    expect(controls(app)).toEqual([{ type }]);
    expect(app.argsOf("tunewell")[0].appId).toBe("chromium!tab7");
    expect(app.count("get_now_playing")).toBe(before + 1);
    await pass(400);
    expect(app.count("get_now_playing")).toBe(before + 2);
  });

  it("selects on a click on its text, also when it is already the key target", async () => {
    const { app } = setup([{ ...full, keyTarget: true }]);
    await show(app);
    expect(card("Lecture").title).toBe("The media keys act on this");
    expect(card("Lecture").classList.contains("glass-card-target")).toBe(true);
    fireEvent.click(screen.getByText("Lecture"));
    fireEvent.click(screen.getByText("Channel · Chromium"));
    await pass();
    expect(controls(app)).toEqual([{ type: "select" }, { type: "select" }]);
  });

  it("never selects from the sliders, the speed menu or the dismiss button", async () => {
    const { app } = setup([full]);
    await show(app);
    fireEvent.click(screen.getByRole("slider", { name: "Position" }));
    fireEvent.pointerEnter(screen.getByRole("button", { name: "Speed 1.25×" }).parentElement!);
    fireEvent.click(screen.getByRole("slider", { name: "Playback speed" }));
    fireEvent.click(screen.getByRole("slider", { name: "Playback speed" }).parentElement!);
    fireEvent.click(screen.getByRole("button", { name: "Hide until it plays again" }));
    await pass();
    expect(controls(app)).toEqual([]);
    expect(app.argsOf("dismiss_media")).toEqual([{ appId: "chromium!tab7" }]);
  });

  it("shows a control's failure under the card until a control succeeds", async () => {
    const { app } = setup([full]);
    await show(app);
    app.answers.tunewell = () => {
      throw "Chromium can't be brought to the front here";
    };
    fireEvent.click(screen.getByRole("button", { name: "Show Chromium" }));
    await pass();
    expect(screen.getByText("Chromium can't be brought to the front here")).toBeTruthy();
    delete app.answers.tunewell;
    fireEvent.click(screen.getByRole("button", { name: "Next track" }));
    await pass();
    expect(screen.queryByText("Chromium can't be brought to the front here")).toBeNull();
  });

  it("shows a failed dismiss and refreshes anyway", async () => {
    const { app } = setup([full]);
    await show(app);
    app.answers.dismiss_media = () => {
      throw "engine stopped";
    };
    const before = app.count("get_now_playing");
    fireEvent.click(screen.getByRole("button", { name: "Hide until it plays again" }));
    await pass();
    expect(within(card("Lecture")).getByText("engine stopped")).toBeTruthy();
    expect(app.count("get_now_playing")).toBe(before + 1);
  });

  it("says so when Ctrl + wheel asks a session that cannot change speed, and sends nothing", async () => {
    const { app } = setup([{ ...full, canSetRate: false }]);
    await show(app);
    await pass(100); // the card listens from its first paint on
    expect(screen.queryByRole("button", { name: /^Speed/ })).toBeNull();
    const before = app.count("get_now_playing");
    fireEvent(card("Lecture"), new WheelEvent("wheel", { deltaY: -120, ctrlKey: true, cancelable: true }));
    await pass(500);
    expect(within(card("Lecture")).getByText("Chromium can't change speed")).toBeTruthy();
    expect(controls(app)).toEqual([]);
    expect(app.count("get_now_playing")).toBe(before);
  });

  it("has no position row without a duration or a position, and untitled sessions say so", async () => {
    const { app } = setup([
      session({ appId: "a", title: "", appName: "Podcasts", durationMs: null }),
      session({ appId: "b", title: "B", positionMs: null }),
    ]);
    await show(app);
    expect(screen.getByText("Untitled")).toBeTruthy();
    expect(screen.getByText("Podcasts")).toBeTruthy();
    expect(screen.queryByRole("slider", { name: "Position" })).toBeNull();
  });

  it("seeks when the position slider is let go, not when it loses focus", async () => {
    const { app } = setup([session({ appId: "a", title: "A", positionMs: 5000, durationMs: 200_000 })]);
    await show(app);
    const slider = screen.getByRole("slider", { name: "Position" }) as HTMLInputElement;
    expect(fillOf(slider)).toBe("2.5%");
    fireEvent.input(slider, { target: { value: "61000" } });
    expect(screen.getByText("1:01")).toBeTruthy();
    fireEvent.pointerUp(slider);
    await pass();
    expect(controls(app)).toEqual([{ type: "seekTo", positionMs: 61000 }]);
    fireEvent.input(slider, { target: { value: "90000" } });
    fireEvent.blur(slider);
    fireEvent.keyUp(slider);
    await pass();
    expect(controls(app)).toHaveLength(1);
  });

  it("moves a playing position on in whole seconds, so the slider changes once a second", async () => {
    const playing = (positionMs: number) =>
      session({ appId: "a", title: "A", playing: true, positionMs, durationMs: 200_000 });
    const { app } = setup([playing(5400)]);
    const start = Date.now();
    app.answers.get_now_playing = () => [playing(5400 + Date.now() - start)];
    await show(app);
    const slider = screen.getByRole("slider", { name: "Position" }) as HTMLInputElement;
    const drawn = () => [slider.value, fillOf(slider)];
    expect(drawn()).toEqual(["5000", "2.5%"]);
    await pass(900);
    expect(drawn()).toEqual(["5000", "2.5%"]);
    await pass(100);
    expect(drawn()).toEqual(["6000", "3%"]);
  });

  it("disables seeking for a session that cannot seek", async () => {
    const { app } = setup([session({ appId: "a", title: "A", canSeek: false })]);
    await show(app);
    expect((screen.getByRole("slider", { name: "Position" }) as HTMLInputElement).disabled).toBe(true);
    expect((screen.getByRole("button", { name: "Back 15 seconds" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("changes speed from a preset at once and from the slider after 250 ms", async () => {
    const { app } = setup([full]);
    await show(app);
    const speed = screen.getByRole("button", { name: "Speed 1.25×" });
    fireEvent.click(speed);
    expect(speed.getAttribute("aria-expanded")).toBe("true");
    fireEvent.click(screen.getByRole("button", { name: "2×" }));
    await pass();
    expect(controls(app)).toEqual([{ type: "setRate", rate: 2 }]);
    expect(screen.getByRole("button", { name: "Speed 2×" })).toBeTruthy();

    fireEvent.input(screen.getByRole("slider", { name: "Playback speed" }), { target: { value: "1.5" } });
    await pass(200);
    expect(controls(app)).toHaveLength(1);
    await pass(50);
    expect(controls(app).at(-1)).toEqual({ type: "setRate", rate: 1.5 });
  });

  it("closes the speed menu 250 ms after the pointer leaves unless it comes back", async () => {
    const { app } = setup([full]);
    await show(app);
    const control = screen.getByRole("button", { name: "Speed 1.25×" }).parentElement!;
    fireEvent.pointerEnter(control);
    fireEvent.pointerLeave(control);
    await pass(200);
    fireEvent.pointerEnter(control);
    await pass(300);
    expect(screen.getByRole("slider", { name: "Playback speed" })).toBeTruthy();
    fireEvent.pointerLeave(control);
    await pass(250);
    expect(screen.queryByRole("slider", { name: "Playback speed" })).toBeNull();
  });
});

describe("volume section", () => {
  const apps = [audioApp({ id: "spotify", name: "Spotify" }), audioApp({ id: "firefox", name: "Firefox" })];

  it("fetches the apps afresh on opening, polls them every second while open, and stops on closing", async () => {
    const { app } = setup([], { apps });
    await show(app);
    const header = screen.getByRole("button", { name: "Volume" });
    expect(header.getAttribute("aria-expanded")).toBe("false");
    const before = app.count("get_audio_apps");
    fireEvent.click(header);
    await pass();
    expect(localStorage.getItem("mixer.volumeOpen")).toBe("1");
    expect(header.getAttribute("aria-expanded")).toBe("true");
    expect(app.count("get_audio_apps")).toBe(before + 1); // the reset refresh, still unanswered at the first tick
    expect(screen.getByText("Firefox")).toBeTruthy();
    await pass(2000);
    expect(app.count("get_audio_apps")).toBe(before + 3);
    fireEvent.click(header);
    await pass(3000);
    expect(app.count("get_audio_apps")).toBe(before + 3);
    expect(localStorage.getItem("mixer.volumeOpen")).toBe("0");
  });

  it("shows a failed volume change above the list until the next show", async () => {
    localStorage.setItem("mixer.volumeOpen", "1");
    const { app } = setup([], { apps });
    await show(app);
    app.answers.set_app_mute = () => {
      throw "no audio process for spotify";
    };
    fireEvent.click(screen.getByRole("button", { name: "Mute Spotify" }));
    await pass();
    expect(screen.getByText("no audio process for spotify")).toBeTruthy();
    fireEvent.blur(window);
    await show(app);
    expect(screen.queryByText("no audio process for spotify")).toBeNull();
  });

  it("says so when no app plays audio, and shows a failed app poll", async () => {
    localStorage.setItem("mixer.volumeOpen", "1");
    const { app } = setup([]);
    await show(app);
    expect(screen.getByText("No app is using audio right now.")).toBeTruthy();
    app.answers.get_audio_apps = () => {
      throw "listing audio processes failed (OSStatus 1852797029)";
    };
    await pass(1000);
    expect(screen.getByText("listing audio processes failed (OSStatus 1852797029)")).toBeTruthy();
  });
});
