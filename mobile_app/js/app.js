// Start-up, tabs, sign-in and the periodic refresh. Every request the first screen needs is sent
// at once when the module runs, so nothing waits for another reply.

import { api, early, forgetToken, setUnauthorizedHandler, storedToken, storeToken } from './api.js';
import { h, replace, notice } from './dom.js';
import { renderOverview } from './overview.js';
import { EventsTab } from './events.js';
import { SessionsTab } from './sessions.js';
import { ChatTab } from './chat.js';
import { AgentsTab } from './agents.js';
import { SettingsTab } from './settings.js';
import { runOnboarding } from './setup.js';

const TABS = ['overview', 'events', 'sessions', 'chat', 'agents', 'settings'];
const REFRESH_MS = 60000;
const LOOPBACK = new Set(['127.0.0.1', 'localhost', '[::1]', '::1']);

const app = {
  state: null,
  stateAt: 0,
  tab: null,
  signedOut: false,
};

function tabFromHash() {
  const name = decodeURIComponent(location.hash.replace(/^#/, ''));
  return TABS.includes(name) ? name : null;
}

// --- toast -----------------------------------------------------------------------------------

let toastTimer = 0;
app.toast = (text, { error = false } = {}) => {
  const toast = document.getElementById('toast');
  toast.textContent = text;
  toast.classList.toggle('error', error);
  toast.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toast.hidden = true;
  }, error ? 6000 : 3000);
};

// --- tabs --------------------------------------------------------------------------------------

const tabButtons = () => [...document.querySelectorAll('[role="tab"]')];

app.showTab = (name, { focus = false } = {}) => {
  if (!TABS.includes(name)) name = 'overview';
  app.tab = name;
  document.getElementById('loading-shell').hidden = true;
  for (const button of tabButtons()) {
    const selected = button.dataset.tab === name;
    button.setAttribute('aria-selected', String(selected));
    button.tabIndex = selected ? 0 : -1;
    document.getElementById(button.getAttribute('aria-controls')).hidden = !selected;
  }
  if (location.hash !== `#${name}`) history.replaceState(null, '', `#${name}`);
  if (focus) document.getElementById(`tab-${name}`).focus();
  window.scrollTo(0, 0);
};

function bindTabs() {
  const list = document.getElementById('tablist');
  list.addEventListener('click', (event) => {
    const button = event.target.closest('[role="tab"]');
    if (button) app.showTab(button.dataset.tab);
  });
  list.addEventListener('keydown', (event) => {
    const buttons = tabButtons();
    const at = buttons.indexOf(document.activeElement);
    if (at === -1) return;
    const moves = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 };
    let next = null;
    if (event.key in moves) next = (at + moves[event.key] + buttons.length) % buttons.length;
    else if (event.key === 'Home') next = 0;
    else if (event.key === 'End') next = buttons.length - 1;
    if (next === null) return;
    event.preventDefault();
    app.showTab(buttons[next].dataset.tab, { focus: true });
  });
  window.addEventListener('hashchange', () => {
    const name = tabFromHash();
    if (name && name !== app.tab) app.showTab(name);
  });
}

app.goToSettings = (section) => {
  app.showTab('settings');
  app.settings.focusSection(section);
};

app.openChat = (name) => {
  app.events.openChat(name);
  app.showTab('events');
  document.getElementById('events-chat').focus();
};

// True while the server can be reached from the network and asks nobody for a token.
app.isExposed = () => {
  const state = app.state;
  if (!state || !state.config || state.config.remote_access_protected) return false;
  const lan = state.agent_access && Array.isArray(state.agent_access.lan_urls) ? state.agent_access.lan_urls : [];
  return lan.length > 0 || !LOOPBACK.has(location.hostname);
};

// --- connection status and global notices ------------------------------------------------------

function setConnection(online, text) {
  const status = document.getElementById('conn-status');
  status.textContent = text;
  status.classList.toggle('online', online);
  status.classList.toggle('offline', !online);
}

function showStateError(error) {
  document.getElementById('loading-shell').hidden = true;
  setConnection(false, '未连接');
  replace(
    document.getElementById('global-notices'),
    notice('error', '没有读取到本机数据', error.message, [
      h('button', { type: 'button', class: 'secondary', onclick: () => boot() }, '重试'),
    ]),
  );
}

function updateTabDots() {
  const attention = Boolean(app.state && app.state.setup && app.state.setup.needs_attention);
  const tab = document.getElementById('tab-settings');
  const dot = tab.querySelector('.dot');
  if (attention && !dot) tab.append(h('span', { class: 'dot', 'aria-hidden': 'true' }));
  if (!attention && dot) dot.remove();
  tab.setAttribute('aria-label', attention ? '设置（有需要处理的项目）' : '设置');
}

function applyState(state) {
  app.state = state;
  app.stateAt = Date.now();
  setConnection(true, '已连接');
  replace(document.getElementById('global-notices'));
  updateTabDots();
  renderOverview(app);
  app.chat.renderEngine(state);
  app.agents.render();
  app.settings.renderStatus();
  document.getElementById('sign-out-button').hidden = !storedToken();
}

// True when fresh state arrived.
app.refreshState = async () => {
  try {
    applyState(await api('/api/state'));
    return true;
  } catch (error) {
    if (error.status === 401) return false;
    if (app.state) {
      setConnection(false, '连接中断');
      app.toast(error.message, { error: true });
    } else {
      showStateError(error);
    }
    return false;
  }
};

// --- sign-in -------------------------------------------------------------------------------------

let signInShown = false;

function showSignIn() {
  if (signInShown) return;
  signInShown = true;
  document.getElementById('shell').hidden = true;
  document.getElementById('signin').hidden = false;
  const input = document.getElementById('signin-token');
  input.value = '';
  document.getElementById('signin-error').textContent = '';
  input.focus();
}

function bindSignIn() {
  const form = document.getElementById('signin-form');
  const input = document.getElementById('signin-token');
  const error = document.getElementById('signin-error');
  const submit = document.getElementById('signin-submit');
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const token = input.value.trim();
    if (!token) {
      error.textContent = '请输入口令。';
      input.focus();
      return;
    }
    submit.disabled = true;
    error.textContent = '';
    try {
      await api('/api/auth/login', { method: 'POST', body: { token }, token: '' });
      storeToken(token);
      signInShown = false;
      document.getElementById('signin').hidden = true;
      document.getElementById('shell').hidden = false;
      boot();
    } catch (failure) {
      error.textContent = failure.status === 401 ? '口令不正确，请重新输入。' : failure.message;
      input.select();
    } finally {
      submit.disabled = false;
    }
  });
  document.getElementById('sign-out-button').addEventListener('click', async () => {
    forgetToken();
    document.getElementById('sign-out-button').hidden = true;
    try {
      const status = await api('/api/auth/status');
      if (status.required && !status.authorized) showSignIn();
      else app.toast('已退出登录。这台设备现在不需要口令也能访问。');
    } catch (failure) {
      app.toast(failure.message, { error: true });
    }
  });
  setUnauthorizedHandler(() => showSignIn());
}

// --- start ---------------------------------------------------------------------------------------

let onboardingShown = false;

function maybeOnboard(state) {
  const consent = state.compliance && state.compliance.local_consent;
  if (onboardingShown || !consent || consent.accepted) return;
  onboardingShown = true;
  runOnboarding(document.getElementById('onboarding'), state, {
    onAccepted: async () => {
      await app.refreshState();
      return app.state;
    },
    onAction: (item) => {
      app.showTab('settings');
      app.settings.runStep(item);
    },
    onDone: (current) => app.showTab(recommendedTab(current)),
  });
}

function recommendedTab(state) {
  const tab = state && state.setup ? state.setup.recommended_tab : '';
  return TABS.includes(tab) ? tab : 'overview';
}

function boot() {
  const wanted = tabFromHash();
  if (wanted) app.showTab(wanted);
  // All first-screen requests leave together; each tab renders whenever its own reply lands.
  const pending = {
    state: early('state') || api('/api/state'),
    events: early('events') || app.events.request(),
    sessions: {
      sessions: early('sessions') || app.sessions.sessionsRequest(),
      snapshots: early('snapshots') || app.sessions.snapshotsRequest(),
    },
    history: early('history') || app.chat.historyRequest(),
    help: early('help') || app.agents.helpRequest(),
    config: early('config') || app.settings.configRequest(),
  };
  for (const promise of [pending.events, pending.sessions.sessions, pending.sessions.snapshots, pending.history, pending.help, pending.config]) {
    promise.catch(() => {});
  }
  pending.state.then(
    (state) => {
      applyState(state);
      if (!wanted && !app.userMoved) app.showTab(recommendedTab(state));
      maybeOnboard(state);
    },
    (error) => {
      if (error.status !== 401) showStateError(error);
    },
  );
  app.events.load(pending.events);
  app.sessions.load(pending.sessions);
  app.chat.load(pending.history);
  app.agents.load(pending.help);
  // The form also shows what only the state knows (a key found, whether this device may open the
  // configuration folder), so it is drawn once both have answered.
  app.settings.load(pending.state.catch(() => null).then(() => pending.config));
}

function refreshVisible() {
  if (document.visibilityState !== 'visible' || signInShown || app.settings.saving) return;
  app.refreshState();
  if (app.tab === 'events') app.events.load();
  if (app.tab === 'sessions') app.sessions.load();
}

function start() {
  app.events = new EventsTab(app);
  app.sessions = new SessionsTab(app);
  app.chat = new ChatTab(app);
  app.agents = new AgentsTab(app);
  app.settings = new SettingsTab(app);
  bindTabs();
  bindSignIn();
  document.getElementById('tablist').addEventListener('click', () => {
    app.userMoved = true;
  });
  document.getElementById('refresh-button').addEventListener('click', async (event) => {
    const button = event.currentTarget;
    button.classList.add('busy');
    const [fresh] = await Promise.all([app.refreshState(), app.events.load(), app.sessions.load()]);
    button.classList.remove('busy');
    if (fresh) app.toast('已刷新');
  });
  // The summary follows new messages while someone is looking; a hidden page asks for nothing.
  setInterval(refreshVisible, REFRESH_MS);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible' && Date.now() - app.stateAt > REFRESH_MS / 2) refreshVisible();
  });
  boot();
}

start();
