// Small helpers the browser tests share.
import net from 'node:net';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A port free on loopback now; the caller starts its server there.
export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}
