// Reads a --trace file whole, as the browser's Performance panel does, and
// fails on what would make a viewer drop or misdraw part of it:
// - the file with "]" appended is not JSON (strictly: no comma is taken away);
// - Chrome DevTools' trace engine (node_modules/@paulirish/trace_engine in
//   ENGINE_DIR, when there) reports a problem, such as "Begin/End events
//   mismatch" (it pairs B and E records on one stack for the whole file);
// - the engine's rules, applied here whether the engine is there or not:
//   B/E records that do not pair on that one stack; a complete slice that
//   begins inside another on its track and ends after it (the engine leaves
//   it out of the track); a flow record bound to no slice or point event
//   (same ts, pid, tid and category); two processes with one name or one
//   sort index.
// Prints what each process and track holds, the holds of the turn mutex,
// and the flows.
// Usage: node trace-check.mjs ENGINE_DIR FILE
import fs from 'node:fs';
import path from 'node:path';
import {pathToFileURL} from 'node:url';

const [engineDir, file] = process.argv.slice(2);
let problems = 0;
const fail = (...what) => { problems++; console.log('PROBLEM:', ...what); };

const text = fs.readFileSync(file, 'utf8');
let events;
try {
  events = JSON.parse(text + '\n]');
} catch (e) {
  console.log(`PROBLEM: the file with "]" appended is not JSON: ${e.message}`);
  process.exit(1);
}
if (!Array.isArray(events)) { console.log('PROBLEM: not an array'); process.exit(1); }

// ---- the engine's rules, by hand
const sorted = events.map((e, i) => [e, i]).filter(([e]) => e.ph !== 'M')
    .sort((a, b) => a[0].ts - b[0].ts || a[1] - b[1]).map(([e]) => e);
const stack = [];
let mismatches = 0;
for (const e of sorted) {
  if (e.ph === 'B') stack.push(e);
  if (e.ph === 'E') {
    const begin = stack.pop();
    if (begin && (begin.name !== e.name || begin.cat !== e.cat)) mismatches++;
  }
}
if (mismatches) fail(`${mismatches} Begin/End mismatches on the whole file's one stack`);
if (stack.length) fail(`${stack.length} Begin records never ended`);

const tracks = new Map();
for (const e of sorted) {
  if (e.ph !== 'X' && e.ph !== 'i' && e.ph !== 'I') continue;
  const key = `${e.pid}/${e.tid}`;
  if (!tracks.has(key)) tracks.set(key, []);
  tracks.get(key).push(e);
}
let dropped = 0;
for (const [key, evs] of tracks) {
  const slices = evs.filter(e => e.ph === 'X').sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const open = [];
  for (const s of slices) {
    while (open.length && s.ts >= open.at(-1).ts + open.at(-1).dur) open.pop();
    if (open.length && s.ts + s.dur > open.at(-1).ts + open.at(-1).dur) {
      dropped++;
      fail(`track ${key}: "${s.name}" at ${s.ts} begins inside "${open.at(-1).name}" and ends after it`);
      continue;
    }
    open.push(s);
  }
}

const bindings = new Set(sorted.filter(e => !'sftM'.includes(e.ph)).map(e => `${e.ts}|${e.pid}|${e.tid}|${e.cat}`));
// A process killed inside a slice leaves the slice's flow record and never
// the slice: that one, the last on its track, is said, not counted as a fault.
const lastOfTrack = new Map();
for (const e of sorted) {
  const key = `${e.pid}/${e.tid}`;
  if (e.ph === 'X' || e.ph === 'I') lastOfTrack.set(key, Math.max(lastOfTrack.get(key) ?? 0, e.ts));
}
const flowEnds = new Map();
for (const e of sorted.filter(e => 'sf'.includes(e.ph))) {
  if (!bindings.has(`${e.ts}|${e.pid}|${e.tid}|${e.cat}`)) {
    const what = `flow ${e.ph} ${e.id} (${e.cat}) at ${e.ts} on ${e.pid}/${e.tid} is bound to nothing`;
    if (e.ts >= (lastOfTrack.get(`${e.pid}/${e.tid}`) ?? 0)) console.log(`note: ${what}, its track's last record (killed in its slice)`);
    else fail(what);
  }
  if (!flowEnds.has(e.id)) flowEnds.set(e.id, {});
  flowEnds.get(e.id)[e.ph] = e;
}

const meta = events.filter(e => e.ph === 'M');
const names = new Map(meta.filter(e => e.name === 'process_name').map(e => [e.pid, e.args.name]));
const sortIndex = new Map(meta.filter(e => e.name === 'process_sort_index').map(e => [e.pid, e.args.sort_index]));
const distinct = (map, what) => {
  const seen = new Map();
  for (const [pid, v] of map) {
    if (seen.has(v)) fail(`processes ${seen.get(v)} and ${pid} have one ${what}: ${JSON.stringify(v)}`);
    seen.set(v, pid);
  }
};
distinct(names, 'name');
distinct(sortIndex, 'sort index');
for (const pid of new Set(sorted.map(e => e.pid))) {
  if (!names.has(pid)) fail(`process ${pid} has no name`);
}

// ---- the engine itself
let engine = null;
const enginePath = path.join(engineDir, 'node_modules/@paulirish/trace_engine/models/trace/trace.js');
if (fs.existsSync(enginePath)) {
  // The engine expects a browser's DOMRect.
  globalThis.DOMRect ??= class { constructor(x = 0, y = 0, w = 0, h = 0) { Object.assign(this, {x, y, width: w, height: h}); } };
  const Trace = await import(pathToFileURL(enginePath).href);
  const report = console.error;
  const said = [];
  console.error = console.warn = (...args) => said.push(args.join(' '));
  const model = Trace.TraceModel.Model.createWithAllHandlers();
  await model.parse(structuredClone(events));
  console.error = report;
  engine = model.parsedTrace().data;
  for (const line of said) fail(`the engine: ${line}`);
} else {
  console.log(`(no DevTools trace engine in ${engineDir}: its rules were applied by hand only)`);
}

// ---- what the file shows
const order = [...names.keys()].sort((a, b) => (sortIndex.get(a) ?? 0) - (sortIndex.get(b) ?? 0));
for (const pid of order) {
  console.log(`${names.get(pid)} [sort ${sortIndex.get(pid)}]`);
  const threadNames = new Map(meta.filter(e => e.pid === pid && e.name === 'thread_name').map(e => [e.tid, e.args.name]));
  for (const [key, evs] of tracks) {
    const [p, tid] = key.split('/').map(Number);
    if (p !== pid) continue;
    const fromEngine = engine?.Renderer.processes.get(pid)?.threads.get(tid);
    const shown = fromEngine ? `, the engine shows ${fromEngine.entries.length}` : '';
    console.log(`  ${threadNames.get(tid) ?? '?'} (track ${tid}): ${evs.filter(e => e.ph === 'X').length} slices, ` +
                `${evs.filter(e => e.ph !== 'X').length} point events${shown}`);
  }
}
const holdsFrom = engine
    ? [...engine.Renderer.processes.values()].flatMap(p => [...p.threads.values()]).flatMap(t => t.entries)
        .filter(e => e.name === 'hold TrobekMutex').map(e => e.dur)
    : sorted.filter(e => e.ph === 'X' && e.name === 'hold TrobekMutex').map(e => e.dur);
const full = sorted.filter(e => e.ph === 'X' && e.name === 'hold TrobekMutex' && e.args.last - e.args.first + 1 === 401);
console.log(`holds of TrobekMutex ${engine ? 'as the engine shows them' : ''}: ` +
            holdsFrom.map(d => (d / 1e6).toFixed(3) + ' s').join(', '));
console.log(`full holds (401 values): ${full.map(e => (e.dur / 1e6).toFixed(4) + ' s').join(', ')}`);
// A hold that counted all 401 values lasts 401 ticks of 10 ms: a viewer
// that shows it shorter has lost its end (an earlier file's holds all
// showed 0 s).
if (engine) {
  const shownFull = [...engine.Renderer.processes.values()].flatMap(p => [...p.threads.values()])
      .flatMap(t => t.entries).filter(e => e.name === 'hold TrobekMutex' && e.args?.last - e.args?.first + 1 === 401);
  for (const e of shownFull) {
    if (e.dur < 4.0e6) fail(`the engine shows a full hold at ${e.ts} as ${(e.dur / 1e6).toFixed(3)} s`);
  }
  if (full.length && shownFull.length !== full.length) fail(`the engine shows ${shownFull.length} of ${full.length} full holds`);
}
const complete = [...flowEnds.values()].filter(f => f.s && f.f);
const across = complete.filter(f => f.s.pid !== f.f.pid).length;
const handOvers = complete.filter(f => f.s.cat === 'mutex').length;
console.log(`${events.length} records; ${complete.length} flows (${across} between processes, ${handOvers} hand-overs ` +
            `of the mutex)${engine ? `; the engine joins ${engine.Flows.flows.length}` : ''}`);
console.log(problems === 0 ? 'ok: the whole file reads as a viewer reads it' : `${problems} problems`);
process.exit(problems === 0 ? 0 : 1);
