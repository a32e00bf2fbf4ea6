// Looking a text from outside (the console, the relay, the native side, storage) up in a table:
// only the table's own entries match, never what every object inherits ("constructor",
// "__proto__", "toString", ...).
export function own<T>(table: Readonly<Record<string, T>>, key: string): T | undefined {
  return Object.hasOwn(table, key) ? table[key] : undefined;
}
