// Runs in each page's own world (at document start, in every frame): finds
// the media elements that play sound, reads the page's media session, and
// carries out the controls that content.js passes in. Talks to content.js
// only through two document events whose detail is a JSON text.
(() => {
  // Injected by the manifest and again into pages that were open when the
  // extension was installed: one copy is enough.
  if (Object.prototype.hasOwnProperty.call(window, '__orvaneMediaPage')) return;
  Object.defineProperty(window, '__orvaneMediaPage', { value: true });

  const OUT = 'orvane-media:state';
  const IN = 'orvane-media:command';
  const CHECK_EVERY_MS = 1000;
  const MEDIA_EVENTS = ['play', 'playing', 'pause', 'ended', 'seeked', 'ratechange',
    'durationchange', 'loadedmetadata', 'emptied', 'volumechange'];

  // The page may replace these later; keep the originals.
  const dispatch = EventTarget.prototype.dispatchEvent;
  const listen = EventTarget.prototype.addEventListener;
  const Custom = window.CustomEvent;
  const toJson = JSON.stringify;
  const fromJson = JSON.parse;
  const now = Date.now;

  let last = null; // the element the controls acted on last
  let sent = null; // the state sent last
  let timer = null;
  let forced = false;

  const handlers = new Map(); // media session action -> the page's handler
  const session = navigator.mediaSession;
  if (session && typeof session.setActionHandler === 'function') {
    const setActionHandler = session.setActionHandler;
    session.setActionHandler = function (action, handler) {
      const result = setActionHandler.call(this, action, handler);
      if (typeof handler === 'function') handlers.set(action, handler);
      else handlers.delete(action);
      soon();
      return result;
    };
  }

  // Every media element seen, with when it last played and since when it
  // plays. Only elements that have played with sound count as media.
  const known = new Map(); // element -> { audible, lastPlayedAt, playingSince }

  const isPlaying = (el) => !el.paused && !el.ended;
  const isAudible = (el) => !el.muted && el.volume > 0;

  function watch(el) {
    if (known.has(el)) return;
    known.set(el, { audible: false, lastPlayedAt: null, playingSince: null });
    for (const type of MEDIA_EVENTS) listen.call(el, type, () => changed(el));
    changed(el);
  }

  function changed(el) {
    const info = known.get(el);
    if (isPlaying(el)) {
      if (info.playingSince == null) info.playingSince = now();
      info.lastPlayedAt = now();
      if (isAudible(el)) info.audible = true;
    } else if (info.playingSince != null) {
      info.playingSince = null;
      info.lastPlayedAt = now();
    }
    soon(true);
  }

  // Elements that start playing without being in the document.
  const play = HTMLMediaElement.prototype.play;
  HTMLMediaElement.prototype.play = function (...args) {
    watch(this);
    return play.apply(this, args);
  };
  for (const type of ['play', 'playing', 'volumechange']) {
    listen.call(window, type, (event) => {
      if (event.target instanceof HTMLMediaElement) watch(event.target);
    }, true);
  }

  // Media that was there before this script (a page open at install).
  for (const el of document.querySelectorAll('audio, video')) watch(el);

  function media() {
    const out = [];
    for (const [el, info] of known) {
      if (!el.isConnected && !isPlaying(el) && el !== last) continue;
      if (info.audible && (el.currentSrc || el.srcObject)) out.push([el, info]);
    }
    return out;
  }

  // The element the tab's controls act on: the latest to start playing,
  // else the one that played last.
  function primary() {
    let best = null;
    let bestRank = null;
    for (const [el, info] of media()) {
      const rank = isPlaying(el) ? [1, info.playingSince] : [0, info.lastPlayedAt ?? -1];
      if (!best || rank[0] > bestRank[0] || (rank[0] === bestRank[0] && rank[1] > bestRank[1])) {
        best = el;
        bestRank = rank;
      }
    }
    if (best) last = best;
    return best;
  }

  function artwork(metadata) {
    let best = null;
    let bestSize = -1;
    for (const image of metadata?.artwork ?? []) {
      const size = Math.max(0, ...String(image.sizes ?? '').split(/\s+/).map((s) => {
        const [w, h] = s.toLowerCase().split('x').map(Number);
        return Number.isFinite(w) && Number.isFinite(h) ? w * h : 0;
      }));
      if (size > bestSize) {
        best = image.src;
        bestSize = size;
      }
    }
    if (!best) return null;
    try {
      return new URL(best, document.baseURI).href;
    } catch {
      return null;
    }
  }

  function state() {
    const el = primary();
    if (!el) return { hasMedia: false };
    const info = known.get(el);
    const metadata = session?.metadata;
    const duration = Number.isFinite(el.duration) ? el.duration * 1000 : null;
    const playing = isPlaying(el);
    return {
      hasMedia: true,
      playing,
      positionMs: el.currentTime * 1000,
      durationMs: duration,
      playbackRate: el.playbackRate,
      updatedAt: now(),
      lastPlayedAt: playing ? now() : info.lastPlayedAt,
      playingSince: info.playingSince,
      canSeek: duration != null && el.seekable.length > 0,
      canNext: handlers.has('nexttrack'),
      canPrev: handlers.has('previoustrack'),
      title: metadata?.title ?? '',
      artist: metadata?.artist ?? '',
      artworkUrl: artwork(metadata),
      documentTitle: document.title,
    };
  }

  function send(message) {
    dispatch.call(document, new Custom(OUT, { detail: toJson(message) }));
  }

  // What a periodic check compares: everything but the moving position.
  function differs(a, b) {
    if (!a || !b || a.hasMedia !== b.hasMedia) return true;
    if (!a.hasMedia) return false;
    for (const key of ['playing', 'durationMs', 'playbackRate', 'canSeek', 'canNext', 'canPrev',
      'title', 'artist', 'artworkUrl', 'documentTitle']) {
      if (a[key] !== b[key]) return true;
    }
    const moved = a.playing ? (b.updatedAt - a.updatedAt) * a.playbackRate : 0;
    return Math.abs(a.positionMs + moved - b.positionMs) > 1500;
  }

  function report(always) {
    const current = state();
    if (!always && !differs(sent, current)) return;
    if (!sent && !current.hasMedia) return; // never had media: nothing to say
    sent = current;
    send({ kind: 'state', state: current });
  }

  function soon(always = false) {
    forced = forced || always;
    if (timer) return;
    timer = setTimeout(() => {
      timer = null;
      const always = forced;
      forced = false;
      report(always);
    }, 50);
  }
  setInterval(() => {
    if (known.size > 0) report(false);
  }, CHECK_EVERY_MS);

  async function carryOut(command) {
    const el = primary();
    if (!el) return { ok: false, error: 'no_media' };
    switch (command.action) {
      case 'play':
        await el.play();
        return { ok: true };
      case 'pause':
        el.pause();
        return { ok: true };
      case 'seek': {
        const duration = Number.isFinite(el.duration) ? el.duration : null;
        if (duration == null || el.seekable.length === 0) return { ok: false, error: 'not_seekable' };
        el.currentTime = Math.min(command.positionMs / 1000, duration);
        return { ok: true };
      }
      case 'setRate':
        el.playbackRate = command.rate;
        return { ok: true };
      case 'next':
      case 'previous': {
        const action = command.action === 'next' ? 'nexttrack' : 'previoustrack';
        const handler = handlers.get(action);
        if (!handler) return { ok: false, error: 'no_handler' };
        handler({ action });
        return { ok: true };
      }
      default:
        return { ok: false, error: 'unknown_type' };
    }
  }

  listen.call(document, IN, async (event) => {
    let command;
    try {
      command = fromJson(event.detail);
    } catch {
      return;
    }
    if (!command || typeof command !== 'object') return;
    if (command.resend) {
      if (sent) report(true);
      return;
    }
    let result;
    try {
      result = await carryOut(command);
    } catch (error) {
      result = { ok: false, error: String(error?.message ?? error) };
    }
    send({ kind: 'result', id: command.id, ...result });
  });
})();
