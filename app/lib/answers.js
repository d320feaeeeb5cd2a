// What the agent's answers mean, in words a person can act on. The agent's
// own text and status always come along, so nothing is hidden behind a
// friendlier phrase.

export const AGENT_NOT_REACHABLE = "not reachable";

// Sorts an answer into what the console does about it. `request` names the
// call ("read", "open", "write", "ask", "close", "setline", "lines", "break", ...),
// `status` is 0 when no HTTP answer came at all.
export function classifyAnswer(request, status, text) {
  if (status === 0) return "unreachable";
  if (status >= 200 && status < 300) {
    if (request === "open" && / already opened$/.test(text)) return "already-open";
    return "ok";
  }
  if (status === 403) return "refused";
  if (status === 404) return "unsupported";
  if (status === 503 && text === "Timeout" && request === "read") return "nothing";
  if (status === 503 && text === "No port opened") return "not-open";
  if (status === 503 && text.startsWith("Error opening")) return "open-failed";
  if (status === 502) return "device-gone";
  if (status === 504) return "no-answer";
  return "failed";
}

const EXPLANATIONS = {
  unreachable: "The agent is not reachable. Is it running? Start it with \"make run\"; the console carries on once it answers again.",
  refused: "The agent refused the request because it did not come from its own page.",
  unsupported: "This agent does not offer that request.",
  "not-open": "The agent has no such port open (was it restarted?). Open the device again.",
  "open-failed": "Check the path, that the device is plugged in, that no other program holds it, and that you may use it (e.g. the dialout group).",
  "device-gone": "The device stopped answering or went away (unplugged?). Plug it back in and press Open again.",
  "no-answer": "The device did not answer in time, or not with the expected end.",
  failed: "The request failed.",
};

// One line for the page: the agent's own words and status first, then what
// they mean.
export function explainAnswer(kind, status, text) {
  const explanation = EXPLANATIONS[kind] ?? "";
  if (status === 0) return explanation;
  const own = text ? `${text} (${status})` : `HTTP ${status}`;
  return explanation ? `${own}: ${explanation}` : own;
}
