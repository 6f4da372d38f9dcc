/* ===== Keyboard, sticky modifiers and shortcuts ================================
 * Keys reach the Mac from a phone's own keyboard (typing into a hidden text
 * area), from a real keyboard (a handler on the whole document), and from
 * buttons (toolbar keys and the shortcut sheet); all of them become "key" or
 * "txt" messages on "ctl". Without a real keyboard, ⌘ ⌥ ⌃ ⇧ are toolbar
 * buttons that stay down for the next key. */

// Kept in the hidden field, caret last, between input events: with something
// always there to erase, a phone's backspace still raises an event, and after
// any edit a shorter value means an erase, a longer one new text.
const SENTINEL = '  ';
const SPECIAL = ['Enter', 'Tab', 'Escape', 'ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown',
  'Home', 'End', 'PageUp', 'PageDown', 'Delete', 'Backspace'];
const FUNCTION_KEY = /^F\d{1,2}$/;
const MODS = ['cmd', 'alt', 'ctrl', 'shift'];

// Per host system: name → [label, key, modifiers, name key], the sheet's groups
// and the labels of the four modifier buttons.
const HOTKEYS = {
  mac: {
    copy: ['⌘C', 'c', ['cmd'], 'kCopy'],
    paste: ['⌘V', 'v', ['cmd'], 'kPaste'],
    cut: ['⌘X', 'x', ['cmd'], 'kCut'],
    undo: ['⌘Z', 'z', ['cmd'], 'kUndo'],
    redo: ['⌘⇧Z', 'z', ['cmd', 'shift'], 'kRedo'],
    all: ['⌘A', 'a', ['cmd'], 'kSelectAll'],
    save: ['⌘S', 's', ['cmd'], 'kSave'],
    find: ['⌘F', 'f', ['cmd'], 'kFind'],
    search: ['⌘Space', 'Space', ['cmd'], 'kSpotlight'],
    apps: ['⌘Tab', 'Tab', ['cmd'], 'kAppSwitch'],
    windows: ['⌃↑', 'Up', ['ctrl'], 'kMission'],
    desktop: ['F11', 'F11', [], 'kDesktop'],
    screenshot: ['⌘⇧4', '4', ['cmd', 'shift'], 'kScreenshot'],
    lock: ['⌘⌃Q', 'q', ['cmd', 'ctrl'], 'kLock'],
    close: ['⌘W', 'w', ['cmd'], 'kCloseWin'],
    quitApp: ['⌘Q', 'q', ['cmd'], 'kQuitApp'],
    minimize: ['⌘M', 'm', ['cmd'], 'kMinimize'],
    hide: ['⌘H', 'h', ['cmd'], 'kHideApp'],
    nextWin: ['⌘`', '`', ['cmd'], 'kNextWin'],
    newTab: ['⌘T', 't', ['cmd'], 'kNewTab'],
    lineStart: ['⌘←', 'ArrowLeft', ['cmd'], 'kLineStart'],
    lineEnd: ['⌘→', 'ArrowRight', ['cmd'], 'kLineEnd'],
    wordLeft: ['⌥←', 'ArrowLeft', ['alt'], 'kWordLeft'],
    wordRight: ['⌥→', 'ArrowRight', ['alt'], 'kWordRight'],
    docStart: ['⌘↑', 'ArrowUp', ['cmd'], 'kDocStart'],
    docEnd: ['⌘↓', 'ArrowDown', ['cmd'], 'kDocEnd'],
    home: ['Home', 'Home', [], 'kHome'],
    end: ['End', 'End', [], 'kEnd'],
    pgup: ['PgUp', 'PageUp', [], 'kPageUp'],
    pgdn: ['PgDn', 'PageDown', [], 'kPageDown'],
    del: ['Del', 'Delete', [], 'kDelete'],
    groups: [
      ['grpEdit', ['copy', 'paste', 'cut', 'undo', 'redo', 'all', 'save', 'find']],
      ['grpSystem', ['search', 'apps', 'windows', 'desktop', 'screenshot', 'lock']],
      ['grpWindow', ['close', 'quitApp', 'minimize', 'hide', 'nextWin', 'newTab']],
      ['grpNav', ['lineStart', 'lineEnd', 'wordLeft', 'wordRight', 'docStart', 'docEnd', 'home', 'end', 'pgup', 'pgdn', 'del']],
    ],
    mods: { cmd: '⌘', alt: '⌥', ctrl: '⌃', shift: '⇧' },
  },
  windows: {
    copy: ['Ctrl+C', 'c', ['ctrl'], 'kCopy'],
    paste: ['Ctrl+V', 'v', ['ctrl'], 'kPaste'],
    cut: ['Ctrl+X', 'x', ['ctrl'], 'kCut'],
    undo: ['Ctrl+Z', 'z', ['ctrl'], 'kUndo'],
    redo: ['Ctrl+Y', 'y', ['ctrl'], 'kRedo'],
    all: ['Ctrl+A', 'a', ['ctrl'], 'kSelectAll'],
    save: ['Ctrl+S', 's', ['ctrl'], 'kSave'],
    find: ['Ctrl+F', 'f', ['ctrl'], 'kFind'],
    search: ['Win', 'Space', ['cmd'], 'kStart'],
    apps: ['Alt+Tab', 'Tab', ['alt'], 'kAppSwitch'],
    windows: ['Win+Tab', 'Tab', ['cmd'], 'kTaskView'],
    desktop: ['Win+D', 'd', ['cmd'], 'kDesktop'],
    screenshot: ['Win+⇧S', 's', ['cmd', 'shift'], 'kScreenshot'],
    lock: ['Win+L', 'l', ['cmd'], 'kLock'],
    close: ['Ctrl+W', 'w', ['ctrl'], 'kCloseWin'],
    quitApp: ['Alt+F4', 'F4', ['alt'], 'kQuitApp'],
    minimize: ['Win+↓', 'ArrowDown', ['cmd'], 'kMinimize'],
    hide: ['Win+M', 'm', ['cmd'], 'kHideApp'],
    nextWin: ['Alt+Esc', 'Escape', ['alt'], 'kNextWin'],
    newTab: ['Ctrl+T', 't', ['ctrl'], 'kNewTab'],
    lineStart: ['Home', 'Home', [], 'kLineStart'],
    lineEnd: ['End', 'End', [], 'kLineEnd'],
    wordLeft: ['Ctrl+←', 'ArrowLeft', ['ctrl'], 'kWordLeft'],
    wordRight: ['Ctrl+→', 'ArrowRight', ['ctrl'], 'kWordRight'],
    docStart: ['Ctrl+Home', 'Home', ['ctrl'], 'kDocStart'],
    docEnd: ['Ctrl+End', 'End', ['ctrl'], 'kDocEnd'],
    home: ['Home', 'Home', [], 'kHome'],
    end: ['End', 'End', [], 'kEnd'],
    pgup: ['PgUp', 'PageUp', [], 'kPageUp'],
    pgdn: ['PgDn', 'PageDown', [], 'kPageDown'],
    del: ['Del', 'Delete', [], 'kDelete'],
    groups: null, // the same groups as the mac table (filled in below)
    mods: { cmd: 'Win', alt: 'Alt', ctrl: 'Ctrl', shift: 'Shift' },
  },
};
HOTKEYS.windows.groups = HOTKEYS.mac.groups;
const hotkeys = () => HOTKEYS[host] || HOTKEYS.mac;

// ---- Sticky modifiers -----------------------------------------------------------
const latched = [];            // in latching order
const locked = new Set();      // always also latched
let lastModTap = { name: null, at: 0 };
const DOUBLE_TAP = 450;

function unlatch(name) {
  const i = latched.indexOf(name);
  if (i >= 0) latched.splice(i, 1);
  locked.delete(name);
}

function tapMod(name) {
  const now = performance.now();
  if (locked.has(name)) unlatch(name);
  else if (latched.includes(name) && lastModTap.name === name && now - lastModTap.at < DOUBLE_TAP) locked.add(name);
  else if (latched.includes(name)) unlatch(name);
  else latched.push(name);
  lastModTap = { name, at: now };
  paintMods();
}

function paintMods() {
  for (const el of $bar.querySelectorAll('[data-mod]')) {
    const name = el.dataset.mod;
    el.classList.toggle('on', latched.includes(name) && !locked.has(name));
    el.classList.toggle('lock', locked.has(name));
  }
}

const modsActive = () => latched.length > 0;

// The base list, then the latched names not in it; latched ones that are not
// locked are used up.
function takeMods(base) {
  const out = [...base];
  for (const name of latched) if (!out.includes(name)) out.push(name);
  for (const name of [...latched]) if (!locked.has(name)) unlatch(name);
  paintMods();
  return out;
}

const sendKey = (k, mods) => sendCtl(mods === undefined ? { t: 'key', k } : { t: 'key', k, mods });
const sendText = (s) => sendCtl({ t: 'txt', s });

// ---- The hidden field (on-screen keyboards) -----------------------------------------
function resetKbd() {
  $kbd.value = SENTINEL;
  try { $kbd.setSelectionRange(SENTINEL.length, SENTINEL.length); } catch (e) { /* not focusable now */ }
}

// While an input method composes, the field shows a draft that changes with
// every keystroke: nothing of it goes out. The committed text goes once, when
// the composition ends; a browser that reports the commit again as an input
// event of its own has that one ignored.
let composing = false;

$kbd.addEventListener('compositionstart', () => { composing = true; });
$kbd.addEventListener('compositionend', (e) => {
  composing = false;
  const text = e.data || '';
  if (text) {
    if (modsActive()) for (const ch of text) sendKey(ch.toLowerCase(), takeMods([]));
    else sendText(text);
  }
  resetKbd();
});

$kbd.addEventListener('input', (e) => {
  const type = e.inputType || '';
  if (composing || e.isComposing || type === 'insertCompositionText' || type === 'deleteCompositionText') return;
  if (type === 'insertFromComposition') { resetKbd(); return; }
  const data = e.data;
  const mods = () => (modsActive() ? takeMods([]) : []);
  if (type === 'deleteContentBackward') sendKey('Backspace', mods());
  else if (type === 'insertLineBreak' || type === 'insertParagraph') sendKey('Enter', mods());
  else if (data && modsActive()) for (const ch of data) sendKey(ch.toLowerCase(), takeMods([]));
  else if (data) sendText(data);
  else {
    const v = $kbd.value;
    if (v.length < SENTINEL.length) sendKey('Backspace');
    else if (v.length > SENTINEL.length) sendText(v.slice(2));
  }
  resetKbd();
});

// A special key that the page-wide handler already sent must not also be
// typed into the field.
$kbd.addEventListener('keydown', (e) => {
  if (SPECIAL.includes(e.key)) e.preventDefault();
});

// ---- Page-wide keys (physical keyboards) ------------------------------------------
const remoteOn = () => $remote.classList.contains('on');

// Installed first: a tablet on which a hardware keyboard types is laid out
// as a desktop.
document.addEventListener('keydown', (e) => {
  if (hwKeyboard || e.target === $kbd || e.isComposing) return;
  if (e.key.length === 1 || e.key === 'Enter' || e.key === 'Backspace' || e.key === 'Escape') {
    hwKeyboard = true;
    applyProfile();
  }
}, true);

document.addEventListener('keydown', (e) => {
  if (!remoteOn() || e.isComposing) return;
  const special = SPECIAL.includes(e.key) || FUNCTION_KEY.test(e.key);
  const mods = [];
  if (e.metaKey) mods.push('cmd');
  if (e.ctrlKey) mods.push('ctrl');
  if (e.altKey) mods.push('alt');
  if (e.shiftKey && (mods.length || SPECIAL.includes(e.key))) mods.push('shift');
  if (special) {
    e.preventDefault();
    sendKey(e.key, mods);
  } else if (e.key.length === 1 && altGraph(e)) {
    // AltGr on Windows and Linux layouts: the character it makes is text,
    // not a Control-Option shortcut.
    e.preventDefault();
    sendText(e.key);
  } else if ((e.metaKey || e.ctrlKey || e.altKey) && e.key.length === 1) {
    e.preventDefault();
    sendKey(e.key.toLowerCase(), mods);
  } else if (e.key.length === 1 && e.target !== $kbd && !isField(e.target)) {
    // A physical keyboard typing while the hidden field has no focus (a
    // desktop): the character goes as typed text, so typing reaches the Mac
    // as the desktop tip promises.
    e.preventDefault();
    sendText(e.key);
  }
}, true);

// A character made with AltGr. Browsers on Windows report AltGr as Control
// and Alt held together: a character other than the key's own letter or
// digit under them is one AltGr made; Control-Alt-letter stays a shortcut.
function altGraph(e) {
  if (e.metaKey) return false;
  if (e.getModifierState && e.getModifierState('AltGraph')) return true;
  if (!e.ctrlKey || !e.altKey) return false;
  const own = /^Key([A-Z])$/.exec(e.code || '') || /^Digit([0-9])$/.exec(e.code || '');
  return !own || own[1].toLowerCase() !== e.key.toLowerCase();
}

function isField(el) {
  return !!el && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.isContentEditable);
}

// ---- Shortcut buttons and the sheet ---------------------------------------------------
function bindShortcuts() {
  const table = hotkeys();
  for (const el of $bar.querySelectorAll('[data-sc]')) {
    const entry = table[el.dataset.sc];
    if (!entry) continue;
    el.dataset.key = entry[1];
    el.dataset.mods = entry[2].join(',');
    if (!el.dataset.t) el.textContent = entry[0];
  }
  for (const el of $bar.querySelectorAll('[data-mod]')) el.textContent = table.mods[el.dataset.mod];
}

function renderKeys() {
  const table = hotkeys();
  const body = $('keysBody');
  body.textContent = '';
  for (const [group, names] of table.groups) {
    const head = document.createElement('div');
    head.className = 'kg';
    head.textContent = tr(group);
    const grid = document.createElement('div');
    grid.className = 'kgrid';
    for (const name of names) {
      const [label, key, mods, nameKey] = table[name];
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'kbtn';
      b.dataset.sc = name;
      const strong = document.createElement('b');
      strong.textContent = label;
      const span = document.createElement('span');
      span.textContent = tr(nameKey);
      b.append(strong, span);
      b.addEventListener('click', () => {
        sendKey(key, takeMods(mods));
        $keys.classList.remove('show');
      });
      grid.append(b);
    }
    body.append(head, grid);
  }
}

$('keysClose').addEventListener('click', () => $keys.classList.remove('show'));
// Pressing in the sheet keeps the focus (and the on-screen keyboard) where it is.
$keys.addEventListener('mousedown', (e) => e.preventDefault());
