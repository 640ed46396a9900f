// Writes the ".cmd" launchers that npm's and pnpm's shim writers make for the
// Codex and Doubao CLIs, with the writers themselves, for the Windows build's
// tests of the host's launching:
//
//   node tests/launchers/write-launchers.mjs WRITERS_DIR OUT_DIR
//   node tests/launchers/write-launchers.mjs --specs   (what to npm install)
//
// WRITERS_DIR is where scripts/setup-windows installed the writers (its
// node_modules holds each version under the name WRITERS lists). OUT_DIR gets
// one folder per writer holding codex.cmd and doubao.cmd, whose targets are
// the CLIs' scripts below node_modules, relative to the launcher as on a
// user's machine (%APPDATA%\npm). A test lays a launcher into a profile's npm
// folder and writes the script it names.
import { mkdir, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

export const WRITERS = {
  'cmd-shim-4': { package: 'cmd-shim@4.0.2' },  // the form before the goto line
  'cmd-shim-8': { package: 'cmd-shim@8.0.0' },
  'cmd-shim-9': { package: 'cmd-shim@9.0.2' },  // PATHEXT moved onto the run line
  'zkochan-cmd-shim-9': { package: '@zkochan/cmd-shim@9.0.7' },  // pnpm's
};

export const TOOLS = {
  codex: 'node_modules/@openai/codex/bin/codex.js',
  doubao: 'node_modules/@bytedance/doubao-cli/bin/doubao.js',
};

async function writerFunction(writersDir, name) {
  const module = await import(pathToFileURL(path.join(writersDir, 'node_modules', name, 'index.js')).href)
    .catch(() => import(pathToFileURL(path.join(writersDir, 'node_modules', name, 'lib', 'index.js')).href));
  const exported = module.default ?? module;
  return typeof exported === 'function' ? exported : exported.cmdShim;
}

async function main() {
  if (process.argv[2] === '--specs') {
    console.log(Object.entries(WRITERS).map(([name, w]) => `${name}@npm:${w.package}`).join(' '));
    return;
  }
  const [writersDir, outDir] = process.argv.slice(2);
  if (!writersDir || !outDir) {
    console.error('usage: write-launchers.mjs WRITERS_DIR OUT_DIR');
    process.exit(2);
  }
  await rm(outDir, { recursive: true, force: true });
  for (const [name, writer] of Object.entries(WRITERS)) {
    const write = await writerFunction(writersDir, name);
    const folder = path.join(outDir, name);
    for (const [tool, target] of Object.entries(TOOLS)) {
      // The writers read the script's first line to choose node.
      const script = path.join(folder, target);
      await mkdir(path.dirname(script), { recursive: true });
      await writeFile(script, '#!/usr/bin/env node\n');
      const options = name.startsWith('zkochan') ? { createCmdFile: true, createPwshFile: false } : undefined;
      await write(script, path.join(folder, tool), options);
    }
    // Only the ".cmd" launchers are the tests' business.
    await rm(path.join(folder, 'node_modules'), { recursive: true, force: true });
    console.log(`${name} (${writer.package}): ${Object.keys(TOOLS).map((t) => t + '.cmd').join(', ')}`);
  }
}

await main();
