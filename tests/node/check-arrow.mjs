// Reads every <case>.arrow file of a directory with the apache-arrow package (an Arrow
// implementation independent of the kit) and compares what it sees with <case>.json, the
// description the kit's test wrote beside it:
//
//   {"rows": 3, "batches": 1, "metadata": [["name", "x"], ...],
//    "fields": [{"name": "a", "type": "int64", "nullable": false,
//                "metadata": [["tstype", "number"]], "nullCount": 0, "values": ["1", "2", "3"]}]}
//
// Values: numbers for 8- to 32-bit integers and floats ("NaN", "Infinity", "-Infinity", "-0" as
// strings), decimal strings for 64-bit integers and timestamps (exact), text for utf8, lower-case
// hex for binary, booleans, null for nulls. Metadata pairs are compared in order.
//
// Usage: node check-arrow.mjs DIR [--print]   (--print writes each description instead)
// Prints one line per file and "N passed, N failed"; exits 1 when a file fails or none is found.
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { RecordBatchReader, makeData, makeVector, Type, Precision, TimeUnit } from 'apache-arrow';

const kUnits = { [TimeUnit.SECOND]: 's', [TimeUnit.MILLISECOND]: 'ms', [TimeUnit.MICROSECOND]: 'us', [TimeUnit.NANOSECOND]: 'ns' };

function describeType(t) {
  switch (t.typeId) {
    case Type.Int: return `${t.isSigned ? 'int' : 'uint'}${t.bitWidth}`;
    case Type.Float: return { [Precision.HALF]: 'float16', [Precision.SINGLE]: 'float32', [Precision.DOUBLE]: 'float64' }[t.precision];
    case Type.Utf8: return 'utf8';
    case Type.Binary: return 'binary';
    case Type.Bool: return 'bool';
    case Type.Null: return 'null';
    case Type.Timestamp: return `timestamp[${kUnits[t.unit]}${t.timezone ? ', tz=' + t.timezone : ''}]`;
    default: return `unsupported:${t}`;
  }
}

function number(v) {
  if (Number.isNaN(v)) return 'NaN';
  if (v === Infinity) return 'Infinity';
  if (v === -Infinity) return '-Infinity';
  if (Object.is(v, -0)) return '-0';
  return v;
}

const hex = (bytes) => Buffer.from(bytes).toString('hex');

// The values of a column, read both through the vector accessors and, where those lose
// precision (timestamps), through the raw data of each chunk.
function describeValues(field, vector) {
  const out = [];
  let row = 0;
  for (const data of vector.data) {
    for (let i = 0; i < data.length; i++, row++) {
      if (!vector.isValid(row)) { out.push(null); continue; }
      const v = vector.get(row);
      switch (field.type.typeId) {
        case Type.Int: out.push(field.type.bitWidth === 64 ? String(v) : v); break;
        case Type.Float: out.push(number(v)); break;
        case Type.Timestamp: out.push(String(data.values[i])); break;
        case Type.Binary: out.push(hex(v)); break;
        default: out.push(v);
      }
    }
  }
  return out;
}

function describe(bytes) {
  const magic = Buffer.from('ARROW1');
  if (!bytes.subarray(0, 6).equals(magic) || !bytes.subarray(bytes.length - 6).equals(magic)) {
    throw new Error('missing ARROW1 magic');
  }
  const reader = RecordBatchReader.from(bytes);
  reader.open();
  if (!reader.isFile()) throw new Error('not read as an Arrow IPC file');
  const batches = reader.numRecordBatches;
  // Columns are taken by position from each batch: the table helpers of the package key columns
  // by name and would merge fields of the same name, which frames may have.
  const schema = reader.schema;
  const chunks = schema.fields.map(() => []);
  let rows = 0;
  let seen = 0;
  for (const batch of reader) {
    seen++;
    rows += batch.numRows;
    batch.data.children.forEach((data, i) => chunks[i].push(data));
  }
  // Without batches the package still yields one empty placeholder batch.
  if (seen !== batches && !(batches === 0 && rows === 0)) {
    throw new Error(`footer lists ${batches} batches, read ${seen}`);
  }
  return {
    rows,
    batches,
    metadata: [...schema.metadata],
    fields: schema.fields.map((f, i) => {
      const vector = chunks[i].length ? makeVector(chunks[i]) : makeVector(makeData({ type: f.type, length: 0 }));
      return {
        name: f.name,
        type: describeType(f.type),
        nullable: f.nullable,
        metadata: [...f.metadata],
        nullCount: vector.nullCount,
        values: describeValues(f, vector),
      };
    }),
  };
}

// The first place where two JSON values differ, for the failure message.
function firstDifference(a, b, path = '') {
  if (JSON.stringify(a) === JSON.stringify(b)) return null;
  if (a && b && typeof a === 'object' && typeof b === 'object') {
    const keys = new Set([...Object.keys(a), ...Object.keys(b)]);
    for (const k of keys) {
      const d = firstDifference(a[k], b[k], `${path}/${k}`);
      if (d) return d;
    }
  }
  return `${path || '/'}: got ${JSON.stringify(a)}, want ${JSON.stringify(b)}`;
}

const dir = process.argv[2];
const print = process.argv.includes('--print');
if (!dir) {
  console.error('usage: node check-arrow.mjs DIR [--print]');
  process.exit(2);
}
const files = readdirSync(dir).filter((f) => f.endsWith('.arrow')).sort();
let passed = 0;
let failed = 0;
for (const file of files) {
  const name = file.slice(0, -'.arrow'.length);
  try {
    const got = describe(readFileSync(join(dir, file)));
    if (print) {
      console.log(`${name}: ${JSON.stringify(got)}`);
      passed++;
      continue;
    }
    const want = JSON.parse(readFileSync(join(dir, `${name}.json`), 'utf8'));
    const diff = firstDifference(got, want);
    if (diff) throw new Error(diff);
    console.log(`ok   ${name}`);
    passed++;
  } catch (e) {
    console.log(`FAIL ${name}: ${e.message}`);
    failed++;
  }
}
if (files.length === 0) {
  console.log(`FAIL no .arrow files in ${dir}`);
  failed++;
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
