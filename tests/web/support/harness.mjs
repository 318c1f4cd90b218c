// What the browser tests run against: a fixture configuration and event store in a temporary
// folder, the real `kestrune companion` on a free loopback port, a stand-in language-model
// service, and headless Chromium.

import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const SOURCE_DIR = path.resolve(HERE, '..', '..', '..');

export const BINARY = process.env.KESTRUNE_BINARY || path.join(SOURCE_DIR, 'build', 'kestrune');
export const SHOT_DIR = process.env.KESTRUNE_WEB_SHOTS || path.join(SOURCE_DIR, 'build', 'web-screenshots');
export const WIDTHS = [
  { name: 'phone', width: 375, height: 812 },
  { name: 'desktop', width: 1220, height: 860 },
];

export const TOKEN_SECRET = 'sk-test-secret-key';

const pad = (n) => String(n).padStart(2, '0');

// A stored time stamp `minutes` before now, in the store's local form.
export function stampAgo(minutes) {
  const d = new Date(Date.now() - minutes * 60000);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

// The stored messages every fixture starts with: text, files and voice in each state.
export const FIXTURE_EVENTS = [
  { ago: 10, chat: '工程公司南部群', kind: 'group', sender: '韦青', content: '麻烦尽快把3号楼电梯维保的报价发我，今天要走流程' },
  { ago: 40, chat: '张三', kind: 'contact', sender: '张三', content: '预算审核那边说管理费分摊有差异，需要你确认一下' },
  { ago: 70, chat: '工程公司南部群', kind: 'group', sender: '李工', content: '[语音消息]', type: 'voice', status: 'pending_audio' },
  { ago: 95, chat: '物业财务群', kind: 'group', sender: '王会计', content: '[语音消息]', type: 'voice', status: 'transcribe_failed', error: '音频转换失败：文件不是有效的音频' },
  { ago: 130, chat: '工程公司南部群', kind: 'group', sender: '韦青', content: '[语音消息]', type: 'voice', status: 'done', transcript: '消防通道照明试点的施工方案明天上会' },
  { ago: 200, chat: '物业财务群', kind: 'group', sender: '王会计', content: '[文件] 照明节能改造结算.xlsx', type: 'file' },
  { ago: 30 * 60, chat: '张三', kind: 'contact', sender: '我', content: '好的，我明天核实一下报销单', source: 'sidebar-outgoing' },
  { ago: 100 * 60, chat: '老项目群', kind: 'group', sender: '赵经理', content: '上周的绩效评分表请大家补齐' },
];

function sql(text) {
  return `'${String(text).replaceAll("'", "''")}'`;
}

export function baseConfig(overrides = {}) {
  return {
    storage: { db_path: './runtime/bridge.db' },
    watch: { source: 'mock', poll_seconds: 5 },
    wechat: { app_name: 'WeChat', data_root: '' },
    remote_access: { auth_token: '' },
    ai: {
      provider: 'openai-compatible',
      enabled: true,
      model: 'fake-model',
      base_url: '',
      api_key: TOKEN_SECRET,
      api_key_env_name: '',
    },
    notification_keywords: ['预算'],
    allowlist: [
      { name: '张三', kind: 'contact', enabled: true, trigger_receive: true, trigger_send: true, trigger_at_me: false, aliases: [] },
      { name: '工程公司南部群', kind: 'group', enabled: true, trigger_receive: true, trigger_send: false, trigger_at_me: true, aliases: ['南部工程群'] },
    ],
    team_notes: { kept: '这一节不属于任何设置，保存时必须原样保留' },
    ...overrides,
  };
}

// A temporary home with a configuration, a filled event store and an OpenClaw setup to discover.
export function makeFixture({ config, consent = true, events = FIXTURE_EVENTS } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-web-'));
  const home = path.join(root, 'home');
  const work = path.join(root, 'work');
  fs.mkdirSync(path.join(home, '.openclaw'), { recursive: true });
  fs.mkdirSync(work, { recursive: true });
  fs.writeFileSync(
    path.join(home, '.openclaw', 'openclaw.json'),
    JSON.stringify({
      agents: { defaults: { model: { primary: 'deepseek-chat' }, models: { 'deepseek-chat': {}, 'wanx-image-v1': {} } } },
      models: { providers: { dashscope: { models: [{ id: 'qwen-max', name: '通义千问 Max' }] } } },
    }),
  );
  const document = structuredClone(config || baseConfig());
  if (consent) {
    document.local_consent = { accepted: true, accepted_at: stampAgo(600), scope: 'authorized-local-work-messages' };
  }
  const configPath = path.join(work, 'bridge.config.json');
  fs.writeFileSync(configPath, `${JSON.stringify(document, null, 2)}\n`);
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') };
  // Any command creates the store's schema; rows then go in through the sqlite3 tool.
  execFileSync(BINARY, ['--config', configPath, 'sessions'], { env, stdio: 'ignore' });
  const dbPath = path.join(work, 'runtime', 'bridge.db');
  const snapshotPath = path.join(work, 'runtime', 'chat_snapshots', '工程公司南部群.txt');
  const rows = events.map((e, i) =>
    `INSERT INTO message_events (session_name, session_kind, sender_name, sent_at, content, source, external_id,
       content_type, media_path, transcript, transcript_path, transcript_status, transcript_error)
     VALUES (${sql(e.chat)}, ${sql(e.kind)}, ${sql(e.sender)}, ${sql(stampAgo(e.ago))}, ${sql(e.content)},
       ${sql(e.source || 'notification-db')}, ${sql(`fixture-${i}`)}, ${sql(e.type || 'text')},
       ${sql(e.type === 'voice' ? `/tmp/voice-${i}.silk` : '')}, ${sql(e.transcript || '')}, '',
       ${sql(e.status || '')}, ${sql(e.error || '')});`,
  );
  rows.push(
    `INSERT INTO chat_snapshots (session_name, session_kind, captured_at, body, source, image_path, text_path)
     VALUES ('工程公司南部群', 'group', ${sql(stampAgo(90))}, '韦青: 报价今天发', 'ocr-chat-body', '', ${sql(snapshotPath)});`,
  );
  execFileSync('sqlite3', [dbPath], { input: rows.join('\n') });
  return {
    root,
    configPath,
    env,
    readConfig: () => JSON.parse(fs.readFileSync(configPath, 'utf8')),
    remove: () => fs.rmSync(root, { recursive: true, force: true }),
  };
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function answers(url) {
  try {
    const response = await fetch(url, { signal: AbortSignal.timeout(1000) });
    await response.arrayBuffer();
    return response.status === 200;
  } catch {
    return false;
  }
}

// Runs `kestrune companion` on a free loopback port until stop() is called.
export async function startCompanion(fixture) {
  const port = await freePort();
  const child = spawn(BINARY, ['--config', fixture.configPath, 'companion', '--host', '127.0.0.1', '--port', String(port)], {
    env: fixture.env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const url = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 15000;
  while (!(await answers(`${url}/api/auth/status`))) {
    if (child.exitCode !== null || Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error(`the companion server did not start on port ${port}:\n${output}`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  return {
    url,
    port,
    output: () => output,
    stop: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null) return resolve();
        child.once('exit', () => resolve());
        child.kill('SIGINT');
        setTimeout(() => child.kill('SIGKILL'), 3000).unref();
      }),
  };
}

// An OpenAI-compatible chat service on loopback. It answers every request, except that a user
// message containing "触发故障" gets HTTP 500, so the page can show the local fallback, and one
// containing "稍等" is answered after a pause.
export async function startFakeModel() {
  const requests = [];
  const server = http.createServer(async (req, res) => {
    let body = '';
    for await (const chunk of req) body += chunk;
    const parsed = JSON.parse(body || '{}');
    requests.push({ path: req.url, headers: req.headers, body: parsed });
    const last = (parsed.messages || []).at(-1) || {};
    // "稍等" keeps the page waiting long enough to see its pending state.
    if (String(last.content || '').includes('稍等')) await new Promise((r) => setTimeout(r, 1200));
    if (String(last.content || '').includes('触发故障')) {
      res.writeHead(500, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ error: { message: 'model overloaded' } }));
      return;
    }
    const reply = {
      model: 'fake-model-2024',
      choices: [{ message: { role: 'assistant', content: `模型回答：先回复韦青的电梯维保报价。（问题：${last.content}）` } }],
    };
    const text = JSON.stringify(reply);
    res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
    res.end(text);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/v1/chat/completions`,
    requests,
    stop: () => new Promise((resolve) => server.close(resolve)),
  };
}

function chromiumPath() {
  if (process.env.KESTRUNE_CHROMIUM) return process.env.KESTRUNE_CHROMIUM;
  for (const candidate of ['/usr/bin/chromium', '/usr/bin/chromium-browser', '/usr/bin/google-chrome']) {
    if (fs.existsSync(candidate)) return candidate;
  }
  throw new Error('Chromium is not installed; run scripts/setup.sh');
}

// Playwright starts Chromium without its sandbox by default, which running as root requires.
export function launchBrowser() {
  return chromium.launch({ executablePath: chromiumPath(), chromiumSandbox: false });
}

export async function openPage(browser, base, { width, height }, { hash = '', storage, navigate = true } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, locale: 'zh-CN' });
  if (storage) {
    await context.addInitScript((entries) => {
      for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
    }, storage);
  }
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console error: ${message.text()}`);
  });
  if (navigate) await page.goto(`${base}/${hash ? `#${hash}` : ''}`);
  return { page, context, problems };
}

export async function screenshot(page, name) {
  fs.mkdirSync(SHOT_DIR, { recursive: true });
  await page.screenshot({ path: path.join(SHOT_DIR, `${name}.png`) });
}
