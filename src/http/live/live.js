// The live page: containers as the service records them, newest first, over the event
// stream; a barcode search; the day's counts. Every text from a record is set with
// textContent, never parsed as markup.
'use strict';

const kMaxRows = 200;
const kOutcomes = ['delivered', 'journaled', 'held', 'not_sent', 'redelivered', 'rejected', 'missed'];
// The PLC handshake's final codes; 16 is added when the camera is on and no photo was taken.
const kCodeNames = { 2: 'delivered', 3: 'no read', 4: 'refused', 5: 'not delivered' };

// "2 delivered", "19 no read, no photo" for a final code written to the PLC.
function codeText(code) {
  const name = kCodeNames[code & ~16];
  if (!name) return String(code);
  return (code & 16) ? `${code} ${name}, no photo` : `${code} ${name}`;
}

const $ = id => document.getElementById(id);

function pad(n) { return String(n).padStart(2, '0'); }
// "YYYYMMDD" and "YYYY-MM-DD" of a local date.
function compactDay(d) { return `${d.getFullYear()}${pad(d.getMonth() + 1)}${pad(d.getDate())}`; }
function dashedDay(d) { return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`; }

// A URL path below the service for an archive path such as "20251217/20251217-084714.jpg".
function archiveUrl(prefix, photo) {
  return prefix + String(photo).split('/').map(encodeURIComponent).join('/');
}

function cell(text, className) {
  const td = document.createElement('td');
  if (className) td.className = className;
  td.textContent = text;
  return td;
}

function latencyText(ms) {
  if (typeof ms !== 'number' || !isFinite(ms)) return '';
  return ms >= 10000 ? `${(ms / 1000).toFixed(1)} s` : `${Math.round(ms)} ms`;
}

// One table row for a record.
function recordRow(record) {
  const tr = document.createElement('tr');
  tr.appendChild(cell(record.time || '', 'time'));
  tr.appendChild(cell(record.barcode || '', 'barcode'));
  const wms = document.createElement('td');
  const badge = document.createElement('span');
  const outcome = kOutcomes.includes(record.wms) ? record.wms : 'unknown';
  badge.className = `wms ${outcome}`;
  badge.textContent = String(record.wms || '');
  wms.appendChild(badge);
  // With the handshake on: the code written to the PLC, or that its write failed.
  if (Number.isInteger(record.ackCode)) {
    const plc = document.createElement('span');
    plc.className = record.ackWritten === false ? 'plc unwritten' : 'plc';
    plc.textContent = `PLC ${codeText(record.ackCode)}${record.ackWritten === false ? ' (not written)' : ''}`;
    wms.appendChild(plc);
  }
  tr.appendChild(wms);
  tr.appendChild(cell(latencyText(record.latencyMs), 'latency'));
  const photo = document.createElement('td');
  photo.className = 'photo';
  if (typeof record.photo === 'string' && record.photo !== '') {
    const link = document.createElement('a');
    link.href = archiveUrl('/', record.photo);
    const img = document.createElement('img');
    img.className = 'thumb';
    img.alt = record.photo;
    // No broken-image icon: a thumbnail that cannot be had leaves the link's text.
    img.addEventListener('error', () => { link.textContent = 'photo'; });
    img.src = archiveUrl('/api/v1/thumb/', record.photo);
    link.appendChild(img);
    photo.appendChild(link);
  }
  tr.appendChild(photo);
  tr.appendChild(cell(record.detail || '', 'detail'));
  return tr;
}

// ---- the day's counts ----
const counts = { day: '', seen: new Set(), containers: 0, reported: 0, givenUp: 0, noPhoto: 0, missed: 0 };

function recordKey(r) { return `${r.trigger}|${r.station}|${r.barcode}|${r.wms}`; }

function resetCounts(day) {
  Object.assign(counts, { day, seen: new Set(), containers: 0, reported: 0, givenUp: 0, noPhoto: 0, missed: 0 });
}

// Counts a record once. A redelivery line is the same container reported later.
function countRecord(record) {
  const day = typeof record.time === 'string' ? record.time.slice(0, 10) : '';
  if (day && day > counts.day) resetCounts(day);
  if (day && day !== counts.day) return;
  const key = recordKey(record);
  if (counts.seen.has(key)) return;
  counts.seen.add(key);
  if (record.wms === 'redelivered') {
    counts.reported += 1;
    return;
  }
  if (record.wms === 'rejected') return;
  // Boxes the PLC counted that the station never saw: no container record of their own.
  if (record.wms === 'missed') {
    if (Number.isInteger(record.missed) && record.missed > 0) counts.missed += record.missed;
    return;
  }
  counts.containers += 1;
  if (record.wms === 'delivered') counts.reported += 1;
  else counts.givenUp += 1;
  if (!record.photo) counts.noPhoto += 1;
}

function showCounts() {
  $('day').textContent = counts.day;
  $('count-containers').textContent = counts.containers;
  $('count-reported').textContent = counts.reported;
  $('count-given-up').textContent = counts.givenUp;
  $('count-no-photo').textContent = counts.noPhoto;
  $('count-missed').textContent = counts.missed;
}

async function loadToday() {
  const now = new Date();
  resetCounts(dashedDay(now));
  showCounts();
  try {
    const answer = await fetch(`/api/v1/events?since=${compactDay(now)}&limit=1000`, { cache: 'no-store' });
    if (!answer.ok) return;
    const body = await answer.json();
    for (const record of Array.isArray(body.records) ? body.records : []) {
      if (record && typeof record === 'object') countRecord(record);
    }
    showCounts();
  } catch (e) {
    // The counts then start with what the stream brings.
  }
}

// ---- the live list ----
function addLive(record) {
  const rows = $('rows');
  const tr = recordRow(record);
  tr.classList.add('new');
  rows.insertBefore(tr, rows.firstChild);
  while (rows.children.length > kMaxRows) rows.removeChild(rows.lastChild);
  $('empty').hidden = true;
  countRecord(record);
  showCounts();
}

function setState(text, className) {
  const state = $('state');
  state.textContent = text;
  state.className = `state ${className}`;
}

function connect() {
  const source = new EventSource('/api/v1/events/stream');
  source.addEventListener('open', () => setState('live', 'live'));
  source.addEventListener('error', () => setState('reconnecting…', 'down'));
  source.addEventListener('record', event => {
    let record;
    try { record = JSON.parse(event.data); } catch (e) { return; }
    if (record && typeof record === 'object') addLive(record);
  });
  source.addEventListener('dropped', event => {
    let n = 0;
    try { n = JSON.parse(event.data).dropped; } catch (e) { /* shown without a number */ }
    const tr = document.createElement('tr');
    const td = cell(`${n} container(s) not shown: this page fell behind`, 'detail');
    td.colSpan = 6;
    tr.appendChild(td);
    $('rows').insertBefore(tr, $('rows').firstChild);
  });
}

// ---- search ----
async function search(barcode) {
  $('results').hidden = false;
  $('results-state').textContent = 'searching…';
  $('notes').replaceChildren();
  $('found').replaceChildren();
  try {
    const answer = await fetch(`/api/v1/events?barcode=${encodeURIComponent(barcode)}`, { cache: 'no-store' });
    const body = await answer.json().catch(() => ({}));
    if (!answer.ok) {
      $('results-state').textContent = `search failed: ${answer.status} ${body.error || answer.statusText}`;
      return;
    }
    const records = Array.isArray(body.records) ? body.records.filter(r => r && typeof r === 'object') : [];
    records.sort((a, b) => (b.trigger || 0) - (a.trigger || 0));
    for (const note of Array.isArray(body.notes) ? body.notes : []) {
      const li = document.createElement('li');
      li.textContent = String(note);
      $('notes').appendChild(li);
    }
    for (const record of records) $('found').appendChild(recordRow(record));
    $('results-state').textContent = records.length === 0 ? `no record of ${barcode}` :
      `${records.length} record(s) of ${barcode}`;
  } catch (e) {
    $('results-state').textContent = `search failed: ${e}`;
  }
}

document.addEventListener('DOMContentLoaded', () => {
  $('search').addEventListener('submit', event => {
    event.preventDefault();
    const barcode = $('barcode').value.trim();
    if (barcode) search(barcode);
  });
  $('clear').addEventListener('click', () => { $('results').hidden = true; });
  loadToday();
  connect();
});
