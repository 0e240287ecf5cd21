// What the extension knows of the media in each tab, and the tab list it
// reports to the app.
//
// Every frame that holds media reports a state (see page.js); a tab is
// reported once, from its primary frame: the one that plays (the latest to
// start), else the one that played last, else the first with media.

const MAX_TEXT = 1024;
const MAX_URL = 4096;
const MAX_DATA_URL = 256 * 1024;

function text(value, max = MAX_TEXT) {
  return typeof value === 'string' ? value.slice(0, max) : '';
}

function wholeMs(value) {
  return Number.isFinite(value) && value >= 0 ? Math.floor(value) : null;
}

function epochMs(value) {
  return Number.isFinite(value) ? Math.floor(value) : null;
}

// An artwork address the app may show: http(s), or an image data URL of a
// bounded size.
export function artworkAddress(value) {
  if (typeof value !== 'string') return null;
  if (/^https?:\/\//i.test(value)) return value.length <= MAX_URL ? value : null;
  if (/^data:image\//i.test(value)) return value.length <= MAX_DATA_URL ? value : null;
  return null;
}

// A frame's state as page.js sent it, checked and bounded; null when it is
// not one.
export function readFrameState(raw) {
  if (!raw || typeof raw !== 'object' || raw.hasMedia !== true) return null;
  const rate = Number.isFinite(raw.playbackRate) && raw.playbackRate > 0 ? raw.playbackRate : 1;
  return {
    playing: raw.playing === true,
    positionMs: wholeMs(raw.positionMs) ?? 0,
    durationMs: wholeMs(raw.durationMs),
    playbackRate: rate,
    updatedAt: epochMs(raw.updatedAt) ?? Date.now(),
    lastPlayedAt: epochMs(raw.lastPlayedAt),
    playingSince: epochMs(raw.playingSince),
    canSeek: raw.canSeek === true,
    canNext: raw.canNext === true,
    canPrev: raw.canPrev === true,
    title: text(raw.title),
    artist: text(raw.artist),
    artworkUrl: artworkAddress(raw.artworkUrl),
    documentTitle: text(raw.documentTitle),
  };
}

// The frame of a tab that speaks for it. `frames` is a list of
// { frameId, state }.
export function primaryFrame(frames) {
  let best = null;
  const rank = (f) => [f.state.playing ? 1 : 0, f.state.playing ? f.state.playingSince ?? 0 : f.state.lastPlayedAt ?? -1];
  for (const frame of frames) {
    if (!best) {
      best = frame;
      continue;
    }
    const [a1, a2] = rank(frame);
    const [b1, b2] = rank(best);
    if (a1 > b1 || (a1 === b1 && a2 > b2)) best = frame;
  }
  return best;
}

// One reported tab (the app's MediaTab) from its primary frame's state and
// what the browser says of the tab.
export function mediaTab(tabId, tabInfo, state) {
  return {
    tabId,
    url: text(tabInfo?.url, MAX_URL),
    title: state.title || text(tabInfo?.title) || state.documentTitle,
    artist: state.artist,
    artworkUrl: state.artworkUrl,
    playing: state.playing,
    positionMs: state.positionMs,
    durationMs: state.durationMs,
    playbackRate: state.playbackRate,
    updatedAt: state.updatedAt,
    lastPlayedAt: state.lastPlayedAt,
    canSeek: state.canSeek,
    canNext: state.canNext,
    canPrev: state.canPrev,
  };
}

// The known frames of every tab.
export class TabStore {
  constructor() {
    this.frames = new Map(); // tabId -> Map(frameId -> state)
    this.info = new Map(); // tabId -> { url, title }
  }

  setFrame(tabId, frameId, state, tabInfo) {
    if (tabInfo) this.info.set(tabId, { url: tabInfo.url, title: tabInfo.title });
    let frames = this.frames.get(tabId);
    if (!state) {
      if (frames) {
        frames.delete(frameId);
        if (frames.size === 0) this.frames.delete(tabId);
      }
      return;
    }
    if (!frames) this.frames.set(tabId, (frames = new Map()));
    frames.set(frameId, state);
  }

  setTabInfo(tabId, tabInfo) {
    const known = this.info.get(tabId) ?? {};
    this.info.set(tabId, { ...known, ...tabInfo });
  }

  dropTab(tabId) {
    this.frames.delete(tabId);
    this.info.delete(tabId);
  }

  // The primary frame's id of a tab, or null when it has no media.
  primaryFrameId(tabId) {
    const frames = this.frames.get(tabId);
    if (!frames) return null;
    const best = primaryFrame([...frames].map(([frameId, state]) => ({ frameId, state })));
    return best ? best.frameId : null;
  }

  // Every tab with media, ordered by tab id.
  list() {
    const tabs = [];
    for (const tabId of [...this.frames.keys()].sort((a, b) => a - b)) {
      const frames = this.frames.get(tabId);
      const best = primaryFrame([...frames].map(([frameId, state]) => ({ frameId, state })));
      if (best) tabs.push(mediaTab(tabId, this.info.get(tabId), best.state));
    }
    return tabs;
  }
}

// Two reports tell the app the same thing: equal apart from the position
// stamps, and with positions that agree once extrapolated.
export function sameReport(a, b, slackMs = 1000) {
  if (!a || !b || a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) {
    const x = a[i];
    const y = b[i];
    for (const key of Object.keys(x)) {
      if (key === 'positionMs' || key === 'updatedAt') continue;
      if (key === 'lastPlayedAt' && x.playing && y.playing) continue; // "now" while playing
      if (x[key] !== y[key]) return false;
    }
    if (Math.abs(expected(x, y.updatedAt) - y.positionMs) > slackMs) return false;
  }
  return true;
}

// Where a reported tab should be at wall-clock `at`.
export function expected(tab, at) {
  if (!tab.playing) return tab.positionMs;
  const moved = tab.positionMs + Math.max(0, at - tab.updatedAt) * tab.playbackRate;
  return tab.durationMs == null ? moved : Math.min(moved, tab.durationMs);
}
