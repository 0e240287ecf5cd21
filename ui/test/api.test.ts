import { describe, expect, it } from "vitest";
import { getMediaArt, listen, sendControl, windowLabel } from "../src/api";

describe("api", () => {
  it("passes commands and arguments through and rejects with the error text unchanged", async () => {
    const calls: [string, unknown][] = [];
    window.__TUNEWELL__ = {
      label: "mixer",
      invoke: async (command, args) => {
        calls.push([command, args]);
        if (command === "get_media_art") throw "engine stopped";
        return null;
      },
      listen: async () => () => {},
    };
    expect(windowLabel()).toBe("mixer");
    await sendControl("app", { type: "seekTo", positionMs: 61000 });
    expect(calls).toEqual([["tunewell", { appId: "app", control: { type: "seekTo", positionMs: 61000 } }]]);
    await expect(getMediaArt("mac:x")).rejects.toBe("engine stopped");
  });

  it("fails clearly when the page runs outside the app", async () => {
    expect(windowLabel()).toBe("main");
    await expect(getMediaArt("x")).rejects.toBe("the app's page interface is missing");
    await expect(listen("mixer-shown", () => {})).rejects.toBe("the app's page interface is missing");
  });
});
