// Joins class lists; the caller's classes come last so that, for Tailwind utilities of the same property,
// the later one in the generated sheet is not relied on: conflicting base classes are dropped instead.
const GROUPS: readonly RegExp[] = [
  /^(?:p|px|py|pt|pb|pl|pr)-/,
  /^(?:m|mx|my|mt|mb|ml|mr)-/,
  /^(?:w|min-w|max-w)-/,
  /^(?:h|min-h|max-h)-/,
  /^rounded(?:-|$)/,
  /^text-(?:xs|sm|base|lg|xl|\dxl|\[\d)/,
  /^bg-/,
  /^(?:flex|grid|block|inline|inline-block|inline-flex|hidden)$/,
];

function group(cls: string): number {
  const bare = cls.replace(/^(?:[a-z0-9-]+:)+/, "");
  const prefix = cls.slice(0, cls.length - bare.length);
  const i = GROUPS.findIndex((g) => g.test(bare));
  return i < 0 ? -1 : i * 1000 + prefix.length;
}

export function cn(base: string, extra?: string | false | null): string {
  if (!extra) return base;
  const taken = new Set(extra.split(/\s+/).filter(Boolean).map(group).filter((g) => g >= 0));
  const kept = base.split(/\s+/).filter((c) => c && !taken.has(group(c)));
  return [...kept, extra].join(" ");
}
