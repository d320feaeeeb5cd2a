import assert from "node:assert/strict";
import { test } from "node:test";

import { formatLog, timeStamp } from "../../app/lib/logformat.js";

const at = new Date(2026, 0, 2, 3, 4, 5, 67).getTime();
const entries = [
  { time: at, direction: "out", bytes: Uint8Array.from(Buffer.from("AT\r")) },
  { time: at, direction: "in", bytes: Uint8Array.from(Buffer.from("AT\r\r\nOK")) },
  { time: at + 1, direction: "in", bytes: Uint8Array.from(Buffer.from("\r\n")) },
  { time: at + 2, direction: "out", bytes: Uint8Array.of(0x01) },
];

test("the text view puts what was sent on lines of its own", () => {
  assert.equal(formatLog(entries, { view: "text" }), "→ AT\\r\nAT\n\nOK\n→ \\x01\n");
});

test("time stamps lead each line", () => {
  assert.equal(timeStamp(at), "03:04:05.067");
  assert.equal(
    formatLog(entries, { view: "text", stamps: true }),
    "03:04:05.067 → AT\\r\n03:04:05.067 AT\n03:04:05.067 \n03:04:05.067 OK\n03:04:05.069 → \\x01\n",
  );
});

test("the hex view gives each chunk rows of sixteen bytes", () => {
  const long = { time: at, direction: "in", bytes: Uint8Array.from({ length: 17 }, (_, i) => i) };
  assert.equal(
    formatLog([entries[0], long], { view: "hex" }),
    "→ 41 54 0D\n← 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\n← 10\n",
  );
});
