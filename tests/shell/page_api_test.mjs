// The page side of the shell's bridge (src/shell/page_api.js) against a fake
// shell: how it reads answers, what it posts, and how pushed events reach
// listeners. Run by ctest: node --test page_api_test.mjs
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";
import vm from "node:vm";

const source = readFileSync(new URL("../../src/shell/page_api.js", import.meta.url), "utf8");
const DELIVER = Symbol.for("tunewell.deliver");

// A page with the script installed as the shell installs it. Each posted
// message waits in `posted` until the test answers it; timers run when the
// test says so.
function page({ label = "mixer", key = "k3y" } = {}) {
  const posted = [];
  const timers = [];
  const errors = [];
  const window = {
    webkit: {
      messageHandlers: {
        tunewell: {
          postMessage(text) {
            return new Promise((resolve, reject) => {
              posted.push({ message: JSON.parse(text), resolve, reject });
            });
          },
        },
      },
    },
    crypto: globalThis.crypto,
    setTimeout: (fn, ms) => timers.push({ fn, ms }),
    console: { error: (error) => errors.push(error) },
  };
  vm.runInThisContext(source, { filename: "page_api.js" })(window, { label, handler: "tunewell", key });
  const runTimers = () => {
    const due = timers.splice(0);
    for (const timer of due) timer.fn();
    return due.map((timer) => timer.ms);
  };
  return { window, api: window.__TUNEWELL__, posted, errors, runTimers };
}

const settle = (promise) =>
  promise.then(
    (value) => ({ value }),
    (error) => ({ error }),
  );
const turn = () => new Promise((resolve) => setImmediate(resolve));

test("a call settles as the shell answered it", async () => {
  const cases = [
    // [what the shell did, how the call settles]
    [(m) => m.resolve({ x: 1, s: "é" }), { value: { x: 1, s: "é" } }],
    [(m) => m.resolve(null), { value: null }],
    [(m) => m.resolve(false), { value: false }],
    [(m) => m.resolve(0), { value: 0 }],
    [(m) => m.resolve(""), { value: "" }],
    [(m) => m.resolve([]), { value: [] }],
    // No answer at all: the engine resolves with undefined.
    [(m) => m.resolve(undefined), { error: "request dropped" }],
    [(m) => m.reject(new Error("Command nope not found")), { error: "Command nope not found" }],
    [(m) => m.reject("media sessions did not respond"), { error: "media sessions did not respond" }],
    // A failure text that reads like JSON stays the text it is.
    [(m) => m.reject(new Error('{"ok":true}')), { error: '{"ok":true}' }],
    [(m) => m.reject(42), { error: "42" }],
  ];
  for (const [answer, expected] of cases) {
    const { api, posted } = page();
    const result = settle(api.invoke("echo", {}));
    answer(posted[0]);
    assert.deepEqual(await result, expected, `answer ${answer}`);
  }
});

test("a call posts its command, its arguments, the key and the script's realm", async () => {
  const first = page({ key: "abc" });
  first.api.invoke("get_status");
  first.api.invoke(7, { id: "mpv", volume: 0.5 });
  const [a, b] = first.posted.map((p) => p.message);
  assert.deepEqual(
    { ...a, realm: undefined },
    { kind: "invoke", command: "get_status", args: {}, key: "abc", realm: undefined },
  );
  assert.deepEqual(b.args, { id: "mpv", volume: 0.5 });
  assert.equal(b.command, "7");
  assert.match(a.realm, /^[0-9a-f]{32}$/);
  assert.equal(a.realm, b.realm, "one realm per script instance");

  // A reload runs the script again: a new realm.
  const second = page({ key: "abc" });
  second.api.invoke("get_status");
  assert.notEqual(second.posted[0].message.realm, a.realm);
});

test("the page sees label, invoke and listen only, and cannot change them", () => {
  const { window, api, posted } = page({ label: "main" });
  assert.equal(api.label, "main");
  assert.deepEqual(Object.keys(api).sort(), ["invoke", "label", "listen"]);
  assert.ok(Object.isFrozen(api));
  assert.throws(() => {
    window.__TUNEWELL__ = {};
  }, TypeError);
  // Swapping the handler after the script ran does not reroute calls.
  window.webkit.messageHandlers.tunewell.postMessage = () => Promise.resolve("forged");
  api.invoke("get_status");
  assert.equal(posted.length, 1);
});

test("pushed events reach this instance's listeners, in order, until unlisten", async () => {
  const { api, posted, errors, runTimers } = page();
  const seen = [];
  const unlistenShown = await api.listen("mixer-shown", (p) => seen.push(["shown", p]));
  await api.listen("settings-changed", () => {
    throw new Error("listener fault");
  });
  await api.listen("settings-changed", (p) => seen.push(["settings", p]));
  assert.equal(posted.length, 0, "listening waits for the rest of the turn's listeners");
  runTimers();
  assert.equal(posted.length, 1, "one listen message for all listeners");
  const { message } = posted[0];
  assert.equal(message.kind, "listen");
  posted[0].resolve(null);

  const deliver = api[DELIVER];
  const events = JSON.stringify([
    ["mixer-shown", null],
    ["settings-changed", { n: 1 }],
    ["other", 1],
    ["mixer-shown", 2],
  ]);
  // Events meant for another instance (the page was reloaded meanwhile)
  // are not taken: the shell keeps them for the page that listens next.
  assert.equal(deliver("0".repeat(32), events), false);
  assert.deepEqual(seen, []);

  assert.equal(deliver(message.realm, events), true);
  assert.deepEqual(seen, [
    ["shown", null],
    ["settings", { n: 1 }],
    ["shown", 2],
  ]);
  assert.equal(errors.length, 1, "a failing listener is reported and the others still run");

  unlistenShown();
  deliver(message.realm, JSON.stringify([["mixer-shown", 3]]));
  assert.equal(seen.length, 3, "no listener after unlisten");
});

test("a failed listen is tried again, unless the page was replaced", async () => {
  const { api, posted, runTimers } = page();
  await api.listen("mixer-shown", () => {});
  runTimers();
  posted[0].reject(new Error("the page's origin may not call commands"));
  await turn();
  assert.deepEqual(runTimers(), [1000]);
  assert.equal(posted.length, 2);
  assert.equal(posted[1].message.kind, "listen");

  posted[1].reject(new Error("the page was reloaded"));
  await turn();
  assert.deepEqual(runTimers(), []);
});
