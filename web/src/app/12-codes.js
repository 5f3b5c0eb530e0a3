// The page's own reading of scanned text: keyboard-layout artefacts of a
// scanner typing under the Arabic layout turned back into Latin, a clean
// 14-digit GTIN, a GS1 code split into its fields, the review card that shows
// the fields before only the GTIN is kept, and the automatic reading of GTIN
// inputs.

const GS1_GS = '\x1d';

// The Latin character of the same key, for what a scanner types under the
// Arabic layout (the four lam-alef pairs are replaced first, as sequences).
const ARABIC_KEYBOARD_PAIRS = [
  ['لإ', 'T'],
  ['لأ', 'G'],
  ['لآ', 'B'],
  ['لا', 'b'],
];
const ARABIC_KEYBOARD_MAP = {
  // shifted rows
  'َ': 'Q', 'ً': 'W', 'ُ': 'E', 'ٌ': 'R', 'إ': 'Y', '‘': 'U', '÷': 'I', '×': 'O', '؛': 'P',
  'ِ': 'A', 'ٍ': 'S', ']': 'D', '[': 'F', 'أ': 'H', 'ـ': 'J', '،': 'K', '/': 'L',
  '~': 'Z', 'ْ': 'X', '}': 'C', '{': 'V', 'آ': 'N', '’': 'M', '؟': '?',
  // unshifted rows
  'ض': 'q', 'ص': 'w', 'ث': 'e', 'ق': 'r', 'ف': 't', 'غ': 'y', 'ع': 'u', 'ه': 'i', 'خ': 'o', 'ح': 'p', 'ج': '[', 'د': ']',
  'ش': 'a', 'س': 's', 'ي': 'd', 'ب': 'f', 'ل': 'g', 'ا': 'h', 'ت': 'j', 'ن': 'k', 'م': 'l', 'ك': ';', 'ط': "'",
  'ئ': 'z', 'ء': 'x', 'ؤ': 'c', 'ر': 'v', 'ى': 'n', 'ة': 'm', 'و': ',', 'ز': '.', 'ظ': '/', 'ذ': '`',
};
for (let i = 0; i < 10; i++) {
  ARABIC_KEYBOARD_MAP[String.fromCharCode(0x0660 + i)] = String(i);
  ARABIC_KEYBOARD_MAP[String.fromCharCode(0x06f0 + i)] = String(i);
}

const ARABIC_LAYOUT_RE = /[\u0600-\u06FF\u0750-\u077F\uFB50-\uFC3F\uFE70-\uFEFC]/;

function looksTypedUnderArabicLayout(s) {
  if (ARABIC_LAYOUT_RE.test(s)) return true;
  const gs1Start = s.startsWith('01') || s.includes('(01)') || /^\d{14}/.test(s);
  if (gs1Start && /[}\][{~/]/.test(s)) return true;
  return /[}\][{~]/.test(s);
}

function decodeArabicKeyboard(text) {
  if (text === null || text === undefined || text === '') return '';
  let s = String(text);
  if (!looksTypedUnderArabicLayout(s)) return s;
  for (const [pair, latin] of ARABIC_KEYBOARD_PAIRS) s = s.split(pair).join(latin);
  let out = '';
  for (const ch of s) out += Object.prototype.hasOwnProperty.call(ARABIC_KEYBOARD_MAP, ch) ? ARABIC_KEYBOARD_MAP[ch] : ch;
  return out;
}

// An input whose text passes the keyboard fix while it is typed, read the way
// a fix of the whole text at Enter reads it: the keys typed since the input
// was last empty (or last edited anywhere but at its end) are fixed as one
// text, so a lam-alef pair that arrives as two input events ("ل", then "آ")
// is the one key B and not "gN", and a character already fixed is never fixed
// again. `finish` shapes the shown text (upper case for batches).
const keyboardFixState = new WeakMap();

function keyboardFixOnInput(input, e, finish = (s) => s) {
  const v = input.value;
  const prev = keyboardFixState.get(input) || { fixed: '', typed: '', shown: '' };
  const data = e && typeof e.data === 'string' ? e.data : '';
  const atEnd = input.selectionStart === null || input.selectionStart === v.length;
  let st;
  if (data && atEnd && v.endsWith(data)) {
    // Keys added at the end: after what this input showed, or after text the
    // page put there, which counts as fixed.
    const before = v.slice(0, v.length - data.length);
    st = before === prev.shown ? { fixed: prev.fixed, typed: prev.typed + data } : { fixed: before, typed: data };
  } else {
    // An edit anywhere else: the whole text is fixed once more.
    st = { fixed: '', typed: v };
  }
  st.shown = finish(st.fixed + decodeArabicKeyboard(st.typed));
  keyboardFixState.set(input, st);
  if (st.shown === v) return;
  const at = input.selectionStart;
  input.value = st.shown;
  try {
    const caret = atEnd ? st.shown.length : at;
    input.setSelectionRange(caret, caret);
  } catch {
    // inputs without a caret
  }
}

function upperCaseBatch(s) {
  return s.toUpperCase();
}

function bindKeyboardFixedInput(input, finish) {
  if (!input || input.dataset.keyboardFix === '1') return;
  input.dataset.keyboardFix = '1';
  input.addEventListener('input', (e) => keyboardFixOnInput(input, e, finish));
}

// The text every reader starts from: keyboard fix, ASCII digits, no
// symbology prefix, and every group-separator marker as the GS character.
function cleanScannedText(text) {
  let s = decodeArabicKeyboard(String(text === null || text === undefined ? '' : text).trim());
  s = toAsciiDigits(s);
  s = s.replace(/^\][dqcQDC]\d/, '');
  return s.replace(/<\s*gs\s*>|\[\s*gs\s*\]|\{\s*gs\s*\}|\^\]/gi, GS1_GS);
}

// 8, 12 and 13 digits padded to 14; other lengths as read.
function padGtin(digits) {
  return [8, 12, 13].includes(digits.length) && /^\d+$/.test(digits) ? digits.padStart(14, '0') : digits;
}

function gtinOfCleanText(s) {
  let m;
  if ((m = /\(01\)\s*(\d{8,14})/.exec(s))) return padGtin(m[1]);
  if ((m = /\/01\/(\d{8,14})/.exec(s))) return padGtin(m[1]);
  if ((m = /(?:^|\D)01(\d{14})/.exec(s))) return m[1];
  if ((m = /(?:gtin|01)[\s:=]+(\d{8,14})/i.exec(s))) return padGtin(m[1]);
  const digits = s.replace(/\D/g, '');
  if (digits.length === 14) return digits;
  if ([8, 12, 13].includes(digits.length)) return digits.padStart(14, '0');
  if (digits.length > 14 && digits.startsWith('01')) return digits.slice(2, 16);
  if (digits.length >= 1 && digits.length <= 14) return digits.padStart(14, '0');
  return s;
}

function extractCleanGtin(text) {
  if (text === null || text === undefined || text === '') return '';
  return gtinOfCleanText(cleanScannedText(text));
}

// The separator-less element strings, in the order they are tried: after
// "01" + 14 digits, each AI is a date (17, 11: six digits) or a text (10, 21),
// short (1 to 20, as few as possible) before another AI or open when last.
const GS1_RUN_PATTERNS = [
  ['10s', '11', '17', '21o'], ['10s', '17', '11', '21o'], ['11', '17', '10s', '21o'], ['17', '11', '10s', '21o'],
  ['21s', '11', '17', '10o'], ['21s', '17', '11', '10o'], ['21s', '10s', '11', '17'], ['21s', '10s', '17', '11'],
  ['17', '11', '21s', '10o'], ['11', '17', '21s', '10o'], ['10s', '11', '17'], ['10s', '17', '11'],
  ['11', '17', '10o'], ['17', '11', '10o'], ['10s', '11', '21o'], ['11', '10s', '21o'],
  ['21s', '11', '10o'], ['10s', '11'], ['11', '10o'], ['21s', '17', '10o'],
  ['17', '10s', '21o'], ['17', '21s', '10o'], ['10s', '17', '21o'], ['21s', '10s', '17'],
  ['17', '10o'], ['10s', '17'],
].map((order) => {
  const fields = ['gtin'];
  let src = '^01(\\d{14})';
  for (const part of order) {
    const ai = part.slice(0, 2);
    if (ai === '17' || ai === '11') {
      src += ai + '(\\d{6})';
      fields.push(ai === '17' ? 'expiry' : 'prodDate');
    } else {
      src += ai + (part.endsWith('s') ? '([A-Za-z0-9_.\\-]{1,20}?)' : '([A-Za-z0-9_.\\-]+)');
      fields.push(ai === '10' ? 'batch' : 'serial');
    }
  }
  return { re: new RegExp(src + '$'), fields };
});

const GS1_AI_FIELDS = { '01': 'gtin', 10: 'batch', 21: 'serial', 17: 'expiry', 11: 'prodDate' };

// YYMMDD as YYYY-MM-DD (day 00: the month's last day); other texts as read.
function gs1DateText(value) {
  const m = /^(\d{2})(\d{2})(\d{2})$/.exec(value || '');
  if (!m) return value || '';
  const yy = Number(m[1]);
  const year = yy < 70 ? 2000 + yy : 1900 + yy;
  const month = Number(m[2]);
  let day = Number(m[3]);
  if (day === 0) day = new Date(Date.UTC(year, month, 0)).getUTCDate();
  return year + '-' + m[2] + '-' + String(day).padStart(2, '0');
}

function parseGs1Client(text) {
  if (text === null || text === undefined || String(text).trim() === '') {
    return { isGs1: false, gtin: '', serial: '', batch: '', expiry: '', raw: '' };
  }
  const s = cleanScannedText(text);
  const f = { gtin: '', serial: '', batch: '', expiry: '', prodDate: '' };
  let isGs1 = false;
  const take = (field, value) => {
    f[field] = value;
    isGs1 = true;
  };

  // Bracketed AIs: (01)…(10)…
  if (s.includes('(') && s.includes(')')) {
    for (const m of s.matchAll(/\((\d{2,4})\)([^()]*)/g)) {
      const field = GS1_AI_FIELDS[m[1]];
      if (field) take(field, m[2].trim());
    }
  }
  // Web link: …/01/<gtin>/10/<batch>?17=…
  if (!isGs1 && (/^https?:\/\//i.test(s) || s.includes('/01/'))) {
    const segments = s.split('/');
    for (let i = 0; i + 1 < segments.length; i++) {
      const field = GS1_AI_FIELDS[segments[i].trim()];
      if (field) take(field, segments[i + 1].split('?')[0]);
    }
    const q = s.indexOf('?');
    if (q >= 0) {
      const params = new URLSearchParams(s.slice(q + 1));
      for (const ai of ['17', '10', '21', '11']) {
        const v = params.get(ai);
        if (v) take(GS1_AI_FIELDS[ai], v);
      }
    }
  }
  // Separator-less element strings.
  if (!isGs1) {
    for (const { re, fields } of GS1_RUN_PATTERNS) {
      const m = re.exec(s);
      if (!m) continue;
      fields.forEach((field, i) => take(field, m[i + 1] || ''));
      break;
    }
  }
  // Group-separator walk.
  if (!isGs1 && (s.includes(GS1_GS) || s.startsWith('01'))) {
    for (const seg of s.split(GS1_GS)) {
      let i = 0;
      while (i < seg.length) {
        const ai = seg.slice(i, i + 2);
        if (ai === '01' && /^\d{14}/.test(seg.slice(i + 2))) {
          take('gtin', seg.slice(i + 2, i + 16));
          i += 16;
        } else if ((ai === '17' || ai === '11') && /^\d{6}/.test(seg.slice(i + 2))) {
          take(ai === '17' ? 'expiry' : 'prodDate', seg.slice(i + 2, i + 8));
          i += 8;
        } else if (ai === '10' || ai === '21') {
          take(ai === '10' ? 'batch' : 'serial', seg.slice(i + 2));
          break;
        } else {
          i += 1;
        }
      }
    }
  }
  if (!f.gtin) f.gtin = gtinOfCleanText(s);
  f.gtin = padGtin(f.gtin);
  f.expiry = gs1DateText(f.expiry);
  f.prodDate = gs1DateText(f.prodDate);
  if (f.serial || f.batch || f.expiry || f.prodDate) isGs1 = true;
  if (f.gtin && (s.includes('(') || s.includes(GS1_GS) || (s.startsWith('01') && s.length > 14))) isGs1 = true;
  return { isGs1, gtin: f.gtin, serial: f.serial, batch: f.batch.toUpperCase(), expiry: f.expiry, prodDate: f.prodDate, raw: s };
}

function formatExpiryDisplay(date) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date || '');
  return m ? m[3] + '-' + m[2] + '-' + m[1] : date || '';
}

// ---------------------------------------------------------------- review card

let activeGtinTargetInput = null;
let currentInspectedGs1Data = null;

function showGs1Inspector(input, parsed) {
  const card = document.getElementById('gs1-inspector-card');
  if (!card || !input) return;
  activeGtinTargetInput = input;
  currentInspectedGs1Data = parsed;
  const put = (id, v) => {
    const e = document.getElementById(id);
    if (e) e.value = v ? String(v) : '-';
  };
  put('inspect-gtin', parsed.gtin);
  put('inspect-serial', parsed.serial);
  put('inspect-batch', parsed.batch);
  put('inspect-expiry', parsed.expiry);
  put('inspect-prod-date', parsed.prodDate);
  const prodBox = document.getElementById('inspect-prod-date-box');
  if (prodBox) prodBox.classList.toggle('hidden', !parsed.prodDate);
  input.value = parsed.gtin || '';
  card.classList.remove('hidden');
  card.scrollIntoView({ behavior: 'smooth', block: 'nearest' });
  const ok = document.getElementById('btn-confirm-gs1-gtin');
  if (ok) ok.focus();
}

function confirmGs1GtinOnly() {
  const input = activeGtinTargetInput;
  const data = currentInspectedGs1Data;
  const card = document.getElementById('gs1-inspector-card');
  if (card) card.classList.add('hidden');
  activeGtinTargetInput = null;
  currentInspectedGs1Data = null;
  if (!input) return;
  input.value = (data && data.gtin) || extractCleanGtin(input.value) || '';
  input.classList.add('bg-emerald-50', 'border-emerald-500');
  setTimeout(() => input.classList.remove('bg-emerald-50', 'border-emerald-500'), 1200);
  input.focus();
}

function cancelGs1Inspector() {
  const card = document.getElementById('gs1-inspector-card');
  if (card) card.classList.add('hidden');
  activeGtinTargetInput = null;
  currentInspectedGs1Data = null;
}

function initGs1Inspector() {
  const ok = document.getElementById('btn-confirm-gs1-gtin');
  if (ok && !ok.dataset.bound) {
    ok.dataset.bound = '1';
    ok.addEventListener('click', confirmGs1GtinOnly);
  }
  const cancel = document.getElementById('btn-cancel-gs1-inspect');
  if (cancel && !cancel.dataset.bound) {
    cancel.dataset.bound = '1';
    cancel.addEventListener('click', cancelGs1Inspector);
  }
}

// ---------------------------------------------------------------- GTIN inputs

const GTIN_TYPING_PAUSE_MS = 250;
const GTIN_PASTE_DELAY_MS = 50;

// The GS1 reading of a GTIN input's value, asking the host's parser when the
// text looks like a GS1 code the page could not read.
async function readGtinInputValue(value) {
  let result = parseGs1Client(value);
  const gs1Like = value.length > 14 || value.includes('(') || value.includes(GS1_GS) || value.startsWith('01') || value.includes('/01/');
  if ((!result.isGs1 || !result.gtin) && gs1Like) {
    try {
      const a = await postJson('/api/catalog/parse-gs1', { raw: value });
      if (a && a.success && a.is_gs1 && a.gtin) {
        result = { isGs1: true, gtin: String(a.gtin), serial: String(a.serial || ''), batch: String(a.batch || ''), expiry: String(a.expiry || ''), prodDate: '', raw: value };
      }
    } catch {
      // the page's own reading stands
    }
  }
  return result;
}

function setupGtinInputFilter(target) {
  const input = typeof target === 'string' ? document.getElementById(target) : target;
  if (!input || input.dataset.gtinFilter === '1') return;
  input.dataset.gtinFilter = '1';
  let timer = null;
  const handle = async () => {
    clearTimeout(timer);
    const value = input.value.trim();
    if (!value) return;
    const result = await readGtinInputValue(value);
    if (input.value.trim() !== value) return;
    if (result.isGs1 && result.gtin && (result.serial || result.batch || result.expiry || value.length > 14)) {
      showGs1Inspector(input, result);
    } else if (result.gtin !== value && value.length >= 14) {
      input.value = result.gtin;
    }
  };
  input.addEventListener('input', (e) => {
    clearTimeout(timer);
    if (e.inputType === 'insertFromPaste') return;
    timer = setTimeout(handle, GTIN_TYPING_PAUSE_MS);
  });
  input.addEventListener('paste', () => {
    clearTimeout(timer);
    timer = setTimeout(handle, GTIN_PASTE_DELAY_MS);
  });
  input.addEventListener('change', handle);
  input.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    const card = document.getElementById('gs1-inspector-card');
    if (activeGtinTargetInput === input && card && !card.classList.contains('hidden')) confirmGs1GtinOnly();
    else handle();
  });
}
