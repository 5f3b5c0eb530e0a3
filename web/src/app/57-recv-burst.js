// Scanner reads that land outside the code fields. A keyboard-wedge scanner
// types a pack's whole code as a burst of keys a few milliseconds apart,
// ending in Enter, into whatever has the focus; after an unknown product the
// focus is in the quick-add English name. On the receiving screen such a
// burst, or a GS1-looking text, in any field that is not a code field is a
// scan: it is taken back out of the field and sent as one, and never becomes
// a name, a price or a card.

// The fields where a code belongs; everything else on the screen is guarded.
const RECV_CODE_FIELDS = new Set(['scan-datamatrix-input', 'field-gtin', 'field-batch', 'field-expiry']);
// A scanner's keys come closer together, on average, than any typist's.
const RECV_BURST_MEAN_GAP_MS = 35;
// A pause this long starts a new run of keys (a scanner never pauses so long
// inside one code; a machine under load may delay single keys less).
const RECV_BURST_PAUSE_MS = 300;
// The shortest code a burst can carry (an EAN-8).
const RECV_BURST_MIN_KEYS = 8;
// Quiet after a burst without Enter, before a GS1-looking burst is taken.
const RECV_BURST_SETTLE_MS = 300;

let recvBurst = null;
// The field and time of the last run taken as a scan: the scanner's Enter
// that follows it late belongs to it, not to the field.
let recvBurstTaken = null;

function recvLooksGs1(text) {
  const s = cleanScannedText(text);
  return s.includes(GS1_GS) || s.includes('(01)') || /^01\d{14}/.test(s) || /\/01\/\d{8,14}/.test(s);
}

function recvGuardedField(el) {
  if (!el || !(el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement)) return false;
  if (RECV_CODE_FIELDS.has(el.id)) return false;
  const tab = recvEl('tab-scanner');
  return !!tab && tab.contains(el) && !['checkbox', 'radio', 'file', 'button'].includes(el.type);
}

// Takes the scan out of the field (the field gets back what it held before)
// and sends it.
function recvBurstToScan(el, before, text) {
  recvBurst = null;
  recvBurstTaken = { el, at: performance.now() };
  el.value = before;
  el.dispatchEvent(new Event('input', { bubbles: true }));
  executeScan(text);
}

// A GS1-looking run of keys that ended without Enter.
function recvBurstSettled() {
  const b = recvBurst;
  if (!b || b.text.length < RECV_BURST_MIN_KEYS || !recvLooksGs1(b.text)) return;
  if (!b.el.value.endsWith(b.text)) return;
  recvBurstToScan(b.el, b.before, b.text);
}

function recvOnBurstKey(e) {
  const el = e.target;
  if (!recvGuardedField(el)) {
    recvBurst = null;
    return;
  }
  if (e.key === 'Enter') {
    const b = recvBurst && recvBurst.el === el && e.timeStamp - recvBurst.last <= RECV_BURST_PAUSE_MS ? recvBurst : null;
    let scan = null;
    if (b && b.text.length >= RECV_BURST_MIN_KEYS) {
      const meanGap = (b.last - b.first) / (b.text.length - 1);
      if (meanGap <= RECV_BURST_MEAN_GAP_MS || recvLooksGs1(b.text)) scan = [b.before, b.text];
    }
    if (!scan && recvLooksGs1(el.value)) scan = ['', el.value.trim()];
    const late = recvBurstTaken && recvBurstTaken.el === el && performance.now() - recvBurstTaken.at <= RECV_BURST_PAUSE_MS;
    recvBurstTaken = null;
    if (!scan && late) {
      e.preventDefault();
      e.stopImmediatePropagation();
      return;
    }
    if (!scan) return;
    // Before the field's own Enter (which would save the quick-add card).
    e.preventDefault();
    e.stopImmediatePropagation();
    clearTimeout(b && b.timer);
    recvBurstToScan(el, scan[0], scan[1]);
    return;
  }
  if (e.key.length !== 1 || e.ctrlKey || e.metaKey || e.altKey) {
    recvBurst = null;
    return;
  }
  if (!recvBurst || recvBurst.el !== el || e.timeStamp - recvBurst.last > RECV_BURST_PAUSE_MS) {
    if (recvBurst) clearTimeout(recvBurst.timer);
    recvBurst = { el, before: el.value, text: '', first: e.timeStamp, last: 0, timer: 0 };
  }
  recvBurst.text += e.key;
  recvBurst.last = e.timeStamp;
  clearTimeout(recvBurst.timer);
  recvBurst.timer = setTimeout(recvBurstSettled, RECV_BURST_SETTLE_MS);
}

function recvOnGuardedPaste(e) {
  const el = e.target;
  if (!recvGuardedField(el)) return;
  const text = (e.clipboardData && e.clipboardData.getData('text')) || '';
  if (!recvLooksGs1(text)) return;
  e.preventDefault();
  executeScan(text.trim());
}

function recvGuardScannerBursts() {
  const tab = recvEl('tab-scanner');
  if (!tab || tab.dataset.recvBurstGuard === '1') return;
  tab.dataset.recvBurstGuard = '1';
  // Capturing, so the guard decides before the field's own key handlers.
  tab.addEventListener('keydown', recvOnBurstKey, true);
  tab.addEventListener('paste', recvOnGuardedPaste, true);
}
