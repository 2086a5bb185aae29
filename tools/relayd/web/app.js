// relayd's page: the boards as lamps, live from the event stream. A lamp shows what the board
// reported, never what was asked; a click asks, and the lamp waits (striped) for the board.
'use strict';

const ZH = (navigator.languages || [navigator.language || 'en']).some((l) => /^zh/i.test(l));
const T = ZH ? {
  on: '吸合', off: '断开', allOn: '全部吸合', allOff: '全部断开', jog: '点动', board: '板', channel: '通道',
  online: '在线', offline: '不应答', unknown: '未知', lineUp: '线路正常', lineDown: '线路断开',
  live: '已连接', lost: '与 relayd 的连接已断开，正在重连…', connecting: '连接中…',
  open: '注意：relayd 未设置凭据，本机上的任何程序都能开关继电器。',
  failed: '未执行', refused: '被拒绝', address: '地址',
  locked: '锁定', ask: '确认', yes: '确定', cancel: '取消', last: '最后一次', by: '操作者', never: '自启动后未变',
  viewer: '只读：您的账户只能查看。', timed: '定时…', timedTitle: '定时开关', seconds: '秒', start: '开始',
  details: '详情', forS: (n) => `${n} 秒`, timerEnds: (on, t) => `${t} 自动${on ? '吸合' : '断开'}`,
} : {
  on: 'on', off: 'off', allOn: 'All on', allOff: 'All off', jog: 'Jog', board: 'Board', channel: 'Channel',
  online: 'online', offline: 'not answering', unknown: 'not polled yet', lineUp: 'line up', lineDown: 'line down',
  live: 'live', lost: 'lost relayd, reconnecting…', connecting: 'connecting…',
  open: 'Warning: relayd runs without credentials: any program on this machine can switch the relays.',
  failed: 'not done', refused: 'refused', address: 'address',
  locked: 'locked', ask: 'Confirm', yes: 'Switch', cancel: 'Cancel', last: 'last change', by: 'by',
  never: 'no change seen since relayd started', viewer: 'Read only: your account may watch, not switch.',
  timed: 'Timed…', timedTitle: 'Switch for a while', seconds: 'seconds', start: 'Start', details: 'Details',
  forS: (n) => `for ${n} s`, timerEnds: (on, t) => `goes ${on ? 'on' : 'off'} at ${t}`,
};
document.documentElement.lang = ZH ? 'zh' : 'en';

// line name -> address -> {el, lamps[], mask, online, pending:Set, guards[], last[]}
const boards = new Map();
let source = null;
let retry = null;
let role = 'operator';  // what the server says this user is; it checks every request itself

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

function paint(line, address) {
  const b = boards.get(line).get(address);
  b.el.dataset.online = String(b.online === true);
  b.avail.textContent = b.online === true ? T.online : b.online === false ? T.offline : T.unknown;
  for (let ch = 1; ch <= 16; ch++) {
    const lamp = b.lamps[ch - 1];
    let state = 'silent';
    if (b.online === true && b.mask !== null) state = (b.mask >> (ch - 1)) & 1 ? 'on' : 'off';
    lamp.dataset.state = state;
    lamp.dataset.pending = b.pending.has(ch) ? '1' : '0';
    const word = state === 'on' ? T.on : state === 'off' ? T.off : T.offline;
    // The number always, the configured name when there is one (the full name is the label);
    // a silent board's lamps say "?" (the board's line says why).
    const shown = state === 'silent' ? '?' : word;
    lamp.textContent = b.names[ch - 1] ? `${ch} ${b.names[ch - 1]}\n${shown}` : `${ch}\n${shown}`;
    const guard = b.guards[ch - 1] || '';
    lamp.dataset.guard = guard;
    if (guard === 'locked') lamp.textContent += `\n${T.locked}`;
    lamp.setAttribute('aria-label', `${channelName(b, ch)}: ${word}${guard === 'locked' ? ` (${T.locked})` : ''}`);
    const timer = b.timers.get(ch);
    lamp.dataset.timed = timer ? '1' : '0';
    lamp.title = timer ? `${lastText(b, ch)}\n${timer}` : lastText(b, ch);
    lamp.disabled = role === 'viewer';
    const row = b.detailRows[ch - 1];
    row.textContent = `${ch} ${channelName(b, ch)}: ${lastShort(b, ch)}`;
    lamp.setAttribute('aria-pressed', state === 'on' ? 'true' : 'false');
    lamp.setAttribute('aria-busy', b.pending.has(ch) ? 'true' : 'false');
  }
}

function lastText(b, ch) {
  const l = b.last[ch - 1];
  if (!l) return `${T.last}: ${T.never}`;
  const when = new Date(l.time);
  const shown = Number.isNaN(when.getTime()) ? l.time : when.toLocaleString();
  return `${T.last}: ${shown}, ${T.by} ${l.source}`;
}

// The same, short, for the Details list on a phone.
function lastShort(b, ch) {
  const l = b.last[ch - 1];
  if (!l) return '—';
  const when = new Date(l.time);
  return `${Number.isNaN(when.getTime()) ? l.time : when.toLocaleTimeString()}, ${l.source}`;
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
  section.dataset.up = String(up);
  section.querySelector('.line-state').textContent = up ? T.lineUp : T.lineDown;
}

async function send(line, address, path, body, pendingChannels, what) {
  const b = boards.get(line).get(address);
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
      // A guarded channel: the server says why it asks; only a yes sends it again, confirmed.
      if (r.status === 428 && !body.confirm) {
        if (await ask(`${b.title}: ${what}\n${doc.error || ''}`)) {
          body = Object.assign({}, body, { confirm: true });
          continue;
        }
        break;
      }
      if (r.ok) {
        if (typeof doc.mask === 'number') b.mask = doc.mask;
      } else {
        failure = `${doc.error || r.status}`;
      }
      break;
    }
  } catch (e) {
    failure = String(e.message || e);
  }
  pendingChannels.forEach((ch) => b.pending.delete(ch));
  paint(line, address);
  if (failure) message(`${b.title}: ${what} — ${T.failed}: ${failure}`);
}

function buildBoard(line, doc) {
  const card = el('section', 'board');
  card.id = `board-${line}-${doc.address}`;
  const head = el('div', 'board-head');
  const title = doc.name ? doc.name : `${T.board} ${doc.address}`;
  head.append(el('span', 'board-name', `${title} (${T.address} ${doc.address})`));
  const avail = el('span', 'board-avail');
  head.append(avail);
  const b = { el: card, avail, lamps: [], mask: doc.mask, online: doc.online, pending: new Set(),
    names: doc.channel_names, title, guards: doc.guards || [], last: doc.last_change || [], detailRows: [], timers: new Map() };
  for (const t of doc.timers || []) {
    b.timers.set(t.channel, T.timerEnds(t.on, new Date(t.due).toLocaleTimeString()));
  }
  const all = (on) => {
    const btn = el('button', 'all', on ? T.allOn : T.allOff);
    btn.dataset.action = on ? 'all-on' : 'all-off';
    btn.disabled = role === 'viewer';
    btn.addEventListener('click', () => {
      const chs = Array.from({ length: 16 }, (_, i) => i + 1);
      send(line, doc.address, '', { mask: on ? 0xFFFF : 0 }, chs, on ? T.allOn : T.allOff);
    });
    return btn;
  };
  head.append(all(true), all(false));
  const timed = el('button', 'timed', T.timed);
  timed.dataset.action = 'timed';
  timed.disabled = role === 'viewer';
  timed.addEventListener('click', () => timedDialog(line, doc.address));
  const more = el('button', 'more', T.details);
  more.dataset.action = 'details';
  more.setAttribute('aria-expanded', 'false');
  head.append(timed, more);
  card.append(head);
  const lamps = el('div', 'lamps');
  for (let ch = 1; ch <= 16; ch++) {
    const cell = el('div', 'channel');
    const lamp = el('button', 'lamp');
    lamp.id = `lamp-${line}-${doc.address}-${ch}`;
    lamp.dataset.channel = String(ch);
    lamp.addEventListener('click', () => {
      if (b.pending.has(ch)) return;
      const on = !(b.mask !== null && (b.mask >> (ch - 1)) & 1);
      send(line, doc.address, `/channels/${ch}`, { on }, [ch], `${channelName(b, ch)} ${on ? T.on : T.off}`);
    });
    cell.append(lamp);
    if (doc.jog) {
      const jog = el('button', 'jog', `${T.jog} ${ch}`);
      jog.id = `jog-${line}-${doc.address}-${ch}`;
      jog.disabled = role === 'viewer';
      jog.addEventListener('click', () => send(line, doc.address, `/channels/${ch}/jog`, {}, [ch], `${channelName(b, ch)} ${T.jog}`));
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
      `${channelName(b, ch)} ${on ? T.on : T.off} ${T.forS(Math.floor(n))}`);
  };
  document.getElementById('timed-cancel').onclick = (e) => { e.preventDefault(); d.close(); };
  d.showModal();
}

function snapshot(doc) {
  role = doc.server.role || 'operator';
  document.body.dataset.role = role;
  document.getElementById('open-warning').hidden = doc.server.credentials;
  document.getElementById('open-warning').textContent = T.open;
  document.getElementById('viewer-note').hidden = role !== 'viewer';
  document.getElementById('viewer-note').textContent = T.viewer;
  const main = document.getElementById('lines');
  main.replaceChildren();
  boards.clear();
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
  const m = boards.get(doc.line);
  return m ? m.get(doc.address) : undefined;
}

function connect() {
  if (source) source.close();
  connection('connecting');
  source = new EventSource('api/v1/events');
  source.addEventListener('snapshot', (e) => { snapshot(JSON.parse(e.data)); connection('live'); });
  source.addEventListener('state', (e) => {
    const d = JSON.parse(e.data);
    const b = board(d);
    if (!b) return;
    b.mask = d.mask;
    // Who changed it: the changed channels' last change.
    if (d.source) {
      for (let ch = 1; ch <= 16; ch++) {
        if ((d.changed >> (ch - 1)) & 1) b.last[ch - 1] = { time: d.time, source: d.source.text };
      }
    }
    paint(d.line, d.address);
  });
  // A running timed switch, or its end.
  source.addEventListener('timer', (e) => {
    const d = JSON.parse(e.data);
    const b = board(d);
    if (!b) return;
    if (d.scheduled) b.timers.set(d.channel, d.detail);
    else b.timers.delete(d.channel);
    paint(d.line, d.address);
  });
  source.addEventListener('availability', (e) => {
    const d = JSON.parse(e.data);
    const b = board(d);
    if (b) { b.online = d.online; paint(d.line, d.address); }
  });
  source.addEventListener('line', (e) => {
    const d = JSON.parse(e.data);
    const s = document.getElementById(`line-${d.line}`);
    if (s) paintLine(s, d.up);
  });
  source.onerror = () => {
    connection('lost');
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
