// Interop with a real browser: Debian's headless chromium offers the way the
// browser client does; our peer (rtc_peer_tool) answers, streams a recorded
// H.264 stream and echoes data-channel messages. Checked: "connected", the
// browser's statistics show decoded frames of the recorded size, messages
// cross both ways (in order on "ctl"). With --turn udp|tcp|tls, coturn runs with
// long-term credentials, the browser is forced to relay-only, and the
// connection must come up over a relayed candidate; our side gathers a
// relayed candidate from the same server.
//   node chromium_peer.js [--no-mdns] [--turn udp|tcp|tls]   (inside tests/lib/netns.sh)
const path = require('path');
const fs = require('fs');
const os = require('os');
const dgram = require('dgram');
const readline = require('readline');
const { spawn, spawnSync } = require('child_process');
const { chromium } = require(path.join(__dirname, '../../e2e/node_modules/playwright-core'));

const argv = process.argv.slice(2);
const noMdns = argv.includes('--no-mdns');
const turn = argv.includes('--turn') ? argv[argv.indexOf('--turn') + 1] : null;
const TURN_IP = process.env.NETNS_B || '10.77.0.2';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const children = [];
let browser = null;

function fail(what) {
  console.log('FAIL: ' + what);
  cleanup();
  process.exit(1);
}
function check(cond, what) {
  if (!cond) fail(what);
  console.log('ok: ' + what);
}
function cleanup() {
  for (const c of children) { try { c.kill('SIGKILL'); } catch (e) {} }
}
async function until(fn, what, ms = 30000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const v = await fn();
    if (v) return v;
    await sleep(100);
  }
  fail(what);
}

// One STUN Binding request (RFC 5389): coturn is ready once it answers.
function stunPing(host, port) {
  return new Promise((resolve) => {
    const s = dgram.createSocket('udp4');
    const req = Buffer.alloc(20);
    req.writeUInt16BE(0x0001, 0);
    req.writeUInt32BE(0x2112a442, 4);
    require('crypto').randomFillSync(req, 8, 12);
    const timer = setTimeout(() => { s.close(); resolve(false); }, 300);
    s.on('message', () => { clearTimeout(timer); s.close(); resolve(true); });
    s.send(req, port, host);
  });
}

async function startCoturn(dir, tls) {
  const tlsArgs = ['--no-tls'];
  if (tls) {
    const key = path.join(dir, 'turn-key.pem'), cert = path.join(dir, 'turn-cert.pem');
    const r = spawnSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
                                    '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=turn.test']);
    if (r.status !== 0) fail('making the TURN server certificate');
    tlsArgs.splice(0, 1, '--tls-listening-port=5349', '--cert=' + cert, '--pkey=' + key);
  }
  const proc = spawn('/usr/bin/turnserver', [
    '-n', '--listening-ip=' + TURN_IP, '--listening-port=3478', '--relay-ip=' + TURN_IP,
    '--min-port=49160', '--max-port=49300', '--lt-cred-mech', '--user=velorin:s3cret', '--realm=velorin.test',
    '--fingerprint', '--no-cli', '--no-dtls', '--no-multicast-peers', ...tlsArgs,
    '--pidfile=' + path.join(dir, 'turn.pid'), '--log-file=stdout', '--simple-log'],
    { stdio: ['ignore', 'ignore', 'inherit'] });
  children.push(proc);
  await until(() => stunPing(TURN_IP, 3478), 'coturn answers', 10000);
  return proc;
}

(async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'rtc-chromium-'));
  const h264 = path.join(dir, 'stream.h264');
  if (spawnSync(path.join(__dirname, 'make_h264.sh'), [h264, '1280x720', '60'], { stdio: 'inherit' }).status !== 0) {
    fail('recording the H.264 stream');
  }
  let iceServers = [];
  const toolArgs = ['--h264', h264, '--seconds', '6'];
  if (turn) {
    // With "tls" our side reaches coturn over TLS while the browser, which
    // would refuse the test certificate, uses UDP.
    await startCoturn(dir, turn === 'tls');
    const url = `turn:${TURN_IP}:3478?transport=${turn === 'tls' ? 'udp' : turn}`;
    iceServers = [{ urls: url, username: 'velorin', credential: 's3cret' }];
    const ours = turn === 'tls' ? `turns:${TURN_IP}:5349` : url;
    toolArgs.push('--ice', ours, '--username', 'velorin', '--credential', 's3cret');
  }

  const args = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
                '--disable-component-update', '--no-first-run', '--disable-sync', '--mute-audio',
                '--autoplay-policy=no-user-gesture-required'];  // Playwright gives it a fresh profile
  if (noMdns) args.push('--disable-features=WebRtcHideLocalIpsWithMdns');
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args, headless: true });
  const page = await browser.newPage();
  page.on('console', (m) => console.log('page:', m.text()));
  await page.setContent('<html><body></body></html>');
  await page.addScriptTag({ content: fs.readFileSync(path.join(__dirname, 'offer_page.js'), 'utf8') });
  const offer = await page.evaluate(([relay, servers]) => rtcTest.offer(relay, servers), [!!turn, iceServers]);
  if (!noMdns && !turn) check(/typ host/.test(offer) && /\.local /.test(offer), 'the offer carries mDNS host candidates');
  if (turn) check(/typ relay/.test(offer) && !/typ host/.test(offer), 'the browser offers relayed candidates only');

  const tool = spawn(process.env.RTC_PEER_TOOL, toolArgs, { stdio: ['pipe', 'pipe', 'inherit'] });
  children.push(tool);
  const events = [];
  readline.createInterface({ input: tool.stdout }).on('line', (line) => {
    const e = JSON.parse(line);
    if (e.event !== 'message') console.log('peer:', line.slice(0, 200));
    events.push(e);
  });
  tool.stdin.write(JSON.stringify({ sdp: offer }) + '\n');
  const answer = await until(() => events.find((e) => e.event === 'answer' || e.event === 'error'), 'answer');
  check(answer.event === 'answer', 'our peer answers the browser');
  if (turn) check(/typ relay/.test(answer.sdp), `our side gathered a relayed candidate from coturn over ${turn}`);
  await page.evaluate((sdp) => rtcTest.answer(sdp), answer.sdp);

  await until(() => events.find((e) => e.state === 'connected'), 'our side reaches connected');
  await until(async () => {
    const s = await page.evaluate(() => rtcTest.state());
    return s.connection === 'connected' && s.ctl === 'open' && s.mv === 'open';
  }, 'the browser reaches connected with both channels open');
  check(true, 'connected, ctl and mv open');

  const texts = Array.from({ length: 100 }, (_, i) => `k${i}:` + 'ü'.repeat(i % 5));
  await page.evaluate((texts) => { for (const t of texts) rtcTest.send('ctl', t); }, texts);
  await page.evaluate(() => { for (let i = 0; i < 20; i++) rtcTest.send('mv', 'm' + i); });
  await until(() => events.filter((e) => e.event === 'message' && e.label === 'ctl').length >= 100, 'ctl messages arrive');
  const got = events.filter((e) => e.event === 'message' && e.label === 'ctl').map((e) => e.data);
  check(JSON.stringify(got) === JSON.stringify(texts), 'ctl messages arrive intact and in order');
  // mv may lose messages by design: wait until most have come, however
  // slowly a busy machine passes them on.
  const mvCount = () => events.filter((e) => e.event === 'message' && e.label === 'mv').length;
  await until(() => mvCount() >= 15, 'at least 15 of 20 mv messages arrive', 15000);
  const mvGot = events.filter((e) => e.event === 'message' && e.label === 'mv').map((e) => e.data);
  check(mvGot.length >= 15 && mvGot.every((t) => /^m\d+$/.test(t)), `mv messages arrive (${mvGot.length}/20)`);
  const echoes = await until(async () => {
    const r = await page.evaluate(() => rtcTest.received.ctl);
    return r.length >= 100 && r;
  }, 'echoes reach the browser');
  check(JSON.stringify(echoes.slice(0, 100)) === JSON.stringify(texts.map((t) => 'echo:' + t)),
        'our messages reach the browser in order on ctl');

  const stats = await until(async () => {
    const s = await page.evaluate(() => rtcTest.stats());
    return s.video && s.video.framesDecoded >= 60 && (!turn || s.pair) && s;
  }, 'the browser decodes video' + (turn ? ' over a selected pair' : ''), 40000);
  console.log('stats:', JSON.stringify(stats));
  check(stats.video.width === 1280 && stats.video.height === 720, 'decoded frames are 1280x720');
  check(stats.srtpCipher === 'SRTP_AEAD_AES_128_GCM', 'SRTP with AEAD_AES_128_GCM (we are the DTLS server and choose)');
  if (turn) check(stats.pair && stats.pair.local === 'relay', 'the selected pair uses the browser\'s relayed candidate');

  tool.stdin.write(JSON.stringify({ cmd: 'close' }) + '\n');
  await until(() => events.find((e) => e.event === 'exit'), 'our peer exits');
  await until(async () => (await page.evaluate(() => rtcTest.state())).connection !== 'connected',
              'the browser sees the connection end', 20000);
  check(true, 'the browser sees the close');
  await browser.close();
  cleanup();
  console.log('1 passed, 0 failed');
  process.exit(0);
})().catch((e) => fail(e.stack || String(e)));
