'use strict';
// Whether a person can reach every toolbar button that shows: each one lies
// wholly inside the window and is the element found at its own centre (not
// covered, not scrolled away). Works with a Playwright and a puppeteer page.

function reach(page) {
  return page.evaluate(() => {
    const W = window.innerWidth, H = window.innerHeight;
    const out = { shown: [], unreachable: [] };
    for (const b of document.querySelectorAll('#bar > button')) {
      if (b.hidden || b.classList.contains('hiddenp') || getComputedStyle(b).display === 'none') continue;
      const r = b.getBoundingClientRect();
      const name = b.dataset.tb;
      out.shown.push(name);
      const x = r.left + r.width / 2, y = r.top + r.height / 2;
      const inside = r.width > 0 && r.height > 0 && r.left >= 0 && r.top >= 0 && r.right <= W + 0.5 && r.bottom <= H + 0.5;
      const hit = inside ? document.elementFromPoint(x, y) : null;
      if (!inside || !hit || !(hit === b || b.contains(hit))) {
        out.unreachable.push(`${name} at ${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.width)}×${Math.round(r.height)}` +
          (inside ? ` covered by ${hit ? hit.id || hit.tagName : 'nothing'}` : ` outside ${W}×${H}`));
      }
    }
    // Buttons that ought to show: not folded away, not left out for this client.
    const bar = document.getElementById('bar');
    out.expected = Array.from(document.querySelectorAll('#bar > button')).filter((b) => !b.hidden &&
      !b.classList.contains('hiddenp') && (bar.classList.contains('more') || !b.classList.contains('extra'))).map((b) => b.dataset.tb);
    return out;
  });
}

module.exports = { reach };
