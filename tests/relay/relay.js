'use strict';
// The test relay (relay.py) and the fake agent (fake_agent.py) as children of
// a Node test. README.md in this folder describes the commands and events.
//
//   const relay = await TestRelay.start({ tls: 'trusted', ice: [...] });
//   relay.url            ws://… or wss://… (VELORIN_CLOUD_URL for the host)
//   relay.pageUrl('ABC') the page at /d/ABC
//   relay.ca, relay.chromiumArgs()   trust for the host (SSL_CERT_FILE) and for Chromium
//   await relay.command('open', { sid: 7 })  → the reply's result; throws on an error reply
//   await relay.waitEvent('agent_frame', { conn: 1 })
//   await relay.stop()

const { spawn } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');

const PYTHON = '/usr/bin/python3';
const RELAY = path.join(__dirname, 'relay.py');
const FAKE_AGENT = path.join(__dirname, 'fake_agent.py');

// A child that prints one JSON object per line; events are kept and can be awaited.
class JsonLinesChild {
  constructor(args) {
    this.events = [];
    this.waiters = [];
    this.stderr = '';
    this.proc = spawn(PYTHON, args, { stdio: ['pipe', 'pipe', 'pipe'] });
    this.proc.stderr.on('data', (d) => { this.stderr += d; });
    this.exited = new Promise((resolve) => this.proc.on('exit', resolve));
    readline.createInterface({ input: this.proc.stdout }).on('line', (line) => {
      let ev;
      try { ev = JSON.parse(line); } catch (e) { return; }
      this.events.push(ev);
      this.waiters = this.waiters.filter((w) => !w(ev));
    });
    this.proc.on('exit', (code) => {
      for (const w of this.waiters) w(null, new Error(`${path.basename(args[0])} exited with ${code}: ${this.stderr}`));
      this.waiters = [];
    });
  }

  // The first event (seen or to come) of that name whose fields equal `match`.
  waitEvent(name, match = {}, timeout = 10000) {
    const fits = (ev) => ev.event === name && Object.entries(match).every(([k, v]) => ev[k] === v);
    const seen = this.events.find(fits);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`timed out waiting for ${name} ${JSON.stringify(match)}`)), timeout);
      this.waiters.push((ev, err) => {
        if (err) { clearTimeout(timer); reject(err); return true; }
        if (!fits(ev)) return false;
        clearTimeout(timer);
        resolve(ev);
        return true;
      });
    });
  }

  async stop() {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return;
    this.proc.stdin.end();
    const t = setTimeout(() => this.proc.kill('SIGKILL'), 5000);
    await this.exited;
    clearTimeout(t);
  }
}

class TestRelay extends JsonLinesChild {
  // opts: tls ('trusted', 'other-ca', 'wrong-name', 'expired'), page, ice, owner, peer, answer, quiet
  static async start(opts = {}) {
    const args = [RELAY, '--port', String(opts.port || 0)];
    if (opts.tls) args.push('--tls', opts.tls);
    if (opts.page) args.push('--page', opts.page);
    if (opts.ice) args.push('--ice', JSON.stringify(opts.ice));
    if (opts.owner) args.push('--owner');
    if (opts.peer !== undefined) args.push('--peer', opts.peer);
    if (opts.answer !== undefined) args.push('--answer', JSON.stringify(opts.answer));
    if (opts.quiet) args.push('--quiet');
    const relay = new TestRelay(args);
    relay.nextId = 0;
    const l = await relay.waitEvent('listening', {}, 30000);
    Object.assign(relay, { url: l.url, http: l.http, port: l.port, ca: l.ca, spki: l.spki });
    return relay;
  }

  pageUrl(code = '') { return code ? `${this.http}/d/${code}` : `${this.http}/`; }

  // Chromium flags that make it accept this relay's certificate (nothing over ws).
  chromiumArgs() { return this.spki ? [`--ignore-certificate-errors-spki-list=${this.spki}`] : []; }

  // The environment for a host that is to use this relay.
  hostEnv() { return this.ca ? { VELORIN_CLOUD_URL: this.url, SSL_CERT_FILE: this.ca } : { VELORIN_CLOUD_URL: this.url }; }

  async command(cmd, args = {}) {
    const id = ++this.nextId;
    this.proc.stdin.write(JSON.stringify({ cmd, id, ...args }) + '\n');
    const reply = await this.waitEvent('reply', { id }, args.timeout ? args.timeout * 1000 + 5000 : 15000);
    if (!reply.ok) throw new Error(`relay command ${cmd}: ${reply.error}`);
    return reply.result;
  }

  state() { return this.command('state'); }
}

// fake_agent.py: a Mac stand-in behind the relay. opts: device, ca, onOpen (messages sent to each new session), echo.
class FakeAgent extends JsonLinesChild {
  static start(relay, opts = {}) {
    const args = [FAKE_AGENT, relay.url, '--device', opts.device || 'TESTMAC001',
      '--on-open', JSON.stringify(opts.onOpen || [])];
    if (relay.ca) args.push('--ca', relay.ca);
    if (opts.echo) args.push('--echo');
    return new FakeAgent(args);
  }

  async stop() {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return;
    this.proc.kill('SIGTERM');
    await this.exited;
  }

  frames(type) {
    return this.events.filter((e) => e.event === 'frame' && (!type || e.obj.type === type)).map((e) => e.obj);
  }

  async waitFrame(type, match = {}, timeout = 10000) {
    const end = Date.now() + timeout;
    for (;;) {
      const f = this.frames(type).find((o) => Object.entries(match).every(([k, v]) => o[k] === v));
      if (f) return f;
      if (Date.now() > end) throw new Error(`fake agent: no ${type} frame ${JSON.stringify(match)}`);
      await new Promise((r) => setTimeout(r, 25));
    }
  }
}

module.exports = { TestRelay, FakeAgent };
