// Runs the three networks of a model bundle with ONNX Runtime (CPU, one thread) as whole
// sequences and prints the cost per frame: node ort_bench.mjs BUNDLE [FRAMES] [REPEATS].
import { readFileSync } from "node:fs";
import { gunzipSync } from "node:zlib";
import * as ort from "onnxruntime-node";

// Members of a ustar/PAX tar by last path component (PAX and other extension records skipped).
function untar(bytes) {
  const members = {};
  let pos = 0;
  while (pos + 512 <= bytes.length) {
    const header = bytes.subarray(pos, pos + 512);
    if (header.every((b) => b === 0)) break;
    const name = new TextDecoder().decode(header.subarray(0, 100)).replace(/\0.*$/s, "");
    const size = parseInt(new TextDecoder().decode(header.subarray(124, 136)).replace(/\0.*$/s, "").trim(), 8);
    const type = String.fromCharCode(header[156]);
    pos += 512;
    if (type === "0" || type === "\0") members[name.split(/[/\\]/).pop()] = bytes.subarray(pos, pos + size);
    pos += Math.ceil(size / 512) * 512;
  }
  return members;
}

function randomTensor(dims, seed) {
  let s = seed >>> 0;
  const data = new Float32Array(dims.reduce((a, b) => a * b, 1));
  for (let i = 0; i < data.length; i++) {
    s = (s * 1664525 + 1013904223) >>> 0;
    data[i] = (s / 4294967296 - 0.5) * 2;
  }
  return new ort.Tensor("float32", data, dims);
}

const [bundlePath, framesArg, repeatsArg] = process.argv.slice(2);
const frames = Number(framesArg ?? 500);
const repeats = Number(repeatsArg ?? 5);
const members = untar(gunzipSync(readFileSync(bundlePath)));
const options = { intraOpNumThreads: 1, interOpNumThreads: 1, executionMode: "sequential", graphOptimizationLevel: "all" };
const enc = await ort.InferenceSession.create(members["enc.onnx"], options);
const erb = await ort.InferenceSession.create(members["erb_dec.onnx"], options);
const df = await ort.InferenceSession.create(members["df_dec.onnx"], options);

const feeds = { feat_erb: randomTensor([1, 1, frames, 32], 1), feat_spec: randomTensor([1, 2, frames, 96], 2) };
// Wall time per stage, and the process's CPU time for all three (the machine may be shared).
const best = { enc: Infinity, erb: Infinity, df: Infinity, all: Infinity, cpu: Infinity };
for (let r = 0; r < repeats + 1; r++) {
  const c0 = process.cpuUsage();
  const t0 = process.hrtime.bigint();
  const e = await enc.run(feeds);
  const t1 = process.hrtime.bigint();
  await erb.run({ emb: e.emb, e3: e.e3, e2: e.e2, e1: e.e1, e0: e.e0 });
  const t2 = process.hrtime.bigint();
  await df.run({ emb: e.emb, c0: e.c0 }, ["coefs"]);
  const t3 = process.hrtime.bigint();
  const c = process.cpuUsage(c0);
  if (r === 0) continue;  // warm-up
  const us = (a, b) => Number(b - a) / 1000 / frames;
  best.enc = Math.min(best.enc, us(t0, t1));
  best.erb = Math.min(best.erb, us(t1, t2));
  best.df = Math.min(best.df, us(t2, t3));
  best.all = Math.min(best.all, us(t0, t3));
  best.cpu = Math.min(best.cpu, (c.user + c.system) / frames);
}
console.log(`onnxruntime-node ${ort.env.versions.common}, 1 thread, ${frames}-frame sequences, best of ${repeats}, per frame:`);
console.log(`  encoder ${best.enc.toFixed(1)} us, ERB decoder ${best.erb.toFixed(1)} us, DF decoder ${best.df.toFixed(1)} us, ` +
            `all three ${best.all.toFixed(1)} us (cpu ${best.cpu.toFixed(1)} us)`);
console.log(`ORT_PER_FRAME_US=${best.all.toFixed(1)} ORT_CPU_PER_FRAME_US=${best.cpu.toFixed(1)}`);
