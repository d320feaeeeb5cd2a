import assert from "node:assert/strict";
import { test } from "node:test";

import { buildQuery, createAgent, deviceLabel, isExactBytes, portEntries, protocolOf } from "../../app/lib/agent.js";

// A fetch that records each request and answers from a table by path.
function fakeFetch(answers) {
  const calls = [];
  const fetch = async (url, init = {}) => {
    calls.push({ url, init });
    const path = url.split("?")[0];
    const answer = answers[path];
    if (answer instanceof Error) throw answer;
    const { status = 200, body = "", type = "text/plain" } = answer ?? { status: 404 };
    return new Response(body, { status, headers: { "Content-Type": type } });
  };
  return { fetch, calls };
}

test("query values are percent-encoded, byte patterns byte by byte", () => {
  assert.equal(buildQuery({ port: "/dev/serial/by-id/usb-FTDI A&B", baudrate: 115200 }), "?port=%2Fdev%2Fserial%2Fby-id%2Fusb-FTDI%20A%26B&baudrate=115200");
  assert.equal(buildQuery({ eos: Uint8Array.of(0x4f, 0x4b, 0x0d, 0x0a, 0xb0, 0x2b) }), "?eos=OK%0D%0A%B0%2B");
  assert.equal(buildQuery({ port: "p", timeout: undefined }), "?port=p");
  assert.equal(buildQuery({}), "");
  assert.equal(protocolOf({ dataBits: 7, parity: "E", stopBits: 2 }), "7E2");
});

test("each call asks the path, method and body the API documents", async () => {
  const { fetch, calls } = fakeFetch({});
  const agent = createAgent(fetch, "http://agent");
  const body = Uint8Array.of(0x41, 0x54, 0x0d);
  await agent.open("/dev/pts/3", { baudRate: 115200, dataBits: 8, parity: "N", stopBits: 1 });
  await agent.read("/dev/pts/3");
  await agent.write("/dev/pts/3", body);
  await agent.ask("/dev/pts/3", body, Uint8Array.of(0x4f, 0x4b), 1000);
  await agent.setLines("/dev/pts/3", { DTR: 0 });
  await agent.sendBreak("/dev/pts/3", 250);
  await agent.close("/dev/pts/3");
  assert.deepEqual(
    calls.map((call) => `${call.init.method ?? "GET"} ${call.url}`),
    [
      "GET http://agent/serial/open?port=%2Fdev%2Fpts%2F3&baudrate=115200&protocol=8N1",
      "GET http://agent/serial/read?port=%2Fdev%2Fpts%2F3&raw=1",
      "POST http://agent/serial/write?port=%2Fdev%2Fpts%2F3",
      "POST http://agent/serial/write?port=%2Fdev%2Fpts%2F3&eos=OK&timeout=1000",
      "GET http://agent/serial/setline?port=%2Fdev%2Fpts%2F3&DTR=0",
      "GET http://agent/serial/break?port=%2Fdev%2Fpts%2F3&duration=250",
      "GET http://agent/serial/close?port=%2Fdev%2Fpts%2F3",
    ],
  );
  for (const call of calls.filter((entry) => entry.init.method === "POST")) {
    assert.equal(call.init.body, body);
    assert.equal(call.init.headers["Content-Type"], "application/octet-stream");
  }
  await assert.rejects(async () => agent.write("/dev/pts/3", new Uint8Array(0)), /nothing to send/);
});

test("answers come back as status, kind, exact bytes and content type", async () => {
  const { fetch } = fakeFetch({
    "/serial/read": { body: Uint8Array.of(0x00, 0x41, 0xff), type: "application/octet-stream" },
    "/serial/open": { status: 503, body: "Error opening /dev/x" },
    "/serial/close": new TypeError("Failed to fetch"),
  });
  const agent = createAgent(fetch);
  const read = await agent.read("p");
  assert.deepEqual([read.status, read.kind, [...read.bytes], isExactBytes(read)], [200, "ok", [0, 0x41, 0xff], true]);
  const open = await agent.open("/dev/x");
  assert.deepEqual([open.status, open.kind, open.text, isExactBytes(open)], [503, "open-failed", "Error opening /dev/x", false]);
  const close = await agent.close("p");
  assert.deepEqual([close.status, close.kind, close.text], [0, "unreachable", "Failed to fetch"]);
});

test("the port list comes from /serial/devices where the agent has it, else from /serial", () => {
  const devices = {
    status: 200,
    text: JSON.stringify({
      devices: [
        { path: "/dev/ttyUSB0", byId: "/dev/serial/by-id/usb-FTDI-if00", driver: "ftdi_sio", open: true, vendorId: "0403", productId: "6001", manufacturer: "FTDI", product: "FT232R USB UART" },
        { path: "/dev/ttyS0", driver: "serial8250", open: false },
      ],
    }),
  };
  assert.deepEqual(portEntries(devices, null), [
    { path: "/dev/ttyUSB0", label: "USB serial adapter (FTDI) — /dev/ttyUSB0", byId: "/dev/serial/by-id/usb-FTDI-if00", open: true },
    { path: "/dev/ttyS0", label: "Serial port — /dev/ttyS0", byId: "", open: false },
  ]);
  const ports = { status: 200, bytes: new TextEncoder().encode('{"ports":["/dev/pts/3","/dev/ttyS0"]}') };
  assert.deepEqual(portEntries({ status: 404 }, ports).map((entry) => entry.label), ["/dev/pts/3", "/dev/ttyS0"]);
  assert.deepEqual(portEntries({ status: 0 }, { status: 0 }), []);
});

test("device labels name the kind of device, its maker and its path", () => {
  const cases = [
    [{ path: "/dev/ttyACM0", driver: "cdc_acm", vendorId: "2341", manufacturer: "Arduino LLC" }, "USB serial device (Arduino LLC) — /dev/ttyACM0"],
    [{ path: "/dev/ttyUSB1", driver: "cp210x", vendorId: "10c4", product: "CP2102 USB to UART" }, "USB serial adapter (CP2102 USB to UART) — /dev/ttyUSB1"],
    [{ path: "/dev/ttyUSB2", driver: "unknown", vendorId: "1234" }, "USB serial device — /dev/ttyUSB2"],
    [{ path: "/dev/ttyS1", driver: "serial8250" }, "Serial port — /dev/ttyS1"],
  ];
  for (const [device, label] of cases) assert.equal(deviceLabel(device), label);
});
