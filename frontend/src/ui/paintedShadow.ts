// Blurred box shadows, painted once into images. The web view paints the page in
// software, and redraws every part of it that a moving meter touches: a blurred shadow
// under a meter's ripples (the microphone pill's, the stop button's) would be blurred
// again on every draw, which costs more than all the rest of the draw together. An
// image of the same shadow is only copied.

/** One layer of a CSS box shadow, in CSS pixels. */
export interface ShadowLayer {
  x: number;
  y: number;
  blur: number;
  spread: number;
  color: string;
}

/** The layers of a CSS `box-shadow` value (outer shadows in px, as the design tokens
 *  write them); null for a value it cannot read (an inset shadow, another unit). */
export function parseShadow(value: string): ShadowLayer[] | null {
  const layers: ShadowLayer[] = [];
  for (const part of splitOutside(value, /,/)) {
    const lengths: number[] = [];
    let color = '';
    for (const token of splitOutside(part, /\s/)) {
      const px = /^(-?\d*\.?\d+)(px)?$/.exec(token);
      if (px && (px[2] === 'px' || Number(px[1]) === 0)) lengths.push(Number(px[1]));
      else if (!color && token !== 'inset') color = token;
      else return null;
    }
    if (lengths.length < 2 || lengths.length > 4 || !color) return null;
    const [x, y, blur = 0, spread = 0] = lengths;
    if (blur < 0) return null;
    layers.push({ x, y, blur, spread, color });
  }
  return layers.length > 0 ? layers : null;
}

// Splits on the characters `separator` matches outside parentheses, dropping empty parts.
function splitOutside(value: string, separator: RegExp): string[] {
  const parts: string[] = [];
  let depth = 0;
  let current = '';
  for (const ch of value) {
    if (ch === '(') depth += 1;
    else if (ch === ')') depth -= 1;
    if (depth === 0 && separator.test(ch)) {
      parts.push(current.trim());
      current = '';
    } else current += ch;
  }
  parts.push(current.trim());
  return parts.filter((p) => p.length > 0);
}

/** How far past its box a shadow reaches, in whole CSS pixels: its offset and spread,
 *  and three standard deviations of its blur (the blur radius is two). */
export function shadowReach(layers: readonly ShadowLayer[]): number {
  let reach = 0;
  for (const l of layers) reach = Math.max(reach, Math.max(Math.abs(l.x), Math.abs(l.y)) + l.spread + 1.5 * l.blur);
  return Math.ceil(reach);
}

/** A painted shadow: a nine-slice image (its corners hold the round ends) for a box of
 *  the height it was painted for and any width, drawn `reach` pixels past the box. */
export interface PaintedShadow {
  url: string;
  reach: number;
  /** Where the image is cut into nine, in image pixels from each edge. */
  slice: number;
  /** The width of each edge of the nine, in CSS pixels. */
  edge: number;
}

/**
 * Paints the shadow that `layers` cast from a box `height` pixels tall with fully round
 * ends (a circle or a pill), as the page's own box shadow draws it: each layer's blur a
 * Gaussian of half its radius, and nothing under the box itself but a rim `under` pixels
 * wide (a shadow drawn under its box runs on under the box's smoothed edge). Null where
 * the page cannot paint (no canvas).
 */
export function paintShadow(layers: readonly ShadowLayer[], height: number, scale = 1, under = 0): PaintedShadow | null {
  const reach = shadowReach(layers);
  const radius = height / 2;
  const edge = reach + radius;
  // One column between the round ends: it stretches along a wider box.
  const width = 2 * edge + 1;
  const tall = height + 2 * reach;
  const canvas = document.createElement('canvas');
  canvas.width = Math.ceil(width * scale);
  canvas.height = Math.ceil(tall * scale);
  const ctx = canvas.getContext('2d');
  if (!ctx || typeof ctx.roundRect !== 'function') return null;
  ctx.scale(scale, scale);
  // Each shape is drawn far to the left, off the canvas, and its shadow thrown back onto
  // it: only the shadow lands. Shadow offsets and blur are not scaled with the canvas.
  const far = width + 100;
  for (const l of layers) {
    ctx.save();
    ctx.shadowColor = l.color;
    ctx.shadowBlur = l.blur * scale;
    ctx.shadowOffsetX = (l.x + far) * scale;
    ctx.shadowOffsetY = l.y * scale;
    ctx.fillStyle = '#000';
    ctx.beginPath();
    ctx.roundRect(reach - far - l.spread, reach - l.spread, width - 2 * reach + 2 * l.spread, height + 2 * l.spread, radius + l.spread);
    ctx.fill();
    ctx.restore();
  }
  // A box shadow is never drawn under its box.
  ctx.globalCompositeOperation = 'destination-out';
  ctx.beginPath();
  ctx.roundRect(reach + under, reach + under, width - 2 * reach - 2 * under, height - 2 * under, radius - under);
  ctx.fill();
  return { url: canvas.toDataURL('image/png'), reach, slice: Math.round(edge * scale), edge };
}

/** The design tokens painted, each for the height of the boxes that cast it, and
 *  whether it lies under its box. */
const PAINTED = [
  { token: '--shadow-sm', height: 48, under: 0 },
  { token: '--shadow-button-record', height: 48, under: 1 },
] as const;

/** The root's class while the painted shadows stand in for the blurred ones. */
export const PAINTED_CLASS = 'shadows-painted';

/**
 * Paints the tokens' shadows for the root and sets each as `--painted<token>` (a
 * `border-image` value) and `--painted<token>-reach`, with the root's class
 * `PAINTED_CLASS`; paints them again when the theme changes. Where a shadow cannot be
 * painted, the class stays off and the page keeps its blurred shadows. Returns the
 * function that stops watching.
 */
export function installPaintedShadows(root: HTMLElement = document.documentElement): () => void {
  let lastKey = '';
  const paint = () => {
    const style = getComputedStyle(root);
    const values = PAINTED.map(({ token }) => style.getPropertyValue(token).trim());
    const scale = window.devicePixelRatio || 1;
    const key = `${values.join('|')}@${scale}`;
    if (key === lastKey) return;
    lastKey = key;
    const painted = PAINTED.map(({ height, under }, i) => {
      const layers = parseShadow(values[i]);
      return layers ? paintShadow(layers, height, scale, under) : null;
    });
    if (painted.some((p) => p === null)) {
      root.classList.remove(PAINTED_CLASS);
      return;
    }
    PAINTED.forEach(({ token }, i) => {
      const p = painted[i]!;
      root.style.setProperty(`--painted${token}`, `url("${p.url}") ${p.slice} fill / ${p.edge}px`);
      root.style.setProperty(`--painted${token}-reach`, `${p.reach}px`);
    });
    root.classList.add(PAINTED_CLASS);
  };
  paint();
  // The theme is the root's class, or the system's scheme.
  const observer = new MutationObserver(paint);
  observer.observe(root, { attributes: true, attributeFilter: ['class'] });
  const scheme = window.matchMedia?.('(prefers-color-scheme: dark)');
  scheme?.addEventListener('change', paint);
  // A screen of another pixel density (the window moved) needs them painted anew.
  let density: MediaQueryList | undefined;
  const watchDensity = () => {
    density?.removeEventListener('change', densityChanged);
    density = window.matchMedia?.(`(resolution: ${window.devicePixelRatio || 1}dppx)`);
    density?.addEventListener('change', densityChanged);
  };
  function densityChanged() {
    paint();
    watchDensity();
  }
  watchDensity();
  return () => {
    observer.disconnect();
    scheme?.removeEventListener('change', paint);
    density?.removeEventListener('change', densityChanged);
  };
}
