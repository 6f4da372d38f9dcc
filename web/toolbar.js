/* ===== Toolbar, client profiles and car mode ==================================
 * One floating bar holds all the remote view's controls. Each kind of client
 * (car, tablet, phone, desktop) has its own ordered row of them; everything
 * else is folded away behind "⋯", and a desktop gets no on-screen key buttons
 * at all, since it has a real keyboard. */
const PRESETS = {
  desktop: ['mode', 'screen', 'zoomin', 'zoomout', 'zoom', 'sound', 'sep1', 'apps', 'search', 'windows', 'sep5', 'full', 'more', 'hide'],
  tablet: ['kbd', 'mode', 'screen', 'zoomin', 'zoomout', 'zoom', 'sound', 'sep1', 'mcmd', 'malt', 'mctrl', 'mshift', 'sep2', 'keys', 'esc', 'tab', 'enter', 'bksp', 'sep3', 'apps', 'search', 'windows', 'sep4', 'left', 'up', 'down', 'right', 'sep5', 'more', 'hide'],
  phone: ['kbd', 'mode', 'zoomin', 'zoomout', 'zoom', 'sound', 'sep1', 'keys', 'esc', 'apps', 'search', 'more', 'hide'],
  car: ['kbd', 'mode', 'screen', 'zoomin', 'zoomout', 'zoom', 'sound', 'sep1', 'mcmd', 'malt', 'mctrl', 'mshift', 'sep2', 'keys', 'esc', 'apps', 'search', 'windows', 'more', 'hide'],
};
const HIDDEN_FOR = { desktop: ['kbd', 'tab', 'bksp', 'enter', 'left', 'up', 'down', 'right', 'esc'] };
const ALWAYS = ['more', 'hide'];

function clientProfile() {
  if (carMode) return 'car';
  if (TOUCH && (IPAD || ANDROID_TABLET || SHORT_SIDE >= 700)) return hwKeyboard ? 'desktop' : 'tablet';
  if (TOUCH) return 'phone';
  return 'desktop';
}

function applyProfile() {
  const profile = clientProfile();
  const main = PRESETS[profile] || PRESETS.desktop;
  const hidden = HIDDEN_FOR[profile] || [];
  let visibleExtra = false, moreBtn = null;
  Array.from($bar.children).forEach((el, pos) => {
    const name = el.dataset.tb;
    if (!name) return;
    const always = ALWAYS.includes(name), inMain = main.includes(name), isHidden = hidden.includes(name);
    const extra = !inMain && !always;
    el.classList.toggle('hiddenp', isHidden);
    el.classList.toggle('extra', extra);
    el.style.order = String(always ? 900 + pos : inMain ? main.indexOf(name) : 500 + pos);
    if (extra && !isHidden && !el.hidden && el.tagName === 'BUTTON') visibleExtra = true;
    if (name === 'more') moreBtn = el;
  });
  if (moreBtn) moreBtn.classList.toggle('hiddenp', !visibleExtra);
  $bar.classList.remove('more');
  bindShortcuts();
  nameButtons();
  document.body.dataset.client = profile;
  $tip.classList.toggle('show', profile === 'desktop' && store.get('tl_tip_desktop') !== '1' && $remote.classList.contains('on'));
  layoutStage();
}

// Every button says in words what it does, as a tooltip and to a screen
// reader: many labels are symbols, and some fonts draw no glyph for them.
const BUTTON_NAMES = {
  kbd: 'kbdTitle', mode: 'modeTitle', sound: 'soundTitle', screen: 'screen', zoomin: 'zoomIn', zoomout: 'zoomOut',
  zoom: 'zoomTitle', keys: 'keysTitle', esc: 'keyEsc', tab: 'keyTab', bksp: 'keyBksp', enter: 'keyEnter',
  left: 'keyLeft', up: 'keyUp', down: 'keyDown', right: 'keyRight', scroll: 'scroll', dock: 'dockTitle',
  car: 'carTitle', full: 'fullscreen', quit: 'quit', more: 'moreTitle', hide: 'hideBar',
};
// The Mac's names of its modifier keys, the same in every language.
const MOD_NAMES = { cmd: 'Command', alt: 'Option', ctrl: 'Control', shift: 'Shift' };

function nameButtons() {
  const table = hotkeys();
  for (const el of $bar.querySelectorAll('button')) {
    const entry = el.dataset.sc && table[el.dataset.sc];
    let name = null, title = null;
    if (el.dataset.mod) {
      name = MOD_NAMES[el.dataset.mod];
      title = name + ' — ' + tr('modHint');
    } else if (entry) {
      name = tr(entry[3]) + ' (' + entry[0] + ')';
    } else if (BUTTON_NAMES[el.dataset.tb]) {
      name = tr(BUTTON_NAMES[el.dataset.tb]);
    }
    if (!name) continue;
    // The screen button's tooltip tells the display's size once it is known.
    if (el === $scrBtn && screens.list.length > 1) continue;
    el.setAttribute('aria-label', name);
    el.title = title || name;
  }
}

function applyCarMode() {
  document.body.classList.toggle('car', carMode);
  $carBtn.classList.toggle('on', carMode);
  $fullLink.hidden = !carMode;
  applyProfile();
}

function applyModeLabel() {
  $modeBtn.textContent = tr('modeMouse');
  $modeBtn.classList.toggle('on', mode === 'pad');
  $invBtn.classList.toggle('on', invertScroll);
  drawCursor();
}

function applySound() {
  $sndBtn.textContent = soundOn ? '🔊' : '🔇';
  $sndBtn.classList.toggle('on', soundOn);
}

function applyScreenLabel() {
  const n = screens.list.length, cur = screens.current;
  const s = screens.list[cur];
  $scrBtn.hidden = n < 2;
  $scrBtn.textContent = tr('screenN', cur + 1, n);
  $scrBtn.setAttribute('aria-label', $scrBtn.textContent);
  $scrBtn.title = s ? s.w + '×' + s.h + (s.main ? tr('mainScreen') : '') : tr('screen');
}


// ---- Toolbar actions ------------------------------------------------------------
// Car browsers cannot go full screen by themselves, but they show pages that
// arrive through this video site's redirect without any browser chrome.
function fullscreenUrl() {
  return 'https://www.youtube.com/redirect?q=' + encodeURIComponent(location.href);
}

function toggleFullScreen() {
  const d = document, el = d.documentElement;
  const ignore = (p) => { if (p && p.catch) p.catch(() => { /* refused */ }); };
  try {
    if (d.fullscreenElement || d.webkitFullscreenElement) ignore((d.exitFullscreen || d.webkitExitFullscreen).call(d));
    else if (el.requestFullscreen) ignore(el.requestFullscreen());
    else if (el.webkitRequestFullscreen) el.webkitRequestFullscreen();
  } catch (e) { /* refused */ }
}

function zoomBy(k) {
  const cx = $touch.clientWidth / 2, cy = $touch.clientHeight / 2;
  setZoom(zoom.s * k, cx - (cx - zoom.x) * k, cy - (cy - zoom.y) * k);
}

const DOCK_NEXT = { bottom: 'right', right: 'left', left: 'bottom' };

const ACTIONS = {
  keys() {
    renderKeys();
    $keys.classList.toggle('show');
  },
  kbd() {
    if (document.activeElement === $kbd) {
      $kbd.blur();
    } else {
      resetKbd();
      $kbd.focus();
    }
  },
  sound() {
    soundOn = !soundOn;
    store.set('tl_sound', soundOn ? '1' : '0');
    applySound();
    $v.muted = !soundOn;
    const play = $v.play();
    if (play) play.catch(() => { /* refused */ });
  },
  mode() {
    mode = mode === 'pad' ? 'touch' : 'pad';
    store.set('tl_mode', mode);
    applyModeLabel();
  },
  zoom() { setZoom(1, 0, 0); },
  zoomin() { zoomBy(1.5); },
  zoomout() { zoomBy(1 / 1.5); },
  more() { $bar.classList.toggle('more'); },
  dock() {
    dock = DOCK_NEXT[dock] || 'bottom';
    store.set('tl_dock', dock);
    applyDock();
  },
  car() {
    carMode = !carMode;
    store.set('tl_car', carMode ? '1' : '0');
    applyCarMode();
    if (store.get('tl_dock') === null) {
      dock = defaultDock();
      applyDock();
    }
  },
  screen() {
    const n = screens.list.length;
    if (n < 2 || !isOpen(ws)) return;
    ws.send(JSON.stringify({ type: 'screen', index: (screens.current + 1) % n }));
    cursor = { x: 0.5, y: 0.5 };
    drawCursor();
    setZoom(1, 0, 0);
  },
  scroll() {
    invertScroll = !invertScroll;
    store.set('tl_invert', invertScroll ? '1' : '0');
    applyModeLabel();
  },
  full() {
    if (carMode) location.href = fullscreenUrl();
    else toggleFullScreen();
  },
  hide() {
    $bar.classList.add('hidden');
    $handle.classList.add('show');
    layoutStage();
  },
  quit() {
    wantConnected = false;
    cleanup();
    overlay('', false);
    showLogin(tr('disconnected'), false);
    $cardRetry.hidden = false;
  },
};

$bar.addEventListener('click', (e) => {
  const b = e.target.closest && e.target.closest('button');
  if (!b || !$bar.contains(b)) return;
  // A modifier leaves the row open: it waits for a key, and a second tap
  // locks it.
  if (b.classList.contains('extra') && !b.dataset.mod) $bar.classList.remove('more');
  if (b.dataset.mod) {
    tapMod(b.dataset.mod);
    return;
  }
  if (b.dataset.key) {
    sendKey(b.dataset.key, takeMods(b.dataset.mods ? b.dataset.mods.split(',') : []));
    return;
  }
  const act = ACTIONS[b.dataset.act];
  if (act) act();
});
// Using the toolbar keeps the focus (and the on-screen keyboard) where it is.
$bar.addEventListener('mousedown', (e) => e.preventDefault());

$handle.addEventListener('click', () => {
  $bar.classList.remove('hidden');
  $handle.classList.remove('show');
  layoutStage();
});

$fullLink.addEventListener('click', (e) => {
  e.preventDefault();
  location.href = fullscreenUrl();
});

// In a car a stray brush of the hand must not zoom or scroll the page: moves
// with two or more fingers and double clicks are swallowed there, and the
// browser's own pinch start everywhere.
document.addEventListener('touchmove', (e) => {
  if (carMode && e.touches.length > 1) e.preventDefault();
}, { passive: false });
document.addEventListener('dblclick', (e) => {
  if (carMode) e.preventDefault();
});
document.addEventListener('gesturestart', (e) => e.preventDefault());

$tipClose.addEventListener('click', () => {
  store.set('tl_tip_desktop', '1');
  $tip.classList.remove('show');
});
