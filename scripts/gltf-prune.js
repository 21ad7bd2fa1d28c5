#!/usr/bin/env node
// Copies a .glb without the meshes of the nodes whose name matches a regular expression, nor
// of anything below them: to frame a model that a sky box or a sea surrounds.
//   node scripts/gltf-prune.js REGEX in.glb out.glb
'use strict';
const fs = require('fs');
const [pattern, input, output] = process.argv.slice(2);
if (!output) {
  console.error('usage: gltf-prune.js REGEX in.glb out.glb');
  process.exit(2);
}
const glb = fs.readFileSync(input);
const jsonLength = glb.readUInt32LE(12);
const doc = JSON.parse(glb.subarray(20, 20 + jsonLength).toString('utf8'));
const rest = glb.subarray(20 + jsonLength);
const re = new RegExp(pattern);
let pruned = 0;
const prune = (i) => {
  const n = doc.nodes[i];
  delete n.mesh;
  (n.children || []).forEach(prune);
};
doc.nodes.forEach((n, i) => {
  if (n.name && re.test(n.name)) {
    prune(i);
    pruned++;
  }
});
let json = Buffer.from(JSON.stringify(doc), 'utf8');
json = Buffer.concat([json, Buffer.alloc((4 - (json.length % 4)) % 4, 0x20)]);
const header = Buffer.alloc(20);
header.writeUInt32LE(0x46546c67, 0);
header.writeUInt32LE(2, 4);
header.writeUInt32LE(20 + json.length + rest.length, 8);
header.writeUInt32LE(json.length, 12);
header.writeUInt32LE(0x4e4f534a, 16);
fs.writeFileSync(output, Buffer.concat([header, json, rest]));
console.error(`gltf-prune: ${pruned} node(s) matching /${pattern}/ left out`);
