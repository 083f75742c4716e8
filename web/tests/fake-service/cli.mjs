#!/usr/bin/env node
// Starts the fake service for page tests and prints its address on the first line of output.
// With --print-requests, every request it receives follows as one JSON line (method, path, route, body, and its arrival time in ms since the epoch).
// With --demo it stands in for the service when trying the companion: a sign-in page for a demo
// writer, and checks that answer findings from the text they are sent.
// With --state FILE it keeps accounts, refresh tokens, books, story bibles and documents in FILE
// across restarts; --fresh deletes FILE first. A FILE that cannot be read stops the start with a
// message and is left as it is.
// Each line read on standard input is a JSON command for tests that run it as a program:
// {"delete_project": "<id>"} deletes a book; the answer is one JSON line {"deleted_project": "<id>", "deleted": bool}.
// {"fail_route": "<route>"} answers that route with 500 until {"heal": true}; the answers are {"failing": "<route>"} and {"healed": true}.
// SIGINT and SIGTERM stop it quietly; so does a closed standard output.
// Usage: node tests/fake-service/cli.mjs [--port N] [--sse-heartbeat-ms N] [--print-requests] [--demo] [--state FILE [--fresh]]
import { rmSync } from "node:fs";
import { createInterface } from "node:readline";
import { start } from "./server.mjs";

const args = process.argv.slice(2);
const option = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};
const number = (name) => (option(name) === undefined ? undefined : Number(option(name)));

// Whoever reads the output may go first (the trial script at quit): stop then, without a trace.
let stopping = false;
process.stdout.on("error", (error) => {
  if (error.code === "EPIPE") stop();
  else throw error;
});
const print = (line) => {
  if (!stopping) process.stdout.write(`${line}\n`);
};

const onRequest = args.includes("--print-requests") ? (request) => print(JSON.stringify(request)) : undefined;
const demo = args.includes("--demo")
  ? { signInPage: true, textChecks: true, user: { id: "demo-writer", email: "demo.writer@example.com", name: "Demo Writer", display_name: "Demo" } }
  : {};
const stateFile = option("--state");
if (stateFile && args.includes("--fresh")) rmSync(stateFile, { force: true });

let service;
process.on("SIGINT", stop);
process.on("SIGTERM", stop);
try {
  service = await start({ port: number("--port") ?? 0, sseHeartbeatMs: number("--sse-heartbeat-ms") ?? 15_000, onRequest, stateFile, ...demo });
} catch (error) {
  process.stderr.write(`${error?.name === "StateFileError" || error?.code === "EADDRINUSE" ? error.message : error?.stack ?? error}\n`);
  process.exit(1);
}
print(service.url);

async function stop() {
  if (stopping) return;
  stopping = true;
  await service?.close();
  process.exit(0);
}

const commands = {
  delete_project: (id) => ({ deleted_project: id, deleted: service.deleteProject(String(id)) }),
  // The service failing one route with 500 until told otherwise.
  fail_route: (route) => {
    service.script(String(route), Array.from({ length: 1000 }, () => ({ status: 500, body: { detail: "Internal error" } })));
    return { failing: route };
  },
  heal: () => {
    service.clearFaults();
    return { healed: true };
  },
};
createInterface({ input: process.stdin }).on("line", (line) => {
  if (line.trim() === "") return;
  let command;
  try {
    command = JSON.parse(line);
  } catch {
    command = null;
  }
  const [name, value] = Object.entries(command ?? {})[0] ?? [];
  if (!commands[name]) return void process.stderr.write(`unknown command: ${line}\n`);
  print(JSON.stringify(commands[name](value)));
});
