// Writes a Brotli (.br) and a gzip (.gz) copy next to every text file of the
// build, at the strongest levels: the server sends the copy a browser accepts
// instead of compressing the file on each request. A copy that would not be
// smaller than the file is not written, nor is one for a file under 1 KiB.
import { readdir, readFile, stat, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { brotliCompress, constants, gzip } from 'node:zlib'
import type { Plugin } from 'vite'

const MIN_BYTES = 1024
const TEXT_FILE = /\.(js|mjs|css|html|svg|json|txt|map)$/

const brotli = promisify(brotliCompress)
const gz = promisify(gzip)

async function filesBelow(dir: string): Promise<string[]> {
  const entries = await readdir(dir, { withFileTypes: true })
  const nested = await Promise.all(
    entries.map((e) => (e.isDirectory() ? filesBelow(join(dir, e.name)) : Promise.resolve([join(dir, e.name)]))),
  )
  return nested.flat()
}

async function writeCopies(file: string): Promise<void> {
  const data = await readFile(file)
  if (data.length < MIN_BYTES) return
  const [br, gzipped] = await Promise.all([
    brotli(data, {
      params: {
        [constants.BROTLI_PARAM_QUALITY]: constants.BROTLI_MAX_QUALITY,
        [constants.BROTLI_PARAM_MODE]: constants.BROTLI_MODE_TEXT,
        [constants.BROTLI_PARAM_SIZE_HINT]: data.length,
      },
    }),
    gz(data, { level: constants.Z_BEST_COMPRESSION }),
  ])
  if (br.length < data.length) await writeFile(`${file}.br`, br)
  if (gzipped.length < data.length) await writeFile(`${file}.gz`, gzipped)
}

export async function precompressDirectory(dir: string): Promise<void> {
  if (!(await stat(dir).catch(() => null))) return
  const files = (await filesBelow(dir)).filter((f) => TEXT_FILE.test(f))
  await Promise.all(files.map(writeCopies))
}

export function precompress(): Plugin {
  let outDir = ''
  return {
    name: 'settlement-precompress',
    apply: 'build',
    configResolved(config) {
      outDir = config.build.outDir
    },
    async closeBundle() {
      await precompressDirectory(outDir)
    },
  }
}
