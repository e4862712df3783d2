/** The items of a declared list that are records: a list the host left out is empty, and null or non-object items are left out. */
export const present = <T extends object>(v: readonly (T | null)[] | null | undefined): T[] =>
  Array.isArray(v) ? v.filter((x): x is T => x !== null && typeof x === "object" && !Array.isArray(x)) : [];
