/* ===== Pointer input, gestures and zoom =======================================
 * Mouse, wheel and fingers on the surface over the video turn into input
 * messages: presses, releases, wheel steps and the moves tied to a click go on
 * "ctl" (ordered, reliable); free moves go on "mv" (unordered, never resent),
 * at most one per animation frame. A position is a 0..1 fraction of the Mac's
 * screen, taken over the rectangle where the picture really shows (bars and
 * zoom taken into account). */
const LONG_PRESS = 550;     // ms a still finger is held to right-click
const MOVE_SLOP = 10;       // px before a touch becomes a drag, pad motion, pan or scroll
const TAP_MAX = 250;        // ms; a two-finger tap ends within TAP_MAX + 150
const ZOOM_MAX = 5;
const PINCH_SLOP = 24;      // px change of finger distance that makes a pinch
const PAD_DRAG_WINDOW = 300; // ms after a tap in which a new touch presses the button (pad mode)
const PAD_SPEED = 1.6;
const ZOOM_SNAP = 1.02;
const FOLLOW_MARGIN = 60;
const TWO_TAP_WAIT = 300;

zoom = { s: 1, x: 0, y: 0 };
let g = null;          // the gesture in progress
let lastTapAt = 0;
let twoTapTimer = null;
let pendingMove = null;

// Sends on an open channel; input without one is dropped quietly.
function send(channel, obj) {
  if (!channel || channel.readyState !== 'open') return;
  try { channel.send(JSON.stringify(obj)); } catch (e) { /* channel closing */ }
}
const sendCtl = (obj) => send(ctl, obj);

// At most one move per animation frame: the latest position wins.
function sendMove(x, y) {
  if (!pendingMove) {
    requestAnimationFrame(() => {
      const p = pendingMove;
      pendingMove = null;
      if (p) send(mv, { t: 'm', x: p.x, y: p.y });
    });
  }
  pendingMove = { x, y };
}

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

// The picture's on-screen rectangle: the video box (zoom included) less the
// letterbox bars.
function contentRect() {
  const r = $v.getBoundingClientRect();
  const vw = $v.videoWidth || 16, vh = $v.videoHeight || 10;
  const scale = Math.min(r.width / vw, r.height / vh);
  const cw = vw * scale, ch = vh * scale;
  return { ox: r.left + (r.width - cw) / 2, oy: r.top + (r.height - ch) / 2, cw, ch };
}

function toNorm(clientX, clientY) {
  const { ox, oy, cw, ch } = contentRect();
  return {
    x: clamp(cw ? (clientX - ox) / cw : 0.5, 0, 1),
    y: clamp(ch ? (clientY - oy) / ch : 0.5, 0, 1),
    cw, ch,
  };
}

// A press or release carries its own position: a free move still waiting for
// its frame is stale once one goes out, and would land after it.
function down(b, p) {
  pendingMove = null;
  sendCtl({ t: 'd', b, x: p.x, y: p.y });
}
function up(b, p) {
  pendingMove = null;
  sendCtl({ t: 'u', b, x: p.x, y: p.y });
}
const moveCtl = (p) => sendCtl({ t: 'm', x: p.x, y: p.y });

function click(b, p) {
  down(b, p);
  up(b, p);
}

function rightClick(at) {
  if (mode === 'touch') moveCtl(at);
  click(1, at);
}

function setZoom(s, x, y) {
  s = clamp(s, 1, ZOOM_MAX);
  if (s < ZOOM_SNAP) { s = 1; x = 0; y = 0; }
  const w = $touch.clientWidth, h = $touch.clientHeight;
  x = clamp(x, w - w * s, 0);
  y = clamp(y, h - h * s, 0);
  zoom = { s, x, y };
  $v.style.transform = s === 1 ? '' : `translate(${x}px, ${y}px) scale(${s})`;
  $('zoomBtn').hidden = s === 1;
  drawCursor();
}

function drawCursor() {
  const show = mode === 'pad' && $remote.classList.contains('on');
  $lcursor.classList.toggle('on', show);
  if (!show) return;
  const { ox, oy, cw, ch } = contentRect();
  const base = $remote.getBoundingClientRect();
  $lcursor.style.transform = `translate(${ox - base.left + cursor.x * cw}px, ${oy - base.top + cursor.y * ch}px)`;
}

// Zoomed, keeps the pad pointer at least FOLLOW_MARGIN inside the surface.
function followCursor() {
  if (zoom.s === 1) return;
  const { ox, oy, cw, ch } = contentRect();
  const s = $touch.getBoundingClientRect();
  const px = ox + cursor.x * cw - s.left, py = oy + cursor.y * ch - s.top;
  const w = s.width, h = s.height;
  const dx = px < FOLLOW_MARGIN ? FOLLOW_MARGIN - px : px > w - FOLLOW_MARGIN ? w - FOLLOW_MARGIN - px : 0;
  const dy = py < FOLLOW_MARGIN ? FOLLOW_MARGIN - py : py > h - FOLLOW_MARGIN ? h - FOLLOW_MARGIN - py : 0;
  if (dx || dy) setZoom(zoom.s, zoom.x + dx, zoom.y + dy);
}

// ---- Touch ----------------------------------------------------------------
const midpoint = (ts) => {
  let x = 0, y = 0;
  for (const t of ts) { x += t.clientX; y += t.clientY; }
  return { x: x / ts.length, y: y / ts.length };
};
const spread = (ts) => Math.hypot(ts[0].clientX - ts[1].clientX, ts[0].clientY - ts[1].clientY);
// Points relative to the input surface, the frame in which the zoom offsets live.
function local(p) {
  const r = $touch.getBoundingClientRect();
  return { x: p.x - r.left, y: p.y - r.top };
}

function startOne(t) {
  const now = performance.now();
  const start = { x: t.clientX, y: t.clientY };
  const gesture = {
    kind: 1, start, last: start, t0: now, moved: false, dragging: false, done: false,
    padDrag: mode === 'pad' && now - lastTapAt < PAD_DRAG_WINDOW, timer: null,
  };
  gesture.timer = setTimeout(() => {
    if (g !== gesture || gesture.moved) return;
    rightClick(mode === 'pad' ? cursor : toNorm(start.x, start.y));
    gesture.done = true;
    if (navigator.vibrate) try { navigator.vibrate(15); } catch (e) { /* not allowed */ }
  }, LONG_PRESS);
  g = gesture;
  if (gesture.padDrag) down(0, cursor);
}

function releaseOne(gesture) {
  clearTimeout(gesture.timer);
  if (gesture.dragging) up(0, toNorm(gesture.last.x, gesture.last.y));
  else if (gesture.padDrag) up(0, cursor);
  gesture.dragging = gesture.padDrag = false;
}

function startTwo(ts) {
  if (g && g.kind === 1) releaseOne(g);
  const m = midpoint(ts);
  g = {
    kind: 2, start: m, last: m, t0: performance.now(), moved: false, act: null,
    d0: spread(ts), m0: local(m), z0: { ...zoom },
  };
}

function moveOne(t) {
  const p = { x: t.clientX, y: t.clientY };
  if (!g.moved && Math.hypot(p.x - g.start.x, p.y - g.start.y) > MOVE_SLOP) {
    g.moved = true;
    clearTimeout(g.timer);
    if (mode === 'touch' && !g.done) {
      const s = toNorm(g.start.x, g.start.y);
      moveCtl(s);
      down(0, s);
      g.dragging = true;
    }
  } else if (g.moved && !g.done) {
    if (mode === 'touch') {
      const n = toNorm(p.x, p.y);
      sendMove(n.x, n.y);
    } else {
      const { cw, ch } = contentRect();
      cursor = {
        x: clamp(cursor.x + (p.x - g.last.x) * PAD_SPEED / (cw || 1), 0, 1),
        y: clamp(cursor.y + (p.y - g.last.y) * PAD_SPEED / (ch || 1), 0, 1),
      };
      sendMove(cursor.x, cursor.y);
      drawCursor();
      followCursor();
    }
  }
  g.last = p;
}

function moveTwo(ts) {
  const m = midpoint(ts);
  const dx = m.x - g.last.x, dy = m.y - g.last.y;
  const d = spread(ts);
  if (g.act !== 'pinch' && Math.abs(d - g.d0) > PINCH_SLOP) {
    g.act = 'pinch';
    g.d0 = d;
    g.m0 = local(m);
    g.z0 = { ...zoom };
  } else if (!g.act && Math.hypot(m.x - g.start.x, m.y - g.start.y) > MOVE_SLOP) {
    g.act = zoom.s > 1 ? 'pan' : 'scroll';
  }
  if (g.act) g.moved = true;
  if (g.act === 'pinch') {
    const s = clamp(g.z0.s * d / (g.d0 || 1), 1, ZOOM_MAX);
    const cx = (g.m0.x - g.z0.x) / g.z0.s, cy = (g.m0.y - g.z0.y) / g.z0.s;
    const lm = local(m);
    setZoom(s, lm.x - cx * s, lm.y - cy * s);
  } else if (g.act === 'pan') {
    setZoom(zoom.s, zoom.x + dx, zoom.y + dy);
  } else if (g.act === 'scroll') {
    const k = invertScroll ? -2 : 2;
    touchScroll(dx * k, dy * k);
  }
  g.last = m;
}

function endGesture() {
  const gesture = g;
  g = null;
  clearTimeout(gesture.timer);
  const now = performance.now();
  const took = now - gesture.t0;
  if (gesture.kind === 1) {
    if (gesture.dragging) up(0, toNorm(gesture.last.x, gesture.last.y));
    else if (gesture.padDrag) up(0, cursor);
    else if (!gesture.moved && !gesture.done && took < LONG_PRESS) {
      if (mode === 'touch') {
        const p = toNorm(gesture.start.x, gesture.start.y);
        cursor = { x: p.x, y: p.y };
        moveCtl(cursor);
        click(0, cursor);
      } else {
        click(0, cursor);
      }
      lastTapAt = now;
    }
    return;
  }
  if (gesture.moved || took >= TAP_MAX + 150) return;
  const at = mode === 'pad' ? { ...cursor } : toNorm(gesture.start.x, gesture.start.y);
  if (zoom.s > 1) {
    if (twoTapTimer) {
      clearTimeout(twoTapTimer);
      twoTapTimer = null;
      setZoom(1, 0, 0);
    } else {
      twoTapTimer = setTimeout(() => {
        twoTapTimer = null;
        rightClick(at);
      }, TWO_TAP_WAIT);
    }
  } else {
    rightClick(at);
  }
}

$touch.addEventListener('touchstart', (e) => {
  e.preventDefault();
  const ts = e.touches;
  if (ts.length === 1 && !g) startOne(ts[0]);
  else if (ts.length === 2) startTwo(ts);
}, { passive: false });

$touch.addEventListener('touchmove', (e) => {
  e.preventDefault();
  if (!g) return;
  const ts = e.touches;
  if (g.kind === 1 && ts.length === 1) moveOne(ts[0]);
  else if (g.kind === 2 && ts.length >= 2) moveTwo(ts);
}, { passive: false });

const touchEnd = (e) => {
  e.preventDefault();
  if (!g || e.touches.length) return;
  endGesture();
};
$touch.addEventListener('touchend', touchEnd, { passive: false });
$touch.addEventListener('touchcancel', touchEnd, { passive: false });

// ---- Mouse and wheel --------------------------------------------------------
// The Mac's buttons held down by the mouse, as the Mac knows them: every
// change of the browser's button mask goes out as a press or a release, also
// when a second button joins or leaves a press that is already on (the
// browser reports those as moves). The surface captures the pointer on a
// press, so the release reaches it wherever it happens; a press the page can
// no longer follow (the window loses the focus, the tab is hidden, the
// browser cancels the pointer) is released at the last known point.
const held = new Set();
let lastMouse = { x: 0.5, y: 0.5 };

const maskButtons = (mask) => {
  const out = new Set();
  if (mask & 2) out.add(1);
  if (mask & ~2) out.add(0);
  return out;
};

function syncButtons(mask, p) {
  const want = maskButtons(mask);
  for (const b of [...held]) if (!want.has(b)) { held.delete(b); up(b, p); }
  for (const b of want) if (!held.has(b)) { held.add(b); down(b, p); }
}

function releaseHeld() {
  for (const b of [...held]) { held.delete(b); up(b, lastMouse); }
}

// Desktop typing goes through the hidden field once the picture is clicked,
// so text that an input method or a symbol picker commits reaches the Mac.
function focusTyping() {
  if (document.body.dataset.client !== 'desktop' || document.activeElement === $kbd) return;
  try { resetKbd(); $kbd.focus({ preventScroll: true }); } catch (e) { /* not focusable now */ }
}

function mouseEvent(e) {
  const p = toNorm(e.clientX, e.clientY);
  lastMouse = { x: p.x, y: p.y };
  return p;
}

$touch.addEventListener('pointerdown', (e) => {
  if (e.pointerType !== 'mouse') return;
  try { $touch.setPointerCapture(e.pointerId); } catch (err) { /* pointer already gone */ }
  const p = mouseEvent(e);
  // A press whose mask is missing counts as its own button alone.
  syncButtons(typeof e.buttons === 'number' && e.buttons ? e.buttons : (e.button === 2 ? 2 : 1), p);
  focusTyping();
});
$touch.addEventListener('pointerup', (e) => {
  if (e.pointerType !== 'mouse') return;
  syncButtons(typeof e.buttons === 'number' ? e.buttons : 0, mouseEvent(e));
});
const sameButtons = (mask) => {
  const want = maskButtons(mask);
  return want.size === held.size && [...want].every((b) => held.has(b));
};
// Only a press that began on the picture is followed through moves: a drag
// that comes in from elsewhere presses nothing.
$touch.addEventListener('pointermove', (e) => {
  if (e.pointerType !== 'mouse') return;
  const p = mouseEvent(e);
  if (held.size && typeof e.buttons === 'number' && !sameButtons(e.buttons)) syncButtons(e.buttons, p);
  else sendMove(p.x, p.y);
});
$touch.addEventListener('pointercancel', (e) => { if (e.pointerType === 'mouse') releaseHeld(); });
$touch.addEventListener('lostpointercapture', (e) => { if (e.pointerType === 'mouse') releaseHeld(); });
window.addEventListener('blur', releaseHeld);
document.addEventListener('visibilitychange', () => { if (document.visibilityState !== 'visible') releaseHeld(); });
$touch.addEventListener('contextmenu', (e) => e.preventDefault());
// The press's own default would move the focus off the hidden field.
$touch.addEventListener('mousedown', (e) => e.preventDefault());

// Scroll steps are whole pixels: what a step leaves over is carried into the
// next one on the same axis, so a slow trackpad adds up instead of sending
// nothing but zeros; a step that comes to nothing is not sent.
function scroller() {
  let rx = 0, ry = 0;
  return (dx, dy) => {
    rx += dx; ry += dy;
    const ix = Math.trunc(rx), iy = Math.trunc(ry);
    rx -= ix; ry -= iy;
    if (ix || iy) sendCtl({ t: 'w', dx: ix || 0, dy: iy || 0 });
  };
}
const wheelScroll = scroller();
const touchScroll = scroller();

$touch.addEventListener('wheel', (e) => {
  e.preventDefault();
  wheelScroll(-e.deltaX || 0, -e.deltaY || 0);
}, { passive: false });

// Another display or resolution: the old zoom means nothing on the new picture.
let videoSize = '';
$v.addEventListener('resize', () => {
  const size = $v.videoWidth + 'x' + $v.videoHeight;
  if (size === videoSize) return;
  videoSize = size;
  setZoom(1, 0, 0);
});

