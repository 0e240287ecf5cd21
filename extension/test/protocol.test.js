import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  errorAnswer, okAnswer, readControl, tabsMessage, unknownRequest,
} from '../lib/protocol.js';

test('control requests are read, and what cannot be carried out is answered', () => {
  const cases = [
    [{ type: 'media.control', id: 'media-4', payload: { tabId: 12, action: 'pause' } },
      { id: 'media-4', request: { tabId: 12, action: 'pause' } }],
    [{ type: 'media.control', id: 'media-5', payload: { tabId: 1, action: 'seek', positionMs: 83000 } },
      { id: 'media-5', request: { tabId: 1, action: 'seek', positionMs: 83000 } }],
    [{ type: 'media.control', id: 'm', payload: { tabId: 1, action: 'setRate', rate: 1.5 } },
      { id: 'm', request: { tabId: 1, action: 'setRate', rate: 1.5 } }],
    [{ type: 'media.control', id: 'm', payload: { tabId: 1, action: 'rewind' } },
      { id: 'm', error: 'unknown_type' }],
    [{ type: 'media.control', id: 'm', payload: { tabId: 1, action: 'seek' } },
      { id: 'm', error: 'not_seekable' }],
    [{ type: 'media.control', id: 'm', payload: { tabId: 1, action: 'setRate', rate: 'fast' } },
      { id: 'm', error: 'not a playback speed' }],
    [{ type: 'media.control', id: 'm', payload: { tabId: '1', action: 'play' } },
      { id: 'm', error: 'no_media' }],
    [{ type: 'media.control', id: 'm' }, { id: 'm', error: 'unknown_type' }],
    [{ type: 'media.control', id: 7, payload: { tabId: 1, action: 'play' } }, null],
    [{ type: 'presence.status', payload: {} }, null],
    ['text', null],
  ];
  for (const [message, expected] of cases) {
    assert.deepEqual(readControl(message), expected, JSON.stringify(message));
  }
});

test('answers and reports are envelopes', () => {
  assert.deepEqual(okAnswer('media-3'), { v: 1, type: 'ok', id: 'media-3', payload: {} });
  assert.deepEqual(errorAnswer('media-3', 'no_handler'),
    { v: 1, type: 'error', id: 'media-3', payload: { error: 'no_handler' } });
  assert.deepEqual(tabsMessage([]), { v: 1, type: 'media.tabs', payload: { tabs: [] } });
});

test('requests of other kinds are refused, answers and notices are not answered', () => {
  assert.deepEqual(unknownRequest({ type: 'windows.focus', id: 'app-1', payload: {} }),
    { v: 1, type: 'error', id: 'app-1', payload: { error: 'unknown_type' } });
  for (const message of [{ type: 'ok', id: 'x' }, { type: 'error', id: 'x' },
    { type: 'media.control', id: 'x' }, { type: 'presence.status' }, { type: 'x', id: 3 }, null]) {
    assert.equal(unknownRequest(message), null, JSON.stringify(message));
  }
});
