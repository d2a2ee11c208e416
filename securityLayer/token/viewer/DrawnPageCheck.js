// The check of the drawn page (DrawnPageCheck.h): the body of an async
// function that the host runs in a script world of its own, with the
// arguments `expected` (a string, or undefined when the page's own text is
// expected), `inkTiles` (the most screens holding text of a page whose
// characters' ink the host judges in its pixels, 0 for none) and `rulesOff`
// (rules a test switched off, or undefined). It answers a JSON verdict.
// When the page passes and its text lies on no more than inkTiles screens,
// the verdict says "pixels", and the world
// keeps for the host's next calls the ink of every character and the
// colours every picture draws (inkBoxes)
// and the blocks it laid out for the check (laidOutForCheck), so that the
// host's pictures of the page show all of it. The build takes this file
// into the module byte for byte.

// Boxes are compared with a tolerance of a pixel: the engine places text at
// fractions of a pixel, and neighbouring boxes of one line or of two lines
// may touch.
const TOLERANCE = 1;
// What a glyph draws is judged by its ink box: its extent above and below
// the baseline as the font draws it, across the advance the layout gives
// it. Ink boxes are coarser than the ink: at a line height of 1 an accent
// over a capital reaches into the box of a descender in the line above. The
// ink boxes of two lines may share this much of the smaller font's size.
const INK_SHARE = 0.2;
// A box meets a character's ink when they share more than this much of a
// pixel each way.
const MEETS = 0.5;
// A text that wraps in a column narrower than this many times its font
// size stands a letter or two to a line.
const NARROW_MEASURE = 2;
// A word broken over lines that hold fewer than this many of its
// characters each reads as several: "100", "000", "0".
const FEW_CHARACTERS = 5;
// A text's decoration (a line under, over or through it) stands out from
// the text's background at least as much as this contrast ratio: one that
// does not would erase a row of the text's pixels.
const DECORATION_CONTRAST = 3;
// A picture is drawn at the size its place gives it within this many
// pixels each way: the layout rounds each box it is placed in.
const PICTURE_SLACK = 2;
// The most samples of its colours a picture hands over, and of all
// pictures of a page together: one drawn larger is sampled every few
// pixels. A picture wider than the most side (or more than four times as
// tall) is judged by its layout alone. Its pixels are read in bands of rows
// (of whole cells of samples), and a cell is searched for its sample within
// at most its first MOST_CELL_SIDE pixels each way.
const MOST_SAMPLES_EACH = 16384;
const MOST_PICTURE_SAMPLES = 1 << 20;
const MOST_PICTURE_SIDE = 8192;
const PICTURE_BAND = 256;
const MOST_CELL_SIDE = 256;
// The side of the small drawing a picture's commonest colour is taken from.
const COMMON_SIDE = 64;
// A byte's two hex digits.
const HEX = Array.from({length: 256}, (_, byte) => byte.toString(16).padStart(2, '0'));
// The characters whose ink is measured alone: letters, digits and signs of
// the scripts that draw each character as it is (Latin, Greek, Cyrillic),
// without marks set over them.
const SHAPED_ALONE = /^[\u0021-\u02FF\u0370-\u03FF\u0400-\u04FF\u1E00-\u1EFF\u2010-\u20CF]$/;

const root = document.documentElement;
let texts = 0, boxCount = 0;
const answer = (rule, text) => JSON.stringify({
  ok: rule === '', rule: rule, texts: texts, boxes: boxCount, pixels: inksKept,
  text: String(text || '').replace(/\s+/g, ' ').trim().slice(0, 60)});
const strip = text => String(text).replace(/\s+/g, '');
// The argument is declared only when the host gave it.
const given = typeof expected === 'string' ? expected : null;
const inkLimit = typeof inkTiles === 'number' ? inkTiles : 0;
const off = typeof rulesOff === 'string' ? rulesOff.split(',') : [];
globalThis.inkBoxes = null;
globalThis.laidOutForCheck = null;
let inksKept = false;
if (!root)
  return answer(given !== null && strip(given) !== '' ? 'missing' : '', given);
const width = root.clientWidth;
const scrollX = window.scrollX, scrollY = window.scrollY;
// The view scrolls as the root's overflow says, or as the body's when the
// root's is visible; then the body is no clip. A view that does not scroll
// one way shows the page only as far as its first screen reaches that way:
// what lies beyond it no person can reach.
const rootStyle = getComputedStyle(root);
const rootVisible = rootStyle.overflowX === 'visible' && rootStyle.overflowY === 'visible';
const viewportStyle = rootVisible && document.body ? getComputedStyle(document.body) : rootStyle;
const locked = overflow => overflow === 'hidden' || overflow === 'clip';
const reach = {right: locked(viewportStyle.overflowX) ? root.clientWidth : Infinity,
               bottom: locked(viewportStyle.overflowY) ? root.clientHeight : Infinity};

// What the computed style of an element says about the text in it.
const WHITE = [255, 255, 255, 1];
const color = text => {
  const m = String(text).match(/[\d.]+/g);
  return m && m.length >= 3 ? [+m[0], +m[1], +m[2], m.length > 3 ? +m[3] : 1] : null;
};
const blend = (top, under) =>
  [0, 1, 2].map(i => top[i] * top[3] + under[i] * (1 - top[3])).concat([1]);
const luminance = c => {
  const f = v => { v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]);
};
// The boxes a table draws its rows, row groups and columns in are painted
// behind their own cells only.
const TABLE_PARTS = new Set(['table-row', 'table-row-group', 'table-header-group', 'table-footer-group',
                             'table-column', 'table-column-group']);
const INLINE = new Set(['inline', 'contents', 'none']);
// The font of a style for the canvas, at a multiple of its size.
const fontOf = (style, scale) => style.fontStyle + (style.fontVariantCaps === 'small-caps' ? ' small-caps ' : ' ') +
  style.fontWeight + ' ' + parseFloat(style.fontSize) * scale + 'px ' + style.fontFamily;
// Ink is measured at this multiple of the size, for fractions of a pixel.
const INK_SCALE = 8;
const infos = new Map();
const TOP = {background: WHITE, clips: [], shown: true, skip: false, block: null, decorations: []};
function infoOf(element) {
  // Taken from the nearest known ancestor down, without recursion: a page
  // may nest thousands of elements.
  const chain = [];
  for (let e = element; e && !infos.has(e); e = e.parentElement) chain.push(e);
  for (let i = chain.length - 1; i >= 0; --i) {
    const e = chain[i];
    const above = e.parentElement ? infos.get(e.parentElement) : TOP;
    const style = getComputedStyle(e);
    const paint = color(style.backgroundColor) || [0, 0, 0, 0];
    const clipping = e !== root && (e !== document.body || !rootVisible) &&
      (style.overflowX !== 'visible' || style.overflowY !== 'visible');
    // The lines a box draws through, over or under its text are drawn
    // through its inline content and its blocks', but not into an inline
    // block's.
    const own = style.textDecorationLine && style.textDecorationLine !== 'none'
      ? [color(style.textDecorationColor) || [0, 0, 0, 1]] : [];
    const atomic = style.display === 'inline-block' || style.display === 'inline-table';
    const inherited = atomic ? [] : above.decorations;
    const decorations = own.length ? inherited.concat(own) : inherited;
    // The block whose width the lines of its text may take.
    const block = !INLINE.has(style.display) && !TABLE_PARTS.has(style.display);
    infos.set(e, {
      background: paint[3] > 0 ? blend(paint, above.background) : above.background,
      decorations: decorations,
      clips: clipping ? above.clips.concat([e]) : above.clips,
      shown: above.shown && parseFloat(style.opacity) >= 1,
      // The viewer's stylesheet, and the head of a page of its own, which
      // the view does not show.
      skip: above.skip || e.localName === 'style' || (e.localName === 'head' && style.display === 'none'),
      visible: style.visibility === 'visible',
      size: parseFloat(style.fontSize),
      color: color(style.color),
      font: fontOf(style, 1),
      inkFont: fontOf(style, INK_SCALE),
      ltr: style.direction === 'ltr',
      transform: style.textTransform,
      logical: style.unicodeBidi.indexOf('override') >= 0,
      isolated: style.unicodeBidi === 'isolate',
      block: block ? e : above.block,
      weight: parseFloat(style.fontWeight),
      spacing: Math.max(0, parseFloat(style.letterSpacing) || 0),
    });
  }
  return infos.get(element);
}
// The width the lines of a block may take.
function measureOf(block) {
  if (!block) return Infinity;
  const style = getComputedStyle(block);
  return block.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
}
// Whether a character is white space; most are printable ASCII, which is
// not.
const space = c => {
  const code = c.charCodeAt(0);
  return !(code > 32 && code < 127) && /\s/.test(c);
};

// What the fonts draw, measured on a canvas of the check's own, which the
// page never shows: the engine draws its text there as on the page.
const pen = document.createElement('canvas').getContext('2d', {willReadFrequently: true});
let penFont = '';
const usePen = font => {
  if (pen && penFont !== font) pen.font = penFont = font;
};
// For each font its ascent as the layout places the baseline, and the ink
// of each character above and below the baseline (measured at INK_SCALE
// times the size).
const fonts = new Map();
function fontMetrics(font) {
  let known = fonts.get(font);
  if (!known) {
    usePen(font);
    known = {ascent: pen ? pen.measureText('H').fontBoundingBoxAscent : NaN, chars: new Map()};
    fonts.set(font, known);
  }
  return known;
}
function inkOf(inkFont, c) {
  if (!pen) return [NaN, NaN, NaN, NaN];
  const known = fontMetrics(inkFont);
  let ink = known.chars.get(c);
  if (!ink) {
    usePen(inkFont);
    const m = pen.measureText(c);
    ink = [m.actualBoundingBoxAscent / INK_SCALE, m.actualBoundingBoxDescent / INK_SCALE,
           m.actualBoundingBoxLeft / INK_SCALE, m.actualBoundingBoxRight / INK_SCALE];
    known.chars.set(c, ink);
  }
  return ink;
}
// The ink of a text: the most it reaches above and below its baseline.
function inkOfText(inkFont, text) {
  let ascent = -Infinity, descent = -Infinity;
  if (pen) {
    const chars = fontMetrics(inkFont).chars;
    for (const c of text) {
      if (space(c)) continue;
      const ink = chars.get(c) || inkOf(inkFont, c);
      if (ink[0] > ascent) ascent = ink[0];
      if (ink[1] > descent) descent = ink[1];
    }
  }
  return [ascent, descent];
}
// The darkest colour a font draws in ink on a background, as its strokes
// cover the pixels: thin strokes draw lighter than their colour.
const SAMPLE = 'Hlmn01';
const drawn = new Map();
function drawnInk(font, ink, background) {
  const key = font + '|' + ink + '|' + background;
  let darkest = drawn.get(key);
  if (darkest) return darkest;
  darkest = ink;
  if (pen) {
    usePen(font);
    const m = pen.measureText(SAMPLE);
    const w = Math.ceil(m.width) + 4, line = Math.ceil(m.fontBoundingBoxAscent + m.fontBoundingBoxDescent) + 2;
    // The sample at two places across a pixel, as the layout puts text.
    pen.canvas.width = w;
    pen.canvas.height = 2 * line;
    penFont = '';
    usePen(font);
    const rgb = c => 'rgb(' + c[0] + ',' + c[1] + ',' + c[2] + ')';
    pen.fillStyle = rgb(background);
    pen.fillRect(0, 0, w, 2 * line);
    pen.fillStyle = rgb(ink);
    pen.fillText(SAMPLE, 1, 1 + m.fontBoundingBoxAscent);
    pen.fillText(SAMPLE, 1.5, 1 + line + m.fontBoundingBoxAscent);
    const pixels = pen.getImageData(0, 0, w, 2 * line).data;
    let least = Infinity;
    for (let i = 0; i < pixels.length; i += 4) {
      const c = [pixels[i], pixels[i + 1], pixels[i + 2]];
      const l = luminance(c);
      if (l < least) { least = l; darkest = c.concat([1]); }
    }
  }
  drawn.set(key, darkest);
  return darkest;
}

// One pass over the elements: the blocks the view lays out only when they
// come near the screen, and every box that paints something of its own: a
// background, a border, a picture.
const REPLACED = new Set(['img', 'svg', 'video', 'canvas', 'iframe', 'object', 'embed', 'input', 'textarea',
                          'select', 'button', 'meter', 'progress']);
const SIDES = ['Top', 'Right', 'Bottom', 'Left'];
const deferred = [];
const painting = [];
const painters = new Map();
for (const e of document.querySelectorAll('*')) {
  const style = getComputedStyle(e);
  if (style.contentVisibility === 'auto') deferred.push(e);
  // Most elements paint nothing of their own.
  const back = color(style.backgroundColor);
  const replaced = REPLACED.has(e.localName);
  const backed = replaced || (back && back[3] > 0) || style.backgroundImage !== 'none';
  const widths = SIDES.map(side => parseFloat(style['border' + side + 'Width']));
  if (!backed && !widths.some(w => w > 0)) continue;
  if (e === root || e === document.body || style.visibility !== 'visible' ||
      (INLINE.has(style.display) && style.display !== 'inline') || TABLE_PARTS.has(style.display) ||
      parseFloat(style.opacity) === 0)
    continue;
  // What each paints in: a colour, or null for a picture.
  const background = !backed ? undefined : replaced || style.backgroundImage !== 'none' ? null : blend(back, WHITE);
  const borders = SIDES.map((side, i) => {
    const hue = color(style['border' + side + 'Color']);
    const line = style['border' + side + 'Style'];
    return line !== 'none' && line !== 'hidden' && hue && hue[3] > 0 && widths[i] > 0
      ? {width: widths[i], colour: blend(hue, WHITE)} : null;
  });
  if (background === undefined && !borders.some(b => b)) continue;
  const painter = {element: e, background: background, borders: borders, inline: style.display === 'inline',
                   // The content of each of its line boxes lies this far in.
                   above: parseFloat(style.borderTopWidth) + parseFloat(style.paddingTop),
                   below: parseFloat(style.borderBottomWidth) + parseFloat(style.paddingBottom)};
  painting.push(painter);
  painters.set(e, painter);
}
// The pictures of the page that show an image (one the viewer left out
// shows none). The page has loaded: each has its image's size, or none
// when it does not decode. (Asking the engine to decode one would have it
// drawn later, when its decoding ends, not when it is painted.)
const pictures = Array.from(document.images).filter(p => p.getAttribute('src') && !infoOf(p).skip);
// A block the view lays out only when it comes near the screen (the
// source-text page's) is laid out now, as it will be on the screen, and
// left to the view again once the check is done; so is the place the page
// is scrolled to.
for (const e of deferred) e.style.contentVisibility = 'visible';
try {
  return await check();
} finally {
  if (inksKept)
    globalThis.laidOutForCheck = deferred;
  else
    for (const e of deferred) e.style.contentVisibility = '';
  if (window.scrollX !== scrollX || window.scrollY !== scrollY)
    window.scrollTo({left: scrollX, top: scrollY, behavior: 'instant'});
}

async function check() {
// Every text node in document order, template contents too.
const nodes = [];
for (const stack = [root]; stack.length;) {
  const node = stack.pop();
  if (node.nodeType === 3 || node.nodeType === 4) { nodes.push(node); continue; }
  if (node.nodeType !== 1 && node.nodeType !== 11) continue;
  const children = node.localName === 'template' && node.content ? node.content.childNodes : node.childNodes;
  for (let i = children.length - 1; i >= 0; --i) stack.push(children[i]);
}

// Text of white space alone may be drawn as nothing: a space separator at
// the end of a line hangs or collapses.
const BLANK = /^\s*$/;
// Letters and marks that would be set right to left.
const RIGHT_TO_LEFT = /[\u0590-\u08FF\u200F\u202A-\u202E\u2066-\u2069\u061C\uFB1D-\uFDFF\uFE70-\uFEFF]|\uD802[\uDC00-\uDFFF]|\uD803[\uDC00-\uDFFF]|\uD83A[\uDC00-\uDFFF]|\uD83B[\uDC00-\uDEFF]/;
// A run of right-to-left letters with their marks and the spaces between
// them: set apart in its own direction, it reads as written and moves
// nothing outside it (a digit or other neutral in it could move).
function rightToLeftRun(text) {
  for (const c of text) {
    if (c === ' ' || /\p{M}/u.test(c) || (/\p{L}/u.test(c) && RIGHT_TO_LEFT.test(c))) continue;
    return false;
  }
  return true;
}
const range = document.createRange();
// A box of the engine's (in the view, which the check may scroll) on the
// page.
const onPage = r => ({left: r.left + window.scrollX, right: r.right + window.scrollX, top: r.top + window.scrollY,
                      bottom: r.bottom + window.scrollY});
// The boxes of each character of a text that is not white space, taken
// once when first asked for.
const characters = new Map();
function charactersOf(node) {
  let list = characters.get(node);
  if (list) return list;
  list = [];
  const data = node.data;
  for (let i = 0; i < data.length; ++i) {
    const wide = data.charCodeAt(i) >= 0xD800 && data.charCodeAt(i) < 0xDC00 && i + 1 < data.length;
    const end = i + (wide ? 2 : 1);
    if (!space(data[i])) {
      range.setStart(node, i);
      range.setEnd(node, end);
      const c = data.slice(i, end);
      for (const r of range.getClientRects())
        if (r.width > 0)
          list.push(Object.assign(onPage(r), {c: c, at: i}));
    }
    i = end - 1;
  }
  characters.set(node, list);
  return list;
}
// The box inside the borders of an element that clips what overflows it,
// in the view.
function clipOf(clip) {
  const outer = clip.getBoundingClientRect();
  const left = outer.left + clip.clientLeft, top = outer.top + clip.clientTop;
  return {left: left, top: top, right: left + clip.clientWidth, bottom: top + clip.clientHeight};
}
// Whether a box reaches out of another.
const outside = clip => c => c.left < clip.left - TOLERANCE || c.right > clip.right + TOLERANCE ||
                             c.top < clip.top - TOLERANCE || c.bottom > clip.bottom + TOLERANCE;
// Whether a word of a text stands broken over lines that hold fewer than
// FEW_CHARACTERS of its characters each.
function brokenNarrow(node) {
  const list = charactersOf(node);
  let start = 0;
  for (let k = 1; k <= list.length; ++k) {
    const before = list[k - 1], c = list[k];
    if (c && c.at === before.at + before.c.length) continue;
    // The word of list[start] to list[k - 1]: how many of its characters
    // each of its lines holds.
    let most = 0, line = 0, lines = 0;
    for (let i = start; i < k; ++i) {
      if (i > start && list[i].top >= list[i - 1].bottom - TOLERANCE) { line = 0; ++lines; }
      most = Math.max(most, ++line);
    }
    if (lines > 0 && most < FEW_CHARACTERS) return true;
    start = k;
  }
  return false;
}
const read = [];
const boxes = [];
const inked = [];
// Whether a character of node that is not white space has a box for which
// outside holds: a box of a whole line may reach past an edge by the white
// space that hangs at its end.
function inkOutside(node, outside) {
  return charactersOf(node).some(c => outside({left: c.left - scrollX, right: c.right - scrollX,
                                               top: c.top - scrollY, bottom: c.bottom - scrollY}));
}
for (const node of nodes) {
  const parent = node.parentElement;
  const about = parent ? infoOf(parent) : null;
  if (about && about.skip) continue;
  read.push(node.data);
  if (BLANK.test(node.data)) continue;
  ++texts;
  range.selectNodeContents(node);
  const rects = Array.from(range.getClientRects()).filter(r => r.width > 0 && r.height > 0);
  if (!rects.length || !about || !about.visible || !about.shown) return answer('hidden', node.data);
  inked.push(node);
  if (!(about.size >= 12 && about.size <= 48)) return answer('size', node.data);
  // The contrast of the ink as the font draws it: strokes of a weight
  // below the normal one may not reach the ink's colour, and near the
  // bound a pixel's worth of lightness counts.
  const ink = blend(about.color || [0, 0, 0, 0], about.background);
  const lText = luminance(ink), lBack = luminance(about.background);
  const lDrawn = lText < lBack && (about.weight < 400 || (lBack + 0.05) / (lText + 0.05) < 7)
    ? luminance(drawnInk(about.font, ink, about.background)) : lText;
  if (!(lDrawn < lBack && (lBack + 0.05) / (lDrawn + 0.05) >= 4.5)) return answer('contrast', node.data);
  for (const line of off.includes('decorations') ? [] : about.decorations) {
    const lLine = luminance(blend(line, about.background));
    if ((Math.max(lLine, lBack) + 0.05) / (Math.min(lLine, lBack) + 0.05) < DECORATION_CONTRAST)
      return answer('contrast', node.data);
  }
  if (about.ltr ? !about.logical && RIGHT_TO_LEFT.test(node.data)
                : !(about.isolated && rightToLeftRun(node.data)))
    return answer('order', node.data);
  for (const r of rects) {
    if ((r.left + scrollX < -TOLERANCE || r.right + scrollX > width + TOLERANCE) &&
        inkOutside(node, c => c.left + scrollX < -TOLERANCE || c.right + scrollX > width + TOLERANCE))
      return answer('width', node.data);
    for (const clip of about.clips) {
      const out = outside(clipOf(clip));
      if (out(r) && inkOutside(node, out)) return answer('hidden', node.data);
    }
    // Beyond the reach of a view that does not scroll (in the view's own
    // place, the check having scrolled nothing yet).
    const unreached = c => c.right + scrollX > reach.right + TOLERANCE || c.bottom + scrollY > reach.bottom + TOLERANCE;
    if (!off.includes('reach') && unreached(r) && inkOutside(node, unreached)) return answer('hidden', node.data);
  }
  if (rects.length > 1) {
    const measure = measureOf(about.block);
    if (measure < NARROW_MEASURE * about.size) return answer('narrow', node.data);
    // A word broken over lines that hold only a few of its characters (in
    // a column narrower than a few glyphs, each as wide as one and a half
    // times the size at most, with the spacing between letters).
    if (measure < FEW_CHARACTERS * (1.5 * about.size + about.spacing) && brokenNarrow(node))
      return answer('narrow', node.data);
  }
  // Where its ink lies on each line: a font that reports no ink is taken at
  // its whole box.
  const [ascent, descent] = inkOfText(about.inkFont, node.data);
  const fontAscent = fontMetrics(about.font).ascent;
  for (const r of rects) {
    const top = r.top + scrollY, bottom = r.bottom + scrollY;
    const baseline = isFinite(fontAscent) ? top + fontAscent : bottom;
    const inked = isFinite(ascent) && isFinite(descent) && isFinite(fontAscent);
    boxes.push({left: r.left + scrollX, right: r.right + scrollX, top: top, bottom: bottom, baseline: baseline,
                inkTop: inked ? baseline - ascent : top, inkBottom: inked ? baseline + descent : bottom,
                size: about.size, ink: lDrawn, node: node});
  }
}
boxCount = boxes.length;

// Every character of the text expected, in its order, is in what the
// engine renders as the page's text.
const shown = strip(root.innerText !== undefined ? root.innerText : '');
const wanted = strip(given !== null ? given : read.join(''));
if (shown !== wanted) {
  let i = 0;
  while (i < shown.length && i < wanted.length && shown[i] === wanted[i]) ++i;
  return answer('missing', i < wanted.length ? wanted.slice(i, i + 40) : shown.slice(i, i + 40));
}

// How far two boxes' ink may reach into each other from above and below.
const share = (a, b) => Math.max(TOLERANCE, INK_SHARE * Math.min(a.size, b.size));
const across = (a, b) => Math.min(a.right, b.right) - Math.max(a.left, b.left);

// No two boxes' ink overlaps: each is compared with those in the bands of
// the page it reaches into.
const BAND = 32;
const bands = new Map();
const bandsOf = (top, bottom, each) => {
  for (let b = Math.floor(top / BAND), to = Math.floor((bottom - 0.01) / BAND); b <= to; ++b) each(b);
};
for (const box of boxes) {
  let overlapping = false;
  bandsOf(Math.min(box.top, box.inkTop), Math.max(box.bottom, box.inkBottom), b => {
    let list = bands.get(b);
    if (!list) bands.set(b, list = []);
    for (const other of list) {
      if (across(box, other) > TOLERANCE &&
          Math.min(box.inkBottom, other.inkBottom) - Math.max(box.inkTop, other.inkTop) > share(box, other))
        overlapping = true;
    }
    list.push(box);
  });
  if (overlapping) return answer('overlap', box.node.data);
}

// Line by line downwards, and within a line rightwards: a box stands on a
// lower line than the one before it, its ink below that one's, or to its
// right (the next cell of a table row may start higher up).
for (let i = 1; i < boxes.length; ++i) {
  const before = boxes[i - 1], box = boxes[i];
  const below = box.baseline > before.baseline + TOLERANCE && box.inkTop >= before.inkBottom - share(box, before);
  if (!below && box.left < before.right - TOLERANCE)
    return answer('order', box.node.data);
}

// Nothing the page paints lies over a character's ink: no background,
// border or picture of another element drawn after the text; and what is
// drawn under it stands apart from its ink as its background does. Which
// boxes meet which is found here; which is painted over which, the engine
// says.
const found = off.includes('covering') ? null : covering();
if (found) return answer(found.rule, found.node.data);

// Every picture is drawn whole: decoded, visible, clipped by no box around
// it, at its natural size or as wide as its place lets the viewer's sheet
// draw it, in its own proportions, and with nothing painted over it.
for (const picture of off.includes('images') ? [] : pictures) {
  if (!drawnWhole(picture))
    return answer('image', pictureName(picture));
}
if (inkLimit > 0 && screensOfText() <= inkLimit) {
  const drawnPictures = await pictureInks();
  if (typeof drawnPictures === 'string') return answer('image', drawnPictures);
  globalThis.inkBoxes = inkBoxes(drawnPictures);
  inksKept = true;
}
return answer('', '');

function pictureName(picture) {
  return '<img> ' + picture.naturalWidth + ' x ' + picture.naturalHeight;
}

// The colours every picture draws, for the host to find in its pictures of
// the page: for each, [left, top, width, height of its image's box on the
// page (whole pixels), step, natural width, natural height, samples,
// places]. The picture is cut into cells of step x step pixels from its top
// left; each cell gives one sample, the image's own pixel as drawn in that
// box (RRGGBBAA in hex, its alpha not multiplied in) that stands out most
// from the picture's commonest colour (its cell's first pixel when none
// does), so that a line thinner than a cell is sampled wherever it runs.
// Its place within the cell is given in places (two hex digits across, two
// down). A picture that draws no image at all (not decoded, not laid out,
// of no size) is named instead, as a string.
async function pictureInks() {
  const list = [];
  const placed = [];
  let area = 0;
  for (const picture of pictures) {
    if (!picture.complete || !(picture.naturalWidth > 0 && picture.naturalHeight > 0) ||
        !picture.getClientRects().length)
      return pictureName(picture);
    const box = contentBox(picture);
    const left = Math.round(box.left), top = Math.round(box.top);
    const wide = Math.round(box.right) - left, high = Math.round(box.bottom) - top;
    if (!(wide >= 1 && high >= 1)) return pictureName(picture);
    if (wide > MOST_PICTURE_SIDE || high > MOST_PICTURE_SIDE * 4) continue;
    placed.push({picture: picture, left: left, top: top, wide: wide, high: high});
    area += wide * high;
  }
  // Sampled more sparsely when the pictures together draw more.
  const shared = Math.ceil(Math.sqrt(area / MOST_PICTURE_SAMPLES));
  const canvas = document.createElement('canvas');
  const brush = canvas.getContext('2d', {willReadFrequently: true});
  if (!brush) return placed.length ? pictureName(placed[0].picture) : list;
  for (const p of placed) {
    // The image is drawn from a copy decoded for the check: the element
    // itself may not be decoded yet when it is drawn here (it would draw
    // nothing, as a picture with nothing to hide would), and asking it to
    // decode would change when the page paints it. An image the copy cannot
    // be made of (a drawing without a size of its own) is drawn as itself.
    let image = p.picture;
    try {
      image = await createImageBitmap(p.picture);
    } catch (e) {
    }
    try {
      const drawn = pictureSamples(brush, canvas, p, image, shared);
      if (typeof drawn === 'string') return drawn;
      list.push(drawn);
    } finally {
      if (image !== p.picture) image.close();
    }
  }
  return list;
}

// The samples of a picture drawn from image in its box: the entry of
// pictureInks, or the picture's name when the view would not hand over its
// pixels.
function pictureSamples(brush, canvas, p, image, shared) {
  const step = Math.max(1, shared, Math.ceil(Math.sqrt(p.wide * p.high / MOST_SAMPLES_EACH)));
  const common = step > 1 ? commonColour(brush, canvas, p, image) : 0;
  if (common === null) return pictureName(p.picture);
  const r0 = common >>> 24, g0 = common >>> 16 & 0xFF, b0 = common >>> 8 & 0xFF, a0 = common & 0xFF;
  const commonWord = new Int32Array(new Uint8Array([r0, g0, b0, a0]).buffer)[0];
  const band = Math.max(step, Math.floor(PICTURE_BAND / step) * step);
  const side = step > 1 ? Math.min(step, MOST_CELL_SIDE) : 1;
  const samples = [], places = [];
  const columns = Math.ceil(p.wide / step);
  const bestAt = new Int32Array(columns), most = new Int32Array(columns);
  canvas.width = p.wide;
  for (let bandTop = 0; bandTop < p.high; bandTop += band) {
    const bandHigh = Math.min(band, p.high - bandTop);
    canvas.height = bandHigh;
    brush.clearRect(0, 0, p.wide, bandHigh);
    let pixels;
    try {
      brush.drawImage(image, 0, -bandTop, p.wide, p.high);
      pixels = brush.getImageData(0, 0, p.wide, bandHigh).data;
    } catch (e) {
      // Pixels the view would not hand over cannot be found.
      return pictureName(p.picture);
    }
    const apart = at => Math.max(Math.abs(pixels[at] - r0), Math.abs(pixels[at + 1] - g0),
                                 Math.abs(pixels[at + 2] - b0), Math.abs(pixels[at + 3] - a0));
    // Row by row over a row of cells, each cell keeping the pixel that
    // stands out most so far (its first when none does). A pixel of the
    // commonest colour stands out from nothing: most of a page's pixels are
    // passed over by one comparison of their word.
    const words = new Int32Array(pixels.buffer, pixels.byteOffset, pixels.length >> 2);
    for (let y = 0; y < bandHigh; y += step) {
      for (let column = 0; column < columns; ++column) {
        bestAt[column] = y * p.wide + column * step;
        most[column] = step > 1 ? apart(bestAt[column] * 4) : 0;
      }
      const down = step > 1 ? Math.min(side, bandHigh - y) : 0;
      for (let dy = 0; dy < down; ++dy) {
        const row = (y + dy) * p.wide;
        for (let x = 0; x < p.wide; ++x) {
          if (words[row + x] === commonWord) continue;
          const column = (x / step) | 0;
          if (x - column * step >= side) continue;
          const off = apart((row + x) * 4);
          if (off > most[column]) {
            most[column] = off;
            bestAt[column] = row + x;
          }
        }
      }
      for (let column = 0; column < columns; ++column) {
        const at = bestAt[column] * 4;
        samples.push(HEX[pixels[at]] + HEX[pixels[at + 1]] + HEX[pixels[at + 2]] + HEX[pixels[at + 3]]);
        if (step > 1) {
          const across = bestAt[column] % p.wide - column * step, below = ((bestAt[column] / p.wide) | 0) - y;
          places.push(HEX[across] + HEX[below]);
        }
      }
    }
  }
  return [p.left, p.top, p.wide, p.high, step, p.picture.naturalWidth, p.picture.naturalHeight,
          samples.join(''), places.join('')];
}

// The commonest colour of a picture (RRGGBBAA as a number), from its own
// pixels drawn small without smoothing; null when the view would not hand
// them over.
function commonColour(brush, canvas, p, image) {
  const wide = Math.min(p.wide, COMMON_SIDE), high = Math.min(p.high, COMMON_SIDE);
  canvas.width = wide;
  canvas.height = high;
  brush.imageSmoothingEnabled = false;
  let pixels;
  try {
    brush.clearRect(0, 0, wide, high);
    brush.drawImage(image, 0, 0, wide, high);
    pixels = brush.getImageData(0, 0, wide, high).data;
  } catch (e) {
    return null;
  } finally {
    brush.imageSmoothingEnabled = true;
  }
  const counts = new Map();
  let common = 0, most = 0;
  for (let at = 0; at < pixels.length; at += 4) {
    const colour = (pixels[at] << 24 | pixels[at + 1] << 16 | pixels[at + 2] << 8 | pixels[at + 3]) >>> 0;
    const count = (counts.get(colour) || 0) + 1;
    counts.set(colour, count);
    if (count > most) {
      common = colour;
      most = count;
    }
  }
  return common;
}

// How many screens of the view's height, taken from each line of text not
// on the screen before down, hold the page's text.
function screensOfText() {
  const screen = Math.max(1, window.innerHeight);
  const tops = boxes.map(b => Math.min(b.top, b.inkTop)).sort((a, b) => a - b);
  let screens = 0, end = -Infinity;
  for (const top of tops) {
    if (top < end) continue;
    ++screens;
    end = top + screen;
  }
  return screens;
}

// The ink of every character the page shows, for the host to find in its
// pictures of the page, as JSON: [[page width, page height, view width,
// view height], shapes, characters, pictures (pictureInks)]. A shape is
// the ink a character draws in each pixel row, in sixteenths of a pixel,
// from its top row down; a character is six numbers: the first and the
// last column of its ink box, its top row, its shape, the character (its
// code point, to name it) and the text it belongs to (counted from 0). A
// character drawn by its neighbours' shape too has its whole box and a
// shape of no ink. The page's own text transform is applied, as the
// engine draws it.
function inkBoxes(drawnPictures) {
  const shapes = [], shapeOf = new Map(), list = [];
  for (let text = 0; text < inked.length; ++text) {
    const node = inked[text];
    const about = infoOf(node.parentElement);
    const fontAscent = fontMetrics(about.font).ascent;
    if (!isFinite(fontAscent)) continue;
    const cased = about.transform === 'uppercase' ? c => c.toUpperCase()
                : about.transform === 'lowercase' ? c => c.toLowerCase() : about.transform === 'none' ? c => c : null;
    for (const c of charactersOf(node)) {
      const drawnAs = cased ? cased(c.c) : '';
      if (SHAPED_ALONE.test(drawnAs)) {
        const key = about.font + '|' + drawnAs;
        let shape = shapeOf.get(key);
        if (shape === undefined) {
          shape = shapeOfInk(about.font, drawnAs);
          if (shape) { shapes.push(shape.rows); shape.index = shapes.length - 1; }
          shapeOf.set(key, shape);
        }
        const ink = inkOf(about.inkFont, drawnAs);
        // A character that draws no ink of its own has none to find.
        if (!shape || !ink.every(isFinite)) continue;
        list.push(Math.floor(c.left - ink[2]), Math.ceil(c.left + ink[3]) - 1,
                  Math.round(c.top + fontAscent) - shape.above, shape.index, drawnAs.codePointAt(0), text);
        continue;
      }
      // A letter whose shape depends on its neighbours (joined, set with
      // marks, cased by the page) is found in its whole box, by no shape.
      const top = Math.floor(c.top), rows = Math.max(1, Math.ceil(c.bottom) - top);
      const key = 'box|' + rows;
      let shape = shapeOf.get(key);
      if (shape === undefined) {
        shapes.push(new Array(rows).fill(0));
        shapeOf.set(key, shape = {index: shapes.length - 1});
      }
      list.push(Math.floor(c.left), Math.ceil(c.right) - 1, top, shape.index, c.c.codePointAt(0), text);
    }
  }
  const body = document.body || root;
  return JSON.stringify([[Math.max(root.scrollWidth, body.scrollWidth), Math.max(root.scrollHeight, body.scrollHeight),
                          window.innerWidth, window.innerHeight], shapes, list, drawnPictures]);
}

// The ink a character draws in a font, row by row from this many rows
// above its baseline; null when it draws none.
function shapeOfInk(font, c) {
  if (!pen) return null;
  usePen(font);
  const m = pen.measureText(c);
  const above = Math.ceil(m.actualBoundingBoxAscent) + 1, below = Math.ceil(m.actualBoundingBoxDescent) + 1;
  const left = Math.ceil(m.actualBoundingBoxLeft) + 1, wide = left + Math.ceil(m.actualBoundingBoxRight) + 1;
  if (!(above + below > 2 && wide > 2 && above + below < 1000 && wide < 1000)) return null;
  pen.canvas.width = wide;
  pen.canvas.height = above + below;
  penFont = '';
  usePen(font);
  pen.fillStyle = '#000';
  pen.fillText(c, left, above);
  const pixels = pen.getImageData(0, 0, wide, above + below).data;
  const rows = [];
  let all = 0;
  for (let y = 0; y < above + below; ++y) {
    let sum = 0;
    for (let x = 0; x < wide; ++x) sum += pixels[(y * wide + x) * 4 + 3];
    rows.push(Math.round(sum * 16 / 255));
    all += sum;
  }
  return all >= 255 ? {rows: rows, above: above} : null;
}

// The box a picture draws its image in, on the page.
function contentBox(picture) {
  const style = getComputedStyle(picture);
  const outer = onPage(picture.getBoundingClientRect());
  const left = outer.left + picture.clientLeft + parseFloat(style.paddingLeft);
  const top = outer.top + picture.clientTop + parseFloat(style.paddingTop);
  return {left: left, top: top,
          right: left + picture.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight),
          bottom: top + picture.clientHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom)};
}

function drawnWhole(picture) {
  const about = infoOf(picture);
  if (!about.visible || !about.shown || !picture.getClientRects().length) return false;
  const naturalWidth = picture.naturalWidth, naturalHeight = picture.naturalHeight;
  if (!picture.complete || !(naturalWidth > 0 && naturalHeight > 0)) return false;
  const box = contentBox(picture);
  const wide = box.right - box.left, high = box.bottom - box.top;
  if (!(wide >= 1 && high >= 1)) return false;
  for (const clip of about.clips) {
    if (outside(onPage(clipOf(clip)))(box)) return false;
  }
  // Narrower than its natural size only where its place is: a width the
  // page gives a box around it does not count.
  if (wide < naturalWidth - PICTURE_SLACK && wide < placeOf(picture) - PICTURE_SLACK) return false;
  if (Math.abs(high - wide * naturalHeight / naturalWidth) > PICTURE_SLACK) return false;
  for (const painter of painting) {
    if (painter.element === picture) continue;
    const rects = Array.from(painter.element.getClientRects(), onPage);
    for (let index = 0; index < rects.length; ++index) {
      for (const area of paintedAreas(painter, rects[index], index, rects.length)) {
        const left = Math.max(area.left, box.left), right = Math.min(area.right, box.right);
        const top = Math.max(area.top, box.top), bottom = Math.min(area.bottom, box.bottom);
        if (right - left <= MEETS || bottom - top <= MEETS) continue;
        if (painter.element.contains(picture)) {
          // A box around it is painted before it, but for the boxes of an
          // inline one on the lines after its own.
          if (!painter.inline || index <= lineOf(painter, rects, box)) continue;
          return false;
        }
        const found = elementsAt({x: (left + right) / 2, y: (top + bottom) / 2});
        const own = found.indexOf(picture), over = found.indexOf(painter.element);
        if (own < 0 || over < 0 || over < own) return false;
      }
    }
  }
  return true;
}

// The width the viewer's sheet gives the content of an element's place:
// the view's, less the margins, borders and padding of each block around
// it, a table's shared evenly among its columns.
function placeOf(element) {
  const chain = [];
  for (let e = element.parentElement; e; e = e.parentElement) chain.push(e);
  let place = root.clientWidth, table = null;
  for (let i = chain.length - 1; i >= 0; --i) {
    const e = chain[i], style = getComputedStyle(e), display = style.display;
    const across = side => parseFloat(style['margin' + side]) + parseFloat(style['border' + side + 'Width']) +
                           parseFloat(style['padding' + side]);
    const inside = side => parseFloat(style['border' + side + 'Width']) + parseFloat(style['padding' + side]);
    if (display === 'table') {
      let columns = 1;
      for (const row of e.rows || [])
        columns = Math.max(columns, Array.from(row.cells).reduce((n, cell) => n + cell.colSpan, 0));
      table = {width: place - across('Left') - across('Right'), columns: columns};
      place = table.width;
    } else if (display === 'table-cell' || (display === 'table-row' && e.localName === 'caption')) {
      const span = e.colSpan || 1;
      if (table) place = table.width * Math.min(span, table.columns) / table.columns;
      place -= inside('Left') + inside('Right');
    } else if (!INLINE.has(display) && !TABLE_PARTS.has(display)) {
      place -= across('Left') + across('Right');
    }
  }
  return place;
}

// The first text some box is painted over, or paints under without
// contrast, with the rule it fails; or null.
function covering() {
  const seen = new Set();
  for (const painter of painting) {
    const rects = Array.from(painter.element.getClientRects(), onPage);
    for (let index = 0; index < rects.length; ++index) {
      for (const area of paintedAreas(painter, rects[index], index, rects.length)) {
        if (area.right - area.left <= MEETS || area.bottom - area.top <= MEETS) continue;
        seen.clear();
        let found = null;
        bandsOf(area.top, area.bottom, b => {
          for (const text of bands.get(b) || []) {
            if (found || seen.has(text)) continue;
            seen.add(text);
            if (across(text, area) <= MEETS ||
                Math.min(text.inkBottom, area.bottom) - Math.max(text.inkTop, area.top) <= MEETS)
              continue;
            const rule = judge(text, area, painter, rects, index);
            if (rule) found = {rule: rule, node: text.node};
          }
        });
        if (found) return found;
      }
    }
  }
  return null;
}

// The parts of one of a painter's boxes that it paints, each with its
// colour (null for a picture): all of it under a background or a picture,
// and its borders; an inline box broken across lines has its left border
// on its first box only, its right one on its last.
function paintedAreas(painter, box, index, count) {
  const areas = [];
  if (painter.background !== undefined)
    areas.push(Object.assign({colour: painter.background, background: true}, box));
  const [top, right, bottom, left] = painter.borders;
  const strip = (side, area) => areas.push(Object.assign(area, {colour: side.colour, background: false}));
  if (top) strip(top, {left: box.left, right: box.right, top: box.top, bottom: box.top + top.width});
  if (bottom) strip(bottom, {left: box.left, right: box.right, top: box.bottom - bottom.width, bottom: box.bottom});
  if (left && (!painter.inline || index === 0))
    strip(left, {left: box.left, right: box.left + left.width, top: box.top, bottom: box.bottom});
  if (right && (!painter.inline || index === count - 1))
    strip(right, {left: box.right - right.width, right: box.right, top: box.top, bottom: box.bottom});
  return areas;
}

// What an area a painter paints does to the ink of a text box it meets:
// "covered" when painted over it, "contrast" when the paint the ink is
// drawn on there is one it does not stand out from; null when neither.
function judge(text, area, painter, rects, index) {
  const node = text.node;
  const element = painter.element;
  let over;
  if (element.contains(node)) {
    // Its own box, or a box around it: painted before the text, but for
    // the boxes of an inline one on the lines after the text's. The
    // background under a text is judged with the text (its contrast).
    over = painter.inline && index > lineOf(painter, rects, text);
    if (!over && area.background) return null;
  }
  const point = inkMet(text, area);
  if (!point) return null;
  const found = elementsAt(point);
  const e = found.indexOf(node.parentElement);
  if (over === undefined) {
    // A painter the engine does not find there, or a text's element it
    // does not find, counts as painted over.
    const p = found.indexOf(element);
    over = p < 0 || e < 0 || p < e;
  }
  if (over) return 'covered';
  // What the ink is drawn on there: the paint of the topmost element under
  // it that paints at that point (its boxes on later lines over those on
  // earlier ones, and each box's borders over its background).
  for (let i = e; i < found.length; ++i) {
    const under = painters.get(found[i]);
    if (!under) continue;
    const boxes = Array.from(under.element.getClientRects(), onPage);
    for (let k = boxes.length - 1; k >= 0; --k) {
      for (const paint of paintedAreas(under, boxes[k], k, boxes.length).reverse()) {
        if (point.x < paint.left || point.x > paint.right || point.y < paint.top || point.y > paint.bottom)
          continue;
        if (!paint.colour) return 'contrast';
        const lPaint = luminance(paint.colour);
        const ratio = (Math.max(lPaint, text.ink) + 0.05) / (Math.min(lPaint, text.ink) + 0.05);
        return ratio >= 4.5 ? null : 'contrast';
      }
    }
  }
  return null;
}

// A point of the page where an area meets the ink of a character of a text
// box, inside the character's box (where the engine finds it); or null.
function inkMet(text, area) {
  const font = infoOf(text.node.parentElement).inkFont;
  for (const c of charactersOf(text.node)) {
    if (c.bottom <= text.top || c.top >= text.bottom) continue;
    const ink = inkOf(font, c.c);
    const measured = ink.every(isFinite);
    const inkTop = measured ? text.baseline - ink[0] : c.top;
    const inkBottom = measured ? text.baseline + ink[1] : c.bottom;
    const inkLeft = measured ? c.left - ink[2] : c.left, inkRight = measured ? c.left + ink[3] : c.right;
    const top = Math.max(inkTop, area.top), bottom = Math.min(inkBottom, area.bottom);
    const left = Math.max(inkLeft, area.left), right = Math.min(inkRight, area.right);
    if (bottom - top <= MEETS || right - left <= MEETS) continue;
    if (measured && !inkInside(font, c.c, {left: left - inkLeft, right: right - inkLeft, top: top - inkTop,
                                           bottom: bottom - inkTop}, ink))
      continue;
    // Inside the character's box, where the engine finds it.
    return {x: Math.min(Math.max((left + right) / 2, c.left + 0.5), c.right - 0.5),
            y: Math.min(Math.max((top + bottom) / 2, c.top + 0.5), c.bottom - 0.5)};
  }
  return null;
}

// Whether a character draws ink inside a part of its ink box (from the
// box's top left corner): more than MEETS squared of a pixel's worth, as
// the font draws it at INK_SCALE times the size.
function inkInside(inkFont, c, part, ink) {
  const s = INK_SCALE;
  const w = Math.ceil((ink[2] + ink[3]) * s) + 2, h = Math.ceil((ink[0] + ink[1]) * s) + 2;
  pen.canvas.width = w;
  pen.canvas.height = h;
  penFont = '';
  usePen(inkFont);
  pen.fillStyle = '#000';
  pen.fillText(c, ink[2] * s + 1, ink[0] * s + 1);
  const x = Math.max(0, Math.floor(part.left * s) + 1), y = Math.max(0, Math.floor(part.top * s) + 1);
  const pixels = pen.getImageData(x, y, Math.max(1, Math.min(w, Math.ceil(part.right * s) + 1) - x),
                                  Math.max(1, Math.min(h, Math.ceil(part.bottom * s) + 1) - y)).data;
  let alpha = 0;
  for (let i = 3; i < pixels.length; i += 4) alpha += pixels[i];
  return alpha / 255 / (s * s) > MEETS * MEETS;
}

// Which of an inline painter's boxes stands on the line of a text box: of
// those across it, the one whose content lies nearest to it in height.
function lineOf(painter, rects, text) {
  let best = -1, distance = Infinity;
  const middle = (text.top + text.bottom) / 2;
  rects.forEach((r, i) => {
    if (across(r, text) < 0) return;
    const d = Math.abs((r.top + painter.above + r.bottom - painter.below) / 2 - middle);
    if (d < distance) { distance = d; best = i; }
  });
  return best;
}

// The engine's own answer: the elements at a point of the page (taken into
// view first), topmost first, in the order it paints them.
function elementsAt(point) {
  const high = root.clientHeight || window.innerHeight, wide = root.clientWidth || window.innerWidth;
  let x = point.x - window.scrollX, y = point.y - window.scrollY;
  if (x < 0 || x >= wide || y < 0 || y >= high) {
    window.scrollTo({left: Math.max(0, point.x - wide / 2), top: Math.max(0, point.y - high / 2),
                     behavior: 'instant'});
    x = point.x - window.scrollX;
    y = point.y - window.scrollY;
  }
  return document.elementsFromPoint(x, y);
}
}
