// The Pelidra pipeline editor: a code editor over CodeJar with highlighting
// by the Pelidra grammar and bracket matching in a worker.
import { CodeJar } from './codejar.js';
import { tokenize } from './pelidra-grammar.js';

function escapeHtml(s) {
  return s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

export function highlight(text) {
  return tokenize(text).map((t) =>
    t.type === 'text' || t.type === 'identifier'
      ? escapeHtml(t.text)
      : `<span class="pl-${t.type}">${escapeHtml(t.text)}</span>`).join('');
}

function lineCol(text, offset) {
  const before = text.slice(0, offset).split('\n');
  return { line: before.length, col: before[before.length - 1].length + 1 };
}

// Makes `element` an editor holding `value`. `onChange(text)` follows every
// edit; `onMatch({error, line, col})` gets the matcher's verdict.
export function createEditor(element, { value = '', onChange, onMatch } = {}) {
  element.classList.add('pelidra-editor');
  element.setAttribute('spellcheck', 'false');
  const jar = CodeJar(element, (el) => { el.innerHTML = highlight(el.textContent); },
    { tab: '  ', addClosing: false });
  let worker = null;
  try {
    worker = new Worker(new URL('./matcher-worker.js', import.meta.url), { type: 'module' });
  } catch (_) {
    worker = null;
  }
  let seq = 0;
  if (worker) {
    worker.onmessage = (e) => {
      if (e.data.id !== seq || !onMatch) return;
      const err = e.data.error;
      onMatch(err ? { error: err, ...lineCol(jar.toString(), err.offset) } : { error: null });
    };
  }
  const check = (text) => { if (worker) worker.postMessage({ id: ++seq, text }); };
  jar.updateCode(value);
  check(value);
  jar.onUpdate((text) => {
    if (onChange) onChange(text);
    check(text);
  });
  return {
    get value() { return jar.toString(); },
    set value(v) { jar.updateCode(v); check(v); },
    destroy() { jar.destroy(); if (worker) worker.terminate(); },
  };
}
