// Agents tab: where external agents read the context, which header carries the token, an example.

import { api } from './api.js';
import { h, replace, notice, copyText } from './dom.js';

export class AgentsTab {
  constructor(app) {
    this.app = app;
    this.body = document.getElementById('agents-body');
    this.help = null;
    this.helpError = null;
  }

  helpRequest() {
    return api('/api/agent/help');
  }

  async load(pending) {
    try {
      const reply = await (pending || this.helpRequest());
      this.help = reply.agent || null;
      this.helpError = null;
    } catch (error) {
      this.helpError = error;
    }
    this.render();
  }

  copyButton(text, label) {
    return h(
      'button',
      {
        type: 'button',
        class: 'text-button small copy',
        'aria-label': `复制${label}`,
        onclick: async () => this.app.toast((await copyText(text)) ? `${label}已复制` : '复制失败，请长按手动复制'),
      },
      '复制',
    );
  }

  copyRow(label, text) {
    return h('div', { class: 'copy-row' }, h('span', { class: 'chip' }, label), h('code', null, text), this.copyButton(text, label));
  }

  render() {
    const state = this.app.state;
    if (!state) return;
    const access = state.agent_access || {};
    const lan = Array.isArray(access.lan_urls) ? access.lan_urls : [];
    const blocks = [];

    blocks.push(
      h(
        'section',
        { class: 'card', 'aria-labelledby': 'agent-urls-title' },
        h('h3', { id: 'agent-urls-title' }, '接入地址'),
        h('p', { class: 'card-note' }, '外部 agent 用 GET 请求这些地址，就能拿到最近 72 小时的筛选消息、摘要和提示词。'),
        access.localhost_url ? this.copyRow('本机', access.localhost_url) : null,
        lan.map((url) => this.copyRow('局域网', url)),
        lan.length ? null : h('p', { class: 'hint' }, '没有找到这台电脑的局域网地址，其他设备上的 agent 暂时只能在本机使用。'),
      ),
    );

    const header = access.token_header || 'Kestrune';
    blocks.push(
      h(
        'section',
        { class: 'card', 'aria-labelledby': 'agent-auth-title' },
        h('h3', { id: 'agent-auth-title' }, '访问口令'),
        h(
          'dl',
          { class: 'kv' },
          h('dt', null, '需要口令'),
          h('dd', null, access.token_required ? h('span', { class: 'chip ok' }, '是，远程请求必须带口令') : h('span', { class: 'chip attention' }, '否，任何人都能读取')),
          h('dt', null, '请求头'),
          h('dd', null, h('code', null, header), ' ', this.copyButton(header, '请求头名称')),
          h('dt', null, '旧请求头'),
          h('dd', null, h('code', null, access.legacy_token_header || 'X-Bridge-Token'), h('span', { class: 'hint' }, '（旧版 agent 仍可使用）')),
        ),
        access.token_required
          ? h('p', { class: 'hint' }, `请在 agent 的请求头 ${header} 里填写“设置 → 远程访问”中的口令。`)
          : notice('warning', null, '建议先设置远程访问口令，再把地址交给其他设备上的 agent。', [
              h('button', { type: 'button', class: 'secondary', onclick: () => this.app.goToSettings('remote') }, '设置口令'),
            ]),
      ),
    );

    if (this.help) {
      const help = this.help;
      blocks.push(
        h(
          'section',
          { class: 'card span-all', 'aria-labelledby': 'agent-example-title' },
          h('div', { class: 'card-head' }, h('h3', { id: 'agent-example-title' }, '示例命令')),
          h('p', { class: 'card-note' }, help.purpose || ''),
          h('div', { class: 'code-block' }, h('pre', { tabindex: '0', 'aria-label': 'curl 示例命令' }, h('code', null, help.example_curl || '')), this.copyButton(help.example_curl || '', '示例命令')),
        ),
      );
      blocks.push(
        h(
          'section',
          { class: 'card', 'aria-labelledby': 'agent-endpoints-title' },
          h('h3', { id: 'agent-endpoints-title' }, '接口'),
          h('ul', null, (help.endpoints || []).map((endpoint) => this.endpoint(endpoint))),
        ),
      );
    } else if (this.helpError) {
      blocks.push(
        notice('error', '接入说明没有加载出来', this.helpError.message, [
          h('button', { type: 'button', class: 'secondary', onclick: () => this.load() }, '重试'),
        ]),
      );
    }

    const notes = Array.isArray(access.notes) ? access.notes : [];
    if (notes.length) {
      blocks.push(
        h(
          'section',
          { class: 'card', 'aria-labelledby': 'agent-notes-title' },
          h('h3', { id: 'agent-notes-title' }, '接入建议'),
          h('ul', { class: 'notes' }, notes.map((text) => h('li', null, text))),
        ),
      );
    }
    replace(this.body, h('div', { class: 'grid cols-2 agents-grid' }, blocks));
  }

  endpoint(endpoint) {
    const params = endpoint.query && typeof endpoint.query === 'object' ? Object.entries(endpoint.query) : [];
    return h(
      'li',
      { class: 'endpoint' },
      h('div', { class: 'endpoint-head' }, h('span', { class: 'chip info' }, endpoint.method || 'GET'), h('code', null, endpoint.path)),
      h('p', null, endpoint.description || ''),
      params.length
        ? h(
            'table',
            { class: 'params' },
            h('caption', { class: 'sr-only' }, `${endpoint.path} 的参数`),
            h('thead', null, h('tr', null, h('th', { scope: 'col' }, '参数'), h('th', { scope: 'col' }, '说明'))),
            h('tbody', null, params.map(([name, text]) => h('tr', null, h('th', { scope: 'row' }, h('code', null, name)), h('td', null, String(text))))),
          )
        : null,
    );
  }
}
