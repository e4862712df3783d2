import { memo, useMemo } from "react";

export type NameSegment = { text: string } | { flag: string };

const RI_A = 0x1f1e6;
const RI_Z = 0x1f1ff;
const isIndicator = (cp: number | undefined) => cp !== undefined && cp >= RI_A && cp <= RI_Z;

/** Splits a node name into text runs and flags written as regional-indicator pairs. */
export function splitNameFlags(name: string): NameSegment[] {
  const cps = Array.from(name, (c) => c.codePointAt(0) as number);
  const out: NameSegment[] = [];
  let text = "";
  for (let i = 0; i < cps.length; ) {
    const a = cps[i];
    const b = cps[i + 1];
    if (isIndicator(a) && isIndicator(b)) {
      if (text) out.push({ text });
      text = "";
      out.push({ flag: String.fromCharCode(97 + a - RI_A, 97 + (b as number) - RI_A) });
      i += 2;
    } else {
      text += String.fromCodePoint(a);
      i += 1;
    }
  }
  if (text) out.push({ text });
  return out;
}

export function Flag({ code: raw, className }: { code: string; className?: string }) {
  const code = nameText(raw).toLowerCase();
  if (!/^[a-z]{2}$/.test(code)) return null;
  return (
    <span
      className={`fi fi-${code} rounded-[2px] ${className ?? ""}`}
      style={{ marginRight: "0.25rem", verticalAlign: "-0.1em" }}
      title={code.toUpperCase()}
    />
  );
}

/** A name as text: a missing one (the host left the field out or sent null) is empty, never a failure. */
export const nameText = (name: unknown): string => (typeof name === "string" ? name : name === undefined || name === null ? "" : String(name));

export const NodeName = memo(function NodeName({ name: raw, className }: { name: unknown; className?: string }) {
  const name = nameText(raw);
  const segments = useMemo(() => splitNameFlags(name), [name]);
  if (!segments.some((s) => "flag" in s)) return <span className={className}>{name}</span>;
  return (
    <span className={className}>
      {segments.map((s, i) => ("flag" in s ? <Flag key={i} code={s.flag} /> : <span key={i}>{s.text}</span>))}
    </span>
  );
});
