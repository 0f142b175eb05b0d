// The shadows painted into images: how a token's value is read, how far a shadow
// reaches, and when the page uses the images or keeps its blurred shadows. (How they
// look beside the blurred ones is checked in chromium, tests/browser/views.test.mjs.)
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installPaintedShadows, PAINTED_CLASS, parseShadow, shadowReach } from '../../src/ui/paintedShadow';

describe('parseShadow', () => {
  it.each([
    [
      '0 1px 3px rgba(30, 20, 10, .06), 0 4px 12px rgba(30, 20, 10, .04)',
      [
        { x: 0, y: 1, blur: 3, spread: 0, color: 'rgba(30, 20, 10, .06)' },
        { x: 0, y: 4, blur: 12, spread: 0, color: 'rgba(30, 20, 10, .04)' },
      ],
    ],
    ['  -2px 0 0 1px #000 ', [{ x: -2, y: 0, blur: 0, spread: 1, color: '#000' }]],
    ['rgb(1 2 3 / 50%) 1px 2px', [{ x: 1, y: 2, blur: 0, spread: 0, color: 'rgb(1 2 3 / 50%)' }]],
  ])('reads %s', (value, layers) => {
    expect(parseShadow(value)).toEqual(layers);
  });

  it.each([
    ['none'],
    [''],
    ['inset 0 1px 2px #000'],
    ['0 1em 2px #000'],
    ['0 1px -2px #000'],
    ['0 1px 2px 3px 4px #000'],
    ['0 1px 2px'],
    ['0 1px 2px red blue'],
  ])('leaves %j to the page', (value) => {
    expect(parseShadow(value)).toBeNull();
  });
});

describe('shadowReach', () => {
  it.each([
    ['0 1px 3px red, 0 4px 12px red', 22],
    ['0 2px 8px red, 0 4px 16px red', 28],
    ['-5px 0 2px 1px red', 9],
  ])('%s reaches %i px past its box', (value, reach) => {
    expect(shadowReach(parseShadow(value)!)).toBe(reach);
  });
});

describe('installPaintedShadows', () => {
  const root = document.documentElement;
  afterEach(() => {
    vi.restoreAllMocks();
    root.classList.remove(PAINTED_CLASS, 'dark');
    root.removeAttribute('style');
  });

  function tokens(sm: string, record: string) {
    root.style.setProperty('--shadow-sm', sm);
    root.style.setProperty('--shadow-button-record', record);
  }

  // A canvas that records what is drawn on it and answers with an image naming the
  // colours of the shadows it was given.
  function fakeCanvas() {
    const colours: string[] = [];
    const context = {
      shadowColor: '',
      globalCompositeOperation: 'source-over',
      scale: () => {},
      save: () => {},
      restore: () => {},
      beginPath: () => {},
      roundRect: () => {},
      fill() {
        // The last fill cuts the box out.
        if (this.globalCompositeOperation === 'source-over') colours.push(this.shadowColor);
      },
    };
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(function () {
      colours.length = 0;
      return { ...context, fill: context.fill } as unknown as RenderingContext;
    });
    vi.spyOn(HTMLCanvasElement.prototype, 'toDataURL').mockImplementation(() => `data:image/png;base64,${btoa(colours.join('|'))}`);
  }

  it('stands the images in for the blurred shadows, and paints them again for a new theme', async () => {
    fakeCanvas();
    tokens('0 1px 3px red', '0 2px 8px blue');
    const stop = installPaintedShadows(root);
    expect(root.classList.contains(PAINTED_CLASS)).toBe(true);
    expect(root.style.getPropertyValue('--painted--shadow-sm-reach')).toBe('6px');
    expect(root.style.getPropertyValue('--painted--shadow-button-record-reach')).toBe('14px');
    const light = root.style.getPropertyValue('--painted--shadow-button-record');
    expect(light).toMatch(/^url\("data:image\/png;base64,.+"\) \d+ fill \/ \d+px$/);
    expect(atob(/base64,([^"]+)/.exec(light)![1])).toBe('blue');

    tokens('0 1px 3px red', '0 2px 8px green');
    root.classList.add('dark');
    await Promise.resolve();
    const dark = root.style.getPropertyValue('--painted--shadow-button-record');
    expect(atob(/base64,([^"]+)/.exec(dark)![1])).toBe('green');

    stop();
    tokens('0 1px 3px red', '0 2px 8px black');
    root.classList.remove('dark');
    await Promise.resolve();
    expect(root.style.getPropertyValue('--painted--shadow-button-record')).toBe(dark);
  });

  it.each([
    ['a page that cannot paint', () => vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(null), '0 2px 8px blue'],
    ['a shadow it cannot read', fakeCanvas, 'inset 0 2px 8px blue'],
  ])('keeps the blurred shadows on %s', async (_name, canvas, record) => {
    canvas();
    tokens('0 1px 3px red', record);
    installPaintedShadows(root)();
    expect(root.classList.contains(PAINTED_CLASS)).toBe(false);
  });
});
