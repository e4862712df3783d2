// Loopback servers for the end-to-end run: a SOCKS5 server that plays the node, a page that streams bytes
// slowly, and a client that fetches it through the program's mixed port.
import { createServer as createHttpServer, request, type Server as HttpServer } from "node:http";
import { connect, createServer, type Server, type Socket } from "node:net";

const listen = (s: Server | HttpServer) =>
  new Promise<number>((resolve) => s.listen(0, "127.0.0.1", () => resolve((s.address() as { port: number }).port)));

/** SOCKS5 without authentication, CONNECT only. */
export async function startSocks(): Promise<{ port: number; close: () => void }> {
  const sockets = new Set<Socket>();
  const server = createServer((client) => {
    sockets.add(client);
    client.on("close", () => sockets.delete(client));
    // The kernel drops its connections when a change is re-applied, also before a request arrived.
    let upstream: Socket | undefined;
    client.on("error", () => upstream?.destroy());
    client.once("data", (hello: Buffer) => {
      if (hello[0] !== 5) return client.destroy();
      client.write(Buffer.from([5, 0]));
      client.once("data", (req: Buffer) => {
        const type = req[3];
        let host: string;
        let at: number;
        if (type === 1) {
          host = [...req.subarray(4, 8)].join(".");
          at = 8;
        } else if (type === 3) {
          host = req.subarray(5, 5 + req[4]).toString();
          at = 5 + req[4];
        } else return client.destroy();
        const port = req.readUInt16BE(at);
        // "localhost" may resolve to ::1 first while loopback servers listen on 127.0.0.1: try both.
        const up = connect({ port, host, autoSelectFamily: true }, () => {
          client.write(Buffer.from([5, 0, 0, 1, 0, 0, 0, 0, 0, 0]));
          client.pipe(up).pipe(client);
        });
        upstream = up;
        sockets.add(up);
        up.on("close", () => sockets.delete(up));
        up.on("error", () => client.destroy());
      });
    });
  });
  const port = await listen(server);
  return { port, close: () => (sockets.forEach((s) => s.destroy()), server.close()) };
}

/** A page that sends 64 KB every 100 ms until the client goes away. */
export async function startSlowPage(): Promise<{ port: number; close: () => void }> {
  const timers = new Set<ReturnType<typeof setInterval>>();
  const server = createHttpServer((_, res) => {
    res.writeHead(200, { "content-type": "application/octet-stream" });
    const chunk = Buffer.alloc(64 * 1024, 120);
    const t = setInterval(() => res.write(chunk), 100);
    timers.add(t);
    res.on("close", () => (clearInterval(t), timers.delete(t)));
  });
  const port = await listen(server);
  return { port, close: () => (timers.forEach(clearInterval), server.closeAllConnections(), server.close()) };
}

/** Fetches a URL through an HTTP proxy; the returned function ends the download. */
export function downloadThrough(proxyPort: number, url: string): () => void {
  const u = new URL(url);
  const req = request({ host: "127.0.0.1", port: proxyPort, method: "GET", path: url, headers: { host: u.host } }, (res) => res.resume());
  req.on("error", () => undefined);
  req.end();
  return () => req.destroy();
}
