// TLS on 127.0.0.1 in front of a local plain-HTTP service: connections are
// decrypted with the given certificate and passed through byte for byte.
//   node tls_front.mjs CERT KEY TARGET_URL
// Prints "listening on https://127.0.0.1:PORT" once ready.
import fs from 'node:fs';
import net from 'node:net';
import tls from 'node:tls';

const [cert, key, target] = process.argv.slice(2);
const { hostname, port } = new URL(target);

const server = tls.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, (client) => {
  const upstream = net.connect(Number(port), hostname);
  const close = () => {
    client.destroy();
    upstream.destroy();
  };
  client.on('error', close).on('close', close);
  upstream.on('error', close).on('close', close);
  client.pipe(upstream).pipe(client);
});
// Clients that refuse the certificate are part of the tests.
server.on('tlsClientError', () => {});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`listening on https://127.0.0.1:${server.address().port}\n`);
});
for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, () => process.exit(0));
