// First start: the local-use notice, accepted once, and the setup checklist.

import { api } from './api.js';
import { h, replace } from './dom.js';
import { localStamp } from './format.js';

const STATUS = {
  complete: { label: '已完成', mark: '✓' },
  attention: { label: '需要处理', mark: '!' },
  warning: { label: '建议完成', mark: '•' },
};

// Which settings section each checklist step leads to.
export const STEP_SECTIONS = {
  wechat: 'wechat',
  capture: 'watch',
  allowlist: 'allowlist',
  ai: 'ai',
  keywords: 'keywords',
  remote: 'remote',
};

export function openSteps(setup) {
  return (setup && Array.isArray(setup.items) ? setup.items : []).filter((item) => item.status !== 'complete');
}

// The checklist: every step with its state, description and the action that leads to its section.
export function renderChecklist(setup, onAction) {
  const items = setup && Array.isArray(setup.items) ? setup.items : [];
  return h(
    'ol',
    { class: 'checklist', 'aria-label': '设置清单' },
    items.map((item) => {
      const status = STATUS[item.status] || { label: item.status, mark: '•' };
      const titleId = `step-${item.key}`;
      return h(
        'li',
        { dataset: { step: item.key, status: item.status } },
        h('span', { class: `check-icon ${item.status}`, 'aria-hidden': 'true' }, status.mark),
        h(
          'div',
          { class: 'check-title' },
          h('span', { id: titleId }, item.title),
          h('span', { class: `chip ${chipTone(item.status)}` }, status.label),
        ),
        h('p', { class: 'check-desc' }, item.description),
        item.action
          ? h(
              'button',
              {
                type: 'button',
                class: 'text-button small check-action',
                'aria-describedby': titleId,
                onclick: () => onAction(item),
              },
              `${item.action} →`,
            )
          : null,
      );
    }),
  );
}

function chipTone(status) {
  if (status === 'complete') return 'ok';
  return status === 'attention' ? 'attention' : 'warning';
}

// Shows the notice until it is accepted, then the checklist. Resolves when the dialog closes.
export function runOnboarding(dialog, state, { onAccepted, onAction, onDone }) {
  const copy = (state.compliance && state.compliance.copy) || {};
  dialog.addEventListener('cancel', (event) => {
    // The notice must be answered; Escape does not dismiss it before acceptance.
    if (dialog.dataset.step === 'consent') event.preventDefault();
  });

  const showConsent = () => {
    dialog.dataset.step = 'consent';
    const error = h('p', { class: 'form-error', role: 'alert' });
    const accept = h('button', { type: 'button', class: 'primary', id: 'consent-accept' }, '我已了解，同意并继续');
    accept.addEventListener('click', async () => {
      accept.disabled = true;
      error.textContent = '';
      try {
        await api('/api/compliance/accept', { method: 'POST', body: { accepted_at: localStamp() } });
        const next = await onAccepted();
        showChecklist(next || state);
      } catch (failure) {
        error.textContent = `没有记录下你的确认：${failure.message}`;
        accept.disabled = false;
      }
    });
    replace(
      dialog,
      h(
        'div',
        { class: 'onboarding-inner' },
        h('p', { class: 'onboarding-step' }, '第 1 步，共 2 步'),
        h('h2', { id: 'onboarding-title' }, copy.title || '本地授权确认'),
        copy.body ? h('p', { class: 'lead' }, copy.body) : null,
        h(
          'ul',
          { class: 'consent-items' },
          (copy.items || []).map((text) => h('li', null, text)),
        ),
        error,
        h('div', { class: 'onboarding-actions' }, accept),
      ),
    );
    if (!dialog.open) dialog.showModal();
    accept.focus();
  };

  const showChecklist = (current) => {
    dialog.dataset.step = 'checklist';
    const setup = current.setup || {};
    const pending = openSteps(setup).length;
    const close = (after) => {
      dialog.close();
      after();
    };
    const start = h(
      'button',
      { type: 'button', class: 'primary', onclick: () => close(() => onDone(current)) },
      pending ? '开始使用' : '完成',
    );
    replace(
      dialog,
      h(
        'div',
        { class: 'onboarding-inner' },
        h('p', { class: 'onboarding-step' }, '第 2 步，共 2 步'),
        h('h2', { id: 'onboarding-title' }, '设置清单'),
        h('p', { class: 'lead' }, setup.headline || ''),
        renderChecklist(setup, (item) => close(() => onAction(item))),
        h('div', { class: 'onboarding-actions' }, start),
      ),
    );
    if (!dialog.open) dialog.showModal();
    start.focus();
  };

  showConsent();
}
