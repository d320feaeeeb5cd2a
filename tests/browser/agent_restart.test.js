// The agent stopped under an open console: the page says so plainly, and
// once the agent runs again the console carries on without a reload.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { AGENT_URL, consolePage, count, launchBrowser, startAgent, startDevice, until } from "./support.js";

const OK_LINE = /^OK$/gm;

let agent;
let device;
let browser;

before(async () => {
  agent = await startAgent();
  device = await startDevice();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  device?.stop();
  await agent?.stop();
});

test("a stopped agent shows as not reachable, and the console works again when it is back", async () => {
  const page = await browser.newPage();
  const console_ = consolePage(page);
  const state = page.locator("#agent-state");
  await page.goto(`${AGENT_URL}/?transport=poll`);
  await until("the agent to show as running", async () => /Agent running/.test(await state.textContent()));
  await console_.open(device.path);
  await console_.type("AT");
  await console_.waitForLog(OK_LINE, 2000);

  await agent.stop();
  await until("the page to say the agent is not reachable", async () => /not reachable/.test(await state.textContent()));
  assert.match(await console_.problem(), /The agent is not reachable/);

  agent = await startAgent();
  await until("the page to see the agent again", async () => /Agent running/.test(await state.textContent()));
  await until("the device to be open again", async () => /Port opened/.test(agent.log));
  await console_.type("AT");
  await console_.waitForLog(/(^OK$[^]*){2}/m, 2000);
  assert.equal(count(await console_.logText(), OK_LINE), 2);
  assert.equal(await console_.problem(), "");
  await page.close();
});
