/* ===== Login card ============================================================= */
if (CLOUD) {
  const m = /^\/d\/([A-Za-z0-9]+)/.exec(location.pathname);
  device = (m ? m[1] : store.get('tl_device') || '').toUpperCase();
  $code.value = device;
  // A code from the address is fixed; otherwise the field shows so that the
  // Mac's code can be typed or corrected.
  $code.hidden = !!m;
  $code.required = !m;
}
let savedKey = loadRememberedKey();

$form.addEventListener('submit', (e) => {
  e.preventDefault();
  password = $pwd.value;
  if (CLOUD && !$code.hidden) {
    device = $code.value.trim().toUpperCase();
    store.set('tl_device', device);
    try { history.replaceState(null, '', '/d/' + encodeURIComponent(device)); } catch (err) { /* address stays */ }
    savedKey = loadRememberedKey();
  }
  if (!$remember.checked) {
    store.del(keyName());
    savedKey = null;
  } else if (password) {
    savedKey = hmacKeyStates(utf8(password));
    store.set(keyName(), encodeKey(savedKey));
  }
  wantConnected = true;
  connect();
});

/* ===== Connection ============================================================= */
function showLogin(msg, askPassword) {
  wantConnected = false;
  $remote.classList.remove('on');
  $login.hidden = false;
  $loginMsg.textContent = msg || '';
  $go.disabled = false;
  for (const el of [$pwdWhy, $pwd, $rememberRow, $go]) el.hidden = !askPassword;
  // A hidden required field would block the code form's submit.
  $pwd.required = !!askPassword;
  $connecting.hidden = true;
  $cardRetry.hidden = true;
}

// The agent could not be reached. It may be restarting (after a permission
// change it does so by itself), so the card offers to try again; the known
// password answers the next challenge by itself.
function showCantConnect() {
  showLogin(tr('cantConnect'), false);
  $cardRetry.hidden = false;
}

$cardRetry.addEventListener('click', () => {
  wantConnected = true;
  connect();
});

function overlay(text, retry) {
  $overlayText.textContent = text || '';
  $overlay.classList.toggle('show', !!text);
  $retry.hidden = !retry;
}

$retry.addEventListener('click', () => {
  wantConnected = true;
  connect();
});

function cleanup() {
  clearInterval(pingTimer);
  clearInterval(statsTimer);
  clearTimeout(reconnectTimer);
  pingTimer = statsTimer = reconnectTimer = null;
  if (pc) {
    try { pc.close(); } catch (e) { /* already closed */ }
  }
  if (ws) {
    ws.onclose = null;
    try { ws.close(); } catch (e) { /* already closed */ }
  }
  ws = pc = ctl = mv = null;
  dropSpare();
}

function scheduleReconnect(text) {
  cleanup();
  if (!wantConnected) return;
  overlay(tr('reconnecting', text), true);
  reconnectTimer = setTimeout(() => {
    reconnectTimer = null;
    connect();
  }, 2500);
}

const isOpen = (sock) => !!sock && sock.readyState === WebSocket.OPEN;

function connect() {
  cleanup();
  $go.disabled = true;
  $cardRetry.hidden = true;
  $loginMsg.textContent = '';
  $connecting.textContent = tr('connecting');
  $connecting.hidden = false;
  const url = (location.protocol === 'https:' ? 'wss:' : 'ws:') + '//' + location.host + '/ws' +
    (CLOUD ? '?d=' + encodeURIComponent(device) : '');
  let sock;
  try {
    sock = new WebSocket(url);
  } catch (e) {
    showCantConnect();
    return;
  }
  ws = sock;
  prepareSpare();
  // One record per socket: whether it reached a sign-in outcome decides what
  // its close means.
  const conn = { sock, authed: false };
  sock.onclose = () => {
    if (ws !== sock) return;
    if (!conn.authed) {
      showCantConnect();
      cleanup();
    } else {
      scheduleReconnect(tr('lost'));
    }
  };
  sock.onmessage = (ev) => {
    onMessage(conn, ev.data).catch(() => { /* nothing more to do for this frame */ });
  };
  pingTimer = setInterval(() => {
    if (isOpen(ws)) ws.send('{"type":"ping"}');
  }, 15000);
}

const FAIL_TEXT = { wrong_password: 'wrongPin', locked_out: 'lockedOut', no_password: 'noPassword', declined: 'declined' };

async function onMessage(conn, data) {
  if (ws !== conn.sock) return;
  let m;
  try { m = JSON.parse(data); } catch (e) { return; }
  if (!m || typeof m !== 'object') return;
  switch (m.type) {
    case 'challenge': {
      if (!password && !savedKey) {
        conn.authed = true;
        cleanup();
        showLogin('', true);
        $pwd.focus();
        return;
      }
      const answer = await authMessage(String(m.nonce));
      if (ws === conn.sock && isOpen(conn.sock)) conn.sock.send(JSON.stringify(answer));
      return;
    }
    case 'auth_fail': {
      conn.authed = true;
      cleanup();
      store.del(keyName());
      savedKey = null;
      const reason = m.reason;
      // A refused password is not tried again by itself: a new attempt asks
      // for it anew.
      password = '';
      const key = typeof reason === 'string' && hasOwn(FAIL_TEXT, reason) ? FAIL_TEXT[reason] : null;
      showLogin(key ? tr(key) : reason === undefined || reason === null ? '' : String(reason), reason === 'wrong_password');
      if (reason === 'wrong_password') $pwd.focus();
      // Without a password form the card would be a dead end.
      else $cardRetry.hidden = false;
      return;
    }
    case 'auth_ok': {
      conn.authed = true;
      $login.hidden = true;
      $remote.classList.add('on');
      applyProfile();
      overlay(tr('establishing'), false);
      try {
        await startPeer(m.ice);
      } catch (e) {
        // A set-up that a newer connection has overtaken stays quiet.
        if (ws === conn.sock) scheduleReconnect(tr('webrtcError', (e && e.message) || String(e)));
      }
      return;
    }
    case 'answer': {
      const p = pc;
      if (!p) return;
      try {
        await p.setRemoteDescription({ type: 'answer', sdp: String(m.sdp) });
      } catch (e) {
        if (pc === p) scheduleReconnect(tr('webrtcError', (e && e.message) || String(e)));
      }
      return;
    }
    case 'status':
      if (m.text === 'connected') overlay('', false);
      else if (m.text === 'approval') $connecting.textContent = tr('approvalWait');
      return;
    case 'permissions': {
      const missing = [];
      if (m.screen === false) missing.push(tr('permScreen'));
      if (m.input === false) missing.push(tr('permInput'));
      if (missing.length) overlay(tr('permMsg', missing.join(tr('permAnd'))), true);
      return;
    }
    case 'video':
      abr.max = m.native === true && Number.isFinite(m.max_bitrate) && m.max_bitrate > 0 ? m.max_bitrate : 0;
      return;
    case 'screens':
      screens = {
        list: Array.isArray(m.list) ? m.list.filter((s) => s && typeof s === 'object') : [],
        current: Number.isInteger(m.current) && m.current >= 0 ? m.current : 0,
      };
      applyScreenLabel();
      return;
    case 'kicked':
      wantConnected = false;
      cleanup();
      overlay(tr('kicked'), true);
      return;
    case 'error':
      scheduleReconnect((m.text === undefined || m.text === null ? '' : String(m.text)) + '.');
      return;
    case 'forbidden':
      conn.authed = true;
      cleanup();
      location.href = '/login?next=' + encodeURIComponent(location.pathname);
      return;
    case 'offline':
      conn.authed = true;
      cleanup();
      showLogin(tr('macOffline'), false);
      return;
    default:
      return; // "pong" and anything unknown
  }
}

// The answer to a challenge: always a proof, never the password. WebCrypto
// signs where the page has it; elsewhere (plain http from another machine)
// the in-page HMAC does, and a remembered key signs with its key states.
async function authMessage(nonce) {
  const msg = utf8(nonce);
  let mac = null;
  if (password) {
    const subtle = window.crypto && window.crypto.subtle;
    if (subtle) {
      try {
        const key = await subtle.importKey('raw', utf8(password), { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
        mac = new Uint8Array(await subtle.sign('HMAC', key, msg));
      } catch (e) {
        mac = null;
      }
    }
    if (!mac) mac = hmacWithStates(hmacKeyStates(utf8(password)), msg);
  } else {
    mac = hmacWithStates(savedKey, msg);
  }
  return { type: 'auth', proof: toHex(mac) };
}

document.addEventListener('visibilitychange', () => {
  if (document.visibilityState !== 'visible') return;
  if (wantConnected && !reconnectTimer && (!pc || pc.connectionState !== 'connected')) connect();
});

