// Runs in the extension's own world beside page.js, in every frame: passes
// page.js's media state to the service worker and the worker's controls to
// page.js. Everything that comes from the page is checked in the worker.
(() => {
  // Injected by the manifest and again when the extension starts in pages
  // that were open: a copy whose extension is still there is enough. The copy
  // of an extension that was reloaded is an orphan and gives way.
  const earlier = globalThis.__orvaneMediaContent;
  if (typeof earlier === 'function' && earlier()) return;
  globalThis.__orvaneMediaContent = () => {
    try {
      return chrome.runtime?.id != null;
    } catch {
      return false;
    }
  };

  const OUT = 'orvane-media:state';
  const IN = 'orvane-media:command';
  const MAX_DETAIL = 1 << 20;
  const ANSWER_WITHIN_MS = 1800;

  let nextId = 1;
  const waiting = new Map(); // command id -> sendResponse

  function toWorker(message) {
    try {
      return chrome.runtime.sendMessage(message).then(() => true, () => false);
    } catch {
      // The extension was reloaded: this script is an orphan now.
      return Promise.resolve(true);
    }
  }

  // The worker may not listen yet (it is starting): the latest state is
  // sent again until it is taken.
  let latest = null;
  let retry = null;
  function sendState(state, attempt = 0) {
    latest = state;
    clearTimeout(retry);
    toWorker({ type: 'state', state }).then((taken) => {
      if (taken || latest !== state || attempt >= 20) return;
      retry = setTimeout(() => sendState(state, attempt + 1), 500);
    });
  }

  function toPage(command) {
    document.dispatchEvent(new CustomEvent(IN, { detail: JSON.stringify(command) }));
  }

  document.addEventListener(OUT, (event) => {
    if (typeof event.detail !== 'string' || event.detail.length > MAX_DETAIL) return;
    let message;
    try {
      message = JSON.parse(event.detail);
    } catch {
      return;
    }
    if (message?.kind === 'state') {
      sendState(message.state);
    } else if (message?.kind === 'result') {
      const answer = waiting.get(message.id);
      if (!answer) return;
      waiting.delete(message.id);
      answer(message.ok === true ? { ok: true } : { error: String(message.error ?? 'unknown error') });
    }
  });

  chrome.runtime.onMessage.addListener((message, sender, sendResponse) => {
    if (sender.id !== chrome.runtime.id || !message) return false;
    if (message.type === 'resend') {
      toPage({ resend: true });
      return false;
    }
    if (message.type !== 'control') return false;
    const id = nextId++;
    waiting.set(id, sendResponse);
    setTimeout(() => {
      if (!waiting.has(id)) return;
      waiting.delete(id);
      sendResponse({ error: 'timeout' });
    }, ANSWER_WITHIN_MS);
    toPage({ id, action: message.action, positionMs: message.positionMs, rate: message.rate });
    return true; // answered later
  });

  addEventListener('pagehide', () => toWorker({ type: 'gone' }));

  // A new copy (the extension started after the page) asks page.js for its
  // whole state at once: page.js itself only reports changes.
  toPage({ resend: true });
  addEventListener('pageshow', (event) => {
    if (event.persisted) toPage({ resend: true });
  });
})();
