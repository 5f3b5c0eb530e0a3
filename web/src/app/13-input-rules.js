// What a counter types on a batch row, turned into what the counting routes
// store: the quantity, a default batch number, and the expiry date.

// Arabic-Indic and extended Arabic-Indic digits as ASCII digits.
function toAsciiDigits(text) {
  return String(text === null || text === undefined ? '' : text)
    .replace(/[\u0660-\u0669]/g, (d) => String(d.charCodeAt(0) - 0x0660))
    .replace(/[\u06F0-\u06F9]/g, (d) => String(d.charCodeAt(0) - 0x06f0));
}

// The leading decimal number of a typed quantity; 0 when there is none.
function parseQtyInput(text) {
  const n = parseFloat(toAsciiDigits(text).trim());
  return Number.isFinite(n) ? n : 0;
}

// "B" + YYMM of today + "-" + the row's number from 01.
function generateDefaultBatchNumber(rowIndex = 0) {
  const now = new Date();
  const two = (n) => String(n).padStart(2, '0');
  return 'B' + two(now.getFullYear() % 100) + two(now.getMonth() + 1) + '-' + two((Number(rowIndex) || 0) + 1);
}

// A date followed by a time of day, as spreadsheet cells give it ("2028-02-28
// 00:00:00", "2028-02-28T00:00:00.000Z", "28/02/2028 12:00 PM", and the
// joined "2028-02-28-00:00:00" an earlier rule saved), is its date: the text
// before the time, trimmed. Any other text comes back unchanged. The host
// reads dates by the same rule.
const DATE_WITH_TIME = /^\s*(\d{4}[-/.]\d{1,2}[-/.]\d{1,2}|\d{1,2}[-/.]\d{1,2}[-/.](?:\d{4}|\d{2}))(?:[ \t]*[Tt][ \t]*|[ \t]+|-)\d{1,2}:\d{2}(?::\d{2}(?:[.,]\d+)?)?[ \t]*(?:[Zz]|[AaPp][Mm]|[+-]\d{2}(?::?\d{2})?)?\s*$/;
function dateWithoutTime(text) {
  const s = text === null || text === undefined ? '' : String(text);
  const m = DATE_WITH_TIME.exec(s);
  return m ? m[1] : s;
}

function isDayMonth(day, month) {
  return day >= 1 && day <= 31 && month >= 1 && month <= 12;
}

// An expiry as typed (a date with a time being its date), as YYYY-MM-DD or YYYY-MM when a rule reads it; the
// cleaned text when none does; empty for nothing, and for eight digits that
// are no date at all (a typo such as 20281301).
function normalizeExpiryDate(text) {
  if (text === null || text === undefined || text === '') return '';
  const s = dateWithoutTime(toAsciiDigits(text))
    .trim()
    .replace(/[\s./\\-]+/g, '-')
    .replace(/^-+|-+$/g, '');
  if (!s || s === '-') return '';
  const two = (n) => String(n).padStart(2, '0');
  const ymd = (y, m, d) => y + '-' + two(m) + '-' + two(d);
  let m;
  if (/^\d{4}-\d{2}-\d{2}$/.test(s) || /^\d{4}-\d{2}$/.test(s)) return s;
  if ((m = /^(\d{1,2})-(\d{1,2})-(\d{4}|\d{2})$/.exec(s))) {
    let day = Number(m[1]);
    let month = Number(m[2]);
    if (month > 12 && day <= 12) [day, month] = [month, day];
    const year = m[3].length === 2 ? 2000 + Number(m[3]) : Number(m[3]);
    return ymd(year, month, day);
  }
  if (/^\d{8}$/.test(s)) {
    if (s.startsWith('20') && Number(s.slice(4, 6)) <= 12 && Number(s.slice(6, 8)) <= 31) return ymd(s.slice(0, 4), s.slice(4, 6), s.slice(6, 8));
    if (!isDayMonth(Number(s.slice(0, 2)), Number(s.slice(2, 4)))) return '';
    return ymd(s.slice(4, 8), s.slice(2, 4), s.slice(0, 2));
  }
  if (/^\d{7}$/.test(s) && Number(s.slice(1, 3)) <= 12) return ymd(s.slice(3, 7), s.slice(1, 3), s.slice(0, 1));
  if ((m = /^(\d{1,2})-(\d{4})$/.exec(s))) return m[2] + '-' + two(m[1]);
  if ((m = /^(\d{1,2})-(\d{2})$/.exec(s))) return 2000 + Number(m[2]) + '-' + two(m[1]);
  if (/^\d{6}$/.test(s)) {
    if (s.startsWith('20') && Number(s.slice(4, 6)) <= 12) return s.slice(0, 4) + '-' + s.slice(4, 6);
    if (/(2026|2027|2028|2029|2030)$/.test(s)) return s.slice(2, 6) + '-' + s.slice(0, 2);
    if (Number(s.slice(0, 2)) <= 31 && Number(s.slice(2, 4)) <= 12) return ymd(2000 + Number(s.slice(4, 6)), s.slice(2, 4), s.slice(0, 2));
  }
  if (/^\d{4}$/.test(s)) {
    const a = Number(s.slice(0, 2));
    const b = Number(s.slice(2, 4));
    if (a >= 1 && a <= 12 && b >= 24 && b <= 40) return 2000 + b + '-' + two(a);
    if (a >= 24 && a <= 40 && b >= 1 && b <= 12) return 2000 + a + '-' + two(b);
  }
  return s;
}
