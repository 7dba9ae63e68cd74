export { createEditor, highlight } from '../vendor/pelidra-editor/pelidra-editor.js';
