// Spreadsheet export: the main device answers plain sheet data for every
// export (POST /api/export/data) and this module turns it into the .xlsx
// workbook the pharmacy's other systems read, then saves it through the
// browser. The layouts (headers, column order, number formats, sheet names)
// are what those systems import, so they are fixed here. Publishes
// KestovExcel and stands in front of the page's downloadAndTriggerSave.
(function () {
  'use strict';
  const root = typeof window !== 'undefined' ? window : globalThis;
  const api = root.KestovExcel || (root.KestovExcel = {});
  if (api.__built) return;
  api.__built = true;

  const LIBRARY_URL = '/vendor/exceljs.min.js';
  const XLSX_TYPE = 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet';
  // The download link's object address outlives the click long enough for the browser to take the file.
  const OBJECT_URL_LIFE_MS = 5000;
  const HOOK_RETRY_MS = 300;
  const HOOK_GIVE_UP_MS = 20000;
  const SHEET_NAME_MAX = 31;

  // ---------------------------------------------------------------- rounding

  // Ties to even on the decimal expansion of the stored double (the parser module's rule).
  let parser = null;
  const parserLoad = import('/cloud-qr.js').then((m) => (parser = m), () => null);
  function pyRound(number, decimals = 0) {
    if (!parser) throw new Error('قارئ الأكواد لسه بيتحمل');
    return parser.pyRound(number, decimals);
  }

  // ---------------------------------------------------------------- styles

  const argb = (hex) => 'FF' + hex;
  const BORDER_SIDE = { style: 'thin', color: { argb: argb('CBD5E1') } };
  const BORDER = { top: BORDER_SIDE, left: BORDER_SIDE, bottom: BORDER_SIDE, right: BORDER_SIDE };
  const fill = (hex) => ({ type: 'pattern', pattern: 'solid', fgColor: { argb: argb(hex) } });
  const HEADER_FONT = { name: 'Calibri', size: 11, bold: true, color: { argb: argb('FFFFFF') } };
  const bodyFont = (bold) => ({ name: 'Calibri', size: 10, bold: !!bold });
  const HEADER_ALIGN = { horizontal: 'center', vertical: 'middle', wrapText: true };
  const ALIGN = { left: 'left', right: 'right', center: 'center' };
  const ZEBRA = 'F8FAFC';
  const MONEY = '#,##0.00';
  const COUNT = '#,##0';
  const TEXT = '@';

  // ---------------------------------------------------------------- helpers

  const str = (v) => (v === null || v === undefined ? '' : String(v));
  const trim = (v) => str(v).trim();
  const num = (v) => {
    const n = Number(v);
    return Number.isFinite(n) ? n : 0;
  };
  // A value as given, but a text that holds nothing becomes an empty cell.
  const orEmpty = (v) => (v === null || v === undefined || v === '' ? null : v);
  // Texts trimmed; zero or missing values leave the cell empty.
  const textOrEmpty = (v) => {
    if (v === null || v === undefined || v === 0 || v === false) return null;
    const s = String(v).trim();
    return s === '' || s === '0' ? null : s;
  };
  // A date with a time of day is its date: the page's rule (dateWithoutTime
  // of the input rules), which both pages that export carry.
  const dateOnly = (v) => (typeof v === 'string' && typeof root.dateWithoutTime === 'function' ? root.dateWithoutTime(v) : v);
  const numberCell = (v) => (v === null || v === undefined || v === '' ? null : Number.isFinite(Number(v)) ? Number(v) : v);

  // The characters a sheet name may not hold become "_", and the name is cut to 31 characters.
  function sheetName(text, fallback) {
    const cleaned = Array.from(trim(text).replace(/[\\/*?:[\]]/g, '_')).slice(0, SHEET_NAME_MAX).join('');
    return cleaned || fallback;
  }

  // The text a cell shows, for the column width: nothing, zero and false count as empty.
  function printed(value, floating) {
    if (value === null || value === undefined || value === 0 || value === false || value === '') return '';
    if (typeof value === 'number' && floating && Number.isInteger(value)) return value + '.0';
    return String(value);
  }
  const length = (text) => Array.from(text).length;

  // ---------------------------------------------------------------- simple sheet

  // A left-to-right sheet with one frozen header row, zebra rows and columns
  // as wide as their longest text. `columns`: header, align, numFmt, bold,
  // floating; `rows`: lists of cell values, or per-cell {value, numFmt, floating}.
  function simpleSheet(wb, name, { headerFill, zebra = ZEBRA, minWidth, columns, rows }) {
    const ws = wb.addWorksheet(name, { views: [{ state: 'frozen', xSplit: 0, ySplit: 1, topLeftCell: 'A2', rightToLeft: false }] });
    const widths = columns.map((c) => length(c.header));
    const head = ws.getRow(1);
    head.height = 28;
    columns.forEach((c, i) => {
      const cell = head.getCell(i + 1);
      cell.value = c.header;
      cell.font = HEADER_FONT;
      cell.fill = fill(headerFill);
      cell.alignment = HEADER_ALIGN;
      cell.border = BORDER;
    });
    rows.forEach((values, r) => {
      const rowNo = r + 2;
      const row = ws.getRow(rowNo);
      row.height = 22;
      columns.forEach((c, i) => {
        const given = values[i];
        const own = given !== null && typeof given === 'object' && 'value' in given ? given : { value: given };
        const value = own.value === '' ? null : own.value;
        const cell = row.getCell(i + 1);
        cell.value = value === undefined ? null : value;
        const fmt = own.numFmt || c.numFmt;
        if (fmt) cell.numFmt = fmt;
        cell.font = bodyFont(c.bold);
        cell.alignment = { horizontal: ALIGN[c.align || 'left'], vertical: 'middle' };
        cell.border = BORDER;
        if (rowNo % 2 === 0) cell.fill = fill(zebra);
        widths[i] = Math.max(widths[i], length(printed(value, own.floating ?? c.floating)));
      });
    });
    columns.forEach((c, i) => {
      ws.getColumn(i + 1).width = Math.max(minWidth, widths[i] + 4);
    });
    return ws;
  }

  // ---------------------------------------------------------------- invoices

  const INV7 = [
    { header: 'PRODUCT', field: 'product_code', align: 'center' },
    { header: 'NAME', field: 'name_en', align: 'left' },
    { header: 'SALES PRICE', field: 'sales_price', align: 'right', numFmt: MONEY, floating: true, number: true },
    { header: 'BATCH NUMBER', field: 'batch_number', align: 'center' },
    { header: 'QUANTITE', field: 'quantity', align: 'center', numFmt: COUNT, bold: true, number: true },
    { header: 'UNITPRICE', field: 'unit_price', align: 'right', numFmt: MONEY, floating: true, number: true },
    { header: 'expiry-date', field: 'expiry_date', align: 'center' },
  ];
  const STOCK6 = [
    { header: 'Product', align: 'center' },
    { header: 'NAME ENGLISH', align: 'left' },
    { header: 'Location', align: 'center' },
    { header: 'Lot/Serial Number', align: 'center' },
    { header: 'Expiry Date', align: 'center' },
    { header: 'Counted quantity', align: 'center', numFmt: COUNT, bold: true },
  ];
  // Formats of the custom invoice columns by field.
  const CUSTOM_FORMAT = {
    sales_price: { align: 'right', numFmt: MONEY, floating: true, number: true },
    unit_price: { align: 'right', numFmt: MONEY, floating: true, number: true },
    quantity: { align: 'center', numFmt: COUNT, bold: true, number: true },
    product_code: { align: 'center' },
    location: { align: 'center' },
    batch_number: { align: 'center' },
    expiry_date: { align: 'center' },
  };
  const CUSTOM_FIELDS = new Set(['product_code', 'name_en', 'location', 'sales_price', 'batch_number', 'quantity', 'unit_price', 'expiry_date']);

  const cellOf = (col, value) => (col.number ? numberCell(value) : orEmpty(value));

  function invoiceSheet(wb, data, fallbackName) {
    const rows = (data.rows || []).map((r) => INV7.map((c) => cellOf(c, r[c.field])));
    simpleSheet(wb, sheetName(data.sheet_title, fallbackName), { headerFill: '1E3A8A', minWidth: 14, columns: INV7, rows });
  }

  function invoiceStockSheet(wb, data) {
    const location = orEmpty(trim(data.location_val));
    const rows = (data.rows || []).map((r) => [orEmpty(r.product_code), orEmpty(r.name_en), location, orEmpty(r.batch_number), orEmpty(r.expiry_date), numberCell(r.quantity)]);
    simpleSheet(wb, sheetName(data.sheet_title, 'STOCK_COUNT'), { headerFill: '0F766E', minWidth: 16, columns: STOCK6, rows });
  }

  function invoiceCustomSheet(wb, data) {
    const wanted = Array.isArray(data.columns) ? data.columns : [];
    if (!wanted.length) return invoiceSheet(wb, data, 'INVOICE');
    const location = trim(data.location_val);
    const columns = wanted.map((c) => {
      const field = str(c && c.field);
      return { field, header: str(c && c.header) || field || 'COLUMN', align: 'left', ...(CUSTOM_FORMAT[field] || {}) };
    });
    const rows = (data.rows || []).map((r) =>
      columns.map((c) => {
        if (!CUSTOM_FIELDS.has(c.field)) return null;
        if (c.field === 'location') return orEmpty(location || r.location);
        return cellOf(c, r[c.field]);
      }),
    );
    simpleSheet(wb, sheetName(data.sheet_title, 'INVOICE_EXPORT'), { headerFill: '1E3A8A', minWidth: 15, columns, rows });
  }

  // ---------------------------------------------------------------- stocktake

  // Thousands separators and a fixed number of decimals, rounded ties to even.
  function money(value, decimals = 2) {
    const rounded = pyRound(num(value), decimals);
    const [whole, part] = Math.abs(rounded).toFixed(decimals).split('.');
    const text = whole.replace(/\B(?=(\d{3})+(?!\d))/g, ',') + (part ? '.' + part : '');
    return (rounded < 0 ? '-' : '') + text;
  }
  const signed = (value) => (num(value) >= 0 ? '+' : '') + money(value);

  function stocktakeSheets(wb, data) {
    const details = data.details || {};
    const store = details.store || {};
    const items = details.items || [];
    const stats = details.stats || {};
    const location = orEmpty(trim(data.location_val));
    const chosen = trim(data.sheet_title) || trim(store.store_name) || trim(data.store_no || store.store_no);
    const rows = items.map((it) => {
      const qty = num(it.counted_qty);
      const whole = Number.isInteger(qty);
      return [
        textOrEmpty(it.product_code),
        textOrEmpty(it.product_name),
        location,
        textOrEmpty(str(it.batch_number).toUpperCase()),
        textOrEmpty(dateOnly(it.expiry_date)),
        { value: qty, numFmt: whole ? COUNT : MONEY, floating: !whole },
      ];
    });
    simpleSheet(wb, sheetName(chosen, 'STOCK_COUNT'), { headerFill: '0F766E', minWidth: 16, columns: STOCK6, rows });
    auditSheet(wb, store, data.store_no || store.store_no, stats, items);
  }

  const AUDIT_HEADERS = [
    'م', 'كود الصنف', 'اسم الصنف', 'الباركود / GTIN', 'التشغيلة (Batch)', 'تاريخ الصلاحية (Exp)', 'رصيد المخزون (السيستم)',
    'الرصيد الفعلي (المجرود)', 'الفرق', 'سعر التكلفة', 'سعر البيع', 'إجمالي التكلفة الفعلية', 'إجمالي البيع الفعلي', 'حالة الباتش',
  ];
  const AUDIT_WIDTHS = [6, 14, 32, 16, 14, 14, 14, 14, 12, 12, 12, 18, 18, 14];
  const AUDIT_BOLD = new Set([8, 9, 12, 13]);
  const AUDIT_RIGHT = new Set([2, 3]);

  // The valuation sheet beside the count: book and counted cost and sale, line by line.
  function auditSheet(wb, store, storeNo, stats, items) {
    const ws = wb.addWorksheet('AUDIT_VALUATION', { views: [{ rightToLeft: true }] });
    const name = store.store_name === null || store.store_name === undefined || store.store_name === '' ? 'None' : String(store.store_name);
    ws.mergeCells('A1:N1');
    const title = ws.getCell('A1');
    title.value = 'تقرير مطابقة الجرد والتكلفة وسعر البيع – ' + name + ' (' + str(storeNo) + ')';
    title.font = { name: 'Calibri', size: 13, bold: true, color: { argb: argb('1E293B') } };
    title.alignment = { horizontal: 'center', vertical: 'middle' };
    ws.getRow(1).height = 28;

    const blocks = [
      ['A3:C3', 'تكلفة المخزون: ' + money(stats.system_cost) + ' ر.س | بيع: ' + money(stats.system_sale) + ' ر.س'],
      ['D3:F3', 'تكلفة الاستور: ' + money(stats.counted_cost) + ' ر.س | بيع: ' + money(stats.counted_sale) + ' ر.س'],
      ['G3:I3', 'فرق التكلفة: ' + signed(stats.diff_cost) + ' ر.س | فرق البيع: ' + signed(stats.diff_sale) + ' ر.س'],
      ['J3:L3', 'إجمالي الكمية الفعلية: ' + money(stats.counted_qty, 0) + ' عبوة'],
    ];
    for (const [range, text] of blocks) {
      ws.mergeCells(range);
      const cell = ws.getCell(range.split(':')[0]);
      cell.value = text;
      cell.font = { name: 'Calibri', size: 10, bold: true };
      cell.fill = fill('F1F5F9');
      cell.alignment = { horizontal: 'center', vertical: 'middle', wrapText: true };
    }

    const head = ws.getRow(5);
    head.height = 24;
    AUDIT_HEADERS.forEach((h, i) => {
      const cell = head.getCell(i + 1);
      cell.value = h;
      cell.font = HEADER_FONT;
      cell.fill = fill('1E3A8A');
      cell.alignment = HEADER_ALIGN;
      cell.border = BORDER;
    });
    items.forEach((it, i) => {
      const counted = num(it.counted_qty);
      const system = num(it.system_qty);
      const cost = num(it.cost_price);
      const sale = num(it.selling_price);
      const values = [
        i + 1, str(it.product_code), str(it.product_name), str(it.gtin || it.barcode), str(it.batch_number).toUpperCase(), str(dateOnly(it.expiry_date)),
        system, counted, pyRound(counted - system, 2), cost, sale, pyRound(counted * cost, 2), pyRound(counted * sale, 2),
        it.is_new_batch ? '⚠️ باتش جديد' : 'مطابق',
      ];
      const row = ws.getRow(6 + i);
      row.height = 20;
      values.forEach((v, c) => {
        const cell = row.getCell(c + 1);
        cell.value = v === '' ? null : v;
        cell.font = bodyFont(AUDIT_BOLD.has(c + 1));
        cell.alignment = { horizontal: AUDIT_RIGHT.has(c + 1) ? 'right' : 'center', vertical: 'middle' };
        cell.border = BORDER;
        if (it.is_new_batch) cell.fill = fill('FEF3C7');
      });
    });
    AUDIT_WIDTHS.forEach((w, i) => (ws.getColumn(i + 1).width = w));
  }

  const UNCOUNTED = [
    { header: 'Product', align: 'center' },
    { header: 'NAME ENGLISH', align: 'left' },
    { header: 'Location', align: 'center' },
    { header: 'Lot/Serial Number', align: 'center' },
    { header: 'Expiry Date', align: 'center' },
    { header: 'Uncounted quantity', align: 'center', bold: true, numFmt: MONEY, floating: true },
    { header: 'Cost Price', align: 'center', numFmt: MONEY, floating: true },
    { header: 'Sales Price', align: 'center', numFmt: MONEY, floating: true },
    { header: 'Total Cost', align: 'center', bold: true, numFmt: MONEY, floating: true },
    { header: 'Total Sale', align: 'center', bold: true, numFmt: MONEY, floating: true },
  ];

  function uncountedSheet(wb, data) {
    const report = data.data || {};
    const store = report.store || {};
    const storeNo = trim(data.store_no || store.store_no);
    const location = orEmpty(trim(store.store_name) || storeNo);
    const rows = (report.items || []).map((it) => [
      orEmpty(it.product_code), orEmpty(it.product_name), location, orEmpty(str(it.batch_number).toUpperCase()), orEmpty(dateOnly(it.expiry_date)),
      num(it.system_qty), num(it.cost_price), num(it.selling_price), num(it.total_cost), num(it.total_sale),
    ]);
    const chosen = trim(data.sheet_title) || (storeNo ? 'NOT_FOUND_' + storeNo : '');
    simpleSheet(wb, sheetName(chosen, 'ESTIMATED_NOT_FOUND'), { headerFill: '991B1B', zebra: 'FFF1F2', minWidth: 15, columns: UNCOUNTED, rows });
  }

  // ---------------------------------------------------------------- catalogue

  const list = (v) => (Array.isArray(v) ? v.map(str).filter((s) => s !== '') : []);
  const firstOr = (items, other) => (items.length ? items[0] : str(other));
  // Catalogue columns: header, width, alignment, number format, value of a card.
  const CAT = {
    code: ['PRODUCT CODE', 16, 'center', TEXT, (p) => p.code],
    name_en: ['NAME ENGLIS', 36, 'left', null, (p) => p.name_en || p.name],
    name_ar: ['NAME ARABIC', 32, 'left', null, (p) => p.name_ar],
    scientific_name: ['SCIENTIFIC NAME', 28, 'left', null, (p) => p.scientific_name],
    category: ['CATEGORY', 16, 'left', null, (p) => p.category || 'دواء'],
    company: ['COMPANY', 24, 'left', null, (p) => p.company],
    cost_price: ['COST PRICE', 14, 'right', MONEY, (p) => num(p.cost_price || p.unit_price || 0), true],
    selling_price: ['SALES PRICE', 14, 'right', MONEY, (p) => num(p.selling_price), true],
    wholesale_price: ['WHOLESALE PRICE', 16, 'right', MONEY, (p) => num(p.wholesale_price), true],
    tax_rate: ['TAX RATE', 12, 'right', '0.00', (p) => num(p.tax_rate), true],
    unit: ['UNIT', 12, 'left', null, (p) => p.unit || 'علبة'],
    unit_divisions: ['UNIT DIVISIONS', 20, 'left', null, (p) => p.unit_divisions],
    barcode: ['PRIMARY BARCODE', 22, 'left', TEXT, (p) => firstOr(list(p.barcode_list), p.barcode)],
    extra_barcodes: ['EXTRA BARCODES', 26, 'left', TEXT, (p) => list(p.barcode_list).slice(1).join(', ')],
    all_barcodes: ['ALL BARCODES', 30, 'left', TEXT, (p) => list(p.barcode_list).join(', ') || str(p.barcode)],
    gtin: ['PRIMARY GTIN', 22, 'left', TEXT, (p) => firstOr(list(p.gtin_list), p.gtin)],
    extra_gtins: ['EXTRA GTINS', 26, 'left', TEXT, (p) => list(p.gtin_list).slice(1).join(', ')],
    all_gtins: ['ALL GTINS', 30, 'left', TEXT, (p) => list(p.gtin_list).join(', ') || str(p.gtin)],
  };
  const CAT_DEFAULT = ['code', 'name_en', 'name_ar', 'selling_price', 'cost_price', 'tax_rate', 'category', 'unit', 'barcode', 'gtin'];

  // The chosen catalogue fields: trimmed, lower-cased, known and each once, in the given order.
  function catalogFields(fields) {
    const given = Array.isArray(fields) ? fields : typeof fields === 'string' ? fields.split(',') : [];
    const out = [];
    for (const f of given) {
      const key = trim(f).toLowerCase();
      if (Object.prototype.hasOwnProperty.call(CAT, key) && !out.includes(key)) out.push(key);
    }
    return out.length ? out : CAT_DEFAULT.slice();
  }

  function catalogSheet(wb, data) {
    const fields = catalogFields(data.fields);
    const ws = wb.addWorksheet('PRODUCTS_CATALOG', { views: [{ state: 'frozen', xSplit: 0, ySplit: 1, topLeftCell: 'A2', rightToLeft: false }] });
    const head = ws.getRow(1);
    head.height = 28;
    fields.forEach((f, i) => {
      const [header, width] = CAT[f];
      const cell = head.getCell(i + 1);
      cell.value = header;
      cell.font = HEADER_FONT;
      cell.fill = fill('1E3A8A');
      cell.alignment = HEADER_ALIGN;
      cell.border = BORDER;
      ws.getColumn(i + 1).width = width;
    });
    (data.rows || []).forEach((p, r) => {
      const rowNo = r + 2;
      const row = ws.getRow(rowNo);
      row.height = 20;
      fields.forEach((f, i) => {
        const [, , align, fmt, valueOf, numeric] = CAT[f];
        const raw = valueOf(p || {});
        const cell = row.getCell(i + 1);
        if (numeric) cell.value = raw;
        else cell.value = raw === null || raw === undefined || raw === '' || raw === 0 || raw === '0' ? null : String(raw);
        if (fmt) cell.numFmt = fmt;
        cell.font = bodyFont(f === 'code');
        cell.alignment = { horizontal: ALIGN[align], vertical: 'middle' };
        cell.border = BORDER;
        if (rowNo % 2 === 0) cell.fill = fill(ZEBRA);
      });
    });
  }

  // ---------------------------------------------------------------- build

  const BUILDERS = {
    invoice: (wb, d) => invoiceSheet(wb, d, 'INVOICE'),
    invoice_stock: invoiceStockSheet,
    invoice_custom: invoiceCustomSheet,
    stocktake: stocktakeSheets,
    uncounted: uncountedSheet,
    catalog: catalogSheet,
  };

  // A new workbook for the export data's kind.
  function build(lib, data) {
    const make = BUILDERS[data && data.kind];
    if (!make) throw new Error('نوع تصدير غير معروف');
    const wb = new lib.Workbook();
    wb.creator = 'KESTOV';
    make(wb, data);
    return wb;
  }

  // ---------------------------------------------------------------- saving

  const ADDRESSES = {
    '/api/invoice/export-excel': ['invoice', 'query'],
    '/api/invoice/export-stock-excel': ['invoice_stock', 'query'],
    '/api/invoice/export-custom-excel': ['invoice_custom', 'body'],
    '/api/stock/export-excel': ['stocktake', 'query'],
    '/api/stock/uncounted/export-excel': ['uncounted', 'query'],
    '/api/catalog/export-excel': ['catalog', 'both'],
  };

  function bodyObject(body) {
    if (!body) return {};
    if (typeof body === 'string') {
      try {
        const v = JSON.parse(body);
        return v && typeof v === 'object' ? v : {};
      } catch {
        return {};
      }
    }
    return typeof body === 'object' ? body : {};
  }

  // The kind and request parameters of a page's export address, or null.
  function recognise(address, body) {
    let url;
    try {
      url = new URL(String(address), root.location ? root.location.origin : 'http://localhost');
    } catch {
      return null;
    }
    const known = ADDRESSES[url.pathname];
    if (!known) return null;
    const [kind, from] = known;
    const query = Object.fromEntries(url.searchParams.entries());
    const params = from === 'query' ? query : from === 'body' ? bodyObject(body) : { ...query, ...bodyObject(body) };
    return { kind, params };
  }

  let libraryLoad = null;
  function loadLibrary() {
    if (root.ExcelJS) return Promise.resolve(root.ExcelJS);
    if (libraryLoad) return libraryLoad;
    libraryLoad = new Promise((resolve, reject) => {
      const s = document.createElement('script');
      s.src = LIBRARY_URL;
      s.async = true;
      s.onload = () => (root.ExcelJS ? resolve(root.ExcelJS) : reject(new Error('تعذر تحميل مكتبة الإكسيل')));
      s.onerror = () => reject(new Error('تعذر تحميل مكتبة الإكسيل'));
      document.head.appendChild(s);
    });
    libraryLoad.catch(() => (libraryLoad = null));
    return libraryLoad;
  }

  async function requestData(kind, params) {
    let res;
    try {
      res = await root.fetch('/api/export/data', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ kind, params }),
      });
    } catch {
      throw new Error('فشل تجهيز بيانات الملف');
    }
    let data = null;
    try {
      data = await res.json();
    } catch {
      data = null;
    }
    if (!res.ok || !data || data.success === false) {
      throw new Error((data && (data.detail || data.message)) || 'فشل تجهيز بيانات الملف');
    }
    return data;
  }

  function toast(text) {
    if (typeof root.showCatalogToast === 'function') root.showCatalogToast(text);
  }

  // Every page of the catalogue, collected into the first answer's rows.
  async function collectCatalog(first, params) {
    const rows = (first.rows || []).slice();
    const total = num(first.total);
    const step = num(first.limit) || rows.length || 1;
    let offset = rows.length;
    while (rows.length < total) {
      toast('⏳ جاري تجهيز دليل الأصناف… ' + rows.length + ' / ' + total);
      const page = await requestData('catalog', { ...params, offset });
      const more = page.rows || [];
      if (!more.length) break;
      rows.push(...more);
      offset += step;
    }
    return { ...first, rows };
  }

  // Saves a workbook's bytes, or any blob, under its file name.
  function save(data, fileName) {
    const blob = data instanceof Blob ? data : new Blob([data], { type: XLSX_TYPE });
    const href = URL.createObjectURL(blob);
    const a = document.createElement('a');
    a.href = href;
    a.download = fileName;
    a.style.display = 'none';
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(href), OBJECT_URL_LIFE_MS);
  }

  // Builds and saves the workbook of a page export address: true when saved,
  // null for an address this module does not know; throws on a failure.
  async function exportFromUrl(address, fallbackName, body) {
    const known = recognise(address, body);
    if (!known) return null;
    const params = known.kind === 'catalog' ? { ...known.params, offset: 0 } : known.params;
    const lib = loadLibrary();
    lib.catch(() => {});
    const [first] = await Promise.all([requestData(known.kind, params), parserLoad]);
    const data = known.kind === 'catalog' ? await collectCatalog(first, params) : first;
    const wb = build(await lib, { ...data, kind: data.kind || known.kind });
    const buffer = await wb.xlsx.writeBuffer();
    save(buffer, data.file_name || fallbackName || 'Export.xlsx');
    toast('✅ تم حفظ ملف الإكسيل في التنزيلات');
    return true;
  }

  // ---------------------------------------------------------------- page hook

  function hook() {
    const page = root.downloadAndTriggerSave;
    if (typeof page !== 'function') return false;
    if (page.__kestovHooked) return true;
    const wrapper = async function (...args) {
      let done;
      try {
        done = await exportFromUrl(...args);
      } catch (err) {
        root.alert('تعذر إنشاء ملف الإكسيل: ' + ((err && err.message) || err));
        return false;
      }
      return done === null ? page.apply(this, args) : done;
    };
    wrapper.__kestovHooked = true;
    root.downloadAndTriggerSave = wrapper;
    return true;
  }

  if (typeof root.document !== 'undefined' && !hook()) {
    const started = Date.now();
    const timer = setInterval(() => {
      if (hook() || Date.now() - started > HOOK_GIVE_UP_MS) clearInterval(timer);
    }, HOOK_RETRY_MS);
  }

  Object.assign(api, { build, pyRound, exportFromUrl, save, ready: parserLoad, catalogFields, sheetName });
})();
