// The browser protocol's envelopes as the extension reads and writes them.

export const HOST_NAME = 'so.orvane.bridge';

// The actions a "media.control" request may carry.
export const ACTIONS = ['play', 'pause', 'next', 'previous', 'seek', 'setRate', 'focus'];

// Every request is answered within this time (the app waits 2.5 s).
export const ANSWER_WITHIN_MS = 2000;

export function okAnswer(id) {
  return { v: 1, type: 'ok', id, payload: {} };
}

// `error` is one of the app's codes (no_handler, not_seekable, unknown_type,
// timeout, no_media) or a plain text.
export function errorAnswer(id, error) {
  return { v: 1, type: 'error', id, payload: { error: String(error) } };
}

export function tabsMessage(tabs) {
  return { v: 1, type: 'media.tabs', payload: { tabs } };
}

// Reads a "media.control" request: { id, request } where `request` is
// { tabId, action, positionMs?, rate? }, or { id, error } when the request
// cannot be carried out as sent. Messages of other types give null.
// A request of another kind that carries an id is still answered, so that
// its sender does not wait: "unknown_type".
export function unknownRequest(message) {
  if (!message || typeof message !== 'object' || typeof message.id !== 'string') return null;
  if (['ok', 'error', 'media.control'].includes(message.type)) return null;
  return errorAnswer(message.id, 'unknown_type');
}

export function readControl(message) {
  if (!message || typeof message !== 'object' || message.type !== 'media.control') return null;
  const id = message.id;
  if (typeof id !== 'string') return null; // nobody to answer
  const payload = message.payload;
  if (!payload || typeof payload !== 'object') return { id, error: 'unknown_type' };
  const { tabId, action } = payload;
  if (!ACTIONS.includes(action)) return { id, error: 'unknown_type' };
  if (!Number.isSafeInteger(tabId) || tabId < 0) return { id, error: 'no_media' };
  const request = { tabId, action };
  if (action === 'seek') {
    if (!Number.isFinite(payload.positionMs) || payload.positionMs < 0) {
      return { id, error: 'not_seekable' };
    }
    request.positionMs = payload.positionMs;
  }
  if (action === 'setRate') {
    if (!Number.isFinite(payload.rate) || payload.rate <= 0) {
      return { id, error: 'not a playback speed' };
    }
    request.rate = payload.rate;
  }
  return { id, request };
}
