// Settings tab: a form over the whole configuration document, the setup checklist, a raw JSON
// view and the configuration folder.

import { api, storeToken } from './api.js';
import { h, replace, notice, uid } from './dom.js';
import { PROVIDERS, WATCH_SOURCES } from './format.js';
import { STEP_SECTIONS, renderChecklist } from './setup.js';
import {
  BoundForm,
  FieldError,
  getPath,
  intField,
  linesField,
  randomToken,
  secretField,
  selectField,
  switchField,
  textField,
  truthy,
} from './settings_fields.js';

const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

// The name WeChat's application goes by, from its detected path ("/Applications/微信.app" -> 微信).
function appNameFromPath(path) {
  const last = String(path || '').split(/[\\/]/).filter(Boolean).pop() || '';
  return last.replace(/\.(app|exe)$/i, '');
}

function section(id, title, intro, ...content) {
  return h(
    'fieldset',
    { class: 'card', id: `settings-${id}`, style: 'scroll-margin-top: 76px' },
    h('legend', null, title),
    intro ? h('p', { class: 'section-intro' }, intro) : null,
    content,
  );
}

export class SettingsTab {
  constructor(app) {
    this.app = app;
    this.body = document.getElementById('settings-body');
    this.saved = null;
    this.base = null;
    this.platform = {};
    this.scan = {};
    this.form = null;
    this.error = null;
    this.pendingSection = null;
    this.rawDirty = false;
    this.saving = false;
    window.addEventListener('beforeunload', (event) => {
      if (this.isDirty()) {
        event.preventDefault();
        event.returnValue = '';
      }
    });
  }

  configRequest() {
    return api('/api/config');
  }

  async load(pending) {
    try {
      const reply = await (pending || this.configRequest());
      if (!reply.config || typeof reply.config !== 'object' || Array.isArray(reply.config)) {
        throw new Error('服务返回的配置不是一个对象。');
      }
      this.saved = reply.config;
      this.base = structuredClone(reply.config);
      this.platform = reply.platform || {};
      this.scan = reply.local_ai_scan || {};
      this.error = null;
    } catch (error) {
      this.error = error;
    }
    this.render();
  }

  // --- whole tab ---------------------------------------------------------------------------

  render() {
    if (this.error) {
      replace(
        this.body,
        notice('error', '设置没有加载出来', this.error.message, [
          h('button', { type: 'button', class: 'secondary', onclick: () => this.load() }, '重试'),
        ]),
      );
      return;
    }
    if (!this.base) return;
    this.checklistBox = h('div', { id: 'settings-checklist' });
    this.warningBox = h('div', { id: 'settings-warnings' });
    this.formBox = h('form', { class: 'settings-form', id: 'settings-form', novalidate: true });
    this.formBox.addEventListener('submit', (event) => {
      event.preventDefault();
      this.save();
    });
    this.formBox.addEventListener('input', () => this.updateDirty());
    this.formBox.addEventListener('change', () => this.updateDirty());
    this.saveState = h('span', { class: 'save-state', role: 'status' });
    this.saveError = h('p', { class: 'form-error', role: 'alert' });
    this.saveButton = h('button', { type: 'submit', class: 'primary', form: 'settings-form', id: 'settings-save' }, '保存设置');
    this.discardButton = h('button', { type: 'button', class: 'secondary', onclick: () => this.discard() }, '放弃修改');
    this.saveBar = h(
      'div',
      { class: 'save-bar' },
      h('div', null, this.saveState, this.saveError),
      h('div', { class: 'save-buttons' }, this.discardButton, this.saveButton),
    );
    replace(this.body, h('div', { class: 'panel' }, this.checklistBox, this.warningBox, this.index(), this.formBox, this.saveBar));
    this.renderForm();
  }

  // The parts that follow the state reply (checklist, warnings) without touching the form.
  renderStatus() {
    if (!this.checklistBox) return;
    const state = this.app.state || {};
    const setup = state.setup;
    if (setup && Array.isArray(setup.items) && setup.items.length) {
      const open = setup.items.filter((item) => item.status !== 'complete').length;
      const done = setup.items.length - open;
      const list = renderChecklist(setup, (item) => this.runStep(item));
      // Finished steps fold away once something is still open, so the form is not pushed far down.
      let toggle = null;
      if (open && done) {
        list.classList.add('collapsed');
        toggle = h('button', { type: 'button', class: 'text-button small checklist-toggle', 'aria-expanded': 'false' }, `显示已完成的 ${done} 项`);
        toggle.addEventListener('click', () => {
          const collapsed = list.classList.toggle('collapsed');
          toggle.setAttribute('aria-expanded', String(!collapsed));
          toggle.textContent = collapsed ? `显示已完成的 ${done} 项` : '收起已完成的项';
        });
      }
      replace(
        this.checklistBox,
        h(
          'section',
          { class: 'card', 'aria-labelledby': 'checklist-title' },
          h(
            'div',
            { class: 'card-head' },
            h('h3', { id: 'checklist-title' }, '设置向导'),
            h('span', { class: `chip ${open ? 'warning' : 'ok'}` }, open ? `还有 ${open} 项` : '全部完成'),
          ),
          h('p', { class: 'card-note' }, setup.headline || ''),
          list,
          toggle,
        ),
      );
    } else {
      replace(this.checklistBox);
    }
    if (this.remoteWarning) {
      replace(
        this.remoteWarning,
        this.app.isExposed()
          ? notice('error', '现在没有口令保护', '同一网络里的任何人都能读取你的工作消息。建议设置一个足够长的随机口令。')
          : null,
      );
    }
    replace(
      this.warningBox,
      this.app.isExposed()
        ? notice('error', '没有设置远程访问口令', '同一网络里的任何人现在都能打开这个页面、读取你的工作消息和修改设置。请在“远程访问”里设置口令。', [
            h('button', { type: 'button', class: 'secondary', onclick: () => this.focusSection('remote') }, '设置口令'),
          ])
        : null,
    );
  }

  index() {
    const links = [
      ['wechat', '微信'],
      ['watch', '消息接入'],
      ['allowlist', '白名单'],
      ['keywords', '关键词'],
      ['ai', 'AI 引擎'],
      ['voice', '语音'],
      ['remote', '远程访问'],
      ['storage', '存储'],
      ['raw', 'JSON'],
    ];
    return h(
      'nav',
      { class: 'settings-index', 'aria-label': '设置分区' },
      links.map(([id, label]) =>
        h('a', { href: `#settings-${id}`, onclick: (event) => { event.preventDefault(); this.focusSection(id); } }, label),
      ),
    );
  }

  renderForm() {
    const doc = this.base;
    const form = new BoundForm();
    this.form = form;
    const state = this.app.state || {};
    replace(
      this.formBox,
      this.wechatSection(form, doc),
      this.watchSection(form, doc),
      this.allowlistSection(form, doc),
      this.keywordSection(form, doc),
      this.aiSection(form, doc, state),
      this.voiceSection(form, doc),
      this.remoteSection(form, doc),
      this.storageSection(form, doc, state),
      this.rawSection(),
    );
    this.rawDirty = false;
    this.renderStatus();
    this.updateDirty();
    if (this.pendingSection) {
      const pending = this.pendingSection;
      this.pendingSection = null;
      requestAnimationFrame(() => this.focusSection(pending));
    }
  }

  // --- sections ------------------------------------------------------------------------------

  wechatSection(form, doc) {
    const detection = this.platform.wechat_detection || {};
    const names = [...new Set(['WeChat', '微信', appNameFromPath(detection.app_path)].filter(Boolean))];
    const appList = uid('app-names');
    const rootList = uid('roots');
    const found = (flag, path) => (flag ? h('span', { class: 'chip ok' }, '已找到') : h('span', { class: 'chip warning' }, '未找到'));
    return section(
      'wechat',
      '微信',
      '用来找到微信的窗口和它保存语音文件的目录。',
      h(
        'div',
        { class: 'detected', 'aria-label': '检测结果' },
        h('span', null, '本机检测：应用'),
        found(detection.app_installed),
        detection.app_path ? h('code', null, detection.app_path) : null,
        h('span', null, '数据目录'),
        found(detection.data_root_exists),
        detection.data_root ? h('code', null, detection.data_root) : null,
      ),
      detection.notes ? h('p', { class: 'hint', style: 'margin-top:6px' }, detection.notes) : null,
      h('datalist', { id: appList }, names.map((name) => h('option', { value: name }))),
      h('datalist', { id: rootList }, (detection.data_root_candidates || []).map((path) => h('option', { value: path }))),
      h(
        'div',
        { class: 'fields', style: 'margin-top:14px' },
        textField(form, doc, ['wechat', 'app_name'], { label: '微信应用名称', fallback: 'WeChat', list: appList, hint: '英文版一般是 WeChat，中文版可能是“微信”。' }),
        textField(form, doc, ['wechat', 'data_root'], { label: '微信数据目录', list: rootList, hint: '留空表示未设置；可以从检测到的目录里选。', wide: true }),
      ),
      h('div', { class: 'add-row' }, h('button', { type: 'button', class: 'secondary', id: 'wechat-autofill', onclick: () => this.autofillWechat() }, '填入检测到的值')),
    );
  }

  watchSection(form, doc) {
    const recommended = new Set(this.platform.recommended_sources || []);
    const options = WATCH_SOURCES.map((o) => ({ value: o.value, label: recommended.has(o.value) ? `${o.label} · 本机推荐` : o.label }));
    const warn = h('p', { class: 'field-error', role: 'status' });
    const check = (source) => {
      const usable = recommended.has(source) || (source === 'notification-db' && this.platform.supports_notification_db);
      warn.textContent = usable || !this.platform.platform ? '' : `当前平台（${this.platform.platform}）不建议使用这个接入方式，监听可能无法启动。`;
    };
    const sourceField = selectField(form, doc, ['watch', 'source'], {
      label: '消息接入方式',
      fallback: 'mock',
      options,
      onChange: check,
    });
    check(String(getPath(doc, ['watch', 'source']) ?? 'mock'));
    return section(
      'watch',
      '消息接入',
      '选择读取微信新消息的方式。修改后，下一轮监听就会切换。',
      h(
        'div',
        { class: 'fields' },
        h('div', null, sourceField, warn),
        intField(form, doc, ['watch', 'poll_seconds'], { label: '检查间隔', fallback: 5, min: 1, unit: '秒' }),
        h('div', { class: 'span-all' }, switchField(form, doc, ['reconcile', 'outgoing_enabled'], { label: '识别我发出的消息', hint: '定期查看侧栏预览，记录你自己的回复。', fallback: true })),
        intField(form, doc, ['reconcile', 'outgoing_seconds'], { label: '识别间隔', fallback: 6, min: 1, unit: '秒' }),
      ),
    );
  }

  allowlistSection(form, doc) {
    const stored = getPath(doc, ['allowlist']);
    const original = Array.isArray(stored) ? stored : [];
    const list = h('div', { class: 'allow-entries', role: 'list', 'aria-label': '白名单条目' });
    const error = h('p', { class: 'field-error', role: 'alert' });
    const rows = [];
    const emptyNote = h('p', { class: 'allow-empty' }, '白名单是空的：现在不会记录任何会话的消息。点“添加”加入要关注的联系人或群。');

    const refresh = () => {
      emptyNote.hidden = rows.length > 0;
      rows.forEach((row, i) => row.setNumber(i + 1));
    };
    const addRow = (entry, isNew) => {
      const row = this.allowRow(entry, isNew, () => {
        rows.splice(rows.indexOf(row), 1);
        row.el.remove();
        refresh();
        this.updateDirty();
        addButton.focus();
      });
      rows.push(row);
      list.append(row.el);
      refresh();
      return row;
    };
    original.forEach((entry) => addRow(entry && typeof entry === 'object' && !Array.isArray(entry) ? entry : {}, false));
    const addButton = h('button', { type: 'button', class: 'secondary', id: 'allowlist-add' }, '+ 添加联系人或群');
    addButton.addEventListener('click', () => {
      const row = addRow({ name: '', kind: 'contact' }, true);
      row.focus();
      this.updateDirty();
    });
    refresh();

    form.add({
      path: ['allowlist'],
      initial: stored === undefined ? [] : stored,
      input: list,
      showError: (message) => {
        error.textContent = message;
      },
      read: () => {
        const entries = rows.map((row, i) => row.read(i + 1));
        const unchanged = entries.length === original.length && entries.every((e, i) => e === original[i]);
        return unchanged ? (stored === undefined ? [] : stored) : entries;
      },
    });
    return section(
      'allowlist',
      '白名单',
      '只有白名单里的联系人或群，才会进入本地事件库。群名或联系人名要和微信里显示的一致，也可以加别名。',
      list,
      emptyNote,
      error,
      h('div', { class: 'add-row' }, addButton),
    );
  }

  // One allowlist entry. read() returns the stored object itself when nothing changed.
  allowRow(entry, isNew, onRemove) {
    const enabled = 'enabled' in entry ? truthy(entry.enabled) : true;
    const notify = 'notify_enabled' in entry ? truthy(entry.notify_enabled) : true;
    const kindText = String(entry.kind ?? '').trim() || 'contact';
    const shown = {
      name: String(entry.name ?? ''),
      kind: String(entry.kind ?? 'contact'),
      enabled,
      trigger_receive: 'trigger_receive' in entry ? truthy(entry.trigger_receive) : notify,
      trigger_send: 'trigger_send' in entry ? truthy(entry.trigger_send) : kindText === 'contact' && enabled,
      trigger_at_me: 'trigger_at_me' in entry ? truthy(entry.trigger_at_me) : false,
      aliases: Array.isArray(entry.aliases) ? entry.aliases.map(String) : [],
    };
    const heading = uid('allow');
    const name = h('input', { type: 'text', value: shown.name, autocomplete: 'off', placeholder: '例如：工程公司南部群', id: uid('f') });
    const kinds = [
      { value: 'contact', label: '联系人' },
      { value: 'group', label: '群聊' },
    ];
    if (!kinds.some((k) => k.value === shown.kind)) kinds.push({ value: shown.kind, label: shown.kind });
    const kind = h('select', { id: uid('f') }, kinds.map((k) => h('option', { value: k.value, selected: k.value === shown.kind }, k.label)));
    kind.value = shown.kind;
    const box = (checked) => h('input', { type: 'checkbox', checked });
    const on = box(shown.enabled);
    const receive = box(shown.trigger_receive);
    const send = box(shown.trigger_send);
    const atMe = box(shown.trigger_at_me);
    const aliases = h('input', { type: 'text', value: shown.aliases.join('，'), autocomplete: 'off', placeholder: '多个别名用逗号分隔', id: uid('f') });
    const number = h('span', { class: 'sr-only', id: heading });
    const check = (input, label, hint) => h('label', { class: 'check' }, input, h('span', null, label, hint ? h('small', null, hint) : null));
    const remove = h('button', { type: 'button', class: 'text-button small', onclick: onRemove }, '删除');
    const el = h(
      'div',
      { class: 'allow-entry', role: 'listitem', 'aria-labelledby': heading },
      number,
      h(
        'div',
        { class: 'allow-top' },
        h('div', { class: 'field' }, h('label', { for: name.id }, '名称'), name),
        h('div', { class: 'field' }, h('label', { for: kind.id }, '类型'), kind),
      ),
      h(
        'div',
        { class: 'allow-flags' },
        h('label', { class: 'switch' }, on, h('span', null, '启用')),
        check(receive, '收到的消息'),
        check(send, '我发出的消息'),
        check(atMe, '@我的消息'),
      ),
      h('div', { class: 'allow-foot' }, h('div', { class: 'field' }, h('label', { for: aliases.id }, '别名'), aliases), remove),
    );
    on.setAttribute('role', 'switch');
    // A new entry follows the usual triggers of its kind: contacts keep my own replies, groups do not.
    if (isNew) kind.addEventListener('change', () => { send.checked = kind.value === 'contact' && on.checked; });
    const splitAliases = (text) => text.split(/[,，、\n]/).map((s) => s.trim()).filter(Boolean);
    return {
      el,
      focus: () => name.focus(),
      setNumber: (n) => {
        number.textContent = `白名单第 ${n} 项 ${name.value}`;
        remove.setAttribute('aria-label', `删除白名单第 ${n} 项`);
      },
      read: (n) => {
        const current = {
          name: name.value.trim(),
          kind: kind.value,
          enabled: on.checked,
          trigger_receive: receive.checked,
          trigger_send: send.checked,
          trigger_at_me: atMe.checked,
          aliases: splitAliases(aliases.value),
        };
        if (!current.name) {
          name.setAttribute('aria-invalid', 'true');
          throw new FieldError(`白名单第 ${n} 项还没有填写名称。`);
        }
        name.removeAttribute('aria-invalid');
        if (isNew) return current;
        const changed = Object.keys(current).filter((key) =>
          key === 'name' ? current.name !== shown.name.trim() : !same(current[key], shown[key]),
        );
        if (!changed.length) return entry;
        const out = structuredClone(entry);
        for (const key of changed) out[key] = current[key];
        return out;
      },
    };
  }

  keywordSection(form, doc) {
    return section(
      'keywords',
      '工作关键词',
      '白名单之外的通知，只要包含这些词也会被记录；包含排除词的则不记录。',
      h(
        'div',
        { class: 'fields' },
        linesField(form, doc, ['notification_keywords'], { label: '工作关键词', hint: '每行一个，例如：预算、审核、维保。', placeholder: '预算\n审核' }),
        linesField(form, doc, ['notification_exclude_keywords'], { label: '排除词', hint: '每行一个，包含这些词的通知不记录。', placeholder: '广告' }),
      ),
    );
  }

  aiSection(form, doc, state) {
    const scan = this.scan || {};
    const options = [];
    const seen = new Set();
    for (const [tool, label] of [['openclaw', 'OpenClaw'], ['hermes', 'Hermes']]) {
      const result = scan[tool] || {};
      for (const option of result.available_models || []) {
        if (!option.value || seen.has(option.value)) continue;
        seen.add(option.value);
        options.push({ ...option, tool: label });
      }
    }
    const modelList = uid('models');
    const provider = state.config && state.config.ai_provider ? state.config.ai_provider : {};
    const keyChip = provider.has_api_key ? h('span', { class: 'chip ok' }, '已检测到可用密钥') : h('span', { class: 'chip warning' }, '没有检测到密钥');
    const baseHint = h('p', { class: 'hint' });
    const describeProvider = (value) => {
      baseHint.textContent =
        value === 'openai-compatible' || value === 'openai'
          ? 'OpenAI 兼容接口必须填写完整的 chat/completions 地址。'
          : value === 'ollama'
            ? '留空使用本机 Ollama（http://127.0.0.1:11434/api/chat），不需要密钥。'
            : '留空使用服务商的默认地址。';
    };
    const modelField = textField(form, doc, ['ai', 'model'], { label: '模型', list: modelList, hint: '留空使用服务商的默认模型。' });
    const modelInput = modelField.querySelector('input');
    const found = [];
    for (const [tool, label] of [['openclaw', 'OpenClaw'], ['hermes', 'Hermes']]) {
      const result = scan[tool] || {};
      found.push(
        h('span', null, `${label}：`),
        result.installed
          ? h('span', { class: 'chip ok' }, result.current_model ? `当前模型 ${result.current_model}` : '已安装')
          : h('span', { class: 'chip' }, '未安装'),
      );
    }
    describeProvider(String(getPath(doc, ['ai', 'provider']) ?? 'deepseek'));
    return section(
      'ai',
      'AI 引擎',
      '对话窗口先用这里的 AI 回答；AI 关闭、没有密钥或调用失败时，自动改用本地摘要回答。',
      h('div', { class: 'detected' }, h('span', null, '密钥：'), keyChip),
      h(
        'div',
        { class: 'fields', style: 'margin-top:12px' },
        h('div', { class: 'span-all' }, switchField(form, doc, ['ai', 'enabled'], { label: '启用 AI 对话', fallback: true })),
        selectField(form, doc, ['ai', 'provider'], { label: '服务商', fallback: 'deepseek', options: PROVIDERS, onChange: describeProvider }),
        modelField,
        h('datalist', { id: modelList }, options.map((o) => h('option', { value: o.value }, o.label))),
        h(
          'div',
          { class: 'span-all' },
          h('div', { class: 'detected' }, h('span', null, '本机发现的模型：'), found),
          options.length
            ? h(
                'div',
                { class: 'detected', style: 'margin-top:8px', role: 'group', 'aria-label': '点一下填入模型' },
                options.map((o) =>
                  h('button', {
                    type: 'button',
                    class: 'chip',
                    onclick: () => {
                      modelInput.value = o.value;
                      modelInput.dispatchEvent(new Event('input', { bubbles: true }));
                      modelInput.focus();
                    },
                  }, o.label || o.value),
                ),
              )
            : null,
        ),
        h('div', { class: 'span-all' }, textField(form, doc, ['ai', 'base_url'], { label: '接口地址', placeholder: 'https://…/chat/completions' }), baseHint),
        secretField(form, doc, ['ai', 'api_key'], { label: 'API Key', hint: '只保存在这台电脑的配置文件里。' }),
        textField(form, doc, ['ai', 'api_key_env_name'], { label: '从环境变量读取密钥', placeholder: '例如 DEEPSEEK_API_KEY', hint: '填了变量名时，没有填写 API Key 就从这个环境变量读取。' }),
      ),
    );
  }

  voiceSection(form, doc) {
    return section(
      'voice',
      '语音转写',
      '把微信语音消息在本机转成文字，不上传到任何服务。',
      h(
        'div',
        { class: 'fields' },
        switchField(form, doc, ['voice', 'enabled'], { label: '处理语音消息', fallback: true }),
        switchField(form, doc, ['voice', 'auto_transcribe'], { label: '自动转写', fallback: true }),
        textField(form, doc, ['voice', 'locale'], { label: '识别语言', fallback: 'zh-CN', hint: '例如 zh-CN（普通话）、en-US。' }),
        intField(form, doc, ['voice', 'audio_search_seconds'], { label: '查找音频的时间范围', fallback: 180, min: 1, unit: '秒' }),
        textField(form, doc, ['voice', 'storage_dir'], { label: '语音保存目录', fallback: './runtime/voice_messages' }),
        textField(form, doc, ['voice', 'inbox_dir'], { label: '语音收件目录', fallback: './runtime/voice_inbox' }),
        textField(form, doc, ['voice', 'ffmpeg_path'], { label: 'ffmpeg 路径', fallback: 'ffmpeg' }),
        textField(form, doc, ['voice', 'ffprobe_path'], { label: 'ffprobe 路径', fallback: 'ffprobe' }),
      ),
    );
  }

  remoteSection(form, doc) {
    return section(
      'remote',
      '远程访问',
      '手机或局域网里的其他设备访问时需要这个口令；这台电脑本机访问不需要。',
      this.remoteWarning = h('div', { class: 'remote-warning' }),
      h(
        'div',
        { class: 'fields', style: 'margin-top:12px' },
        h('div', { class: 'span-all' }, secretField(form, doc, ['remote_access', 'auth_token'], {
          label: '远程访问口令',
          hint: '设置后，在手机上第一次打开页面时输入一次，手机会记住它。',
          generate: randomToken,
        })),
      ),
    );
  }

  storageSection(form, doc, state) {
    const desktop = state.desktop || {};
    const open = h('button', { type: 'button', class: 'secondary', id: 'open-config-dir' }, '打开配置文件夹');
    open.addEventListener('click', async () => {
      open.disabled = true;
      try {
        const reply = await api('/api/desktop/open-config-dir', { method: 'POST', body: {} });
        this.app.toast(`已在文件管理器中打开：${reply.path || desktop.config_dir || ''}`);
      } catch (error) {
        this.app.toast(error.message, { error: true });
      } finally {
        open.disabled = false;
      }
    });
    return section(
      'storage',
      '存储与配置文件',
      null,
      h(
        'div',
        { class: 'fields' },
        textField(form, doc, ['storage', 'db_path'], { label: '事件库文件', fallback: './runtime/bridge.db', hint: '相对路径从配置文件所在的文件夹算起。', wide: true }),
      ),
      desktop.config_path
        ? h('dl', { class: 'kv', style: 'margin-top:14px' }, h('dt', null, '配置文件'), h('dd', null, h('code', null, desktop.config_path)))
        : null,
      desktop.is_local_request ? h('div', { class: 'add-row' }, open) : null,
    );
  }

  rawSection() {
    const area = h('textarea', { id: 'raw-json', spellcheck: 'false', 'aria-label': '配置 JSON', 'aria-describedby': 'raw-json-error' });
    const error = h('p', { class: 'form-error', id: 'raw-json-error', role: 'alert' });
    const details = h(
      'details',
      { class: 'card raw-json', id: 'settings-raw', style: 'scroll-margin-top: 76px' },
      h('summary', null, '高级：直接编辑 JSON'),
      h('p', { class: 'section-intro', style: 'margin-top:8px' }, '这里是整个配置文件的内容，包括本页没有列出的部分。改完先“应用到表单”，再保存。'),
      area,
      error,
      h(
        'div',
        { class: 'raw-actions' },
        h('button', { type: 'button', class: 'secondary', id: 'raw-apply', onclick: () => this.applyRaw() }, '应用到表单'),
        h('button', { type: 'button', class: 'text-button', onclick: () => this.fillRaw() }, '重新读取表单'),
      ),
    );
    details.addEventListener('toggle', () => {
      if (details.open && !this.rawDirty) this.fillRaw();
    });
    area.addEventListener('input', () => {
      this.rawDirty = true;
    });
    this.raw = { details, area, error };
    return details;
  }

  fillRaw() {
    if (!this.raw) return;
    this.raw.area.value = JSON.stringify(this.form.collect(this.base).doc, null, 2);
    this.raw.error.textContent = '';
    this.rawDirty = false;
    this.updateDirty();
  }

  // Replaces the form's document with the edited JSON. Returns false when the text is not usable.
  applyRaw() {
    const { area, error } = this.raw;
    let parsed;
    try {
      parsed = JSON.parse(area.value);
    } catch (failure) {
      const at = /position (\d+)/.exec(String(failure.message));
      const line = at ? area.value.slice(0, Number(at[1])).split('\n').length : 0;
      error.textContent = line
        ? `JSON 格式有误（第 ${line} 行附近），请检查括号、引号和逗号。`
        : 'JSON 格式有误，请检查括号、引号和逗号。';
      area.focus();
      return false;
    }
    if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) {
      error.textContent = '配置必须是一个 JSON 对象，也就是以 { 开头、以 } 结尾。';
      area.focus();
      return false;
    }
    this.base = parsed;
    const wasOpen = this.raw.details.open;
    this.renderForm();
    if (wasOpen) {
      this.raw.details.open = true;
      this.fillRaw();
    }
    this.app.toast('已应用到表单，记得保存');
    return true;
  }

  // --- navigation from the checklist --------------------------------------------------------

  runStep(item) {
    if (item.key === 'wechat') this.autofillWechat();
    this.focusSection(STEP_SECTIONS[item.key] || 'wechat');
  }

  focusSection(id) {
    const target = document.getElementById(`settings-${id}`);
    if (!target) {
      this.pendingSection = id;
      return;
    }
    if (target.tagName === 'DETAILS') target.open = true;
    target.scrollIntoView({ block: 'start', behavior: 'smooth' });
    target.classList.remove('section-flash');
    void target.offsetWidth;
    target.classList.add('section-flash');
    const first = target.querySelector('input:not([type=hidden]), select, textarea, button');
    if (first) first.focus({ preventScroll: true });
  }

  autofillWechat() {
    const detection = this.platform.wechat_detection || {};
    if (!this.form) {
      this.pendingSection = 'wechat';
      return;
    }
    const set = (path, value) => {
      const field = this.form.fields.find((f) => same(f.path, path));
      if (!field || !value) return false;
      field.input.value = value;
      field.input.dispatchEvent(new Event('input', { bubbles: true }));
      return true;
    };
    const app = detection.app_installed ? set(['wechat', 'app_name'], appNameFromPath(detection.app_path)) : false;
    const root = detection.data_root ? set(['wechat', 'data_root'], detection.data_root) : false;
    this.app.toast(app || root ? '已填入检测到的微信设置，保存后生效' : '没有在这台电脑上检测到微信，请手动填写');
  }

  // --- saving --------------------------------------------------------------------------------

  isDirty() {
    if (!this.form || !this.saved) return false;
    return this.rawDirty || !same(this.form.collect(this.base).doc, this.saved);
  }

  updateDirty() {
    if (!this.saveBar || this.saving) return;
    const dirty = this.isDirty();
    this.saveBar.classList.toggle('dirty', dirty);
    this.saveState.textContent = dirty ? '有未保存的修改' : '所有设置都已保存';
    this.discardButton.disabled = !dirty;
  }

  discard() {
    this.base = structuredClone(this.saved);
    this.saveError.textContent = '';
    this.renderForm();
    this.app.toast('已放弃修改');
  }

  async save() {
    if (this.saving) return;
    if (this.rawDirty && !this.applyRaw()) return;
    this.saveError.textContent = '';
    const { doc, errors } = this.form.collect(this.base, { strict: true });
    if (errors.length) {
      this.saveState.textContent = `有 ${errors.length} 处需要修改`;
      const input = errors[0].field.input;
      const target = input.matches('input, select, textarea') ? input : input.querySelector('[aria-invalid="true"]') || input.querySelector('input');
      if (target) {
        target.scrollIntoView({ block: 'center', behavior: 'smooth' });
        target.focus({ preventScroll: true });
      }
      return;
    }
    const tokenField = this.form.fields.find((f) => same(f.path, ['remote_access', 'auth_token']));
    const newToken = tokenField ? getPath(doc, ['remote_access', 'auth_token']) : undefined;
    this.saving = true;
    this.saveButton.disabled = true;
    this.saveButton.textContent = '正在保存…';
    try {
      await api('/api/config/save', { method: 'POST', body: { config: doc } });
      // A device that reaches the server from the network keeps working with the token it just set.
      const state = this.app.state || {};
      if (tokenField && typeof newToken === 'string' && newToken && newToken !== tokenField.initial && !(state.desktop && state.desktop.is_local_request)) {
        storeToken(newToken);
      }
      this.app.toast('设置已保存');
      this.saving = false;
      // The state first, so the form's key status and checklist describe the saved document.
      await this.app.refreshState();
      await this.load();
    } catch (error) {
      this.saveError.textContent = `没有保存：${error.message}`;
    } finally {
      this.saving = false;
      if (this.saveButton) {
        this.saveButton.disabled = false;
        this.saveButton.textContent = '保存设置';
      }
      this.updateDirty();
    }
  }
}
