// A static server on 127.0.0.1 for the built pages, sending the production
// content policy with HTML answers as the executable does.
import { createServer, request, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize } from "node:path";
import type { AddressInfo } from "node:net";

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".woff2": "font/woff2",
  ".svg": "image/svg+xml",
  ".txt": "text/plain; charset=utf-8",
};

export const PRODUCTION_POLICY = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self' 'unsafe-inline'",
  "img-src 'self' data:",
  "font-src 'self'",
  "connect-src 'self'",
  "object-src 'none'",
  "base-uri 'self'",
  "frame-ancestors 'none'",
].join("; ");

export interface StaticServer {
  origin: string;
  close(): Promise<void>;
}

/** Paths answered by the service (API, release server, analytics) rather than the page's files. */
const SERVICE_PATHS = /^\/(api|v1|companion|capture)\//;

/** Hands a request on to the service, so that the page and its API share one origin. */
function forward(target: string, req: IncomingMessage, res: ServerResponse): void {
  const upstream = request(new URL(req.url ?? "/", target), { method: req.method, headers: req.headers }, (answer) => {
    res.writeHead(answer.statusCode ?? 502, answer.headers);
    answer.pipe(res);
  });
  upstream.on("error", () => res.destroy());
  req.pipe(upstream);
}

/**
 * Serves a directory; with `serviceOrigin`, "/api/", "/v1/", "/companion/" and "/capture/" go to that service,
 * so the page reaches it under the unchanged policy ("connect-src 'self'").
 */
export async function serveDirectory(root: string, serviceOrigin?: string): Promise<StaticServer> {
  const server: Server = createServer(async (req, res) => {
    if (serviceOrigin && SERVICE_PATHS.test(req.url ?? "")) {
      forward(serviceOrigin, req, res);
      return;
    }
    const path = normalize(decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname));
    if (path.includes("..")) {
      res.writeHead(400).end();
      return;
    }
    try {
      const body = await readFile(join(root, path.endsWith("/") ? `${path}index.html` : path));
      const type = TYPES[extname(path)] ?? "application/octet-stream";
      const headers: Record<string, string> = { "content-type": type };
      if (type.startsWith("text/html")) headers["content-security-policy"] = PRODUCTION_POLICY;
      res.writeHead(200, headers).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}
