// The switch of the rendered page text from Arabic to English and back: a
// phrase table for whole texts, a few rewrite rules for texts with numbers in
// them, and one mutation observer that translates what scripts draw later
// while English is on. Other parts add their own rows to KESTOV_I18N_MAP
// with Object.assign(KESTOV_I18N_MAP, { ... }).

var currentAppLang = (() => {
  try {
    return localStorage.getItem('kestov_app_lang') === 'en' ? 'en' : 'ar';
  } catch {
    return 'ar';
  }
})();
let isApplyingI18n = false;
let i18nObserver = null;

const KESTOV_ARABIC_RE = /[\u0600-\u06FF]/;

// Arabic phrase (white space collapsed, trimmed) to its English rendering.
const KESTOV_I18N_MAP = {
  // header and tabs
  'نظام إدارة بطاقات الأصناف والمسح بكود QR': 'KESTOV Pro - QR Scanner & Item Cards System',
  'نظام إدارة الأصناف والمسح بكود QR': 'Item Management & QR Scanning System',
  'المسح والفاتورة': 'Scan & Invoice',
  'بطاقات الأصناف': 'Item Cards',
  'استيراد Excel اليدوي': 'Manual Excel Import',
  'سجل الفواتير والإرجاعات': 'Invoices & Returns Log',
  'الجرد الفعلي والمطابقة': 'Physical Count & Matching',
  'ملء الشاشة': 'Full Screen',
  'تصغير الشاشة': 'Exit Full Screen',
  'تبديل وضع ملء الشاشة (F11)': 'Toggle full screen (F11)',
  'الخروج من وضع ملء الشاشة (Esc)': 'Exit full screen (Esc)',
  'مزامنة محلية لحظية ⚡': 'Instant Local Sync ⚡',
  'متزامن عبر الشبكة المحلية': 'Synced over the local network',
  'جاري الاتصال بالجهاز الرئيسي…': 'Connecting to the main device…',
  'مسح': 'Scan',
  'الأصناف:': 'Items:',
  'الباركود و GTIN:': 'Barcodes & GTIN:',
  'الفاتورة': 'Invoice',
  'الجرد': 'Stocktake',
  'الأصناف': 'Items',
  'السجل': 'Log',
  'ماسح الجرد': 'Count Scanner',
  // connection banner and toasts
  'تم استعادة الاتصال بالسيرفر وقاعدة البيانات بنجاح': 'Connection to the server and database restored',
  'جاري تجديد الاتصال بالسيرفر المحلي... بياناتك محفوظة بأمان ولن تُمسح': 'Reconnecting to the local server... your data is safe and will not be erased',
  'قاعدة البيانات غير متاحة حالياً: بياناتك محفوظة ولم تُمسح.': 'The database is unavailable right now: your data is kept and was not erased.',
  // amounts and counts
  '0.00 ر.س': '0.00 SAR',
  '0 استور': '0 Stores',
  'ر.س': 'SAR',
  // search modes
  'معمم': 'Contains',
  'بداية': 'Starts',
  'بحث بالبداية': 'Starts-With Search',
  'بحث معمم': 'Contains Search',
  'بحث بالبداية (يبدأ بـ)': 'Starts-with search',
  'بحث معمم (يحتوي على)': 'Contains search',
  'بحث بالبداية داخل الاستور (يبدأ بـ)': 'Starts-with search inside the store',
  'بحث معمم داخل الاستور (يحتوي على)': 'Contains search inside the store',
  // stores panel
  'إدارة الاستورات والفروع': 'Stores & Branches',
  'STORE NAME / اسم الاستور:': 'STORE NAME:',
  'اكتب اسم الاستور هنا...': 'Type the store name here...',
  'عمليات الاستور المحدد:': 'Selected store actions:',
  'الاستور النشط:': 'Active Store:',
  '📌 المخزون عام لكل الاستورات: أي صنف يتمسح في أي ستور بيتطابق مع رصيده. رفع المخزون مش بيغيّر كروت الأصناف، والكميات المجرودة مبتتمسحش.':
    '📌 The stock is shared by all stores: an item scanned in any store is matched with its balance. Uploading stock does not change the item cards, and counted quantities are never erased.',
  'المخزون العام (رفع ملف)': 'General Stock (Upload File)',
  'حذف رصيد المخزون': 'Clear Stock Balance',
  'تصفير الدفتري': 'Reset book stock',
  'حذف وتصفير رصيد المخزون السابق بالكامل للتمكن من رفع ملف مخزون جديد': 'Clear the whole previous stock balance to upload a new stock file',
  '(فارغ / بدون)': '(Empty / None)',
  'سحب Excel للاستور المختار': 'Export Excel of the Selected Store',
  'طباعة الاستور': 'Print Store',
  'طباعة للمراجعة': 'Print for Review',
  'بترتيب الجرد': 'In count order',
  'تقرير غير المجرود (Estimated Not Found)': 'Uncounted Report (Estimated Not Found)',
  'اعتماد وترحيل الاستور النشط': 'Approve & Settle the Active Store',
  'ترحيل فردي': 'Single settle',
  'ITEMS / الأصناف': 'ITEMS',
  'QTY / العبوات': 'QTY',
  'تكلفة المخزون': 'Stock Cost',
  'بيع المخزون': 'Stock Sale',
  'تكلفة الاستور': 'Store Cost',
  'بيع الاستور': 'Store Sale',
  'فرق التكلفة': 'Cost Difference',
  'استورات الجرد والترحيل (Counted)': 'Counted & Settling Stores',
  'دليل الاستورات المنشأة (Created)': 'Created Stores Directory',
  'حدد استورات معينة للترحيل من المربعات، أو اضغط زر الاعتماد الشامل:': 'Tick stores to settle, or press the settle-all button:',
  'ترحيل واعتماد الجرد لجميع الاستورات': 'Settle & Approve the Count of All Stores',
  'استورات محددة للترحيل النهائي': 'stores selected for final settling',
  '(سيتم مسح الاستوك القديم واعتماد الفعلي الجديد)': '(the old stock is replaced by the new count)',
  'ترحيل واعتماد الاستورات المحددة': 'Settle & Approve Selected Stores',
  'إلغاء التحديد ✕': 'Clear Selection ✕',
  'الكمية': 'Quantity',
  'إجراءات': 'Actions',
  'إجراءات الاستور': 'Store Actions',
  'لا توجد استورات مجرودة حتى الآن. اضغط "📥 بدء الجرد" على أي استور لبدء مسحه!': 'No counted stores yet. Press "📥 Start Count" on any store to start scanning it!',
  'جاري تحميل الاستورات...': 'Loading stores...',
  'لا توجد استورات مطابقة. اضغط NEW STORE لإنشاء استور جديد.': 'No matching stores. Press NEW STORE to create a new store.',
  'لا توجد استورات جارية حتى الآن.': 'No stores being counted yet.',
  'جديد': 'New',
  'قيد الجرد': 'Counting',
  'مكتمل ومرحل': 'Completed & Settled',
  'المسؤول': 'Admin',
  'بدء الجرد': 'Start Count',
  'جاري الجرد': 'Counting Now',
  'متابعة': 'Continue',
  'حذف هذا الاستور بالكامل': 'Delete this whole store',
  'حذف هذا الاستور': 'Delete this store',
  'سحب Excel': 'Export Excel',
  'طباعة': 'Print',
  'الاستور الرئيسي': 'Main Store',
  // counting area
  'سحب وجرد أصناف الاستور:': 'Counting the store items:',
  'المخزون:': 'Stock:',
  'الجرد:': 'Count:',
  'الفرق:': 'Difference:',
  'أصناف الاستور المسحوبة:': 'Counted store items:',
  '• بحث مستقل داخل جرد الاستور المحدد فقط': '• Search inside the selected store count only',
  'بحث داخل الاستور المحدد فقط (اسم / كود / باركود / GTIN / QR / دفعة)...': 'Search inside the selected store only (name / code / barcode / GTIN / QR / batch)...',
  'أصناف محددة في الجرد': 'items selected in the count',
  'حذف الأصناف المحددة': 'Delete Selected Items',
  'م': '#',
  'كود الصنف': 'Item Code',
  'اسم الصنف (Name)': 'Item Name',
  'اسم الصنف': 'Item Name',
  'الباركود / GTIN': 'Barcode / GTIN',
  'الباركود / GTIN:': 'Barcode / GTIN:',
  'الباركود': 'Barcode',
  'التشغيلة (Batch)': 'Batch',
  'الصلاحية (Exp)': 'Expiry',
  'رصيد المخزون': 'Stock Qty',
  'الرصيد الفعلي (الجرد)': 'Counted Qty',
  'الرصيد الفعلي (الجرد) ⭐': 'Counted Qty ⭐',
  'الفرق': 'Difference',
  'التكلفة': 'Cost',
  'سعر البيع': 'Sale Price',
  'سعر التكلفة': 'Cost Price',
  'إجمالي التكلفة': 'Total Cost',
  'إجمالي البيع': 'Total Sale',
  'حالة الباتش': 'Batch Status',
  'ترحيل (Enter ↵)': 'Post (Enter ↵)',
  'لا توجد أصناف مجرودة في هذا الاستور حتى الآن. ابدأ المسح بالاسكانر مباشرة!': 'No counted items in this store yet. Start scanning right away!',
  '⚠️ باتش جديد': '⚠️ New Batch',
  'مطابق ✅': 'Matched ✅',
  'مطابق': 'Matched',
  'عجز': 'Shortage',
  'زيادة': 'Surplus',
  'تعديل': 'Edit',
  'حذف': 'Delete',
  // scan box and search list
  'بحث المخزون قبل الجرد (كل مخازن النظام) أو مسح الباركود / QR / GTIN / الكود / الدفعة...': 'Search the stock before counting (all stores) or scan a barcode / QR / GTIN / code / batch...',
  'فلترة على المخزون': 'Stock Filter',
  'فلترة البحث بالاسم على الأصناف ذات الرصيد الفعلي المسجل بالنظام قبل الجرد (البحث بالكود أو الباركود أو QR يظل مباشراً بدون فلترة)':
    'Limit name searches to items with a recorded stock balance (code, barcode and QR searches stay direct)',
  'كاميرا': 'Camera',
  'اسكان بالجوال': 'Scan by Phone',
  'جاهز لمسح الباركود والداتا ماتريكس بالاسكانر...': 'Ready to scan barcodes and DataMatrix codes...',
  '🟢 فلترة المخزون قبل الجرد مفعّلة (البحث بالاسم في مخزون النظام) — الكود والباركود وQR تبقى مباشرة بدون فلترة':
    '🟢 Stock filter on (name search within the recorded stock) — codes, barcodes and QR stay direct',
  'أصناف لها رصيد أصلي قبل الجرد بالنظام:': 'Items with a recorded balance before the count:',
  'بحث المخزون قبل الجرد وكرت الصنف:': 'Stock and item card search:',
  '➕ إضافة للجرد': '➕ Add to Count',
  'بدون رصيد مسجل قبل الجرد': 'No recorded balance before the count',
  'باركود:': 'Barcode:',
  'دفعة:': 'Batch:',
  'دفعات': 'batches',
  'الباتش:': 'Batch:',
  'بدون': 'None',
  'تم منع التكرار:': 'Duplicate blocked:',
  'الصنف:': 'Item:',
  'خطأ أثناء المسح': 'Error while scanning',
  'الصنف غير مسجل بالمخزون': 'The item is not in the stock',
  // batch card
  '⚡ استوكات وتشغيلات الصنف:': '⚡ Item stocks and batches:',
  'تشغيلة': 'batches',
  'إضافة تشغيلة': 'Add Batch',
  'اعتماد': 'Approve',
  'إغلاق (Esc)': 'Close (Esc)',
  'رقم التشغيلة': 'Batch number',
  'مثال 01012028 أو 1-1-2028': 'e.g. 01012028 or 1-1-2028',
  'مطلوب يدوياً ⚠️': 'Required ⚠️',
  'أدخل...': 'Enter...',
  'تعديل التشغيلة والصلاحية يدوياً': 'Edit batch and expiry by hand',
  '⚠️ تشغيلة جديدة': '⚠️ New Batch',
  'ترحيل ↵': 'Post ↵',
  'التالي ➔': 'Next ➔',
  'حذف هذه التشغيلة': 'Remove this batch',
  '✅ تم': '✅ Done',
  '⚠️ يرجى إدخال تاريخ الصلاحية (الاكسبير) للصنف أولاً': '⚠️ Please enter the expiry date first',
  '⚠️ يرجى إدخال الكمية الفعلية للصنف أولاً': '⚠️ Please enter the counted quantity first',
  // edit dialog
  'تعديل بيانات بند الجرد': 'Edit Count Line',
  'الكمية الفعلية (Counted Qty) *': 'Counted Qty *',
  'رقم الباتش (Batch/LOT)': 'Batch/LOT',
  'الصلاحية (Expiry)': 'Expiry',
  'سعر التكلفة (ر.س)': 'Cost Price (SAR)',
  'سعر البيع (ر.س)': 'Sale Price (SAR)',
  'إلغاء': 'Cancel',
  'حفظ التعديل': 'Save Changes',
  '🗑️ تم مسح الصنف من الجرد بنجاح': '🗑️ Item removed from the count',
  // uncounted dialog
  'ملف تقرير الأصناف التي لم تُجرد (Estimated Not Found)': 'Uncounted Items Report (Estimated Not Found)',
  'طباعة التقرير (Ctrl+P)': 'Print Report (Ctrl+P)',
  'كشف بالأصناف والتشغيلات المسجلة دفترياً بالمخزون ولم يتم جردها أو العثور عليها بالاستور مع إمكانية البحث والفلترة والطباعة المباشرة.':
    'Items and batches recorded in the stock that were not counted or found in the store, with search, filtering and printing.',
  'بحث فوري في الأصناف غير المجرودة (بالاسم، الكود، الباركود، أو الباتش)...': 'Instant search in uncounted items (name, code, barcode or batch)...',
  'الكمية:': 'Quantity:',
  'التكلفة:': 'Cost:',
  'رصيد لم يُجرد': 'Uncounted Qty',
  'القسم': 'Category',
  'عام': 'General',
  'جاري تحميل تقرير الأصناف غير المجرودة...': 'Loading the uncounted items report...',
  'لا توجد أصناف مطابقة للبحث أو تم جرد جميع الأصناف بنجاح! 🎉': 'No matching items, or every item was counted! 🎉',
  // GS1 review card
  'بيانات كود GS1 QR الممسوح (مراجعة قبل الفلترة):': 'Scanned GS1 QR data (review before filtering):',
  'اعتماد GTIN فقط (Enter)': 'Keep GTIN only (Enter)',
  // camera
  'الماسح الضوئي المباشر بالكاميرا': 'Live Camera Scanner',
  'باركود 1D • كود QR • انترناشونال داتاماتريكس (GS1)': '1D Barcode • QR Code • International DataMatrix (GS1)',
  '🧾 الفاتورة': '🧾 Invoice',
  '🏷️ كرت الصنف': '🏷️ Item Card',
  '⚡ وجّه الكود داخل الإطار للمسح الفوري': '⚡ Point the code inside the frame',
  'المس الشاشة لضبط التركيز التلقائي (Autofocus)': 'Tap the screen to autofocus',
  'يرجى السماح بالوصول للكاميرا من إعدادات المتصفح': 'Please allow camera access in the browser settings',
  'أو يمكنك استخدام كاميرا الهاتف كصورة بديلة فورية': 'Or take a photo with the camera instead',
  'إعادة المحاولة 🔄': 'Retry 🔄',
  '📸 صورة بالكاميرا': '📸 Camera Photo',
  '● داتاماتريكس دولي (GS1)': '● International DataMatrix (GS1)',
  '● كود QR': '● QR Code',
  '● باركود 1D': '● 1D Barcode',
  'سحب مستمر سريع ⚡': 'Fast continuous scan ⚡',
  'كشاف': 'Torch',
  'صورة': 'Photo',
  '✅ آخر قراءة ناجحة:': '✅ Last successful read:',
  // phone companion
  'ربط الجوال كاسكانر باركود لاسلكي': 'Use a Phone as a Wireless Scanner',
  'امسح الكود بجوالك لتشغيل الاسكانر الفوري مع الكمبيوتر': 'Scan the code with your phone to start scanning with this computer',
  'جاري توليد كود QR...': 'Generating QR code...',
  'وجه كاميرا هاتفك العادية نحو المربع أعلاه لفتحه فوراً': "Point your phone's camera at the square above to open it",
  'نسخ 📋': 'Copy 📋',
  '📱 أول مرة على الموبايل؟': '📱 First time on the phone?',
  'لو ظهر تحذير أمان: اضغط': 'If a security warning appears: press',
  'متقدم': 'Advanced',
  'ثم': 'then',
  '. ولإخفائه نهائياً ثبّت شهادة البرنامج مرة واحدة من الموبايل:': ". To hide it for good, install the program's certificate once on the phone:",
  'المزامنة اللحظية المحلية نشطة (شبكة الصيدلية بدون إنترنت):': 'Instant local sync is on (pharmacy network without internet):',
  'تحكم كامل من الموبايل مثل الكمبيوتر: مسح الباركود، زيادة ونقصان الكميات، فحص الفروقات، وترحيل الجرد، وكل عملية تسمع وتحدث شاشة الكمبيوتر فوراً في نفس الثانية!':
    'Full control from the phone like the computer: scan barcodes, raise and lower quantities, check differences and settle the count; every action updates this screen in the same second!',
  // shared modules on this page
  '🖥️ الأجهزة': '🖥️ Devices',
  '🖥️ لوحة الأجهزة والربط': '🖥️ Devices & Pairing',
  'لوحة الأجهزة والربط (QR + طلبات الأجهزة)': 'Devices and pairing panel (QR + device requests)',
  '✅ تم حفظ ملف الإكسيل في التنزيلات': '✅ The Excel file was saved to Downloads',
  // messages
  '| الصلاحية:': '| Expiry:',
  'الأرقام تعرض الكمية المعدودة فعلياً في هذا الاستور فقط': 'Figures show the quantity actually counted in this store only',
  'لا يوجد رصيد دفتري مسجل داخل هذا الاستور': 'No book balance recorded in this store',
  'تم حذف رصيد المخزون بنجاح': 'The stock balance was cleared',
  'تم حذف رصيد المخزون السابق بنجاح.': 'The previous stock balance was cleared.',
  '🖥️ الجهاز الرئيسي:': '🖥️ Main device:',
  '— أجهزة متصلة الآن:': '— devices connected now:',
  '📋 تم نسخ رابط اسكانر الجوال بنجاح!': '📋 Phone scanner link copied!',
  '⚡ تحديث كمية فوري من الموبايل': '⚡ Quantity updated from the phone',
  '🗑 تم حذف صنف من الجرد': '🗑 An item was removed from the count',
  '📄 PDF/صورة': '📄 PDF/Image',
  'مزامنة محلية ⚡ ·': 'Local sync ⚡ ·',
  'جهاز': 'devices',
  'قراءة فاتورة مورد من PDF أو صورة (قراءة محلية بدون إنترنت)': 'Read a supplier invoice from a PDF or an image (read locally, no internet)',
  'تشغيلات في المخزون العام لأصناف مجرودة بلا سطر في الاستور:': 'Batches of counted items in the general stock without a line in the store:',
};

// Whole-text rewrites for texts with numbers or values in them, tried in order.
const KESTOV_I18N_RULES = [
  [/^عرض\s*(\d+)\s*من\s*(\d+)\s*صنف$/, 'Showing $1 of $2 items'],
  [/^([\d.,]+)\s*ر\.س$/, '$1 SAR'],
  [/^(\d+)\s*استور$/, '$1 Stores'],
  [/^(\d+)\s*بند$/, '$1 Lines'],
  [/^(\d+)\s*صنف معدل$/, '$1 Modified Items'],
  [/^(\d+)\s*صنف$/, '$1 Items'],
  [/^(\d+)\s*مجمعة$/, '$1 Collected'],
  [/^(\d+)\s*محدد$/, '$1 Selected'],
  [/^كود:\s*(.*)$/, 'Code: $1'],
  [/^(\d+)\s*سيريال$/, '$1 serials'],
  [/^الاستور النشط:\s*(.*)$/, 'Active Store: $1'],
  [/^📊 جاري سحب الإكسيل وحفظ الملف \(الفرع:\s*(.*)\)\.\.\.$/, '📊 Exporting Excel file (Branch: $1)...'],
  [/^📊 جاري سحب الإكسيل/, '📊 Exporting Excel file...'],
];

function translateArabicStringToEnglish(text) {
  const s = String(text === null || text === undefined ? '' : text);
  if (!KESTOV_ARABIC_RE.test(s)) return s;
  const core = s.replace(/\s+/g, ' ').trim();
  let hit = Object.prototype.hasOwnProperty.call(KESTOV_I18N_MAP, core) ? KESTOV_I18N_MAP[core] : null;
  if (hit === null) {
    for (const [re, out] of KESTOV_I18N_RULES) {
      if (re.test(core)) {
        hit = core.replace(re, out);
        break;
      }
    }
  }
  if (hit === null) return s;
  const lead = /^\s*/.exec(s)[0];
  const trail = /\s*$/.exec(s.slice(lead.length))[0];
  return lead + hit + trail;
}

// The Arabic text of each translated text node, with the English put there.
const i18nTextOrigin = new WeakMap();

function isI18nExcluded(el) {
  return !!(el && el.closest && el.closest('[data-no-i18n="1"]'));
}

function translateTextNode(node, lang) {
  const parent = node.parentElement;
  if (!parent || /^(SCRIPT|STYLE|TEXTAREA)$/.test(parent.tagName) || parent.id === 'lang-btn-label' || isI18nExcluded(parent)) return;
  const kept = i18nTextOrigin.get(node);
  if (lang === 'en') {
    if (kept && node.nodeValue === kept.en) return;
    if (!KESTOV_ARABIC_RE.test(node.nodeValue)) {
      i18nTextOrigin.delete(node);
      return;
    }
    const en = translateArabicStringToEnglish(node.nodeValue);
    if (en === node.nodeValue) {
      i18nTextOrigin.delete(node);
      return;
    }
    i18nTextOrigin.set(node, { ar: node.nodeValue, en });
    node.nodeValue = en;
  } else if (kept) {
    if (node.nodeValue === kept.en) node.nodeValue = kept.ar;
    i18nTextOrigin.delete(node);
  }
}

const I18N_ATTRS = [
  ['placeholder', 'data-orig-ar-ph'],
  ['title', 'data-orig-ar-title'],
];

function translateElementAttrs(el, lang) {
  if (el.getAttribute('data-no-i18n') === '1' || isI18nExcluded(el)) return;
  for (const [attr, saved] of I18N_ATTRS) {
    if (lang === 'en') {
      const v = el.getAttribute(attr);
      if (!v || !KESTOV_ARABIC_RE.test(v)) continue;
      const en = translateArabicStringToEnglish(v);
      if (en === v) continue;
      el.setAttribute(saved, v);
      el.setAttribute(attr, en);
    } else if (el.hasAttribute(saved)) {
      el.setAttribute(attr, el.getAttribute(saved));
      el.removeAttribute(saved);
    }
  }
}

function i18nPass(root) {
  if (!root || root.nodeType !== 1) return;
  const lang = currentAppLang;
  if (root.hasAttribute('placeholder') || root.hasAttribute('title')) translateElementAttrs(root, lang);
  for (const el of root.querySelectorAll('[placeholder],[title]')) translateElementAttrs(el, lang);
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) translateTextNode(n, lang);
}

function applyI18nToSubtree(root) {
  if (isApplyingI18n) return;
  isApplyingI18n = true;
  // Changes that scripts made before this pass are handled after it; the
  // pass's own changes are dropped so that they start no new pass.
  const earlier = i18nObserver ? i18nObserver.takeRecords() : [];
  try {
    i18nPass(root);
  } finally {
    if (i18nObserver) i18nObserver.takeRecords();
    isApplyingI18n = false;
  }
  if (earlier.length) handleI18nMutations(earlier);
}

function handleI18nMutations(records) {
  if (currentAppLang !== 'en' || isApplyingI18n) return;
  isApplyingI18n = true;
  try {
    for (const r of records) {
      if (r.type === 'childList') {
        for (const n of r.addedNodes) {
          if (n.nodeType === 1) i18nPass(n);
          else if (n.nodeType === 3) translateTextNode(n, 'en');
        }
      } else if (r.type === 'characterData') {
        translateTextNode(r.target, 'en');
      } else if (r.type === 'attributes' && r.target.nodeType === 1) {
        translateElementAttrs(r.target, 'en');
      }
    }
  } finally {
    if (i18nObserver) i18nObserver.takeRecords();
    isApplyingI18n = false;
  }
}

function setAppLanguage(lang) {
  currentAppLang = lang === 'en' ? 'en' : 'ar';
  try {
    localStorage.setItem('kestov_app_lang', currentAppLang);
  } catch {
    // the choice lasts for this page only
  }
  const en = currentAppLang === 'en';
  document.documentElement.lang = currentAppLang;
  document.documentElement.dir = en ? 'ltr' : 'rtl';
  document.title = en ? 'KESTOV Pro - QR Scanner & Item Cards System' : 'نظام إدارة بطاقات الأصناف والمسح بكود QR';
  const label = document.getElementById('lang-btn-label');
  if (label) label.textContent = en ? 'العربية' : 'English';
  applyI18nToSubtree(document.body);
  // Labels that scripts choose by the language themselves.
  callPageFunction('updateStkSearchModeUI');
  callPageFunction('updateStkStoreSearchModeUI');
}
window.setAppLanguage = setAppLanguage;

function toggleAppLanguage() {
  setAppLanguage(currentAppLang === 'en' ? 'ar' : 'en');
}
window.toggleAppLanguage = toggleAppLanguage;

let i18nButtonBound = false;
function initLanguageSwitch() {
  const btn = document.getElementById('btn-toggle-lang');
  if (btn && !i18nButtonBound) {
    i18nButtonBound = true;
    btn.addEventListener('click', toggleAppLanguage);
  }
  if (!i18nObserver && window.MutationObserver) {
    i18nObserver = new MutationObserver(handleI18nMutations);
    i18nObserver.observe(document.body, {
      childList: true,
      subtree: true,
      characterData: true,
      attributes: true,
      attributeFilter: ['placeholder', 'title'],
    });
  }
  let stored = 'ar';
  try {
    stored = localStorage.getItem('kestov_app_lang') || 'ar';
  } catch {
    stored = 'ar';
  }
  setAppLanguage(stored);
}
