import assert from 'node:assert/strict';
import { test } from 'node:test';

import { TabStore, artworkAddress, expected, readFrameState, sameReport } from '../lib/tabs.js';

const frame = (fields = {}) => readFrameState({
  hasMedia: true, playing: false, positionMs: 1000.7, durationMs: 60000.2, playbackRate: 1,
  updatedAt: 1000, lastPlayedAt: 500, playingSince: null, canSeek: true, canNext: false,
  canPrev: false, title: '', artist: '', artworkUrl: null, documentTitle: 'Doc', ...fields,
});

test('frame states are checked and bounded', () => {
  assert.equal(readFrameState({ hasMedia: false }), null);
  assert.equal(readFrameState('x'), null);
  const state = readFrameState({
    hasMedia: true, playing: 'yes', positionMs: -4, durationMs: Infinity, playbackRate: 0,
    title: 'x'.repeat(5000), artworkUrl: 'javascript:alert(1)', canSeek: 1,
  });
  assert.equal(state.playing, false);
  assert.equal(state.positionMs, 0);
  assert.equal(state.durationMs, null);
  assert.equal(state.playbackRate, 1);
  assert.equal(state.title.length, 1024);
  assert.equal(state.artworkUrl, null);
  assert.equal(state.canSeek, false);
  assert.equal(frame().positionMs, 1000);
  assert.equal(artworkAddress('https://img.example/a.png'), 'https://img.example/a.png');
  assert.equal(artworkAddress('data:image/png;base64,AAAA'), 'data:image/png;base64,AAAA');
  assert.equal(artworkAddress(`data:image/png;base64,${'A'.repeat(300000)}`), null);
});

test('a tab speaks through the frame that plays, else the one that played last', () => {
  const store = new TabStore();
  store.setFrame(7, 0, frame({ lastPlayedAt: 100 }), { url: 'https://page.example/', title: 'Page' });
  store.setFrame(7, 3, frame({ lastPlayedAt: 900, title: 'Embedded song' }));
  store.setFrame(2, 0, frame({ playing: true, playingSince: 50 }), { url: 'https://b.example/', title: 'B' });
  assert.equal(store.primaryFrameId(7), 3);
  store.setFrame(7, 0, frame({ playing: true, playingSince: 1000 }));
  assert.equal(store.primaryFrameId(7), 0);

  const list = store.list();
  assert.deepEqual(list.map((t) => [t.tabId, t.title, t.url]),
    [[2, 'B', 'https://b.example/'], [7, 'Page', 'https://page.example/']]);
  assert.deepEqual(Object.keys(list[0]), ['tabId', 'url', 'title', 'artist', 'artworkUrl', 'playing',
    'positionMs', 'durationMs', 'playbackRate', 'updatedAt', 'lastPlayedAt', 'canSeek', 'canNext',
    'canPrev']);

  store.setFrame(7, 0, null);
  store.setFrame(7, 3, null);
  assert.equal(store.primaryFrameId(7), null);
  store.dropTab(2);
  assert.deepEqual(store.list(), []);
});

test('reports that only moved on as expected are the same report', () => {
  const playing = { tabId: 1, url: 'u', title: 't', artist: '', artworkUrl: null, playing: true,
    positionMs: 10000, durationMs: 60000, playbackRate: 2, updatedAt: 1000, lastPlayedAt: 1000,
    canSeek: true, canNext: false, canPrev: false };
  const later = { ...playing, positionMs: 14000, updatedAt: 3000, lastPlayedAt: 3000 };
  assert.equal(expected(playing, 3000), 14000);
  assert.equal(sameReport([playing], [later]), true);
  assert.equal(sameReport([playing], [{ ...later, positionMs: 30000 }]), false); // a seek
  assert.equal(sameReport([playing], [{ ...later, playbackRate: 1 }]), false);
  assert.equal(sameReport([playing], [{ ...later, playing: false }]), false);
  assert.equal(sameReport([playing], []), false);
  assert.equal(sameReport(null, []), false);
});
