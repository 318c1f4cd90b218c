// The web interface in headless Chromium against the real companion server.
// Screenshots of every tab at phone and desktop-window width land in build/web-screenshots.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  TOKEN_SECRET,
  WIDTHS,
  baseConfig,
  launchBrowser,
  makeFixture,
  openPage,
  screenshot,
  startCompanion,
  startFakeModel,
} from './support/harness.mjs';

const [PHONE, DESKTOP] = WIDTHS;
let browser;
let model;

before(async () => {
  [browser, model] = await Promise.all([launchBrowser(), startFakeModel()]);
});

after(async () => {
  await Promise.all([browser?.close(), model?.stop()]);
});

function configWithModel(patch = {}) {
  const config = baseConfig(patch);
  config.ai = { ...config.ai, base_url: model.url, ...(patch.ai || {}) };
  return config;
}

async function withCompanion(options, body) {
  const fixture = makeFixture({ config: configWithModel(), ...options });
  const server = await startCompanion(fixture);
  try {
    await body({ fixture, server });
  } finally {
    await server.stop();
    fixture.remove();
  }
}

async function apiGet(server, path, headers = {}) {
  const response = await fetch(`${server.url}${path}`, { headers });
  return response.json();
}

const texts = (locator) => locator.allInnerTexts();

// Parts of a tab fill in as their own requests answer (the chats and the snapshots load side by
// side), so a text is waited for rather than read once.
const showsText = (locator, text) => locator.filter({ hasText: text }).waitFor({ timeout: 15000 });

async function selectedTab(page) {
  return page.locator('[role="tab"][aria-selected="true"]').getAttribute('data-tab');
}

async function assertNoSideScroll(page, label) {
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, `${label}: the page scrolls sideways by ${overflow}px`);
}

test('first start: the notice is accepted once, its checklist leads into settings', async () => {
  await withCompanion({ consent: false }, async ({ fixture, server }) => {
    const state = await apiGet(server, '/api/state');
    const { page, context, problems } = await openPage(browser, server.url, PHONE);
    const dialog = page.getByRole('dialog');
    await dialog.getByRole('heading', { name: '本地授权确认' }).waitFor();
    for (const item of state.compliance.copy.items) await dialog.getByText(item).waitFor();
    await screenshot(page, 'first-start-notice-phone');

    await page.keyboard.press('Escape');
    assert.ok(await dialog.isVisible(), 'Escape must not dismiss the notice before it is accepted');
    assert.equal(fixture.readConfig().local_consent, undefined);

    await dialog.getByRole('button', { name: /同意并继续/ }).click();
    await dialog.getByRole('heading', { name: '设置清单' }).waitFor();
    const consent = fixture.readConfig().local_consent;
    assert.equal(consent.accepted, true);
    assert.match(consent.accepted_at, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}$/);
    assert.equal(consent.scope, 'authorized-local-work-messages');

    // Every step as the server judged it, with its description and action.
    for (const item of state.setup.items) {
      const row = dialog.locator(`li[data-step="${item.key}"]`);
      assert.equal(await row.getAttribute('data-status'), item.status, item.key);
      assert.ok((await row.innerText()).includes(item.description), item.key);
      assert.ok((await row.innerText()).includes(item.action), item.key);
    }
    await screenshot(page, 'first-start-checklist-phone');

    await dialog.getByRole('button', { name: /编辑白名单/ }).click();
    await page.locator('#panel-settings').waitFor();
    assert.equal(await dialog.isVisible(), false);
    await page.waitForFunction(() => document.activeElement && document.activeElement.closest('#settings-allowlist'));

    // Accepted once: a fresh load shows no notice and opens the tab the server recommends.
    await page.goto(`${server.url}/`);
    await page.locator('[role="tab"][aria-selected="true"]').waitFor();
    assert.equal(await selectedTab(page), state.setup.recommended_tab);
    await page.waitForTimeout(200);
    assert.equal(await dialog.isVisible(), false);
    assert.deepEqual(problems, []);
    await context.close();
  });
});

test('every tab shows the stored data, at phone and desktop-window width', async () => {
  await withCompanion({}, async ({ server }) => {
    const state = await apiGet(server, '/api/state');
    for (const size of WIDTHS) {
      const { page, context, problems } = await openPage(browser, server.url, size, { hash: 'overview' });
      await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });

      // Overview: the server's summary of the last 24 hours.
      await page.locator('.stat-value').first().waitFor();
      assert.equal(await page.locator('.stat-value').first().innerText(), String(state.summary.total_messages));
      const actions = page.getByRole('region', { name: '待处理事项' }).locator('li');
      assert.equal(await actions.count(), state.summary.action_items.length);
      assert.match((await texts(actions)).join('\n'), /韦青 在 \d{2}:\d{2} 提到：麻烦尽快/);
      const topSessions = await texts(page.getByRole('region', { name: '活跃会话' }).locator('.bar-name'));
      assert.deepEqual(topSessions, state.summary.top_sessions.map(([name]) => name));
      await assertNoSideScroll(page, `overview ${size.name}`);
      await screenshot(page, `tab-overview-${size.name}`);

      // Messages: newest first, voice states in words, filters.
      await page.getByRole('tab', { name: '消息' }).click();
      const items = page.locator('#events-list > li.event');
      await items.first().waitFor();
      assert.equal(await items.count(), 6);
      await showsText(items.first(), '麻烦尽快把3号楼电梯维保的报价发我');
      const voice = await texts(page.locator('.voice'));
      assert.ok(voice.some((t) => t.includes('等待音频文件')), 'pending voice message');
      assert.ok(voice.some((t) => t.includes('转写失败') && t.includes('音频转换失败：文件不是有效的音频')), 'failed voice message');
      assert.ok(voice.some((t) => t.includes('已转写')), 'transcribed voice message');
      await showsText(page.locator('#events-list'), '消防通道照明试点的施工方案明天上会');
      await assertNoSideScroll(page, `events ${size.name}`);
      await screenshot(page, `tab-events-${size.name}`);

      await page.locator('#events-search').fill('电梯');
      await page.waitForFunction(() => document.querySelectorAll('#events-list > li.event').length === 1);
      assert.equal(await page.locator('#events-list mark').first().innerText(), '电梯');
      await page.locator('#events-search').fill('没有这个词');
      await page.getByText('没有符合条件的消息').waitFor();
      await page.getByRole('button', { name: '清除筛选' }).click();
      await page.waitForFunction(() => document.querySelectorAll('#events-list > li.event').length === 6);
      await page.locator('#events-chat').selectOption('物业财务群');
      assert.equal(await items.count(), 2);
      await page.locator('#events-hours').selectOption('168');
      await page.locator('#events-chat').selectOption('');
      await page.waitForFunction(() => document.querySelectorAll('#events-list > li.event').length === 8);
      await showsText(page.locator('#events-list'), '上周的绩效评分表请大家补齐');

      // Chats: counts from the store; a tap opens that chat's messages.
      await page.getByRole('tab', { name: '会话' }).click();
      const sessions = await apiGet(server, '/api/sessions?hours=72');
      const rows = page.locator('#sessions-list .session-button');
      await rows.first().waitFor();
      assert.equal(await rows.count(), sessions.sessions.length);
      for (const [i, session] of sessions.sessions.entries()) {
        const text = await rows.nth(i).innerText();
        assert.ok(text.includes(session.session_name) && text.includes(`${session.message_count} 条`), text);
      }
      await showsText(page.locator('#snapshots-list'), 'chat_snapshots');
      await assertNoSideScroll(page, `sessions ${size.name}`);
      await screenshot(page, `tab-sessions-${size.name}`);
      await rows.filter({ hasText: '张三' }).click();
      assert.equal(await selectedTab(page), 'events');
      assert.equal(await page.locator('#events-chat').inputValue(), '张三');
      await page.waitForFunction(() => document.querySelectorAll('#events-list > li.event').length === 2);

      // Ask: which engine answers.
      await page.getByRole('tab', { name: '问答' }).click();
      assert.match(await page.locator('#chat-engine').innerText(), /OpenAI 兼容接口 · fake-model/);
      await assertNoSideScroll(page, `chat ${size.name}`);
      await screenshot(page, `tab-chat-${size.name}`);

      // Agents: addresses, header and example, each copyable.
      await page.getByRole('tab', { name: '接入' }).click();
      const agents = page.locator('#agents-body');
      await agents.getByText('示例命令').waitFor();
      await showsText(agents, state.agent_access.localhost_url);
      assert.ok((await agents.locator('pre').innerText()).startsWith(`curl -s 'http://127.0.0.1:${server.port}/api/agent/context?hours=72&limit=120'`));
      await agents.getByRole('button', { name: '复制请求头名称' }).click();
      await page.getByText('请求头名称已复制').waitFor();
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'Kestrune');
      await assertNoSideScroll(page, `agents ${size.name}`);
      await screenshot(page, `tab-agents-${size.name}`);

      // Settings: the stored document in the form; secrets never shown.
      await page.getByRole('tab', { name: '设置' }).click();
      const settings = page.locator('#panel-settings');
      await settings.getByLabel('微信应用名称').waitFor();
      assert.equal(await settings.getByLabel('微信应用名称').inputValue(), 'WeChat');
      assert.equal(await settings.getByLabel('模型', { exact: true }).inputValue(), 'fake-model');
      assert.equal(await settings.getByLabel('API Key').inputValue(), '');
      assert.equal(await settings.getByLabel('API Key').getAttribute('placeholder'), '已设置，留空则保持不变');
      await showsText(settings.locator('#settings-ai'), 'OpenClaw · 通义千问 Max');
      const found = await settings.locator('#settings-ai').innerText();
      assert.ok(!found.includes('wanx'), found);
      await settings.getByRole('button', { name: '打开配置文件夹' }).waitFor();
      assert.ok(!(await page.content()).includes(TOKEN_SECRET), 'the API key must not reach the page');
      await assertNoSideScroll(page, `settings ${size.name}`);
      await screenshot(page, `tab-settings-${size.name}`);
      await settings.locator('#settings-allowlist').scrollIntoViewIfNeeded();
      await screenshot(page, `tab-settings-allowlist-${size.name}`);

      // Keyboard: arrows move between tabs and show their panels.
      await page.getByRole('tab', { name: '设置' }).focus();
      await page.keyboard.press('Home');
      assert.equal(await selectedTab(page), 'overview');
      await page.keyboard.press('ArrowRight');
      assert.equal(await selectedTab(page), 'events');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'tab-events');
      await page.locator('#panel-events').waitFor();

      assert.deepEqual(problems, []);
      await context.close();
    }
  });
});

test('saved settings are in the document and in the form after a reload', async () => {
  await withCompanion({}, async ({ fixture, server }) => {
    const { page, context, problems } = await openPage(browser, server.url, DESKTOP, { hash: 'settings' });
    const settings = page.locator('#panel-settings');
    const poll = settings.getByLabel('检查间隔');
    await poll.waitFor();
    const before = fixture.readConfig();

    // A bad number is caught on the page and nothing is written.
    await poll.fill('五秒');
    await settings.getByRole('button', { name: '保存设置' }).click();
    await settings.getByText('请填写整数，例如 5。').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('name')), 'watch.poll_seconds');
    assert.deepEqual(fixture.readConfig(), before);

    await poll.fill('9');
    await settings.getByLabel('工作关键词', { exact: true }).fill('预算\n维保\n预算');
    const zhang = settings.locator('.allow-entry').first();
    assert.equal(await zhang.getByLabel('名称').inputValue(), '张三');
    await zhang.getByLabel('我发出的消息').uncheck();
    await settings.getByRole('button', { name: '+ 添加联系人或群' }).click();
    const added = settings.locator('.allow-entry').last();
    await added.getByLabel('名称').fill('物业财务群');
    await added.getByLabel('类型').selectOption('group');
    await added.getByLabel('@我的消息').check();
    await added.getByLabel('别名').fill('财务群， 物业财务');
    await settings.getByRole('button', { name: 'OpenClaw · 通义千问 Max' }).click();
    await settings.getByLabel('远程访问口令').fill('phone-token-123');
    assert.equal(await settings.locator('.save-state').innerText(), '有未保存的修改');
    await screenshot(page, 'settings-edited-desktop');
    await settings.getByRole('button', { name: '保存设置' }).click();
    await page.getByText('设置已保存').waitFor();

    const saved = fixture.readConfig();
    assert.equal(saved.watch.poll_seconds, 9);
    assert.deepEqual(saved.notification_keywords, ['预算', '维保']);
    assert.equal(saved.allowlist[0].trigger_send, false);
    assert.deepEqual(saved.allowlist[1], before.allowlist[1]);
    assert.deepEqual(saved.allowlist[2], {
      name: '物业财务群',
      kind: 'group',
      enabled: true,
      trigger_receive: true,
      trigger_send: false,
      trigger_at_me: true,
      aliases: ['财务群', '物业财务'],
    });
    assert.equal(saved.ai.model, 'qwen-max');
    assert.equal(saved.ai.api_key, TOKEN_SECRET, 'an untouched secret keeps its stored value');
    assert.equal(saved.remote_access.auth_token, 'phone-token-123');
    assert.deepEqual(saved.team_notes, before.team_notes);
    assert.deepEqual(saved.local_consent, before.local_consent);

    await page.reload();
    await poll.waitFor();
    assert.equal(await poll.inputValue(), '9');
    assert.equal(await settings.getByLabel('工作关键词', { exact: true }).inputValue(), '预算\n维保');
    assert.equal(await settings.locator('.allow-entry').count(), 3);
    assert.equal(await settings.getByLabel('模型', { exact: true }).inputValue(), 'qwen-max');
    assert.equal(await settings.getByLabel('远程访问口令').inputValue(), '');
    assert.equal(await settings.locator('li[data-step="remote"]').getAttribute('data-status'), 'complete');
    assert.equal(await settings.locator('.save-state').innerText(), '所有设置都已保存');

    // The raw view shows the whole document; edits there go through the form into the file.
    await settings.getByText('高级：直接编辑 JSON').click();
    const raw = settings.getByLabel('配置 JSON');
    // The view fills in on the panel's toggle event, just after the click.
    await page.waitForFunction(() => document.getElementById('raw-json').value.includes('"team_notes"'));
    const text = await raw.inputValue();
    await raw.fill(text.slice(0, -3));
    await settings.getByRole('button', { name: '应用到表单' }).click();
    assert.match(await settings.locator('#raw-json-error').innerText(), /JSON 格式有误/);
    await raw.fill(text.replace('"poll_seconds": 9', '"poll_seconds": 11'));
    await settings.getByRole('button', { name: '应用到表单' }).click();
    assert.equal(await poll.inputValue(), '11');
    await settings.getByRole('button', { name: '保存设置' }).click();
    await page.getByText('设置已保存').waitFor();
    await page.waitForFunction(() => document.querySelector('.save-state')?.textContent === '所有设置都已保存');
    assert.equal(fixture.readConfig().watch.poll_seconds, 11);
    assert.equal(fixture.readConfig().remote_access.auth_token, 'phone-token-123');
    assert.deepEqual(problems, []);
    await context.close();
  });
});

test('chat: a model answer, then the local fallback with its reason, kept across a reload', async () => {
  await withCompanion({}, async ({ server }) => {
    const { page, context, problems } = await openPage(browser, server.url, PHONE, { hash: 'chat' });
    const input = page.getByLabel('给助手发消息');
    await page.locator('.chat-welcome').waitFor();
    const seen = model.requests.length;

    await input.fill('稍等，今天先做什么？');
    await input.press('Enter');
    await page.locator('.bubble-row.pending').waitFor();
    assert.equal(await page.locator('#chat-send').isDisabled(), true);
    await screenshot(page, 'chat-pending-phone');
    const answer = page.locator('.bubble-row.assistant').last();
    await answer.getByText('AI 回答').waitFor();
    assert.ok((await answer.innerText()).includes('模型回答：先回复韦青的电梯维保报价。'));
    assert.ok((await answer.innerText()).includes('fake-model-2024'));

    const sent = model.requests.at(-1);
    assert.equal(model.requests.length, seen + 1);
    assert.equal(sent.headers.authorization, `Bearer ${TOKEN_SECRET}`);
    assert.equal(sent.body.model, 'fake-model');
    assert.match(sent.body.messages[0].content, /麻烦尽快把3号楼电梯维保的报价发我/);

    await input.fill('触发故障：最近谁在催我？');
    await page.getByRole('button', { name: '发送' }).click();
    const fallback = page.locator('.bubble-row.assistant').last();
    await fallback.getByText('本地摘要回答').waitFor();
    assert.ok((await fallback.innerText()).includes('AI 服务返回错误（HTTP 500）'));
    assert.equal(await fallback.getAttribute('data-mode'), 'fallback');
    await screenshot(page, 'chat-fallback-phone');

    // The conversation id stays on the device, so a reload shows the same conversation.
    const sessionId = await page.evaluate(() => localStorage.getItem('kestrune.chat_session'));
    assert.match(sessionId, /^[0-9a-f]{32}$/);
    const history = await apiGet(server, `/api/chat/history?session_id=${sessionId}`);
    assert.equal(history.messages.length, 4);
    await page.reload();
    await page.locator('.bubble-row').nth(3).waitFor();
    assert.equal(await page.locator('.bubble-row').count(), 4);

    await page.getByRole('button', { name: '新对话' }).click();
    await page.locator('.chat-welcome').waitFor();
    assert.notEqual(await page.evaluate(() => localStorage.getItem('kestrune.chat_session')), sessionId);
    assert.equal((await apiGet(server, `/api/chat/history?session_id=${sessionId}`)).messages.length, 0);

    // The local question box answers without the model.
    await page.getByLabel('要查找的问题').fill('电梯');
    await page.getByRole('button', { name: '查找' }).click();
    const ask = await apiGet(server, `/api/ask?q=${encodeURIComponent('电梯')}&hours=72`);
    await page.locator('.answer-title').getByText(ask.title).waitFor();
    assert.ok((await page.locator('#ask-result').innerText()).includes(`依据 ${ask.matched_count} 条消息`));
    await screenshot(page, 'chat-ask-phone');
    assert.deepEqual(problems, []);
    await context.close();
  });
});

test('sign-in: a token-protected server signs a remote device in and out', async () => {
  const token = 'remote-secret-42';
  await withCompanion({ config: configWithModel({ remote_access: { auth_token: token } }) }, async ({ server }) => {
    // This machine's own browser is a local caller and is never asked for the token.
    const local = await openPage(browser, server.url, DESKTOP, { hash: 'overview' });
    await local.page.locator('.stat-value').first().waitFor();
    assert.equal(await local.page.locator('#signin').isVisible(), false);
    await local.context.close();

    // A phone on the network is not local. Loopback cannot be anything else, so the page's
    // requests are answered here the way the server answers a remote peer; the login itself
    // still goes to the server.
    for (const size of WIDTHS) {
      const { page, context, problems } = await openPage(browser, server.url, size, { navigate: false });
      const headers = [];
      await context.route(`${server.url}/api/**`, async (route) => {
        const request = route.request();
        const path = new URL(request.url()).pathname;
        const sent = request.headers().kestrune || '';
        headers.push({ path, sent });
        if (path === '/api/auth/login') return route.continue();
        if (path === '/api/auth/status') return route.fulfill({ json: { required: true, authorized: sent === token } });
        if (sent !== token) {
          return route.fulfill({ status: 401, json: { ok: false, error: 'unauthorized', message: 'auth required' } });
        }
        return route.continue();
      });
      await page.goto(`${server.url}/`);
      const form = page.locator('#signin');
      await form.getByRole('heading', { name: '登录 Kestrune' }).waitFor();
      await screenshot(page, `signin-${size.name}`);

      await form.getByLabel('远程访问口令').fill('wrong-token');
      await form.getByRole('button', { name: '登录' }).click();
      await form.getByText('口令不正确，请重新输入。').waitFor();
      assert.equal(await page.evaluate(() => localStorage.getItem('kestrune.remote_token')), null);

      await form.getByLabel('远程访问口令').fill(token);
      await form.getByRole('button', { name: '登录' }).click();
      await page.locator('#conn-status.online').waitFor();
      assert.equal(await form.isVisible(), false);
      assert.equal(await page.evaluate(() => localStorage.getItem('kestrune.remote_token')), token);
      const afterLogin = headers.slice(headers.findLastIndex((h) => h.path === '/api/auth/login') + 1);
      assert.ok(afterLogin.length >= 5 && afterLogin.every((h) => h.sent === token), JSON.stringify(afterLogin));

      await page.getByRole('button', { name: '退出登录' }).click();
      await form.getByRole('heading', { name: '登录 Kestrune' }).waitFor();
      assert.equal(await page.evaluate(() => localStorage.getItem('kestrune.remote_token')), null);
      assert.deepEqual(problems.filter((p) => !p.includes('401')), []);
      await context.close();
    }
  });
});

test('failures are told in words: a refused save and a server that went away', async () => {
  await withCompanion({}, async ({ server }) => {
    const { page, context } = await openPage(browser, server.url, PHONE, { hash: 'settings' });
    const settings = page.locator('#panel-settings');
    await settings.getByLabel('检查间隔').fill('7');
    await context.route(`${server.url}/api/config/save`, (route) =>
      route.fulfill({ status: 400, json: { ok: false, error: 'invalid_config' } }),
    );
    await settings.getByRole('button', { name: '保存设置' }).click();
    await settings.getByText('没有保存：配置内容必须是一个完整的 JSON 对象。').waitFor();

    await server.stop();
    await page.getByRole('button', { name: '刷新数据' }).click();
    await page.locator('#toast').getByText(/没有收到 Kestrune 服务的回复/).waitFor();
    assert.equal(await page.locator('#conn-status').innerText(), '连接中断');
    await screenshot(page, 'server-gone-phone');
    const body = await page.locator('body').innerText();
    assert.ok(!/[{[]\s*"/.test(body), 'no raw JSON on the page');
    await context.close();
  });
});

test('the first screen asks for all its data at once', async (t) => {
  await withCompanion({}, async ({ server }) => {
    const context = await browser.newContext({ viewport: { width: DESKTOP.width, height: DESKTOP.height } });
    const page = await context.newPage();
    const log = [];
    page.on('request', (r) => { if (r.url().includes('/api/')) log.push(['start', new URL(r.url()).pathname]); });
    page.on('requestfinished', (r) => { if (r.url().includes('/api/')) log.push(['end', new URL(r.url()).pathname]); });
    await page.goto(`${server.url}/`);
    await page.locator('[role="tab"][aria-selected="true"]').waitFor();
    await page.waitForLoadState('networkidle');
    const firstEnd = log.findIndex(([kind]) => kind === 'end');
    const started = log.slice(0, firstEnd).map(([, path]) => path).sort();
    assert.deepEqual(started, [
      '/api/agent/help',
      '/api/chat/history',
      '/api/config',
      '/api/events',
      '/api/sessions',
      '/api/snapshots',
      '/api/state',
    ]);
    const paint = await page.evaluate(() => performance.getEntriesByName('first-contentful-paint')[0]?.startTime);
    t.diagnostic(`first contentful paint on loopback: ${Math.round(paint)} ms`);
    await context.close();
  });
});
