// Reader of scanned pack codes and cleaner of code cells, for the browser.
// It follows the host's scan parser stage by stage, with the same status codes
// and messages, so that a phone can count without the host: GS1 element
// strings (with or without separators or parentheses), GS1 Digital Link
// addresses, labelled texts, JSON objects and plain barcodes, also when typed by
// a scanner under the Arabic keyboard layout. Keeps no state.

const GS = '\x1D';

const MSG_EMPTY = 'كود QR فارغ ولا يحتوي على أي بيانات.';
const MSG_OK = 'تمت قراءة كود QR بنجاح.';
const MSG_MISSING_BATCH = 'كود QR لا يحتوي على رقم الباتش أو السيريال المطلوب.';
const MSG_MISSING_GTIN = 'كود QR لا يحتوي على كود الصنف أو GTIN للتعرف عليه.';

// A character typed under the Arabic layout -> the Latin key at its place.
export const ARABIC_KEYBOARD_MAP = (() => {
  const m = {
    // shifted
    '\u064E': 'Q', '\u064B': 'W', '\u064F': 'E', '\u064C': 'R', '\uFEF7': 'T', '\u0625': 'Y',
    '\u2018': 'U', '\u00F7': 'I', '\u00D7': 'O', '\u061B': 'P', '\u0650': 'A', '\u064D': 'S',
    ']': 'D', '[': 'F', '\uFEF5': 'G', '\u0623': 'H', '\u0640': 'J', '\u060C': 'K', '/': 'L',
    '~': 'Z', '\u0652': 'X', '}': 'C', '{': 'V', '\uFEF9': 'B', '\u0622': 'N', '\u2019': 'M',
    '\u061F': '?',
    // unshifted
    '\u0636': 'q', '\u0635': 'w', '\u062B': 'e', '\u0642': 'r', '\u0641': 't', '\u063A': 'y',
    '\u0639': 'u', '\u0647': 'i', '\u062E': 'o', '\u062D': 'p', '\u062C': '[', '\u062F': ']',
    '\u0634': 'a', '\u0633': 's', '\u064A': 'd', '\u0628': 'f', '\u0644': 'g', '\u0627': 'h',
    '\u062A': 'j', '\u0646': 'k', '\u0645': 'l', '\u0643': ';', '\u0637': "'", '\u0626': 'z',
    '\u0621': 'x', '\u0624': 'c', '\u0631': 'v', '\uFEFB': 'b', '\u0649': 'n', '\u0629': 'm',
    '\u0648': ',', '\u0632': '.', '\u0638': '/', '\u0630': '`',
  };
  for (let i = 0; i < 10; i++) {
    m[String.fromCharCode(0x0660 + i)] = String(i);
    m[String.fromCharCode(0x06F0 + i)] = String(i);
  }
  return m;
})();

export const AI_FIELD = { '01': 'gtin', '10': 'batch', '21': 'serial', '17': 'raw_expiry', '11': 'raw_prod_date' };

// Element strings written without separators, tried in order. Each entry lists
// the elements after 01 + GTIN: [identifier, kind] with kind 's' (short), 'r'
// (rest) or 'd' (six-digit date).
const CONCAT_ROWS = [
  [['10', 's'], ['11', 'd'], ['17', 'd'], ['21', 'r']],
  [['10', 's'], ['17', 'd'], ['11', 'd'], ['21', 'r']],
  [['11', 'd'], ['17', 'd'], ['10', 's'], ['21', 'r']],
  [['17', 'd'], ['11', 'd'], ['10', 's'], ['21', 'r']],
  [['21', 's'], ['11', 'd'], ['17', 'd'], ['10', 'r']],
  [['21', 's'], ['17', 'd'], ['11', 'd'], ['10', 'r']],
  [['21', 's'], ['10', 's'], ['11', 'd'], ['17', 'd']],
  [['21', 's'], ['10', 's'], ['17', 'd'], ['11', 'd']],
  [['17', 'd'], ['11', 'd'], ['21', 's'], ['10', 'r']],
  [['11', 'd'], ['17', 'd'], ['21', 's'], ['10', 'r']],
  [['10', 's'], ['11', 'd'], ['17', 'd']],
  [['10', 's'], ['17', 'd'], ['11', 'd']],
  [['11', 'd'], ['17', 'd'], ['10', 'r']],
  [['17', 'd'], ['11', 'd'], ['10', 'r']],
  [['10', 's'], ['11', 'd'], ['21', 'r']],
  [['11', 'd'], ['10', 's'], ['21', 'r']],
  [['21', 's'], ['11', 'd'], ['10', 'r']],
  [['10', 's'], ['11', 'd']],
  [['11', 'd'], ['10', 'r']],
  [['21', 's'], ['17', 'd'], ['10', 'r']],
  [['17', 'd'], ['10', 's'], ['21', 'r']],
  [['17', 'd'], ['21', 's'], ['10', 'r']],
  [['10', 's'], ['17', 'd'], ['21', 'r']],
  [['21', 's'], ['10', 's'], ['17', 'd']],
  [['17', 'd'], ['10', 'r']],
  [['10', 's'], ['17', 'd']],
];
export const CONCAT_PATTERNS = CONCAT_ROWS.map((row) => {
  const parts = row.map(([ai, kind]) => ai + (kind === 's' ? '([\\w.-]{1,20}?)' : kind === 'r' ? '([\\w.-]+)' : '(\\d{6})'));
  return { fields: row.map(([ai]) => AI_FIELD[ai]), re: new RegExp('^01(\\d{14})' + parts.join('') + '$') };
});

const ARABIC_BLOCKS = /[\u0600-\u06FF\u0750-\u077F\uFB50-\uFC3F\uFE70-\uFEFC]/;
const NON_ASCII_KEYS = Object.keys(ARABIC_KEYBOARD_MAP).filter((k) => k.charCodeAt(0) > 0x7f);

export function decodeArabicKeyboardLayout(text) {
  if (!text) return '';
  const s = String(text);
  const looksGs1 = s.startsWith('01') || s.includes('(01)') || /^\d{14}/.test(s);
  const convert =
    ARABIC_BLOCKS.test(s) ||
    /[}~{]/.test(s) ||
    NON_ASCII_KEYS.some((k) => s.includes(k)) ||
    (looksGs1 && /[}\]\[{~/]/.test(s));
  if (!convert) return s;
  const pairs = s
    .replace(/\u0644\u0625/g, 'T')
    .replace(/\u0644\u0623/g, 'G')
    .replace(/\u0644\u0622/g, 'B')
    .replace(/\u0644\u0627/g, 'B');
  let out = '';
  for (const ch of pairs) out += Object.prototype.hasOwnProperty.call(ARABIC_KEYBOARD_MAP, ch) ? ARABIC_KEYBOARD_MAP[ch] : ch;
  return out;
}

export function isDigitStr(text) {
  return typeof text === 'string' && /^[0-9]+$/.test(text);
}

export function cleanAlphanumeric(value) {
  if (value === null || value === undefined) return '';
  return String(value).replace(/[\x00-\x1F\x7F]/g, '').trim();
}

// Written group-separator markers (<GS>, [GS], {GS}, ^]) become the separator itself.
function markSeparators(s) {
  return s.replace(/<\s*gs\s*>/gi, GS).replace(/\[\s*gs\s*\]/gi, GS).replace(/\{\s*gs\s*\}/gi, GS).replace(/\^\]/g, GS);
}

// A leading AIM symbology identifier (]d2, ]Q3, ]C1 ...) cut off.
function dropSymbologyId(s) {
  return /^\][dqcQDC][0-9]/.test(s) ? s.slice(3) : s;
}

function emptyData() {
  return { gtin: null, batch: null, serial: null, raw_expiry: null, expiry: null, raw_prod_date: null, prod_date: null, raw: '' };
}

const filled = (v) => v !== null && v !== undefined && v !== '';
const hasKeyField = (d) => filled(d.gtin) || filled(d.batch) || filled(d.serial);

function finish(data, raw) {
  data.raw = raw;
  if (filled(data.gtin)) data.gtin = cleanAlphanumeric(data.gtin);
  if (data.batch !== null) data.batch = cleanAlphanumeric(data.batch).toUpperCase();
  if (data.serial !== null) data.serial = cleanAlphanumeric(data.serial).toUpperCase();
  if (filled(data.raw_expiry)) data.expiry = parseExpiryDate(data.raw_expiry);
  if (filled(data.raw_prod_date)) data.prod_date = parseExpiryDate(data.raw_prod_date);
  if (!filled(data.batch) && !filled(data.serial)) {
    return { success: false, code: 'MISSING_BATCH_OR_SERIAL', message: MSG_MISSING_BATCH, data };
  }
  if (!filled(data.gtin)) return { success: false, code: 'MISSING_GTIN', message: MSG_MISSING_GTIN, data };
  return { success: true, code: 'OK', message: MSG_OK, data };
}

const JSON_KEYS = {
  gtin: 'gtin', '01': 'gtin', barcode: 'gtin', item: 'gtin',
  batch: 'batch', '10': 'batch', lot: 'batch', lot_number: 'batch', batch_number: 'batch',
  serial: 'serial', '21': 'serial', sn: 'serial', serial_number: 'serial',
  expiry: 'raw_expiry', '17': 'raw_expiry', exp: 'raw_expiry', expiry_date: 'raw_expiry', exp_date: 'raw_expiry',
  prod: 'raw_prod_date', mfg: 'raw_prod_date', '11': 'raw_prod_date', prod_date: 'raw_prod_date',
  mfg_date: 'raw_prod_date', production_date: 'raw_prod_date',
};

// The text of a value as the page's String() gives it (null: "").
const valueText = (v) => (v === null || v === undefined ? '' : typeof v === 'object' ? JSON.stringify(v) : String(v));

// A JSON object is read as received: the keyboard fix would turn its braces into letters.
function readJson(text, data) {
  let obj;
  try {
    obj = JSON.parse(text);
  } catch {
    return;
  }
  if (!obj || typeof obj !== 'object' || Array.isArray(obj)) return;
  for (const [key, value] of Object.entries(obj)) {
    const field = JSON_KEYS[key.toLowerCase().trim()];
    if (field) data[field] = valueText(value).trim();
  }
}

function readParenthesised(text, data) {
  const re = /\(([0-9]{2,4})\)([^()]+)/g;
  for (let m; (m = re.exec(text)); ) {
    const field = AI_FIELD[m[1]];
    if (field) data[field] = cleanAlphanumeric(m[2]);
  }
}

function readDigitalLink(text, data) {
  let url;
  try {
    url = new URL(text);
  } catch {
    return;
  }
  const segs = url.pathname.split('/').filter((x) => x !== '');
  for (let i = 0; i + 1 < segs.length; i += 2) {
    const field = AI_FIELD[segs[i].trim()];
    if (field) data[field] = safeDecode(segs[i + 1]).trim();
  }
  for (const [k, v] of url.searchParams) {
    const field = AI_FIELD[k.trim()];
    if (field) data[field] = v;
  }
}

function safeDecode(s) {
  try {
    return decodeURIComponent(s);
  } catch {
    return s;
  }
}

const KEYWORDS = [
  ['gtin', ['gtin', 'barcode', 'الباركود', 'كود الصنف', '01']],
  ['batch', ['batch', 'lot', 'التشغيلة', 'الدفعة', 'الباتش', '10']],
  ['serial', ['serial', 'sn', 'السيريال', 'الرقم التسلسلي', '21']],
  ['raw_expiry', ['exp', 'expiry', 'صلاحية', 'تاريخ الانتهاء', 'الانتهاء', '17']],
  ['raw_prod_date', ['mfg', 'prod', 'production', 'انتاج', 'تاريخ الانتاج', '11']],
].map(([field, words]) => ({ field, re: new RegExp('(?:' + words.join('|') + ')[\\s:=]+([^\\s,;\\r\\n]+)', 'i') }));

// Labels are looked for in the fixed text first; an Arabic label ("الباتش:")
// only survives in the text as received, which is read when the fix changed it.
function readLabels(working, asReceived, data) {
  const decoded = working !== asReceived;
  for (const { field, re } of KEYWORDS) {
    const m = re.exec(working);
    if (m) {
      data[field] = cleanAlphanumeric(m[1]);
    } else if (decoded) {
      const r = re.exec(asReceived);
      if (r) data[field] = cleanAlphanumeric(asciiDigits(r[1]));
    }
  }
}

function readConcatenated(text, data) {
  for (const { fields, re } of CONCAT_PATTERNS) {
    const m = re.exec(text);
    if (!m) continue;
    data.gtin = m[1];
    fields.forEach((f, i) => (data[f] = m[i + 2]));
    return true;
  }
  return false;
}

function readSeparated(text, data) {
  for (const part of text.split(GS)) {
    let i = 0;
    while (i + 1 < part.length) {
      const rest = part.slice(i);
      let m;
      if ((m = /^01([0-9]{14})/.exec(rest))) {
        data.gtin = m[1];
        i += 16;
      } else if ((m = /^1([71])([0-9]{6})/.exec(rest))) {
        data[m[1] === '7' ? 'raw_expiry' : 'raw_prod_date'] = m[2];
        i += 8;
      } else if (rest.startsWith('10') || rest.startsWith('21')) {
        data[rest.startsWith('10') ? 'batch' : 'serial'] = cleanAlphanumeric(rest.slice(2).split(' ')[0]);
        break;
      } else {
        i += 1;
      }
    }
  }
}

export function parseQrCode(text) {
  const input = text === null || text === undefined ? '' : String(text).trim();
  if (input === '') return { success: false, error: 'كود QR فارغ', message: MSG_EMPTY };
  const raw = decodeArabicKeyboardLayout(input);
  const data = emptyData();

  const jsonCandidate = dropSymbologyId(input);
  if (jsonCandidate.startsWith('{') && jsonCandidate.endsWith('}')) {
    readJson(jsonCandidate, data);
    if (hasKeyField(data)) return finish(data, raw);
  }

  // Markers become separators before the keyboard fix, which would otherwise
  // turn their brackets and letters into part of a batch or serial.
  let marked = input;
  let decoded = raw;
  const markedText = markSeparators(input);
  if (markedText !== input) {
    marked = markedText;
    decoded = decodeArabicKeyboardLayout(marked);
  }
  const working = dropSymbologyId(decoded);
  const asReceived = dropSymbologyId(marked);

  if (working.includes('(') && working.includes(')')) {
    readParenthesised(working, data);
    if (hasKeyField(data)) return finish(data, raw);
  }
  if (working.startsWith('http://') || working.startsWith('https://')) {
    readDigitalLink(working, data);
    if (hasKeyField(data)) return finish(data, raw);
  }
  readLabels(working, asReceived, data);
  if (hasKeyField(data)) return finish(data, raw);
  if (readConcatenated(working, data)) return finish(data, raw);
  readSeparated(working, data);
  return finish(data, raw);
}

const pad2 = (n) => String(n).padStart(2, '0');
const lastDay = (y, m) => new Date(Date.UTC(y, m, 0)).getUTCDate();

export function parseExpiryDate(value) {
  if (value === null || value === undefined || value === '') return null;
  let s = String(value).trim().replace(/[\s\x1C-\x1F./\\]+/g, '-').replace(/^-+|-+$/g, '');
  if (s === '' || s === '-') return null;
  if (/^\d{4}-\d{2}-\d{2}$/.test(s) || /^\d{4}-\d{2}$/.test(s)) return s;
  let m;
  if ((m = /^(\d{1,2})-(\d{1,2})-(\d{4}|\d{2})$/.exec(s))) {
    let d = +m[1];
    let mo = +m[2];
    const y = m[3].length === 2 ? '20' + m[3] : m[3];
    if (mo > 12 && d <= 12) [d, mo] = [mo, d];
    return `${y}-${pad2(mo)}-${pad2(d)}`;
  }
  if ((m = /^(\d{1,2})-(\d{4}|\d{2})$/.exec(s))) {
    const y = m[2].length === 2 ? '20' + m[2] : m[2];
    return `${y}-${pad2(+m[1])}`;
  }
  const digits = s.replace(/\D/g, '');
  if (digits.length === 8) {
    if (digits.startsWith('20') && +digits.slice(4, 6) <= 12 && +digits.slice(6, 8) <= 31) {
      return `${digits.slice(0, 4)}-${digits.slice(4, 6)}-${digits.slice(6, 8)}`;
    }
    return `${digits.slice(4, 8)}-${digits.slice(2, 4)}-${digits.slice(0, 2)}`;
  }
  if (digits.length === 7 && +digits.slice(1, 3) <= 12) {
    return `${digits.slice(3, 7)}-${digits.slice(1, 3)}-0${digits[0]}`;
  }
  if (digits.length === 6) {
    const tail = +digits.slice(4, 6);
    if (digits.startsWith('20') && tail >= 1 && tail <= 12) return `${digits.slice(0, 4)}-${digits.slice(4, 6)}`;
    if (['2026', '2027', '2028', '2029', '2030'].includes(digits.slice(2, 6))) {
      return `${digits.slice(2, 6)}-${digits.slice(0, 2)}`;
    }
    const yy = +digits.slice(0, 2);
    const mo = +digits.slice(2, 4);
    const dd = +digits.slice(4, 6);
    if (mo >= 1 && mo <= 12) {
      const y = yy < 70 ? 2000 + yy : 1900 + yy;
      const last = lastDay(y, mo);
      return `${y}-${pad2(mo)}-${pad2(dd === 0 || dd > last ? last : dd)}`;
    }
  }
  if (digits.length === 4) {
    const a = +digits.slice(0, 2);
    const b = +digits.slice(2, 4);
    if (a >= 1 && a <= 12 && b >= 24 && b <= 40) return `20${pad2(b)}-${pad2(a)}`;
    if (a >= 24 && a <= 40 && b >= 1 && b <= 12) return `20${pad2(a)}-${pad2(b)}`;
  }
  return s;
}

function asciiDigits(s) {
  return s.replace(/[\u0660-\u0669\u06F0-\u06F9]/g, (c) => String(c.charCodeAt(0) - (c >= '\u06F0' ? 0x06f0 : 0x0660)));
}
const pad14 = (d) => ([8, 12, 13].includes(d.length) ? d.padStart(14, '0') : d);

export function extractCleanGtin(text) {
  if (text === null || text === undefined || String(text).trim() === '') return '';
  const s = markSeparators(dropSymbologyId(decodeArabicKeyboardLayout(asciiDigits(String(text).trim()))));
  const m =
    /\(01\)([0-9]{8,14})/.exec(s) ||
    /\/01\/([0-9]{8,14})/.exec(s) ||
    /(?:^|[^0-9])01([0-9]{14})/.exec(s) ||
    /(?:gtin|barcode|01)[\s:=]+([0-9]{8,14})/i.exec(s);
  if (m) return pad14(m[1]);
  const digits = s.replace(/[^0-9]/g, '');
  if (digits.length === 14) return digits;
  if ([8, 12, 13].includes(digits.length)) return pad14(digits);
  if (digits.length > 14 && digits.startsWith('01')) return digits.slice(2, 16);
  return '';
}

export function cleanNumericCode(value) {
  if (value === null || value === undefined) return '';
  if (typeof value === 'number' && Number.isInteger(value)) return String(value);
  let s = String(value).trim();
  if (s === '' || ['nan', 'null', 'none'].includes(s.toLowerCase())) return '';
  if (/^\d+(\.\d+)?[eE]\+\d+$/.test(s)) {
    const n = Number(s);
    if (Number.isFinite(n)) s = BigInt(Math.trunc(n)).toString();
  }
  s = s.replace(/^(\d+)\.0$/, '$1');
  return s.replace(/[\r\n\t]/g, '').trim();
}

export function cleanBarcodePreserveZeros(value) {
  if (value === null || value === undefined) return '';
  return String(value).trim().replace(/^(\d+)\.0$/, '$1').replace(/[^A-Za-z0-9]/g, '');
}

const NOT_A_CODE = ['none', 'nan', 'null', 'false', 'true'];

export function splitBarcodes(value) {
  if (value === null || value === undefined) return [];
  const values = Array.isArray(value) ? value : [value];
  const out = [];
  for (const v of values) {
    if (v === null || v === undefined) continue;
    const s = String(v).trim();
    if (s === '' || s === '-' || NOT_A_CODE.includes(s.toLowerCase())) continue;
    for (const part of s.replace(/^(\d+)\.0$/, '$1').split(/[,;/\n|\s\x1C-\x1F]+/)) {
      const code = cleanBarcodePreserveZeros(part);
      if (code === '' || NOT_A_CODE.includes(code.toLowerCase()) || out.includes(code)) continue;
      out.push(code);
    }
  }
  return out;
}

export function pyRound(number, decimals = 0) {
  const x = Number(number);
  if (!Number.isFinite(x)) return number;
  const n = Math.max(0, Math.trunc(decimals));
  // The exact decimal expansion of the binary value, far enough to see a tie.
  const text = Math.abs(x).toFixed(Math.min(n + 25, 100));
  const dot = text.indexOf('.');
  const cut = Number(text.slice(0, dot + 1 + n));
  const after = text.slice(dot + 1 + n);
  const lastKept = Number(n === 0 ? text[dot - 1] : text[dot + n]);
  const tie = /^50*$/.test(after);
  const up = tie ? lastKept % 2 === 1 : after[0] >= '5';
  const result = Number((up ? cut + Math.pow(10, -n) : cut).toFixed(n));
  return x < 0 && result !== 0 ? -result : result;
}
