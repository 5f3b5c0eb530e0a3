// The receiving screen's code input in Chromium against the real host: a
// scanner read that lands in the quick-add name after an unknown product is
// counted as a scan and makes no card; the scan input is empty after every
// answer, so the next read is never appended to a refused one; and text
// typed under the Arabic keyboard layout reads the same in every code box,
// the lam-alef key (two input events) included.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { RealHost, launchChromium, screenshot } from './real-host.mjs';

const DESKTOP = { width: 1366, height: 768 };
const KNOWN_GTIN = '06221111000015';
const UNKNOWN_GTIN = '06229999000011';
// A pack as a scanner types it: no brackets, the group separator as "<GS>".
const wedge = (gtin, batch, serial) => `01${gtin}17271231` + `10${batch}<GS>21${serial}`;

let host;
let browser;
let page;
const dialogs = [];
const errors = [];

before(async () => {
  host = await new RealHost().start();
  const saved = await host.api('POST', '/api/catalog/save', {
    code: '5001', name_en: 'Panadol Extra', name_ar: 'بنادول اكسترا', selling_price: 12.5, gtin_list: [KNOWN_GTIN],
  });
  assert.equal(saved.body.success, true);
  browser = await launchChromium();
  const context = await browser.newContext({ viewport: DESKTOP });
  page = await context.newPage();
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('dialog', async (d) => {
    dialogs.push(d.message());
    await d.accept();
  });
  await page.goto(host.url + '/', { waitUntil: 'networkidle' });
  await page.waitForFunction(() => typeof activeInvoice !== 'undefined' && activeInvoice && activeInvoice.id > 0);
});

after(async () => {
  await browser?.close();
  await host?.dispose();
});

const scanAnswer = () => page.waitForResponse((r) => r.url().endsWith('/api/invoice/scan'));
const settled = () => page.evaluate(() => recvScanInFlight);
const packages = async () => Number(await page.locator('#inv-total-packages').textContent());
const cardCount = async () => (await host.api('GET', '/api/stats')).body.products_count;

// Types like a keyboard-wedge scanner: every key at once, then Enter.
async function wedgeInto(text) {
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

test('a scanner read into the quick-add name is counted as a scan and makes no card', async () => {
  const cards = await cardCount();
  await page.locator('#scan-datamatrix-input').focus();
  let answered = scanAnswer();
  await wedgeInto(wedge(UNKNOWN_GTIN, 'LOTC3', 'SERC0'));
  await answered;
  await settled();
  assert.equal(await page.locator('#info-status-badge').textContent(), 'صنف غير مسجل ❌');
  // The page hands the focus to the English name of the unknown product.
  assert.equal(await page.evaluate(() => document.activeElement.id), 'quick-add-name-en');
  assert.equal(await page.locator('#scan-datamatrix-input').inputValue(), '', 'emptied after the refusal');

  // The next pack read goes to the scan, not into the name.
  const before = await packages();
  let saves = 0;
  page.on('request', (r) => { if (r.url().endsWith('/api/catalog/save')) saves++; });
  answered = scanAnswer();
  await wedgeInto(wedge(KNOWN_GTIN, 'LOTC3', 'SERC1'));
  const sent = (await answered).request().postDataJSON();
  await settled();
  assert.match(sent.qr_text, /^0106221111000015/);
  assert.equal(await page.locator('#info-status-badge').textContent(), 'تمت الإضافة بنجاح ✓');
  assert.equal(await packages(), before + 1, 'the pack is counted');
  assert.equal(await page.locator('#quick-add-name-en').inputValue(), '', 'nothing of the code stays in the name');
  assert.equal(saves, 0, 'no card was saved');
  assert.equal(await cardCount(), cards);

  // A person typing a name and pressing Enter still saves the card.
  await page.locator('#scan-datamatrix-input').focus();
  answered = scanAnswer();
  await wedgeInto(wedge(UNKNOWN_GTIN, 'LOTC3', 'SERC2'));
  await answered;
  await settled();
  await page.locator('#quick-add-name-en').pressSequentially('Cough Syrup', { delay: 120 });
  const saved = page.waitForResponse((r) => r.url().endsWith('/api/catalog/save'));
  const rescan = scanAnswer();
  await page.keyboard.press('Enter');
  assert.equal((await (await saved).json()).success, true);
  await rescan;
  await settled();
  assert.equal(await cardCount(), cards + 1);
  assert.equal(await packages(), before + 2);
  assert.deepEqual(errors, []);
});

test('the scan input is empty after every answer, so the next read stands alone', async () => {
  const input = page.locator('#scan-datamatrix-input');
  const cases = [
    // a pack already in this invoice
    [wedge(KNOWN_GTIN, 'LOTC3', 'SERC1'), 'سيريال مكرر ⚠️'],
    // a GTIN without batch or serial
    ['01' + KNOWN_GTIN, 'بيانات ناقصة ⚠️'],
    // an unknown product
    [wedge('06228888000010', 'X', 'Y'), 'صنف غير مسجل ❌'],
  ];
  for (const [text, badge] of cases) {
    await input.focus();
    const answered = scanAnswer();
    await wedgeInto(text);
    await answered;
    await settled();
    if (badge) assert.equal(await page.locator('#info-status-badge').textContent(), badge, text);
    assert.equal(await input.inputValue(), '', text);
  }
  // The read after a refusal is sent by itself.
  await input.focus();
  const answered = scanAnswer();
  await wedgeInto(wedge(KNOWN_GTIN, 'LOTC3', 'SERC9'));
  assert.equal((await answered).request().postDataJSON().qr_text, wedge(KNOWN_GTIN, 'LOTC3', 'SERC9'));
  await settled();
  await screenshot(page, 'recv-scan-input');
});

test('the lam-alef key reads as B in every code box, as typed and as scanned', async () => {
  // Under the Arabic layout the B key gives lam and alef-madda, two input events.
  await page.locator('#field-batch').fill('');
  await page.locator('#field-batch').focus();
  await page.keyboard.type('لآ77');
  assert.equal(await page.locator('#field-batch').inputValue(), 'B77');
  // Another key after the pair, and a lone lam (the G key's small letter).
  await page.keyboard.type('لض');
  assert.equal(await page.locator('#field-batch').inputValue(), 'B77GQ');

  // The scan box reads a pack whose batch was typed with the pair like the host would.
  const input = page.locator('#scan-datamatrix-input');
  await input.focus();
  await page.keyboard.type('(01)' + KNOWN_GTIN + '(17)271231(10)لآ77(21)LA1');
  assert.equal(await input.inputValue(), '(01)' + KNOWN_GTIN + '(17)271231(10)B77(21)LA1');
  const answered = scanAnswer();
  await page.keyboard.press('Enter');
  const sent = (await answered).request().postDataJSON();
  assert.equal(sent.qr_text, '(01)' + KNOWN_GTIN + '(17)271231(10)B77(21)LA1');
  await settled();
  assert.equal(await page.locator('#info-batch').textContent(), 'B77');

  // The edit dialog's batch box decodes alike.
  const typedInto = await page.evaluate(() => {
    const el = document.createElement('input');
    document.body.appendChild(el);
    bindUpperCaseBatchInput(el);
    el.focus();
    return true;
  });
  assert.equal(typedInto, true);
  await page.keyboard.type('لآ77');
  assert.equal(await page.evaluate(() => document.activeElement.value), 'B77');
  await page.evaluate(() => document.activeElement.remove());
});
