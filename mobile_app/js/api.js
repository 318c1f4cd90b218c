// Talking to the companion server: the stored access token, JSON requests and errors in words.

const TOKEN_KEY = 'kestrune.remote_token';
// The header the server reads the remote-access token from.
export const TOKEN_HEADER = 'Kestrune';
// Used only when the browser refuses local storage.
let memoryToken = '';

export function storedToken() {
  try {
    return localStorage.getItem(TOKEN_KEY) || '';
  } catch {
    return '';
  }
}

export function storeToken(token) {
  try {
    localStorage.setItem(TOKEN_KEY, token);
  } catch {
    // Private browsing may refuse storage; the token then lasts for this page only.
    memoryToken = token;
  }
}

export function forgetToken() {
  memoryToken = '';
  try {
    localStorage.removeItem(TOKEN_KEY);
  } catch {
    // Nothing stored, nothing to remove.
  }
}

let onUnauthorized = () => {};

// The app decides what a 401 means for the screen (the sign-in form); requests only report it.
export function setUnauthorizedHandler(handler) {
  onUnauthorized = handler;
}

export class ApiError extends Error {
  constructor(message, { status = 0, code = '' } = {}) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.code = code;
  }
}

const ERROR_WORDS = {
  unauthorized: '需要远程访问口令，请先登录。',
  invalid_json: '发送的内容格式不正确，服务没有处理。',
  invalid_config: '配置内容必须是一个完整的 JSON 对象。',
  local_only: '这个操作只能在运行 Kestrune 的这台电脑上进行。',
};

const NO_REPLY =
  '没有收到 Kestrune 服务的回复。请确认电脑上的 Kestrune 正在运行，并且这台设备和电脑在同一网络。';

function errorFor(status, payload) {
  const code = payload && typeof payload.error === 'string' ? payload.error : '';
  if (code && ERROR_WORDS[code]) return new ApiError(ERROR_WORDS[code], { status, code });
  if (status === 401) return new ApiError(ERROR_WORDS.unauthorized, { status, code: 'unauthorized' });
  if (status === 403) return new ApiError('没有权限进行这个操作。', { status, code });
  if (status === 404) {
    return new ApiError('当前的 Kestrune 服务不支持这个功能，可能需要更新电脑上的程序。', { status, code });
  }
  if (status === 400) {
    const detail = payload && typeof payload.message === 'string' ? payload.message : '';
    return new ApiError(detail ? `服务拒绝了这次请求：${detail}` : '服务拒绝了这次请求，请检查填写的内容。', {
      status,
      code,
    });
  }
  if (status >= 500) return new ApiError(`服务处理请求时出错（HTTP ${status}）。请稍后再试。`, { status, code });
  return new ApiError(`请求没有成功（HTTP ${status}）。`, { status, code });
}

function currentToken() {
  return storedToken() || memoryToken;
}

// Sends one request and returns the parsed JSON reply. Failures throw an ApiError whose message
// is a sentence for the user; the raw reply is never shown.
export function api(path, { method = 'GET', body, signal, token } = {}) {
  const headers = { Accept: 'application/json' };
  const sendToken = token ?? currentToken();
  if (sendToken) headers[TOKEN_HEADER] = sendToken;
  const init = { method, headers, signal, cache: 'no-store', credentials: 'same-origin' };
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  return settle(fetch(path, init), path);
}

// The reply to a request that index.html sent before the modules had loaded, or null when there
// is none (or it went out with another token). Each one is handed out once.
export function early(name) {
  const store = window.__kestruneEarly;
  if (!store || store.token !== currentToken() || !store.replies[name]) return null;
  const { path, reply } = store.replies[name];
  delete store.replies[name];
  return settle(reply, path);
}

async function settle(pending, path) {
  let response;
  try {
    response = await pending;
  } catch (error) {
    if (error && error.name === 'AbortError') throw error;
    throw new ApiError(NO_REPLY, { code: 'network' });
  }
  let payload = null;
  if ((response.headers.get('content-type') || '').includes('json')) {
    try {
      payload = await response.json();
    } catch {
      payload = null;
    }
  }
  if (response.ok) {
    if (payload === null || typeof payload !== 'object') {
      throw new ApiError('服务返回了无法识别的内容。', { status: response.status, code: 'bad_reply' });
    }
    return payload;
  }
  const error = errorFor(response.status, payload);
  if (response.status === 401 && path !== '/api/auth/login') onUnauthorized(error);
  throw error;
}

export function query(path, params) {
  const search = new URLSearchParams();
  for (const [key, value] of Object.entries(params)) {
    if (value !== undefined && value !== null && value !== '') search.set(key, String(value));
  }
  const text = search.toString();
  return text ? `${path}?${text}` : path;
}
