// Builds the console into src/web/dist (or the folder given as the first
// argument) from src/ and the pinned npm packages. The output depends only
// on those files: no time stamps, content-hashed asset names, so building
// twice gives the same bytes, which the test build checks.
import { createHash } from 'node:crypto';
import { cpSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { LANGS, TEXTS } from './src/i18n/texts.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const out = resolve(process.argv[2] || join(here, '../src/web/dist'));
const src = join(here, 'src');
const read = (p) => readFileSync(join(src, p), 'utf8');

rmSync(out, { recursive: true, force: true });
const put = (name, data) => {
  mkdirSync(dirname(join(out, name)), { recursive: true });
  writeFileSync(join(out, name), data);
  return name;
};
// assets/<base>-<hash>.<ext>
const hashed = (base, ext, data) => {
  const h = createHash('sha256').update(data).digest('hex').slice(0, 10);
  return put(`assets/${base}-${h}.${ext}`, data);
};

// The Pelidra editor and its matcher worker over CodeJar.
const editorDir = 'vendor/pelidra-editor';
put(`${editorDir}/codejar.js`, readFileSync(join(here, 'node_modules/codejar/dist/codejar.js')));
put(`${editorDir}/LICENSE.codejar.txt`, readFileSync(join(here, 'node_modules/codejar/LICENSE')));
for (const f of ['pelidra-editor.js', 'pelidra-grammar.js', 'matcher-worker.js', 'NOTICE.txt']) {
  put(`${editorDir}/${f}`, read(`vendor/pelidra-editor/${f}`));
}
for (const f of readdirSync(join(src, 'vendor/icons')).sort()) {
  put(`vendor/icons/${f}`, read(`vendor/icons/${f}`));
}
put('favicon.svg', read('static/favicon.svg'));
put('brand/mark.svg', read('static/mark.svg'));
put('images/login.svg', read('static/login.svg'));

// Language packs: one column of the text table each.
const column = (lang) => {
  const i = LANGS.indexOf(lang);
  return Object.fromEntries(Object.entries(TEXTS).map(([k, v]) => [k, v[i]]));
};
const rel = (name) => './' + name.slice('assets/'.length);
const assets = { i18n: {} };
for (const lang of LANGS.slice(1)) {
  assets.i18n[lang] = rel(hashed(`i18n-${lang}`, 'js',
    `export default ${JSON.stringify(column(lang), null, 1)};\n`));
}
assets.help = rel(hashed('help', 'js', read('help.js')));
assets.editor = rel(hashed('editor', 'js',
  `export { createEditor, highlight } from '../${editorDir}/pelidra-editor.js';\n`));

const zh = `const ZH = ${JSON.stringify(column('zh-CN'), null, 1)};\n`;
const app = read('app.js')
  .replace("import { ZH } from './i18n-zh-CN.js';\n", zh)
  .replace('__ASSETS__', JSON.stringify(assets));
if (app.includes('__ASSETS__') || !app.includes('const ZH =')) throw new Error('app.js placeholders');
const script = hashed('app', 'js', app);
const style = hashed('app', 'css', read('style.css'));
put('index.html', read('index.html').replace('__STYLE__', style).replace('__SCRIPT__', script));
