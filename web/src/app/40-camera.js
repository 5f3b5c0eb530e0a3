// The camera dialog: reading packs with the device's own camera in three
// modes (receiving an invoice, counting a store, filling a GTIN field), with
// the scanner library and the browser's barcode detector side by side on one
// video, a duplicate guard, and sound and vibration feedback.

var cameraScanMode = 'invoice';
let cameraFacingMode = 'environment';
let cameraTorchOn = false;
let cameraLastScanCode = '';
let cameraLastScanTime = 0;
let html5QrScannerInstance = null;
let isNativeScanning = false;
let nativeFrameRequest = null;
let isProcessingFrame = false;
var isCameraScanSuspended = false;
let cameraGtinTargetInput = null;
let cameraRestartTimer = null;

// The same text within this time is the same pack still in view.
const CAMERA_DUPLICATE_MS = 1200;
const CAMERA_FLASH_MS = 320;
const CAMERA_HIT_MS = 350;
const CAMERA_FPS = 30;
// Apple phones overheat when the detector runs on every frame.
const APPLE_DETECT_GAP_MS = 80;
const CAMERA_RESTART_MS = 200;
const DETECTOR_FORMATS = ['data_matrix', 'qr_code', 'ean_13', 'code_128', 'ean_8', 'upc_a', 'upc_e', 'code_39'];

function cameraLibraryFormats() {
  const F = window.Html5QrcodeSupportedFormats;
  if (!F) return undefined;
  return ['DATA_MATRIX', 'QR_CODE', 'EAN_13', 'EAN_8', 'CODE_128', 'CODE_39', 'UPC_A', 'UPC_E', 'CODABAR'].map((k) => F[k]).filter((v) => v !== undefined);
}

function isAppleMobileDevice() {
  const ua = navigator.userAgent || '';
  return /iPad|iPhone|iPod/.test(ua) || (/Macintosh/.test(ua) && (navigator.maxTouchPoints || 0) > 1);
}

function playAppScannerBeep(success = true) {
  if (success) playPageTone(1400, 'sine', 0.18, 0.001, 0.12);
  else playPageTone(320, 'square', 0.2, 0.001, 0.22);
  try {
    if (navigator.vibrate) navigator.vibrate(success ? 70 : [120, 60, 120]);
  } catch {
    // no vibration
  }
}

function showCameraModal() {
  const m = pageEl('modal-camera-scanner');
  if (m) m.classList.remove('hidden');
}

function hideCameraModal() {
  const m = pageEl('modal-camera-scanner');
  if (m) m.classList.add('hidden');
}

function openCameraModal(mode = 'invoice', targetInput) {
  pageAudioContext();
  cameraScanMode = mode === 'stocktake' || mode === 'gtin' ? mode : 'invoice';
  cameraGtinTargetInput = cameraScanMode === 'gtin' ? (typeof targetInput === 'string' ? pageEl(targetInput) : targetInput || pageEl('prod-primary-gtin')) : null;
  const badge = pageEl('camera-target-badge');
  if (badge) {
    const looks = {
      stocktake: ['📦 الجرد (' + (currentActiveStoreNo || 'ST-001') + ')', 'bg-amber-500 text-amber-950'],
      gtin: ['🏷️ كرت الصنف', 'bg-sky-200 text-sky-900'],
      invoice: ['🧾 الفاتورة', 'bg-indigo-600 text-white'],
    }[cameraScanMode];
    badge.textContent = looks[0];
    badge.className = 'text-xs font-black rounded-full px-2 py-1 ' + looks[1];
  }
  const last = pageEl('camera-modal-last-result');
  if (last) last.classList.add('hidden');
  showCameraModal();
  startCamera();
}

function cameraPermissionHelp(show) {
  const banner = pageEl('camera-permission-banner');
  if (banner) banner.classList.toggle('hidden', !show);
  return !!banner;
}

function initHtml5ScannerInstance() {
  const formats = cameraLibraryFormats();
  try {
    html5QrScannerInstance = new window.Html5Qrcode('camera-reader-viewport', {
      formatsToSupport: formats,
      useBarCodeDetectorIfSupported: true,
      experimentalFeatures: { useBarCodeDetectorIfSupported: true },
      verbose: false,
    });
  } catch {
    html5QrScannerInstance = new window.Html5Qrcode('camera-reader-viewport');
  }
  return html5QrScannerInstance;
}

const CAMERA_SCAN_CONFIG = { fps: CAMERA_FPS, disableFlip: false };

function startCamera() {
  if (!window.Html5Qrcode) {
    alert('مكتبة مسح الكاميرا غير متوفرة حالياً.');
    return;
  }
  cameraPermissionHelp(false);
  clearTimeout(cameraRestartTimer);
  if (html5QrScannerInstance) {
    stopCamera().then(() => {
      cameraRestartTimer = setTimeout(runCameraStart, CAMERA_RESTART_MS);
    });
  } else {
    runCameraStart();
  }
}

async function runCameraStart() {
  const scanner = initHtml5ScannerInstance();
  try {
    await scanner.start({ facingMode: cameraFacingMode }, CAMERA_SCAN_CONFIG, handleCameraDecodedText, () => {});
    cameraStarted();
    return;
  } catch {
    // the facing mode could not be honoured: try a camera by its id
  }
  try {
    const cams = await window.Html5Qrcode.getCameras();
    if (!cams || !cams.length) throw new Error('لا توجد كاميرا متوفرة');
    const back = cams.find((c) => /back|rear|environment/i.test(c.label || '')) || cams[0];
    try {
      await scanner.clear();
    } catch {
      // nothing drawn yet
    }
    const again = initHtml5ScannerInstance();
    await again.start(back.id, CAMERA_SCAN_CONFIG, handleCameraDecodedText, () => {});
    cameraStarted();
  } catch {
    html5QrScannerInstance = null;
    if (!cameraPermissionHelp(true)) alert('تعذر فتح الكاميرا: يُرجى التأكد من السماح بصلاحيات الكاميرا في المتصفح.');
  }
}

function cameraVideo() {
  return document.querySelector('#camera-reader-viewport video');
}

function cameraStarted() {
  cameraPermissionHelp(false);
  const video = cameraVideo();
  if (!video) return;
  video.setAttribute('playsinline', 'true');
  video.setAttribute('webkit-playsinline', 'true');
  video.muted = true;
  video.play().catch(() => {});
  applyContinuousFocusAndNativeLoop(video);
}

function requestContinuousFocus(video) {
  try {
    const track = video && video.srcObject && video.srcObject.getVideoTracks()[0];
    if (!track || !track.getCapabilities) return;
    const caps = track.getCapabilities();
    const wanted = {};
    if (caps.focusMode && caps.focusMode.includes('continuous')) wanted.focusMode = 'continuous';
    if (caps.exposureMode && caps.exposureMode.includes('continuous')) wanted.exposureMode = 'continuous';
    if (caps.whiteBalanceMode && caps.whiteBalanceMode.includes('continuous')) wanted.whiteBalanceMode = 'continuous';
    if (Object.keys(wanted).length) track.applyConstraints({ advanced: [wanted] }).catch(() => {});
  } catch {
    // the camera offers no such controls
  }
}

async function applyContinuousFocusAndNativeLoop(video) {
  requestContinuousFocus(video);
  if (!('BarcodeDetector' in window)) return;
  let detector;
  try {
    const supported = typeof window.BarcodeDetector.getSupportedFormats === 'function' ? await window.BarcodeDetector.getSupportedFormats() : DETECTOR_FORMATS;
    const formats = DETECTOR_FORMATS.filter((f) => supported.includes(f));
    if (!formats.length) return;
    detector = new window.BarcodeDetector({ formats });
  } catch {
    return;
  }
  isNativeScanning = true;
  const apple = isAppleMobileDevice();
  let lastDetect = 0;
  const nextFrame = (fn) => {
    if (video.requestVideoFrameCallback) nativeFrameRequest = { video: true, id: video.requestVideoFrameCallback(fn) };
    else nativeFrameRequest = { video: false, id: requestAnimationFrame(fn) };
  };
  const tick = () => {
    if (!isNativeScanning || video.paused || video.ended) return;
    const now = performance.now();
    if (!isCameraScanSuspended && !isProcessingFrame && video.readyState >= 2 && (!apple || now - lastDetect >= APPLE_DETECT_GAP_MS)) {
      isProcessingFrame = true;
      lastDetect = now;
      detector
        .detect(video)
        .then((codes) => {
          if (codes && codes.length && codes[0].rawValue) handleCameraDecodedText(codes[0].rawValue);
        })
        .catch(() => {})
        .finally(() => {
          isProcessingFrame = false;
        });
    }
    nextFrame(tick);
  };
  nextFrame(tick);
}

function stopNativeLoop() {
  isNativeScanning = false;
  const req = nativeFrameRequest;
  nativeFrameRequest = null;
  if (!req) return;
  try {
    const video = cameraVideo();
    if (req.video && video && video.cancelVideoFrameCallback) video.cancelVideoFrameCallback(req.id);
    else if (!req.video) cancelAnimationFrame(req.id);
  } catch {
    // the frame request is gone with its video
  }
}

async function stopCamera() {
  clearTimeout(cameraRestartTimer);
  stopNativeLoop();
  isCameraScanSuspended = false;
  const scanner = html5QrScannerInstance;
  html5QrScannerInstance = null;
  if (!scanner) return;
  try {
    if (scanner.isScanning) await scanner.stop();
  } catch {
    // a failed stop still clears the scanner
  }
  try {
    await scanner.clear();
  } catch {
    // nothing to clear
  }
}

function closeCameraModal() {
  stopCamera();
  hideCameraModal();
}

function flashCameraHit(text) {
  const flash = pageEl('camera-scan-flash-overlay');
  if (flash) {
    flash.classList.remove('hidden');
    setTimeout(() => flash.classList.add('hidden'), CAMERA_FLASH_MS);
  }
  const reticle = pageEl('orvel-reticle-modal');
  if (reticle) {
    reticle.classList.add('active-hit');
    setTimeout(() => reticle.classList.remove('active-hit'), CAMERA_HIT_MS);
  }
  showCameraLastReading(text);
}

function showCameraLastReading(text) {
  const box = pageEl('camera-modal-last-result');
  const t = pageEl('camera-modal-last-text');
  if (t) t.textContent = text;
  if (box) box.classList.remove('hidden');
}

async function handleCameraDecodedText(decodedText) {
  const text = String(decodedText === null || decodedText === undefined ? '' : decodedText).trim();
  if (isCameraScanSuspended || !text) return;
  const now = Date.now();
  if (text === cameraLastScanCode && now - cameraLastScanTime < CAMERA_DUPLICATE_MS) return;
  cameraLastScanCode = text;
  cameraLastScanTime = now;
  playAppScannerBeep(true);
  flashCameraHit(text);

  if (cameraScanMode === 'gtin') {
    const input = cameraGtinTargetInput;
    closeCameraModal();
    if (!input) return;
    const parsed = parseGs1Client(text);
    if (parsed.isGs1 && parsed.gtin) {
      showGs1Inspector(input, parsed);
      return;
    }
    try {
      const a = await postJson('/api/catalog/parse-gs1', { raw: text });
      if (a && a.success && a.is_gs1 && a.gtin) {
        showGs1Inspector(input, { isGs1: true, gtin: String(a.gtin), serial: String(a.serial || ''), batch: String(a.batch || ''), expiry: String(a.expiry || ''), prodDate: '', raw: text });
        return;
      }
    } catch {
      // the page's own reading below
    }
    input.value = extractCleanGtin(text) || text;
    return;
  }

  if (cameraScanMode === 'stocktake') {
    const storeNo = currentActiveStoreNo || 'ST-001';
    try {
      const a = await postJson('/api/stock/scan', { code: text, qr_text: text, store_no: storeNo, force_direct: false });
      if (a.success && a.requires_batch_entry) {
        isCameraScanSuspended = true;
        hideCameraModal();
        openBatchEntryCard(a, 'camera');
      } else if (a.success) {
        if (a.store_details && !inStoreSearchText()) renderCurrentStoreDetails(a.store_details, '');
        else loadCurrentStoreItems();
        scheduleLiveReload({ list: true });
        showCatalogToast('⚡ تم سحب العبوة للجرد (+1): ' + (a.product_name || text));
        showCameraLastReading((a.product_name || text) + ' | كمية: ' + (a.counted_qty !== undefined ? a.counted_qty : 1));
      } else {
        playAppScannerBeep(false);
        showCatalogToast(a.message || 'الصنف غير مسجل بالمخزون', true);
      }
    } catch (err) {
      playAppScannerBeep(false);
      showCatalogToast('خطأ أثناء المسح: ' + ((err && err.message) || err), true);
    }
    return;
  }

  callPageFunction('executeScan', text);
  const continuous = pageEl('chk-camera-continuous');
  if (continuous && !continuous.checked) closeCameraModal();
}

// Back to the camera after a batch card opened from it was committed on a
// phone or tablet: the same stream resumes, or a new one starts.
function resumeCameraAfterBatchCard() {
  cameraLastScanCode = '';
  cameraLastScanTime = 0;
  isCameraScanSuspended = false;
  showCameraModal();
  const video = cameraVideo();
  if (html5QrScannerInstance && video) {
    video.play().catch(() => {});
    if (!isNativeScanning) applyContinuousFocusAndNativeLoop(video);
  } else {
    openCameraModal('stocktake');
  }
}

async function decodeCameraPhoto(input) {
  const file = input.files && input.files[0];
  if (!file) return;
  try {
    if (!window.Html5Qrcode) throw new Error('no library');
    const scanner = html5QrScannerInstance || initHtml5ScannerInstance();
    const text = await scanner.scanFile(file, false);
    handleCameraDecodedText(text);
  } catch {
    alert('لم يتم العثور على باركود أو كود صالح في الصورة. التقط صورة أوضح ومقربة.');
  } finally {
    input.value = '';
  }
}

let cameraBound = false;
function initCameraScanner() {
  if (cameraBound) return;
  cameraBound = true;
  bindPageClick('btn-close-camera', closeCameraModal);
  bindPageClick('btn-camera-retry', startCamera);
  bindPageClick('btn-stk-open-camera', () => openCameraModal('stocktake'));
  bindPageClick('camera-viewport-touch-area', () => requestContinuousFocus(cameraVideo()));
  bindPageClick('btn-camera-modal-torch', async () => {
    if (!html5QrScannerInstance) return;
    try {
      await html5QrScannerInstance.applyVideoConstraints({ advanced: [{ torch: !cameraTorchOn }] });
      cameraTorchOn = !cameraTorchOn;
    } catch {
      alert('الكشاف غير مدعوم في هذه الكاميرا أو المتصفح.');
    }
  });
  bindPageClick('btn-camera-modal-flip', () => {
    cameraFacingMode = cameraFacingMode === 'environment' ? 'user' : 'environment';
    startCamera();
  });
  for (const id of ['modal-camera-file-input', 'modal-camera-fallback-file']) {
    const input = pageEl(id);
    if (input) input.addEventListener('change', () => decodeCameraPhoto(input));
  }
}
