// What a pharmacist can see and reach on a screen, measured in the page:
// each named control in the view and not covered by another element (the
// element at the centre of its box is the control or inside it), the page no
// wider than the window, and every visible text at a contrast of at least
// 4.5:1 against what is painted behind it.

export const SIZES = [
  { width: 360, height: 640 },
  { width: 390, height: 844 },
  { width: 1024, height: 700 },
  { width: 1366, height: 768 },
];

// Runs in the page. `controls` are [name, selector]; with `scroll` each is
// first scrolled into the middle of its scrolling box, else it must be
// reachable where the page stands.
function reachInPage({ controls, scroll }) {
  const trouble = [];
  const w = window.innerWidth;
  const h = window.innerHeight;
  for (const [name, selector] of controls) {
    const el = document.querySelector(selector);
    if (!el) {
      trouble.push(`${name}: missing (${selector})`);
      continue;
    }
    if (scroll) {
      el.scrollIntoView({ block: 'center', inline: 'nearest' });
      // Up and down only: a page scrolled sideways hides what a user never sees.
      window.scrollTo(0, window.scrollY);
    }
    const r = el.getBoundingClientRect();
    if (r.width < 1 || r.height < 1) {
      trouble.push(`${name}: not shown`);
      continue;
    }
    if (r.left < -0.5 || r.top < -0.5 || r.right > w + 0.5 || r.bottom > h + 0.5) {
      trouble.push(`${name}: outside the view (${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.width)}×${Math.round(r.height)} in ${w}×${h})`);
      continue;
    }
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    if (!hit || (hit !== el && !el.contains(hit) && !(el.control && el.control === hit))) {
      const who = hit ? hit.tagName.toLowerCase() + (hit.id ? '#' + hit.id : '') + (hit.className && typeof hit.className === 'string' ? '.' + hit.className.trim().split(/\s+/).slice(0, 3).join('.') : '') : 'nothing';
      trouble.push(`${name}: covered by ${who}`);
    }
  }
  const wide = Math.max(document.documentElement.scrollWidth, document.body.scrollWidth);
  if (wide > w + 1) trouble.push(`the page is ${wide} px wide in a ${w} px window`);
  return trouble;
}

// Runs in the page: every element with its own visible text whose colour,
// blended over the backgrounds painted under it, is below 4.5:1. Text on a
// picture or a gradient is measured against that layer's first colour stop;
// disabled controls are left out, as contrast rules leave them.
function contrastInPage() {
  // Any CSS colour (rgb, oklch, color-mix...) as sRGB, read back from a canvas pixel.
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = 1;
  const g = canvas.getContext('2d', { willReadFrequently: true });
  const known = new Map();
  const parse = (c) => {
    if (!c || c === 'transparent') return null;
    if (known.has(c)) return known.get(c);
    g.clearRect(0, 0, 1, 1);
    g.fillStyle = 'rgba(0, 0, 0, 0)';
    g.fillStyle = c;
    g.fillRect(0, 0, 1, 1);
    const [r, gr, b, a] = g.getImageData(0, 0, 1, 1).data;
    const out = a ? { r, g: gr, b, a: a / 255 } : null;
    known.set(c, out);
    return out;
  };
  const over = (top, bottom) => {
    const a = top.a;
    return { r: top.r * a + bottom.r * (1 - a), g: top.g * a + bottom.g * (1 - a), b: top.b * a + bottom.b * (1 - a), a: 1 };
  };
  const lum = (c) => {
    const f = (v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * f(c.r) + 0.7152 * f(c.g) + 0.0722 * f(c.b);
  };
  const ratio = (a, b) => {
    const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
    return (x + 0.05) / (y + 0.05);
  };
  const layerColour = (style) => {
    const bg = parse(style.backgroundColor) || { r: 0, g: 0, b: 0, a: 0 };
    const image = style.backgroundImage;
    if (image && image !== 'none') {
      const stop = /(?:rgba?|oklch|oklab|lab|lch|color)\([^)]*\)/.exec(image);
      if (stop) return parse(stop[0]);
    }
    return bg;
  };
  const out = [];
  const seen = new Set();
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (!/[\p{L}\p{N}]/u.test(node.nodeValue)) continue;
    const el = node.parentElement;
    if (!el || seen.has(el)) continue;
    seen.add(el);
    if (el.closest('[disabled], [aria-disabled="true"], script, style, option, noscript')) continue;
    const style = getComputedStyle(el);
    if (style.visibility !== 'visible' || !el.getClientRects().length) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    const box = range.getBoundingClientRect();
    if (box.width < 1 || box.height < 1) continue;
    // The layers from the page down to the text, each with its opacity.
    const chain = [];
    for (let e = el; e; e = e.parentElement) chain.unshift(e);
    let backdrop = { r: 255, g: 255, b: 255, a: 1 };
    let opacity = 1;
    for (const e of chain) {
      const s = getComputedStyle(e);
      opacity *= Number(s.opacity);
      const c = layerColour(s);
      if (c && c.a > 0) backdrop = over({ ...c, a: c.a * opacity }, backdrop);
    }
    const fg = parse(style.color);
    if (!fg) continue;
    const text = over({ ...fg, a: fg.a * opacity }, backdrop);
    const r = ratio(text, backdrop);
    if (r < 4.5) {
      const label = el.tagName.toLowerCase() + (el.id ? '#' + el.id : '');
      out.push(`${label} "${node.nodeValue.trim().slice(0, 40)}" ${r.toFixed(2)}:1 (${style.color} on rgb(${Math.round(backdrop.r)}, ${Math.round(backdrop.g)}, ${Math.round(backdrop.b)}))`);
    }
  }
  return out;
}

// Problems of reach on the page as it stands (or with each control scrolled to).
export async function unreachable(page, controls, { scroll = true } = {}) {
  return page.evaluate(reachInPage, { controls, scroll });
}

// Texts under 4.5:1 on the page as it stands.
export async function lowContrast(page) {
  return page.evaluate(contrastInPage);
}

// Both, as one list for an assertion's message.
export async function screenTrouble(page, controls, options) {
  const reach = await unreachable(page, controls, options);
  const contrast = await lowContrast(page);
  return [...reach, ...contrast.map((c) => 'contrast: ' + c)];
}
