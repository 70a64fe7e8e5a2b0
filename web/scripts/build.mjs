// Builds the served page into dist/: every script of index.html minified and joined, every
// style sheet minified and joined, both inlined into one index.html (the page's policy allows
// that one script by its hash), plus a gzip and a brotli copy of each text file for a server
// that sends those as they are. The broker's http_dir answers each request only after about a
// quarter of a second whatever its size, so one request for the first screen instead of
// fourteen is what makes the page open at once.
import { createHash } from 'node:crypto';
import { cpSync, existsSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { brotliCompressSync, constants, gzipSync } from 'node:zlib';
import { createRequire } from 'node:module';

const here = dirname(fileURLToPath(import.meta.url));
const web = join(here, '..');
const pub = join(web, 'public');
const out = process.env.ZANTH_WEB_DIST || join(web, 'dist');
const esbuild = createRequire(join(web, 'package.json'))('esbuild');

const say = (m) => { if (!process.argv.includes('--quiet')) console.log('web build: ' + m); };

await import('./vendor.mjs');

const html = readFileSync(join(pub, 'index.html'), 'utf8');
const scriptRe = /^[ \t]*<script src="([^"]+)"><\/script>\r?\n/gm;
const styleRe = /^[ \t]*<link rel="stylesheet" href="([^"]+)">\r?\n/gm;
const scripts = [...html.matchAll(scriptRe)].map((m) => m[1]);
const styles = [...html.matchAll(styleRe)].map((m) => m[1]);
if (!scripts.length || !styles.length) throw new Error('index.html: no scripts or style sheets found');

const hash = (text) => createHash('sha256').update(text).digest('hex').slice(0, 10);

// Classic scripts share the page's globals, so they are joined, not wrapped. The libraries
// come minified; our own files are minified one by one with their own strict prologue.
const parts = [];
for (const src of scripts) {
  const code = readFileSync(join(pub, src), 'utf8');
  if (src.endsWith('.min.js')) {
    parts.push(code);
  } else {
    const r = await esbuild.transform(code, { loader: 'js', minify: true, target: 'es2020', legalComments: 'none' });
    parts.push(r.code);
  }
}
const js = parts.map((p) => p.trimEnd()).join('\n;\n') + '\n';
const cssIn = styles.map((href) => readFileSync(join(pub, href), 'utf8')).join('\n');
const css = (await esbuild.transform(cssIn, { loader: 'css', minify: true, legalComments: 'none' })).code;

rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });

// Inside an inline script the HTML parser reacts to "</script" and "<!--"; both only occur in
// string, template and pattern literals, where an escaped character means the same.
const inlineJs = js.replace(/<\/script/gi, '<\\/script').replace(/<!--/g, '<\\!--');
const inlineCss = css.replace(/<\/style/gi, '<\\/style');
const scriptHash = createHash('sha256').update(inlineJs).digest('base64');
const csp = /(<meta http-equiv="Content-Security-Policy" content="[^"]*script-src )'self'/;
if (!csp.test(html)) throw new Error('index.html: no script-src \'self\' in its Content-Security-Policy');
let page = html.replace(styleRe, '').replace(scriptRe, '').replace(csp, `$1'self' 'sha256-${scriptHash}'`);
page = page.replace('</head>', () => `  <style>${inlineCss}</style>\n</head>`);
page = page.replace('</body>', () => `  <script>${inlineJs}</script>\n</body>`);
writeFileSync(join(out, 'index.html'), page);

// Everything else the page links to (help page, images) as it is.
for (const name of readdirSync(pub)) {
  if (['index.html', 'js', 'css', 'vendor'].includes(name)) continue;
  cpSync(join(pub, name), join(out, name), { recursive: true });
}

const TEXT = /\.(html|js|css|svg|json|txt)$/;
function walk(dir, files = []) {
  for (const n of readdirSync(dir)) {
    const p = join(dir, n);
    if (statSync(p).isDirectory()) walk(p, files);
    else files.push(p);
  }
  return files;
}
let raw = 0, gz = 0;
for (const f of walk(out)) {
  if (!TEXT.test(f)) continue;
  const data = readFileSync(f);
  const g = gzipSync(data, { level: 9 });
  writeFileSync(f + '.gz', g);
  writeFileSync(f + '.br', brotliCompressSync(data, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }));
  raw += data.length;
  gz += g.length;
}
say(`${scripts.length} scripts and ${styles.length} style sheets into ${relative(web, join(out, 'index.html'))}; ` +
    `${Math.round(raw / 1024)} kB, ${Math.round(gz / 1024)} kB gzip (script ${hash(inlineJs)})`);
if (!existsSync(join(out, 'index.html'))) process.exit(1);
