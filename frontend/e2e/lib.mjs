// Helpers shared by the browser runs.
import { createServer } from 'node:net'

// A port nobody listens on at this moment, for a program the run starts.
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer()
    srv.unref()
    srv.on('error', reject)
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address()
      srv.close(() => resolve(port))
    })
  })
}

export function assert(cond, message) {
  if (!cond) throw new Error(message)
}
