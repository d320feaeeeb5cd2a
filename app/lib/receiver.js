// Brings a port's bytes to the console without a click: through the agent's
// event stream while one is offered, otherwise by polling /serial/read.
// A stream takes nothing away: the agent keeps what it streamed for the next
// read, so polling as well would show every byte twice. Polling starts only
// once the stream is refused or has ended.

import { isExactBytes } from "./agent.js";
import { createEventParser, decodeBase64, isEventStream } from "./events.js";

export const POLL_VISIBLE_MS = 100; // a person typing sees echoes at once
export const POLL_HIDDEN_MS = 1000; // a hidden tab need not keep the agent busy
export const POLL_AFTER_FAILURE_MS = 1000;

const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// handlers:
//   bytes(bytes, exact)  bytes from the device; exact = not blanked by a plain read
//   answer(record)       each poll's answer record (kinds as in answers.js)
//   transport(name)      "stream" or "poll", when it changes
//   closed()             the stream says the port was closed
//   gone(reason)         the stream says the device went away
// options: mode "auto" (stream, else polling) or "poll"; hidden() tells
// whether the page is hidden; sleep(ms) waits.
export function createReceiver(agent, port, handlers, options = {}) {
  const { mode = "auto", hidden = () => false, sleep = wait } = options;
  const controller = new AbortController();
  let running = false;
  let streaming = false;
  let finished = Promise.resolve();

  async function poll() {
    handlers.transport?.("poll");
    while (running) {
      const answer = await agent.read(port);
      // Bytes a read took are shown even when receiving stopped meanwhile:
      // the device will not send them again.
      if (answer.kind === "ok") handlers.bytes(answer.bytes, isExactBytes(answer));
      if (!running) return;
      handlers.answer?.(answer);
      const quiet = answer.kind === "ok" || answer.kind === "nothing";
      await sleep(!quiet ? POLL_AFTER_FAILURE_MS : hidden() ? POLL_HIDDEN_MS : POLL_VISIBLE_MS);
    }
  }

  // Resolves how the stream ended: "none" (the agent offers no stream),
  // "ended" (the connection ended), "closed", or "gone:" and the reason.
  async function stream() {
    const answer = await agent.events(port, controller.signal);
    if (!isEventStream(answer)) {
      await answer?.body?.cancel().catch(() => {});
      return "none";
    }
    handlers.transport?.("stream");
    streaming = true;
    let ending = "ended";
    const parse = createEventParser((event) => {
      if (event.type === "closed") ending = "closed";
      else if (event.type === "error") ending = `gone:${event.data}`;
      else if (event.data !== "") handlers.bytes(decodeBase64(event.data), true);
    });
    const decoder = new TextDecoder();
    const reader = answer.body.getReader();
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        parse(decoder.decode(value, { stream: true }));
        if (ending !== "ended") break;
      }
    } catch {
      // The connection broke (agent stopped, or stopped by us).
    }
    streaming = false;
    await reader.cancel().catch(() => {});
    return ending;
  }

  async function run() {
    const ending = mode === "poll" ? "none" : await stream();
    if (!running) return;
    if (ending === "closed") {
      running = false;
      handlers.closed?.();
    } else if (ending.startsWith("gone:")) {
      running = false;
      handlers.gone?.(ending.slice(5));
    } else {
      await poll();
    }
  }

  return {
    // Resolves when receiving has ended.
    start() {
      running = true;
      finished = run();
      return finished;
    },
    // Whether the event stream is connected now.
    streaming: () => streaming,
    // Resolves once no read is under way any more, so that the caller may
    // hand the port's next bytes to someone else (an ask-and-wait).
    stop() {
      running = false;
      controller.abort();
      return finished;
    },
  };
}
