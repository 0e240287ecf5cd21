// A stand-in for the app's page interface: canned answers per command,
// a record of every call and events the test emits by hand.
import { act } from "@testing-library/preact";
import { vi } from "vitest";

type Answer = (args: Record<string, unknown>) => unknown;

export interface FakeApp {
  calls: { command: string; args: Record<string, unknown> }[];
  answers: Record<string, Answer>;
  /** The arguments of every call of one command, in order. */
  argsOf(command: string): Record<string, unknown>[];
  count(command: string): number;
  emit(event: string, payload?: unknown): Promise<void>;
  listeners(event: string): number;
}

export function fakeApp(label: string, answers: Record<string, Answer> = {}): FakeApp {
  const handlers = new Map<string, Set<(payload: unknown) => void>>();
  const app: FakeApp = {
    calls: [],
    answers,
    argsOf: (command) => app.calls.filter((call) => call.command === command).map((call) => call.args),
    count: (command) => app.argsOf(command).length,
    emit: async (event, payload = null) => {
      await act(async () => {
        for (const handler of handlers.get(event) ?? []) handler(payload);
      });
    },
    listeners: (event) => handlers.get(event)?.size ?? 0,
  };
  window.__TUNEWELL__ = {
    label,
    invoke: async (command, args = {}) => {
      app.calls.push({ command, args });
      const answer = app.answers[command];
      return answer ? answer(args) : null;
    },
    listen: async (event, handler) => {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(handler);
      return () => handlers.get(event)!.delete(handler);
    },
  };
  return app;
}

/** Lets pending answers and effects run, advancing fake time by ms. */
export async function pass(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

/** A command answer that the test settles by hand. */
export function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (failure: unknown) => void;
  const promise = new Promise<T>((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}
