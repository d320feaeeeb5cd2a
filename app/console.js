// The serial console: the page's wiring. Everything that can be decided
// without the page (bytes, answers, the event stream, the log's text) lives
// in lib/ and is tested on its own.

import { classifyAnswer, explainAnswer } from "./lib/answers.js";
import { createAgent, portEntries } from "./lib/agent.js";
import { decodeEscapes, describeBytes, encodeText, parseHex, withLineEnding } from "./lib/bytes.js";
import { createHistory } from "./lib/history.js";
import { createLogFormatter, formatLog } from "./lib/logformat.js";
import { createReceiver } from "./lib/receiver.js";

const AGENT_WATCH_MS = 1000; // how often a lost agent is asked again
const LINES_REFRESH_MS = 2000;
const LOG_ENTRY_LIMIT = 20000; // per device; the oldest half goes when reached

const $ = (id) => document.getElementById(id);
const agent = createAgent();
// ?transport=poll keeps the console on /serial/read even where the agent
// offers an event stream (the tests use it to check both ways).
const transportMode = new URLSearchParams(location.search).get("transport") === "poll" ? "poll" : "auto";
const history = createHistory();
const sessions = new Map(); // port path -> session
let current = null; // the session shown and sent to
let agentReachable = null;
let formatter = null;
let lastDirection = "";

// ---- the agent's reachability and failures -------------------------------

function showProblem(text) {
  $("problem").textContent = text;
}

function setAgentReachable(reachable) {
  if (agentReachable === reachable) return;
  const wasLost = agentReachable === false;
  agentReachable = reachable;
  const state = $("agent-state");
  state.dataset.state = reachable ? "reachable" : "unreachable";
  state.textContent = reachable
    ? "Agent running"
    : `Agent not reachable at ${location.host} — start it (make run); the console reconnects by itself`;
  if (!reachable) {
    showProblem(explainAnswer("unreachable", 0, ""));
    for (const session of sessions.values()) {
      session.receiver?.stop();
      if (session.state !== "closed") session.state = "lost";
    }
    renderSessions();
    watchAgent();
  } else if (wasLost) {
    showProblem("");
    refreshPorts();
    recoverSessions();
  }
}

// Notes whether the agent answered at all; true when it did.
function noteReachability(answer) {
  setAgentReachable(answer.status !== 0);
  return answer.status !== 0;
}

async function watchAgent() {
  while (agentReachable === false) {
    await new Promise((resolve) => setTimeout(resolve, AGENT_WATCH_MS));
    noteReachability(await agent.listPorts());
  }
}

// A stopped agent forgets its ports; once it answers again the devices that
// were open are opened again, so the console carries on without a reload.
async function recoverSessions() {
  for (const session of sessions.values()) {
    if (session.state === "lost") await reopen(session);
  }
}

// ---- ports -----------------------------------------------------------------

async function refreshPorts() {
  const devices = await agent.listDevices();
  if (!noteReachability(devices)) return;
  const ports = devices.status === 200 ? null : await agent.listPorts();
  let entries = [];
  try {
    entries = portEntries(devices, ports);
  } catch (error) {
    showProblem(`The agent's port list could not be read: ${error.message}`);
  }
  const found = $("found");
  const suggestions = $("port-list");
  found.replaceChildren();
  suggestions.replaceChildren();
  for (const entry of entries) {
    const button = document.createElement("button");
    button.type = "button";
    button.textContent = entry.label;
    button.title = entry.byId ? `${entry.path}\n${entry.byId}` : entry.path;
    button.addEventListener("click", () => {
      $("port").value = entry.path;
      $("port").focus();
    });
    const item = document.createElement("li");
    item.append(button);
    found.append(item);
    const option = document.createElement("option");
    option.value = entry.path;
    option.label = entry.label;
    suggestions.append(option);
  }
}

// ---- sessions: one per open device -------------------------------------------

function readSettings() {
  return {
    baudRate: Number($("baud").value),
    dataBits: Number($("data-bits").value),
    parity: $("parity").value,
    stopBits: Number($("stop-bits").value),
  };
}

async function openDevice(event) {
  event.preventDefault();
  const port = $("port").value.trim();
  const settings = readSettings();
  if (!port) return showProblem("Type the device's path into Port first, e.g. /dev/ttyUSB0.");
  if (!Number.isInteger(settings.baudRate) || settings.baudRate <= 0) {
    return showProblem(`"${$("baud").value}" is not a baud rate: use a whole number such as 9600 or 115200.`);
  }
  const known = sessions.get(port);
  if (known?.state === "open") return select(known);
  const session = known ?? { port, entries: [], lines: { DTR: true, RTS: true }, linesShown: "" };
  session.settings = settings;
  const answer = await agent.open(port, settings);
  if (!noteReachability(answer)) return;
  if (answer.kind !== "ok" && answer.kind !== "already-open") {
    return showProblem(explainAnswer(answer.kind, answer.status, answer.text));
  }
  showProblem("");
  sessions.set(port, session);
  startSession(session);
  select(session);
  $("message").focus();
  refreshPorts();
}

// Opens a session's device again after the agent came back.
async function reopen(session) {
  const answer = await agent.open(session.port, session.settings);
  if (answer.kind === "ok" || answer.kind === "already-open") {
    startSession(session);
  } else {
    session.state = "failed";
    showProblem(explainAnswer(answer.kind, answer.status, answer.text));
  }
  renderSessions();
}

function startSession(session) {
  session.state = "open";
  startReceiver(session);
}

function startReceiver(session) {
  session.receiver?.stop();
  const receiver = createReceiver(
    agent,
    session.port,
    {
      bytes: (bytes, exact) => {
        if (session.exact !== exact) {
          session.exact = exact;
          if (session === current) showTransport();
        }
        addEntry(session, "in", bytes);
      },
      answer: (answer) => onPollAnswer(session, answer),
      transport: (name) => {
        session.transport = name;
        if (session === current) showTransport();
      },
      closed: () => endSession(session, "closed", "The port was closed."),
      gone: (reason) => endSession(session, "failed", `${session.port}: ${reason}. ${explainAnswer("device-gone", 0, "")}`),
    },
    { mode: transportMode, hidden: () => document.hidden },
  );
  session.receiver = receiver;
  receiver.start();
}

function onPollAnswer(session, answer) {
  if (!noteReachability(answer)) return;
  if (answer.kind === "not-open") return endSession(session, "closed", `${session.port}: ${explainAnswer("not-open", answer.status, answer.text)}`);
  if (answer.kind === "ok" || answer.kind === "nothing") {
    if (session.state === "failed") {
      session.state = "open";
      showProblem("");
      renderSessions();
    }
    return;
  }
  if (session.state !== "failed") {
    session.state = "failed";
    showProblem(`${session.port}: ${explainAnswer(answer.kind, answer.status, answer.text)}`);
    renderSessions();
  }
}

function endSession(session, state, message) {
  session.receiver?.stop();
  session.receiver = null;
  session.state = state;
  if (message) showProblem(message);
  renderSessions();
  if (session === current) showTransport();
}

// "/close" acts on the agent's current port whatever "port" names, so
// "/open" goes first: it makes the port current ("already opened"), and
// should the agent have lost it, opens it just to close it. A device that
// has gone cannot open: the agent then holds nothing of it to close.
async function closeDevice() {
  const session = current;
  if (!session) return showProblem("No device is selected.");
  await session.receiver?.stop();
  session.receiver = null;
  if (session.state !== "closed") {
    const opened = await agent.open(session.port, session.settings);
    if (!noteReachability(opened)) return;
    const answer = opened.kind === "ok" || opened.kind === "already-open" ? await agent.close(session.port) : null;
    if (answer && !noteReachability(answer)) return;
    if (answer && answer.kind !== "ok") showProblem(explainAnswer(answer.kind, answer.status, answer.text));
    else showProblem("");
  }
  sessions.delete(session.port);
  const next = [...sessions.values()][0] ?? null;
  select(next);
  refreshPorts();
}

function select(session) {
  current = session;
  if (session) {
    session.unseen = false;
    $("port").value = session.port;
    $("baud").value = session.settings.baudRate;
    $("data-bits").value = session.settings.dataBits;
    $("parity").value = session.settings.parity;
    $("stop-bits").value = session.settings.stopBits;
  }
  $("current-port").textContent = session ? session.port : "";
  renderSessions();
  renderLog();
  showTransport();
  showLines();
  refreshLines();
}

function renderSessions() {
  const list = $("sessions");
  list.replaceChildren();
  for (const session of sessions.values()) {
    const button = document.createElement("button");
    button.type = "button";
    button.dataset.state = session.state;
    button.setAttribute("aria-current", String(session === current));
    const state = document.createElement("span");
    state.className = "state";
    const shown = session.state === "lost" ? "waiting for the agent" : session.state;
    state.textContent = ` — ${shown}${session.unseen ? ", new data" : ""}`;
    button.append(session.port, state);
    button.addEventListener("click", () => select(session));
    const item = document.createElement("li");
    item.append(button);
    list.append(item);
  }
  $("no-sessions").hidden = sessions.size > 0;
  const usable = current?.state === "open" || current?.state === "failed";
  $("dtr").disabled = $("rts").disabled = $("break").disabled = !usable;
}

// ---- the log -------------------------------------------------------------------

function logOptions() {
  return { view: document.querySelector('input[name="view"]:checked').value, stamps: $("stamps").checked };
}

function addEntry(session, direction, bytes) {
  if (bytes.length === 0) return;
  const entry = { time: Date.now(), direction, bytes };
  session.entries.push(entry);
  if (session.entries.length > LOG_ENTRY_LIMIT) {
    session.entries.splice(0, LOG_ENTRY_LIMIT / 2);
    if (session === current) renderLog();
    return;
  }
  if (session === current) {
    appendPieces(formatter(entry));
  } else if (!session.unseen) {
    session.unseen = true;
    renderSessions();
  }
}

function appendPieces(pieces) {
  const log = $("log");
  const atBottom = log.scrollHeight - log.scrollTop - log.clientHeight < 8;
  for (const piece of pieces) {
    if (piece.direction === lastDirection && log.lastChild) {
      log.lastChild.append(piece.text);
    } else {
      const span = document.createElement("span");
      span.className = piece.direction;
      span.textContent = piece.text;
      log.append(span);
      lastDirection = piece.direction;
    }
  }
  // Scrolled back, the person is reading: the view stays where it is.
  if ($("autoscroll").checked && atBottom) log.scrollTop = log.scrollHeight;
}

function renderLog() {
  $("log").replaceChildren();
  lastDirection = "";
  formatter = createLogFormatter(logOptions());
  if (current) {
    current.unseen = false;
    appendPieces(current.entries.flatMap((entry) => formatter(entry)));
  }
  $("log").scrollTop = $("log").scrollHeight;
}

function showTransport() {
  const session = current;
  let text = "Not receiving.";
  if (session?.state === "open" && session.transport) {
    text = session.transport === "stream" ? "Receiving through the agent's event stream." : "Receiving by polling every 100 ms.";
  }
  $("transport").textContent = text;
  $("byte-note").textContent = session?.exact
    ? "The agent sends exact bytes: the hex view shows every byte as the device sent it."
    : "Plain reads show control bytes and bytes above 126 as spaces (the agent's text replies); the hex view shows exact bytes when the agent sends them.";
}

function saveLog() {
  if (!current) return showProblem("Nothing to save: no device selected.");
  const text = formatLog(current.entries, logOptions());
  const link = document.createElement("a");
  link.href = URL.createObjectURL(new Blob([text], { type: "text/plain" }));
  const name = current.port.replace(/^\/dev\//, "").replace(/[^A-Za-z0-9_.-]+/g, "-") || "serial";
  link.download = `${name}-${new Date().toISOString().replace(/[:.]/g, "-")}.txt`;
  link.click();
  setTimeout(() => URL.revokeObjectURL(link.href), 0);
}

// ---- sending ---------------------------------------------------------------------

// The bytes the Message field and Line ending stand for; throws with a
// readable message for a malformed hex message.
function messageBytes() {
  const text = $("message").value;
  const body = $("hex-send").checked ? parseHex(text) : encodeText(text);
  return withLineEnding(body, $("line-ending").value);
}

function sendTarget() {
  if (current?.state === "open" || current?.state === "failed") return current;
  showProblem("Open a device first: type its path into Port and press Open.");
  return null;
}

function preparedMessage() {
  const session = sendTarget();
  if (!session) return null;
  let bytes;
  try {
    bytes = messageBytes();
  } catch (error) {
    showProblem(`Not sent: ${error.message}`);
    return null;
  }
  if (bytes.length === 0) {
    showProblem("Nothing to send: type a message or choose a line ending.");
    return null;
  }
  history.add($("message").value);
  return { session, bytes };
}

async function send(event) {
  event.preventDefault();
  const prepared = preparedMessage();
  if (!prepared) return;
  const { session, bytes } = prepared;
  addEntry(session, "out", bytes);
  $("message").value = "";
  const answer = await agent.write(session.port, bytes);
  if (!noteReachability(answer)) return;
  if (answer.kind !== "ok") return showProblem(`${session.port}: ${explainAnswer(answer.kind, answer.status, answer.text)}`);
  const sent = Number(answer.text);
  showProblem(sent === bytes.length ? "" : `${session.port}: the device took ${answer.text} of ${bytes.length} bytes.`);
}

async function ask(event) {
  event.preventDefault();
  let pattern;
  try {
    pattern = decodeEscapes($("end-pattern").value);
  } catch (error) {
    return showProblem(`End pattern: ${error.message}`);
  }
  if (pattern.length === 0 || pattern.includes(0)) return showProblem("End pattern: type at least one byte, and no \\0.");
  const timeout = Number($("ask-timeout").value);
  if (!Number.isInteger(timeout) || timeout < 0) return showProblem("Timeout: a whole number of milliseconds, e.g. 1000.");
  const prepared = preparedMessage();
  if (!prepared) return;
  const { session, bytes } = prepared;
  addEntry(session, "out", bytes);
  $("answer").textContent = "Waiting for the answer…";
  delete $("answer").dataset.found;
  const polled = Boolean(session.receiver) && !session.receiver.streaming();
  const streamed = await readyForCapture(session);
  const answer = await agent.ask(session.port, bytes, pattern, timeout);
  if (polled && !session.receiver && session.state !== "closed") startReceiver(session);
  if (!noteReachability(answer)) return;
  showAnswer(session, answer, pattern, streamed);
}

// The capture must begin with the device's next bytes. While the stream
// runs, the agent keeps every streamed byte for the next reader: one read
// drops them (the log has them already), and the capture's own bytes reach
// the log through the stream too. Polling instead stops until the answer is
// in, so that no read takes it first. Returns whether the stream carries on.
async function readyForCapture(session) {
  if (session.receiver?.streaming()) {
    await agent.read(session.port);
    return true;
  }
  await session.receiver?.stop();
  session.receiver = null;
  return false;
}

function showAnswer(session, answer, pattern, streamed) {
  const output = $("answer");
  const found = answer.status === 200;
  const nothing = answer.status === 504 && answer.text === "Error reading";
  if (answer.status === 200 || answer.status === 504) {
    if (!nothing && !streamed) addEntry(session, "in", answer.bytes);
    output.dataset.found = String(found);
    const verdict = found ? `${describeBytes(pattern)} arrived` : `${describeBytes(pattern)} did not arrive in time`;
    const shown = nothing ? "nothing came (Error reading)" : describeBytes(answer.bytes);
    output.textContent = `${answer.status} — ${verdict}. Answer: ${shown}`;
    showProblem(found ? "" : `${session.port}: ${explainAnswer("no-answer", answer.status, nothing ? answer.text : "")}`);
  } else {
    output.textContent = "";
    showProblem(`${session.port}: ${explainAnswer(answer.kind, answer.status, answer.text)}`);
  }
}

function recallHistory(event) {
  if (event.key !== "ArrowUp" && event.key !== "ArrowDown") return;
  event.preventDefault();
  const field = $("message");
  field.value = event.key === "ArrowUp" ? history.previous(field.value) : history.next(field.value);
  field.setSelectionRange(field.value.length, field.value.length);
}

// ---- modem lines -----------------------------------------------------------------

async function toggleLine(name) {
  const session = sendTarget();
  if (!session) return;
  const raised = !session.lines[name];
  const answer = await agent.setLines(session.port, { [name]: raised ? 1 : 0 });
  if (!noteReachability(answer)) return;
  if (answer.kind !== "ok") return showProblem(`${session.port}: ${explainAnswer(classifyAnswer("setline", answer.status, answer.text), answer.status, answer.text)}`);
  session.lines[name] = raised;
  showProblem("");
  showLines();
  refreshLines();
}

// A break holds the line low for the given time: what resets many boards
// into their boot loader and wakes some modems and meters.
async function sendBreak(event) {
  event.preventDefault();
  const session = sendTarget();
  if (!session) return;
  const duration = Number($("break-ms").value);
  if (!Number.isInteger(duration) || duration < 1 || duration > 5000) {
    return showProblem(`"${$("break-ms").value}" is not a break length: use a whole number of milliseconds from 1 to 5000.`);
  }
  $("break").disabled = true;
  $("break-state").textContent = "";
  const answer = await agent.sendBreak(session.port, duration);
  renderSessions();
  if (!noteReachability(answer)) return;
  if (answer.kind !== "ok") return showProblem(`${session.port}: ${explainAnswer(answer.kind, answer.status, answer.text)}`);
  showProblem("");
  $("break-state").textContent = `Break of ${duration} ms sent to ${session.port}.`;
}

// What /serial/lines reports, where the agent has it: all six lines.
async function refreshLines() {
  const session = current;
  if (!session || session.state !== "open" || session.linesUnsupported) return;
  const answer = await agent.lines(session.port);
  if (answer.status === 404) {
    session.linesUnsupported = true;
  } else if (answer.status === 200) {
    try {
      const lines = JSON.parse(answer.text);
      session.lines.DTR = lines.DTR === 1;
      session.lines.RTS = lines.RTS === 1;
      session.linesShown = ["CTS", "DSR", "DCD", "RI"].map((name) => `${name} ${lines[name] ? "on" : "off"}`).join(" · ");
    } catch {
      session.linesShown = "";
    }
  } else if (answer.status !== 0) {
    session.linesShown = `The device reports no modem lines (${answer.text.trim()} ${answer.status}); a pseudo-terminal has none.`;
  }
  if (session === current) showLines();
}

function showLines() {
  const session = current;
  $("dtr").setAttribute("aria-pressed", String(session ? session.lines.DTR : true));
  $("rts").setAttribute("aria-pressed", String(session ? session.lines.RTS : true));
  $("line-state").textContent = session?.linesShown || "Raise or lower DTR and RTS of the selected device.";
}

// ---- start -------------------------------------------------------------------------

$("open-form").addEventListener("submit", openDevice);
$("close").addEventListener("click", closeDevice);
$("refresh").addEventListener("click", refreshPorts);
$("send-form").addEventListener("submit", send);
$("ask-form").addEventListener("submit", ask);
$("message").addEventListener("keydown", recallHistory);
$("dtr").addEventListener("click", () => toggleLine("DTR"));
$("rts").addEventListener("click", () => toggleLine("RTS"));
$("break-form").addEventListener("submit", sendBreak);
$("clear").addEventListener("click", () => {
  if (current) current.entries = [];
  renderLog();
});
$("save").addEventListener("click", saveLog);
$("stamps").addEventListener("change", renderLog);
for (const radio of document.querySelectorAll('input[name="view"]')) radio.addEventListener("change", renderLog);
setInterval(refreshLines, LINES_REFRESH_MS);
renderSessions();
refreshPorts();
