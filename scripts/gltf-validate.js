#!/usr/bin/env node
// Validates glTF documents (.glb, or .gltf with its buffer and images beside it) with the
// Khronos glTF validator and fails on any error or warning.
//   node scripts/gltf-validate.js [--modules DIR] FILE...
// The validator is the npm package gltf-validator, looked up in DIR (default
// build/gltf-validator/node_modules, where scripts/gltf-validator-install.sh puts it).
'use strict';
const fs = require('fs');
const path = require('path');

const args = process.argv.slice(2);
let modules = path.join(__dirname, '..', 'build', 'gltf-validator', 'node_modules');
if (args[0] === '--modules') {
  modules = args[1];
  args.splice(0, 2);
}
let validator;
try {
  validator = require(path.join(modules, 'gltf-validator'));
} catch (e) {
  console.error(`gltf-validate: no gltf-validator in ${modules}`);
  process.exit(77);
}

async function check(file) {
  const bytes = new Uint8Array(fs.readFileSync(file));
  const report = await validator.validateBytes(bytes, {
    uri: path.basename(file),
    maxIssues: 0,
    externalResourceFunction: (uri) => new Promise((resolve, reject) => {
      fs.readFile(path.resolve(path.dirname(file), decodeURIComponent(uri)), (err, data) => {
        if (err) reject(err.toString());
        else resolve(new Uint8Array(data));
      });
    }),
  });
  const i = report.issues;
  const info = report.info || {};
  console.log(`${file}: ${i.numErrors} errors, ${i.numWarnings} warnings, ${i.numInfos} infos, ${i.numHints} hints;` +
              ` ${info.drawCallCount || 0} draw calls, ${info.totalTriangleCount || 0} triangles,` +
              ` ${info.totalVertexCount || 0} vertices`);
  for (const m of i.messages)
    if (m.severity <= 1) console.log(`  ${m.severity === 0 ? 'error' : 'warning'} ${m.code} ${m.pointer || ''}: ${m.message}`);
  return i.numErrors === 0 && i.numWarnings === 0;
}

(async () => {
  let ok = true;
  for (const f of args) {
    try {
      if (!(await check(f))) ok = false;
    } catch (e) {
      console.log(`${f}: cannot be validated: ${e}`);
      ok = false;
    }
  }
  process.exit(ok ? 0 : 1);
})();
