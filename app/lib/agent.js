// The agent's serial API as the console uses it. Every call resolves (never
// throws) to one record:
//   { status, kind, text, bytes, contentType }
// status 0 means no HTTP answer came (the agent is not running); kind is
// classifyAnswer's verdict; bytes are the body exactly as it arrived.
//
// A worked example for other applications: see how each request is built
// (query values percent-encoded, the write body sent as raw bytes) and how
// each answer is told apart (status and text, and Content-Type for raw reads).

import { classifyAnswer } from "./answers.js";

const latin1 = new TextDecoder("latin1");

// Percent-encodes bytes one by one, so an end pattern reaches the agent
// exactly, whatever bytes it holds.
export function percentEncodeBytes(bytes) {
  let text = "";
  for (const byte of bytes) {
    const char = String.fromCharCode(byte);
    text += /[A-Za-z0-9_.~-]/.test(char) ? char : `%${byte.toString(16).toUpperCase().padStart(2, "0")}`;
  }
  return text;
}

// Query strings in the order given; values are strings (percent-encoded
// here) or Uint8Arrays (percent-encoded byte by byte).
export function buildQuery(values) {
  const parts = [];
  for (const [name, value] of Object.entries(values)) {
    if (value === undefined || value === null) continue;
    const encoded = value instanceof Uint8Array ? percentEncodeBytes(value) : encodeURIComponent(String(value));
    parts.push(`${name}=${encoded}`);
  }
  return parts.length ? `?${parts.join("&")}` : "";
}

// "8N1" from the form's data bits, parity and stop bits.
export function protocolOf({ dataBits = 8, parity = "N", stopBits = 1 } = {}) {
  return `${dataBits}${parity}${stopBits}`;
}

export function createAgent(fetchFunction = globalThis.fetch.bind(globalThis), base = "") {
  async function call(request, path, init = {}) {
    let answer;
    try {
      answer = await fetchFunction(`${base}/serial${path}`, { cache: "no-store", ...init });
    } catch (error) {
      return { status: 0, kind: "unreachable", text: String(error?.message ?? error), bytes: new Uint8Array(0), contentType: "" };
    }
    let bytes;
    try {
      bytes = new Uint8Array(await answer.arrayBuffer());
    } catch (error) {
      return { status: 0, kind: "unreachable", text: String(error?.message ?? error), bytes: new Uint8Array(0), contentType: "" };
    }
    const text = latin1.decode(bytes);
    const contentType = answer.headers.get("Content-Type") ?? "";
    return { status: answer.status, kind: classifyAnswer(request, answer.status, text), text, bytes, contentType };
  }

  return {
    // {"ports":[...]}: open ports first, then what can be opened now.
    listPorts: () => call("list", ""),
    // {"devices":[{path, byId, driver, open, vendorId, ...}]} where the agent has it.
    listDevices: () => call("devices", "/devices"),
    open: (port, settings = {}) =>
      call("open", `/open${buildQuery({ port, baudrate: settings.baudRate ?? 9600, protocol: protocolOf(settings) })}`),
    close: (port) => call("close", `/close${buildQuery({ port })}`),
    // raw=1 asks for the exact bytes; an agent that does not know it answers
    // text/plain with control bytes as spaces, which the caller tells by
    // isExactBytes().
    read: (port) => call("read", `/read${buildQuery({ port, raw: 1 })}`),
    // The body leaves as bytes, never form-encoded: with "port" in the URL the
    // agent sends the body to the device unchanged.
    write: (port, bytes) => call("write", `/write${buildQuery({ port })}`, postBytes(bytes)),
    ask: (port, bytes, endPattern, timeout) =>
      call("ask", `/write${buildQuery({ port, eos: endPattern, timeout })}`, postBytes(bytes)),
    setLines: (port, lines) => call("setline", `/setline${buildQuery({ port, ...lines })}`),
    lines: (port) => call("lines", `/lines${buildQuery({ port })}`),
    // A break of `duration` ms (the agent takes 1 to 5000); answered at its end.
    sendBreak: (port, duration) => call("break", `/break${buildQuery({ port, duration })}`),
    // The event stream, left to the receiver to read; null when the agent is
    // not reachable.
    events: async (port, signal) => {
      try {
        return await fetchFunction(`${base}/serial/events${buildQuery({ port })}`, { cache: "no-store", signal });
      } catch {
        return null;
      }
    },
  };
}

function postBytes(bytes) {
  if (bytes.length === 0) throw new Error("nothing to send");
  return { method: "POST", body: bytes, headers: { "Content-Type": "application/octet-stream" } };
}

export function isExactBytes(answer) {
  return answer.contentType.toLowerCase().startsWith("application/octet-stream");
}

// The devices listing as { path, label, byId, open } records, from
// /serial/devices when the agent has it, else from /serial's names.
export function portEntries(devicesAnswer, portsAnswer) {
  if (devicesAnswer?.status === 200) {
    const { devices } = JSON.parse(devicesAnswer.text);
    return devices.map((device) => ({ path: device.path, label: deviceLabel(device), byId: device.byId ?? "", open: !!device.open }));
  }
  if (portsAnswer?.status === 200) {
    const { ports } = JSON.parse(new TextDecoder().decode(portsAnswer.bytes));
    return ports.map((path) => ({ path, label: path, byId: "", open: false }));
  }
  return [];
}

const DRIVER_KINDS = {
  cdc_acm: "USB serial device",
  ftdi_sio: "USB serial adapter",
  pl2303: "USB serial adapter",
  ch341: "USB serial adapter",
  cp210x: "USB serial adapter",
};

// "USB serial adapter (FTDI) — /dev/ttyUSB0", "Serial port — /dev/ttyS0".
export function deviceLabel(device) {
  const usb = Boolean(device.vendorId);
  const kind = DRIVER_KINDS[device.driver] ?? (usb ? "USB serial device" : "Serial port");
  const maker = device.manufacturer || (usb ? device.product : "");
  return maker ? `${kind} (${maker}) — ${device.path}` : `${kind} — ${device.path}`;
}
