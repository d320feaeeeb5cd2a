import assert from "node:assert/strict";
import { test } from "node:test";

import { classifyAnswer, explainAnswer } from "../../app/lib/answers.js";

test("answers are sorted by what the console does about them", () => {
  const cases = [
    ["read", 200, "hello", "ok"],
    ["read", 503, "Timeout", "nothing"],
    ["read", 503, "No port opened", "not-open"],
    ["read", 502, "Error", "device-gone"],
    ["open", 200, "OK - /dev/pts/3 opened", "ok"],
    ["open", 200, "/dev/pts/3 already opened", "already-open"],
    ["open", 503, "Error opening /dev/x", "open-failed"],
    ["ask", 504, "Error reading", "no-answer"],
    ["ask", 504, "AT\r", "no-answer"],
    ["write", 503, "Timeout", "failed"],
    ["devices", 404, "<html>", "unsupported"],
    ["open", 403, "Forbidden", "refused"],
    ["read", 0, "Failed to fetch", "unreachable"],
  ];
  for (const [request, status, text, kind] of cases) {
    assert.equal(classifyAnswer(request, status, text), kind, `${request} ${status} ${text}`);
  }
});

test("explanations lead with the agent's own text and status", () => {
  const opening = explainAnswer("open-failed", 503, "Error opening /dev/x");
  assert.match(opening, /^Error opening \/dev\/x \(503\): /);
  assert.match(explainAnswer("device-gone", 502, "Error"), /^Error \(502\): .*went away/);
  assert.match(explainAnswer("no-answer", 504, ""), /^HTTP 504: /);
  assert.match(explainAnswer("unreachable", 0, "Failed to fetch"), /^The agent is not reachable/);
});
