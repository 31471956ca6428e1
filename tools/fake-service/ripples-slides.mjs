// Year-in-review slides of the stand-in service: PNG images of the service's slide shape (4:5), each
// a coloured card with its words drawn in a small built-in pixel font, so that scripts/run shows
// slides a member can read without any image tool on the machine.

import { crc32, deflateSync } from 'node:zlib';

export const SLIDE_WIDTH = 540;
export const SLIDE_HEIGHT = 675;

// Capitals, digits and the punctuation slides use, 5 x 7 dots each; lower case is drawn as capitals
// and anything else as a space.
const GLYPHS = {
  A: '.###.#...##...#######...##...##...#', B: '####.#...##...#####.#...##...#####.',
  C: '.###.#...##....#....#....#...#.###.', D: '####.#...##...##...##...##...#####.',
  E: '######....#....####.#....#....#####', F: '######....#....####.#....#....#....',
  G: '.###.#...##....#.####...##...#.####', H: '#...##...##...#######...##...##...#',
  I: '.###...#....#....#....#....#...###.', J: '..###...#....#....#....#.#..#..##..',
  K: '#...##..#.#.#..##...#.#..#..#.#...#', L: '#....#....#....#....#....#....#####',
  M: '#...###.###.#.##.#.##...##...##...#', N: '#...##...###..##.#.##..###...##...#',
  O: '.###.#...##...##...##...##...#.###.', P: '####.#...##...#####.#....#....#....',
  Q: '.###.#...##...##...##.#.##..#..##.#', R: '####.#...##...#####.#.#..#..#.#...#',
  S: '.#####....#.....###.....#....#####.', T: '#####..#....#....#....#....#....#..',
  U: '#...##...##...##...##...##...#.###.', V: '#...##...##...##...##...#.#.#...#..',
  W: '#...##...##...##.#.##.#.##.#.#.#.#.', X: '#...##...#.#.#...#...#.#.#...##...#',
  Y: '#...##...#.#.#...#....#....#....#..', Z: '#####....#...#...#...#...#....#####',
  0: '.###.#...##..###.#.###..##...#.###.', 1: '..#...##....#....#....#....#...###.',
  2: '.###.#...#....#...#...#...#...#####', 3: '#####...#...#.....#.....##...#.###.',
  4: '...#...##..#.#.#..#.#####...#....#.', 5: '######....####.....#....##...#.###.',
  6: '..##..#...#....####.#...##...#.###.', 7: '#####....#...#...#...#....#....#...',
  8: '.###.#...##...#.###.#...##...#.###.', 9: '.###.#...##...#.####....#...#..##..',
  '.': '..........................##...##..', ',': '.....................##....#...#...',
  "'": '..#....#...#.......................', '!': '..#....#....#....#....#.........#..',
  '?': '.###.#...#....#...#...#.........#..', '-': '...............#####...............',
  ':': '......##...##........##...##.......', '%': '##..###..#...#...#...#...#..###..##',
  '&': '.##..#..#.#.#...#...#.#.##..#..##.#', '/': '....#....#...#...#...#...#....#....',
};

function glyph(char) {
  const key = char === '’' ? "'" : char.toUpperCase();
  return GLYPHS[key] || null;
}

// A whole-word wrap of `text` into lines of at most `columns` characters.
function wrap(text, columns) {
  const lines = [];
  let line = '';
  for (const word of String(text).split(/\s+/).filter(Boolean)) {
    if (line && line.length + 1 + word.length > columns) {
      lines.push(line);
      line = word;
    } else line = line ? line + ' ' + word : word;
  }
  if (line) lines.push(line);
  return lines;
}

// Draws `lines` of text centred across the slide from `top`, each dot `scale` pixels square.
function drawLines(pixels, lines, top, scale, [r, g, b]) {
  const advance = 6 * scale;
  const lineHeight = 10 * scale;
  lines.forEach((line, row) => {
    const left = Math.round((SLIDE_WIDTH - (line.length * advance - scale)) / 2);
    [...line].forEach((char, column) => {
      const dots = glyph(char);
      if (!dots) return;
      for (let dot = 0; dot < 35; dot++) {
        if (dots[dot] !== '#') continue;
        const x0 = left + column * advance + (dot % 5) * scale;
        const y0 = top + row * lineHeight + Math.floor(dot / 5) * scale;
        for (let y = y0; y < y0 + scale; y++)
          for (let x = x0; x < x0 + scale; x++) {
            if (x < 0 || x >= SLIDE_WIDTH || y < 0 || y >= SLIDE_HEIGHT) continue;
            pixels.set([r, g, b], y * SLIDE_WIDTH * 3 + x * 3);
          }
      }
    });
  });
  return top + lines.length * lineHeight;
}

function encodePng(width, height, rgb) {
  const chunk = (type, data) => {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const check = Buffer.alloc(4);
    check.writeUInt32BE(crc32(body));
    return Buffer.concat([length, body, check]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8); // 8-bit RGB, no interlace
  const rows = Buffer.alloc(height * (1 + width * 3));
  for (let y = 0; y < height; y++) rgb.copy(rows, y * (1 + width * 3) + 1, y * width * 3, (y + 1) * width * 3);
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', header), chunk('IDAT', deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]);
}

// A slide in one colour, with its headline in large letters and its line below in smaller ones
// (both optional), in white.
export function slidePng(background, headline = '', line = '') {
  const pixels = Buffer.alloc(SLIDE_WIDTH * SLIDE_HEIGHT * 3);
  for (let at = 0; at < pixels.length; at += 3) pixels.set(background, at);
  const big = wrap(headline, 12);
  const small = wrap(line, 19);
  const height = big.length * 60 + (big.length && small.length ? 30 : 0) + small.length * 40;
  const after = drawLines(pixels, big, Math.round((SLIDE_HEIGHT - height) / 2), 6, [255, 255, 255]);
  drawLines(pixels, small, after + (big.length ? 30 : 0), 4, [255, 255, 255]);
  return encodePng(SLIDE_WIDTH, SLIDE_HEIGHT, pixels);
}
