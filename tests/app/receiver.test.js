import assert from "node:assert/strict";
import { test } from "node:test";

import { createReceiver } from "../../app/lib/receiver.js";

const answerOf = (status, text, type = "text/plain") => ({
  status,
  kind: status === 200 ? "ok" : status === 503 && text === "Timeout" ? "nothing" : "device-gone",
  text,
  bytes: Uint8Array.from(Buffer.from(text, "latin1")),
  contentType: type,
});

// An agent whose event stream sends the given pieces (or is missing), and
// whose reads answer from a list, counting them.
function fakeAgent({ stream = null, reads = [] }) {
  const agent = { reads: 0 };
  agent.events = async () => {
    if (stream === null) return new Response("<html>404</html>", { status: 404, headers: { "Content-Type": "text/html" } });
    const body = new ReadableStream({
      start(controller) {
        for (const piece of stream) controller.enqueue(new TextEncoder().encode(piece));
        controller.close();
      },
    });
    return new Response(body, { status: 200, headers: { "Content-Type": "text/event-stream" } });
  };
  agent.read = async () => reads[agent.reads++] ?? answerOf(503, "Timeout");
  return agent;
}

function collect(agent, mode, stopAfterReads = 3) {
  const seen = { bytes: [], transports: [], ending: "", exact: [], streaming: [] };
  let receiver;
  const handlers = {
    bytes: (bytes, exact) => {
      seen.bytes.push(Buffer.from(bytes).toString("latin1"));
      seen.exact.push(exact);
      seen.streaming.push(receiver.streaming());
    },
    transport: (name) => seen.transports.push(name),
    closed: () => (seen.ending = "closed"),
    gone: (reason) => (seen.ending = `gone: ${reason}`),
  };
  const sleep = async () => {
    if (agent.reads >= stopAfterReads) receiver.stop();
  };
  receiver = createReceiver(agent, "/dev/pts/9", handlers, { mode, sleep });
  return receiver.start().then(() => ({ ...seen, reads: agent.reads, streamingAfter: receiver.streaming() }));
}

test("the stream's bytes arrive exact, and nothing is polled while it runs", async () => {
  const agent = fakeAgent({ stream: [": hi\n\n", "data: QVQN\n", "\ndata: AP8=\n\n", "event: closed\ndata:\n\n"] });
  const seen = await collect(agent, "auto");
  assert.deepEqual(seen.bytes, ["AT\r", "\x00\xff"]);
  assert.deepEqual(seen.exact, [true, true]);
  assert.deepEqual(seen.transports, ["stream"]);
  assert.equal(seen.ending, "closed");
  assert.equal(seen.reads, 0);
  assert.deepEqual([seen.streaming, seen.streamingAfter], [[true, true], false]);
});

test("a device that goes away ends the stream with its reason", async () => {
  const seen = await collect(fakeAgent({ stream: ["event: error\ndata: Device hung up\n\n", "data: QQ==\n\n"] }), "auto");
  assert.equal(seen.ending, "gone: Device hung up");
  assert.deepEqual(seen.bytes, []);
  assert.equal(seen.reads, 0);
});

test("without a stream, or after it broke off, the receiver polls", async () => {
  const reads = [answerOf(200, "OK"), answerOf(503, "Timeout"), answerOf(200, "\x00A", "application/octet-stream")];
  for (const [name, stream] of [["no stream", null], ["stream ended", ["data: QQ==\n\n"]]]) {
    const seen = await collect(fakeAgent({ stream, reads }), "auto");
    const streamed = stream === null ? [] : ["A"];
    assert.deepEqual(seen.bytes, [...streamed, "OK", "\x00A"], name);
    assert.deepEqual(seen.exact, [...streamed.map(() => true), false, true], name);
    assert.deepEqual(seen.transports, stream === null ? ["poll"] : ["stream", "poll"], name);
    assert.deepEqual(seen.streaming, [...streamed.map(() => true), false, false], name);
  }
});

test("transport=poll never asks for the stream", async () => {
  const agent = fakeAgent({ stream: ["data: QQ==\n\n"] });
  agent.events = () => assert.fail("the stream was asked for");
  const seen = await collect(agent, "poll");
  assert.deepEqual(seen.transports, ["poll"]);
  assert.equal(seen.reads, 3);
});

test("stop resolves only once the read under way has come back, and its bytes are kept", async () => {
  let answerRead;
  const agent = fakeAgent({});
  agent.read = () => new Promise((resolve) => (answerRead = () => resolve(answerOf(200, "late"))));
  const seen = [];
  const receiver = createReceiver(agent, "/dev/pts/9", { bytes: (bytes) => seen.push(Buffer.from(bytes).toString()) }, { mode: "poll" });
  receiver.start();
  await new Promise((resolve) => setImmediate(resolve));
  let stopped = false;
  const stopping = receiver.stop().then(() => (stopped = true));
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(stopped, false);
  answerRead();
  await stopping;
  assert.deepEqual(seen, ["late"]);
});
