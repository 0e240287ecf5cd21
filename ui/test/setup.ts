import { afterEach, vi } from "vitest";

// The browser check runs under node and has no document to clean up.
if (typeof window !== "undefined") {
  const { cleanup } = await import("@testing-library/preact");
  const { artCache } = await import("../src/hooks/art");

  // jsdom has no ResizeObserver: report the size once when observing starts.
  class ResizeObserverStub {
    constructor(private callback: ResizeObserverCallback) {}
    observe(target: Element) {
      this.callback([{ target } as ResizeObserverEntry], this as unknown as ResizeObserver);
    }
    unobserve() {}
    disconnect() {}
  }
  window.ResizeObserver ??= ResizeObserverStub as unknown as typeof ResizeObserver;

  afterEach(() => {
    cleanup();
    vi.useRealTimers();
    delete window.__TUNEWELL__;
    artCache.clear();
    localStorage.clear();
  });
}
