// A person at the console: opens the simulator, talks to it, and meets the
// failures the page must explain. Runs once polling and once through the
// agent's event stream.

import assert from "node:assert/strict";
import fs from "node:fs/promises";
import { after, before, describe, test } from "node:test";

import {
  AGENT_URL,
  agentRequest,
  statusAndText,
  consolePage,
  count,
  launchBrowser,
  startAgent,
  startDevice,
  until,
} from "./support.js";

const OK_LINE = /^OK$/gm;
const openDevices = (page) => page.getByRole("list", { name: "Open devices" });
const ANSWER_LIMIT_MS = 2000;

let agent;
let browser;

before(async () => {
  agent = await startAgent();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await agent?.stop();
});

const transports = [
  { name: "polling", query: "?transport=poll", shown: /polling/ },
  { name: "event stream", query: "", shown: /event stream/, needsStream: true },
];

for (const transport of transports) {
  describe(`the console, receiving by ${transport.name}`, () => {
    let device;
    let page;
    let console_;
    before(async () => {
      device = await startDevice();
      page = await browser.newPage();
      console_ = consolePage(page);
      await page.goto(`${AGENT_URL}/${transport.query}`);
    });
    after(async () => {
      await page?.close();
      device?.stop();
    });

    test("AT and Enter at 115200 with CR shows OK within 2 s", async () => {
      await console_.open(device.path, "115200");
      await until("the port to show as open", async () => (await openDevices(page).getByRole("button", { name: device.path }).count()) === 1);
      await console_.type("AT", "CR");
      await console_.waitForLog(OK_LINE, ANSWER_LIMIT_MS);
      assert.match(await page.locator("#transport").textContent(), transport.shown);
      assert.match(agent.log, /Port opened/);
    });

    test("bytes the device sends unprompted appear without a click", async () => {
      device.say("RING\r\n");
      await console_.waitForLog(/^RING$/m, ANSWER_LIMIT_MS);
    });

    test("control bytes arrive exact, as the agent reads them raw", async () => {
      device.say("\x00\x01\xff\r\n");
      await console_.waitForLog(/^\u2400\u2401\uFFFD$/m, ANSWER_LIMIT_MS);
      assert.match(await page.locator("#byte-note").textContent(), /exact bytes:/);
    });

    test("a hex message reaches the device as those bytes", async () => {
      const oks = count(await console_.logText(), OK_LINE);
      await page.getByLabel("Send as hex").check();
      await console_.type("41 54 0D", "None");
      await console_.waitForLog(new RegExp(`(^OK$[^]*){${oks + 1}}`, "m"), ANSWER_LIMIT_MS);
      await page.getByLabel("Send as hex").uncheck();
      await page.getByRole("radio", { name: "Hex" }).check();
      const hex = await console_.logText();
      assert.match(hex, /^→ 41 54 0D$/m);
      assert.match(hex, /^← .*4F 4B/m);
      await page.getByRole("radio", { name: "Text" }).check();
    });

    test("ask and wait shows the answer and whether the end pattern came", async () => {
      const answer = page.locator("#answer");
      await page.getByLabel("Line ending").selectOption({ label: "CR" });
      await page.getByLabel("Message").fill("AT");
      await page.getByLabel("End pattern").fill("OK\\r\\n");
      await page.getByLabel("Timeout (ms)").fill("1000");
      await page.getByRole("button", { name: "Send and wait" }).click();
      await until("the answer", async () => /^200 /.test(await answer.textContent()));
      assert.match(await answer.textContent(), /^200 — OK\\r\\n arrived\. Answer: AT\\r\\r\\nOK\\r\\n$/);
      await page.getByLabel("Message").fill("AT");
      await page.getByLabel("End pattern").fill("NEVER");
      await page.getByLabel("Timeout (ms)").fill("300");
      await page.getByRole("button", { name: "Send and wait" }).click();
      await until("the answer", async () => /^504 /.test(await answer.textContent()));
      assert.match(await answer.textContent(), /did not arrive/);
      assert.match(await console_.problem(), /\(504\)|HTTP 504/);
    });

    test("time stamps, Save log and Clear", async () => {
      await page.getByLabel("Time stamps").check();
      await console_.waitForLog(/^\d\d:\d\d:\d\d\.\d{3} OK$/m, ANSWER_LIMIT_MS);
      const shown = await console_.logText();
      const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "Save log" }).click()]);
      const saved = await fs.readFile(await download.path(), "utf8");
      assert.ok(saved.startsWith(shown.slice(0, 200)), "the file holds what the log shows");
      assert.match(download.suggestedFilename(), /^pts-\d+-[\dT-]+Z\.txt$/);
      await page.getByLabel("Time stamps").uncheck();
      await page.getByRole("button", { name: "Clear" }).click();
      assert.equal(await console_.logText(), "");
    });

    test("DTR goes off and on", async () => {
      const dtr = page.getByRole("button", { name: /^DTR/ });
      const lineSets = count(agent.log, /Line set/g);
      await dtr.click();
      await until("DTR off", async () => (await dtr.getAttribute("aria-pressed")) === "false");
      await dtr.click();
      await until("DTR on", async () => (await dtr.getAttribute("aria-pressed")) === "true");
      assert.equal(count(agent.log, /Line set/g), lineSets + 2);
    });

    test("Send break sends a break of the length asked, and none out of range", async () => {
      // The agent may have served earlier suites: count its lines rather than look for one.
      const sent = (length) => count(agent.log, new RegExp(`\\] Break of ${length} ms sent\\n`, "g"));
      const breakLength = page.getByLabel("Break (ms)");
      const sendBreak = page.getByRole("button", { name: "Send break" });
      const [long, short] = [sent(120), sent(1)];
      await breakLength.fill("120");
      await sendBreak.click();
      await until("the break's log line", async () => sent(120) === long + 1);
      await until("the page to say so", async () => /^Break of 120 ms sent to /.test(await page.locator("#break-state").textContent()));
      const asked = count(agent.log, /\] Break (of|refused)/g);
      await breakLength.fill("9000");
      assert.equal(await breakLength.evaluate((field) => field.checkValidity()), false);
      await sendBreak.click();
      await breakLength.fill("1");
      await sendBreak.click();
      await until("the 1 ms break", async () => sent(1) === short + 1);
      assert.equal(count(agent.log, /\] Break (of|refused)/g), asked + 1, "the 9000 ms break never left the page");
    });

    test("two devices at once, each with its own log", async () => {
      const second = await startDevice();
      await console_.open(second.path);
      await until("both devices to show as open", async () => (await openDevices(page).getByRole("listitem").count()) === 2);
      assert.equal(await console_.logText(), "");
      device.say("FIRST\r\n");
      await console_.type("ATZ", "CR");
      await console_.waitForLog(/^OK$/m, ANSWER_LIMIT_MS);
      await until("unseen data on the first device", async () =>
        /new data/.test(await openDevices(page).getByRole("button", { name: device.path }).textContent()));
      assert.doesNotMatch(await console_.logText(), /FIRST/);
      await openDevices(page).getByRole("button", { name: device.path }).click();
      await console_.waitForLog(/^FIRST$/m, ANSWER_LIMIT_MS);
      assert.doesNotMatch(await console_.logText(), /ATZ/);
      await openDevices(page).getByRole("button", { name: second.path }).click();
      await page.getByRole("button", { name: "Close", exact: true }).click();
      await until("one device left open", async () => (await openDevices(page).getByRole("listitem").count()) === 1);
      assert.equal(await page.getByLabel("Port").inputValue(), device.path);
      second.stop();
    });

    test("Close closes the device", async () => {
      await page.getByRole("button", { name: "Close", exact: true }).click();
      await until("the port to leave the open list", async () => (await openDevices(page).getByRole("listitem").count()) === 0);
      assert.match(agent.log, /Port closed/);
      assert.deepEqual(statusAndText(await agentRequest(`/serial/read?port=${device.path}`)), { status: 503, text: "No port opened" });
    });

    test("a device that goes away is explained, and Close clears it", async () => {
      const doomed = await startDevice();
      await console_.open(doomed.path);
      await until("the device to show as open", async () => (await openDevices(page).getByRole("button", { name: doomed.path }).count()) === 1);
      doomed.stop();
      await console_.waitForProblem(transport.needsStream ? /went away/ : /^\/dev\/pts\/\d+: Error \(502\): .*went away/);
      await page.getByRole("button", { name: "Close", exact: true }).click();
      await until("the open list to empty", async () => (await openDevices(page).getByRole("listitem").count()) === 0);
      assert.equal(await console_.problem(), "");
    });

    test("a path that does not exist shows the agent's Error opening", async () => {
      await console_.open("/dev/does-not-exist");
      await console_.waitForProblem(/^Error opening \/dev\/does-not-exist \(503\): /);
    });
  });
}

// The page's side of the event stream, whatever the agent offers: the stream
// is served by the browser's own routing, its bytes reach the log exactly,
// and once it ends the console carries on by polling.
describe("the console, when an event stream ends", () => {
  let device;
  let page;
  let console_;
  before(async () => {
    device = await startDevice();
    page = await browser.newPage();
    console_ = consolePage(page);
    const data = Buffer.from("STREAMED\x07\r\n", "latin1").toString("base64");
    await page.route("**/serial/events?*", (route) =>
      route.fulfill({ status: 200, contentType: "text/event-stream", body: `: hello\n\ndata: ${data}\n\n` }),
    );
    await page.goto(`${AGENT_URL}/`);
  });
  after(async () => {
    await page?.close();
    device?.stop();
  });

  test("its bytes arrive exact, then polling takes over", async () => {
    await console_.open(device.path);
    await console_.waitForLog(/^STREAMED\u2407$/m, ANSWER_LIMIT_MS);
    await until("polling", async () => /polling/.test(await page.locator("#transport").textContent()));
    await console_.type("AT", "CR");
    await console_.waitForLog(OK_LINE, ANSWER_LIMIT_MS);
  });
});
