// Reads a --trace file (the JSON array form, closed here) with Chrome
// DevTools' trace engine. That engine pairs Begin and End events on one
// stack for the whole trace, as Chrome's own traces (complete events) never
// need otherwise; so each thread's slices are parsed on their own, and the
// flows, which join threads of both copies, over the whole file. Fails when
// the engine reports a slice that does not pair or the file is no JSON.
import fs from 'node:fs';
import path from 'node:path';
import {pathToFileURL} from 'node:url';

const [engineDir, file] = process.argv.slice(2);
const Trace = await import(pathToFileURL(
    path.join(engineDir, 'node_modules/@paulirish/trace_engine/models/trace/trace.js')).href);
// The engine expects a browser's DOMRect.
globalThis.DOMRect ??= class { constructor(x = 0, y = 0, w = 0, h = 0) { Object.assign(this, {x, y, width: w, height: h}); } };

let text = fs.readFileSync(file, 'utf8').trimEnd();
if (text.endsWith(',')) text = text.slice(0, -1);
const events = JSON.parse(text + '\n]');

let problems = 0;
const report = console.error;
console.error = (...args) => { problems++; report(...args); };
async function parse(evs) {
  const model = Trace.TraceModel.Model.createWithAllHandlers();
  await model.parse(evs);
  return model.parsedTrace().data;
}

const metadata = events.filter(e => e.ph === 'M');
const threads = new Map();
for (const e of events) {
  if (e.ph === 'M') continue;
  const key = `${e.pid}/${e.tid}`;
  if (!threads.has(key)) threads.set(key, []);
  threads.get(key).push(e);
}
const names = new Map(metadata.filter(e => e.name === 'process_name').map(e => [e.pid, e.args.name]));
for (const [key, evs] of threads) {
  const [pid, tid] = key.split('/').map(Number);
  const data = await parse([...metadata, ...evs]);
  const thread = data.Renderer.processes.get(pid)?.threads.get(tid);
  const slices = thread ? thread.entries.filter(e => e.ph === 'X').length : 0;
  console.log(`${names.get(pid) ?? pid}, thread ${tid} (${thread?.name ?? '?'}): ${slices} slices`);
}
const threadProblems = problems;
console.error = () => {};
const all = await parse(events);
const flows = all.Flows.flows;
const across = flows.filter(f => f.length === 2 && f[0].pid !== f[1].pid).length;
console.log(`${events.length} events, ${flows.length} flows (${across} between processes)`);
console.log(threadProblems === 0 ? 'ok: every slice pairs on its thread' : `${threadProblems} problems`);
process.exit(threadProblems === 0 ? 0 : 1);
