// Bytes as the console shows and sends them: hex, escapes, line endings and
// the text view. Nothing here touches the page, so node's test runner checks
// it directly.

const encoder = new TextEncoder();

// What each choice of the "Line ending" select appends to a message.
export const LINE_ENDINGS = Object.freeze({
  none: "",
  lf: "\n",
  cr: "\r",
  crlf: "\r\n",
});

export function encodeText(text) {
  return encoder.encode(text);
}

export function concatBytes(...parts) {
  const total = parts.reduce((sum, part) => sum + part.length, 0);
  const joined = new Uint8Array(total);
  let offset = 0;
  for (const part of parts) {
    joined.set(part, offset);
    offset += part.length;
  }
  return joined;
}

export function withLineEnding(bytes, ending) {
  if (!(ending in LINE_ENDINGS)) throw new Error(`unknown line ending "${ending}"`);
  return concatBytes(bytes, encodeText(LINE_ENDINGS[ending]));
}

// "41 54 0D", "41540d", "0x41,0x54" and "41:54:0D" all give the same bytes.
// A group of an odd number of digits is refused rather than guessed at,
// except a single digit, which is one byte ("A" is 0A).
export function parseHex(text) {
  const bytes = [];
  for (const rawGroup of text.split(/[\s,:;]+/)) {
    if (rawGroup === "") continue;
    const group = rawGroup.replace(/^0x/i, "");
    if (!/^[0-9a-f]+$/i.test(group)) throw new Error(`"${rawGroup}" is not hex (use 0-9 and A-F, e.g. 41 54 0D)`);
    if (group.length === 1) {
      bytes.push(parseInt(group, 16));
      continue;
    }
    if (group.length % 2 !== 0) throw new Error(`"${rawGroup}" has an odd number of hex digits`);
    for (let i = 0; i < group.length; i += 2) bytes.push(parseInt(group.slice(i, i + 2), 16));
  }
  return Uint8Array.from(bytes);
}

export function formatHex(bytes) {
  return Array.from(bytes, (byte) => byte.toString(16).toUpperCase().padStart(2, "0")).join(" ");
}

const SIMPLE_ESCAPES = { r: 13, n: 10, t: 9, "0": 0, "\\": 92, e: 27 };

// Decodes what a person types for an end pattern or an escaped message:
// \r \n \t \e \0 \\ and \xHH; everything else is sent as UTF-8.
export function decodeEscapes(text) {
  const parts = [];
  let plain = "";
  for (let i = 0; i < text.length; i++) {
    const char = text[i];
    if (char !== "\\") {
      plain += char;
      continue;
    }
    const next = text[i + 1];
    let byte;
    if (next in SIMPLE_ESCAPES) {
      byte = SIMPLE_ESCAPES[next];
      i += 1;
    } else if (next === "x" && /^[0-9a-f]{2}$/i.test(text.slice(i + 2, i + 4))) {
      byte = parseInt(text.slice(i + 2, i + 4), 16);
      i += 3;
    } else {
      const shown = next === undefined ? "\\ at the end" : `\\${next}`;
      throw new Error(`${shown} is not an escape (use \\r \\n \\t \\e \\0 \\\\ or \\xHH)`);
    }
    parts.push(encodeText(plain), Uint8Array.of(byte));
    plain = "";
  }
  parts.push(encodeText(plain));
  return concatBytes(...parts);
}

// The inverse for display: bytes as a person would type them as a pattern.
export function describeBytes(bytes) {
  let text = "";
  for (const byte of bytes) {
    if (byte === 13) text += "\\r";
    else if (byte === 10) text += "\\n";
    else if (byte === 9) text += "\\t";
    else if (byte === 92) text += "\\\\";
    else if (byte >= 32 && byte < 127) text += String.fromCharCode(byte);
    else text += `\\x${byte.toString(16).toUpperCase().padStart(2, "0")}`;
  }
  return text;
}

// Turns received bytes into lines of text, chunk after chunk: CR LF, a lone
// CR and LF each end a line (a CR ending one chunk and an LF starting the
// next count once), other control bytes show as their Unicode pictures
// (U+2400...), and what is not UTF-8 shows as U+FFFD. The decoder keeps a
// character split between two chunks whole.
export function createTextDecoder() {
  const decoder = new TextDecoder("utf-8", { fatal: false });
  let pendingCR = false;
  return function decode(bytes) {
    let text = decoder.decode(bytes, { stream: true });
    if (pendingCR && text.startsWith("\n")) text = text.slice(1);
    pendingCR = text.endsWith("\r");
    return text
      .replace(/\r\n?/g, "\n")
      .replace(/[\x00-\x08\x0b-\x1f]/g, (c) => String.fromCharCode(0x2400 + c.charCodeAt(0)))
      .replace(/\x7f/g, "\u2421");
  };
}
