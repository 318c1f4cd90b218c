// Overview tab: today's summary from the state reply.

import { h, replace, emptyState, notice } from './dom.js';
import { clockNow, formatTime } from './format.js';
import { openSteps } from './setup.js';

const STAMP_IN_TEXT = /\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}/g;

// Action items carry the stored time stamp; show it the way the rest of the page shows times.
function friendlyStamps(text) {
  return String(text).replace(STAMP_IN_TEXT, (stamp) => formatTime(stamp));
}

function pairs(list) {
  return Array.isArray(list) ? list.filter((p) => Array.isArray(p) && p.length >= 2) : [];
}

function bars(title, list, empty) {
  const rows = pairs(list);
  const max = Math.max(1, ...rows.map((p) => Number(p[1]) || 0));
  return h(
    'section',
    { class: 'card', 'aria-label': title },
    h('h3', null, title),
    rows.length
      ? h(
          'ul',
          { class: 'bars' },
          rows.map(([name, count]) =>
            h(
              'li',
              null,
              h('span', { class: 'bar-name', title: name }, name),
              h('span', { class: 'bar-count' }, `${count} 条`),
              h(
                'span',
                { class: 'bar', 'aria-hidden': 'true' },
                h('span', { style: `width:${Math.round(((Number(count) || 0) / max) * 100)}%` }),
              ),
            ),
          ),
        )
      : h('p', { class: 'card-note' }, empty),
  );
}

function textList(title, items, empty, id) {
  const list = Array.isArray(items) ? items : [];
  return h(
    'section',
    { class: 'card', 'aria-labelledby': id },
    h('div', { class: 'card-head' }, h('h3', { id }, title), list.length ? h('span', { class: 'chip' }, `${list.length} 条`) : null),
    list.length
      ? h('ul', { class: 'bullet-list' }, list.map((text) => h('li', null, friendlyStamps(text))))
      : h('p', { class: 'card-note' }, empty),
  );
}

function highlights(list) {
  const items = Array.isArray(list) ? list : [];
  return h(
    'section',
    { class: 'card', 'aria-labelledby': 'highlights-title' },
    h('h3', { id: 'highlights-title' }, '最新重点消息'),
    items.length
      ? h(
          'ul',
          null,
          items.map((item) =>
            h(
              'li',
              { class: 'highlight' },
              h(
                'div',
                { class: 'highlight-head' },
                h('strong', null, item.session_name),
                h('span', null, item.sender_name),
                h('span', null, formatTime(item.sent_at)),
              ),
              h('p', null, item.content),
              item.topics && item.topics.length
                ? h('div', { class: 'chips' }, item.topics.map((t) => h('span', { class: 'chip info' }, t)))
                : null,
            ),
          ),
        )
      : h('p', { class: 'card-note' }, '暂时没有消息。'),
  );
}

function stat(value, label) {
  return h('div', { class: 'stat' }, h('div', { class: 'stat-value' }, String(value)), h('div', { class: 'stat-label' }, label));
}

export function renderOverview(app) {
  const state = app.state;
  const body = document.getElementById('overview-body');
  const summary = state.summary || {};
  const total = Number(summary.total_messages) || 0;
  document.getElementById('overview-sub').textContent = `最近 24 小时的工作消息 · 更新于 ${clockNow()}`;

  const blocks = [];
  const steps = openSteps(state.setup);
  if (state.setup && state.setup.needs_attention) {
    const needed = steps.filter((s) => s.status === 'attention').length;
    blocks.push(
      notice('warning', `还有 ${needed} 项设置需要处理`, state.setup.headline, [
        h('button', { type: 'button', class: 'secondary', onclick: () => app.showTab('settings', { focus: true }) }, '去完成设置'),
      ]),
    );
  }
  if (app.isExposed()) {
    blocks.push(
      notice('error', '没有设置远程访问口令', '同一网络里的任何人现在都能打开这个页面，读取你的工作消息。', [
        h('button', { type: 'button', class: 'secondary', onclick: () => app.goToSettings('remote') }, '设置口令'),
      ]),
    );
  }

  if (total === 0) {
    blocks.push(
      h(
        'section',
        { class: 'card' },
        emptyState(
          '最近 24 小时还没有工作消息',
          '确认设置里的监听方式和白名单，并保持微信的系统通知开启。新消息进来后，这里会自动汇总待办和催办。',
          h(
            'div',
            { class: 'notice-actions' },
            h('button', { type: 'button', class: 'primary', onclick: () => app.showTab('settings', { focus: true }) }, '检查设置'),
            h('button', { type: 'button', class: 'secondary', onclick: () => app.showTab('events', { focus: true }) }, '查看消息'),
          ),
        ),
      ),
    );
    replace(body, h('div', { class: 'panel' }, blocks));
    return;
  }

  const actions = Array.isArray(summary.action_items) ? summary.action_items : [];
  const follow = Array.isArray(summary.follow_ups) ? summary.follow_ups : [];
  blocks.push(
    h(
      'div',
      { class: 'stat-row' },
      stat(total, '消息'),
      stat(pairs(summary.top_sessions).length, '活跃会话'),
      stat(actions.length, '待处理'),
      stat(follow.length, '催办'),
    ),
  );
  blocks.push(
    h(
      'div',
      { class: 'grid cols-2' },
      textList('待处理事项', actions, '最近 6 小时没有需要处理的事项。', 'actions-title'),
      textList('近期催办', follow, '没有发现催办或需要确认的消息。', 'follow-title'),
    ),
  );
  blocks.push(
    h(
      'div',
      { class: 'grid cols-3' },
      bars('活跃会话', summary.top_sessions, '暂无'),
      bars('主要发送人', summary.top_senders, '暂无'),
      bars('工作主题', summary.top_topics, '没有识别出工作主题。'),
    ),
  );
  blocks.push(highlights(summary.highlights));
  replace(body, h('div', { class: 'panel' }, blocks));
}
