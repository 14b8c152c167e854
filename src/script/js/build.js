// Packs each library into a standalone script that assigns its exports to one
// global when run at the top level of a runtime (no `module`, no `define`).
// Usage: node build.js <output folder>
// Runs offline from node_modules; the CMake build calls it.
'use strict';

const path = require('path');
const fs = require('fs');
const esbuild = require('esbuild');

// Node core modules the interpreter lacks. The libraries guard these requires
// with try/catch and fall back, so failing at once keeps them off the file
// system at every runtime start.
const coreStubs = { stream: './shims/unavailable.js', crypto: './shims/unavailable.js' };
// Libraries that need `buffer` share the class of the buffer bundle, which is
// loaded before them.
const globalBuffer = { buffer: './shims/global-buffer.js' };

// Order, file and global name are those the runtime loads them by.
const bundles = [
  // bcd keeps its own older buffer release (no 64-bit methods).
  { file: 'bcd.js', global: 'bcd', entry: './bcd.js', alias: { buffer: 'buffer-v5' } },
  { file: 'buffer.js', global: 'Buffer', entry: 'buffer' },
  { file: 'lodash.js', global: 'lodash', entry: 'lodash' },
  { file: 'crypto-js.js', global: 'cryptoJs', entry: 'crypto-js' },
  // Scripts switch locales (moment.locale('zh-cn')): take the build with all of them.
  { file: 'moment.js', global: 'moment', entry: 'moment/min/moment-with-locales' },
  { file: 'xml-js.js', global: 'xmlJs', entry: 'xml-js', alias: globalBuffer },
  { file: 'formulajs.js', global: 'formulajsformulajs', entry: '@formulajs/formulajs' },
  { file: 'iconv-lite.js', global: 'iconvLite', entry: 'iconv-lite', alias: globalBuffer },
];

function resolveAliases(alias) {
  const out = {};
  for (const [k, v] of Object.entries(alias)) {
    out[k] = v.startsWith('./') ? path.join(__dirname, v) : v;
  }
  return out;
}

function main() {
  const out = process.argv[2];
  if (!out) {
    console.error('usage: node build.js <output folder>');
    process.exit(2);
  }
  fs.mkdirSync(out, { recursive: true });
  for (const b of bundles) {
    esbuild.buildSync({
      stdin: {
        contents: `module.exports = require(${JSON.stringify(b.entry)});`,
        resolveDir: __dirname,
        sourcefile: `entry:${b.file}`,
      },
      bundle: true,
      format: 'iife',
      globalName: b.global,
      platform: 'browser',
      target: 'es2020',
      alias: resolveAliases(Object.assign({}, coreStubs, b.alias || {})),
      outfile: path.join(out, b.file),
      logLevel: 'warning',
      legalComments: 'none',
    });
  }
}

main();
