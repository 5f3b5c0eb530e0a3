// The pharmacy of the day test: its catalogue, its general stock as the
// pharmacy's own system exports it (.xlsx with Excel date cells), the packs
// its counters scan, a supplier's spreadsheet and a photographed invoice.
// Everything comes from one seeded generator, so a failing day can be run
// again with the same figures.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const ExcelJS = require('../node_modules/exceljs');

// A small seeded generator (mulberry32): the same day every run.
export function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// A GTIN-14 from its first 13 digits and the GS1 check digit.
export function gtin14(body13) {
  let sum = 0;
  for (let i = 0; i < 13; i++) sum += Number(body13[12 - i]) * (i % 2 === 0 ? 3 : 1);
  return body13 + String((10 - (sum % 10)) % 10);
}

const FORMS = ['أقراص', 'شراب', 'كبسولات', 'كريم', 'حقن', 'نقط', 'مرهم', 'أكياس'];
const STEMS = ['بنادول', 'أوجمنتين', 'كونكور', 'فولتارين', 'بروفين', 'كتافلام', 'أموكسيل', 'نيكسيوم', 'جلوكوفاج', 'ليبيتور', 'زيرتك', 'كلاريتين', 'أنتينال', 'فلاجيل', 'موتيليوم', 'ديباكين', 'أوميز', 'سبازمو', 'ريفو', 'تافانيك'];
const LATIN = ['Panadol', 'Augmentin', 'Concor', 'Voltaren', 'Brufen', 'Cataflam', 'Amoxil', 'Nexium', 'Glucophage', 'Lipitor', 'Zyrtec', 'Claritine', 'Antinal', 'Flagyl', 'Motilium', 'Depakine', 'Omez', 'Spasmo', 'Rivo', 'Tavanic'];
const FORMS_EN = ['Tabs', 'Syrup', 'Caps', 'Cream', 'Amp', 'Drops', 'Oint', 'Sachets'];

const round2 = (x) => Math.round(x * 100) / 100;
const iso = (d) => d.toISOString().slice(0, 10);

// The pharmacy's products: `count` cards, each with its own code and GTIN,
// an Arabic and an English name, and one cost and sale price for all of its
// batches; `batches` general-stock batches each with a quantity and expiry.
export function makePharmacy({ seed = 43, count = 1000, batchesPer = 3 } = {}) {
  const rnd = random(seed);
  const products = [];
  for (let i = 0; i < count; i++) {
    const stem = i % STEMS.length;
    const form = Math.floor(i / STEMS.length) % FORMS.length;
    const strength = 50 * (1 + (i % 17));
    const cost = round2(3 + rnd() * 180);
    const p = {
      code: String(300000 + i),
      gtin: gtin14('0622' + String(100000000 + i * 7919).slice(-9)),
      name_ar: `${STEMS[stem]} ${strength} ${FORMS[form]} ${i}`,
      name_en: `${LATIN[stem]} ${strength} ${FORMS_EN[form]} ${i}`,
      cost,
      sale: round2(cost * 1.25 + 0.5),
      batches: [],
    };
    for (let k = 0; k < batchesPer; k++) {
      const expiry = new Date(Date.UTC(2027 + ((i + k) % 4), (i * 3 + k * 5) % 12, 1 + ((i + 7 * k) % 28)));
      p.batches.push({ batch: `L${i}K${k}`, expiry: iso(expiry), qty: 1 + Math.floor(rnd() * 40) });
    }
    products.push(p);
  }
  return products;
}

// The stock file's header, as the pharmacy's system writes it.
export const STOCK_HEADER = ['Product Ref', 'Product Name', 'Batch', 'Expiry Date', 'Quantity', 'Cost Price', 'Sales Price', 'Barcode'];

// A Date cell of the day `ymd`, at `hour` o'clock (a time the pharmacy's
// system leaves in some of its date cells). ExcelJS writes it as Excel's day
// number with the time as its fraction.
const dateCell = (ymd, hour = 0) => new Date(ymd + 'T' + String(hour).padStart(2, '0') + ':00:00Z');

// The general stock as .xlsx: a title row above the header, one row per
// batch, expiries as date cells (every fifth with a time of day), and the
// rows in `split` written as two rows whose quantities add up (the file of a
// system that lists a batch once per shelf), the second with its batch in
// small letters and blanks around it.
export async function stockWorkbook(rows) {
  const book = new ExcelJS.Workbook();
  const sheet = book.addWorksheet('المخزون');
  sheet.addRow(['تقرير المخزون — صيدلية اليوم']);
  sheet.addRow(STOCK_HEADER);
  rows.forEach((r, n) => {
    const split = n % 97 === 5 && r.qty > 1;
    const cells = (qty, batch) => [r.code, r.name_ar, batch, dateCell(r.expiry, n % 5 === 0 ? 14 : 0), qty, r.cost, r.sale, r.gtin];
    if (!split) sheet.addRow(cells(r.qty, r.batch));
    else {
      const first = Math.floor(r.qty / 2);
      sheet.addRow(cells(first, r.batch));
      sheet.addRow(cells(r.qty - first, ' ' + r.batch.toLowerCase() + ' '));
    }
  });
  sheet.getColumn(4).numFmt = 'dd/mm/yyyy';
  return Buffer.from(await book.xlsx.writeBuffer());
}

// Rows of the stock file of these products and batches.
export function stockRows(products, pick = () => true) {
  const rows = [];
  for (const p of products) for (const b of p.batches) if (pick(p, b)) rows.push({ code: p.code, name_ar: p.name_ar, gtin: p.gtin, cost: p.cost, sale: p.sale, ...b });
  return rows;
}

// An .xlsx of one sheet: its name, then its rows of cell values.
async function workbook(name, rows) {
  const book = new ExcelJS.Workbook();
  book.addWorksheet(name).addRows(rows);
  return Buffer.from(await book.xlsx.writeBuffer());
}

// The catalogue file: code, names, prices and the GTIN as the barcode.
export const catalogueWorkbook = (products) =>
  workbook('Items', [['Code', 'Arabic Name', 'English Name', 'Price', 'Cost', 'Barcode'], ...products.map((p) => [p.code, p.name_ar, p.name_en, p.sale, p.cost, p.gtin])]);

// A pack's GS1 text as a camera or scanner reads it (FNC1 as the group separator).
export const packCode = (gtin, expiry, batch, serial) =>
  `01${gtin}17${expiry.slice(2, 4)}${expiry.slice(5, 7)}${expiry.slice(8, 10)}10${batch}` + (serial ? `\u001d21${serial}` : '');

// The same text in the bracketed form counters type.
export const typedPackCode = (gtin, expiry, batch, serial) =>
  `(01)${gtin}(17)${expiry.slice(2, 4)}${expiry.slice(5, 7)}${expiry.slice(8, 10)}(10)${batch}` + (serial ? `(21)${serial}` : '');

// What a keyboard-wedge scanner types for `text` while the computer's
// keyboard is set to Arabic: each Latin letter comes out as the Arabic letter
// on its key.
const ARABIC_KEYS = { Q: 'ض', W: 'ص', E: 'ث', R: 'ق', T: 'ف', Y: 'غ', U: 'ع', I: 'ه', O: 'خ', P: 'ح', A: 'ش', S: 'س', D: 'ي', F: 'ب', G: 'ل', H: 'ا', J: 'ت', K: 'ن', L: 'م', Z: 'ئ', X: 'ء', C: 'ؤ', V: 'ر', N: 'ى', M: 'ة' };
export const underArabicKeyboard = (text) => [...text].map((c) => ARABIC_KEYS[c] || c).join('');

// The supplier's spreadsheet of an invoice: one row per line, the product by its code.
export const supplierWorkbook = (lines) =>
  workbook('Invoice', [['Code', 'Item Name', 'Batch', 'Expiry', 'Qty'], ...lines.map((l) => [l.code, l.name_en, l.batch, l.expiry, l.qty])]);

// An invoice page drawn in the test's browser and photographed slightly
// turned: the supplier's header, then one line per item (barcode, name,
// price, quantity). Returns the PNG.
export async function invoicePhoto(browser, lines, degrees = 1.5) {
  const page = await browser.newPage({ viewport: { width: 1240, height: 1000 } });
  const rows = lines.map((l) => `<div class="l">${l.barcode} ${l.name_en} ${l.price.toFixed(2)} ${l.qty}</div>`).join('');
  await page.setContent(`<!DOCTYPE html><html><body style="margin:0;background:#e8e4da">
    <div style="margin:40px auto;width:1000px;background:#fff;padding:50px;transform:rotate(${degrees}deg);font:26px 'DejaVu Sans',sans-serif;color:#111">
      <div style="font-size:32px;font-weight:bold">Delta Pharma Distribution</div>
      <div>Invoice No 7731 Date 2026-12-18</div>
      <div style="margin-bottom:24px">Customer: Day Pharmacy</div>
      <style>.l{margin:14px 0}</style>${rows}
      <div style="margin-top:24px">Thank you for your business</div>
    </div></body></html>`);
  const png = await page.screenshot({ type: 'png' });
  await page.close();
  return png;
}

export { round2, iso };
