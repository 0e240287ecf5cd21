// The extension's service worker: keeps one native-messaging connection to
// the bridge host, reports the media tabs ("media.tabs", the complete list,
// whenever it changes) and answers every "media.control" request with "ok"
// or "error" in time.
import {
  ANSWER_WITHIN_MS, HOST_NAME, errorAnswer, okAnswer, readControl, tabsMessage, unknownRequest,
} from './lib/protocol.js';
import { TabStore, readFrameState, sameReport } from './lib/tabs.js';

const store = new TabStore();
let port = null;
let lastReport = null;
let reportTimer = null;
let retryTimer = null;
let retryMs = 1000;

function post(message) {
  if (!port) return;
  try {
    port.postMessage(message);
  } catch {
    // The port closed under us; onDisconnect reconnects.
  }
}

function connect() {
  if (port || retryTimer) return;
  try {
    port = chrome.runtime.connectNative(HOST_NAME);
  } catch {
    port = null;
    retryLater();
    return;
  }
  port.onMessage.addListener(fromHost);
  port.onDisconnect.addListener(() => {
    void chrome.runtime.lastError;
    port = null;
    lastReport = null;
    retryLater();
  });
  report(true);
}

function retryLater() {
  if (retryTimer) return;
  retryTimer = setTimeout(() => {
    retryTimer = null;
    connect();
  }, retryMs);
  retryMs = Math.min(retryMs * 2, 30000);
}

// Sends the tab list when it says something new, or always when `always`.
function report(always = false) {
  if (!port) return;
  const tabs = store.list();
  if (!always && sameReport(lastReport, tabs)) return;
  lastReport = tabs;
  post(tabsMessage(tabs));
}

function reportSoon() {
  if (reportTimer) return;
  reportTimer = setTimeout(() => {
    reportTimer = null;
    report();
  }, 50);
}

function fromHost(message) {
  if (message?.type === 'presence.status') {
    // An app side has just connected and knows nothing yet.
    retryMs = 1000;
    report(true);
    return;
  }
  const control = readControl(message);
  if (!control) {
    const refusal = unknownRequest(message);
    if (refusal) post(refusal);
    return;
  }
  if (control.error) {
    post(errorAnswer(control.id, control.error));
    return;
  }
  answer(control.id, control.request);
}

async function answer(id, request) {
  let timer;
  const late = new Promise((resolve) => {
    timer = setTimeout(() => resolve({ error: 'timeout' }), ANSWER_WITHIN_MS);
  });
  let result;
  try {
    result = await Promise.race([carryOut(request), late]);
  } catch (error) {
    result = { error: String(error?.message ?? error) };
  } finally {
    clearTimeout(timer);
  }
  post(result.ok ? okAnswer(id) : errorAnswer(id, result.error ?? 'unknown error'));
}

async function carryOut({ tabId, action, positionMs, rate }) {
  if (action === 'focus') {
    const tab = await chrome.tabs.update(tabId, { active: true });
    await chrome.windows.update(tab.windowId, { focused: true });
    return { ok: true };
  }
  const frameId = store.primaryFrameId(tabId);
  if (frameId == null) return { error: 'no_media' };
  try {
    const reply = await chrome.tabs.sendMessage(tabId, { type: 'control', action, positionMs, rate },
      { frameId });
    return reply ?? { error: 'no_media' };
  } catch {
    return { error: 'no_media' };
  }
}

chrome.runtime.onMessage.addListener((message, sender, sendResponse) => {
  if (sender.id !== chrome.runtime.id || !sender.tab || sender.tab.id == null) return;
  const tabId = sender.tab.id;
  if (message?.type === 'state') {
    store.setFrame(tabId, sender.frameId ?? 0, readFrameState(message.state),
      { url: sender.tab.url, title: sender.tab.title });
  } else if (message?.type === 'gone') {
    store.setFrame(tabId, sender.frameId ?? 0, null);
  } else {
    return;
  }
  sendResponse(true);
  reportSoon();
  connect();
});

chrome.tabs.onRemoved.addListener((tabId) => {
  store.dropTab(tabId);
  reportSoon();
});

chrome.tabs.onReplaced.addListener((added, removed) => {
  store.dropTab(removed);
  reportSoon();
});

chrome.tabs.onUpdated.addListener((tabId, change, tab) => {
  if (!store.frames.has(tabId)) return;
  if (change.title === undefined && change.url === undefined) return;
  store.setTabInfo(tabId, { url: tab.url, title: tab.title });
  reportSoon();
});

chrome.alarms.onAlarm.addListener(() => connect());
chrome.alarms.create('reconnect', { periodInMinutes: 1 });

// Pages that were open before the extension started (installed, reloaded,
// enabled or woken again): give them the scripts the manifest gives every new
// page. A fresh copy asks its page for the whole state at once; a copy that
// is still live (the guard keeps it) is asked here.
async function reach(tab) {
  const target = { tabId: tab.id, allFrames: true };
  try {
    await chrome.scripting.executeScript({ target, files: ['page.js'], world: 'MAIN' });
    await chrome.scripting.executeScript({ target, files: ['content.js'] });
  } catch {
    // A page the extension may not touch.
  }
  chrome.tabs.sendMessage(tab.id, { type: 'resend' }).catch(() => {});
}

async function start() {
  connect();
  const tabs = await chrome.tabs.query({ url: ['http://*/*', 'https://*/*', 'file:///*'] });
  await Promise.all(tabs.filter((tab) => tab.id != null).map(reach));
}
start();
