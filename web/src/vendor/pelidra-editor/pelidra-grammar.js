// The Pelidra grammar as the highlighter and the matcher see it: the
// keywords and built-in type names of the language, its comments ("#" to the
// end of the line), strings ("…", '…', triple-quoted across lines),
// backquoted names, numbers and operators.
export const KEYWORDS = new Set([
  'if', 'elif', 'else', 'for', 'in', 'while', 'break', 'continue', 'return',
  'and', 'or',
]);
export const CONSTANTS = new Set(['true', 'false', 'nil', 'null']);
export const TYPES = new Set(['str', 'int', 'float', 'bool', 'list', 'map']);

// Splits `text` into tokens {type, text, start}; every character belongs to
// exactly one token, so joining the texts gives the input back.
export function tokenize(text) {
  const out = [];
  let i = 0;
  const push = (type, end) => {
    out.push({ type, text: text.slice(i, end), start: i });
    i = end;
  };
  while (i < text.length) {
    const c = text[i];
    if (c === '#') {
      let e = text.indexOf('\n', i);
      push('comment', e < 0 ? text.length : e);
    } else if (text.startsWith('"""', i) || text.startsWith("'''", i)) {
      const q = text.slice(i, i + 3);
      const e = text.indexOf(q, i + 3);
      push('string', e < 0 ? text.length : e + 3);
    } else if (c === '"' || c === "'" || c === '`') {
      let e = i + 1;
      while (e < text.length && text[e] !== c && text[e] !== '\n') {
        e += text[e] === '\\' ? 2 : 1;
      }
      push(c === '`' ? 'name' : 'string', Math.min(text.length, e + 1));
    } else if (/[0-9]/.test(c)) {
      const m = /^(0x[0-9a-fA-F]+|[0-9]+(\.[0-9]*)?([eE][+-]?[0-9]+)?)/.exec(text.slice(i));
      push('number', i + m[0].length);
    } else if (/[A-Za-z_\u0080-\uffff]/.test(c)) {
      const m = /^[A-Za-z_0-9\u0080-\uffff]+/.exec(text.slice(i));
      const w = m[0];
      const type = KEYWORDS.has(w) ? 'keyword' : CONSTANTS.has(w) ? 'constant'
        : TYPES.has(w) ? 'type'
        : text[i + w.length] === '(' ? 'function' : 'identifier';
      push(type, i + w.length);
    } else if ('()[]{}'.includes(c)) {
      push('bracket', i + 1);
    } else if (/[+\-*/%=!<>&|:;,.]/.test(c)) {
      const m = /^(==|!=|<=|>=|\+=|-=|\*=|\/=|%=|&&|\|\||[+\-*/%=!<>&|:;,.])/.exec(text.slice(i));
      push('operator', i + m[0].length);
    } else {
      push('text', i + 1);
    }
  }
  return out;
}
