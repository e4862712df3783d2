export type Tone = "accent" | "good" | "warn" | "mid" | "bad" | "dead" | "faint";

export const latencyTone = (ms: number): Tone =>
  ms <= 50 ? "good" : ms <= 100 ? "warn" : ms <= 200 ? "mid" : ms <= 400 ? "bad" : "dead";
export const jitterTone = (ms: number): Tone =>
  ms <= 5 ? "good" : ms <= 15 ? "warn" : ms <= 30 ? "mid" : ms <= 50 ? "bad" : "dead";
export const lossTone = (pct: number): Tone =>
  pct <= 0 ? "good" : pct <= 1 ? "warn" : pct <= 3 ? "mid" : pct <= 10 ? "bad" : "dead";
export const scoreTone = (score: number): Tone =>
  score >= 80 ? "good" : score >= 60 ? "warn" : score >= 40 ? "mid" : score >= 20 ? "bad" : "dead";

export const toneText: Record<Tone, string> = {
  accent: "text-accent",
  good: "text-good",
  warn: "text-warn-text",
  mid: "text-mid",
  bad: "text-bad",
  dead: "text-dead",
  faint: "text-faint",
};

export const toneBg: Record<Tone, string> = {
  accent: "bg-accent",
  good: "bg-good",
  warn: "bg-warn",
  mid: "bg-mid",
  bad: "bg-bad",
  dead: "bg-dead",
  faint: "bg-faint",
};
