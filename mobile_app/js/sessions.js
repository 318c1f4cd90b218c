// Chats tab: recent sessions with counts (tap one to read its messages) and the snapshot list.

import { api, query } from './api.js';
import { h, replace, emptyState, notice, copyText } from './dom.js';
import { formatFullTime, formatTime, initial, sourceLabel } from './format.js';

const SESSION_HOURS = 72;

export class SessionsTab {
  constructor(app) {
    this.app = app;
    this.sessionList = document.getElementById('sessions-list');
    this.snapshotList = document.getElementById('snapshots-list');
    this.sessions = [];
  }

  sessionsRequest() {
    return api(query('/api/sessions', { hours: SESSION_HOURS }));
  }

  snapshotsRequest() {
    return api('/api/snapshots');
  }

  async load(pending) {
    const { sessions, snapshots } = pending || { sessions: this.sessionsRequest(), snapshots: this.snapshotsRequest() };
    await Promise.all([this.showSessions(sessions), this.showSnapshots(snapshots)]);
  }

  async showSessions(pending) {
    this.sessionList.setAttribute('aria-busy', 'true');
    try {
      const reply = await pending;
      this.sessions = Array.isArray(reply.sessions) ? reply.sessions : [];
      this.app.events.setKnownChats(this.sessions.map((s) => s.session_name));
      this.renderSessions();
    } catch (error) {
      replace(this.sessionList, h('li', null, this.retry('会话没有加载出来', error)));
    } finally {
      this.sessionList.removeAttribute('aria-busy');
    }
  }

  retry(title, error) {
    return notice('error', title, error.message, [
      h('button', { type: 'button', class: 'secondary', onclick: () => this.load() }, '重试'),
    ]);
  }

  renderSessions() {
    if (!this.sessions.length) {
      replace(
        this.sessionList,
        h(
          'li',
          null,
          emptyState('最近 3 天没有会话', '白名单里的联系人或群有新消息后，这里会按会话汇总。', [
            h('button', { type: 'button', class: 'secondary', onclick: () => this.app.goToSettings('allowlist') }, '编辑白名单'),
          ]),
        ),
      );
      return;
    }
    replace(
      this.sessionList,
      this.sessions.map((session) =>
        h(
          'li',
          null,
          h(
            'button',
            {
              type: 'button',
              class: 'session-button',
              'aria-label': `${session.session_name}，${session.message_count} 条消息，最近 ${formatFullTime(session.latest_at)}，查看消息`,
              onclick: () => this.app.openChat(session.session_name),
            },
            h('span', { class: 'avatar', 'aria-hidden': 'true' }, initial(session.session_name)),
            h('span', { class: 'session-name' }, session.session_name),
            h('span', { class: 'session-count chip' }, `${session.message_count} 条`),
            h('span', { class: 'session-meta' }, `最近一条 ${formatTime(session.latest_at)}`),
          ),
        ),
      ),
    );
  }

  async showSnapshots(pending) {
    this.snapshotList.setAttribute('aria-busy', 'true');
    try {
      const reply = await pending;
      const snapshots = Array.isArray(reply.snapshots) ? reply.snapshots : [];
      if (!snapshots.length) {
        replace(
          this.snapshotList,
          h(
            'li',
            null,
            emptyState(
              '还没有聊天快照',
              '在电脑上运行 kestrune scan-visible 或 scan-recent 扫描聊天窗口后，保存的快照会列在这里。',
            ),
          ),
        );
        return;
      }
      replace(
        this.snapshotList,
        snapshots.map((snap) =>
          h(
            'li',
            null,
            h(
              'div',
              { class: 'snapshot-head' },
              h('strong', null, snap.session_name),
              h('time', { class: 'hint', datetime: snap.captured_at, title: formatFullTime(snap.captured_at) }, formatTime(snap.captured_at)),
              h('span', { class: 'chip' }, sourceLabel(snap.source)),
            ),
            snap.text_path
              ? h(
                  'div',
                  { class: 'snapshot-path' },
                  h('code', null, snap.text_path),
                  h(
                    'button',
                    {
                      type: 'button',
                      class: 'text-button small',
                      'aria-label': `复制 ${snap.session_name} 快照的文件路径`,
                      onclick: async () => this.app.toast((await copyText(snap.text_path)) ? '路径已复制' : '复制失败，请手动选择路径'),
                    },
                    '复制路径',
                  ),
                )
              : null,
          ),
        ),
      );
    } catch (error) {
      replace(this.snapshotList, h('li', null, this.retry('快照没有加载出来', error)));
    } finally {
      this.snapshotList.removeAttribute('aria-busy');
    }
  }
}
