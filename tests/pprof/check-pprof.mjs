// Reads every *.pb.gz profile of a directory with the npm package pprof-format (an independent
// profile.proto decoder) and checks its structure: the string table starts with "", every index
// is inside it, sample types and period type are the expected ones, every sample has one value
// per sample type, and every location, mapping and function id that is referred to exists.
//   node check-pprof.mjs DIR
import { readFileSync, readdirSync } from 'node:fs';
import { gunzipSync } from 'node:zlib';
import { join } from 'node:path';
import { Profile } from 'pprof-format';

const heap = { period: 'space/bytes', types: ['alloc_objects/count', 'alloc_space/bytes', 'inuse_objects/count', 'inuse_space/bytes'] };
const contention = { period: 'contentions/count', types: ['contentions/count', 'delay/nanoseconds'] };
const expected = {
  heap, allocs: heap, delta_heap: heap, fake_delta_heap: heap,
  block: contention, mutex: contention, delta_block: contention, delta_mutex: contention, fake_delta_mutex: contention,
  tasks: { period: 'tasks/count', types: ['tasks/count'] },
  threads: { period: 'threadcreate/count', types: ['threadcreate/count'] },
  profile: { period: 'cpu/nanoseconds', types: ['samples/count', 'cpu/nanoseconds'] },
};

const dir = process.argv[2];
let failures = 0;
const fail = (file, msg) => { console.error(`${file}: ${msg}`); failures++; };

for (const file of readdirSync(dir).filter((f) => f.endsWith('.pb.gz')).sort()) {
  const name = file.slice(0, -'.pb.gz'.length);
  const want = expected[name];
  if (!want) { fail(file, 'no expectation for this profile'); continue; }
  const p = Profile.decode(gunzipSync(readFileSync(join(dir, file))));
  const strings = p.stringTable.strings;
  const str = (i) => {
    const n = Number(i);
    if (!(n >= 0 && n < strings.length)) { fail(file, `string index ${n} outside the table of ${strings.length}`); return ''; }
    return strings[n];
  };
  if (strings[0] !== '') fail(file, 'string table does not start with ""');
  const vt = (t) => `${str(t.type)}/${str(t.unit)}`;
  const types = p.sampleType.map(vt);
  if (JSON.stringify(types) !== JSON.stringify(want.types)) fail(file, `sample types ${types} != ${want.types}`);
  if (!p.periodType || vt(p.periodType) !== want.period) fail(file, `period type ${p.periodType && vt(p.periodType)}`);
  if (Number(p.timeNanos) <= 0) fail(file, 'no time_nanos');
  const locs = new Map(p.location.map((l) => [Number(l.id), l]));
  const maps = new Set(p.mapping.map((m) => Number(m.id)));
  const fns = new Map(p.function.map((f) => [Number(f.id), f]));
  if (p.mapping.length === 0) fail(file, 'no mapping');
  p.mapping.forEach((m, i) => { if (Number(m.id) !== i + 1) fail(file, `mapping ${i} has id ${m.id}`); str(m.filename); str(m.buildId); });
  p.location.forEach((l, i) => {
    if (Number(l.id) !== i + 1) fail(file, `location ${i} has id ${l.id}`);
    if (Number(l.mappingId) !== 0 && !maps.has(Number(l.mappingId))) fail(file, `location ${l.id}: mapping ${l.mappingId} missing`);
    for (const line of l.line) if (!fns.has(Number(line.functionId))) fail(file, `location ${l.id}: function ${line.functionId} missing`);
  });
  for (const f of p.function) { str(f.name); str(f.systemName); str(f.filename); }
  for (const s of p.sample) {
    if (s.value.length !== types.length) fail(file, `sample with ${s.value.length} values`);
    for (const id of s.locationId) if (!locs.has(Number(id))) fail(file, `sample refers to missing location ${id}`);
    for (const l of s.label) { str(l.key); str(l.str); }
  }
  console.log(`${file}: ${p.sample.length} samples, ${p.location.length} locations, ${p.function.length} functions, ${p.mapping.length} mappings`);
}
if (failures > 0) { console.error(`${failures} problem(s)`); process.exit(1); }
