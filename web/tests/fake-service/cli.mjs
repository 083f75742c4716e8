#!/usr/bin/env node
// Starts the fake service for page tests and prints its address on the first line of output.
// With --print-requests, every request it receives follows as one JSON line (method, path, route, body).
// With --demo it stands in for the service when trying the companion: a sign-in page for a demo
// writer, and checks that answer findings from the text they are sent.
// Usage: node tests/fake-service/cli.mjs [--port N] [--sse-heartbeat-ms N] [--print-requests] [--demo]
import { start } from "./server.mjs";

const args = process.argv.slice(2);
const value = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? Number(args[i + 1]) : undefined;
};
const onRequest = args.includes("--print-requests") ? (request) => process.stdout.write(`${JSON.stringify(request)}\n`) : undefined;
const demo = args.includes("--demo")
  ? { signInPage: true, textChecks: true, user: { id: "demo-writer", email: "demo.writer@example.com", name: "Demo Writer", display_name: "Demo" } }
  : {};
const service = await start({ port: value("--port") ?? 0, sseHeartbeatMs: value("--sse-heartbeat-ms") ?? 15_000, onRequest, ...demo });
process.stdout.write(`${service.url}\n`);
const stop = async () => {
  await service.close();
  process.exit(0);
};
process.on("SIGINT", stop);
process.on("SIGTERM", stop);
