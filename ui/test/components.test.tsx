import { fireEvent, render, screen } from "@testing-library/preact";
import { useState } from "preact/hooks";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { AppVolumeRow } from "../src/components/apps";
import { NumberField, ToggleSwitch } from "../src/components/controls";
import { JumpIcon } from "../src/icons";
import { deferred, fakeApp, pass } from "./fakeApp";
import { audioApp } from "./fixtures";

beforeEach(() => vi.useFakeTimers());

function Field(props: { onChange: (value: number | null) => void; initial?: number }) {
  const [value, setValue] = useState<number | null>(props.initial ?? 15);
  return (
    <NumberField
      label="Back"
      value={value}
      min={1}
      max={600}
      suffix="s"
      onChange={(next) => {
        props.onChange(next);
        if (next != null) setValue(next);
      }}
    />
  );
}

describe("NumberField", () => {
  it.each([
    { typed: "0", reported: [] },
    { typed: "601", reported: [] },
    { typed: "-3", reported: [] },
    { typed: "12.6", reported: [13] },
    { typed: "600", reported: [600] },
    { typed: "", reported: [null] },
  ])("typing '$typed' reports $reported", ({ typed, reported }) => {
    const onChange = vi.fn();
    render(<Field onChange={onChange} />);
    const input = screen.getByLabelText("Back") as HTMLInputElement;
    fireEvent.input(input, { target: { value: typed } });
    expect(onChange.mock.calls.map(([value]) => value)).toEqual(reported);
  });

  it("keeps rejected text while editing and shows the stored value again on leaving", () => {
    render(<Field onChange={() => {}} />);
    const input = screen.getByLabelText("Back") as HTMLInputElement;
    fireEvent.input(input, { target: { value: "601" } });
    expect(input.value).toBe("601");
    fireEvent.blur(input);
    expect(input.value).toBe("15");
    fireEvent.input(input, { target: { value: "45" } });
    fireEvent.blur(input);
    expect(input.value).toBe("45");
  });
});

describe("ToggleSwitch", () => {
  it("is a labelled switch that asks for the opposite state", () => {
    const onChange = vi.fn();
    render(<ToggleSwitch checked={false} onChange={onChange} label="Enabled" />);
    const toggle = screen.getByRole("switch", { name: "Enabled" });
    expect(toggle.getAttribute("aria-checked")).toBe("false");
    fireEvent.click(toggle);
    expect(onChange).toHaveBeenCalledWith(true);
  });
});

describe("JumpIcon", () => {
  it.each([
    { seconds: 30, size: "8.5" },
    { seconds: 99, size: "8.5" },
    { seconds: 120, size: "6.5" },
  ])("writes $seconds in size $size", ({ seconds, size }) => {
    const { container } = render(<JumpIcon seconds={seconds} back={false} />);
    const text = container.querySelector("text")!;
    expect(text.textContent).toBe(String(seconds));
    expect(text.getAttribute("font-size")).toBe(size);
    expect(container.querySelector("g")!.getAttribute("transform")).toBe("translate(24 0) scale(-1 1)");
    expect(container.querySelector("svg")!.getAttribute("aria-hidden")).toBe("true");
  });
});

describe("AppVolumeRow", () => {
  const slider = () => screen.getByRole("slider", { name: "Spotify volume" }) as HTMLInputElement;

  it("shows a moved volume for 1.5 s, then the app's own again", async () => {
    const app = fakeApp("mixer");
    const row = () => <AppVolumeRow app={audioApp({ id: "spotify", name: "Spotify", volume: 0.8 })} onChanged={() => {}} />;
    const { rerender } = render(row());
    expect(screen.getByText("80%")).toBeTruthy();
    fireEvent.input(slider(), { target: { value: "30" } });
    expect(screen.getByText("30%")).toBeTruthy();
    expect(slider().style.getPropertyValue("--fill")).toBe("30%");
    await pass();
    expect(app.argsOf("set_app_volume")).toEqual([{ id: "spotify", volume: 0.3 }]);
    expect(app.count("set_app_mute")).toBe(0);
    // A poll that still reports the old volume redraws the row.
    await pass(1400);
    rerender(row());
    expect(screen.getByText("30%")).toBeTruthy();
    await pass(100);
    rerender(row());
    expect(screen.getByText("80%")).toBeTruthy();
  });

  it("keeps a moved volume while its request is slow, then 1.5 s after it settled", async () => {
    const answer = deferred();
    const app = fakeApp("mixer", { set_app_volume: () => answer.promise });
    const row = () => <AppVolumeRow app={audioApp({ id: "spotify", name: "Spotify", volume: 0.8 })} onChanged={() => {}} />;
    const { rerender } = render(row());
    fireEvent.input(slider(), { target: { value: "30" } });
    fireEvent.input(slider(), { target: { value: "29" } });
    await pass(5000);
    // Lists answered meanwhile still report the old volume.
    rerender(row());
    expect(screen.getByText("29%")).toBeTruthy();
    expect(app.argsOf("set_app_volume")).toEqual([{ id: "spotify", volume: 0.3 }]);
    answer.resolve(null);
    await pass();
    expect(app.argsOf("set_app_volume")).toEqual([
      { id: "spotify", volume: 0.3 },
      { id: "spotify", volume: 0.29 },
    ]);
    await pass(1400);
    rerender(row());
    expect(screen.getByText("29%")).toBeTruthy();
    await pass(200);
    rerender(row());
    expect(screen.getByText("80%")).toBeTruthy();
  });

  it("unmutes a muted app when its slider moves, and mutes with the button", async () => {
    const app = fakeApp("mixer");
    const onChanged = vi.fn();
    render(<AppVolumeRow app={audioApp({ id: "spotify", name: "Spotify", muted: true })} onChanged={onChanged} />);
    expect(screen.getByText("muted")).toBeTruthy();
    expect(screen.queryByTitle("Playing")).toBeNull();
    fireEvent.input(slider(), { target: { value: "50" } });
    await pass();
    expect(app.argsOf("set_app_mute")).toEqual([{ id: "spotify", muted: false }]);
    expect(onChanged).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole("button", { name: "Unmute Spotify" }));
    await pass();
    expect(app.argsOf("set_app_mute").at(-1)).toEqual({ id: "spotify", muted: false });
    expect(onChanged).toHaveBeenCalledTimes(2);
  });

  it("drops the shown volume and reports the failure text unchanged", async () => {
    const failure = deferred();
    fakeApp("mixer", { set_app_volume: () => failure.promise });
    const onChanged = vi.fn();
    const onError = vi.fn();
    render(
      <AppVolumeRow
        app={audioApp({ id: "spotify", name: "Spotify", volume: 0.8 })}
        onChanged={onChanged}
        onError={onError}
      />,
    );
    fireEvent.input(slider(), { target: { value: "10" } });
    expect(screen.getByText("10%")).toBeTruthy();
    failure.reject("AudioHardwareCreateProcessTap failed (OSStatus 560947818)");
    await pass();
    expect(screen.getByText("80%")).toBeTruthy();
    expect(onError).toHaveBeenCalledWith("AudioHardwareCreateProcessTap failed (OSStatus 560947818)");
    expect(onChanged).toHaveBeenCalledTimes(1);
  });

  it("marks an app that plays and is not muted", () => {
    fakeApp("mixer");
    render(<AppVolumeRow app={audioApp({ id: "spotify", name: "Spotify", peak: 1 })} onChanged={() => {}} />);
    expect(screen.getByTitle("Playing")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Mute Spotify" }).title).toBe("Mute");
  });
});
