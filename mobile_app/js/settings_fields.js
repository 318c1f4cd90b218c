// Form fields bound to paths of the configuration document.
//
// A field remembers the value it first showed. Saving writes back only the fields whose value
// changed, so keys the user did not touch (and sections this page does not know) stay exactly
// as stored, including secrets the server sent as a placeholder.

import { h, uid } from './dom.js';

export class FieldError extends Error {
  constructor(message) {
    super(message);
    this.name = 'FieldError';
  }
}

export function getPath(doc, path) {
  let node = doc;
  for (const key of path) {
    if (node === null || typeof node !== 'object' || !(key in node)) return undefined;
    node = node[key];
  }
  return node;
}

export function setPath(doc, path, value) {
  let node = doc;
  for (const key of path.slice(0, -1)) {
    if (node[key] === null || typeof node[key] !== 'object' || Array.isArray(node[key])) node[key] = {};
    node = node[key];
  }
  node[path[path.length - 1]] = value;
}

// The document's notion of a flag: false, null, 0, "", [] and {} are off, everything else on.
export function truthy(value) {
  if (value === undefined || value === null || value === false || value === 0 || value === '') return false;
  if (Array.isArray(value)) return value.length > 0;
  if (typeof value === 'object') return Object.keys(value).length > 0;
  return true;
}

const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

export class BoundForm {
  constructor() {
    this.fields = [];
  }

  // read() returns the field's value or throws FieldError; initial is what was shown first.
  add(field) {
    this.fields.push(field);
    return field;
  }

  // The document with every changed field written in. With strict, the first invalid field's
  // error is collected (all of them are marked); without it, invalid fields are skipped.
  collect(base, { strict = false } = {}) {
    const doc = structuredClone(base);
    const errors = [];
    for (const field of this.fields) {
      let value;
      try {
        value = field.read();
        field.showError('');
      } catch (error) {
        if (!(error instanceof FieldError)) throw error;
        if (strict) {
          field.showError(error.message);
          errors.push({ field, message: error.message });
        }
        continue;
      }
      if (!same(value, field.initial)) setPath(doc, field.path, value);
    }
    return { doc, errors };
  }
}

function describe(input, hint, errorEl) {
  const ids = [];
  if (hint) ids.push(hint.id);
  ids.push(errorEl.id);
  input.setAttribute('aria-describedby', ids.join(' '));
}

function shell(label, input, hintText, extra) {
  const errorEl = h('p', { class: 'field-error', id: uid('err'), role: 'alert' });
  const hint = hintText ? h('p', { class: 'hint', id: uid('hint') }, hintText) : null;
  if (input.id === '') input.id = uid('f');
  describe(input, hint, errorEl);
  const el = h('div', { class: 'field' }, h('label', { for: input.id }, label), extra ? extra(input) : input, hint, errorEl);
  const showError = (message) => {
    errorEl.textContent = message;
    if (message) input.setAttribute('aria-invalid', 'true');
    else input.removeAttribute('aria-invalid');
  };
  return { el, showError };
}

function asText(value, fallback) {
  if (value === undefined || value === null) return fallback;
  return typeof value === 'string' ? value : String(value);
}

export function textField(form, doc, path, { label, hint, fallback = '', placeholder, list, name, wide, extra }) {
  const initial = asText(getPath(doc, path), fallback);
  const input = h('input', { type: 'text', value: initial, placeholder, list, name: name || path.join('.'), autocomplete: 'off', spellcheck: 'false' });
  const { el, showError } = shell(label, input, hint, extra);
  if (wide) el.classList.add('span-all');
  form.add({ path, initial, input, showError, read: () => input.value.trim() === initial.trim() ? initial : input.value.trim() });
  return el;
}

const WHOLE = /^\s*[+-]?\d+\s*$/;

export function intField(form, doc, path, { label, hint, fallback, min = 1, unit }) {
  const stored = getPath(doc, path);
  const shown = stored === undefined || stored === null || stored === '' ? fallback : stored;
  const initial = stored === undefined ? fallback : stored;
  const input = h('input', {
    type: 'text',
    inputmode: 'numeric',
    value: String(shown),
    name: path.join('.'),
    autocomplete: 'off',
  });
  const { el, showError } = shell(label, input, hint, unit ? (i) => h('div', { class: 'input-row' }, i, h('span', { class: 'hint', style: 'align-self:center' }, unit)) : null);
  form.add({
    path,
    initial,
    input,
    showError,
    read: () => {
      const text = input.value;
      if (text.trim() === String(shown).trim()) return initial;
      if (!WHOLE.test(text)) throw new FieldError('请填写整数，例如 5。');
      const value = Number(text.trim());
      if (value < min) throw new FieldError(`不能小于 ${min}。`);
      return value;
    },
  });
  return el;
}

export function switchField(form, doc, path, { label, hint, fallback = true }) {
  const stored = getPath(doc, path);
  const on = stored === undefined ? fallback : truthy(stored);
  const input = h('input', { type: 'checkbox', role: 'switch', checked: on, name: path.join('.') });
  const hintEl = hint ? h('small', null, hint) : null;
  const el = h('label', { class: 'switch' }, input, h('span', null, label, hintEl));
  // An untouched switch keeps the stored value even when it was not a true/false value.
  form.add({ path, initial: stored === undefined ? fallback : stored, input, showError: () => {}, read: () => (input.checked === on ? (stored === undefined ? fallback : stored) : input.checked) });
  return el;
}

export function selectField(form, doc, path, { label, hint, fallback, options, onChange }) {
  const initial = asText(getPath(doc, path), fallback);
  const known = options.some((o) => o.value === initial);
  const all = known ? options : [...options, { value: initial, label: `${initial}（当前值）` }];
  const select = h(
    'select',
    { name: path.join('.') },
    all.map((o) => h('option', { value: o.value, selected: o.value === initial }, o.label)),
  );
  select.value = initial;
  const { el, showError } = shell(label, select, hint);
  if (onChange) select.addEventListener('change', () => onChange(select.value));
  form.add({ path, initial, input: select, showError, read: () => select.value });
  return el;
}

// A list of texts edited one per line.
export function linesField(form, doc, path, { label, hint, placeholder }) {
  const stored = getPath(doc, path);
  const initial = Array.isArray(stored) ? stored : [];
  const area = h('textarea', { rows: 4, placeholder, name: path.join('.'), spellcheck: 'false' });
  area.value = initial.map((v) => asText(v, '')).join('\n');
  const { el, showError } = shell(label, area, hint);
  form.add({
    path,
    initial: stored === undefined ? [] : stored,
    input: area,
    showError,
    read: () => {
      const seen = new Set();
      const lines = [];
      for (const line of area.value.split('\n')) {
        const text = line.trim();
        if (text && !seen.has(text)) {
          seen.add(text);
          lines.push(text);
        }
      }
      return same(lines, initial) ? (stored === undefined ? [] : stored) : lines;
    },
  });
  return el;
}

// A secret (API key, access token). The stored value, or the server's stand-in for it, is never
// put into the input: an empty input keeps it, typing replaces it, "清除" empties it.
export function secretField(form, doc, path, { label, hint, generate }) {
  const stored = asText(getPath(doc, path), '');
  const isSet = stored.trim() !== '';
  let cleared = false;
  const input = h('input', {
    type: 'password',
    name: path.join('.'),
    autocomplete: 'new-password',
    spellcheck: 'false',
    placeholder: isSet ? '已设置，留空则保持不变' : '未设置',
  });
  const reveal = h('button', { type: 'button', class: 'secondary', 'aria-pressed': 'false' }, '显示');
  reveal.addEventListener('click', () => {
    const show = input.type === 'password';
    input.type = show ? 'text' : 'password';
    reveal.textContent = show ? '隐藏' : '显示';
    reveal.setAttribute('aria-pressed', String(show));
  });
  const buttons = [reveal];
  if (generate) {
    buttons.push(
      h('button', {
        type: 'button',
        class: 'secondary',
        onclick: () => {
          input.value = generate();
          input.type = 'text';
          reveal.textContent = '隐藏';
          reveal.setAttribute('aria-pressed', 'true');
          input.dispatchEvent(new Event('input', { bubbles: true }));
        },
      }, '随机生成'),
    );
  }
  if (isSet) {
    const clear = h('button', { type: 'button', class: 'danger-button' }, '清除');
    clear.addEventListener('click', () => {
      cleared = !cleared;
      input.value = '';
      input.placeholder = cleared ? '保存后将清除' : '已设置，留空则保持不变';
      clear.textContent = cleared ? '撤销清除' : '清除';
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    buttons.push(clear);
  }
  const { el, showError } = shell(label, input, hint, (i) => h('div', { class: 'input-row' }, i, buttons));
  form.add({
    path,
    initial: stored,
    input,
    showError,
    secret: true,
    read: () => {
      const typed = input.value.trim();
      if (/[\u0000-\u001f\u007f]/.test(typed)) throw new FieldError('不能包含换行或控制字符。');
      if (typed) return typed;
      return cleared ? '' : stored;
    },
  });
  return el;
}

export function randomToken() {
  // 64 symbols, so every random byte maps without bias.
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';
  const bytes = new Uint8Array(24);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => alphabet[b % alphabet.length]).join('');
}
