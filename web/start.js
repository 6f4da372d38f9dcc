/* ===== Start ===================================================================
 * Everything above only defines things and installs handlers; this runs the
 * start in order: car mode (which arranges the toolbar), dock and profile; the
 * labels; the video muted until a gesture; then the connection. The browser
 * calls back afterwards through events, timers and the signalling socket. */
applyCarMode();
applyDock();
applyProfile();
applyModeLabel();
applySound();
$v.muted = true;
// Browsers start sound only after a gesture: a stored "sound on" takes effect
// at the first press anywhere on the page.
document.addEventListener('pointerdown', () => {
  if (!soundOn) return;
  $v.muted = false;
  const play = $v.play();
  if (play) play.catch(() => { /* refused */ });
}, { capture: true, once: true });

if (!CLOUD || device) {
  password = '';
  showLogin('', false);
  wantConnected = true;
  connect();
} else {
  showLogin('', false);
  $code.hidden = false;
  $go.hidden = false;
}
