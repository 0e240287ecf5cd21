import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

const here = new URL('..', import.meta.url);
const manifest = JSON.parse(readFileSync(new URL('manifest.json', here), 'utf8'));

// The id a Chromium browser gives an extension: the first 128 bits of the
// SHA-256 of its public key, written with the letters a to p.
function extensionId(key) {
  const hash = createHash('sha256').update(Buffer.from(key, 'base64')).digest('hex').slice(0, 32);
  return [...hash].map((c) => String.fromCharCode(97 + parseInt(c, 16))).join('');
}

test('the id the app allows is the one the manifest key gives', () => {
  const cmake = readFileSync(new URL('../src/bridge_host/CMakeLists.txt', here), 'utf8');
  const configured = /set\(TW_EXTENSION_ID "([a-p]{32})"/.exec(cmake)?.[1];
  assert.equal(extensionId(manifest.key), configured);
});

test('the manifest is Manifest V3 with the native-messaging permission', () => {
  assert.equal(manifest.manifest_version, 3);
  assert.ok(manifest.permissions.includes('nativeMessaging'));
  const worlds = manifest.content_scripts.map((s) => [s.js[0], s.world ?? 'ISOLATED']);
  assert.deepEqual(worlds, [['page.js', 'MAIN'], ['content.js', 'ISOLATED']]);
  for (const file of [manifest.background.service_worker, 'page.js', 'content.js']) {
    assert.ok(readFileSync(new URL(file, here), 'utf8').length > 0, file);
  }
});
