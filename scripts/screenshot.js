// Takes docs/console.png: the console after a short exchange with the device
// simulator. Run by `make screenshot` (inside a private network namespace,
// like the browser tests, since the agent always takes 8886).

import path from "node:path";

import { AGENT_URL, SOURCE_DIR, consolePage, launchBrowser, startAgent, startDevice } from "../tests/browser/support.js";

const output = path.resolve(SOURCE_DIR, process.argv[2] ?? "docs/console.png");
const agent = await startAgent();
const device = await startDevice();
const browser = await launchBrowser();
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 860 } });
  const console_ = consolePage(page);
  await page.goto(`${AGENT_URL}/`);
  await page.getByLabel("Time stamps").check();
  await console_.open(device.path);
  await console_.type("AT");
  await console_.waitForLog(/^\S+ OK$/m, 5000);
  device.say("+CRING: VOICE\r\n");
  await console_.waitForLog(/CRING/, 5000);
  await page.getByLabel("Message").fill("ATI");
  await page.getByRole("button", { name: "Send and wait" }).click();
  await page.locator("#answer").filter({ hasText: "arrived" }).waitFor({ timeout: 5000 });
  await page.getByLabel("Message").fill("AT+CSQ");
  await page.getByLabel("Message").blur();
  await page.screenshot({ path: output });
  console.log(output);
} finally {
  await browser.close();
  device.stop();
  await agent.stop();
}
