// Copies the pinned browser builds from node_modules next to the page (http_dir serves
// plain files only).
import { copyFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const web = join(here, '..');
const out = join(web, 'public', 'vendor');
const files = [
  ['node_modules/mqtt/dist/mqtt.min.js', 'mqtt.min.js'],
  ['node_modules/dompurify/dist/purify.min.js', 'purify.min.js'],
  ['node_modules/uplot/dist/uPlot.iife.min.js', 'uPlot.iife.min.js'],
  ['node_modules/uplot/dist/uPlot.min.css', 'uPlot.min.css'],
];
mkdirSync(out, { recursive: true });
for (const [from, to] of files) copyFileSync(join(web, from), join(out, to));
console.log(`vendored ${files.length} files into ${out}`);
