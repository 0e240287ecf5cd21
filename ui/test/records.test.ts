// The record types against the example records in tests/records/, which the
// app's own tests check it writes: a key the app writes and the type lacks,
// or a value the type does not allow (a null for a text), fails the type
// check of `npm test`.
import { describe, expect, it } from "vitest";
import appStatus from "../../tests/records/app_status.json";
import mediaAction from "../../tests/records/media_action.json";
import nowPlaying from "../../tests/records/now_playing.json";
import settings from "../../tests/records/settings.json";
import type { AppStatus, MediaAction, NowPlaying, RuleMode, Settings, VolumeKeysMode } from "../src/types";

// A record as a JSON file's type gives it: texts are plain strings.
type AsJson<T> = T extends string
  ? string
  : T extends (infer U)[]
    ? AsJson<U>[]
    : T extends object
      ? { [K in keyof T]: AsJson<T[K]> }
      : T;
// True exactly when both name the same keys.
type SameKeys<A, B> = [Exclude<keyof A, keyof B>, Exclude<keyof B, keyof A>] extends [never, never]
  ? true
  : false;
type Holds<T extends true> = T;

const examples = {
  nowPlaying: nowPlaying satisfies AsJson<NowPlaying>,
  appStatus: appStatus satisfies AsJson<AppStatus>,
  mediaAction: mediaAction satisfies AsJson<MediaAction>,
  settings: settings satisfies AsJson<Settings>,
};
// Checked by the type check alone (tsc in `npm test`), not at run time: an
// example that names a key its type lacks, or lacks one it names, fails it.
export type ExamplesNameTheKeysOfTheirTypes = [
  Holds<SameKeys<typeof nowPlaying, NowPlaying>>,
  Holds<SameKeys<typeof appStatus, AppStatus>>,
  Holds<SameKeys<typeof mediaAction, MediaAction>>,
  Holds<SameKeys<typeof settings, Settings>>,
  Holds<SameKeys<(typeof settings.rules)[number], Settings["rules"][number]>>,
];

describe("records", () => {
  it("the texts of the settings example are values the types allow", () => {
    const modes: VolumeKeysMode[] = ["system", "playingApp"];
    const rules: RuleMode[] = ["seek", "track"];
    expect(modes).toContain(examples.settings.volumeKeys);
    for (const rule of examples.settings.rules) expect(rules).toContain(rule.mode);
  });
});
