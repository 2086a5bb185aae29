// relayd's page: the boards as lamps, live from the event stream. A lamp shows what the board
// reported, never what was asked; a click asks, and the lamp waits (striped) for the board.
// While the stream is down nothing is known: every lamp is unknown until a fresh snapshot.
'use strict';

const LANGS = navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language || 'en'];
const ZH = LANGS.some((l) => /^zh/i.test(l));
// Times are formatted here, in the page's language and the browser's time zone: relayd's own
// texts are in its zone and in English.
const LOCALE = LANGS.find((l) => /^zh/i.test(l) === ZH) || (ZH ? 'zh-CN' : 'en');
const T = ZH ? {
  on: '吸合', off: '断开', allOn: '全部吸合', allOff: '全部断开', jog: '点动', board: '板', channel: '通道',
  online: '在线', offline: '不应答', unknown: '未知', lineUp: '线路正常', lineDown: '线路断开',
  live: '已连接', lost: '与 relayd 的连接已断开，正在重连…', connecting: '连接中…',
  open: '注意：relayd 未设置凭据，本机上的任何程序都能开关继电器。',
  failed: '未执行', unconfirmed: '已发送，板未确认', refused: '被拒绝', address: '地址',
  locked: '锁定', ask: '确认', yes: '确定', cancel: '取消', last: '最后一次', by: '操作者', never: '自启动后未变',
  viewer: '只读：您的账户只能查看。', timed: '定时…', timedTitle: '定时开关', seconds: '秒', start: '开始',
  details: '详情', forS: (n) => `${n} 秒`, timerEnds: (on, t) => `${t} 自动${on ? '吸合' : '断开'}`,
  timerOwed: (on) => `板恢复应答后自动${on ? '吸合' : '断开'}`,
  askFirst: (names) => `${names.join('、')}：需确认后才开关。`,
  notKnown: '未知', boardLost: '未知（与 relayd 断开）', lineLost: '线路状态未知',
} : {
  on: 'on', off: 'off', allOn: 'All on', allOff: 'All off', jog: 'Jog', board: 'Board', channel: 'Channel',
  online: 'online', offline: 'not answering', unknown: 'not polled yet', lineUp: 'line up', lineDown: 'line down',
  live: 'live', lost: 'lost relayd, reconnecting…', connecting: 'connecting…',
  open: 'Warning: relayd runs without credentials: any program on this machine can switch the relays.',
  failed: 'not done', unconfirmed: 'sent, not confirmed by the board', refused: 'refused', address: 'address',
  locked: 'locked', ask: 'Confirm', yes: 'Switch', cancel: 'Cancel', last: 'last change', by: 'by',
  never: 'no change seen since relayd started', viewer: 'Read only: your account may watch, not switch.',
  timed: 'Timed…', timedTitle: 'Switch for a while', seconds: 'seconds', start: 'Start', details: 'Details',
  forS: (n) => `for ${n} s`, timerEnds: (on, t) => `goes ${on ? 'on' : 'off'} at ${t}`,
  timerOwed: (on) => `goes ${on ? 'on' : 'off'} when the board answers again`,
  askFirst: (names) => `${names.join(', ')}: switched only when confirmed.`,
  notKnown: 'not known', boardLost: 'not known: relayd lost', lineLost: 'line: not known',
};
// The History view's words.
Object.assign(T, ZH ? {
  history: '历史', historyOf: (t) => `${t}：历史`, back: '返回', refresh: '刷新', asOf: (t) => `截至 ${t}`,
  zoom: ['1 小时', '24 小时', '7 天'], allChannels: '全部通道', source: '操作者', kind: '事件', allKinds: '全部',
  kinds: { change: '变化', command: '命令', refusal: '拒绝', timer: '定时', availability: '应答', line: '线路' },
  more: '更多', loading: '加载中…', noRows: '没有符合条件的记录。',
  storeOff: '此 relayd 不保存历史（状态存储已关闭）：这里没有可显示的记录。',
  storeDegraded: (why) => `状态存储出错${why ? `（${why}）` : ''}：以下历史可能不完整。`,
  historyFailed: (why) => `无法读取历史：${why}`, moreFailed: (why) => `无法读取更多：${why}`,
  tooMany: '时间段内的变化太多，只画出最新的部分。', noChanges: '此时间段内没有变化，也不知道之前的状态。',
} : {
  history: 'History', historyOf: (t) => `${t}: history`, back: 'Back to the lamps', refresh: 'Refresh',
  asOf: (t) => `as of ${t}`, zoom: ['1 h', '24 h', '7 d'], allChannels: 'all channels', source: 'User/source',
  kind: 'Event', allKinds: 'all', more: 'More',
  kinds: { change: 'change', command: 'command', refusal: 'refused', timer: 'timer', availability: 'answering', line: 'line' },
  loading: 'loading…', noRows: 'No events match.',
  storeOff: 'This relayd keeps no history (its state store is off): there is nothing to show.',
  storeDegraded: (why) => `The state store has a fault${why ? ` (${why})` : ''}: the history below may be incomplete.`,
  historyFailed: (why) => `The history could not be read: ${why}`, moreFailed: (why) => `No more rows could be read: ${why}`,
  tooMany: 'Too many changes in this span: only the newest are drawn.',
  noChanges: 'No change in this span, and the state before it is not known.',
});
document.documentElement.lang = ZH ? 'zh' : 'en';

// line name -> address -> {el, lamps[], mask, online, pending:Set, guards[], last[], seq, ...}
const boards = new Map();
let source = null;
let retry = null;
let role = 'operator';  // what the server says this user is; it checks every request itself
let live = false;  // a snapshot came and the stream has not failed since
let heartbeatMs = 0;  // how often relayd pings a quiet stream (0: it does not say)
let lastHeard = 0;  // when the stream last brought anything
let generation = 0;  // snapshots so far: a reply to a request sent before the last one is old
// Commands relayd took but had not finished when it answered (202): id -> what waits for them.
const inFlight = new Map();
// The last command results seen on the stream, for a 202 read after its outcome arrived.
const results = new Map();

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;  // names are user text: never HTML
  return e;
}

function message(text) {
  const box = document.getElementById('messages');
  const m = el('div', 'message', text);
  m.setAttribute('role', 'alert');
  box.prepend(m);
  while (box.children.length > 5) box.lastChild.remove();
}

function channelName(b, ch) {
  const n = b.names[ch - 1];
  return n ? n : `${T.channel} ${ch}`;
}

function lookup(line, address) {
  const m = boards.get(line);
  return m ? m.get(address) : undefined;
}

function paint(line, address) {
  const b = lookup(line, address);
  if (!b) return;  // gone with a snapshot after a reload
  b.el.dataset.online = live ? String(b.online === true) : 'unknown';
  b.avail.textContent = !live ? T.boardLost : b.online === true ? T.online : b.online === false ? T.offline : T.unknown;
  const switchable = live && role !== 'viewer';
  for (const s of b.switches) s.disabled = !switchable;
  for (let ch = 1; ch <= 16; ch++) {
    const lamp = b.lamps[ch - 1];
    let state = live ? 'silent' : 'unknown';
    if (live && b.online === true && b.mask !== null) state = (b.mask >> (ch - 1)) & 1 ? 'on' : 'off';
    lamp.dataset.state = state;
    lamp.dataset.pending = b.pending.has(ch) ? '1' : '0';
    const word = state === 'on' ? T.on : state === 'off' ? T.off : state === 'silent' ? T.offline : T.notKnown;
    // The number always, the configured name when there is one (the full name is the label);
    // a silent board's lamps, and every lamp while relayd is lost, say "?" (the board's line
    // says why).
    const shown = state === 'silent' || state === 'unknown' ? '?' : word;
    lamp.textContent = b.names[ch - 1] ? `${ch} ${b.names[ch - 1]}\n${shown}` : `${ch}\n${shown}`;
    const guard = b.guards[ch - 1] || '';
    lamp.dataset.guard = guard;
    if (guard === 'locked') lamp.textContent += `\n${T.locked}`;
    lamp.setAttribute('aria-label', `${channelName(b, ch)}: ${word}${guard === 'locked' ? ` (${T.locked})` : ''}`);
    const timer = b.timers.get(ch);
    lamp.dataset.timed = timer ? '1' : '0';
    lamp.title = timer ? `${lastText(b, ch)}\n${timerText(timer)}` : lastText(b, ch);
    lamp.disabled = !switchable;
    const row = b.detailRows[ch - 1];
    row.textContent = `${ch} ${channelName(b, ch)}: ${lastShort(b, ch)}`;
    lamp.setAttribute('aria-pressed', state === 'on' ? 'true' : 'false');
    lamp.setAttribute('aria-busy', b.pending.has(ch) ? 'true' : 'false');
  }
}

// An ISO time of relayd's as this browser says it; with the date, or the time of day only.
function timeText(iso, withDate) {
  const when = new Date(iso);
  if (Number.isNaN(when.getTime())) return String(iso);
  return withDate ? when.toLocaleString(LOCALE) : when.toLocaleTimeString(LOCALE);
}

// A running timed switch: {on, due, owed}, from the snapshot or a timer event.
function timerText(t) {
  return t.owed ? T.timerOwed(t.on) : T.timerEnds(t.on, timeText(t.due, false));
}

function lastText(b, ch) {
  const l = b.last[ch - 1];
  if (!l) return `${T.last}: ${T.never}`;
  return `${T.last}: ${timeText(l.time, true)}, ${T.by} ${l.source}`;
}

// The same, short, for the Details list on a phone.
function lastShort(b, ch) {
  const l = b.last[ch - 1];
  if (!l) return '—';
  return `${timeText(l.time, false)}, ${l.source}`;
}

// A question in the page (not window.confirm): resolves true when the user says yes.
function ask(text) {
  const d = document.getElementById('ask');
  document.getElementById('ask-text').textContent = text;
  return new Promise((resolve) => {
    const ok = document.getElementById('ask-ok');
    const cancel = document.getElementById('ask-cancel');
    const done = (answer) => {
      ok.onclick = null;
      cancel.onclick = null;
      d.onclose = null;
      if (d.open) d.close();
      resolve(answer);
    };
    ok.onclick = () => done(true);
    cancel.onclick = () => done(false);
    d.onclose = () => done(false);  // Escape
    d.showModal();
  });
}

function paintLine(section, up) {
  if (up !== undefined) section.dataset.known = String(up);
  const known = section.dataset.known;
  section.dataset.up = live ? known : 'unknown';
  section.querySelector('.line-state').textContent = !live ? T.lineLost : known === 'true' ? T.lineUp : T.lineDown;
}

// Everything shown as known, or (relayd lost) as not known.
function paintAll() {
  for (const section of document.querySelectorAll('section.line')) paintLine(section);
  for (const [line, m] of boards) for (const address of m.keys()) paint(line, address);
}

// A reply's state is the state as of its own result event (seq): an event of the board with
// that seq or a later one already applied is newer, and wins. A reply without a seq leaves
// the state to the stream, which carries the same change; so does one sent before the last
// snapshot.
function applyReply(b, doc, sentIn) {
  if (sentIn !== generation || typeof doc.mask !== 'number' || typeof doc.seq !== 'number') return;
  if (doc.seq > b.seq) {
    b.mask = doc.mask;
    b.seq = doc.seq;
  }
}

// The outcome of a command that was still in progress when relayd answered.
function finish(id, d) {
  const w = inFlight.get(id);
  if (!w) return;
  inFlight.delete(id);
  const b = lookup(w.line, w.address);
  if (b === w.board) {
    w.channels.forEach((ch) => b.pending.delete(ch));
    paint(w.line, w.address);
  }
  if (!d.ok) message(`${w.board.title}: ${w.what} — ${d.sent ? T.unconfirmed : T.failed}: ${d.error || d.result}`);
}

// Guarded channels among those a command switches: the page asks before it sends.
function asksFor(b, channels) {
  return channels.filter((ch) => b.guards[ch - 1] === 'confirm');
}

// The channels a whole-board mask changes (all of them while the state is not known).
function changedBy(b, mask) {
  const all = Array.from({ length: 16 }, (_, i) => i + 1);
  if (b.mask === null || b.mask === undefined) return all;
  return all.filter((ch) => ((b.mask ^ mask) >> (ch - 1)) & 1);
}

async function send(line, address, path, body, pendingChannels, what, asks) {
  const b = lookup(line, address);
  if (!b || !live) return;
  // A channel that must be confirmed: the question comes first, so that relayd never has to
  // refuse the command (for relayd a refusal is a failed command, logged and on MQTT).
  if (asks && asks.length > 0) {
    if (!(await ask(`${b.title}: ${what}\n${T.askFirst(asks.map((ch) => channelName(b, ch)))}`))) return;
    body = Object.assign({}, body, { confirm: true });
    if (b !== lookup(line, address) || !live) return;  // relayd went or reloaded meanwhile
  }
  const sentIn = generation;
  pendingChannels.forEach((ch) => b.pending.add(ch));
  paint(line, address);
  let failure = null;
  try {
    for (;;) {
      const r = await fetch(`api/v1/lines/${encodeURIComponent(line)}/boards/${address}${path}`, {
        method: path.endsWith('/jog') ? 'POST' : 'PUT',
        headers: { 'Content-Type': 'application/json', 'X-Requested-With': 'relayd-page' },
        body: JSON.stringify(body),
        credentials: 'same-origin',
      });
      const doc = await r.json().catch(() => ({}));
      // A channel guarded since the snapshot (a reload): relayd says why it asks; only a yes
      // sends it again, confirmed. Not a failure.
      if (r.status === 428 && !body.confirm) {
        if (await ask(`${b.title}: ${what}\n${doc.error || ''}`)) {
          body = Object.assign({}, body, { confirm: true });
          continue;
        }
        break;
      }
      if (r.status === 202 && typeof doc.id === 'number') {
        // Taken, still in progress: the lamps wait for its command event.
        const w = { line, address, board: b, channels: pendingChannels, what };
        inFlight.set(doc.id, w);
        if (results.has(doc.id)) finish(doc.id, results.get(doc.id));
        return;
      }
      if (r.ok) {
        applyReply(b, doc, sentIn);
      } else {
        failure = `${doc.sent ? T.unconfirmed : T.failed}: ${doc.error || r.status}`;
      }
      break;
    }
  } catch (e) {
    failure = `${T.failed}: ${String(e.message || e)}`;
  }
  pendingChannels.forEach((ch) => b.pending.delete(ch));
  paint(line, address);
  if (failure) message(`${b.title}: ${what} — ${failure}`);
}

function buildBoard(line, doc) {
  const card = el('section', 'board');
  card.id = `board-${line}-${doc.address}`;
  const head = el('div', 'board-head');
  const title = doc.name ? doc.name : `${T.board} ${doc.address}`;
  head.append(el('span', 'board-name', `${title} (${T.address} ${doc.address})`));
  const avail = el('span', 'board-avail');
  head.append(avail);
  const b = { el: card, avail, lamps: [], mask: doc.mask, online: doc.online, pending: new Set(), seq: 0,
    names: doc.channel_names, title, guards: doc.guards || [], last: doc.last_change || [], detailRows: [],
    timers: new Map(), timerEvents: 0, switches: [] };
  setTimers(b, doc.timers);
  const all = (on) => {
    const btn = el('button', 'all', on ? T.allOn : T.allOff);
    btn.dataset.action = on ? 'all-on' : 'all-off';
    btn.addEventListener('click', () => {
      const chs = Array.from({ length: 16 }, (_, i) => i + 1);
      const mask = on ? 0xFFFF : 0;
      send(line, doc.address, '', { mask }, chs, on ? T.allOn : T.allOff, asksFor(b, changedBy(b, mask)));
    });
    b.switches.push(btn);
    return btn;
  };
  head.append(all(true), all(false));
  const timed = el('button', 'timed', T.timed);
  timed.dataset.action = 'timed';
  b.switches.push(timed);
  timed.addEventListener('click', () => timedDialog(line, doc.address));
  const more = el('button', 'more', T.details);
  more.dataset.action = 'details';
  more.setAttribute('aria-expanded', 'false');
  const hist = el('button', 'history-open', T.history);
  hist.dataset.action = 'history';
  hist.addEventListener('click', () => openHistory(line, doc.address));
  head.append(timed, more, hist);
  card.append(head);
  const lamps = el('div', 'lamps');
  for (let ch = 1; ch <= 16; ch++) {
    const cell = el('div', 'channel');
    const lamp = el('button', 'lamp');
    lamp.id = `lamp-${line}-${doc.address}-${ch}`;
    lamp.dataset.channel = String(ch);
    lamp.addEventListener('click', () => {
      if (b.pending.has(ch) || !live) return;
      const on = !(b.mask !== null && (b.mask >> (ch - 1)) & 1);
      send(line, doc.address, `/channels/${ch}`, { on }, [ch], `${channelName(b, ch)} ${on ? T.on : T.off}`, asksFor(b, [ch]));
    });
    cell.append(lamp);
    if (doc.jog) {
      const jog = el('button', 'jog', `${T.jog} ${ch}`);
      jog.id = `jog-${line}-${doc.address}-${ch}`;
      b.switches.push(jog);
      jog.addEventListener('click', () => send(line, doc.address, `/channels/${ch}/jog`, {}, [ch], `${channelName(b, ch)} ${T.jog}`, asksFor(b, [ch])));
      cell.append(jog);
    }
    b.lamps.push(lamp);
    lamps.append(cell);
  }
  card.append(lamps);
  // Who switched what, for a phone (no hover): one row per channel, shown on a tap.
  const detail = el('div', 'detail');
  detail.hidden = true;
  for (let ch = 1; ch <= 16; ch++) {
    const row = el('div', 'detail-row');
    row.id = `last-${line}-${doc.address}-${ch}`;
    b.detailRows.push(row);
    detail.append(row);
  }
  more.addEventListener('click', () => {
    detail.hidden = !detail.hidden;
    more.setAttribute('aria-expanded', String(!detail.hidden));
  });
  card.append(detail);
  return b;
}

function timedDialog(line, address) {
  const b = boards.get(line).get(address);
  const d = document.getElementById('timed');
  const select = document.getElementById('timed-channel');
  select.replaceChildren();
  for (let ch = 1; ch <= 16; ch++) {
    const o = el('option', '', `${ch} ${channelName(b, ch)}`);
    o.value = String(ch);
    select.append(o);
  }
  document.getElementById('timed-title').textContent = `${b.title}: ${T.timedTitle}`;
  document.getElementById('timed-start').onclick = (e) => {
    e.preventDefault();
    const ch = Number(select.value);
    const on = document.getElementById('timed-state').value === 'on';
    const n = Number(document.getElementById('timed-seconds').value);
    d.close();
    if (!(n >= 1 && n <= 86400)) return;
    send(line, address, `/channels/${ch}`, { on, for_s: Math.floor(n) }, [ch],
      `${channelName(b, ch)} ${on ? T.on : T.off} ${T.forS(Math.floor(n))}`, asksFor(b, [ch]));
  };
  document.getElementById('timed-cancel').onclick = (e) => { e.preventDefault(); d.close(); };
  d.showModal();
}

function snapshot(doc) {
  role = doc.server.role || 'operator';
  heartbeatMs = typeof doc.server.heartbeat_ms === 'number' ? doc.server.heartbeat_ms : 0;
  document.body.dataset.role = role;
  document.getElementById('open-warning').hidden = doc.server.credentials;
  document.getElementById('open-warning').textContent = T.open;
  document.getElementById('viewer-note').hidden = role !== 'viewer';
  document.getElementById('viewer-note').textContent = T.viewer;
  const main = document.getElementById('lines');
  main.replaceChildren();
  boards.clear();
  // Everything is known again, from here on; what waited on the old state is gone with it.
  live = true;
  generation++;
  inFlight.clear();
  results.clear();
  for (const line of doc.lines) {
    const section = el('section', 'line');
    section.id = `line-${line.name}`;
    const h = el('h2', '', line.name);
    h.append(el('span', 'line-state'));
    section.append(h);
    const grid = el('div', 'boards');
    const map = new Map();
    for (const bd of line.boards) {
      const b = buildBoard(line.name, bd);
      map.set(bd.address, b);
      grid.append(b.el);
    }
    boards.set(line.name, map);
    section.append(grid);
    main.append(section);
    paintLine(section, line.up);
    for (const bd of line.boards) paint(line.name, bd.address);
  }
}

function connection(state) {
  const c = document.getElementById('conn');
  c.dataset.state = state;
  c.textContent = T[state];
}

function board(doc) {
  return lookup(doc.line, doc.address);
}

// Newer than anything applied for the board? (An event without a seq always is.) Marks it seen.
function fresh(b, d) {
  if (typeof d.seq !== 'number') return true;
  if (d.seq <= b.seq) return false;
  b.seq = d.seq;
  return true;
}

function setTimers(b, list) {
  b.timers.clear();
  for (const t of list || []) b.timers.set(t.channel, { on: t.on, due: t.due, owed: t.owed === true });
}

// A relayd whose timer events say no due time: its board document has them.
async function refreshTimers(line, address) {
  const b = lookup(line, address);
  const asked = b.timerEvents;
  try {
    const r = await fetch(`api/v1/lines/${encodeURIComponent(line)}/boards/${address}`, { credentials: 'same-origin' });
    const doc = await r.json();
    if (r.ok && lookup(line, address) === b && b.timerEvents === asked) {
      setTimers(b, doc.timers);
      paint(line, address);
    }
  } catch (e) {
    // the stream's next snapshot brings them
  }
}

// Nothing shown may claim to be known now: the lamps go unknown, the switches off.
function lost() {
  connection('lost');
  if (live) {
    live = false;
    paintAll();
  }
}

// relayd pings a quiet stream; a stream that stays silent much longer is as good as gone (a
// relayd that hangs, a proxy that holds the stream), though the browser still calls it open.
function watch() {
  if (!live || heartbeatMs <= 0 || Date.now() - lastHeard <= 3 * heartbeatMs + 1000) return;
  lost();
  if (source) source.close();
  if (retry === null) retry = setTimeout(() => { retry = null; connect(); }, 2000);
}
setInterval(watch, 1000);

function connect() {
  if (source) source.close();
  connection('connecting');
  source = new EventSource('api/v1/events');
  // Every message, a ping included, shows the stream alive.
  const on = (name, handler) => source.addEventListener(name, (e) => { lastHeard = Date.now(); handler(e); });
  on('ping', () => {});
  on('snapshot', (e) => { snapshot(JSON.parse(e.data)); connection('live'); });
  on('state', (e) => {
    const d = JSON.parse(e.data);
    const b = board(d);
    if (!b) return;
    // A reply already showed a newer state; this one is older (the stream was behind).
    if (fresh(b, d)) b.mask = d.mask;
    // Who changed it: the changed channels' last change.
    if (d.source) {
      for (let ch = 1; ch <= 16; ch++) {
        if ((d.changed >> (ch - 1)) & 1) b.last[ch - 1] = { time: d.time, source: d.source.text };
      }
    }
    paint(d.line, d.address);
  });
  // A running timed switch, or its end.
  // Its detail text is relayd's (zone, language): the page says it from due and on.
  on('timer', (e) => {
    const d = JSON.parse(e.data);
    const b = board(d);
    if (!b) return;
    fresh(b, d);
    b.timerEvents++;
    // An owed switch back stays shown (as owed) until it is done or cancelled.
    if (d.owed === true && typeof d.due === 'string') b.timers.set(d.channel, { on: d.on, due: d.due, owed: true });
    else if (!d.scheduled) b.timers.delete(d.channel);
    else if (typeof d.due === 'string' && typeof d.on === 'boolean') b.timers.set(d.channel, { on: d.on, due: d.due, owed: d.owed === true });
    else refreshTimers(d.line, d.address);
    paint(d.line, d.address);
  });
  on('availability', (e) => {
    const d = JSON.parse(e.data);
    const b = board(d);
    if (b) { fresh(b, d); b.online = d.online; paint(d.line, d.address); }
  });
  // Every command's result; the ones this page still waits for (202) end here.
  on('command', (e) => {
    const d = JSON.parse(e.data);
    const b = board(d);
    if (b) fresh(b, d);
    if (typeof d.id !== 'number' || d.id === 0) return;
    results.set(d.id, d);
    if (results.size > 200) results.delete(results.keys().next().value);
    finish(d.id, d);
  });
  on('line', (e) => {
    const d = JSON.parse(e.data);
    const s = document.getElementById(`line-${d.line}`);
    if (s) paintLine(s, d.up);
  });
  source.onerror = () => {
    lost();
    // EventSource retries by itself unless the server answered with an error: then we do.
    if (source.readyState === EventSource.CLOSED && retry === null) {
      retry = setTimeout(() => { retry = null; connect(); }, 2000);
    }
  };
}

// The dialogs' fixed words, in the page's language.
document.getElementById('ask-ok').textContent = T.yes;
document.getElementById('ask-cancel').textContent = T.cancel;
document.getElementById('timed-start').textContent = T.start;
document.getElementById('timed-cancel').textContent = T.cancel;
document.getElementById('timed-unit').textContent = T.seconds;
document.querySelector('#timed-state option[value="on"]').textContent = T.on;
document.querySelector('#timed-state option[value="off"]').textContent = T.off;

connect();

// ---- The History view: one board's last hours as bars per channel, and its audit list. ----
// What is drawn comes from relayd's history only, as of the moment it was fetched (the view
// says when); a fetch that fails clears what was drawn and says why.
const SVGNS = 'http://www.w3.org/2000/svg';
const hist = { line: null, address: null, span: 86400000, token: 0, listToken: 0, next: null, shownAt: null };

function svg(tag, attrs, text) {
  const e = document.createElementNS(SVGNS, tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, String(v));
  if (text !== undefined) e.textContent = text;
  return e;
}

async function getJson(path) {
  const r = await fetch(path, { credentials: 'same-origin', headers: { Accept: 'application/json' } });
  const doc = await r.json().catch(() => null);
  if (!r.ok || doc === null) throw new Error((doc && doc.error) || `HTTP ${r.status}`);
  return doc;
}

function historyPath(args) {
  const q = new URLSearchParams({ line: hist.line, board: String(hist.address) });
  for (const [k, v] of Object.entries(args)) if (v !== undefined && v !== null && v !== '') q.set(k, String(v));
  return `api/v1/history?${q}`;
}

// A change row's board state after it: relayd writes the whole mask at its end ("... (0x0005)").
function rowMask(row) {
  const m = /0x([0-9A-Fa-f]{4})\)?\s*$/.exec(row.detail || '');
  return m ? parseInt(m[1], 16) : null;
}

function channelsMask(row) {
  return (row.channels || []).reduce((m, ch) => m | (1 << (ch - 1)), 0);
}

function historyStatus(text, kind) {
  const s = document.getElementById('history-status');
  s.hidden = !text;
  s.textContent = text || '';
  s.dataset.kind = kind || '';
}

function showHistory(open) {
  document.getElementById('history').hidden = !open;
  document.getElementById('lines').hidden = open;
  if (!open) {
    hist.token++;
    hist.listToken++;
    hist.line = null;
    // Back where the user left: the board's card.
    const card = hist.card && document.getElementById(hist.card);
    if (card) card.scrollIntoView({ block: 'start' });
  } else {
    window.scrollTo(0, 0);
  }
}

function openHistory(line, address) {
  const b = lookup(line, address);
  hist.line = line;
  hist.address = address;
  hist.card = `board-${line}-${address}`;
  hist.title = b ? b.title : `${T.board} ${address}`;
  hist.names = b ? b.names.slice() : [];
  document.getElementById('history-title').textContent = T.historyOf(`${hist.title} (${line}, ${T.address} ${address})`);
  const sel = document.getElementById('filter-channel');
  sel.replaceChildren(el('option', '', T.allChannels));
  sel.firstChild.value = '';
  for (let ch = 1; ch <= 16; ch++) {
    const o = el('option', '', `${ch} ${hist.names[ch - 1] || ''}`.trim());
    o.value = String(ch);
    sel.append(o);
  }
  document.getElementById('filter-source').value = '';
  document.getElementById('filter-kind').value = '';
  // The phone's Back leaves the view, not the page.
  if (!(window.history.state && window.history.state.relaydHistory)) window.history.pushState({ relaydHistory: true }, '');
  showHistory(true);
  loadHistory();
}

function leaveHistory() {
  if (window.history.state && window.history.state.relaydHistory) window.history.back();  // popstate closes it
  else showHistory(false);
}

function clearHistory() {
  hist.drawn = null;
  document.getElementById('timeline-box').replaceChildren();
  document.getElementById('history-list').replaceChildren();
  document.getElementById('history-more').hidden = true;
  document.getElementById('history-asof').textContent = '';
  hist.next = null;
}

// The store's health first: a store that is off has no history, and an empty timeline would
// claim that nothing happened.
async function loadHistory() {
  const token = ++hist.token;
  hist.listToken++;
  clearHistory();
  historyStatus(T.loading, 'loading');
  document.getElementById('history').dataset.loaded = 'false';
  document.getElementById('history-body').hidden = false;
  const now = Date.now();
  const since = now - hist.span;
  try {
    // Health answers 503 while a line is down: its body still says how the store is.
    // Without it an empty answer could be a store that is off: not shown as "nothing happened".
    const health = await fetch('api/v1/health', { credentials: 'same-origin' }).then((r) => r.json());
    if (token !== hist.token) return;
    const store = health && health.state ? health.state : null;
    if (store && store.status === 'off') {
      // No zoom, no filters: there is nothing they could show.
      document.getElementById('history-body').hidden = true;
      historyStatus(T.storeOff, 'off');
      document.getElementById('history').dataset.loaded = 'off';
      return;
    }
    // The changes in the window, all pages (newest first), and the newest one before it.
    const rows = [];
    let cursor = null;
    let pages = 0;
    let truncated = false;
    do {
      const page = await getJson(historyPath({ kind: 'change', since, until: now + 1, limit: 500, before: cursor }));
      rows.push(...page.rows);
      cursor = page.next;
      if (++pages >= 40 && cursor) { truncated = true; break; }
    } while (cursor);
    const before = await getJson(historyPath({ kind: 'change', until: since, limit: 1 }));
    if (token !== hist.token) return;
    // Cut short: what came before the oldest change fetched is not known, so nothing is drawn there.
    drawTimeline(rows.reverse(), truncated ? null : before.rows[0] || null, since, now, truncated);
    document.getElementById('history-asof').textContent = T.asOf(new Date(now).toLocaleString(LOCALE));
    const notes = [];
    if (store && store.status === 'degraded') notes.push(T.storeDegraded(store.reason || ''));
    if (truncated) notes.push(T.tooMany);
    historyStatus(notes.join(' '), notes.length ? 'degraded' : '');
    document.getElementById('history').dataset.loaded = 'true';
  } catch (e) {
    if (token !== hist.token) return;
    clearHistory();
    historyStatus(T.historyFailed(String(e.message || e)), 'error');
    document.getElementById('history').dataset.loaded = 'error';
    return;
  }
  loadList(false);
}

// Bars per channel: the state at the window's start (the newest change before it, else what the
// oldest change in it implies, else - nothing changed at all - the board's live state), then
// every change's whole mask; a channel still on runs to now.
function drawTimeline(rows, prior, since, now, truncated) {
  hist.drawn = { rows, prior, since, now, truncated };
  let mask = prior ? rowMask(prior) : null;
  if (mask === null && rows.length > 0 && !truncated) {
    const first = rows[0];
    const after = rowMask(first);
    // A "first state" row (no changed channels): nothing is known before it.
    if (after !== null && channelsMask(first) !== 0) mask = after ^ channelsMask(first);
  }
  if (mask === null && rows.length === 0) {
    const b = lookup(hist.line, hist.address);
    if (b && live && b.online === true && typeof b.mask === 'number') mask = b.mask;
  }
  const onSince = new Array(16).fill(null);
  const bars = [];
  const apply = (m, t) => {
    for (let ch = 1; ch <= 16; ch++) {
      const on = m !== null && ((m >> (ch - 1)) & 1) === 1;
      if (on && onSince[ch - 1] === null) onSince[ch - 1] = t;
      if (!on && onSince[ch - 1] !== null) {
        if (t > onSince[ch - 1]) bars.push({ ch, from: onSince[ch - 1], to: t });
        onSince[ch - 1] = null;
      }
    }
  };
  apply(mask, since);
  for (const row of rows) {
    let m = rowMask(row);
    if (m === null) m = (mask === null ? 0 : mask) ^ channelsMask(row);
    mask = m;
    apply(m, Math.max(since, row.time_ms));
  }
  apply(0, now);

  const box = document.getElementById('timeline-box');
  if (mask === null && rows.length === 0) {
    box.append(el('p', 'timeline-empty', T.noChanges));
    return;
  }
  // Channel names stay in view while the times scroll sideways (a phone).
  const LABEL = 96, ROW = 22, TOP = 22, RIGHT = 10;
  const height = TOP + 16 * ROW + 4;
  const labels = svg('svg', { class: 'timeline-labels', width: LABEL, height, 'aria-hidden': 'true' });
  const scroller = el('div', 'timeline-scroll');
  box.append(labels, scroller);
  const width = Math.max(scroller.clientWidth || 0, hist.span > 86400000 ? 900 : 480);
  const x = (t) => ((t - since) / (now - since)) * (width - RIGHT);
  const s = svg('svg', { id: 'timeline', width, height, viewBox: `0 0 ${width} ${height}`, role: 'img',
    'aria-label': T.historyOf(hist.title) });
  for (let ch = 1; ch <= 16; ch++) {
    const y = TOP + (ch - 1) * ROW;
    s.append(svg('rect', { class: ch % 2 ? 'lane odd' : 'lane', x: 0, y, width: width - RIGHT, height: ROW }));
    labels.append(svg('rect', { class: ch % 2 ? 'lane odd' : 'lane', x: 0, y, width: LABEL, height: ROW }));
    const label = `${ch} ${hist.names[ch - 1] || ''}`.trim();
    labels.append(svg('text', { class: 'lane-label', x: 4, y: y + ROW - 7 }, label.length > 12 ? `${label.slice(0, 11)}…` : label));
  }
  // Time marks in the browser's zone, on round local times.
  const step = hist.span <= 3600000 ? 10 * 60000 : hist.span <= 86400000 ? 3 * 3600000 : 86400000;
  const next = (t) => {
    if (step < 3600000) t.setMinutes(t.getMinutes() + 10);
    else if (step < 86400000) t.setHours(t.getHours() + 3);
    else t.setDate(t.getDate() + 1);
  };
  // Down to a round time, then on to the first one inside the span: rounding the hour or the
  // minute up alone left 18:00 as the first mark of a span from 18:52, drawn left of the edge.
  const t0 = new Date(since);
  if (step < 3600000) { t0.setSeconds(0, 0); t0.setMinutes(Math.floor(t0.getMinutes() / 10) * 10); }
  else if (step < 86400000) { t0.setMinutes(0, 0, 0); t0.setHours(Math.floor(t0.getHours() / 3) * 3); }
  else { t0.setHours(0, 0, 0, 0); }
  while (t0.getTime() < since) next(t0);
  for (const t = t0; t.getTime() <= now; next(t)) {
    const tx = x(t.getTime());
    s.append(svg('line', { class: 'tick', x1: tx, x2: tx, y1: TOP - 4, y2: height }));
    const label = step >= 86400000 ? t.toLocaleDateString(LOCALE, { month: 'numeric', day: 'numeric' })
      : t.toLocaleTimeString(LOCALE, { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });
    s.append(svg('text', { class: 'tick-label', x: tx, y: TOP - 8, 'text-anchor': tx < 30 ? 'start' : tx > width - RIGHT - 30 ? 'end' : 'middle' }, label));
  }
  for (const bar of bars) {
    const y = TOP + (bar.ch - 1) * ROW + 3;
    const r = svg('rect', { class: 'bar', x: x(bar.from), y, width: Math.max(2, x(bar.to) - x(bar.from)), height: ROW - 6,
      'data-channel': bar.ch, 'data-from': new Date(bar.from).toISOString(), 'data-to': new Date(bar.to).toISOString() });
    r.append(svg('title', {}, `${bar.ch} ${hist.names[bar.ch - 1] || ''}: ${T.on} ${new Date(bar.from).toLocaleString(LOCALE)} – ${bar.to >= now ? T.asOf(new Date(now).toLocaleTimeString(LOCALE)) : new Date(bar.to).toLocaleString(LOCALE)}`));
    s.append(r);
  }
  s.append(svg('line', { class: 'now', x1: x(now), x2: x(now), y1: TOP - 4, y2: height }));
  scroller.append(s);
  // The newest end in view first.
  scroller.scrollLeft = scroller.scrollWidth;
}

function sourceText(src) {
  if (!src) return '';
  return src.who ? `${src.front} (${src.who})` : src.front;
}

// The audit list: the filters as relayd's query; "more" asks for the page after the last one.
async function loadList(more) {
  const token = more ? hist.listToken : ++hist.listToken;
  const list = document.getElementById('history-list');
  const moreBtn = document.getElementById('history-more');
  if (!more) { list.replaceChildren(); hist.next = null; }
  moreBtn.hidden = true;
  const args = { channel: document.getElementById('filter-channel').value,
    source: document.getElementById('filter-source').value.trim(),
    kind: document.getElementById('filter-kind').value, limit: 50 };
  if (more) args.before = hist.next;
  let page;
  try {
    page = await getJson(historyPath(args));
  } catch (e) {
    if (token !== hist.listToken) return;
    if (!more) list.replaceChildren();
    const li = el('li', 'history-error', (more ? T.moreFailed : T.historyFailed)(String(e.message || e)));
    li.setAttribute('role', 'alert');
    list.append(li);
    return;
  }
  if (token !== hist.listToken) return;
  const sources = document.getElementById('filter-sources');
  const known = new Set(Array.from(sources.options, (o) => o.value));
  for (const row of page.rows) {
    const li = el('li', 'history-row');
    li.dataset.id = String(row.id);
    li.dataset.kind = row.kind;
    li.dataset.time = row.time;
    li.append(el('time', 'h-time', new Date(row.time_ms).toLocaleString(LOCALE)));
    li.lastChild.setAttribute('datetime', row.time);
    li.append(el('span', 'h-kind', T.kinds[row.kind] || row.kind));
    if (row.channels && row.channels.length) li.append(el('span', 'h-channels', `${T.channel} ${row.channels.join(', ')}`));
    li.append(el('span', 'h-source', `${T.by} ${sourceText(row.source)}`));
    li.append(el('span', 'h-detail', row.detail + (row.result && row.result !== 'confirmed' ? ` — ${row.result}` : '')));
    list.append(li);
    for (const v of [row.source && row.source.front, row.source && row.source.who]) {
      if (v && !known.has(v)) { known.add(v); const o = el('option'); o.value = v; sources.append(o); }
    }
  }
  if (!more && page.rows.length === 0) list.append(el('li', 'history-none', T.noRows));
  hist.next = page.next;
  moreBtn.hidden = !page.next;
}

function initHistory() {
  document.getElementById('history-back').textContent = `← ${T.back}`;
  document.getElementById('history-back').addEventListener('click', leaveHistory);
  window.addEventListener('popstate', () => {
    if (!document.getElementById('history').hidden) showHistory(false);
  });
  document.getElementById('history-refresh').textContent = T.refresh;
  document.getElementById('history-refresh').addEventListener('click', () => loadHistory());
  document.getElementById('history-more').textContent = T.more;
  document.getElementById('history-more').addEventListener('click', () => { if (hist.next) loadList(true); });
  document.getElementById('filter-channel-label').textContent = T.channel;
  document.getElementById('filter-source-label').textContent = T.source;
  document.getElementById('filter-kind-label').textContent = T.kind;
  const kind = document.getElementById('filter-kind');
  const all = el('option', '', T.allKinds);
  all.value = '';
  kind.append(all);
  for (const [k, text] of Object.entries(T.kinds)) {
    if (k === 'line') continue;  // a line's events belong to no board
    const o = el('option', '', text);
    o.value = k;
    kind.append(o);
  }
  const zoom = document.getElementById('history-zoom');
  Array.from(zoom.children).forEach((btn, i) => {
    btn.textContent = T.zoom[i];
    btn.setAttribute('aria-pressed', String(Number(btn.dataset.span) === hist.span));
    btn.addEventListener('click', () => {
      hist.span = Number(btn.dataset.span);
      for (const o of zoom.children) o.setAttribute('aria-pressed', String(o === btn));
      loadHistory();
    });
  });
  const filters = document.getElementById('history-filters');
  filters.addEventListener('submit', (e) => { e.preventDefault(); loadList(false); });
  document.getElementById('filter-channel').addEventListener('change', () => loadList(false));
  document.getElementById('filter-kind').addEventListener('change', () => loadList(false));
  document.getElementById('filter-source').addEventListener('change', () => loadList(false));
  // A turned phone or a resized window: the same answer drawn again for the new width.
  let resizing = null;
  window.addEventListener('resize', () => {
    clearTimeout(resizing);
    resizing = setTimeout(() => {
      const dr = hist.drawn;
      if (!dr || document.getElementById('history').hidden) return;
      document.getElementById('timeline-box').replaceChildren();
      drawTimeline(dr.rows, dr.prior, dr.since, dr.now, dr.truncated);
    }, 150);
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && !document.getElementById('history').hidden && !document.querySelector('dialog[open]')) leaveHistory();
  });
}

initHistory();
