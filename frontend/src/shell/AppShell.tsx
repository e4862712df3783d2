import { useEffect, useState, type MouseEvent, type ReactNode } from "react";
import { Link, useRouterState } from "@tanstack/react-router";
import { Minus, Square, X } from "lucide-react";
import { useHostQuery } from "../lib/host/query";
import { inHost, invokeHost, listenHost } from "../lib/host/transport";
import { hostApi, type StateSnapshot } from "../lib/host/api";
import { useTheme } from "../theme/theme";
import { ConfirmDialog } from "./ConfirmDialog";
import { DOCS_URL, SITE_URL } from "./links";
import { loadFontSheet } from "./font-sheet";
import { openExternal } from "./open-external";
import { NAV_ITEMS, navActive } from "./route-meta";
import { ThemeButton } from "./ThemeButton";
import { ScreenBoundary } from "./ScreenError";
import type { DeviceList } from "../lib/host/commands.gen";

export const SHELL_STATE_PLACEHOLDER = {
  connected: false,
  connectionState: "disconnected",
  settings: { tun: false },
  nodeCount: 0,
} as unknown as StateSnapshot & { nodeCount: number };

// Connection events refresh the shell's state at once; this poll only catches what no event reports.
const SHELL_POLL_MS = 30_000;

const fire = (cmd: string, args?: object) => {
  invokeHost(cmd, args).catch(() => undefined);
};

const STATUS_LOOK: Record<string, { text: string; tone: string; dot: string }> = {
  connected: { text: "已连接", tone: "text-good", dot: "bg-good" },
  connecting: { text: "连接中", tone: "text-accent", dot: "bg-accent" },
  disconnecting: { text: "断开中", tone: "text-warn-text", dot: "bg-warn" },
};
const STATUS_IDLE = { text: "未连接", tone: "text-faint", dot: "bg-faint" };

export function tunShown(s: Partial<StateSnapshot> | undefined): boolean {
  const settingTun = s?.settings?.tun === true;
  if (s?.connected) return s.tunActive ?? settingTun;
  return settingTun;
}

export function planLabel(devices: Partial<DeviceList> | null | undefined): string | undefined {
  const sync = devices?.sync;
  if (!sync || sync.paired !== true) return undefined;
  if (sync.identity === "guest") return "匿名";
  return sync.plan === "pro" ? "尊贵VIP" : "免费版";
}

function isDragTarget(e: MouseEvent) {
  const t = e.target as HTMLElement;
  return !t.closest("button, a, input, select, textarea, [data-no-drag]");
}

function TitleBar({ macos }: { macos: boolean }) {
  const host = inHost();
  const { data: state } = useHostQuery(["state", "shell"], (api) => api.getShellState(), {
    refetchInterval: SHELL_POLL_MS,
    placeholderData: SHELL_STATE_PLACEHOLDER,
  });
  const { data: caps } = useHostQuery(["capabilities", "shell"], (api) => api.getCapabilities(), { staleTime: Infinity });
  const { data: devices } = useHostQuery(["devices", "shell"], (api) => api.getDevices(), { refetchInterval: 60_000 });
  const { mode } = useTheme();
  const dark = mode === "dark" || (mode === "system" && document.documentElement.classList.contains("dark"));
  const word = state?.connectionState || "disconnected";
  const look = STATUS_LOOK[word] ?? STATUS_IDLE;
  const plan = planLabel(devices);
  const version = caps?.coreVersion;
  return (
    <header
      className="flex h-11 shrink-0 select-none items-center justify-between border-b border-border bg-background pr-1"
      style={{ paddingLeft: macos ? 80 : 12 }}
      onMouseDown={(e) => {
        if (host && e.button === 0 && isDragTarget(e)) fire("window_start_drag");
      }}
    >
      <button
        type="button"
        title={SITE_URL}
        onClick={() => openExternal(SITE_URL)}
        className="flex items-center gap-2 rounded-md px-1 text-xs text-muted-foreground"
      >
        <span className="pulse-soft size-1.5 rounded-full bg-accent" />
        <img src={dark ? "/lockup-on-dark.svg" : "/lockup-on-light.svg"} alt="Zephlin" className="h-[19px]" />
        {version && <span className="font-mono">· {version}</span>}
        {plan && <span> · {plan}</span>}
      </button>
      <div className="flex items-center gap-1">
        <div data-testid="title-status" className="mr-1 hidden items-center gap-1.5 font-mono text-[11px] sm:flex">
          <span className={`size-1.5 rounded-full ${look.dot}`} />
          <span className={look.tone}>{look.text}</span>
          <span className="text-faint"> · </span>
          <span className="text-muted-foreground">{tunShown(state) ? "TUN" : "系统代理"}</span>
        </div>
        <ThemeButton />
        {host && !macos && <WindowButtons />}
      </div>
    </header>
  );
}

function WindowButtons() {
  return (
    <div className="ml-1 flex">
      <button type="button" aria-label="最小化" onClick={() => fire("window_minimize")} className="grid size-8 place-items-center rounded-md text-muted-foreground hover:bg-raised">
        <Minus size={14} />
      </button>
      <button type="button" aria-label="最大化" onClick={() => fire("window_toggle_maximize")} className="grid size-8 place-items-center rounded-md text-muted-foreground hover:bg-raised">
        <Square size={12} />
      </button>
      <button type="button" aria-label="关闭" onClick={() => fire("window_close")} className="grid size-8 place-items-center rounded-md text-muted-foreground hover:bg-bad hover:text-white">
        <X size={14} />
      </button>
    </div>
  );
}

/** The window's chrome alone, for when the shell itself could not be drawn: it reads nothing from the host. */
export function BareTitleBar() {
  const host = inHost();
  return (
    <header
      data-testid="bare-title-bar"
      className="flex h-11 shrink-0 select-none items-center justify-between border-b border-border bg-background pl-3 pr-1"
      onMouseDown={(e) => {
        if (host && e.button === 0 && isDragTarget(e)) fire("window_start_drag");
      }}
    >
      <span className="text-xs text-muted-foreground">Zephlin</span>
      {host && <WindowButtons />}
    </header>
  );
}

const one = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v.toFixed(1) : "0.0");

function MemoryCard() {
  const { data } = useHostQuery(["processMemory"], (api) => api.getProcessMemory(), { refetchInterval: 5000 });
  const d = data?.details;
  const rows: [string, unknown][] = [
    ["主进程", d?.main],
    ["ZP UI", d?.webview],
    ["内核", d?.kernel],
  ];
  if (d && d.others !== 0) rows.push(["其它", d.others]);
  return (
    <div className="m-3 rounded-xl border border-border bg-surface p-3">
      <div className="label-mono">私有内存</div>
      <div className="mt-2 flex items-baseline justify-between text-xs">
        <span>Zephlin</span>
        <span className="font-mono">{one(data?.workingSetMb)} MB</span>
      </div>
      {rows.map(([k, v]) => (
        <div key={k} className="mt-1 flex justify-between font-mono text-[11px] text-muted-foreground">
          <span>{k}</span>
          <span>{one(v)}</span>
        </div>
      ))}
    </div>
  );
}

function Sidebar({ path }: { path: string }) {
  return (
    <nav className="hidden w-[204px] shrink-0 flex-col border-r border-border bg-background md:flex" aria-label="导航">
      <div className="label-mono px-4 pb-2 pt-4">导航</div>
      <div className="flex flex-col gap-0.5 px-2">
        {NAV_ITEMS.map((it) => {
          const on = navActive(it.path, path);
          return (
            <Link
              key={it.path}
              to={it.path}
              data-active={on ? "true" : undefined}
              className={`flex items-center gap-2.5 rounded-lg px-3 py-2 text-sm ${on ? "bg-surface ring-1 ring-accent/60" : "text-muted-foreground hover:bg-raised"}`}
            >
              <span className={`w-4 text-center ${on ? "text-accent" : ""}`}>{it.glyph}</span>
              <span className="flex-1">{it.label}</span>
              <span className="font-mono text-[10px] text-faint">{it.index}</span>
            </Link>
          );
        })}
      </div>
      <div className="mt-auto">
        <MemoryCard />
      </div>
    </nav>
  );
}

function BottomBar({ path }: { path: string }) {
  // Five items fit the bar; the rest (工具, 设置) are one tap away under "更多".
  const [open, setOpen] = useState(false);
  const rest = NAV_ITEMS.slice(5);
  const restOn = rest.some((it) => navActive(it.path, path));
  useEffect(() => setOpen(false), [path]);
  return (
    <nav className="fixed inset-x-0 bottom-0 z-40 flex h-16 border-t border-border bg-background md:hidden" aria-label="导航">
      {NAV_ITEMS.slice(0, 5).map((it) => {
        const on = navActive(it.path, path);
        return (
          <Link key={it.path} to={it.path} className={`flex flex-1 flex-col items-center justify-center gap-0.5 text-[11px] ${on ? "text-accent" : "text-muted-foreground"}`}>
            <span className="text-base">{it.glyph}</span>
            <span>{it.label}</span>
          </Link>
        );
      })}
      {rest.length > 0 && (
        <div className="relative flex flex-1">
          <button
            type="button"
            aria-expanded={open}
            aria-haspopup="menu"
            onClick={() => setOpen((v) => !v)}
            className={`flex flex-1 flex-col items-center justify-center gap-0.5 text-[11px] ${restOn || open ? "text-accent" : "text-muted-foreground"}`}
          >
            <span className="text-base">⋯</span>
            <span>更多</span>
          </button>
          {open && (
            <div role="menu" className="absolute bottom-[68px] right-1 min-w-[120px] rounded-xl border border-border bg-popover p-1 shadow-panel">
              {rest.map((it) => (
                <Link
                  key={it.path}
                  to={it.path}
                  role="menuitem"
                  className={`flex items-center gap-2 rounded-lg px-3 py-2 text-sm ${navActive(it.path, path) ? "text-accent" : "text-foreground hover:bg-raised"}`}
                >
                  <span>{it.glyph}</span>
                  <span>{it.label}</span>
                </Link>
              ))}
            </div>
          )}
        </div>
      )}
    </nav>
  );
}

function UpdateBanner({ skipped, api }: { skipped: unknown; api: { dismiss: () => void; dismissed: boolean } }) {
  const { data } = useHostQuery(["update-check"], (a) => a.checkUpdate(), { staleTime: Infinity, retry: false });
  if (!data?.ok || !data.hasUpdate || api.dismissed) return null;
  if (typeof skipped === "string" && skipped === data.latestVersion) return null;
  const skip = () => {
    api.dismiss();
    hostApi().updateSettings({ updateSkipped: data.latestVersion ?? null }).catch(() => undefined);
  };
  return (
    <div className="mx-4 mt-4 flex flex-wrap items-center gap-3 rounded-xl border border-accent/40 bg-accent/10 px-4 py-2.5 text-sm">
      <span className="flex-1">
        发现新版本 <b>{data.latestVersion}</b>（当前 {data.currentVersion}）
      </span>
      <button type="button" className="text-accent" onClick={() => data.url && openExternal(data.url)}>
        前往下载
      </button>
      <button type="button" className="text-muted-foreground" onClick={skip}>
        跳过此版本
      </button>
      <button type="button" aria-label="关闭" className="text-muted-foreground" onClick={api.dismiss}>
        ✕
      </button>
    </div>
  );
}

function CloseRequestDialog() {
  const [open, setOpen] = useState(false);
  const [remember, setRemember] = useState(false);
  useEffect(() => {
    if (!inHost()) return;
    let off: (() => void) | undefined;
    let gone = false;
    listenHost("zephlin://close-request", () => setOpen(true))
      .then((u) => (gone ? u() : (off = u)))
      .catch(() => undefined);
    const noMenu = (e: Event) => e.preventDefault();
    window.addEventListener("contextmenu", noMenu);
    return () => {
      gone = true;
      off?.();
      window.removeEventListener("contextmenu", noMenu);
    };
  }, []);
  const decide = (action: "quit" | "tray") => {
    setOpen(false);
    fire("window_close_decision", { action, remember });
  };
  return (
    <ConfirmDialog
      open={open}
      tone="accent"
      title="关闭 Zephlin"
      description={
        <>
          <p>关闭窗口时，要最小化到系统托盘继续后台运行，还是直接退出程序？</p>
          <label className="mt-3 flex items-center gap-2 text-foreground">
            <input type="checkbox" checked={remember} onChange={(e) => setRemember(e.target.checked)} />
            记住我的选择，下次不再提示
          </label>
        </>
      }
      note="可随时在 设置 → 基础 中修改"
      cancelLabel="取消"
      secondaryLabel="最小化到托盘"
      onSecondary={() => decide("tray")}
      confirmLabel="退出程序"
      onConfirm={() => decide("quit")}
      onCancel={() => setOpen(false)}
    />
  );
}

function FirstRunDialog({ state, isPlaceholder }: { state: (StateSnapshot & { nodeCount?: number }) | undefined; isPlaceholder: boolean }) {
  const [answered, setAnswered] = useState(false);
  const [step, setStep] = useState<1 | 2>(1);
  const devices = useHostQuery(["devices", "shell"], (api) => api.getDevices(), { refetchInterval: 60_000 });
  const paired = devices.data?.sync?.paired === true;
  const due =
    !answered &&
    !isPlaceholder &&
    state !== undefined &&
    devices.isFetched &&
    state.settings?.firstRunSeen !== true &&
    (state.nodeCount ?? state.nodes?.length ?? 0) === 0 &&
    !paired;
  const install = (id: "recommended" | "custom") => {
    setAnswered(true);
    void (async () => {
      await hostApi().updateSettings({ firstRunSeen: true }).catch(() => undefined);
      await hostApi().installProfile(id).catch(() => undefined);
    })();
  };
  if (step === 1)
    return (
      <ConfirmDialog
        open={due}
        tone="accent"
        title="欢迎使用 Zephlin"
        description="首次使用建议先阅读官方文档，了解产品用法、订阅导入与分流策略配置。"
        note="ZEPHLIN 帮助中心 · 文档与使用指南"
        actionLabel="WELCOME · DOCS"
        confirmLabel="查看文档"
        cancelLabel="开始使用"
        onConfirm={() => {
          setStep(2);
          openExternal(DOCS_URL);
        }}
        onCancel={() => setStep(2)}
      />
    );
  return (
    <ConfirmDialog
      open={due}
      tone="accent"
      title="已为你准备推荐分流方案"
      description={
        <div className="space-y-0.5">
          <p>· 广告拦截（5.4 万条规则）→ 拦截</p>
          <p>· 国内网站 + 局域网 → 直连</p>
          <p>· 被墙名单 → 默认代理出口</p>
          <p>· AI / 流媒体 / 社媒 → 可独立选择出口</p>
          <p className="pt-1">
            规则集由 Zephlin 每日自动更新。
            <button type="button" className="text-accent" onClick={() => openExternal(DOCS_URL)}>
              查看文档
            </button>
          </p>
        </div>
      }
      note="ROUTING PROFILE · 可在 设置 → 配置管理 中随时切换"
      actionLabel="WELCOME · PROFILE"
      confirmLabel="使用推荐方案"
      cancelLabel="空白开始·完全自定义"
      onConfirm={() => install("recommended")}
      onCancel={() => install("custom")}
    />
  );
}

export function AppShell({ children }: { children?: ReactNode }) {
  const path = useRouterState({ select: (s) => s.location.pathname });
  const state = useHostQuery(["state", "shell"], (api) => api.getShellState(), {
    refetchInterval: SHELL_POLL_MS,
    placeholderData: SHELL_STATE_PLACEHOLDER,
  });
  const { data: caps } = useHostQuery(["capabilities", "shell"], (api) => api.getCapabilities(), { staleTime: Infinity });
  const [dismissed, setDismissed] = useState(false);
  const macos = caps?.platform === "macos";
  // The downloaded CJK font from the start, not only once the settings' font row is shown.
  const { data: font } = useHostQuery(["font-status"], (api) => api.getFontStatus(), { staleTime: Infinity });
  useEffect(() => {
    if (font?.installed === true) loadFontSheet(font.dir);
  }, [font?.installed, font?.dir]);
  return (
    <div className="flex h-screen flex-col overflow-hidden bg-background text-foreground">
      <TitleBar macos={macos} />
      <div className="flex min-h-0 flex-1">
        <Sidebar path={path} />
        <main className="min-w-0 flex-1 overflow-y-auto bg-panel pb-20 md:pb-0">
          <UpdateBanner skipped={state.data?.settings?.updateSkipped} api={{ dismissed, dismiss: () => setDismissed(true) }} />
          <ScreenBoundary resetKey={path}>{children}</ScreenBoundary>
        </main>
      </div>
      <BottomBar path={path} />
      <CloseRequestDialog />
      <FirstRunDialog state={state.data} isPlaceholder={state.isPlaceholderData} />
    </div>
  );
}
