/* ===== Stage layout =========================================================
 * The picture and the input surface keep clear of the toolbar and of the
 * on-screen keyboard, so nothing of the Mac's screen hides under them. */
function layoutStage() {
  let l = 0, r = 0, b = 0;
  if (!$bar.classList.contains('hidden')) {
    const rect = $bar.getBoundingClientRect();
    if (dock === 'left') l = rect.width + 24;
    else if (dock === 'right') r = rect.width + 24;
    else b = rect.height + 24;
  }
  const st = $remote.style;
  st.setProperty('--l', l + 'px');
  st.setProperty('--r', r + 'px');
  st.setProperty('--b', b + kbdHeight + 'px');
  st.setProperty('--kb', kbdHeight + 'px');
  if (zoom) setZoom(zoom.s, zoom.x, zoom.y);
}

function updateKeyboard() {
  let height = 0;
  if (document.activeElement === $kbd) {
    const vv = window.visualViewport;
    const overlap = vv ? window.innerHeight - vv.height - vv.offsetTop : 0;
    const shrunk = heightBeforeKbd - window.innerHeight > 80;
    if (overlap > 80) height = Math.round(overlap);
    else if (!shrunk && carMode) height = Math.round(window.innerHeight * 0.42);
  }
  if (height !== kbdHeight) {
    kbdHeight = height;
    layoutStage();
  }
}

function applyDock() {
  for (const el of [$bar, $handle]) {
    el.classList.toggle('dock-left', dock === 'left');
    el.classList.toggle('dock-right', dock === 'right');
  }
  layoutStage();
}

// Window, visual viewport, keyboard field and toolbar size changes.
window.addEventListener('resize', () => {
  // A phone turned round moves an unchosen dock with it.
  if (store.get('tl_dock') === null && defaultDock() !== dock) {
    dock = defaultDock();
    applyDock();
  }
  updateKeyboard();
  layoutStage();
});
if (window.visualViewport) window.visualViewport.addEventListener('resize', updateKeyboard);
$kbd.addEventListener('focus', () => {
  heightBeforeKbd = window.innerHeight;
  setTimeout(updateKeyboard, 350);
});
$kbd.addEventListener('blur', () => setTimeout(updateKeyboard, 50));
if (window.ResizeObserver) new ResizeObserver(() => layoutStage()).observe($bar);

