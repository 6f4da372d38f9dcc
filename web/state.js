/* ===== Elements, stored settings and page state ================================ */
const $ = (id) => document.getElementById(id);
const $login = $('login'), $form = $('loginForm'), $code = $('code'), $pwdWhy = $('pwdWhy');
const $pwd = $('pwd'), $remember = $('remember'), $rememberRow = $('rememberRow'), $go = $('go');
const $connecting = $('connecting'), $loginMsg = $('loginMsg'), $fullLink = $('fullLink'), $cardRetry = $('cardRetry');
const $remote = $('remote'), $v = $('v'), $touch = $('touch'), $lcursor = $('lcursor');
const $dot = $('dot'), $statsText = $('statsText'), $bar = $('bar'), $tip = $('tip'), $keys = $('keys');
const $handle = $('handle'), $overlay = $('overlay'), $overlayText = $('overlayText'), $retry = $('retry');
const $kbd = $('kbd'), $modeBtn = $('modeBtn'), $sndBtn = $('sndBtn'), $scrBtn = $('scrBtn');
const $invBtn = $('invBtn'), $carBtn = $('carBtn'), $tipClose = $('tipClose');

/* ===== Stored settings and page state ======================================== */
let mode = store.get('tl_mode') === 'pad' ? 'pad' : 'touch';
let invertScroll = store.get('tl_invert') === '1';
let soundOn = store.get('tl_sound') === '1';

// The client, fixed at load.
const UA = navigator.userAgent || '';
const TOUCH_POINTS = navigator.maxTouchPoints || 0;
const TOUCH = TOUCH_POINTS > 1 || !!(window.matchMedia && window.matchMedia('(pointer: coarse)').matches);
const IPAD = /iPad/.test(UA) || (/Macintosh/.test(UA) && TOUCH_POINTS > 1);
const ANDROID_TABLET = /Android/.test(UA) && !/Mobile/.test(UA);
const SHORT_SIDE = (window.screen && Math.min(screen.width || 0, screen.height || 0)) || 0;
const CAR_BROWSER = /Tesla|QtCarBrowser/i.test(UA);

// Until a dock is chosen: the side in car mode, and the side too in a short
// window held sideways (a phone in landscape), where a bottom toolbar would
// take a quarter of the height and the picture, fitted to what is left, about
// half of the width.
function defaultDock() {
  if (carMode) return 'right';
  return window.innerWidth > window.innerHeight && window.innerHeight < 500 ? 'right' : 'bottom';
}

const storedCar = store.get('tl_car');
let carMode = storedCar !== null ? storedCar === '1' : CAR_BROWSER;
let dock = store.get('tl_dock') || defaultDock();

let ws = null, pc = null, ctl = null, mv = null;
// A peer connection prepared while the page signs in (see prepareSpare).
let spare = null;
let password = '';
let wantConnected = false;
let reconnectTimer = null, pingTimer = null, statsTimer = null;
let cursor = { x: 0.5, y: 0.5 };
let screens = { list: [], current: 0 };
let hwKeyboard = false;
const host = 'mac';
let kbdHeight = 0, heightBeforeKbd = window.innerHeight;
let zoom = null; // created with the pointer code; layoutStage re-applies it once it exists
const ABR_MIN = 1000000;
const abr = { max: 0, bps: 0, sent: 0, minRtt: Infinity, lost: 0, recv: 0, calm: 0 };
let lastFrames = 0, lastPli = 0;
const CLOUD = !!window.VELORIN_CLOUD;
let device = '';

