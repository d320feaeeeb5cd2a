// What the browser tests share: the agent and the device simulator as child
// processes, Debian's Chromium through playwright-core, and plain HTTP
// requests to the agent that carry no browser headers.
//
// The agent always binds 127.0.0.1:8886, so these tests run inside a private
// network namespace (CTest starts them under `unshare -n`).

import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

export const SOURCE_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const BINARY_DIR = process.env.QUARVEL_BINARY_DIR ?? path.join(SOURCE_DIR, "build-test");
export const AGENT_PORT = 8886;
export const AGENT_URL = `http://127.0.0.1:${AGENT_PORT}`;
// The browser binary of Debian's chromium package; /usr/bin/chromium is a
// wrapper script that misreads some /dev/shm mounts.
export const CHROMIUM = process.env.QUARVEL_CHROMIUM ?? "/usr/lib/chromium/chromium";
const START_LIMIT_MS = 10000;

async function until(what, check, limitMs = START_LIMIT_MS) {
  const start = Date.now();
  for (;;) {
    const result = await check();
    if (result) return result;
    if (Date.now() - start > limitMs) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

function portAccepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, "127.0.0.1");
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

// Starts the agent in the source folder, so it serves ./app; its standard
// error is kept for the tests to read.
export async function startAgent() {
  const child = spawn(path.join(BINARY_DIR, "quarvel-agent"), [], { cwd: SOURCE_DIR, stdio: ["ignore", "ignore", "pipe"] });
  const agent = { child, log: "" };
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (text) => (agent.log += text));
  const exited = new Promise((resolve) => child.once("exit", resolve));
  agent.stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
    const killer = setTimeout(() => child.kill("SIGKILL"), 5000);
    await exited;
    clearTimeout(killer);
  };
  await until("the agent to listen on 8886", async () => {
    if (child.exitCode !== null) throw new Error(`the agent exited (${child.exitCode}): ${agent.log}`);
    return portAccepts(AGENT_PORT);
  });
  return agent;
}

// The modem simulator: a pseudo-terminal that echoes and answers AT lines.
// Its terminal is also opened here for writing, before the agent opens it
// exclusively: what is written there reaches the simulator, whose echo is
// the device sending bytes on its own.
export async function startDevice() {
  const child = spawn(path.join(BINARY_DIR, "device-simulator"), [], { stdio: ["ignore", "pipe", "inherit"] });
  let output = "";
  child.stdout.setEncoding("utf8");
  child.stdout.on("data", (text) => (output += text));
  const devicePath = await until("the simulator's path", () => (output.includes("\n") ? output.split("\n")[0] : null));
  const writer = fs.openSync(devicePath, fs.constants.O_WRONLY | fs.constants.O_NOCTTY);
  return {
    path: devicePath,
    // Makes the device send these bytes unprompted.
    say: (bytes) => fs.writeSync(writer, Buffer.from(bytes, "latin1")),
    stop: () => {
      fs.closeSync(writer);
      child.kill("SIGKILL");
    },
  };
}

export async function launchBrowser() {
  // playwright-core starts the browser with a fresh --user-data-dir of its own.
  return chromium.launch({
    executablePath: CHROMIUM,
    args: [
      "--headless",
      "--no-sandbox", // the tests run as root
      "--disable-dev-shm-usage",
      // Without these the browser keeps reaching for the network, which the
      // closed namespace refuses.
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
      "--disable-gpu",
    ],
  });
}

// A request with no Origin, Host other than the agent's or Sec-Fetch-Site:
// what curl would send.
export function agentRequest(pathAndQuery, body) {
  return new Promise((resolve, reject) => {
    const request = http.request(
      `${AGENT_URL}${pathAndQuery}`,
      { method: body === undefined ? "GET" : "POST", agent: false },
      (answer) => {
        const chunks = [];
        answer.on("data", (chunk) => chunks.push(chunk));
        answer.on("end", () => {
          const text = Buffer.concat(chunks).toString("latin1");
          resolve({ status: answer.statusCode, text, contentType: answer.headers["content-type"] });
        });
      },
    );
    request.on("error", reject);
    request.end(body);
  });
}

export { sleep, until };

// The console page and what it shows.
export function consolePage(page) {
  const log = page.getByRole("log");
  return {
    log,
    logText: () => log.textContent(),
    // Resolves once the log's text matches, or fails after limitMs.
    waitForLog: (pattern, limitMs) => until(`the log to show ${pattern}`, async () => pattern.test(await log.textContent()), limitMs),
    problem: () => page.getByRole("alert").textContent(),
    waitForProblem: (pattern, limitMs = 5000) =>
      until(`the page to say ${pattern}`, async () => pattern.test(await page.getByRole("alert").textContent()), limitMs),
    async open(devicePath, baudRate = "115200") {
      await page.getByLabel("Port").fill(devicePath);
      await page.getByLabel("Baud rate").fill(baudRate);
      await page.getByRole("button", { name: "Open", exact: true }).click();
    },
    async type(message, lineEnding = "CR") {
      await page.getByLabel("Line ending").selectOption({ label: lineEnding });
      await page.getByLabel("Message").fill(message);
      await page.getByLabel("Message").press("Enter");
    },
  };
}

export const statusAndText = ({ status, text }) => ({ status, text });

export function count(text, pattern) {
  return (text.match(pattern) ?? []).length;
}

