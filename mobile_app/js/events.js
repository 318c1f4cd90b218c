// Messages tab: the stored events with chat, sender, time, content and voice state.

import { api, query } from './api.js';
import { h, replace, emptyState, notice, highlighted } from './dom.js';
import { dayLabel, formatFullTime, formatTime, kindLabel, sourceLabel, transcriptState } from './format.js';

const LIMIT = 300;

export class EventsTab {
  constructor(app) {
    this.app = app;
    this.events = [];
    this.error = null;
    this.loaded = false;
    this.hours = 24;
    this.chat = '';
    this.search = '';
    this.knownChats = [];
    this.list = document.getElementById('events-list');
    this.meta = document.getElementById('events-meta');
    this.chatSelect = document.getElementById('events-chat');
    this.hoursSelect = document.getElementById('events-hours');
    this.searchInput = document.getElementById('events-search');
    let timer = 0;
    this.searchInput.addEventListener('input', () => {
      clearTimeout(timer);
      timer = setTimeout(() => {
        this.search = this.searchInput.value.trim();
        this.render();
      }, 120);
    });
    this.chatSelect.addEventListener('change', () => {
      this.chat = this.chatSelect.value;
      this.render();
    });
    this.hoursSelect.addEventListener('change', () => {
      this.hours = Number(this.hoursSelect.value) || 24;
      this.load();
    });
    document.getElementById('events-filters').addEventListener('submit', (e) => e.preventDefault());
  }

  request() {
    return api(query('/api/events', { hours: this.hours, limit: LIMIT }));
  }

  async load(pending) {
    const hours = this.hours;
    this.list.setAttribute('aria-busy', 'true');
    try {
      const reply = await (pending || this.request());
      if (hours !== this.hours) return;
      this.events = Array.isArray(reply.events) ? reply.events : [];
      this.error = null;
    } catch (error) {
      if (hours !== this.hours) return;
      this.error = error;
    } finally {
      this.loaded = true;
      this.list.removeAttribute('aria-busy');
    }
    this.render();
  }

  // Chat names offered in the filter: the recent sessions plus any chat in the loaded events.
  setKnownChats(names) {
    this.knownChats = names;
    this.renderChatOptions();
  }

  renderChatOptions() {
    const names = new Set(this.knownChats);
    for (const event of this.events) names.add(event.session_name);
    if (this.chat) names.add(this.chat);
    const current = this.chat;
    replace(
      this.chatSelect,
      h('option', { value: '' }, '全部会话'),
      [...names].filter(Boolean).map((name) => h('option', { value: name, selected: name === current }, name)),
    );
    this.chatSelect.value = current;
  }

  openChat(name) {
    this.chat = name;
    this.search = '';
    this.searchInput.value = '';
    if (this.hours < 72) {
      this.hours = 72;
      this.hoursSelect.value = '72';
      this.load();
    }
    this.renderChatOptions();
    this.render();
  }

  filtered() {
    const needle = this.search.toLowerCase();
    return this.events.filter((event) => {
      if (this.chat && event.session_name !== this.chat) return false;
      if (!needle) return true;
      return [event.session_name, event.sender_name, event.content, event.raw_content]
        .join(' ')
        .toLowerCase()
        .includes(needle);
    });
  }

  render() {
    if (!this.loaded) return;
    this.renderChatOptions();
    if (this.error) {
      this.meta.textContent = '';
      replace(
        this.list,
        h(
          'li',
          null,
          notice('error', '消息没有加载出来', this.error.message, [
            h('button', { type: 'button', class: 'secondary', onclick: () => this.load() }, '重试'),
          ]),
        ),
      );
      return;
    }
    const shown = this.filtered();
    const windowText = this.hoursSelect.selectedOptions[0]?.textContent || `最近 ${this.hours} 小时`;
    if (!this.events.length) {
      this.meta.textContent = '';
      const longer = this.hours < 168;
      replace(
        this.list,
        h(
          'li',
          { class: 'card' },
          emptyState(
            `${windowText}没有消息`,
            longer
              ? '可以换一个更长的时间范围看看；如果一直没有消息，请到设置里检查监听方式和白名单。'
              : '请到设置里检查监听方式和白名单，并确认微信的系统通知已开启、预览设为“始终”。',
            longer
              ? h('button', { type: 'button', class: 'secondary', onclick: () => this.setHours(168) }, '看最近 7 天')
              : h('button', { type: 'button', class: 'secondary', onclick: () => this.app.showTab('settings', { focus: true }) }, '去设置'),
          ),
        ),
      );
      return;
    }
    const capped = this.events.length >= LIMIT ? `，只显示最新 ${LIMIT} 条` : '';
    this.meta.textContent =
      shown.length === this.events.length
        ? `${windowText}共 ${this.events.length} 条${capped}`
        : `筛选出 ${shown.length} 条，${windowText}共 ${this.events.length} 条${capped}`;
    if (!shown.length) {
      replace(
        this.list,
        h(
          'li',
          { class: 'card' },
          emptyState(
            '没有符合条件的消息',
            '换个关键词，或者清除筛选看全部消息。',
            h('button', { type: 'button', class: 'secondary', onclick: () => this.clearFilters() }, '清除筛选'),
          ),
        ),
      );
      return;
    }
    replace(this.list, this.withDays(shown));
  }

  // Messages grouped under a line per day, the way a phone's message list reads.
  withDays(events) {
    const out = [];
    let day = null;
    for (const event of events) {
      const label = dayLabel(event.sent_at);
      if (label !== day) {
        day = label;
        out.push(h('li', { class: 'day-sep', 'aria-hidden': 'true' }, label));
      }
      out.push(this.renderEvent(event));
    }
    return out;
  }

  setHours(hours) {
    this.hours = hours;
    this.hoursSelect.value = String(hours);
    this.load();
  }

  clearFilters() {
    this.chat = '';
    this.search = '';
    this.searchInput.value = '';
    this.render();
    this.searchInput.focus();
  }

  renderEvent(event) {
    const type = String(event.content_type || 'text');
    const typeChip =
      type === 'text' || type === 'voice' ? null : h('span', { class: 'chip' }, type === 'file' ? '文件' : type);
    return h(
      'li',
      { class: 'event', dataset: { id: event.id } },
      h(
        'div',
        { class: 'event-head' },
        h('span', { class: 'event-chat' }, event.session_name),
        event.session_kind === 'group' ? h('span', { class: 'chip' }, kindLabel('group')) : null,
        h('time', { class: 'event-time', datetime: event.sent_at, title: formatFullTime(event.sent_at) }, formatTime(event.sent_at)),
      ),
      h(
        'div',
        { class: 'event-sender' },
        h('span', null, event.sender_name),
        h('span', { 'aria-hidden': 'true' }, '·'),
        h('span', null, sourceLabel(event.source)),
        typeChip,
      ),
      h('p', { class: 'event-content' }, highlighted(String(event.content || ''), this.search)),
      type === 'voice' ? this.renderVoice(event) : null,
    );
  }

  renderVoice(event) {
    const state = transcriptState(event.transcript_status);
    const hasTranscript = Boolean(String(event.transcript || '').trim());
    return h(
      'div',
      { class: 'voice', 'aria-label': '语音消息' },
      h(
        'div',
        { class: 'voice-head' },
        h('span', { class: 'chip info' }, '语音'),
        h('span', { class: `chip ${state.tone}` }, state.label),
      ),
      hasTranscript ? null : h('span', null, '还没有文字转写，上面显示的是原始消息。'),
      event.transcript_error ? h('span', { class: 'voice-error' }, `原因：${event.transcript_error}`) : null,
      event.media_path ? h('span', { class: 'voice-path' }, event.media_path) : null,
    );
  }
}
