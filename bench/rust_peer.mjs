// Decodes each PNG named on the command line with @napi-rs/image (the Rust png crate) and
// prints the median and the fastest of N decodes (default 7) in milliseconds.
import { readFileSync } from 'node:fs';
import { Transformer } from '@napi-rs/image';

const n = Number(process.env.N || 7);
for (const file of process.argv.slice(2)) {
  const bytes = readFileSync(file);
  const times = [];
  for (let i = 0; i <= n; ++i) {
    const start = process.hrtime.bigint();
    const pixels = new Transformer(bytes).rawPixelsSync();
    const end = process.hrtime.bigint();
    if (pixels.length === 0) throw new Error(`${file}: no pixels`);
    if (i > 0) times.push(Number(end - start) / 1e6); // the first warms up
  }
  times.sort((a, b) => a - b);
  console.log(`${file}: median ${times[times.length >> 1].toFixed(1)} ms, fastest ${times[0].toFixed(1)} ms`);
}
