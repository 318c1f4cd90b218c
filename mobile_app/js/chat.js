// Ask tab: the AI conversation (kept on this device by its id) and the local question box.

import { api, query } from './api.js';
import { h, replace, notice } from './dom.js';
import { chatErrorText, formatTime, providerLabel } from './format.js';

const SESSION_KEY = 'kestrune.chat_session';
// The server may spend up to a minute on the model; give up a little after that.
const CHAT_TIMEOUT_MS = 75000;
const SUGGESTIONS = ['我今天要先处理什么？', '最近谁在催我？', '预算审核有什么进展？'];

function storedSession() {
  try {
    return localStorage.getItem(SESSION_KEY) || '';
  } catch {
    return '';
  }
}

function storeSession(id) {
  try {
    if (id) localStorage.setItem(SESSION_KEY, id);
    else localStorage.removeItem(SESSION_KEY);
  } catch {
    // Without storage the conversation lasts as long as the page.
  }
}

export class ChatTab {
  constructor(app) {
    this.app = app;
    this.sessionId = storedSession();
    this.messages = [];
    this.busy = false;
    this.log = document.getElementById('chat-log');
    this.form = document.getElementById('chat-form');
    this.input = document.getElementById('chat-input');
    this.send = document.getElementById('chat-send');
    this.form.addEventListener('submit', (event) => {
      event.preventDefault();
      this.submit(this.input.value);
    });
    this.input.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' && !event.shiftKey && !event.isComposing && event.keyCode !== 229) {
        event.preventDefault();
        this.submit(this.input.value);
      }
    });
    this.input.addEventListener('input', () => this.fitInput());
    document.getElementById('chat-reset').addEventListener('click', () => this.reset());
    this.askForm = document.getElementById('ask-form');
    this.askInput = document.getElementById('ask-input');
    this.askResult = document.getElementById('ask-result');
    this.askForm.addEventListener('submit', (event) => {
      event.preventDefault();
      this.ask(this.askInput.value);
    });
  }

  fitInput() {
    this.input.style.height = 'auto';
    this.input.style.height = `${Math.min(this.input.scrollHeight + 2, 160)}px`;
  }

  historyRequest() {
    return api(query('/api/chat/history', { session_id: this.sessionId }));
  }

  async load(pending) {
    try {
      const reply = await (pending || this.historyRequest());
      this.sessionId = reply.session_id || this.sessionId;
      storeSession(this.sessionId);
      this.messages = (Array.isArray(reply.messages) ? reply.messages : []).map((turn) => ({ ...turn }));
      this.render();
    } catch (error) {
      replace(
        this.log,
        notice('error', '对话记录没有加载出来', error.message, [
          h('button', { type: 'button', class: 'secondary', onclick: () => this.load() }, '重试'),
        ]),
      );
    }
  }

  // The line under the heading: which engine answers, and when the local summary will instead.
  renderEngine(state) {
    const chat = state.built_in_chat || {};
    const parts = [`当前引擎：${providerLabel(chat.provider)}${chat.model ? ` · ${chat.model}` : ''}`];
    if (!chat.enabled) parts.push('AI 已关闭，回答来自本地摘要');
    else if (!chat.has_api_key && chat.provider !== 'ollama') parts.push('没有检测到 API Key，回答会来自本地摘要');
    else parts.push('AI 不可用时自动改用本地摘要回答');
    document.getElementById('chat-engine').textContent = parts.join('；');
  }

  render() {
    if (!this.messages.length) {
      replace(
        this.log,
        h(
          'div',
          { class: 'chat-welcome' },
          h('p', null, '问我最近的工作消息：谁在催、有什么待办、某个群说了什么。'),
          h(
            'div',
            { class: 'chips' },
            SUGGESTIONS.map((text) =>
              h('button', { type: 'button', class: 'chip', onclick: () => this.submit(text) }, text),
            ),
          ),
        ),
      );
      return;
    }
    replace(this.log, this.messages.map((turn) => this.bubble(turn)));
    this.log.scrollTop = this.log.scrollHeight;
  }

  bubble(turn) {
    const role = turn.role === 'user' ? 'user' : 'assistant';
    const meta = [];
    if (turn.pending) {
      return h(
        'div',
        { class: 'bubble-row assistant pending', 'aria-busy': 'true' },
        h(
          'div',
          { class: 'bubble' },
          h('span', { class: 'typing', 'aria-hidden': 'true' }, h('i'), h('i'), h('i')),
          h('span', { class: 'sr-only' }, '正在思考'),
        ),
        h('div', { class: 'bubble-meta' }, '正在思考…'),
      );
    }
    if (turn.outcome) meta.push(...this.outcomeMeta(turn.outcome));
    if (turn.created_at) meta.push(h('time', { datetime: turn.created_at }, formatTime(turn.created_at)));
    return h(
      'div',
      { class: `bubble-row ${role}`, dataset: { mode: turn.outcome ? turn.outcome.mode : '' } },
      h('div', { class: 'bubble' }, turn.content),
      meta.length ? h('div', { class: 'bubble-meta' }, meta) : null,
    );
  }

  outcomeMeta(outcome) {
    if (outcome.failed) return [h('span', { class: 'chip attention' }, '发送失败'), h('span', null, outcome.failed)];
    if (outcome.ok && outcome.mode === 'chat') {
      return [h('span', { class: 'chip ok' }, 'AI 回答'), outcome.model ? h('span', null, outcome.model) : null];
    }
    if (outcome.mode === 'fallback') {
      return [
        h('span', { class: 'chip warning' }, '本地摘要回答'),
        h('span', { class: 'fallback-reason' }, `${chatErrorText(outcome.error) || 'AI 暂时不可用'}，已改用本机消息摘要回答`),
      ];
    }
    return [h('span', { class: 'chip' }, '提示'), outcome.error ? h('span', null, chatErrorText(outcome.error)) : null];
  }

  setBusy(busy) {
    this.busy = busy;
    this.send.disabled = busy;
    this.send.textContent = busy ? '等待中…' : '发送';
    this.log.setAttribute('aria-busy', busy ? 'true' : 'false');
  }

  async submit(text) {
    const message = String(text || '').trim();
    if (!message || this.busy) {
      if (!message) this.input.focus();
      return;
    }
    this.input.value = '';
    this.fitInput();
    this.messages.push({ role: 'user', content: message });
    const pending = { role: 'assistant', pending: true };
    this.messages.push(pending);
    this.render();
    this.setBusy(true);
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), CHAT_TIMEOUT_MS);
    try {
      const reply = await api('/api/chat', {
        method: 'POST',
        body: { session_id: this.sessionId, message },
        signal: controller.signal,
      });
      if (reply.session_id) {
        this.sessionId = reply.session_id;
        storeSession(this.sessionId);
      }
      Object.assign(pending, {
        pending: false,
        content: reply.message || '（没有收到回答内容）',
        outcome: { ok: reply.ok, mode: reply.mode, model: reply.model, error: reply.error },
      });
    } catch (error) {
      const why = error.name === 'AbortError' ? '等了太久没有收到回答，请稍后再试。' : error.message;
      Object.assign(pending, { pending: false, content: '这条消息没有发出去。', outcome: { failed: why } });
      if (!this.input.value) this.input.value = message;
    } finally {
      clearTimeout(timer);
      this.setBusy(false);
      this.render();
    }
  }

  async reset() {
    if (this.busy) return;
    const old = this.sessionId;
    try {
      if (old) await api('/api/chat/reset', { method: 'POST', body: { session_id: old } });
      this.sessionId = '';
      storeSession('');
      await this.load();
      this.app.toast('已开始新的对话');
      this.input.focus();
    } catch (error) {
      this.app.toast(`没有清空对话：${error.message}`, { error: true });
    }
  }

  async ask(text) {
    const question = String(text || '').trim();
    const button = this.askForm.querySelector('button');
    button.disabled = true;
    this.askResult.setAttribute('aria-busy', 'true');
    try {
      const reply = await api(query('/api/ask', { q: question, hours: 72 }));
      const items = Array.isArray(reply.items) ? reply.items : [];
      replace(
        this.askResult,
        h(
          'div',
          { class: 'answer' },
          h('div', { class: 'card-head' }, h('h4', { class: 'answer-title' }, reply.title || ''), h('span', { class: 'chip' }, `依据 ${Number(reply.matched_count) || 0} 条消息`)),
          h('p', { class: 'answer-text' }, reply.answer || ''),
          items.length
            ? h(
                'ul',
                { class: 'answer-items', 'aria-label': '相关消息' },
                items.slice(0, 10).map((item) =>
                  h(
                    'li',
                    null,
                    h('div', { class: 'item-head' }, `${item.session_name} · ${item.sender_name} · ${formatTime(item.sent_at)}`),
                    h('div', null, item.content),
                  ),
                ),
              )
            : null,
        ),
      );
    } catch (error) {
      replace(this.askResult, notice('error', '没有查到结果', error.message));
    } finally {
      button.disabled = false;
      this.askResult.removeAttribute('aria-busy');
    }
  }
}
