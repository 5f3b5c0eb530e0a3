// The browser's code reader against the table of scans that the host's reader
// is tested with too, and its own cleaning helpers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import * as qr from '../cloud-qr.js';

const FIELDS = ['gtin', 'batch', 'serial', 'raw_expiry', 'expiry', 'raw_prod_date', 'prod_date'];
const cases = JSON.parse(fs.readFileSync(new URL('../../tests/codes/scan_cases.json', import.meta.url), 'utf8'));

test('every scan of the shared table reads as on the host', () => {
  for (const c of cases) {
    const got = qr.parseQrCode(c.in);
    if (c.status === 'EMPTY') {
      assert.equal(got.success, false, c.what);
      assert.equal(got.error, 'كود QR فارغ', c.what);
      assert.equal(got.data, undefined, c.what);
      continue;
    }
    assert.equal(got.code, c.status, c.what);
    assert.equal(got.success, c.status === 'OK', c.what);
    for (const f of FIELDS) assert.equal(got.data[f], c[f] === undefined ? null : c[f], `${c.what}: ${f}`);
  }
});

test('expiry texts in their many written forms', () => {
  const rows = [
    ['260230', '2026-02-28'], // YYMMDD, day past the month's end
    ['700101', '1970-01-01'], // YY 70 and later is the 1900s
    ['202612', '2026-12'], // year then month
    ['122027', '2027-12'], // month then a year 2026 to 2030
    ['31/12/2027', '2027-12-31'],
    ['12.31.27', '2027-12-31'], // month above 12 in the day place is swapped
    ['5-2028', '2028-05'],
    ['20271130', '2027-11-30'],
    ['31122027', '2027-12-31'],
    ['1227', '2027-12'], // MMYY
    ['', null],
    [' - ', null],
  ];
  for (const [input, want] of rows) assert.equal(qr.parseExpiryDate(input), want, input);
});

test('codes, barcodes and rounding as the host cleans them', () => {
  assert.equal(qr.extractCleanGtin('6221234567890'), '06221234567890');
  assert.equal(qr.extractCleanGtin('(01)06221234567890(10)X'), '06221234567890');
  assert.equal(qr.extractCleanGtin('hello'), '');
  assert.equal(qr.cleanNumericCode('6.25e+3'), '6250');
  assert.equal(qr.cleanNumericCode('12345.0'), '12345');
  assert.equal(qr.cleanNumericCode(' NaN '), '');
  assert.equal(qr.cleanBarcodePreserveZeros('00123.0'), '00123');
  assert.equal(qr.cleanBarcodePreserveZeros(' 00-12 34.0'), '0012340');
  assert.deepEqual(qr.splitBarcodes(['001, 002;001', null, 'none', '003|x y']), ['001', '002', '003', 'x', 'y']);
  assert.equal(qr.decodeArabicKeyboardLayout('لا'), 'B');
  assert.equal(qr.decodeArabicKeyboardLayout('plain 123'), 'plain 123');
  for (const [n, d, want] of [[0.5, 0, 0], [1.5, 0, 2], [2.5, 0, 2], [0.125, 2, 0.12], [2.675, 2, 2.67], [-2.5, 0, -2]]) {
    assert.equal(qr.pyRound(n, d), want, `${n} to ${d}`);
  }
});
