// Texts and formats shared by the tabs: times, labels of stored codes, AI outcomes.

const STAMP = /^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2}):(\d{2})$/;

// Stored times are local wall-clock times without a zone.
export function parseStamp(text) {
  const match = STAMP.exec(String(text || '').trim());
  if (!match) return null;
  const [, y, mo, d, hh, mm, ss] = match.map(Number);
  return new Date(y, mo - 1, d, hh, mm, ss);
}

const pad = (n) => String(n).padStart(2, '0');

export function localStamp(date = new Date()) {
  return (
    `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}` +
    `T${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`
  );
}

function dayDiff(date, now) {
  const start = (d) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
  return Math.round((start(now) - start(date)) / 86400000);
}

// "10:20", "昨天 10:20", "3月5日 10:20" or "2023年3月5日 10:20"; unknown forms are shown as stored.
export function formatTime(text, now = new Date()) {
  const date = parseStamp(text);
  if (!date) return String(text || '');
  const clock = `${pad(date.getHours())}:${pad(date.getMinutes())}`;
  const days = dayDiff(date, now);
  if (days === 0) return clock;
  if (days === 1) return `昨天 ${clock}`;
  if (days === 2) return `前天 ${clock}`;
  if (date.getFullYear() === now.getFullYear()) return `${date.getMonth() + 1}月${date.getDate()}日 ${clock}`;
  return `${date.getFullYear()}年${date.getMonth() + 1}月${date.getDate()}日 ${clock}`;
}

// "今天 · 3月5日", "昨天 · 3月4日", "3月2日 星期六"; unknown forms give "更早".
export function dayLabel(text, now = new Date()) {
  const date = parseStamp(text);
  if (!date) return '更早';
  const day = `${date.getMonth() + 1}月${date.getDate()}日`;
  const days = dayDiff(date, now);
  if (days === 0) return `今天 · ${day}`;
  if (days === 1) return `昨天 · ${day}`;
  const week = `星期${'日一二三四五六'[date.getDay()]}`;
  if (date.getFullYear() === now.getFullYear()) return `${day} ${week}`;
  return `${date.getFullYear()}年${day} ${week}`;
}

export function formatFullTime(text) {
  const date = parseStamp(text);
  if (!date) return String(text || '');
  return `${date.getFullYear()}年${date.getMonth() + 1}月${date.getDate()}日 ${pad(date.getHours())}:${pad(
    date.getMinutes(),
  )}:${pad(date.getSeconds())}`;
}

export function clockNow() {
  const now = new Date();
  return `${pad(now.getHours())}:${pad(now.getMinutes())}`;
}

const SOURCES = {
  'notification-db': '系统通知',
  'sidebar-outgoing': '我发出的',
  'ocr-sidebar': '侧栏识别',
  'accessibility-preview': '辅助功能',
  'ocr-chat-body': '聊天截屏',
  mock: '示例数据',
};

export function sourceLabel(source) {
  return SOURCES[source] || source || '未知来源';
}

export const WATCH_SOURCES = [
  { value: 'notification-db', label: '系统通知数据库（macOS 推荐）' },
  { value: 'accessibility', label: '辅助功能读取窗口' },
  { value: 'ocr', label: '截屏文字识别（OCR）' },
  { value: 'mock', label: '示例数据（试用）' },
];

export function kindLabel(kind) {
  if (kind === 'group') return '群聊';
  if (kind === 'contact') return '联系人';
  return kind || '';
}

// The transcription states of a voice message, with the tone of their badge.
const TRANSCRIPT_STATES = {
  done: { label: '已转写', tone: 'ok' },
  pending_audio: { label: '等待音频文件', tone: 'warning' },
  audio_found: { label: '已找到音频，等待转写', tone: 'info' },
  transcribe_failed: { label: '转写失败', tone: 'attention' },
  '': { label: '尚未处理', tone: '' },
};

export function transcriptState(status) {
  const key = String(status || '').trim();
  return TRANSCRIPT_STATES[key] || { label: key, tone: '' };
}

const CHAT_ERRORS = {
  provider_disabled: 'AI 引擎已在设置里关闭',
  unsupported_provider: '设置里的 AI 服务商无法识别',
  missing_api_key: '没有找到可用的 API Key',
  request_failed: '连接 AI 服务失败',
  empty_response: 'AI 服务没有返回结果',
  blank_reply: 'AI 返回了空白回答',
  empty_message: '消息是空的',
};

// Why the answer did not come from the model, in words.
export function chatErrorText(code) {
  const key = String(code || '');
  if (CHAT_ERRORS[key]) return CHAT_ERRORS[key];
  const http = /^http_(\d+)$/.exec(key);
  if (http) {
    const status = Number(http[1]);
    if (status === 401 || status === 403) return `AI 服务拒绝了密钥（HTTP ${status}）`;
    if (status === 429) return 'AI 服务请求太频繁或额度不足（HTTP 429）';
    return `AI 服务返回错误（HTTP ${status}）`;
  }
  return key ? 'AI 调用没有成功' : '';
}

export const PROVIDERS = [
  { value: 'deepseek', label: 'DeepSeek' },
  { value: 'qwen', label: '通义千问（DashScope）' },
  { value: 'openai-compatible', label: 'OpenAI 兼容接口' },
  { value: 'ollama', label: 'Ollama 本地模型' },
];

export function providerLabel(provider) {
  const found = PROVIDERS.find((p) => p.value === provider);
  return found ? found.label : provider || '未设置';
}

export function initial(name) {
  const text = String(name || '').trim();
  return text ? Array.from(text)[0].toUpperCase() : '?';
}
