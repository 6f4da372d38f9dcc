// Prints the offer that Debian's chromium makes on the interop test page
// (used to refresh the SDP fixtures): node capture_offer.js [--no-mdns]
const path = require('path');
const { chromium } = require(path.join(__dirname, '../../e2e/node_modules/playwright-core'));
const fs = require('fs');
(async () => {
  const args = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
                '--disable-component-update', '--no-first-run', '--disable-sync'];
  if (process.argv.includes('--no-mdns')) args.push('--disable-features=WebRtcHideLocalIpsWithMdns');
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args, headless: true });
  const page = await browser.newPage();
  await page.setContent('<html><body></body></html>');
  await page.addScriptTag({ content: fs.readFileSync(path.join(__dirname, 'offer_page.js'), 'utf8') });
  process.stdout.write(await page.evaluate(() => rtcTest.offer(false, [])));
  await browser.close();
})();
