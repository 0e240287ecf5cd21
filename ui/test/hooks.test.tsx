import { fireEvent, render, screen } from "@testing-library/preact";
import { useRef } from "preact/hooks";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useMediaArt } from "../src/hooks/art";
import { sameSession, stableOrder, useSessions } from "../src/hooks/lists";
import { useLivePosition, usePlaybackRate } from "../src/hooks/playback";
import { latestValueSender, useVolumeOpen } from "../src/hooks/volume";
import type { Control, NowPlaying } from "../src/types";
import { deferred, fakeApp, pass } from "./fakeApp";
import { session } from "./fixtures";

beforeEach(() => vi.useFakeTimers());

function setVisibility(state: DocumentVisibilityState) {
  Object.defineProperty(document, "visibilityState", { value: state, configurable: true });
}
afterEach(() => setVisibility("visible"));

describe("stable order", () => {
  const key = (s: string) => s;
  it.each([
    { order: ["A", "B"], answer: ["C", "B", "A"], shown: ["A", "B", "C"] },
    { order: [], answer: ["C", "B", "A"], shown: ["C", "B", "A"] },
    { order: ["B", "X", "A"], answer: ["A", "D", "B", "C"], shown: ["B", "A", "D", "C"] },
    { order: ["A"], answer: [], shown: [] },
  ])("$order then $answer shows $shown", ({ order, answer, shown }) => {
    expect(stableOrder(answer, order, key)).toEqual(shown);
  });
});

let sessionsRenders = 0;
function SessionsProbe(props: { enabled: boolean; period?: number; onHook?: (hook: ReturnType<typeof useSessions>) => void }) {
  const hook = useSessions(props.enabled, props.period ?? 1000);
  props.onHook?.(hook);
  sessionsRenders += 1;
  return (
    <div>
      <p data-testid="ids">{hook.sessions.map((s) => s.appId).join(",")}</p>
      <p data-testid="error">{hook.error ?? ""}</p>
    </div>
  );
}

describe("useSessions", () => {
  it("keeps the shown order across polls and starts afresh on a reset", async () => {
    let answer = ["A", "B"];
    const app = fakeApp("mixer", { get_now_playing: () => answer.map((appId) => session({ appId })) });
    let hook!: ReturnType<typeof useSessions>;
    render(<SessionsProbe enabled onHook={(h) => (hook = h)} />);
    await pass();
    expect(screen.getByTestId("ids").textContent).toBe("A,B");
    answer = ["C", "B", "A"];
    await pass(1000);
    expect(screen.getByTestId("ids").textContent).toBe("A,B,C");
    hook.refresh(true);
    await pass();
    expect(screen.getByTestId("ids").textContent).toBe("C,B,A");
    expect(app.count("get_now_playing")).toBe(3);
  });

  it("keeps the last list under a failed poll and clears the error on the next answer", async () => {
    let failure: string | null = null;
    fakeApp("mixer", {
      get_now_playing: () => {
        if (failure) throw failure;
        return [session({ appId: "A" })];
      },
    });
    render(<SessionsProbe enabled />);
    await pass();
    failure = "media sessions did not respond";
    await pass(1000);
    expect(screen.getByTestId("ids").textContent).toBe("A");
    expect(screen.getByTestId("error").textContent).toBe("media sessions did not respond");
    failure = null;
    await pass(1000);
    expect(screen.getByTestId("error").textContent).toBe("");
  });

  it("polls only while enabled and the document is visible, one timer at a time", async () => {
    const app = fakeApp("mixer", { get_now_playing: () => [] });
    const { rerender } = render(<SessionsProbe enabled={false} />);
    await pass(5000);
    expect(app.count("get_now_playing")).toBe(0);

    rerender(<SessionsProbe enabled />);
    await pass();
    expect(app.count("get_now_playing")).toBe(1);
    await pass(2500);
    expect(app.count("get_now_playing")).toBe(3);

    setVisibility("hidden");
    await pass(3000);
    expect(app.count("get_now_playing")).toBe(3);
    setVisibility("visible");
    await pass(1000);
    expect(app.count("get_now_playing")).toBe(4);

    rerender(<SessionsProbe enabled={false} />);
    await pass(5000);
    expect(app.count("get_now_playing")).toBe(4);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("draws an answer again only when it shows something new", async () => {
    vi.setSystemTime(0);
    const playing = { appId: "A", playing: true, positionMs: 0, durationMs: 600_000 };
    let answer = () => [session({ ...playing, positionMs: Date.now() })];
    const app = fakeApp("mixer", { get_now_playing: () => answer() });
    sessionsRenders = 0;
    render(<SessionsProbe enabled />);
    await pass();
    const drawn = sessionsRenders;
    await pass(3000);
    expect(app.count("get_now_playing")).toBe(4);
    expect(sessionsRenders).toBe(drawn);
    answer = () => [session({ ...playing, positionMs: Date.now(), title: "Next song" })];
    await pass(1000);
    expect(sessionsRenders).toBe(drawn + 1);
  });

  it.each([
    { name: "the same paused entry", fresh: {}, elapsed: 5000, same: true },
    { name: "a playing position advanced by the time between answers", old: { playing: true }, fresh: { playing: true, positionMs: 15_000 }, elapsed: 5000, same: true },
    { name: "a position advanced at twice the speed", old: { playing: true, rate: 2 }, fresh: { playing: true, rate: 2, positionMs: 20_200 }, elapsed: 5000, same: true },
    { name: "a playing position that jumped", old: { playing: true }, fresh: { playing: true, positionMs: 30_000 }, elapsed: 5000, same: false },
    { name: "a paused position that moved", fresh: { positionMs: 10_600 }, elapsed: 1000, same: false },
    { name: "a position that ended at the duration", old: { playing: true, durationMs: 11_000 }, fresh: { playing: true, durationMs: 11_000, positionMs: 11_000 }, elapsed: 5000, same: true },
    { name: "a position that went away", fresh: { positionMs: null }, elapsed: 0, same: false },
    { name: "a new title", fresh: { title: "Other" }, elapsed: 0, same: false },
    { name: "a new key target", fresh: { keyTarget: true }, elapsed: 0, same: false },
  ])("$name: same is $same", ({ old, fresh, elapsed, same }) => {
    const base = { appId: "A", positionMs: 10_000, durationMs: 200_000 };
    expect(sameSession(session({ ...base, ...old }), session({ ...base, ...fresh }), elapsed)).toBe(same);
  });

  it.each([
    { name: "an answer", settle: (slow: ReturnType<typeof deferred<NowPlaying[]>>) => slow.resolve([session({ appId: "A" })]) },
    { name: "a failure", settle: (slow: ReturnType<typeof deferred<NowPlaying[]>>) => slow.reject("media sessions did not respond") },
  ])("sends no poll while one is unanswered, and polls again after $name", async ({ settle }) => {
    const slow = deferred<NowPlaying[]>();
    let answer = () => slow.promise;
    const app = fakeApp("mixer", { get_now_playing: () => answer() });
    render(<SessionsProbe enabled />);
    await pass(3500);
    expect(app.count("get_now_playing")).toBe(1);
    expect(vi.getTimerCount()).toBe(1);
    answer = () => Promise.resolve([]);
    settle(slow);
    await pass(500);
    expect(app.count("get_now_playing")).toBe(2);
    await pass(1000);
    expect(app.count("get_now_playing")).toBe(3);
  });

  it("lets a refresh asked for by the view out while a poll is unanswered", async () => {
    const slow = deferred<NowPlaying[]>();
    const app = fakeApp("mixer", { get_now_playing: () => slow.promise });
    let hook!: ReturnType<typeof useSessions>;
    render(<SessionsProbe enabled onHook={(h) => (hook = h)} />);
    await pass();
    hook.refresh(true);
    await pass(2000);
    expect(app.count("get_now_playing")).toBe(2);
  });
});

let livePositionRenders = 0;
function LivePosition(props: { session: NowPlaying; fetchedAt: number }) {
  const position = useLivePosition(props.session, props.fetchedAt);
  livePositionRenders += 1;
  return <p data-testid="position">{position == null ? "none" : String(position)}</p>;
}

describe("useLivePosition", () => {
  it("advances a playing session by the elapsed time times its rate, up to its duration", async () => {
    vi.setSystemTime(100_000);
    const playing = session({ appId: "A", playing: true, positionMs: 10_000, durationMs: 13_000, rate: 2 });
    render(<LivePosition session={playing} fetchedAt={100_000} />);
    expect(screen.getByTestId("position").textContent).toBe("10000");
    await pass(1000);
    expect(screen.getByTestId("position").textContent).toBe("12000");
    await pass(2000);
    expect(screen.getByTestId("position").textContent).toBe("13000");
  });

  it("re-renders once a second, on the seconds after the fetch", async () => {
    vi.setSystemTime(100_000);
    const playing = session({ appId: "A", playing: true, positionMs: 10_400, durationMs: 60_000, rate: 1 });
    livePositionRenders = 0;
    render(<LivePosition session={playing} fetchedAt={100_000} />);
    await pass(999);
    expect(livePositionRenders).toBe(1);
    await pass(1);
    expect(screen.getByTestId("position").textContent).toBe("11400");
    // Effects run when act() ends: one pass per second.
    for (let second = 0; second < 3; second++) await pass(1000);
    expect(screen.getByTestId("position").textContent).toBe("14400");
    expect(livePositionRenders).toBe(5);
  });

  it.each([
    { name: "paused", fields: { playing: false, positionMs: 5000 }, shown: "5000" },
    { name: "without a position", fields: { playing: true, positionMs: null }, shown: "none" },
    { name: "without a duration", fields: { playing: true, positionMs: 5000, durationMs: null, rate: null }, shown: "6000" },
  ])("$name", async ({ fields, shown }) => {
    vi.setSystemTime(1_000);
    render(<LivePosition session={session({ appId: "A", ...fields })} fetchedAt={0} />);
    expect(screen.getByTestId("position").textContent).toBe(shown);
  });

  it("runs its timer only while the session plays", async () => {
    const { rerender } = render(
      <LivePosition session={session({ appId: "A", playing: true, positionMs: 5000 })} fetchedAt={Date.now()} />,
    );
    expect(vi.getTimerCount()).toBe(1);
    rerender(<LivePosition session={session({ appId: "A", playing: false, positionMs: 5000 })} fetchedAt={0} />);
    expect(vi.getTimerCount()).toBe(0);
  });
});

function RateProbe(props: {
  session: NowPlaying;
  send: (control: Control) => Promise<boolean>;
  onUnsupported?: () => void;
}) {
  const card = useRef<HTMLDivElement>(null);
  const speed = usePlaybackRate(card, props.session, props.send, props.onUnsupported ?? (() => {}));
  return (
    <div ref={card} data-testid="card">
      <p data-testid="rate">{speed.rate}</p>
      <button onClick={() => speed.set(2)}>two</button>
    </div>
  );
}

describe("usePlaybackRate", () => {
  const wheel = (deltaY: number, init: WheelEventInit = { ctrlKey: true }) =>
    fireEvent(screen.getByTestId("card"), new WheelEvent("wheel", { deltaY, cancelable: true, bubbles: true, ...init }));

  it.each([
    { name: "two small pixel steps up raise once, after the second", rate: 1, deltas: [-30, -30], after: [null, 1.05] },
    { name: "one big step down lowers", rate: 1, deltas: [120], after: [0.95] },
    { name: "a line-mode step counts 33 pixels a line", rate: 1, deltas: [-2], after: [1.05], mode: WheelEvent.DOM_DELTA_LINE },
    { name: "nothing past the top", rate: 3, deltas: [-120], after: [null] },
    { name: "nothing past the bottom", rate: 0.5, deltas: [120], after: [null] },
    { name: "an odd rate steps to the grid", rate: 1.23, deltas: [-60], after: [1.3] },
    { name: "steps build on the pending rate", rate: 1, deltas: [-60, -60, 60], after: [1.05, 1.1, 1.05] },
  ])("$name", async ({ rate, deltas, after, mode }) => {
    const send = vi.fn(async () => true);
    render(<RateProbe session={session({ appId: "A", rate, canSetRate: true })} send={send} />);
    for (const [index, delta] of deltas.entries()) {
      wheel(delta, { ctrlKey: true, deltaMode: mode ?? WheelEvent.DOM_DELTA_PIXEL });
      await pass();
      expect(screen.getByTestId("rate").textContent).toBe(String(after[index] ?? rate));
    }
    await pass(250);
    const last = after.filter((value) => value != null).at(-1);
    expect(send.mock.calls).toEqual(last == null ? [] : [[{ type: "setRate", rate: last }]]);
  });

  it("leaves the wheel alone without Ctrl or Cmd, and accepts Cmd", async () => {
    const send = vi.fn(async () => true);
    render(<RateProbe session={session({ appId: "A", canSetRate: true })} send={send} />);
    expect(wheel(-120, {})).toBe(true); // default action kept: the panel scrolls
    await pass(300);
    expect(send).not.toHaveBeenCalled();
    expect(wheel(-120, { metaKey: true })).toBe(false);
    await pass(300);
    expect(send).toHaveBeenCalledWith({ type: "setRate", rate: 1.05 });
  });

  it("reports a session that cannot change speed and sends nothing", async () => {
    const send = vi.fn(async () => true);
    const onUnsupported = vi.fn();
    render(<RateProbe session={session({ appId: "A", canSetRate: false })} send={send} onUnsupported={onUnsupported} />);
    expect(wheel(-120)).toBe(false);
    await pass(300);
    expect(onUnsupported).toHaveBeenCalledTimes(1);
    expect(send).not.toHaveBeenCalled();
  });

  it("shows a refused rate no longer, and an accepted one for 1.5 s over polls", async () => {
    let accept = false;
    const send = vi.fn(async () => accept);
    const { rerender } = render(<RateProbe session={session({ appId: "A", rate: 1, canSetRate: true })} send={send} />);
    fireEvent.click(screen.getByText("two"));
    expect(screen.getByTestId("rate").textContent).toBe("2");
    await pass();
    expect(screen.getByTestId("rate").textContent).toBe("1");

    accept = true;
    fireEvent.click(screen.getByText("two"));
    await pass();
    // A poll still reporting the old rate does not undo the choice yet.
    rerender(<RateProbe session={session({ appId: "A", rate: 1, canSetRate: true })} send={send} />);
    await pass(1400);
    expect(screen.getByTestId("rate").textContent).toBe("2");
    await pass(100);
    expect(screen.getByTestId("rate").textContent).toBe("1");
  });
});

describe("latestValueSender", () => {
  it("sends the first value, then only the newest once the first settles", async () => {
    const requests: { value: number; done: ReturnType<typeof deferred> }[] = [];
    const send = latestValueSender((value: number) => {
      const done = deferred();
      requests.push({ value, done });
      return done.promise;
    });
    for (const value of [0.1, 0.2, 0.3, 0.4]) send(value);
    expect(requests.map((r) => r.value)).toEqual([0.1]);
    requests[0].done.reject("set failed");
    await pass();
    expect(requests.map((r) => r.value)).toEqual([0.1, 0.4]);
    requests[1].done.resolve(null);
    await pass();
    send(0.5);
    expect(requests.map((r) => r.value)).toEqual([0.1, 0.4, 0.5]);
  });
});

function Art(props: { artId: string | null }) {
  return <p data-testid="art">{useMediaArt(props.artId) ?? "none"}</p>;
}

describe("useMediaArt", () => {
  it("asks once per art id, caches failures as no artwork and shares the cache", async () => {
    const pending = deferred<string>();
    const app = fakeApp("mixer", {
      get_media_art: ({ artId }) => (artId === "a" ? pending.promise : Promise.reject("engine stopped")),
    });
    const { rerender } = render(<Art artId="a" />);
    rerender(<Art artId="a" />);
    await pass();
    expect(app.argsOf("get_media_art")).toEqual([{ artId: "a" }]);
    pending.resolve("data:image/png;base64,AAA");
    await pass();
    expect(screen.getByTestId("art").textContent).toBe("data:image/png;base64,AAA");

    rerender(<Art artId="b" />);
    await pass();
    expect(screen.getByTestId("art").textContent).toBe("none");
    render(<Art artId="b" />);
    render(<Art artId="a" />);
    await pass();
    expect(app.argsOf("get_media_art")).toEqual([{ artId: "a" }, { artId: "b" }]);
    rerender(<Art artId={null} />);
    expect(screen.getAllByTestId("art")[0].textContent).toBe("none");
  });
});

function VolumeOpen() {
  const [open, toggle] = useVolumeOpen();
  return <button onClick={toggle}>{open ? "open" : "closed"}</button>;
}

describe("useVolumeOpen", () => {
  it.each([
    { stored: "1", shown: "open" },
    { stored: "0", shown: "closed" },
    { stored: null, shown: "closed" },
  ])("starts $shown when storage holds $stored", ({ stored, shown }) => {
    if (stored != null) localStorage.setItem("mixer.volumeOpen", stored);
    render(<VolumeOpen />);
    expect(screen.getByRole("button").textContent).toBe(shown);
  });

  it("stores each toggle and survives a storage that fails", () => {
    render(<VolumeOpen />);
    fireEvent.click(screen.getByRole("button"));
    expect(localStorage.getItem("mixer.volumeOpen")).toBe("1");
    fireEvent.click(screen.getByRole("button"));
    expect(localStorage.getItem("mixer.volumeOpen")).toBe("0");

    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("denied");
    });
    render(<VolumeOpen />);
    const button = screen.getAllByRole("button")[1];
    expect(button.textContent).toBe("closed");
    fireEvent.click(button);
    expect(button.textContent).toBe("open");
  });
});
