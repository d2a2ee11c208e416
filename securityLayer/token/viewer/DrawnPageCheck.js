// The check of the drawn page (DrawnPageCheck.h): the body of an async
// function that the host runs in a script world of its own, with the
// argument `expected` (a string, or undefined when the page's own text is
// expected). It answers a JSON verdict. The build takes this file into the
// module byte for byte.
const TOLERANCE = 1;
const root = document.documentElement;
let texts = 0, boxCount = 0;
const answer = (rule, text) => JSON.stringify({
  ok: rule === '', rule: rule, texts: texts, boxes: boxCount,
  text: String(text || '').replace(/\s+/g, ' ').trim().slice(0, 60)});
const strip = text => String(text).replace(/\s+/g, '');
// The argument is declared only when the host gave it.
const given = typeof expected === 'string' ? expected : null;
if (!root)
  return answer(given !== null && strip(given) !== '' ? 'missing' : '', given);
const width = root.clientWidth;
const scrollX = window.scrollX, scrollY = window.scrollY;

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
const infos = new Map();
const TOP = {background: WHITE, clips: [], shown: true, skip: false};
function infoOf(element) {
  // Taken from the nearest known ancestor down, without recursion: a page
  // may nest thousands of elements.
  const chain = [];
  for (let e = element; e && !infos.has(e); e = e.parentElement) chain.push(e);
  for (let i = chain.length - 1; i >= 0; --i) {
    const e = chain[i];
    const above = e.parentElement ? infos.get(e.parentElement) : TOP;
    const style = getComputedStyle(e);
    const own = color(style.backgroundColor) || [0, 0, 0, 0];
    const clipping = e !== root && e !== document.body &&
      (style.overflowX !== 'visible' || style.overflowY !== 'visible');
    infos.set(e, {
      background: own[3] > 0 ? blend(own, above.background) : above.background,
      clips: clipping ? above.clips.concat([e]) : above.clips,
      shown: above.shown && parseFloat(style.opacity) >= 1,
      // The viewer's stylesheet, and the head of a page of its own, which
      // the view does not show.
      skip: above.skip || e.localName === 'style' || (e.localName === 'head' && style.display === 'none'),
      visible: style.visibility === 'visible',
      size: parseFloat(style.fontSize),
      color: color(style.color),
      ltr: style.direction === 'ltr',
      logical: style.unicodeBidi.indexOf('override') >= 0,
      isolated: style.unicodeBidi === 'isolate',
    });
  }
  return infos.get(element);
}

// A block the view lays out only when it comes near the screen (the
// source-text page's) is laid out now, as it will be on the screen, and
// left to the view again once the check is done.
const deferred = Array.from(document.querySelectorAll('*')).filter(
  e => getComputedStyle(e).contentVisibility === 'auto');
for (const e of deferred) e.style.contentVisibility = 'visible';
try {
  return check();
} finally {
  for (const e of deferred) e.style.contentVisibility = '';
}

function check() {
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
const read = [];
const shownText = [];
const boxes = [];
// Whether a character of node that is not white space has a box for which
// outside holds: a box of a whole line may reach past an edge by the white
// space that hangs at its end.
function inkOutside(node, outside) {
  const data = node.data;
  for (let i = 0; i < data.length; ++i) {
    const wide = data.charCodeAt(i) >= 0xD800 && data.charCodeAt(i) < 0xDC00 && i + 1 < data.length;
    const end = i + (wide ? 2 : 1);
    if (!/\s/.test(data[i])) {
      range.setStart(node, i);
      range.setEnd(node, end);
      for (const r of range.getClientRects())
        if (r.width > 0 && outside(r)) return true;
    }
    i = end - 1;
  }
  return false;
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
  if (!(about.size >= 12 && about.size <= 48)) return answer('size', node.data);
  const ink = about.color || [0, 0, 0, 0];
  const text = blend(ink, about.background);
  const lText = luminance(text), lBack = luminance(about.background);
  if (!(lText < lBack && (lBack + 0.05) / (lText + 0.05) >= 4.5)) return answer('contrast', node.data);
  if (about.ltr ? !about.logical && RIGHT_TO_LEFT.test(node.data)
                : !(about.isolated && rightToLeftRun(node.data)))
    return answer('order', node.data);
  for (const r of rects) {
    if ((r.left + scrollX < -TOLERANCE || r.right + scrollX > width + TOLERANCE) &&
        inkOutside(node, c => c.left + scrollX < -TOLERANCE || c.right + scrollX > width + TOLERANCE))
      return answer('width', node.data);
    for (const clip of about.clips) {
      const outer = clip.getBoundingClientRect();
      const left = outer.left + clip.clientLeft, top = outer.top + clip.clientTop;
      const right = left + clip.clientWidth, bottom = top + clip.clientHeight;
      const out = c => c.left < left - TOLERANCE || c.right > right + TOLERANCE ||
                       c.top < top - TOLERANCE || c.bottom > bottom + TOLERANCE;
      if (out(r) && inkOutside(node, out)) return answer('hidden', node.data);
    }
    boxes.push({left: r.left + scrollX, right: r.right + scrollX, top: r.top + scrollY,
                bottom: r.bottom + scrollY, node: node});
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

// No two boxes overlap: each is compared with those in the bands of the
// page it reaches into.
const BAND = 32;
const bands = new Map();
for (const box of boxes) {
  const from = Math.floor(box.top / BAND), to = Math.floor((box.bottom - 0.01) / BAND);
  for (let b = from; b <= to; ++b) {
    let list = bands.get(b);
    if (!list) bands.set(b, list = []);
    for (const other of list) {
      if (Math.min(box.right, other.right) - Math.max(box.left, other.left) > TOLERANCE &&
          Math.min(box.bottom, other.bottom) - Math.max(box.top, other.top) > TOLERANCE)
        return answer('overlap', box.node.data);
    }
    list.push(box);
  }
}

// Line by line downwards, and within a line rightwards: a box stands below
// the one before it, or to its right (the next cell of a table row may
// start higher up).
for (let i = 1; i < boxes.length; ++i) {
  const before = boxes[i - 1], box = boxes[i];
  if (box.top < before.bottom - TOLERANCE && box.left < before.right - TOLERANCE)
    return answer('order', box.node.data);
}
return answer('', '');
}
