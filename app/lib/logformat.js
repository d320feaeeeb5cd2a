// The log as text: received bytes as lines (text view) or as hex rows,
// what was sent on lines of its own, optional time stamps. The page appends
// each entry's pieces as they come; "Save log" joins the same pieces.

import { createTextDecoder, describeBytes, formatHex } from "./bytes.js";

export const HEX_ROW_BYTES = 16;

export function timeStamp(time) {
  const date = new Date(time);
  const two = (n) => String(n).padStart(2, "0");
  return `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}.${String(date.getMilliseconds()).padStart(3, "0")}`;
}

// entry: { time, direction: "in" | "out", bytes }. format(entry) returns
// [{ text, direction }] pieces.
export function createLogFormatter({ view = "text", stamps = false } = {}) {
  const decode = createTextDecoder();
  let lineStart = true;
  const stampOf = (entry) => (stamps ? `${timeStamp(entry.time)} ` : "");

  function textPieces(entry) {
    if (entry.direction === "out") {
      const text = `${lineStart ? "" : "\n"}${stampOf(entry)}→ ${describeBytes(entry.bytes)}\n`;
      lineStart = true;
      return [{ text, direction: "out" }];
    }
    let text = "";
    for (const char of decode(entry.bytes)) {
      if (lineStart) text += stampOf(entry);
      text += char;
      lineStart = char === "\n";
    }
    return text ? [{ text, direction: "in" }] : [];
  }

  function hexPieces(entry) {
    const arrow = entry.direction === "out" ? "→" : "←";
    const rows = [];
    for (let i = 0; i < entry.bytes.length; i += HEX_ROW_BYTES) {
      rows.push(`${stampOf(entry)}${arrow} ${formatHex(entry.bytes.subarray(i, i + HEX_ROW_BYTES))}\n`);
    }
    return rows.length ? [{ text: rows.join(""), direction: entry.direction }] : [];
  }

  return (entry) => (view === "hex" ? hexPieces(entry) : textPieces(entry));
}

export function formatLog(entries, options) {
  const format = createLogFormatter(options);
  return entries.flatMap((entry) => format(entry)).map((piece) => piece.text).join("");
}
