// The editor's matcher, run off the page's thread: pairs the brackets of a
// Pelidra script (skipping those inside strings and comments) and reports
// the first one left open or closed without a partner.
import { tokenize } from './pelidra-grammar.js';

const PARTNER = { ')': '(', ']': '[', '}': '{' };

export function match(text) {
  const stack = [];
  const pairs = [];
  for (const t of tokenize(text)) {
    if (t.type !== 'bracket') continue;
    if ('([{'.includes(t.text)) {
      stack.push(t);
    } else if (stack.length && stack[stack.length - 1].text === PARTNER[t.text]) {
      pairs.push([stack.pop().start, t.start]);
    } else {
      return { pairs, error: { offset: t.start, bracket: t.text, kind: 'unopened' } };
    }
  }
  if (stack.length) {
    const t = stack[stack.length - 1];
    return { pairs, error: { offset: t.start, bracket: t.text, kind: 'unclosed' } };
  }
  return { pairs, error: null };
}

if (typeof self !== 'undefined' && typeof window === 'undefined') {
  self.onmessage = (e) => {
    const { id, text } = e.data;
    self.postMessage({ id, ...match(text) });
  };
}
