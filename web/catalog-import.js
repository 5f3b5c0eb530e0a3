// Catalogue and invoice-file import in the browser. The main device never
// reads spreadsheets: this module answers, inside the page, the addresses the
// import wizard and the invoice-file buttons post files to, reads the file,
// turns the user's column mapping into products, looks existing products up
// on the main device and sends the products (or the invoice rows) in chunks.
// Publishes KestovCatalogImport and wraps the page's fetch (outermost).
//
// Loaded as a Web Worker (/catalog-import.js?worker=1) the same file is the
// sheet reader: files from outside are parsed off the page, and only plain
// cell texts come back. The general-stock upload uses that reader too.
(function () {
  'use strict';
  const READER_URL = '/vendor/xlsx.full.min.js';
  const READER_FAILED = 'تعذر تحميل قارئ ملفات الإكسيل';
  // Rows of the grid per message from the sheet reader to the page.
  const GRID_PIECE_ROWS = 1000;

  // ================================================================ worker

  if (typeof document === 'undefined' && typeof importScripts === 'function') {
    let loaded = false;
    const pad = (n, w = 2) => String(n).padStart(w, '0');
    const dateText = (y, m, d, H, M, S) => `${pad(y, 4)}-${pad(m)}-${pad(d)} ${pad(H)}:${pad(M)}:${pad(S)}`;
    // A date code (days since 1900 in the sheet's calendar) as YYYY-MM-DD HH:MM:SS, seconds cut.
    const dateCode = (v, date1904) => {
      const p = self.XLSX.SSF.parse_date_code(v, { date1904 });
      return p ? dateText(p.y, p.m, p.d, p.H, p.M, p.S) : String(v);
    };
    const localDate = (d) => dateText(d.getFullYear(), d.getMonth() + 1, d.getDate(), d.getHours(), d.getMinutes(), d.getSeconds());
    const isDateCell = (cell) => cell.t === 'n' && cell.z && self.XLSX.SSF.is_date(cell.z);

    // A number as the catalogue reader shows it: whole numbers as integers,
    // others in their shortest form, with an exponent for very large or small ones.
    const numberText = (v) => {
      const size = Math.abs(v);
      if (Number.isInteger(v) && size < 1e16) return String(v);
      if (size >= 1e16 || (size > 0 && size < 1e-4)) {
        const [mant, exp] = v.toExponential().split('e');
        const sign = exp[0] === '-' ? '-' : '+';
        return mant + 'e' + sign + exp.replace(/^[+-]/, '').padStart(2, '0');
      }
      return String(v);
    };

    // Catalogue cell texts: null for a missing cell.
    function catalogCell(cell, date1904) {
      if (!cell || cell.t === 'z' || cell.v === undefined || cell.v === null) return cell && cell.t === 'e' ? cell.w || '#N/A' : null;
      if (cell.t === 'e') return cell.w || '#N/A';
      if (cell.t === 'b') return cell.v ? 'True' : 'False';
      if (cell.t === 'd') return localDate(cell.v);
      if (cell.t === 'n') {
        if (isDateCell(cell)) return cell.v < 1 ? dateCode(cell.v, date1904).slice(11) : dateCode(cell.v, date1904);
        return numberText(cell.v);
      }
      return String(cell.v);
    }

    // Stock-sheet cell values: null, texts, numbers, "True"/"False" and date-time texts.
    function stockCell(cell, date1904) {
      if (!cell || cell.t === 'z' || cell.v === undefined || cell.v === null || cell.v === '') return null;
      if (cell.t === 'b') return cell.v ? 'True' : 'False';
      if (cell.t === 'd') return localDate(cell.v);
      if (isDateCell(cell)) return dateCode(cell.v, date1904);
      return cell.v;
    }

    function grid(ws, fromA1, cellOf, date1904) {
      if (!ws || !ws['!ref']) return [];
      const range = self.XLSX.utils.decode_range(ws['!ref']);
      const r0 = fromA1 ? 0 : range.s.r;
      const c0 = fromA1 ? 0 : range.s.c;
      const out = [];
      for (let r = r0; r <= range.e.r; r++) {
        const row = [];
        for (let c = c0; c <= range.e.c; c++) row.push(cellOf(ws[self.XLSX.utils.encode_cell({ r, c })], date1904));
        out.push(row);
      }
      return out;
    }

    // The catalogue grid: first sheet from A1, trailing empty rows dropped and
    // rows cut after the last column that holds a value anywhere.
    function catalogGrid(bytes, name) {
      const csv = /\.csv$/i.test(name);
      const wb = csv
        ? self.XLSX.read(new TextDecoder('utf-8').decode(bytes), { type: 'string', raw: true, cellNF: true })
        : self.XLSX.read(bytes, { type: 'array', cellNF: true, cellDates: false });
      const ws = wb.Sheets[wb.SheetNames[0]];
      const date1904 = !!(wb.Workbook && wb.Workbook.WBProps && wb.Workbook.WBProps.date1904);
      const rows = grid(ws, true, catalogCell, date1904);
      const filled = (v) => v !== null && v !== '';
      let last = rows.length - 1;
      while (last >= 0 && !rows[last].some(filled)) last--;
      const kept = rows.slice(0, last + 1);
      let width = 0;
      for (const row of kept) for (let c = row.length - 1; c >= width; c--) if (filled(row[c])) width = c + 1;
      return kept.map((row) => row.slice(0, width));
    }

    // The stock grid: the active sheet's used range.
    function stockGrid(bytes) {
      const wb = self.XLSX.read(bytes, { type: 'array', cellNF: true, cellDates: false });
      const views = wb.Workbook && wb.Workbook.Views;
      const active = views && views[0] && Number.isInteger(views[0].activeTab) ? wb.SheetNames[views[0].activeTab] : undefined;
      const name = active || wb.SheetNames[0];
      const date1904 = !!(wb.Workbook && wb.Workbook.WBProps && wb.Workbook.WBProps.date1904);
      return grid(name ? wb.Sheets[name] : null, false, stockCell, date1904);
    }

    self.onmessage = (e) => {
      const { id, op, name, bytes } = e.data || {};
      try {
        if (!loaded) {
          try {
            importScripts(READER_URL);
          } catch {
            throw new Error(READER_FAILED);
          }
          if (!self.XLSX) throw new Error(READER_FAILED);
          loaded = true;
        }
        const rows = op === 'stock' ? stockGrid(new Uint8Array(bytes)) : catalogGrid(new Uint8Array(bytes), String(name || ''));
        // In pieces: the page unpacks each message in one task of its own.
        for (let i = 0; i < rows.length; i += GRID_PIECE_ROWS) self.postMessage({ id, piece: rows.slice(i, i + GRID_PIECE_ROWS) });
        self.postMessage({ id, end: true });
      } catch (err) {
        self.postMessage({ id, error: String((err && err.message) || err) });
      }
    };
    return;
  }

  // ================================================================ page

  const root = typeof window !== 'undefined' ? window : globalThis;
  if (root.KestovCatalogImport && root.KestovCatalogImport.__built) return;

  const WORKER_URL = '/catalog-import.js?worker=1';
  // Chunk sizes of the main device's import routes: one request stays small and quick.
  const LOOKUP_CHUNK = 600;
  const COMMIT_CHUNK = 150;
  const INVOICE_CHUNK = 80;
  const HEADER_SCAN_ROWS = 15;
  const PREVIEW_ITEMS = 50;
  const SKIPPED_SHOWN = 100;

  const KEYWORDS = [
    'name', 'item', 'product', 'code', 'barcode', 'gtin', 'price', 'qty', 'batch', 'serial', 'cost', 'sale', 'sold', 'category', 'unit', 'tax',
    'profit', 'vat', 'اسم', 'صنف', 'منتج', 'كود', 'رمز', 'باركود', 'سعر', 'تكلفة', 'كمية', 'باتش', 'سيريال', 'تصنيف', 'ضريبة', 'وحدة',
  ];

  // ---------------------------------------------------------------- parser

  let parser = null;
  const parserLoad = import('/cloud-qr.js').then((m) => (parser = m));
  parserLoad.catch(() => {});
  const needParser = async () => parser || (await parserLoad);

  // ---------------------------------------------------------------- sheet reader

  let worker = null;
  let nextId = 1;
  const waiting = new Map();

  // The grid of cell texts of a file, read by the worker ('catalog' or 'stock' rules).
  async function readGrid(file, op = 'catalog') {
    const bytes = await file.arrayBuffer();
    if (!worker) {
      worker = new Worker(WORKER_URL);
      worker.onmessage = (e) => {
        const w = waiting.get(e.data.id);
        if (!w) return;
        if (e.data.piece) {
          for (const row of e.data.piece) w.rows.push(row);
          return;
        }
        waiting.delete(e.data.id);
        if (e.data.error) w.reject(new Error(e.data.error));
        else w.resolve(w.rows);
      };
      worker.onerror = () => {
        for (const w of waiting.values()) w.reject(new Error(READER_FAILED));
        waiting.clear();
        worker = null;
      };
    }
    const id = nextId++;
    return new Promise((resolve, reject) => {
      waiting.set(id, { resolve, reject, rows: [] });
      worker.postMessage({ id, op, name: file.name || '', bytes }, [bytes]);
    });
  }

  // ---------------------------------------------------------------- slices

  // Work on a whole sheet runs in slices of about this long, handing the page
  // back between them, so that typing, clicks and drawing go on meanwhile.
  const SLICE_MS = 12;
  const now = () => (root.performance ? root.performance.now() : Date.now());
  const toPage = () => new Promise((r) => setTimeout(r, 0));

  // Calls fn(item, index) for each item of list in order, in slices.
  async function eachInSlices(list, fn) {
    let sliceStart = now();
    for (let i = 0; i < list.length; i++) {
      fn(list[i], i);
      if ((i & 31) === 31 && now() - sliceStart > SLICE_MS) {
        await toPage();
        sliceStart = now();
      }
    }
  }

  // The results of fn(item, index) for each item of list, in slices.
  async function mapInSlices(list, fn) {
    const out = new Array(list.length);
    await eachInSlices(list, (item, i) => (out[i] = fn(item, i)));
    return out;
  }

  // ---------------------------------------------------------------- table

  const blankish = (v) => v === null || v === undefined || String(v).trim() === '' || String(v).trim().toLowerCase() === 'nan';

  // The header row among the first rows: most values, and 6 more for each that holds a header word.
  function headerRowIndex(grid) {
    let best = -1;
    let bestScore = -1;
    grid.slice(0, HEADER_SCAN_ROWS).forEach((row, i) => {
      const values = row.filter((v) => !blankish(v)).map((v) => String(v).toLowerCase());
      if (values.length < 2) return;
      const score = values.length + 6 * values.filter((v) => KEYWORDS.some((k) => v.includes(k))).length;
      if (score > bestScore) {
        best = i;
        bestScore = score;
      }
    });
    return best < 0 ? 0 : best;
  }

  // Column names: repeated ones numbered .1, .2 …, unnamed ones "عمود_{n}".
  function columnNames(header, width) {
    const counts = new Map();
    const out = [];
    for (let i = 0; i < width; i++) {
      const v = header[i];
      let name = v === null || v === undefined || v === '' ? 'Unnamed: ' + i : String(v);
      let seen = counts.get(name) || 0;
      while (seen > 0) {
        counts.set(name, seen + 1);
        name = name + '.' + seen;
        seen = counts.get(name) || 0;
      }
      counts.set(name, seen + 1);
      out.push(name);
    }
    return out.map((n, i) => {
      const t = n.trim();
      return t === '' || t.toLowerCase().startsWith('unnamed:') || t.toLowerCase() === 'nan' ? 'عمود_' + (i + 1) : t;
    });
  }

  // The header row's index, the body rows and the column names of a grid.
  function tableShape(grid) {
    const rows = grid || [];
    const headerIdx = headerRowIndex(rows);
    const header = rows[headerIdx] || [];
    const body = rows.slice(headerIdx + 1);
    let width = header.length;
    for (const r of body) if (r.length > width) width = r.length;
    return { headerIdx, body, columns: columnNames(header, width) };
  }

  // One body row as a record keyed by column name.
  function recordOf(columns, r) {
    const rec = {};
    columns.forEach((c, i) => (rec[c] = r[i] === null || r[i] === undefined ? '' : String(r[i])));
    return rec;
  }

  // A table from a grid of cell texts: columns, records and the header row's index.
  function tableFromGrid(grid) {
    const { headerIdx, body, columns } = tableShape(grid);
    return { columns, rows: body.map((r) => recordOf(columns, r)), header_row_idx: headerIdx };
  }

  // The same table, built in slices.
  async function tableFromGridInSlices(grid) {
    const { headerIdx, body, columns } = tableShape(grid);
    return { columns, rows: await mapInSlices(body, (r) => recordOf(columns, r)), header_row_idx: headerIdx };
  }

  async function readDataframe(file) {
    return tableFromGridInSlices(await readGrid(file, 'catalog'));
  }

  // ---------------------------------------------------------------- cells

  const NULL_WORDS = ['nan', 'null', 'none'];
  function cleanText(v) {
    if (v === null || v === undefined) return '';
    const s = String(v).trim();
    return NULL_WORDS.includes(s.toLowerCase()) ? '' : s;
  }
  const DECIMAL = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/;
  function cleanNumber(v, fallback = 0) {
    const s = cleanText(v).replace(/,/g, '');
    if (s === '' || !DECIMAL.test(s)) return fallback;
    const n = Number(s);
    return Number.isFinite(n) ? n : fallback;
  }

  const TAX_NONE = ['', 'nan', 'null', 'none', '<na>'];
  const TAX_ZERO = ['false', 'f', '0', '0.0', '0%', 'no', 'off', 'غير خاضع', 'معفى', 'معفي', 'بدون', 'exempt'];
  const TAX_FULL = ['vat', 'true', 't', 'yes', 'on', 'خاضع', 'ضريبة', 'خاضع للضريبة', 'خاضع للقيمة المضافة', 'قيمة مضافة'];
  const STANDARD_RATE = 15;

  // The tax rate of a cell: {has, rate}; a fraction up to 1 is a share of 100.
  function parseTaxRateCell(v) {
    const s = v === null || v === undefined ? '' : String(v).trim().toLowerCase();
    if (TAX_NONE.includes(s)) return { has: false, rate: 0 };
    if (TAX_ZERO.includes(s)) return { has: true, rate: 0 };
    if (TAX_FULL.includes(s)) return { has: true, rate: STANDARD_RATE };
    const m = /[-+]?\d*\.?\d+/.exec(s.replace(/,/g, ''));
    if (m) {
      const n = Number(m[0]);
      return { has: true, rate: parser.pyRound(n > 0 && n <= 1 ? n * 100 : n, 2) };
    }
    if (s.includes('vat') || s.includes('tax') || s.includes('ضريب')) return { has: true, rate: STANDARD_RATE };
    return { has: false, rate: 0 };
  }

  // ---------------------------------------------------------------- host

  // The page's fetch as it was before this module: the offline layer and the device id.
  const innerFetch = root.fetch ? root.fetch.bind(root) : null;

  async function hostCall(path, body) {
    const init = body === undefined ? { cache: 'no-store' } : { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) };
    const res = await innerFetch(path, init);
    let data = null;
    try {
      data = await res.json();
    } catch {
      data = null;
    }
    if (!res.ok || !data || data.success === false) {
      throw new Error((data && (data.message || data.detail)) || 'خطأ من الجهاز الرئيسي (HTTP ' + res.status + ')');
    }
    return data;
  }

  // ---------------------------------------------------------------- products

  const FIELD_ORDER = ['code', 'name_ar', 'name_en', 'scientific_name', 'company', 'category', 'selling_price', 'unit_price', 'wholesale_price', 'tax_rate', 'unit', 'unit_divisions'];
  const colOf = (mapping, field) => {
    const c = mapping && mapping[field + '_col'];
    return typeof c === 'string' && c !== '' ? c : '';
  };
  const colsOf = (mapping, key) => (Array.isArray(mapping && mapping[key]) ? mapping[key].filter((c) => typeof c === 'string' && c !== '') : []);
  const allDigits = (s) => /^\d+$/.test(s);
  const unpadded = (s) => s.replace(/^0+(?=\d)/, '');
  const isBool = (s) => ['true', 'false'].includes(s.toLowerCase());

  function mappedFields(mapping) {
    const out = [];
    for (const f of FIELD_ORDER) {
      if (!colOf(mapping, f)) continue;
      out.push(f);
      if (f === 'unit_price') out.push('cost_price');
    }
    if (colsOf(mapping, 'barcode_cols').length) out.push('barcode');
    if (colsOf(mapping, 'gtin_cols').length) out.push('gtin');
    return out;
  }

  // The barcodes and GTINs of one row, each once.
  function rowCodes(p, row, mapping) {
    const barcodes = [];
    const gtins = [];
    const add = (list, v) => {
      if (v && !isBool(v) && !list.includes(v)) list.push(v);
    };
    for (const col of colsOf(mapping, 'barcode_cols')) {
      for (const part of p.splitBarcodes(row[col])) {
        const code = p.cleanBarcodePreserveZeros(part);
        add(barcodes, code);
        if (code && !isBool(code)) add(gtins, p.extractCleanGtin(code));
      }
    }
    for (const col of colsOf(mapping, 'gtin_cols')) {
      for (const part of p.splitBarcodes(row[col])) add(gtins, p.extractCleanGtin(part) || p.cleanBarcodePreserveZeros(part));
    }
    return { barcodes, gtins };
  }

  async function lookup(codes, barcodes) {
    const merged = { products: {}, barcodes: {}, max_code: 0 };
    const rounds = Math.max(Math.ceil(codes.length / LOOKUP_CHUNK), Math.ceil(barcodes.length / LOOKUP_CHUNK));
    for (let i = 0; i < rounds; i++) {
      const part = await hostCall('/api/catalog/import/lookup', {
        codes: codes.slice(i * LOOKUP_CHUNK, (i + 1) * LOOKUP_CHUNK),
        barcodes: barcodes.slice(i * LOOKUP_CHUNK, (i + 1) * LOOKUP_CHUNK),
      });
      Object.assign(merged.products, part.products || {});
      Object.assign(merged.barcodes, part.barcodes || {});
      merged.max_code = Math.max(merged.max_code, Number(part.max_code) || 0);
    }
    return merged;
  }

  // Import items from the table and the user's mapping, with the rows skipped and the conflicts counted.
  async function parseAndValidate(table, mapping) {
    const p = await needParser();
    mapping = mapping || {};
    const rows = (table && table.rows) || [];
    const columns = new Set((table && table.columns) || []);
    const headerIdx = Number((table && table.header_row_idx) || 0);
    const mapped = mappedFields(mapping);
    const codeCol = colOf(mapping, 'code');

    // First pass: codes and barcodes, for one lookup on the main device.
    const first = await mapInSlices(rows, (row) => {
      let code = '';
      if (codeCol) {
        const cell = cleanText(row[codeCol]);
        code = p.cleanNumericCode(cell);
        if (!code && cell) code = cell.replace(/[^\p{L}\p{N}_.-]/gu, '');
      }
      return { code, ...rowCodes(p, row, mapping) };
    });
    const codeSet = new Set();
    const barcodeSet = new Set();
    for (const f of first) {
      if (f.code) {
        codeSet.add(f.code);
        if (allDigits(f.code)) {
          codeSet.add(f.code.padStart(10, '0'));
          codeSet.add(unpadded(f.code));
        }
      }
      for (const b of f.gtins.concat(f.barcodes)) barcodeSet.add(b);
    }
    const found = await lookup([...codeSet], [...barcodeSet]);
    const known = (c) => Object.prototype.hasOwnProperty.call(found.products, c);

    const taxCol = colOf(mapping, 'tax_rate');
    const groupCol = colOf(mapping, 'grouping');
    const cell = (row, f) => {
      const c = colOf(mapping, f);
      return c ? cleanText(row[c]) : '';
    };
    const price = (row, f) => {
      const c = colOf(mapping, f);
      return c ? cleanNumber(row[c]) : 0;
    };
    const items = [];
    const skipped = [];
    const groups = new Map();

    await eachInSlices(rows, (row, i) => {
      const rowNumber = i + headerIdx + 2;
      const { barcodes, gtins } = first[i];
      let code = first[i].code;
      const tax = taxCol && columns.has(taxCol) ? parseTaxRateCell(row[taxCol]) : { has: false, rate: 0 };
      const values = {
        name_ar: cell(row, 'name_ar'),
        name_en: cell(row, 'name_en'),
        scientific_name: cell(row, 'scientific_name'),
        company: cell(row, 'company'),
        selling_price: price(row, 'selling_price'),
        wholesale_price: price(row, 'wholesale_price'),
        unit_price: price(row, 'unit_price'),
      };
      if (!code) {
        const hit = gtins.concat(barcodes).find((b) => found.barcodes[b]);
        if (hit) code = String(found.barcodes[hit]);
      } else if (allDigits(code) && !known(code)) {
        const padded = code.padStart(10, '0');
        if (known(padded)) code = padded;
        else if (known(unpadded(code))) code = unpadded(code);
      }
      const key = groupCol && columns.has(groupCol) ? cleanText(row[groupCol]) : code;

      const seen = key ? groups.get(key) : undefined;
      if (seen) {
        for (const b of barcodes) if (!seen.barcode_list.includes(b)) seen.barcode_list.push(b);
        for (const g of gtins) if (!seen.gtin_list.includes(g)) seen.gtin_list.push(g);
        for (const f of ['name_ar', 'name_en', 'scientific_name', 'company']) if (!seen[f] && values[f]) seen[f] = values[f];
        for (const f of ['selling_price', 'wholesale_price', 'unit_price']) if (!seen[f] && values[f] > 0) seen[f] = values[f];
        if (!seen.tax_rate && tax.has && tax.rate > 0) {
          seen.tax_rate = tax.rate;
          if (!seen.mapped_fields.includes('tax_rate')) seen.mapped_fields.push('tax_rate');
        }
        return;
      }
      const card = code && known(code) ? found.products[code] : null;
      if (!values.name_ar && !values.name_en && !card) {
        skipped.push({ row_number: rowNumber, reason: 'اسم الصنف فارغ (لم يتم العثور على اسم عربي أو إنجليزي في هذا الصف).' });
        return;
      }
      const item = {
        code,
        ...values,
        name: values.name_ar || values.name_en || (card && (card.name || card.name_ar || card.name_en)) || '',
        category: cell(row, 'category'),
        tax_rate: tax.rate,
        unit: cell(row, 'unit') || 'علبة',
        unit_divisions: cell(row, 'unit_divisions'),
        barcode_list: barcodes.slice(),
        gtin_list: gtins.slice(),
        mapped_fields: taxCol && !tax.has ? mapped.filter((f) => f !== 'tax_rate') : mapped.slice(),
        is_update: !!card,
      };
      items.push(item);
      if (key) groups.set(key, item);
    });

    // Conflicts: a code claimed twice in the file, or registered on the host for another product.
    let conflicts = 0;
    const claimed = new Map();
    await eachInSlices(items, (item) => {
      for (const value of item.barcode_list.concat(item.gtin_list)) {
        const owner = claimed.get(value);
        if (owner === undefined) claimed.set(value, item.name);
        else if (owner !== item.name) conflicts++;
        const onHost = found.barcodes[value];
        if (onHost !== undefined && (!item.code || String(onHost) !== item.code)) conflicts++;
      }
    });
    return { items, skipped, conflicts, total_rows: rows.length, lookup: found };
  }

  // ---------------------------------------------------------------- preview

  const taxText = (rate) => (Number(rate) > 0 ? parser.pyRound(Number(rate), 0) + '% (VAT)' : 'غير خاضع (0%)');
  const numOr0 = (v) => (Number.isFinite(Number(v)) ? Number(v) : 0);
  const cardList = (card, key, single) => {
    const l = Array.isArray(card[key]) ? card[key].map(String).filter(Boolean) : [];
    return l.length || !card[single] ? l : [String(card[single])];
  };

  // The changes an update makes to its card, keyed by field (barcodes and gtins as added and removed lists).
  function diffOf(item, card, replace) {
    const out = {};
    const has = (f) => item.mapped_fields.includes(f);
    for (const [f, label] of [['selling_price', 'سعر البيع'], ['wholesale_price', 'سعر الجملة']]) {
      if (has(f) && Math.abs(numOr0(card[f]) - item[f]) > 0.001) out[f] = { label, old: numOr0(card[f]), new: item[f] };
    }
    if (has('cost_price')) {
      const old = card.cost_price !== undefined && card.cost_price !== null ? numOr0(card.cost_price) : numOr0(card.unit_price);
      if (Math.abs(old - item.unit_price) > 0.001) out.cost_price = { label: 'سعر التكلفة', old: numOr0(card.cost_price), new: item.unit_price };
    }
    if (has('tax_rate') && Math.abs(numOr0(card.tax_rate) - item.tax_rate) > 0.001) {
      out.tax_rate = { label: 'الضريبة', old: taxText(card.tax_rate), new: taxText(item.tax_rate) };
    }
    for (const [f, label] of [['name_ar', 'الاسم بالعربي'], ['name_en', 'الاسم بالإنجليزي'], ['scientific_name', 'الاسم العلمي'], ['company', 'الشركة']]) {
      if (has(f) && item[f] && item[f] !== String(card[f] || '')) out[f] = { label, old: String(card[f] || ''), new: item[f] };
    }
    for (const [f, key, list, single, label] of [
      ['barcode', 'barcodes', 'barcode_list', 'barcode', 'الباركودات'],
      ['gtin', 'gtins', 'gtin_list', 'gtin', 'GTIN'],
    ]) {
      if (!has(f)) continue;
      const onCard = cardList(card, list, single);
      const added = item[list].filter((v) => !onCard.includes(v));
      const removed = replace ? onCard.filter((v) => !item[list].includes(v)) : [];
      if (!added.length && !removed.length) continue;
      out[key] = replace ? { label: label + ' (وضع الاستبدال)', added, removed } : { label: label + ' (إضافة)', added };
    }
    return out;
  }

  async function preview(table, mapping, replace, limit = PREVIEW_ITEMS, onlyNew = false) {
    const parsed = await parseAndValidate(table, mapping);
    const next = await hostCall('/api/catalog/next-code');
    const firstNew = parseInt(next.code, 10) || 1;
    let newIndex = 0;
    const previewItems = [];
    await eachInSlices(parsed.items, (item) => {
      const position = item.code ? -1 : newIndex++;
      if (previewItems.length >= limit) return;
      const card = item.is_update ? parsed.lookup.products[item.code] : null;
      previewItems.push({
        ...item,
        system_code_preview: item.code || String(firstNew + position),
        diff: card && !onlyNew ? diffOf(item, card, !!replace) : {},
      });
    });
    const existing = parsed.items.filter((i) => i.is_update).length;
    return {
      success: true,
      only_new: !!onlyNew,
      existing_count: existing,
      total_file_rows: parsed.total_rows,
      valid_products_count: parsed.items.length,
      updates_count: onlyNew ? 0 : existing,
      new_count: parsed.items.length - existing,
      conflicts_count: parsed.conflicts,
      skipped_count: parsed.skipped.length,
      preview_items: previewItems,
      skipped_rows: parsed.skipped.slice(0, SKIPPED_SHOWN),
    };
  }

  // ---------------------------------------------------------------- commit

  const fmt = (n) => Number(n).toLocaleString('en-US');
  const ITEM_KEYS = ['code', 'name_ar', 'name_en', 'name', 'scientific_name', 'company', 'category', 'selling_price', 'wholesale_price', 'unit_price', 'tax_rate', 'unit', 'unit_divisions', 'barcode_list', 'gtin_list', 'mapped_fields'];

  async function commit(table, mapping, replace, fileName, onProgress, onlyNew = false) {
    const parsed = await parseAndValidate(table, mapping);
    const items = parsed.items;
    if (!items.length) return { success: false, message: 'لا توجد أصناف صالحة للاستيراد في الملف.' };
    let before = null;
    try {
      before = Number((await hostCall('/api/stats')).products_count);
      if (!Number.isFinite(before)) before = null;
    } catch {
      before = null;
    }
    const sums = { updated_count: 0, new_count: 0, skipped_existing_count: 0 };
    for (let i = 0; i < items.length; i += COMMIT_CHUNK) {
      const chunk = items.slice(i, i + COMMIT_CHUNK).map((it) => Object.fromEntries(ITEM_KEYS.map((k) => [k, it[k]])));
      const answer = await hostCall('/api/catalog/import/commit', { items: chunk, replace_barcodes: !!replace, only_new: !!onlyNew });
      for (const k of Object.keys(sums)) sums[k] += Number(answer[k]) || 0;
      if (typeof onProgress === 'function') onProgress(Math.min(i + COMMIT_CHUNK, items.length), items.length);
    }
    await hostCall('/api/catalog/import/finish', {
      file_name: fileName || 'catalog.xlsx',
      updated_count: sums.updated_count,
      new_count: sums.new_count,
      replace_barcodes: !!replace,
    });
    const added = sums.new_count;
    let message = onlyNew
      ? 'تمت إضافة ' + fmt(added) + ' صنف جديد، والأصناف الموجودة (' + fmt(sums.skipped_existing_count) + ') متغيرتش.'
      : 'تمت إضافة ' + fmt(added) + ' صنف جديد وتحديث ' + fmt(sums.updated_count) + ' صنف موجود.';
    if (before !== null) message += ' كارت الصنف كان ' + fmt(before) + ' صنف وبقى ' + fmt(before + added) + ' صنف.';
    message += ' مفيش أي صنف اتمسح.';
    return {
      success: true,
      message,
      products_before: before,
      products_after: before === null ? null : before + added,
      imported_count: items.length,
      ...sums,
      total_file_rows: parsed.total_rows,
      skipped_count: parsed.skipped.length,
    };
  }

  // ---------------------------------------------------------------- invoice file

  async function importInvoiceFile(file, invoiceId, userName) {
    let columns;
    let rows;
    if (/\.txt$/i.test(file.name || '')) {
      const lines = (await file.text()).split(/\r\n|\n|\r/).map((l) => l.trim()).filter(Boolean);
      if (!lines.length) return { success: false, message: 'الملف النصي فارغ.' };
      columns = ['qr_code'];
      rows = lines.map((l) => ({ qr_code: l }));
    } else {
      const table = await readDataframe(file);
      columns = table.columns;
      rows = table.rows;
    }
    if (!rows.length) return { success: false, message: 'ملف الفاتورة فارغ.' };
    let id = /^\d+$/.test(String(invoiceId || '')) ? String(invoiceId) : '';
    let imported = 0;
    let skipped = 0;
    for (let i = 0; i < rows.length; i += INVOICE_CHUNK) {
      const answer = await hostCall('/api/invoice/import/rows', { invoice_id: id, columns, rows: rows.slice(i, i + INVOICE_CHUNK), idx_offset: i, user_name: userName });
      if (answer.invoice_id !== undefined && answer.invoice_id !== null) id = String(answer.invoice_id);
      imported += Number(answer.imported_count) || 0;
      skipped += Number(answer.skipped_count) || 0;
    }
    return hostCall('/api/invoice/import/finish', { invoice_id: id, imported_count: imported, skipped_count: skipped });
  }

  // ---------------------------------------------------------------- addresses

  const uploads = new Map();
  const hex8 = () => Array.from(crypto.getRandomValues(new Uint8Array(4)), (b) => b.toString(16).padStart(2, '0')).join('');
  class Refusal extends Error {}

  // Reads a file, keeps its table under a new file id and describes it.
  async function inspect(file) {
    const name = (file && file.name) || 'catalog.xlsx';
    const table = await readDataframe(file);
    const fileId = 'catalog_' + hex8() + '_' + name;
    uploads.set(fileId, { table, name });
    return { success: true, file_id: fileId, headers: table.columns };
  }

  const formFile = (body) => {
    const f = body && typeof body.get === 'function' ? body.get('file') : null;
    return f && typeof f === 'object' && typeof f.arrayBuffer === 'function' ? f : null;
  };
  const jsonBody = (body) => {
    try {
      return typeof body === 'string' ? JSON.parse(body) || {} : {};
    } catch {
      return {};
    }
  };
  function uploadOf(body) {
    const up = uploads.get(String(body.file_id || ''));
    if (!up) throw new Refusal('انتهت صلاحية الملف المرفوع، يرجى رفعه مرة أخرى.');
    return up;
  }

  const ROUTES = {
    '/api/catalog/upload-excel': async (init) => {
      const file = formFile(init.body);
      if (!file) throw new Refusal('لم يتم إرسال ملف Excel. يرجى اختيار ملف صالح.');
      return inspect(file);
    },
    '/api/catalog/preview-import': async (init) => {
      const body = jsonBody(init.body);
      const up = uploadOf(body);
      return preview(up.table, body.mapping || {}, !!body.replace_barcodes, PREVIEW_ITEMS, body.update_existing !== true);
    },
    '/api/catalog/commit-import': async (init) => {
      const body = jsonBody(init.body);
      const up = uploadOf(body);
      const button = root.document && root.document.getElementById('btn-commit-import');
      const progress = (done, all) => {
        if (button) button.textContent = 'جاري الحفظ… ' + done + ' / ' + all + ' صنف';
      };
      return commit(up.table, body.mapping || {}, !!body.replace_barcodes, up.name, progress, body.update_existing !== true);
    },
    '/api/invoice/upload-file': async (init) => {
      const file = formFile(init.body);
      if (!file) throw new Refusal('لم يتم إرسال ملف الفاتورة.');
      const form = init.body;
      return importInvoiceFile(file, form.get('invoice_id') || '', form.get('user_name') || 'المسؤول');
    },
  };

  const answer = (value, status) => new Response(JSON.stringify(value), { status, headers: { 'Content-Type': 'application/json; charset=utf-8' } });

  // The outermost fetch: the import addresses are answered here, everything else passes on.
  async function importFetch(input, init = {}) {
    let path = '';
    try {
      path = new URL(input instanceof Request ? input.url : String(input), root.location.href).pathname;
    } catch {
      path = '';
    }
    const route = ROUTES[path];
    const method = String(init.method || (input instanceof Request ? input.method : 'GET')).toUpperCase();
    if (!route || method !== 'POST') return innerFetch(input, init);
    try {
      const value = await route(init);
      return answer(value, value && value.success === false ? 400 : 200);
    } catch (err) {
      return answer({ success: false, message: String((err && err.message) || err) }, 400);
    }
  }

  if (innerFetch) root.fetch = importFetch;

  root.KestovCatalogImport = {
    __built: true,
    readDataframe,
    parseTaxRateCell,
    parseAndValidate,
    preview,
    commit,
    inspect,
    tableFromGrid,
    readGrid,
    importInvoiceFile,
    ready: parserLoad,
  };
})();
