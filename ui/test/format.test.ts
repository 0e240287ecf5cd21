import { describe, expect, it } from "vitest";
import { formatRate, formatTime } from "../src/format";

describe("formatTime", () => {
  it.each([
    [0, "0:00"],
    [59_999, "0:59"],
    [187_000, "3:07"],
    [605_000, "10:05"],
    [750_000, "12:30"],
    [3_600_000, "1:00:00"],
    [3_725_000, "1:02:05"],
  ])("%i ms reads %s", (ms, text) => expect(formatTime(ms)).toBe(text));
});

describe("formatRate", () => {
  it.each([
    [1, "1"],
    [1.5, "1.5"],
    [0.75, "0.75"],
    [1.2, "1.2"],
    [1.25, "1.25"],
    [0.8, "0.8"],
    [1.2000000000000002, "1.2"],
  ])("%f reads %s", (rate, text) => expect(formatRate(rate)).toBe(text));
});
