import { Component, useEffect, type ErrorInfo, type ReactNode } from "react";
import { Link } from "@tanstack/react-router";
import { TriangleAlert } from "lucide-react";

/** What a screen that failed shows in its place: the window around it stays. */
export function ScreenErrorPanel({ error, onRetry }: { error: unknown; onRetry: () => void }) {
  useEffect(() => console.error("[screen] 页面出错:", error), [error]);
  const detail = error instanceof Error ? error.message : typeof error === "string" ? error : "";
  return (
    <div role="alert" data-testid="screen-error" className="grid min-h-[60vh] place-items-center p-8 text-center">
      <div className="max-w-md">
        <TriangleAlert className="mx-auto text-warn-text" size={28} />
        <h1 className="mt-3 text-lg font-semibold">这个页面没能显示出来</h1>
        <p className="mt-2 text-sm text-muted-foreground">页面加载或显示时出了错。连接和内核不受影响，可以重试，或先回到仪表盘。</p>
        {detail && <p className="mt-2 break-all font-mono text-[11px] text-faint">{detail}</p>}
        <div className="mt-5 flex justify-center gap-3">
          <button type="button" onClick={onRetry} className="rounded-lg border border-accent px-3 py-1.5 text-sm text-accent">
            重试
          </button>
          <Link to="/" onClick={onRetry} className="rounded-lg border border-border px-3 py-1.5 text-sm text-muted-foreground">
            返回仪表盘
          </Link>
        </div>
      </div>
    </div>
  );
}

interface BoundaryProps {
  /** A new value (the path) starts the screen afresh. */
  resetKey: string;
  children?: ReactNode;
}

/** Catches what a screen's parts throw while drawing, so that the title bar and the navigation stay. */
export class ScreenBoundary extends Component<BoundaryProps, { error: unknown; key: string }> {
  state = { error: undefined as unknown, key: this.props.resetKey };

  static getDerivedStateFromError(error: unknown) {
    return { error: error ?? "未知错误" };
  }

  static getDerivedStateFromProps(props: BoundaryProps, state: { error: unknown; key: string }) {
    return props.resetKey !== state.key ? { error: undefined, key: props.resetKey } : null;
  }

  componentDidCatch(_error: unknown, _info: ErrorInfo) {}

  render() {
    if (this.state.error !== undefined) return <ScreenErrorPanel error={this.state.error} onRetry={() => this.setState({ error: undefined })} />;
    return this.props.children;
  }
}
