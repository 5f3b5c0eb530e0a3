// The main page's own readers, run in node from the page's script parts: the
// batch row's quantity, default batch and expiry rules, and the page's reading
// of scanned codes (keyboard layout, GTIN, GS1 fields).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';

const PARTS = path.resolve(import.meta.dirname, '..', 'src', 'app');

// The two parts in a context of their own; `now` fixes the page's clock.
function pagePart(now) {
  const RealDate = Date;
  class FixedDate extends RealDate {
    constructor(...a) {
      super(...(a.length ? a : [now]));
    }
  }
  const ctx = vm.createContext({ Date: now ? FixedDate : RealDate, URLSearchParams });
  for (const f of ['13-input-rules.js', '12-codes.js']) vm.runInContext(fs.readFileSync(path.join(PARTS, f), 'utf8'), ctx, { filename: f });
  return ctx;
}

const page = pagePart(new Date(2026, 2, 14, 10, 0, 0));

test('expiry texts as counters type them', () => {
  const cases = [
    ['1-1-2028', '2028-01-01'],
    ['01/01/2028', '2028-01-01'],
    ['12-25-2027', '2027-12-25'], // day and month swapped
    ['20280101', '2028-01-01'], // year first
    ['01012028', '2028-01-01'], // day first
    ['1012028', '2028-01-01'], // seven digits: one-digit day
    ['10-2027', '2027-10'],
    ['10/27', '2027-10'],
    ['202710', '2027-10'], // year then month
    ['102027', '2027-10'], // month then year ending 2026..2030
    ['010128', '2028-01-01'], // neither: day, month, two-digit year
    ['1027', '2027-10'], // MMYY
    ['2710', '2027-10'], // YYMM
    ['1399', '1399'], // no rule reads it
    ['2028-05-31', '2028-05-31'], // already normalised
    ['2028-05', '2028-05'],
    [' 3.4.28 ', '2028-04-03'], // points and blanks, two-digit year
    ['\u0660\u0661\u0660\u0661\u0662\u0660\u0662\u0668', '2028-01-01'], // Arabic-Indic digits
    ['20281301', ''], // an eight-digit typo is refused, not stored as a date
    ['', ''],
    [' / ', ''],
    // A spreadsheet's date with a time of day is the date.
    ['2028-02-28 00:00:00', '2028-02-28'],
    ['2028-02-28T00:00:00.000Z', '2028-02-28'],
    ['28/02/2028 1:05 PM', '2028-02-28'],
    ['2028-02-28-00:00:00', '2028-02-28'], // the joined form an earlier rule saved
  ];
  for (const [typed, want] of cases) assert.equal(page.normalizeExpiryDate(typed), want, typed);
});

test('a date shown or sent as it came drops only a time of day', () => {
  const cases = [
    ['2028-02-28 00:00:00', '2028-02-28'],
    ['2028-02-28T08:30+03:00', '2028-02-28'],
    ['2028-02-28', '2028-02-28'],
    ['2028-02', '2028-02'],
    ['LOT 12:30', 'LOT 12:30'], // no date before the time
    ['', ''],
  ];
  for (const [given, want] of cases) assert.equal(page.dateWithoutTime(given), want, given);
});

test('quantities in any digits, and nothing readable as zero', () => {
  const cases = [
    ['5', 5],
    [' 2.5 ', 2.5],
    ['\u0661\u0662', 12], // Arabic-Indic
    ['\u06F3', 3], // extended Arabic-Indic
    ['7 علب', 7], // the leading number
    ['علب 7', 0],
    ['', 0],
    [null, 0],
  ];
  for (const [typed, want] of cases) assert.equal(page.parseQtyInput(typed), want, String(typed));
});

test('a default batch number names this month and the row', () => {
  assert.equal(page.generateDefaultBatchNumber(), 'B2603-01');
  assert.equal(page.generateDefaultBatchNumber(0), 'B2603-01');
  assert.equal(page.generateDefaultBatchNumber(11), 'B2603-12');
  assert.equal(pagePart(new Date(2030, 11, 31)).generateDefaultBatchNumber(2), 'B3012-03');
});

test('text typed under the Arabic keyboard layout is read as Latin', () => {
  const cases = [
    // back-quote, lam-alef for b, Arabic-Indic 0 and 1
    ['ذ\u0660\u0661لا', '`01b'],
    ['لإلألآ', 'TGB'],
    ['hello-123', 'hello-123'], // no artefact: never altered
    ['AB[12', 'ABF12'], // a bare bracket is an artefact
    ['0106221111000011/10', '0106221111000011L10'], // a code beginning 01 with a slash
    ['x/y', 'x/y'], // a slash alone is not
    ['', ''],
  ];
  for (const [typed, want] of cases) assert.equal(page.decodeArabicKeyboard(typed), want, typed);
});

test('a clean 14-digit GTIN from every form of code', () => {
  const cases = [
    ['62211110', '00000062211110'], // 8 digits
    ['622111100001', '00622111100001'], // 12
    ['6221111000011', '06221111000011'], // 13
    ['06221111000011', '06221111000011'], // 14 as they are
    ['12345', '00000000012345'], // any short count
    ['0106221111000011', '06221111000011'], // 16 digits beginning 01
    ['(01)06221111000011(10)LOT', '06221111000011'],
    ['(01) 6221111000011', '06221111000011'],
    ['https://id.example/01/06221111000011/10/X', '06221111000011'],
    ['GTIN: 6221111000011', '06221111000011'],
    ['\u0660\u0666\u0662\u0662\u0661\u0661\u0661\u0661\u0660\u0660\u0660\u0660\u0661\u0661', '06221111000011'],
    ['ABC', 'ABC'], // no digits: the cleaned text
    ['', ''],
  ];
  for (const [typed, want] of cases) assert.equal(page.extractCleanGtin(typed), want, typed);
});

test('GS1 codes split into their fields', () => {
  const GS = '\x1d';
  const cases = [
    // bracketed, day 00 = the month's last day, batch upper-cased
    ['(01)06221111000011(17)250100(10)lot5', { isGs1: true, gtin: '06221111000011', expiry: '2025-01-31', batch: 'LOT5', serial: '' }],
    ['(01)06221111000011(17)240200(21)S1', { isGs1: true, expiry: '2024-02-29', serial: 'S1' }], // leap year
    // separator-less, GTIN then expiry then batch to the end
    ['010622111100001117280131' + '10ABC-1', { isGs1: true, gtin: '06221111000011', expiry: '2028-01-31', batch: 'ABC-1' }],
    ['01062211110000111769123110B', { expiry: '2069-12-31', batch: 'B' }], // year 69 is 2069
    ['01062211110000111770123110B', { expiry: '1970-12-31' }], // year 70 is 1970
    // serial before batch, batch short
    ['010622111100001121SER9' + '10LOT2' + '17270630', { serial: 'SER9', batch: 'LOT2', expiry: '2027-06-30' }],
    // group separators, marked in text form too
    ['0106221111000011' + '21SN1' + GS + '10L9' + GS + '17261231', { gtin: '06221111000011', serial: 'SN1', batch: 'L9', expiry: '2026-12-31' }],
    ['0106221111000011' + '21SN2<GS>10L8', { serial: 'SN2', batch: 'L8' }],
    // web link: path for GTIN and batch, query for expiry and serial
    ['https://id.example.com/01/06221111000011/10/LOT3?17=270101&21=XYZ', { isGs1: true, gtin: '06221111000011', batch: 'LOT3', expiry: '2027-01-01', serial: 'XYZ' }],
    // a plain barcode is no GS1 code, but its GTIN is padded
    ['6221111000011', { isGs1: false, gtin: '06221111000011', batch: '', serial: '', expiry: '' }],
    ['06221111000011', { isGs1: false, gtin: '06221111000011' }],
    // a JSON object meets the keyboard rule: braces converted, not GS1
    ['{"gtin":"6221111000011"}', { isGs1: false }],
  ];
  for (const [typed, want] of cases) {
    const got = page.parseGs1Client(typed);
    for (const [k, v] of Object.entries(want)) assert.equal(got[k], v, typed + ' → ' + k);
  }
  assert.deepEqual({ ...page.parseGs1Client('') }, { isGs1: false, gtin: '', serial: '', batch: '', expiry: '', raw: '' });
});

test('an expiry shown day first', () => {
  assert.equal(page.formatExpiryDisplay('2028-01-31'), '31-01-2028');
  assert.equal(page.formatExpiryDisplay('2028-01'), '2028-01');
  assert.equal(page.formatExpiryDisplay(''), '');
});
