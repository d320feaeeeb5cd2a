import assert from "node:assert/strict";
import { test } from "node:test";

import {
  createTextDecoder,
  decodeEscapes,
  describeBytes,
  formatHex,
  parseHex,
  withLineEnding,
} from "../../app/lib/bytes.js";

const bytes = (...values) => Uint8Array.from(values);

test("hex messages in the usual spellings give the same bytes", () => {
  const cases = [
    ["41 54 0D", [0x41, 0x54, 0x0d]],
    ["41540d", [0x41, 0x54, 0x0d]],
    ["0x41, 0x54,0x0D", [0x41, 0x54, 0x0d]],
    ["41:54:0d", [0x41, 0x54, 0x0d]],
    ["  a ff\n00 ", [0x0a, 0xff, 0x00]],
    ["", []],
  ];
  for (const [text, expected] of cases) assert.deepEqual(parseHex(text), bytes(...expected), text);
});

test("malformed hex is refused with the group named", () => {
  for (const [text, named] of [["41 5G", /"5G" is not hex/], ["415", /"415" has an odd number/], ["AT", /"AT"/]]) {
    assert.throws(() => parseHex(text), named, text);
  }
});

test("bytes format as upper-case hex pairs", () => {
  assert.equal(formatHex(bytes(0x41, 0x0d, 0x00, 0xff)), "41 0D 00 FF");
  assert.equal(formatHex(bytes()), "");
});

test("escapes in patterns become the bytes they name", () => {
  const cases = [
    ["OK\\r\\n", [0x4f, 0x4b, 0x0d, 0x0a]],
    ["\\t\\e\\0\\\\", [0x09, 0x1b, 0x00, 0x5c]],
    ["\\x41\\xff", [0x41, 0xff]],
    ["°", [0xc2, 0xb0]],
    ["plain", [...Buffer.from("plain")]],
  ];
  for (const [text, expected] of cases) assert.deepEqual(decodeEscapes(text), bytes(...expected), text);
  for (const text of ["\\q", "\\x4", "end\\"]) assert.throws(() => decodeEscapes(text), /not an escape/, text);
});

test("describeBytes writes bytes back the way they are typed", () => {
  assert.equal(describeBytes(bytes(0x41, 0x54, 0x0d, 0x0a, 0x09, 0x5c, 0x00, 0xff)), "AT\\r\\n\\t\\\\\\x00\\xFF");
  assert.deepEqual(decodeEscapes(describeBytes(bytes(0x01, 0x7f, 0x20, 0x0d))), bytes(0x01, 0x7f, 0x20, 0x0d));
});

test("each line ending appends its bytes", () => {
  const cases = [["none", []], ["lf", [10]], ["cr", [13]], ["crlf", [13, 10]]];
  for (const [ending, tail] of cases) {
    assert.deepEqual(withLineEnding(bytes(0x41, 0x54), ending), bytes(0x41, 0x54, ...tail), ending);
  }
  assert.throws(() => withLineEnding(bytes(), "nl"), /unknown line ending/);
});

test("the text view ends lines at CR, LF and CR LF, also across chunks", () => {
  const cases = [
    [["AT\r\r\nOK\r\n"], "AT\n\nOK\n"],
    [["one\r", "\ntwo\r", "three\n"], "one\ntwo\nthree\n"],
    [["\x00\x07\x1b[0m\x7f"], "\u2400\u2407\u241b[0m\u2421"],
    [["tab\there"], "tab\there"],
    [[Buffer.from("°C").subarray(0, 1), Buffer.from("°C").subarray(1)], "°C"],
    [[bytes(0xff, 0x41)], "\ufffdA"],
  ];
  for (const [chunks, expected] of cases) {
    const decode = createTextDecoder();
    const shown = chunks.map((chunk) => decode(typeof chunk === "string" ? Buffer.from(chunk, "latin1") : chunk)).join("");
    assert.equal(shown, expected, JSON.stringify(chunks));
  }
});
