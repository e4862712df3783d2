// Joins class lists so that the caller's classes win: a base utility whose properties the caller's
// classes set again (under the same variants) is dropped rather than left to the sheet's order.
const SIDES = { t: ["t"], b: ["b"], l: ["l"], r: ["r"], x: ["l", "r"], y: ["t", "b"], "": ["t", "b", "l", "r"] } as const;

function props(bare: string): string[] {
  let m = /^(p|m)([xytblr]?)-/.exec(bare);
  if (m) return SIDES[m[2] as keyof typeof SIDES].map((s) => `${m![1]}${s}`);
  m = /^(min-w|max-w|w|min-h|max-h|h)-/.exec(bare);
  if (m) return [m[1]];
  if (/^size-/.test(bare)) return ["w", "h"];
  if (/^rounded(?:-|$)/.test(bare)) return ["radius"];
  if (/^text-(?:xs|sm|base|lg|xl|\dxl|\[\d)/.test(bare)) return ["font-size"];
  if (/^bg-/.test(bare)) return ["background"];
  if (/^(?:flex|grid|block|inline|inline-block|inline-flex|hidden)$/.test(bare)) return ["display"];
  return [];
}

function split(cls: string): { variant: string; props: string[] } {
  const bare = cls.replace(/^(?:[a-z0-9-]+:)+/, "");
  return { variant: cls.slice(0, cls.length - bare.length), props: props(bare) };
}

export function cn(base: string, extra?: string | false | null): string {
  if (!extra) return base;
  const taken = new Set<string>();
  for (const c of extra.split(/\s+/).filter(Boolean)) {
    const s = split(c);
    for (const p of s.props) taken.add(s.variant + p);
  }
  const kept = base.split(/\s+/).filter((c) => {
    if (!c) return false;
    const s = split(c);
    return s.props.length === 0 || !s.props.every((p) => taken.has(s.variant + p));
  });
  return [...kept, extra].join(" ");
}
