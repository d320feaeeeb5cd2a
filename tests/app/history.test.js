import assert from "node:assert/strict";
import { test } from "node:test";

import { createHistory } from "../../app/lib/history.js";

test("Up walks back through sent messages, Down returns to the draft", () => {
  const history = createHistory();
  for (const message of ["ATI", "AT", "AT", "ATZ"]) history.add(message);
  const steps = [
    ["previous", "draft", "ATZ"],
    ["previous", "ATZ", "AT"],
    ["previous", "AT", "ATI"],
    ["previous", "ATI", "ATI"],
    ["next", "ATI", "AT"],
    ["next", "AT", "ATZ"],
    ["next", "ATZ", "draft"],
    ["next", "draft", "draft"],
  ];
  for (const [direction, field, expected] of steps) assert.equal(history[direction](field), expected, `${direction} from ${field}`);
});

test("the history keeps only its newest entries and ignores empty ones", () => {
  const history = createHistory(2);
  for (const message of ["one", "", "two", "three"]) history.add(message);
  assert.equal(history.previous(""), "three");
  assert.equal(history.previous("three"), "two");
  assert.equal(history.previous("two"), "two");
  assert.equal(createHistory().previous("typed"), "typed");
});
