// Walks the console in headless Chromium as an operator would: log in,
// create a destination and a flow, save (checking that the save carries the
// session's CSRF token), publish, see the deployment, visit every page of
// the navigation, switch the language, log out. Screenshots go to
// QV_SHOTS. Exits non-zero on the first failed step.
//
//   QV_URL=http://127.0.0.1:port QV_PASSWORD=... QV_SHOTS=dir node console.mjs
import { chromium } from 'playwright-core';
import { mkdirSync } from 'node:fs';

const base = process.env.QV_URL;
const password = process.env.QV_PASSWORD;
const shots = process.env.QV_SHOTS || '.';
const browserPath = process.env.QV_CHROMIUM || '/usr/bin/chromium';
mkdirSync(shots, { recursive: true });

const step = (s) => console.log(`step: ${s}`);
const fail = (s) => { throw new Error(s); };

const browser = await chromium.launch({
  executablePath: browserPath,
  args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
});
let page = null;
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 820 }, locale: 'zh-CN' });
  page = await context.newPage();
  page.setDefaultTimeout(30000);
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));
  page.on('dialog', (d) => d.accept());
  const writes = [];
  page.on('request', (r) => {
    if (r.url().includes('/api/v1/') && !['GET', 'HEAD'].includes(r.method())) {
      writes.push({ method: r.method(), path: new URL(r.url()).pathname, csrf: r.headers()['x-csrf-token'] || '' });
    }
  });
  const apiReads = new Set();
  let token = '';
  page.on('response', (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith('/api/v1/')) apiReads.add(`${r.request().method()} ${u.pathname} ${r.status()}`);
  });

  step('login page');
  await page.goto(base + '/');
  await page.waitForSelector('#password');
  await page.screenshot({ path: `${shots}/login.png` });
  await page.fill('#password', password);
  await page.click('button[type=submit]');
  await page.waitForSelector('nav a[data-page=flows].active');
  const csrf = await page.evaluate(async () => (await (await fetch('/api/v1/session')).json()).csrf);
  if (!/^[0-9a-f]{32}$/.test(csrf)) fail(`no session after login: ${csrf}`);

  step('create a destination');
  await page.click('nav a[data-page=destinations]');
  await page.waitForSelector('#dest-id');
  await page.fill('#dest-id', 'gw');
  await page.fill('#dest-name', '网关');
  await page.fill('#dest-url', 'http://127.0.0.1:9/write');
  await page.fill('#dest-token', 'gw-secret-token');
  await page.click('button.save-destination');
  await page.waitForSelector('a[href="#/destinations/gw"]');
  await page.click('a[href="#/destinations/gw"]');
  await page.waitForFunction(() => document.getElementById('dest-token')?.value === '********');

  step('create a flow');
  await page.click('nav a[data-page=flows]');
  await page.waitForSelector('#new-flow-id');
  await page.fill('#new-flow-id', 'web-logs');
  await page.click('form.inline button[type=submit]');
  await page.waitForSelector('#pipeline-editor.pelidra-editor');
  await page.fill('#flow-name', '网站日志');
  await page.selectOption('#source-type', 'http_server');
  await page.fill('#source-config', '{"token": "browser-flow-token"}');
  await page.check('.dest-choice[value=gw]');
  await page.click('#pipeline-editor');
  await page.keyboard.press('Control+A');
  await page.keyboard.press('Delete');
  await page.keyboard.type('# 标记来源\nadd_key("via", "console")\n');
  await page.waitForFunction(() => document.querySelector('#pipeline-editor .pl-comment')
    && document.querySelector('#pipeline-editor .pl-string'));
  await page.waitForFunction(() => /匹配/.test(document.getElementById('match-info').textContent));
  await page.click('button:text-is("预览")');
  await page.waitForFunction(() => /"before"/.test(document.querySelector('main').textContent));
  await page.screenshot({ path: `${shots}/flow-editor.png`, fullPage: true });

  step('save');
  const saved = page.waitForResponse((r) => r.url().endsWith('/api/v1/flows/web-logs') && r.request().method() === 'PUT');
  await page.click('button.save');
  const saveResponse = await saved;
  if (saveResponse.status() !== 200) fail(`save answered ${saveResponse.status()}: ${await saveResponse.text()}`);
  const put = writes.find((w) => w.method === 'PUT' && w.path === '/api/v1/flows/web-logs');
  if (!put || put.csrf !== csrf) fail(`the save did not carry the session's X-CSRF-Token: ${JSON.stringify(put)}`);
  const stored = await page.evaluate(async () => (await (await fetch('/api/v1/flows/web-logs')).json()));
  if (!stored.pipelines?.logging?.includes('add_key("via", "console")')) fail(`script not saved: ${JSON.stringify(stored)}`);

  step('publish and see the deployment');
  const published = page.waitForResponse((r) => r.url().endsWith('/api/v1/flows/web-logs/publish'));
  await page.click('button.publish');
  const publishResponse = await published;
  if (publishResponse.status() !== 200) fail(`publish answered ${publishResponse.status()}: ${await publishResponse.text()}`);
  await page.waitForSelector('#deployment-status');
  const deployment = await page.textContent('#deployment-status');
  if (!/v[0-9]+/.test(deployment)) fail(`deployment shows no version: ${deployment}`);
  await page.waitForFunction(() => /v[0-9]+/.test(document.getElementById('revision').textContent));

  step('flow list');
  await page.click('nav a[data-page=flows]');
  await page.waitForSelector('a[href="#/flows/web-logs"]');
  await page.waitForFunction(() => /运行中/.test(document.querySelector('main table').textContent));
  await page.screenshot({ path: `${shots}/flow-list.png` });
  await page.click('main tr:has(a[href="#/flows/web-logs"]) button:text-is("停止")');
  await page.waitForSelector('main tr:has(a[href="#/flows/web-logs"]) button:text-is("启动")');
  await page.click('main tr:has(a[href="#/flows/web-logs"]) button:text-is("启动")');
  await page.waitForSelector('main tr:has(a[href="#/flows/web-logs"]) button:text-is("停止")');

  step('workers page');
  await page.click('nav a[data-page=workers]');
  await page.waitForSelector('main table a[href^="#/workers/"]');
  await page.screenshot({ path: `${shots}/workers.png` });
  await page.click('button:text-is("生成加入令牌")');
  await page.waitForSelector('#join-token');
  await page.click('main table a[href^="#/workers/"]');
  await page.waitForSelector('#worker-name');
  await page.fill('#worker-name', '本地');
  const patched = page.waitForResponse((r) => r.request().method() === 'PATCH');
  await page.click('main button.primary');
  if ((await patched).status() !== 200) fail('worker edit refused');

  step('diagnostics, API keys, settings');
  await page.click('nav a[data-page=diagnostics]');
  await page.waitForSelector('#diag-target');
  await page.selectOption('#diag-target', 'destination');
  await page.fill('#diag-url', 'http://127.0.0.1:9/write');
  const diagnosed = page.waitForResponse((r) => r.url().endsWith('/api/v1/diagnostics'), { timeout: 60000 });
  await page.click('main button.primary');
  const diagnosis = await diagnosed;
  if (diagnosis.status() === 200) {
    await page.waitForSelector('main .report');
  } else if (diagnosis.status() === 501) {
    // The service of this build answers the route but does not diagnose yet.
    await page.waitForSelector('.toast.error');
    console.log('diagnostics: the service answers 501');
  } else {
    fail(`diagnostics answered ${diagnosis.status()}: ${await diagnosis.text()}`);
  }
  await page.click('nav a[data-page=api-keys]');
  await page.waitForSelector('#key-name');
  await page.fill('#key-name', '浏览器测试');
  await page.click('main button.primary');
  await page.waitForSelector('#new-key-token');
  token = await page.textContent('#new-key-token');
  if (!/^qv_api_[0-9a-f]{32}_[0-9a-f]{64}$/.test(token)) fail(`API key token: ${token}`);
  await page.click('main button.danger');
  await page.waitForSelector('main p.empty');
  await page.click('nav a[data-page=settings]');
  await page.waitForSelector('#ws-refresh');
  const ws = page.waitForResponse((r) => r.url().endsWith('/settings/workspace') && r.request().method() === 'PUT');
  await page.click('main section:first-child button.primary');
  if ((await ws).status() !== 200) fail('workspace settings refused');

  step('every page of the navigation');
  for (const p of ['failures', 'diagnostics', 'audit', 'settings', 'api-keys', 'help']) {
    await page.click(`nav a[data-page=${p}]`);
    await page.waitForSelector(`nav a[data-page=${p}].active`);
    await page.waitForFunction(() => document.querySelector('main')?.children.length > 0);
    const err = await page.$('main > p.error');
    if (err) fail(`page ${p}: ${await err.textContent()}`);
  }
  // The audit log holds the writes made above.
  await page.click('nav a[data-page=audit]');
  await page.waitForFunction(() => /flow/.test(document.querySelector('main').textContent));

  step('switch language');
  await page.selectOption('#lang', 'en');
  await page.waitForFunction(() => document.querySelector('nav a[data-page=flows]').textContent === 'Flows');
  if (await page.evaluate(() => document.documentElement.lang) !== 'en') fail('document language not switched');
  await page.selectOption('#lang', 'ja');
  await page.waitForFunction(() => document.querySelector('nav a[data-page=flows]').textContent === 'フロー');
  await page.selectOption('#lang', 'zh-CN');
  await page.waitForFunction(() => document.querySelector('nav a[data-page=flows]').textContent === '数据流');

  step('log out');
  await page.click('button.logout');
  await page.waitForSelector('#password');
  const after = await page.evaluate(async () => (await fetch('/api/v1/session')).status);
  if (after !== 401) fail(`session still answers ${after} after logout`);
  const logout = writes.find((w) => w.path === '/api/v1/logout');
  if (!logout || logout.csrf !== csrf) fail('logout carried no CSRF token');

  step('nothing secret in browser storage');
  const storage = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
  if (storage.includes(password) || storage.includes(csrf) || storage.includes('gw-secret-token')
      || storage.includes(token)) {
    fail(`secret in browser storage: ${storage}`);
  }
  const keys = await page.evaluate(() => Object.keys(localStorage).concat(Object.keys(sessionStorage)));
  if (keys.some((k) => k !== 'quorvane.lang')) fail(`browser storage holds more than the language: ${keys}`);
  if (writes.some((w) => w.path !== '/api/v1/login' && w.csrf !== csrf)) {
    fail(`a write without the CSRF token: ${JSON.stringify(writes)}`);
  }
  if (pageErrors.length) fail(`page errors: ${pageErrors.join('; ')}`);
  console.log('routes used: ' + [...apiReads].sort().join(' | '));
  console.log('console walk passed');
} catch (e) {
  // What the page showed when the step failed.
  if (page) {
    await page.screenshot({ path: `${shots}/failure.png`, fullPage: true }).catch(() => {});
    console.log('page text: ' + await page.textContent('body').catch(() => ''));
  }
  throw e;
} finally {
  await browser.close();
}
