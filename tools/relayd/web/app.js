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
} : {
  on: 'on', off: 'off', allOn: 'All on', allOff: 'All off', jog: 'Jog', board: 'Board', channel: 'Channel',
  online: 'online', offline: 'not answering', unknown: 'not polled yet', lineUp: 'line up', lineDown: 'line down',
  live: 'live', lost: 'lost relayd, reconnecting…', connecting: 'connecting…',
  open: 'Warning: relayd runs without credentials: any program on this machine can switch the relays.',
  failed: 'not done', refused: 'refused', address: 'address',
};
document.documentElement.lang = ZH ? 'zh' : 'en';

// line name -> address -> {el, lamps[], mask, online, pending:Set}
const boards = new Map();
let source = null;
let retry = null;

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
    lamp.setAttribute('aria-label', `${channelName(b, ch)}: ${word}`);
    lamp.setAttribute('aria-pressed', state === 'on' ? 'true' : 'false');
    lamp.setAttribute('aria-busy', b.pending.has(ch) ? 'true' : 'false');
  }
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
    const r = await fetch(`api/v1/lines/${encodeURIComponent(line)}/boards/${address}${path}`, {
      method: path.endsWith('/jog') ? 'POST' : 'PUT',
      headers: { 'Content-Type': 'application/json', 'X-Requested-With': 'relayd-page' },
      body: JSON.stringify(body),
      credentials: 'same-origin',
    });
    const doc = await r.json().catch(() => ({}));
    if (r.ok) {
      if (typeof doc.mask === 'number') b.mask = doc.mask;
    } else {
      failure = `${doc.error || r.status}`;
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
    names: doc.channel_names, title };
  const all = (on) => {
    const btn = el('button', 'all', on ? T.allOn : T.allOff);
    btn.dataset.action = on ? 'all-on' : 'all-off';
    btn.addEventListener('click', () => {
      const chs = Array.from({ length: 16 }, (_, i) => i + 1);
      send(line, doc.address, '', { mask: on ? 0xFFFF : 0 }, chs, on ? T.allOn : T.allOff);
    });
    return btn;
  };
  head.append(all(true), all(false));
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
      jog.addEventListener('click', () => send(line, doc.address, `/channels/${ch}/jog`, {}, [ch], `${channelName(b, ch)} ${T.jog}`));
      cell.append(jog);
    }
    b.lamps.push(lamp);
    lamps.append(cell);
  }
  card.append(lamps);
  return b;
}

function snapshot(doc) {
  document.getElementById('open-warning').hidden = doc.server.credentials;
  document.getElementById('open-warning').textContent = T.open;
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
    if (b) { b.mask = d.mask; paint(d.line, d.address); }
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

connect();
