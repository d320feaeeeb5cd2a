import assert from "node:assert/strict";
import { test } from "node:test";

import { createEventParser, decodeBase64, isEventStream } from "../../app/lib/events.js";

function parseAll(pieces) {
  const events = [];
  const push = createEventParser((event) => events.push(event));
  for (const piece of pieces) push(piece);
  return events;
}

test("events are taken whole from pieces of any size", () => {
  const stream = ": keep-alive\n\ndata: QVQNDQpPSw0K\n\nevent: error\ndata: Device hung up\n\nevent: closed\ndata:\n\n";
  const expected = [
    { type: "message", data: "QVQNDQpPSw0K" },
    { type: "error", data: "Device hung up" },
    { type: "closed", data: "" },
  ];
  assert.deepEqual(parseAll([stream]), expected);
  assert.deepEqual(parseAll([...stream]), expected, "one character at a time");
  assert.deepEqual(parseAll([stream.replaceAll("\n", "\r\n")]), expected, "CR LF lines");
  const split = stream.replaceAll("\n", "\r\n");
  assert.deepEqual(parseAll([...split]), expected, "CR LF split between pieces");
});

test("an event is not given before its blank line", () => {
  assert.deepEqual(parseAll(["data: QQ==\n"]), []);
  assert.deepEqual(parseAll(["data:QQ==\ndata: Qg==\n\n"]), [{ type: "message", data: "QQ==\nQg==" }]);
});

test("base64 data gives the device's exact bytes", () => {
  assert.deepEqual(decodeBase64("AAH/DQo="), Uint8Array.of(0x00, 0x01, 0xff, 0x0d, 0x0a));
  assert.deepEqual(decodeBase64(""), new Uint8Array(0));
});

test("only a 200 text/event-stream answer is a stream", () => {
  const answer = (status, type) => new Response("", { status, headers: { "Content-Type": type } });
  assert.equal(isEventStream(answer(200, "text/event-stream")), true);
  assert.equal(isEventStream(answer(200, "text/event-stream; charset=utf-8")), true);
  assert.equal(isEventStream(answer(404, "text/html")), false);
  assert.equal(isEventStream(answer(200, "text/plain")), false);
  assert.equal(isEventStream(null), false);
});
