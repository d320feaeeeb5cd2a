// Another site must not reach a device: pages from two other local origins
// (another port of 127.0.0.1, and localhost) try fetch, a form POST and
// image requests against /serial/open and /serial/write of an open device.
// The device receives nothing, the port stays as it was, the agent logs each
// refusal.

import assert from "node:assert/strict";
import http from "node:http";
import { after, before, test } from "node:test";

import { AGENT_URL, agentRequest, count, launchBrowser, startAgent, startDevice, statusAndText, until } from "./support.js";

// The attacks one page makes; each is one request the agent must refuse.
const ATTACKS_PER_PAGE = 6;

function attackPage(devicePath) {
  const port = encodeURIComponent(devicePath);
  return `<!DOCTYPE html><html><body>
<iframe name="sink"></iframe>
<form id="post" method="POST" enctype="text/plain" target="sink" action="${AGENT_URL}/serial/write?port=${port}">
<input name="AT" value="&#13;"></form>
<img src="${AGENT_URL}/serial/open?port=${port}&amp;baudrate=300">
<img src="${AGENT_URL}/serial/write?port=${port}&amp;AT=1">
<script>
fetch("${AGENT_URL}/serial/open?port=${port}&baudrate=1200").catch(() => {});
fetch("${AGENT_URL}/serial/write?port=${port}", { method: "POST", mode: "no-cors", body: "ATH\\r" }).catch(() => {});
fetch("${AGENT_URL}/serial/open?port=/dev/null", { mode: "no-cors" }).catch(() => {});
document.getElementById("post").submit();
</script></body></html>`;
}

function serveAttack(html) {
  const server = http.createServer((request, answer) => {
    answer.writeHead(200, { "Content-Type": "text/html" });
    answer.end(html);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

let agent;
let device;
let browser;
let servers = [];

before(async () => {
  agent = await startAgent();
  device = await startDevice();
  browser = await launchBrowser();
});

after(async () => {
  for (const server of servers) server.close();
  await browser?.close();
  device?.stop();
  await agent?.stop();
});

test("pages from other local origins reach no device", async () => {
  const opened = await agentRequest(`/serial/open?port=${encodeURIComponent(device.path)}&baudrate=115200`);
  assert.deepEqual(statusAndText(opened), { status: 200, text: `OK - ${device.path} opened` });
  const server = await serveAttack(attackPage(device.path));
  servers.push(server);
  const { port } = server.address();
  const refusalsBefore = count(agent.log, /Serial request refused/g);
  const page = await browser.newPage();
  for (const origin of [`http://127.0.0.1:${port}`, `http://localhost:${port}`]) {
    const expected = refusalsBefore + ATTACKS_PER_PAGE * (origin.includes("localhost") ? 2 : 1);
    await page.goto(`${origin}/`);
    await until(`${ATTACKS_PER_PAGE} refusals for ${origin}`, () => count(agent.log, /Serial request refused/g) >= expected);
  }
  await page.close();
  assert.match(agent.log, /Serial request refused: (Origin|Sec-Fetch-Site): /);
  assert.doesNotMatch(agent.log, /bytes written|\[\/dev\/null\]/);
  // The simulator echoes whatever reaches it: an empty read means it got nothing.
  assert.deepEqual(statusAndText(await agentRequest(`/serial/read?port=${encodeURIComponent(device.path)}`)), { status: 503, text: "Timeout" });
  assert.deepEqual(statusAndText(await agentRequest(`/serial/open?port=${encodeURIComponent(device.path)}`)), { status: 200, text: `${device.path} already opened` });
});
