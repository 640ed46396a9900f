// The test extension's service worker. It drives the installed host through
// chrome.runtime.connectNative, as the product's extension does, and reports
// what it saw to the harness (tests/browser/run, tests/browser/policies,
// tests/package/deb-browser-test) on 127.0.0.1. The harness writes
// config.json beside this file: the server's address, the scenarios and the
// values to compare against.
'use strict';

const HOST = 'com.zarvelo.codex_bridge';
// The browser disconnects a host that sends a longer message.
const MAX_MESSAGE_BYTES = 1024 * 1024;
const HOST_EXITED = 'Native host has exited.';
// A manifest was found, and it does not let this extension in.
const HOST_FORBIDDEN = 'Access to the specified native messaging host is forbidden.';
const encoder = new TextEncoder();
let cfg = null;

async function call(path, body) {
  const response = await fetch(cfg.serverUrl + path, {
    method: 'POST',
    headers: { 'Content-Type': 'text/plain' },
    body: JSON.stringify(body),
  });
  if (!response.ok) throw new Error(`${path}: HTTP ${response.status}`);
  return response.json();
}

class Checks {
  constructor() { this.list = []; }
  expect(name, ok, detail) {
    this.list.push({ name, ok: Boolean(ok), detail: detail === undefined ? null : detail });
    return Boolean(ok);
  }
}

// One connectNative port: the request goes out at once; every message is
// kept as a summary (image data left out) with its time and serialized size.
class Session {
  constructor(request) {
    this.request = request;
    this.messages = [];
    this.listeners = [];
    this.end = null;
    this.start = performance.now();
    this.ended = new Promise(resolve => { this.resolveEnd = resolve; });
    this.timer = setTimeout(() => {
      this.finish({ by: 'timeout' });
      try { this.port.disconnect(); } catch (e) { /* already gone */ }
    }, cfg.scenarioTimeoutMs);
    this.port = chrome.runtime.connectNative(HOST);
    this.port.onMessage.addListener(message => this.receive(message));
    // Fires only when the other side ended the port, never for our own disconnect().
    this.port.onDisconnect.addListener(() => {
      this.finish({ by: 'host', error: chrome.runtime.lastError ? chrome.runtime.lastError.message : null });
    });
    this.port.postMessage(request);
  }

  elapsed() { return Math.round(performance.now() - this.start); }

  receive(message) {
    const summary = { t: this.elapsed(), size: encoder.encode(JSON.stringify(message)).length };
    for (const [key, value] of Object.entries(message)) {
      if (!(key === 'data' && message.type === 'image-chunk')) summary[key] = value;
    }
    this.messages.push(summary);
    for (const listener of this.listeners) listener(message, summary);
  }

  // The first message (already received or still to come) that `matches`; null at the port's end.
  next(matches) {
    const seen = this.messages.find(matches);
    if (seen) return Promise.resolve(seen);
    return new Promise(resolve => {
      this.listeners.push((message, summary) => { if (matches(summary)) resolve(summary); });
      this.ended.then(() => resolve(null));
    });
  }

  disconnect() {
    this.port.disconnect();
    this.finish({ by: 'extension' });
  }

  finish(how) {
    if (this.end) return;
    this.end = { ...how, t: this.elapsed() };
    clearTimeout(this.timer);
    this.resolveEnd(this.end);
  }
}

const isTerminal = m => m.type === 'result' || m.type === 'error';

// What every run must show: "progress" first, the request id on every
// message, none over the browser's limit, and, unless the extension went
// away itself, exactly one terminal message, last, then the host's own exit.
function checkTranscript(c, s, terminalType) {
  const m = s.messages;
  const id = s.request.requestId;
  c.expect('the first message is progress "bridge-started"',
           m.length > 0 && m[0].type === 'progress' && m[0].stage === 'bridge-started', m[0] || null);
  c.expect('every message carries the request id', m.every(x => x.requestId === id),
           m.filter(x => x.requestId !== id).slice(0, 3));
  const largest = Math.max(0, ...m.map(x => x.size));
  c.expect('no message exceeds 1 MiB serialized', largest <= MAX_MESSAGE_BYTES, { largest });
  if (!terminalType) return;
  const terminals = m.filter(isTerminal);
  c.expect('exactly one terminal message, and it is the last',
           terminals.length === 1 && m[m.length - 1] === terminals[0], m.map(x => x.type));
  c.expect(`the terminal message is "${terminalType}"`, terminals.length > 0 && terminals[0].type === terminalType,
           terminals[0] || null);
  c.expect('then the port ended because the host exited', s.end.by === 'host' && s.end.error === HOST_EXITED, s.end);
}

function decodeBase64(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

async function sha256Hex(bytes) {
  const digest = await crypto.subtle.digest('SHA-256', bytes);
  return Array.from(new Uint8Array(digest), b => b.toString(16).padStart(2, '0')).join('');
}

function generateRequest(requestId, count) {
  return { requestId, operation: 'generate', payload: { prompt: cfg.prompt, count } };
}

// The scenario's hanging CLI is running once the harness has seen it.
async function awaitRun(scenario) {
  const answer = await call('/await-run', { scenario });
  if (!answer.ok) throw new Error('the CLI never ran: ' + answer.error);
}

const scenarios = {
  async status(c) {
    const s = new Session({ requestId: 'st-1', operation: 'status', client: { protocolVersion: 2 } });
    await s.ended;
    checkTranscript(c, s, 'result');
    const data = (s.messages.find(isTerminal) || {}).data || {};
    c.expect(`bridgeVersion is "${cfg.bridgeVersion}"`, data.bridgeVersion === cfg.bridgeVersion, data.bridgeVersion);
    c.expect('the fake CLI is installed and answers its version', data.codexVersion === cfg.codexVersion,
             data.codexVersion);
    c.expect('it is logged in with image generation ready',
             data.loggedIn === true && data.authMethod === 'ChatGPT' && data.imageGenerationSupported === true,
             { loggedIn: data.loggedIn, authMethod: data.authMethod, imageGenerationSupported: data.imageGenerationSupported });
    c.expect('the capabilities include cancel and image chunks',
             Boolean(data.capabilities && data.capabilities.cancel && data.capabilities.imageChunks), data.capabilities);
    return { messages: s.messages, end: s.end };
  },

  // The host's manifest names other extensions only: the browser starts no host.
  async refused(c) {
    const s = new Session({ requestId: 'ref-1', operation: 'status', client: { protocolVersion: 2 } });
    await s.ended;
    c.expect('no message came', s.messages.length === 0, s.messages);
    c.expect('the browser refused the host to this extension', s.end.by === 'host' && s.end.error === HOST_FORBIDDEN,
             s.end);
    return { messages: s.messages, end: s.end };
  },

  // The browser starts no host at all, and says why: the harness knows what it must say.
  async unavailable(c) {
    const s = new Session({ requestId: 'un-1', operation: 'status', client: { protocolVersion: 2 } });
    await s.ended;
    c.expect('no message came', s.messages.length === 0, s.messages);
    c.expect(`the browser said "${cfg.unavailableError}"`, s.end.by === 'host' && s.end.error === cfg.unavailableError,
             s.end);
    return { messages: s.messages, end: s.end };
  },

  // A valid update request to a host that no per-user install put in place.
  async 'self-update'(c) {
    const s = new Session({
      requestId: 'up-1', operation: 'self-update', payload: cfg.update,
      client: { protocolVersion: 2, extensionId: chrome.runtime.id },
    });
    await s.ended;
    checkTranscript(c, s, 'error');
    const terminal = s.messages.find(isTerminal) || {};
    c.expect('the error is "codex_self_update_install_failed": no installed manifest to read',
             terminal.errorCode === 'codex_self_update_install_failed' && terminal.error === '现有本机连接清单无法读取。',
             terminal);
    return { messages: s.messages, end: s.end };
  },

  async generate(c) {
    const s = new Session(generateRequest('gen-1', cfg.images.length));
    const images = [];
    let outOfOrder = null;
    s.listeners.push(message => {
      if (message.type === 'image-start') {
        images.push({ start: message, parts: [], next: 0 });
      } else if (message.type === 'image-chunk') {
        const image = images[images.length - 1];
        if (!image || message.index !== images.length - 1 || message.chunkIndex !== image.next) {
          outOfOrder = outOfOrder || { index: message.index, chunkIndex: message.chunkIndex };
          return;
        }
        image.next++;
        image.parts.push(decodeBase64(message.data));
      }
    });
    await s.ended;
    checkTranscript(c, s, 'result');
    c.expect('chunks arrive in order, each after its image-start', outOfOrder === null, outOfOrder);
    c.expect(`${cfg.images.length} images arrived`, images.length === cfg.images.length, images.length);
    const got = [];
    for (let i = 0; i < images.length; i++) {
      const { start, parts } = images[i];
      const bytes = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
      let at = 0;
      for (const part of parts) { bytes.set(part, at); at += part.length; }
      const want = cfg.images[i] || {};
      const sha256 = await sha256Hex(bytes);
      got.push({ index: i, length: bytes.length, sha256, chunks: parts.length, mimeType: start.mimeType });
      c.expect(`image ${i}: every announced chunk came`, parts.length === start.totalChunks,
               { totalChunks: start.totalChunks, received: parts.length });
      c.expect(`image ${i}: length ${want.length} as announced and as written`,
               bytes.length === want.length && start.byteLength === want.length,
               { received: bytes.length, byteLength: start.byteLength });
      c.expect(`image ${i}: SHA-256 of the file the fake wrote`, sha256 === want.sha256, sha256);
      c.expect(`image ${i}: ${want.mimeType}`, start.mimeType === want.mimeType, start.mimeType);
    }
    c.expect('some image is over 1 MiB, so it needed several chunks', got.some(x => x.length > MAX_MESSAGE_BYTES),
             got.map(x => x.length));
    const result = s.messages.find(isTerminal) || {};
    const listed = ((result.data || {}).images || []).map(x => `${x.index}:${x.mimeType}`);
    c.expect('the result lists the images', listed.join() === cfg.images.map((x, i) => `${i}:${x.mimeType}`).join(),
             listed);
    return { images: got, messages: s.messages, end: s.end };
  },

  async cancel(c) {
    const s = new Session(generateRequest('can-1', 1));
    const first = await s.next(m => m.type === 'progress');
    c.expect('a progress message came first', first !== null);
    let cancelledAt = null;
    if (first) {
      await awaitRun('cancel');
      cancelledAt = s.elapsed();
      s.port.postMessage({ requestId: s.request.requestId, operation: 'cancel' });
    }
    await s.ended;
    checkTranscript(c, s, 'error');
    const terminal = s.messages.find(isTerminal) || {};
    c.expect('the error is "codex_cancelled"', terminal.errorCode === 'codex_cancelled', terminal);
    return {
      messages: s.messages,
      end: s.end,
      cancelToTerminalMs: terminal.t !== undefined && cancelledAt !== null ? terminal.t - cancelledAt : null,
      cancelToEndMs: cancelledAt !== null ? s.end.t - cancelledAt : null,
    };
  },

  async disconnect(c) {
    const s = new Session(generateRequest('dis-1', 1));
    const first = await s.next(m => m.type === 'progress');
    c.expect('a progress message came first', first !== null);
    if (first) {
      await awaitRun('disconnect');
      s.disconnect();
    }
    checkTranscript(c, s, null);
    c.expect('no terminal message before the disconnect', !s.messages.some(isTerminal), s.messages.map(x => x.type));
    c.expect('the port was still open when the extension disconnected', s.end.by === 'extension', s.end);
    return { messages: s.messages, end: s.end };
  },
};

(async () => {
  cfg = await (await fetch(chrome.runtime.getURL('config.json'))).json();
  await call('/report', { kind: 'started', data: { id: chrome.runtime.id, userAgent: navigator.userAgent } });
  for (const name of cfg.scenarios) {
    const c = new Checks();
    const started = performance.now();
    let data = {};
    try {
      await call('/prepare', { scenario: name });
      data = await scenarios[name](c);
    } catch (e) {
      c.expect('the scenario ran to its end', false, String(e && e.stack || e));
    }
    await call('/report', {
      kind: 'scenario', scenario: name, ms: Math.round(performance.now() - started), checks: c.list, data,
    });
  }
  await call('/report', { kind: 'done' });
})().catch(e => console.log('browser test failed: ' + (e && e.stack || e)));
