import type { JsonValue } from "../lib/host/commands.gen";

/**
 * A node's latest measurement as the net-test store keeps it. Several writers fill the store (the net
 * test, node tests, the quality loops), so every field may be absent; a null figure reads as absent.
 */
export interface NetTest {
  id?: string;
  /** When it was measured (the host's stamp). */
  testedAt?: string;
  name?: string;
  latency?: number;
  entryLatency?: number;
  jitter?: number;
  loss?: number;
  quality?: number;
  /** The test could not reach its target: it says nothing of the node. */
  unknown?: boolean;
  error?: string;
  cdn?: boolean;
  entryOrg?: string;
  entryIsp?: string;
  entryCountry?: string;
  entryCountryCode?: string;
  egress?: { ip?: string; country?: string; countryCode?: string };
}

type JsonObject = { [key: string]: JsonValue };
const isObject = (v: unknown): v is JsonObject => v !== null && typeof v === "object" && !Array.isArray(v);

const NUMBERS = ["latency", "entryLatency", "jitter", "loss", "quality"] as const;
const TEXTS = ["id", "testedAt", "name", "error", "entryOrg", "entryIsp", "entryCountry", "entryCountryCode"] as const;
const FLAGS = ["unknown", "cdn"] as const;

function text(o: JsonObject, k: string): string | undefined {
  const v = o[k];
  return typeof v === "string" ? v : undefined;
}

// An entry keeps its object while the store answers it again or an event patches another entry:
// each is read once.
const seen = new WeakMap<JsonObject, NetTest>();

/** One store entry as a measurement: fields of another kind are left out; a non-object is none. */
export function readNetTest(v: JsonValue | undefined): NetTest | undefined {
  if (!isObject(v)) return undefined;
  const known = seen.get(v);
  if (known) return known;
  const t: NetTest = {};
  for (const k of NUMBERS) if (typeof v[k] === "number") t[k] = v[k];
  for (const k of TEXTS) if (typeof v[k] === "string") t[k] = v[k];
  for (const k of FLAGS) if (typeof v[k] === "boolean") t[k] = v[k];
  const egress = v.egress;
  if (isObject(egress)) t.egress = { ip: text(egress, "ip"), country: text(egress, "country"), countryCode: text(egress, "countryCode") };
  seen.set(v, t);
  return t;
}

export type NetTests = Record<string, NetTest>;

/** The store's entries by their keys, each read as a measurement. */
export function readNetTests(tests: Record<string, JsonValue> | null | undefined): NetTests {
  const out: NetTests = {};
  if (!isObject(tests)) return out;
  for (const [k, v] of Object.entries(tests)) {
    const t = readNetTest(v);
    if (t) out[k] = t;
  }
  return out;
}
