#!/usr/bin/env node
// Builds the library scripts that every script runtime runs: installs the pinned npm packages
// into a folder of the build tree and bundles each library into one self-contained IIFE that
// defines exactly one global. Also copies the licence texts of everything that ends up bundled.
//
//   node build_bundles.js --source <jsruntime dir> --work <npm dir> --out <bundles dir>
//                         --licenses <licence dir> --embed <generated .cc> [--npm <npm>]
//
// The generated .cc holds the bundle texts, so that the driver binary carries its libraries.
//
// npm runs only when package.json or package-lock.json changed since the last install.
'use strict';

const childProcess = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');

// Run order matters: iconv-lite's buffers must be instances of the global Buffer class, so its
// `buffer` import resolves to the global defined by buffer.js, which must have run before.
const kLibraries = [
  {file: 'bcd.js', pkg: 'bcd', global: 'bcd'},
  // esbuild never lets a bundled symbol be called `Buffer` (the class would become `Buffer2`, and
  // `Buffer.name` with it); keeping names restores it.
  {file: 'buffer.js', pkg: 'buffer', global: 'Buffer', keepNames: true},
  {file: 'lodash.js', pkg: 'lodash', global: 'lodash'},
  {file: 'crypto-js.js', pkg: 'crypto-js', global: 'cryptoJs'},
  {file: 'moment.js', pkg: 'moment', global: 'moment'},
  {
    file: 'xml-js.js',
    pkg: 'xml-js',
    global: 'xmlJs',
    // sax only needs these for its stream interface, which xml-js never uses.
    alias: {stream: './shims/empty.js', string_decoder: './shims/empty.js'},
  },
  {file: 'formulajs.js', pkg: '@formulajs/formulajs', global: 'formulajsformulajs'},
  {
    file: 'iconv-lite.js',
    pkg: 'iconv-lite',
    global: 'iconvLite',
    alias: {
      buffer: './shims/global_buffer.js',
      string_decoder: './node_modules/string_decoder',
      stream: './shims/empty.js',
    },
  },
];

// Every package whose code ends up in a bundle, for the licence folder.
const kBundledPackages = [
  'bcd', 'buffer', 'lodash', 'crypto-js', 'moment', 'xml-js', '@formulajs/formulajs', 'iconv-lite',
  'base64-js', 'ieee754', 'sax', 'bessel', 'jstat', 'safer-buffer', 'string_decoder',
  'safe-buffer',
];

const kShims = {
  'empty.js': 'module.exports = {};\n',
  // The buffer module as the runtime sees it while the libraries run: the module object that
  // buffer.js put in the global `Buffer`, or the class itself once the runtime swapped it in.
  'global_buffer.js': [
    'var b = globalThis.Buffer;',
    'if (!b) throw new Error("buffer.js must run before iconv-lite.js");',
    'module.exports = typeof b === "function" ? { Buffer: b } : b;',
    '',
  ].join('\n'),
};

function ParseArgs(argv) {
  const args = {};
  for (let i = 0; i < argv.length; i += 2) {
    if (!argv[i].startsWith('--') || i + 1 >= argv.length) Fail(`bad argument ${argv[i]}`);
    args[argv[i].slice(2)] = path.resolve(argv[i + 1]);
  }
  for (const key of ['source', 'work', 'out', 'licenses', 'embed']) {
    if (!args[key]) Fail(`missing --${key}`);
  }
  return args;
}

function Fail(text) {
  console.error(`build_bundles: ${text}`);
  process.exit(1);
}

// Unchanged outputs keep their time stamps, so nothing downstream rebuilds.
function WriteIfChanged(file, text) {
  if (fs.existsSync(file) && fs.readFileSync(file, 'utf8') === text) return;
  fs.writeFileSync(file, text);
}

function InstallPackages(source, work, npm) {
  fs.mkdirSync(work, {recursive: true});
  const hash = crypto.createHash('sha256');
  const inputs = ['package.json', 'package-lock.json'].filter(
      (f) => fs.existsSync(path.join(source, f)));
  for (const f of inputs) {
    hash.update(f);
    hash.update(fs.readFileSync(path.join(source, f)));
  }
  const digest = hash.digest('hex');
  const stamp = path.join(work, 'install.stamp');
  if (fs.existsSync(stamp) && fs.readFileSync(stamp, 'utf8') === digest &&
      fs.existsSync(path.join(work, 'node_modules', '.package-lock.json'))) {
    return;
  }
  for (const f of ['package.json', 'package-lock.json']) {
    fs.rmSync(path.join(work, f), {force: true});
  }
  for (const f of inputs) fs.copyFileSync(path.join(source, f), path.join(work, f));
  const verb = inputs.includes('package-lock.json') ? 'ci' : 'install';
  const result = childProcess.spawnSync(
      npm, [verb, '--ignore-scripts', '--no-audit', '--no-fund', '--loglevel=error'],
      {cwd: work, stdio: 'inherit'});
  if (result.error) Fail(`npm ${verb}: ${result.error.message}`);
  if (result.status !== 0) Fail(`npm ${verb} failed with status ${result.status}`);
  fs.writeFileSync(stamp, digest);
}

function Bundle(work, out) {
  const esbuild = require(path.join(work, 'node_modules', 'esbuild'));
  const shims = path.join(work, 'shims');
  const entries = path.join(work, 'entries');
  fs.mkdirSync(shims, {recursive: true});
  fs.mkdirSync(entries, {recursive: true});
  fs.mkdirSync(out, {recursive: true});
  for (const [name, text] of Object.entries(kShims)) WriteIfChanged(path.join(shims, name), text);

  // esbuild renames inner symbols that have the global's name, so bundle under a neutral name and
  // give the declaration its real name afterwards; nothing inside the IIFE refers to it.
  const kNeutralName = 'tcdLibraryExports';
  for (const lib of kLibraries) {
    // A CommonJS entry keeps the output free of "use strict"; the IIFE returns module.exports.
    const entry = path.join(entries, lib.file);
    WriteIfChanged(entry, `module.exports = require('${lib.pkg}');\n`);
    const result = esbuild.buildSync({
      absWorkingDir: work,
      entryPoints: [entry],
      bundle: true,
      format: 'iife',
      platform: 'browser',
      target: 'es2015',
      globalName: kNeutralName,
      alias: lib.alias || {},
      keepNames: Boolean(lib.keepNames),
      // Every runtime's isolate holds the library sources (functions compile lazily from them):
      // without white space and with shorter syntax they take far less memory. Identifiers keep
      // their names, so stack traces and name checks inside the libraries read as before.
      minifyWhitespace: true,
      minifySyntax: true,
      charset: 'ascii',
      legalComments: 'eof',
      logLevel: 'warning',
      write: false,
    });
    const text = Buffer.from(result.outputFiles[0].contents).toString('utf8');
    const prefix = new RegExp(`^var ${kNeutralName} ?= ?`).exec(text);
    if (!prefix || text.indexOf(kNeutralName, prefix[0].length) >= 0) {
      Fail(`${lib.file}: unexpected bundle shape ${JSON.stringify(text.slice(0, 40))}`);
    }
    WriteIfChanged(path.join(out, lib.file), `var ${lib.global} = ${text.slice(prefix[0].length)}`);
  }
}

// The text as C++ string literals: raw literals for printable text, cut into pieces well below
// any compiler's literal limit, and octal escapes for the few other bytes (control characters in
// iconv-lite's code tables, UTF-8 in comments), so the generated file is plain ASCII.
function CppLiterals(bytes, delimiter) {
  const kPiece = 60000;
  const out = [];
  let raw = '';
  let escaped = '';
  const FlushRaw = () => {
    for (let at = 0; at < raw.length; at += kPiece) {
      out.push(`    R"${delimiter}(${raw.slice(at, at + kPiece)})${delimiter}"`);
    }
    raw = '';
  };
  const FlushEscaped = () => {
    if (escaped) out.push(`    "${escaped}"`);
    escaped = '';
  };
  for (const b of bytes) {
    if (b === 0x09 || b === 0x0a || (b >= 0x20 && b <= 0x7e)) {
      FlushEscaped();
      raw += String.fromCharCode(b);
    } else {
      FlushRaw();
      escaped += '\\' + b.toString(8).padStart(3, '0');
    }
  }
  FlushRaw();
  FlushEscaped();
  return out;
}

function EmbedSource(out) {
  const kDelimiter = 'tcdjs';
  const lines = [
    '// Generated by jsruntime/build_bundles.js from the library bundles. Do not edit.',
    '#include "jsruntime/library_bundles.h"',
    '',
    'namespace tcd::jsruntime {',
    'namespace {',
    '',
  ];
  const entries = [];
  kLibraries.forEach((lib, index) => {
    const bytes = fs.readFileSync(path.join(out, lib.file));
    if (bytes.includes(`)${kDelimiter}"`)) Fail(`${lib.file}: contains the literal delimiter`);
    lines.push(`constexpr char kSource${index}[] =`, ...CppLiterals(bytes, kDelimiter), ';', '');
    entries.push(`    {"packages/${lib.file}", "${lib.global}", ` +
                 `std::string_view(kSource${index}, sizeof(kSource${index}) - 1)},`);
  });
  lines.push(`constexpr LibraryBundle kBundles[] = {`, ...entries, '};', '');
  lines.push('}  // namespace', '');
  lines.push('std::span<const LibraryBundle> LibraryBundles() { return kBundles; }', '');
  lines.push('}  // namespace tcd::jsruntime', '');
  return lines.join('\n');
}

function CopyLicenses(work, licenses) {
  fs.mkdirSync(licenses, {recursive: true});
  for (const pkg of kBundledPackages) {
    const dir = path.join(work, 'node_modules', pkg);
    const meta = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8'));
    const base = pkg.replace('@', '').replace('/', '-');
    const target = path.join(licenses, `${base}-${meta.version}.txt`);
    const found = fs.readdirSync(dir).find((f) => /^licen[cs]e(\.(md|txt))?$/i.test(f));
    if (found) {
      fs.copyFileSync(path.join(dir, found), target);
      continue;
    }
    // bcd publishes no licence file; its package.json declares MIT.
    if (meta.license !== 'MIT') Fail(`${pkg} ships no licence file`);
    const author = typeof meta.author === 'string' ? meta.author : (meta.author || {}).name;
    fs.writeFileSync(target, MitText(pkg, meta.version, author || 'the package author'));
  }
}

function MitText(pkg, version, author) {
  return `${pkg} ${version} ships no licence file; its package.json declares the MIT licence.
The standard MIT licence text follows.

Copyright (c) ${author}

Permission is hereby granted, free of charge, to any person obtaining a copy of this software and
associated documentation files (the "Software"), to deal in the Software without restriction,
including without limitation the rights to use, copy, modify, merge, publish, distribute,
sublicense, and/or sell copies of the Software, and to permit persons to whom the Software is
furnished to do so, subject to the following conditions:

The above copyright notice and this permission notice shall be included in all copies or
substantial portions of the Software.

THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED, INCLUDING BUT
NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE AND
NONINFRINGEMENT. IN NO EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES
OR OTHER LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM, OUT OF OR IN
CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE SOFTWARE.
`;
}

function Main() {
  const args = ParseArgs(process.argv.slice(2));
  InstallPackages(args.source, args.work, args.npm || 'npm');
  Bundle(args.work, args.out);
  CopyLicenses(args.work, args.licenses);
  fs.mkdirSync(path.dirname(args.embed), {recursive: true});
  WriteIfChanged(args.embed, EmbedSource(args.out));
}

Main();
