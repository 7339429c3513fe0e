// Size of the script that the first load of /v4 fetches: the entry module
// and the modules it preloads, compressed with gzip.
import { readFileSync, existsSync } from 'node:fs'
import { gzipSync } from 'node:zlib'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

const outDir = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'app', 'static', 'v4')
export const BUDGET_BYTES = 600 * 1024

export function initialScriptSize(dir = outDir) {
  const html = readFileSync(join(dir, 'index.html'), 'utf8')
  const refs = new Set()
  for (const m of html.matchAll(/<script[^>]+src="([^"]+\.js)"/g)) refs.add(m[1])
  for (const m of html.matchAll(/<link[^>]+rel="modulepreload"[^>]+href="([^"]+\.js)"/g)) refs.add(m[1])
  const files = [...refs].map((ref) => {
    const file = join(dir, ref.replace(/^\/static\/v4\//, ''))
    const raw = readFileSync(file)
    return { ref, raw: raw.length, gzip: gzipSync(raw, { level: 9 }).length }
  })
  return { files, raw: files.reduce((s, f) => s + f.raw, 0), gzip: files.reduce((s, f) => s + f.gzip, 0) }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  if (!existsSync(join(outDir, 'index.html'))) {
    console.log('bundle size: no build in app/static/v4 (run npm run build first)')
    process.exit(0)
  }
  const r = initialScriptSize()
  for (const f of r.files) console.log(`  ${f.ref}  ${(f.raw / 1024).toFixed(1)} KB, gzip ${(f.gzip / 1024).toFixed(1)} KB`)
  console.log(`initial script of /v4: ${(r.raw / 1024).toFixed(1)} KB, gzip ${(r.gzip / 1024).toFixed(1)} KB (budget ${BUDGET_BYTES / 1024} KB)`)
  if (r.gzip > BUDGET_BYTES) {
    console.error('initial script is over the budget')
    process.exit(1)
  }
}
