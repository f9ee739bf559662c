// Small helpers the browser tests share.
import fs from 'node:fs';
import net from 'node:net';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function listensOn(port) {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(port, '127.0.0.1', () => {
      const found = probe.address().port;
      probe.close(() => resolve(found));
    });
  });
}

// A port free on loopback now; the caller starts its server there. Chosen
// below the range the kernel hands to outgoing connections, since a port
// from listen(0) can become another test's client port before the server
// binds it. Above every port a browser refuses to fetch from (the highest
// is 10080).
export async function freePort() {
  let low = 32768;
  try {
    low = Number(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').split(/\s+/)[0]);
  } catch { /* keep the default */ }
  for (let i = 0; low > 21000 && i < 100; i++) {
    try {
      return await listensOn(20000 + Math.floor(Math.random() * (low - 20000)));
    } catch { /* taken: try another */ }
  }
  return listensOn(0);
}
