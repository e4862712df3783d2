import { AppShell } from "../../shell/AppShell";

// Screens that later releases fill in: the shell, navigation and title are already theirs.
export function PendingScreen({ title, tag }: { title: string; tag: string }) {
  return (
    <AppShell>
      <div className="p-6">
        <div className="label-mono">{tag}</div>
        <h1 className="font-display mt-1 text-xl font-semibold">{title}</h1>
        <p className="mt-3 text-sm text-muted-foreground">此页面将在后续版本中提供。</p>
      </div>
    </AppShell>
  );
}
