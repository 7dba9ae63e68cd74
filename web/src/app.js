// The Tarnlet console: one page, its views addressed by the fragment of
// the address (#/flows, #/flows/<id>, …), talking to the management API
// under /api/v1 with the login cookie. The session's CSRF token lives in
// this module's memory only and goes with every write; no password, key or
// token is ever put in browser storage.
import { ZH } from './i18n-zh-CN.js';

// Replaced by the build with the content-hashed names of the other assets.
const ASSETS = __ASSETS__;

const LANGS = [
  ['zh-CN', '简体中文'], ['en', 'English'], ['ja', '日本語'], ['ko', '한국어'],
  ['zh-TW', '繁體中文'],
];

const state = {
  csrf: '',
  lang: 'zh-CN',
  dict: ZH,
  workspace: { default_queue_bytes: 1073741824, refresh_seconds: 3, animate_flow: true },
  timer: 0,
  editor: null,
};

// --- texts -----------------------------------------------------------------

function t(key, ...args) {
  let s = state.dict[key] ?? ZH[key] ?? key;
  args.forEach((a, i) => { s = s.replace(`{${i}}`, String(a)); });
  return s;
}

async function setLanguage(lang) {
  if (!LANGS.some(([l]) => l === lang)) lang = 'zh-CN';
  state.dict = lang === 'zh-CN' ? ZH : (await import(ASSETS.i18n[lang])).default;
  state.lang = lang;
  document.documentElement.lang = lang;
  // Only the choice of language is remembered, nothing that grants access.
  try { localStorage.setItem('quorvane.lang', lang); } catch (_) { /* private mode */ }
}

// --- DOM -------------------------------------------------------------------

function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith('on')) el.addEventListener(k.slice(2), v);
    else if (k === 'class') el.className = v;
    else if (k === 'value') el.value = v;
    else if (k === 'checked') el.checked = !!v;
    else el.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children.flat()) {
    if (c === null || c === undefined || c === false) continue;
    el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return el;
}

const $main = () => document.getElementById('main');

function button(label, onclick, cls = '') {
  return h('button', { type: 'button', class: cls, onclick: async (e) => {
    const b = e.currentTarget;
    b.disabled = true;
    try { await onclick(e); } catch (err) { toast(err.message, true); } finally { b.disabled = false; }
  } }, label);
}

function toast(text, error = false) {
  const box = document.getElementById('toasts');
  const el = h('div', { class: error ? 'toast error' : 'toast', role: 'status' }, text);
  box.append(el);
  setTimeout(() => el.remove(), error ? 8000 : 3000);
}

function field(label, input, hint) {
  return h('label', { class: 'field' }, h('span', {}, label), input, hint ? h('small', {}, hint) : null);
}

function table(columns, rows, empty) {
  if (!rows.length) return h('p', { class: 'empty' }, empty || t('empty'));
  return h('table', {},
    h('thead', {}, h('tr', {}, columns.map((c) => h('th', {}, c.title)))),
    h('tbody', {}, rows.map((r) => h('tr', {}, columns.map((c) => h('td', {}, c.cell(r)))))));
}

function pre(value) {
  return h('pre', { class: 'json' }, typeof value === 'string' ? value : JSON.stringify(value, null, 2));
}

function time(ms) {
  return ms ? new Date(ms).toLocaleString(state.lang) : '—';
}

function badge(ok, yes, no) {
  return h('span', { class: ok ? 'badge ok' : 'badge off' }, ok ? yes : no);
}

function parseJson(text, what) {
  if (!text.trim()) return {};
  try { return JSON.parse(text); } catch (_) { throw new Error(t('badJson', what)); }
}

// --- API -------------------------------------------------------------------

class ApiError extends Error {
  constructor(status, message) { super(message || `HTTP ${status}`); this.status = status; }
}

async function api(method, path, body) {
  const headers = {};
  if (method !== 'GET' && method !== 'HEAD') headers['X-CSRF-Token'] = state.csrf;
  const init = { method, headers, credentials: 'same-origin' };
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const res = await fetch('/api/v1' + path, init);
  const text = await res.text();
  if (res.status === 401 && path !== '/login') {
    state.csrf = '';
    if (!location.hash.startsWith('#/login')) location.hash = '#/login';
  }
  if (!res.ok) throw new ApiError(res.status, text.trim());
  return text && (res.headers.get('Content-Type') || '').startsWith('application/json')
    ? JSON.parse(text) : text;
}

const enc = encodeURIComponent;

// Moves to a view; the same address again renders it anew.
function go(hash) {
  if (location.hash === hash) render();
  else location.hash = hash;
}

// --- shell -----------------------------------------------------------------

const NAV = [
  ['flows', 'navFlows'], ['destinations', 'navDestinations'], ['workers', 'navWorkers'],
  ['failures', 'navFailures'], ['diagnostics', 'navDiagnostics'], ['audit', 'navAudit'],
  ['settings', 'navSettings'], ['api-keys', 'navApiKeys'], ['help', 'navHelp'],
];

function languageSelect() {
  return h('select', { id: 'lang', 'aria-label': t('language'), onchange: async (e) => {
    await setLanguage(e.target.value);
    render();
  } }, LANGS.map(([l, name]) => h('option', { value: l, selected: l === state.lang }, name)));
}

// Thrown when a view finishes loading after the address has moved on to
// another one, so that a slow view never paints over the current one.
class StaleView extends Error {}

function shell(page, title, ...content) {
  const current = location.hash.replace(/^#\/?/, '').split(/[/?]/)[0] || 'flows';
  if (page && page !== current) throw new StaleView();
  const app = document.getElementById('app');
  app.replaceChildren(
    h('aside', { class: 'nav' },
      h('a', { class: 'brand', href: '#/flows' },
        h('img', { src: 'brand/mark.svg', alt: '' }), h('span', {}, 'Tarnlet')),
      h('nav', {}, NAV.map(([p, key]) => h('a', {
        href: `#/${p}`, class: p === page ? 'active' : '', 'data-page': p,
      }, t(key))))),
    h('div', { class: 'body' },
      h('header', { class: 'top' },
        h('h1', {}, title),
        h('div', { class: 'tools' }, languageSelect(),
          button(t('logout'), async () => {
            await api('POST', '/logout');
            state.csrf = '';
            go('#/login');
          }, 'ghost logout'))),
      h('main', { id: 'main' }, ...content)));
}

function refreshEvery(fn) {
  clearInterval(state.timer);
  state.timer = setInterval(() => {
    if (document.hidden) return;
    fn().catch(() => {});
  }, Math.max(3, state.workspace.refresh_seconds || 3) * 1000);
}

// --- login -----------------------------------------------------------------

function loginPage() {
  clearInterval(state.timer);
  const pw = h('input', { type: 'password', id: 'password', autocomplete: 'current-password', required: true });
  const msg = h('p', { class: 'error', role: 'alert' });
  const form = h('form', { class: 'login-form', onsubmit: async (e) => {
    e.preventDefault();
    msg.textContent = '';
    try {
      const r = await api('POST', '/login', { password: pw.value });
      state.csrf = r.csrf;
      pw.value = '';
      await loadWorkspace();
      go('#/flows');
    } catch (err) {
      msg.textContent = err.message;
    }
  } },
  h('img', { class: 'mark', src: 'brand/mark.svg', alt: '' }),
  h('h1', {}, t('loginTitle')),
  h('p', { class: 'muted' }, t('loginHint')),
  field(t('password'), pw), msg,
  h('button', { type: 'submit', class: 'primary' }, t('login')),
  h('div', { class: 'login-lang' }, languageSelect()));
  document.getElementById('app').replaceChildren(
    h('div', { class: 'login' },
      h('div', { class: 'login-picture', style: 'background-image:url(images/login.svg)' },
        h('p', {}, t('tagline'))),
      h('div', { class: 'login-panel' }, form)));
  pw.focus();
}

// --- flows -----------------------------------------------------------------

async function flowsPage() {
  const list = h('div', {});
  const newId = h('input', { id: 'new-flow-id', placeholder: t('flowIdHint'), pattern: '[^\\s/\\\\]{1,64}' });
  shell('flows', t('navFlows'),
    h('div', { class: 'bar' },
      h('form', { class: 'inline', onsubmit: (e) => {
        e.preventDefault();
        const id = newId.value.trim();
        if (id) location.hash = `#/flows/${enc(id)}`;
      } }, newId, h('button', { type: 'submit', class: 'primary' }, t('newFlow')))),
    list);
  const load = async () => {
    const [flows, status] = await Promise.all([api('GET', '/flows'), api('GET', '/status')]);
    const stats = new Map((status.flows || []).map((s) => [s.id, s]));
    const sources = status.sources || {};
    list.replaceChildren(table([
      { title: t('id'), cell: (f) => h('a', { href: `#/flows/${enc(f.id)}` }, f.id) },
      { title: t('name'), cell: (f) => f.name },
      { title: t('sourceType'), cell: (f) => f.source?.type || '—' },
      { title: t('revision'), cell: (f) => f.revision ? `v${f.revision}` : t('draftOnly') },
      { title: t('state'), cell: (f) => h('span', {},
        h('span', { class: `dot ${f.enabled ? 'on' : ''} ${state.workspace.animate_flow && f.enabled ? 'pulse' : ''}` }),
        f.enabled ? t('running') : t('stopped'),
        sources[f.id]?.status ? ` · ${sources[f.id].status}` : '') },
      { title: t('received'), cell: (f) => stats.get(f.id)?.received ?? 0 },
      { title: t('sent'), cell: (f) => stats.get(f.id)?.sent ?? 0 },
      { title: t('failed'), cell: (f) => stats.get(f.id)?.failed ?? 0 },
      { title: '', cell: (f) => h('div', { class: 'actions' },
        button(t('publish'), async () => {
          const r = await api('POST', `/flows/${enc(f.id)}/publish`);
          toast(t('published', r.revision));
          await load();
        }),
        f.enabled
          ? button(t('stop'), async () => { await api('POST', `/flows/${enc(f.id)}/stop`); await load(); })
          : button(t('start'), async () => { await api('POST', `/flows/${enc(f.id)}/start`); await load(); }),
        button(t('delete'), async () => {
          if (!confirm(t('confirmDelete', f.id))) return;
          await api('DELETE', `/flows/${enc(f.id)}`);
          await load();
        }, 'danger')) },
    ], flows, t('noFlows')));
  };
  await load();
  refreshEvery(load);
}

const CATEGORIES = ['logging', 'metric', 'tracing', 'object', 'network', 'security', 'rum', 'custom_object'];

async function flowPage(id) {
  clearInterval(state.timer);
  let isNew = false;
  const [sourceTypes, destinations] = await Promise.all([
    api('GET', '/source-types'), api('GET', '/destinations')]);
  let flow;
  try {
    flow = await api('GET', `/flows/${enc(id)}`);
  } catch (err) {
    if (err.status !== 404) throw err;
    flow = {
      id, name: id, source: { type: sourceTypes[0]?.type || '', config: {} },
      destination_ids: [], queue_bytes: state.workspace.default_queue_bytes, revision: 0,
    };
    isNew = true;
  }
  const pipelines = { ...(flow.pipelines || {}) };
  let category = Object.keys(pipelines)[0] || 'logging';

  const name = h('input', { id: 'flow-name', value: flow.name || '' });
  const typeSel = h('select', { id: 'source-type' }, sourceTypes.map((s) =>
    h('option', { value: s.type, selected: s.type === flow.source?.type }, `${s.name} (${s.type})`)));
  const config = h('textarea', { id: 'source-config', rows: 6, class: 'code' },
    JSON.stringify(flow.source?.config || {}, null, 2));
  typeSel.addEventListener('change', () => {
    const kind = sourceTypes.find((s) => s.type === typeSel.value);
    config.value = JSON.stringify(kind?.defaults || {}, null, 2);
    kindInfo.replaceChildren(kindText(kind));
  });
  const kindText = (kind) => kind ? `${t('mode')}: ${kind.mode} · ${t('signals')}: ${(kind.signals || []).join(', ')}`
    + (kind.required?.length ? ` · ${t('required')}: ${kind.required.join(', ')}` : '') : '';
  const kindInfo = h('small', { class: 'muted' }, kindText(sourceTypes.find((s) => s.type === flow.source?.type)));
  const chosen = new Set(flow.destination_ids?.length ? flow.destination_ids
    : flow.destination_id ? [flow.destination_id] : []);
  const destBoxes = destinations.length ? destinations.map((d) => h('label', { class: 'check' },
    h('input', { type: 'checkbox', value: d.id, checked: chosen.has(d.id), class: 'dest-choice' }),
    `${d.name || d.id} (${d.id})`)) : [h('span', { class: 'muted' }, t('noDestinationsYet'))];
  const routing = h('textarea', { id: 'routing', rows: 4, class: 'code', placeholder: '{"rules": []}' },
    flow.routing ? JSON.stringify(flow.routing, null, 2) : '');
  const queue = h('input', { id: 'queue-mib', type: 'number', min: 1,
    value: Math.round((flow.queue_bytes || state.workspace.default_queue_bytes) / 1048576) });
  const workerIds = h('input', { id: 'worker-ids', value: (flow.worker_ids || []).join(', '), placeholder: t('anyWorker') });

  // The pipeline script of the chosen category, in the Pelidra editor.
  const editorBox = h('div', { id: 'pipeline-editor', class: 'editor' });
  const matchInfo = h('small', { class: 'muted', id: 'match-info' });
  const catSel = h('select', { id: 'category' }, CATEGORIES.concat(Object.keys(pipelines)
    .filter((c) => !CATEGORIES.includes(c))).map((c) => h('option', { value: c, selected: c === category }, c)));
  catSel.addEventListener('change', () => {
    category = catSel.value;
    if (state.editor) state.editor.value = pipelines[category] || '';
  });

  const sample = h('textarea', { id: 'preview-sample', rows: 4, class: 'code' }, '{"message":"hello","status":"info"}');
  const format = h('select', { id: 'preview-format' }, ['json', 'ndjson', 'text'].map((f) => h('option', { value: f }, f)));
  const previewOut = h('div', {});
  const deployBox = h('div', {});
  const observeBox = h('div', {});
  const diagBox = h('div', {});
  const revisionInfo = h('span', { class: 'muted', id: 'revision' });
  const showRevision = () => {
    revisionInfo.textContent = flow.revision ? t('activeVersion', flow.revision) : t('draftOnly');
  };
  showRevision();

  const draft = () => {
    const d = {
      id,
      name: name.value.trim(),
      source: { type: typeSel.value, config: parseJson(config.value, t('sourceConfig')) },
      destination_ids: [...document.querySelectorAll('.dest-choice')].filter((c) => c.checked).map((c) => c.value),
      queue_bytes: Math.max(1, Number(queue.value) || 0) * 1048576,
      revision: flow.revision || 0,
    };
    if (state.editor) pipelines[category] = state.editor.value;
    const scripts = Object.fromEntries(Object.entries(pipelines).filter(([, s]) => s.trim()));
    if (Object.keys(scripts).length) d.pipelines = scripts;
    if (routing.value.trim()) d.routing = parseJson(routing.value, t('routing'));
    const ws = workerIds.value.split(',').map((s) => s.trim()).filter(Boolean);
    if (ws.length) d.worker_ids = ws;
    if (flow.ack_policy) d.ack_policy = flow.ack_policy;
    return d;
  };
  const save = async () => {
    const saved = await api('PUT', `/flows/${enc(id)}`, draft());
    flow = { ...flow, ...saved };
    showRevision();
    toast(t('saved'));
  };
  const loadDeployment = async () => {
    if (!flow.revision) {
      deployBox.replaceChildren(h('p', { class: 'muted' }, t('notPublished')));
      return;
    }
    const [dep, obs] = await Promise.all([
      api('GET', `/flows/${enc(id)}/deployment`),
      api('GET', `/flows/${enc(id)}/observe`).catch((e) => ({ error: e.message })),
    ]);
    deployBox.replaceChildren(
      h('p', { id: 'deployment-status' }, `${t('version')} v${dep.version} · ${t('mode')}: ${dep.mode} · ${t('state')}: `,
        h('strong', {}, dep.status)),
      table([
        { title: t('worker'), cell: (w) => h('a', { href: `#/workers/${enc(w.id)}` }, w.name || (w.id || '').slice(0, 12)) },
        { title: t('state'), cell: (w) => h('span', {}, badge(w.online, t('online'), t('offline')), ' ', w.source?.status || '') },
        { title: t('installedVersion'), cell: (w) => (w.installed ? `v${w.installed}` : '—') },
        { title: t('details'), cell: (w) => h('code', {}, JSON.stringify(w)) },
      ], dep.workers || []));
    observeBox.replaceChildren(h('details', {}, h('summary', {}, t('runView')), pre(obs)));
  };

  shell('flows', isNew ? t('newFlowTitle', id) : t('flowTitle', flow.name || id),
    h('section', { class: 'card' },
      h('div', { class: 'grid2' },
        field(t('name'), name),
        field(t('queueMiB'), queue)),
      h('h2', {}, t('source')),
      h('div', { class: 'grid2' }, field(t('sourceType'), typeSel, kindInfo), field(t('workers'), workerIds)),
      field(t('sourceConfig'), config, t('maskedHint')),
      h('div', { class: 'actions' },
        button(t('testConnection'), async () => {
          diagBox.replaceChildren(report(await api('POST', '/diagnostics', {
            target: 'source', mode: 'connect', flow_id: id,
            source: { type: typeSel.value, config: parseJson(config.value, t('sourceConfig')) },
          })));
        }),
        button(t('sampleUpstream'), async () => {
          diagBox.replaceChildren(report(await api('POST', '/diagnostics', {
            target: 'source', mode: 'sample', flow_id: id,
            source: { type: typeSel.value, config: parseJson(config.value, t('sourceConfig')) },
          })));
        })),
      diagBox,
      h('h2', {}, t('destinations')),
      h('div', { class: 'checks', id: 'flow-destinations' }, destBoxes),
      field(t('routing'), routing, t('routingHint'))),
    h('section', { class: 'card' },
      h('h2', {}, t('pipeline')),
      h('div', { class: 'bar' }, field(t('category'), catSel), matchInfo),
      editorBox,
      h('div', { class: 'grid2' }, field(t('sample'), sample), field(t('format'), format)),
      h('div', { class: 'actions' }, button(t('preview'), async () => {
        if (state.editor) pipelines[category] = state.editor.value;
        const r = await api('POST', '/pipeline/preview', {
          category, script: pipelines[category] || '', format: format.value, sample: sample.value,
        });
        previewOut.replaceChildren(pre(r));
      })),
      previewOut),
    h('section', { class: 'card sticky' },
      h('div', { class: 'actions' },
        revisionInfo,
        button(t('save'), save, 'primary save'),
        button(t('saveAndPublish'), async () => {
          await save();
          const r = await api('POST', `/flows/${enc(id)}/publish`);
          flow = { ...flow, ...r };
          showRevision();
          toast(t('published', r.revision));
          await loadDeployment();
        }, 'primary publish'),
        button(t('reload'), () => flowPage(id)))),
    h('section', { class: 'card' }, h('h2', {}, t('deployment')), deployBox, observeBox));

  const { createEditor } = await import(ASSETS.editor);
  if (state.editor) state.editor.destroy();
  state.editor = createEditor(editorBox, {
    value: pipelines[category] || '',
    onMatch: (m) => {
      matchInfo.textContent = m.error ? t('bracketError', m.error.bracket, m.line, m.col) : t('bracketsOk');
      matchInfo.className = m.error ? 'error' : 'muted';
    },
  });
  await loadDeployment();
}

function report(r) {
  return h('div', { class: 'report' },
    h('p', {}, `${t('result')}: `, h('strong', { class: `state-${r.state}` }, r.state),
      ` · ${r.elapsed_ms} ms`, r.worker_id ? ` · ${t('worker')} ${r.worker_id.slice(0, 12)}` : ''),
    table([
      { title: t('check'), cell: (c) => c.name },
      { title: t('state'), cell: (c) => h('span', { class: `state-${c.state}` }, c.state) },
      { title: t('message'), cell: (c) => c.message },
    ], r.checks || []),
    r.sample ? h('details', { open: true }, h('summary', {}, t('samplePoints', r.points)), pre(r.sample)) : null);
}

// --- destinations ------------------------------------------------------------

async function destinationsPage(editId) {
  clearInterval(state.timer);
  const [list, types, edited] = await Promise.all([
    api('GET', '/destinations'), api('GET', '/destination-types'),
    editId ? api('GET', `/destinations/${enc(editId)}`) : null]);
  const current = edited || { id: '', name: '', type: '', url: '', token: '', config: {} };
  const id = h('input', { id: 'dest-id', value: current.id, readonly: !!current.id || undefined });
  const name = h('input', { id: 'dest-name', value: current.name });
  const type = h('select', { id: 'dest-type' }, types.map((k) =>
    h('option', { value: k.type, selected: k.type === (current.type || types[0]?.type) }, `${k.name} (${k.type})`)));
  const url = h('input', { id: 'dest-url', value: current.url || '' });
  const token = h('input', { id: 'dest-token', value: current.token || '', autocomplete: 'off' });
  const config = h('textarea', { id: 'dest-config', rows: 5, class: 'code' }, JSON.stringify(current.config || {}, null, 2));
  type.addEventListener('change', () => {
    const k = types.find((x) => x.type === type.value);
    config.value = JSON.stringify(k?.defaults || {}, null, 2);
  });
  const diag = h('div', {});
  const body = () => {
    const d = { name: name.value.trim(), type: type.value, url: url.value.trim(), token: token.value };
    const c = parseJson(config.value, t('config'));
    if (Object.keys(c).length) d.config = c;
    return d;
  };
  shell('destinations', t('navDestinations'),
    h('section', { class: 'card' },
      h('h2', {}, current.id ? t('editDestination', current.id) : t('newDestination')),
      h('div', { class: 'grid2' }, field(t('id'), id), field(t('name'), name),
        field(t('type'), type), field(t('url'), url), field(t('token'), token)),
      field(t('config'), config, t('maskedHint')),
      h('div', { class: 'actions' },
        button(t('save'), async () => {
          const did = id.value.trim();
          if (!did) throw new Error(t('idRequired'));
          await api('PUT', `/destinations/${enc(did)}`, body());
          toast(t('saved'));
          go('#/destinations');
        }, 'primary save-destination'),
        button(t('testConnection'), async () => {
          diag.replaceChildren(report(await api('POST', '/diagnostics', {
            target: 'destination', mode: 'connect', destination: { id: id.value.trim(), ...body() },
          })));
        }),
        current.id ? h('a', { href: '#/destinations', class: 'button ghost' }, t('cancel')) : null),
      diag),
    h('section', { class: 'card' }, table([
      { title: t('id'), cell: (d) => h('a', { href: `#/destinations/${enc(d.id)}` }, d.id) },
      { title: t('name'), cell: (d) => d.name },
      { title: t('type'), cell: (d) => d.type || 'vossmere' },
      { title: t('url'), cell: (d) => d.url || '—' },
      { title: '', cell: (d) => h('div', { class: 'actions' },
        h('a', { href: `#/destinations/${enc(d.id)}` }, t('edit')),
        button(t('delete'), async () => {
          if (!confirm(t('confirmDelete', d.id))) return;
          await api('DELETE', `/destinations/${enc(d.id)}`);
          go('#/destinations');
        }, 'danger')) },
    ], list, t('noDestinations'))));
}

// --- workers -----------------------------------------------------------------

async function workersPage() {
  const list = h('div', {});
  const tokenBox = h('div', {});
  shell('workers', t('navWorkers'),
    h('section', { class: 'card' },
      h('div', { class: 'actions' },
        button(t('joinToken'), async () => {
          const r = await api('POST', '/workers/join-tokens');
          tokenBox.replaceChildren(h('p', {}, t('joinTokenOnce', time(r.expires_at))),
            h('code', { class: 'secret', id: 'join-token' }, r.token));
        }, 'primary')),
      tokenBox),
    list);
  const load = async () => {
    const workers = await api('GET', '/workers');
    list.replaceChildren(h('section', { class: 'card' }, table([
      { title: t('worker'), cell: (w) => h('a', { href: `#/workers/${enc(w.id)}` }, w.name || w.id.slice(0, 12)) },
      { title: t('hostname'), cell: (w) => w.hostname || '—' },
      { title: t('state'), cell: (w) => w.removed ? t('removed') : h('span', {},
        badge(w.online, t('online'), t('offline')), ' ', badge(w.ready, t('ready'), t('notReady')),
        w.draining ? h('span', { class: 'badge warn' }, t('draining')) : null) },
      { title: t('local'), cell: (w) => w.local ? t('yes') : t('no') },
      { title: t('assign'), cell: (w) => w.assign ? t('yes') : t('no') },
      { title: t('labels'), cell: (w) => Object.entries(w.labels || {}).map(([k, v]) => `${k}=${v}`).join(', ') || '—' },
      { title: t('lastSeen'), cell: (w) => time(w.last_seen) },
      { title: '', cell: (w) => w.removed ? '' : h('div', { class: 'actions' },
        w.draining
          ? button(t('resume'), async () => { await api('POST', `/workers/${enc(w.id)}/resume`); await load(); })
          : button(t('drain'), async () => {
            const r = await api('POST', `/workers/${enc(w.id)}/drain`);
            toast(t('drainStarted', r.operation_id.slice(0, 12)));
            await load();
          }),
        button(t('remove'), async () => {
          if (!confirm(t('confirmRemove', w.name || w.id))) return;
          await api('DELETE', `/workers/${enc(w.id)}`);
          await load();
        }, 'danger')) },
    ], workers, t('noWorkers'))));
  };
  await load();
  refreshEvery(load);
}

async function workerPage(id) {
  clearInterval(state.timer);
  const w = await api('GET', `/workers/${enc(id)}`);
  const name = h('input', { id: 'worker-name', value: w.name || '' });
  const labels = h('input', { id: 'worker-labels', value: Object.entries(w.labels || {}).map(([k, v]) => `${k}=${v}`).join(', ') });
  const assign = h('input', { type: 'checkbox', id: 'worker-assign', checked: w.assign });
  shell('workers', t('workerTitle', w.name || id.slice(0, 12)),
    h('section', { class: 'card' },
      h('div', { class: 'grid2' }, field(t('name'), name), field(t('labels'), labels, 'region=east, tier=edge')),
      h('label', { class: 'check' }, assign, t('assignHint')),
      h('div', { class: 'actions' },
        button(t('save'), async () => {
          const l = {};
          labels.value.split(',').map((s) => s.trim()).filter(Boolean).forEach((p) => {
            const i = p.indexOf('=');
            if (i > 0) l[p.slice(0, i).trim()] = p.slice(i + 1).trim();
          });
          await api('PATCH', `/workers/${enc(id)}`, { name: name.value.trim(), labels: l, assign: assign.checked });
          toast(t('saved'));
        }, 'primary'),
        h('a', { href: '#/workers', class: 'button ghost' }, t('back')))),
    h('section', { class: 'card' }, h('h2', {}, t('lastReport')), pre(w)));
}

// --- failures ----------------------------------------------------------------

async function failuresPage() {
  const list = h('div', {});
  const detail = h('div', {});
  shell('failures', t('navFailures'), list, detail);
  const load = async () => {
    const items = await api('GET', '/failures');
    const q = (f) => `?worker=${enc(f.worker_id)}`;
    list.replaceChildren(h('section', { class: 'card' }, table([
      { title: t('id'), cell: (f) => f.id },
      { title: t('flow'), cell: (f) => f.flow_id },
      { title: t('destination'), cell: (f) => f.destination_id || '—' },
      { title: t('category'), cell: (f) => f.category || '—' },
      { title: t('state'), cell: (f) => f.state },
      { title: t('attempts'), cell: (f) => f.attempts },
      { title: t('error'), cell: (f) => f.error || f.last_error || '' },
      { title: t('worker'), cell: (f) => (f.worker_id || '').slice(0, 12) },
      { title: '', cell: (f) => h('div', { class: 'actions' },
        button(t('view'), async () => {
          const r = await api('GET', `/failures/${f.id}/sample${q(f)}`);
          detail.replaceChildren(h('section', { class: 'card' }, h('h2', {}, t('failureSample', f.id)),
            pre(r.sample_text || t('noSample'))));
        }),
        button(t('replay'), async () => { await api('POST', `/failures/${f.id}/replay${q(f)}`); toast(t('replayed')); await load(); }),
        button(t('delete'), async () => { await api('DELETE', `/failures/${f.id}${q(f)}`); await load(); }, 'danger')) },
    ], items, t('noFailures'))));
  };
  await load();
  refreshEvery(load);
}

// --- diagnostics -------------------------------------------------------------

async function diagnosticsPage() {
  clearInterval(state.timer);
  const [sources, dests, workers, flows] = await Promise.all([
    api('GET', '/source-types'), api('GET', '/destination-types'),
    api('GET', '/workers'), api('GET', '/flows')]);
  const target = h('select', { id: 'diag-target' },
    h('option', { value: 'source' }, t('source')), h('option', { value: 'destination' }, t('destination')));
  const mode = h('select', { id: 'diag-mode' },
    h('option', { value: 'connect' }, t('connect')), h('option', { value: 'sample' }, t('sampleMode')));
  const type = h('select', { id: 'diag-type' });
  const config = h('textarea', { id: 'diag-config', rows: 6, class: 'code' }, '{}');
  const url = h('input', { id: 'diag-url' });
  const token = h('input', { id: 'diag-token', autocomplete: 'off' });
  const worker = h('select', { id: 'diag-worker' }, h('option', { value: '' }, t('anyWorker')),
    workers.filter((w) => !w.removed).map((w) => h('option', { value: w.id }, w.name || w.id.slice(0, 12))));
  const flow = h('select', { id: 'diag-flow' }, h('option', { value: '' }, '—'),
    flows.map((f) => h('option', { value: f.id }, f.name || f.id)));
  const out = h('div', {});
  const fillTypes = () => {
    const kinds = target.value === 'source' ? sources : dests;
    type.replaceChildren(...kinds.map((k) => h('option', { value: k.type }, `${k.name} (${k.type})`)));
    config.value = JSON.stringify(kinds[0]?.defaults || {}, null, 2);
  };
  target.addEventListener('change', fillTypes);
  type.addEventListener('change', () => {
    const kinds = target.value === 'source' ? sources : dests;
    config.value = JSON.stringify(kinds.find((k) => k.type === type.value)?.defaults || {}, null, 2);
  });
  fillTypes();
  shell('diagnostics', t('navDiagnostics'),
    h('section', { class: 'card' },
      h('p', { class: 'muted' }, t('diagnosticsHint')),
      h('div', { class: 'grid2' }, field(t('target'), target), field(t('diagMode'), mode),
        field(t('type'), type), field(t('worker'), worker), field(t('flow'), flow),
        field(t('url'), url), field(t('token'), token)),
      field(t('config'), config),
      h('div', { class: 'actions' }, button(t('run'), async () => {
        const body = { target: target.value, mode: mode.value };
        const c = parseJson(config.value, t('config'));
        if (worker.value) body.worker_id = worker.value;
        if (flow.value) body.flow_id = flow.value;
        if (target.value === 'source') body.source = { type: type.value, config: c };
        else body.destination = { type: type.value, url: url.value, token: token.value, config: c };
        out.replaceChildren(report(await api('POST', '/diagnostics', body)));
      }, 'primary'))),
    out);
}

// --- audit -------------------------------------------------------------------

async function auditPage() {
  clearInterval(state.timer);
  const q = h('input', { id: 'audit-q', placeholder: t('search') });
  const outcome = h('select', { id: 'audit-outcome' }, ['', 'success', 'failure', 'unconfirmed'].map((o) =>
    h('option', { value: o }, o ? t(`outcome_${o}`) : t('allOutcomes'))));
  const resource = h('select', { id: 'audit-resource' }, ['', 'flows', 'destinations', 'workers', 'failures', 'settings', 'api_keys']
    .map((r) => h('option', { value: r }, r || t('allResources'))));
  const list = h('div', {});
  const more = h('div', {});
  let rows = [];
  const load = async (before) => {
    const p = new URLSearchParams({ limit: '50' });
    if (q.value.trim()) p.set('q', q.value.trim());
    if (outcome.value) p.set('outcome', outcome.value);
    if (resource.value) p.set('resource', resource.value);
    if (before) p.set('before', before);
    const page = await api('GET', `/audit-logs?${p}`);
    rows = before ? rows.concat(page.items) : page.items;
    list.replaceChildren(h('p', { class: 'muted' }, t('auditTotal', page.total, page.retained, page.capacity)),
      table([
        { title: t('time'), cell: (r) => time(r.time) },
        { title: t('action'), cell: (r) => r.action },
        { title: t('object'), cell: (r) => [r.object_name, r.object_id].filter(Boolean).join(' · ') || '—' },
        { title: t('actor'), cell: (r) => `${r.actor_kind}${r.actor_name ? ` · ${r.actor_name}` : ''}` },
        { title: t('ip'), cell: (r) => r.ip },
        { title: t('outcome'), cell: (r) => h('span', { class: `outcome-${r.outcome}` }, t(`outcome_${r.outcome}`)) },
        { title: t('status'), cell: (r) => r.status || '—' },
      ], rows, t('noAudit')));
    more.replaceChildren(page.next_before ? button(t('older'), () => load(page.next_before)) : '');
  };
  shell('audit', t('navAudit'),
    h('section', { class: 'card' }, h('form', { class: 'inline', onsubmit: (e) => { e.preventDefault(); load(); } },
      q, outcome, resource, h('button', { type: 'submit' }, t('filter')))),
    h('section', { class: 'card' }, list, more));
  await load();
}

// --- settings ----------------------------------------------------------------

async function loadWorkspace() {
  try { state.workspace = await api('GET', '/settings/workspace'); } catch (_) { /* keep defaults */ }
}

async function settingsPage() {
  clearInterval(state.timer);
  const [ws, sec, mcp, ingress] = await Promise.all([
    api('GET', '/settings/workspace'), api('GET', '/settings/security'),
    api('GET', '/settings/mcp'), api('GET', '/settings/ingress')]);
  state.workspace = ws;
  const queue = h('input', { id: 'ws-queue', type: 'number', min: 1, value: ws.default_queue_bytes / 1048576 });
  const refresh = h('input', { id: 'ws-refresh', type: 'number', min: 3, max: 60, value: ws.refresh_seconds });
  const animate = h('input', { id: 'ws-animate', type: 'checkbox', checked: ws.animate_flow });
  const minutes = h('input', { id: 'session-minutes', type: 'number', min: 15, max: 1440, value: sec.session_minutes });
  const mcpOn = h('input', { id: 'mcp-enabled', type: 'checkbox', checked: mcp.enabled });
  const ingressUrl = h('input', { id: 'ingress-url', value: ingress.url, placeholder: 'https://ingest.example.com' });
  const cur = h('input', { type: 'password', id: 'pw-current', autocomplete: 'current-password' });
  const next = h('input', { type: 'password', id: 'pw-new', autocomplete: 'new-password' });
  const confirm2 = h('input', { type: 'password', id: 'pw-confirm', autocomplete: 'new-password' });
  shell('settings', t('navSettings'),
    h('section', { class: 'card' }, h('h2', {}, t('workspace')),
      h('div', { class: 'grid2' }, field(t('defaultQueue'), queue), field(t('refreshSeconds'), refresh)),
      h('label', { class: 'check' }, animate, t('animateFlow')),
      h('div', { class: 'actions' }, button(t('save'), async () => {
        state.workspace = await api('PUT', '/settings/workspace', {
          default_queue_bytes: Math.round(Number(queue.value) * 1048576),
          refresh_seconds: Math.round(Number(refresh.value)), animate_flow: animate.checked,
        });
        toast(t('saved'));
      }, 'primary'))),
    h('section', { class: 'card' }, h('h2', {}, t('ingress')),
      field(t('ingressUrl'), ingressUrl, t('ingressHint')),
      h('div', { class: 'actions' }, button(t('save'), async () => {
        const r = await api('PUT', '/settings/ingress', { url: ingressUrl.value });
        ingressUrl.value = r.url;
        toast(t('saved'));
      }, 'primary'))),
    h('section', { class: 'card' }, h('h2', {}, t('security')),
      field(t('sessionMinutes'), minutes, t('sessionHint')),
      h('div', { class: 'actions' }, button(t('save'), async () => {
        await api('PUT', '/settings/security', { session_minutes: Math.round(Number(minutes.value)) });
        toast(t('saved'));
      }, 'primary'))),
    h('section', { class: 'card' }, h('h2', {}, 'MCP'),
      h('label', { class: 'check' }, mcpOn, t('mcpEnabled')),
      h('div', { class: 'actions' }, button(t('save'), async () => {
        await api('PUT', '/settings/mcp', { enabled: mcpOn.checked });
        toast(t('saved'));
      }, 'primary'))),
    h('section', { class: 'card' }, h('h2', {}, t('changePassword')),
      h('div', { class: 'grid2' }, field(t('currentPassword'), cur), field(t('newPassword'), next),
        field(t('confirmPassword'), confirm2)),
      h('div', { class: 'actions' }, button(t('changePassword'), async () => {
        await api('PUT', '/settings/password', {
          current_password: cur.value, new_password: next.value, confirm_password: confirm2.value,
        });
        cur.value = next.value = confirm2.value = '';
        state.csrf = '';
        toast(t('passwordChanged'));
        go('#/login');
      }, 'danger'))),
    h('section', { class: 'card' }, h('h2', {}, t('language')), languageSelect()));
}

// --- API keys ----------------------------------------------------------------

async function apiKeysPage() {
  clearInterval(state.timer);
  const keys = await api('GET', '/api-keys');
  const name = h('input', { id: 'key-name', placeholder: t('keyNameHint') });
  const perm = h('select', { id: 'key-permission' },
    h('option', { value: 'read' }, t('permRead')), h('option', { value: 'write' }, t('permWrite')));
  const days = h('input', { id: 'key-days', type: 'number', min: 1, max: 365, value: 90 });
  const created = h('div', {});
  shell('api-keys', t('navApiKeys'),
    h('section', { class: 'card' }, h('h2', {}, t('newKey')),
      h('div', { class: 'grid2' }, field(t('name'), name), field(t('permission'), perm), field(t('days'), days)),
      h('div', { class: 'actions' }, button(t('create'), async () => {
        const r = await api('POST', '/api-keys', {
          name: name.value, permission: perm.value, expires_in_days: Math.round(Number(days.value)),
        });
        // Shown once and kept nowhere but this page.
        await apiKeysPage();
        document.getElementById('key-created').replaceChildren(
          h('p', { class: 'warn' }, t('keyOnce')), h('code', { class: 'secret', id: 'new-key-token' }, r.token));
      }, 'primary')),
      h('div', { id: 'key-created' }, created)),
    h('section', { class: 'card' }, table([
      { title: t('name'), cell: (k) => k.name },
      { title: t('permission'), cell: (k) => k.permission === 'write' ? t('permWrite') : t('permRead') },
      { title: t('created'), cell: (k) => time(k.created_at) },
      { title: t('expires'), cell: (k) => h('span', { class: k.expires_at < Date.now() ? 'error' : '' }, time(k.expires_at)) },
      { title: '', cell: (k) => button(t('revoke'), async () => {
        if (!confirm(t('confirmRevoke', k.name))) return;
        await api('DELETE', `/api-keys/${enc(k.id)}`);
        await apiKeysPage();
      }, 'danger') },
    ], keys, t('noKeys'))));
}

// --- help --------------------------------------------------------------------

async function helpPage() {
  clearInterval(state.timer);
  const { DOCS } = await import(ASSETS.help);
  const def = h('div', {});
  shell('help', t('navHelp'),
    ...DOCS.map((d) => h('section', { class: 'card doc' }, h('h2', {}, d.title), h('div', { class: 'doc-text' }, d.text))),
    h('section', { class: 'card' }, h('h2', {}, t('apiDefinition')),
      h('div', { class: 'actions' }, button(t('showDefinition'), async () => {
        def.replaceChildren(pre(await api('GET', '/openapi.yaml')));
      })), def),
    h('section', { class: 'card' }, h('h2', {}, t('notices')),
      h('p', {}, h('a', { href: 'vendor/pelidra-editor/NOTICE.txt' }, t('editorNotice')), ' · ',
        h('a', { href: 'vendor/pelidra-editor/LICENSE.codejar.txt' }, 'CodeJar MIT'), ' · ',
        h('a', { href: 'vendor/icons/NOTICE.txt' }, t('iconNotice')))));
}

// --- router ------------------------------------------------------------------

async function render() {
  const [path] = location.hash.replace(/^#/, '').split('?');
  const parts = path.split('/').filter(Boolean).map(decodeURIComponent);
  if (parts[0] === 'login' || !state.csrf) {
    if (!state.csrf) {
      try {
        state.csrf = (await api('GET', '/session')).csrf;
        await loadWorkspace();
      } catch (_) {
        state.csrf = '';
      }
    }
    if (!state.csrf) return loginPage();
    if (parts[0] === 'login') { location.hash = '#/flows'; return; }
  }
  try {
    switch (parts[0] || 'flows') {
      case 'flows': return parts[1] ? await flowPage(parts[1]) : await flowsPage();
      case 'destinations': return await destinationsPage(parts[1]);
      case 'workers': return parts[1] ? await workerPage(parts[1]) : await workersPage();
      case 'failures': return await failuresPage();
      case 'diagnostics': return await diagnosticsPage();
      case 'audit': return await auditPage();
      case 'settings': return await settingsPage();
      case 'api-keys': return await apiKeysPage();
      case 'help': return await helpPage();
      default:
        shell('', t('notFound'), h('p', {}, t('notFoundText')), h('a', { href: '#/flows' }, t('navFlows')));
    }
  } catch (err) {
    if (err.status === 401 || err instanceof StaleView) return;
    if (!document.getElementById('main')) shell('', t('error'));
    $main().replaceChildren(h('p', { class: 'error', role: 'alert' }, err.message));
  }
}

window.addEventListener('hashchange', () => { render(); });

(async () => {
  let lang = 'zh-CN';
  try { lang = localStorage.getItem('quorvane.lang') || lang; } catch (_) { /* private mode */ }
  await setLanguage(lang);
  await render();
})();
