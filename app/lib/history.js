// Earlier messages, recalled with Up and Down as in a shell: Up walks back,
// Down walks forward and past the newest returns to what was being typed.

export const HISTORY_LIMIT = 100;

export function createHistory(limit = HISTORY_LIMIT) {
  const entries = [];
  let position = 0; // entries.length = the line being typed
  let draft = "";
  return {
    add(text) {
      if (text !== "" && entries[entries.length - 1] !== text) entries.push(text);
      if (entries.length > limit) entries.shift();
      position = entries.length;
      draft = "";
    },
    previous(current) {
      if (position === entries.length) draft = current;
      if (position > 0) position -= 1;
      return entries.length ? entries[position] : current;
    },
    next(current) {
      if (position >= entries.length) return current;
      position += 1;
      return position === entries.length ? draft : entries[position];
    },
  };
}
