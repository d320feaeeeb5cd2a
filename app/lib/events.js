// The event stream of /serial/events: each event's data is the base64 of
// bytes the device sent; "closed" says the port was closed, "error" (data =
// the reason) that the device went away; comment lines keep the connection
// alive.

export function decodeBase64(text) {
  const binary = atob(text.replace(/\s+/g, ""));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// Feeds text as it arrives, in pieces of any size, and calls onEvent with
// { type, data } for each complete event (type "message" unless named).
export function createEventParser(onEvent) {
  let pending = "";
  let type = "";
  let data = [];
  function takeLine(line) {
    if (line === "") {
      if (data.length > 0 || type !== "") onEvent({ type: type || "message", data: data.join("\n") });
      type = "";
      data = [];
      return;
    }
    if (line.startsWith(":")) return;
    const colon = line.indexOf(":");
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? "" : line.slice(colon + 1);
    if (value.startsWith(" ")) value = value.slice(1);
    if (field === "event") type = value;
    else if (field === "data") data.push(value);
  }
  return function push(text) {
    pending += text;
    // A CR at the very end may be the first half of CR LF: it waits.
    const cut = pending.endsWith("\r") ? pending.length - 1 : pending.length;
    const lines = pending.slice(0, cut).split(/\r\n|\r|\n/);
    pending = lines.pop() + pending.slice(cut);
    for (const line of lines) takeLine(line);
  };
}

// Whether an answer to /serial/events is the stream (rather than the 404
// page of an agent without it, or a failure).
export function isEventStream(answer) {
  const type = answer?.headers?.get("Content-Type") ?? "";
  return answer?.status === 200 && type.toLowerCase().startsWith("text/event-stream");
}
