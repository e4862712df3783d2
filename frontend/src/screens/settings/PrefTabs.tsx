import { useEffect, useState } from "react";
import { hostApi } from "../../lib/host/api";
import { errorText } from "../../lib/host/errors";
import { useHostQuery } from "../../lib/host/query";
import { Button, SegmentedSelector } from "../../kit/kit";
import { openExternal } from "../../shell/open-external";
import { useTheme, type ThemeMode } from "../../theme/theme";
import { LoadingCard, Row, SettingsCard, ToggleRow, ValueRow } from "./controls";
import { loadFontSheet, removeFontSheet } from "../../shell/font-sheet";
import { BASIC_DEFAULTS, CORE_DEFAULTS, autoStartText, fontLine } from "./logic";
import { useSettingsTab } from "./settings-tab";

export const APP_VERSION = "1.0.8";

const THEME_OPTIONS: [string, ThemeMode][] = [
  ["跟随系统", "system"],
  ["亮色", "light"],
  ["暗色", "dark"],
];
const CLOSE_OPTIONS: [string, string][] = [
  ["每次询问", "ask"],
  ["到托盘", "tray"],
  ["退出程序", "quit"],
];
const labelOf = (opts: [string, string][], code: unknown, fallback: string) => opts.find(([, c]) => c === code)?.[0] ?? fallback;
const codeOf = (opts: [string, string][], label: string) => opts.find(([l]) => l === label)?.[1] ?? opts[0][1];

function FontRow() {
  const font = useHostQuery(["font-status"], (api) => api.getFontStatus());
  const [busy, setBusy] = useState(false);
  const [msg, setMsg] = useState("");
  const installed = font.data?.installed === true;
  const dir = font.data?.dir;
  useEffect(() => {
    if (installed) loadFontSheet(dir);
  }, [installed, dir]);
  const download = async () => {
    setBusy(true);
    setMsg("正在下载中文字体…");
    try {
      const r = await hostApi().downloadCjkFonts();
      if (r.ok) {
        setMsg(`已下载 ${r.count} 个字体文件`);
        loadFontSheet(dir);
      } else setMsg("下载失败：" + (r.error || "未知错误"));
      await font.refetch();
    } catch (e) {
      setMsg(errorText(e, "下载失败"));
    } finally {
      setBusy(false);
    }
  };
  const remove = async () => {
    setBusy(true);
    try {
      await hostApi().removeCjkFonts();
      removeFontSheet();
      setMsg("已移除中文字体");
      await font.refetch();
    } catch (e) {
      setMsg(errorText(e, "移除失败"));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Row
      title="中文字体（Noto Sans SC）"
      text={
        <>
          {fontLine(font.data)}
          {msg && <span className="ml-2 text-accent">{msg}</span>}
        </>
      }
    >
      {installed ? (
        <>
          <Button disabled={busy} onClick={remove} className="px-3 py-1 text-xs">
            移除
          </Button>
          <Button disabled={busy} onClick={download} className="px-3 py-1 text-xs">
            重新下载
          </Button>
        </>
      ) : (
        <Button disabled={busy} onClick={download} className="px-3 py-1 text-xs">
          {busy ? "下载中…" : "下载"}
        </Button>
      )}
    </Row>
  );
}

export function BasicTab() {
  const t = useSettingsTab("basic-settings", BASIC_DEFAULTS);
  const theme = useTheme();
  if (!t.copy) return <LoadingCard text="正在读取基础设置…" />;
  const c = t.copy;
  const flip = (k: string) => (v: boolean) =>
    void t.save({ [k]: v }, k === "autoStart" ? () => autoStartText(v) : "已保存");
  return (
    <SettingsCard title="基础" hint="日常使用" status={t.status} statusId="basic-status">
      <ToggleRow title="开机启动" text="随系统登录自动运行 Zephlin（写入系统登录自启项）" on={c.autoStart === true} onChange={flip("autoStart")} disabled={t.busy} />
      <ToggleRow title="自动连接" text="启动后恢复上次的流策略" on={c.autoConnect === true} onChange={flip("autoConnect")} disabled={t.busy} />
      <Row title="语言" text="界面显示语言">
        <SegmentedSelector
          options={["简体中文", "English"]}
          value="简体中文"
          disabledOptions={["English"]}
          onChange={() => void t.save({ language: "zh-CN" }, "已保存")}
        />
      </Row>
      <Row title="主题" text="明暗模式：跟随系统或强制亮/暗">
        <SegmentedSelector
          options={THEME_OPTIONS.map(([l]) => l)}
          value={labelOf(THEME_OPTIONS, theme.mode, "跟随系统")}
          onChange={(l) => {
            const code = codeOf(THEME_OPTIONS, l) as ThemeMode;
            theme.setMode(code);
            void t.save({ theme: code }, "已保存");
          }}
        />
      </Row>
      <Row title="关闭按钮行为" text="点击窗口关闭按钮时的默认动作">
        <SegmentedSelector
          options={CLOSE_OPTIONS.map(([l]) => l)}
          value={labelOf(CLOSE_OPTIONS, c.closeAction, "每次询问")}
          onChange={(l) => void t.save({ closeAction: codeOf(CLOSE_OPTIONS, l) }, "已保存")}
        />
      </Row>
      <ToggleRow
        title="托盘时释放界面内存"
        text="最小化到托盘时销毁界面进程（WebKit），内核与代理继续运行；唤回窗口需约 1 秒"
        on={c.trayFreeMemory === true}
        onChange={flip("trayFreeMemory")}
        disabled={t.busy}
      />
      <ToggleRow title="策略导入提示" text="导入含策略信息的订阅时弹出选择对话框" on={c.strategyImportPrompt === true} onChange={flip("strategyImportPrompt")} disabled={t.busy} />
      <ToggleRow title="模板删除提示" text="删除含路由模板的订阅记录时弹出选择对话框" on={c.templateDeletePrompt === true} onChange={flip("templateDeletePrompt")} disabled={t.busy} />
      <FontRow />
    </SettingsCard>
  );
}

export function CoreTab() {
  const t = useSettingsTab("core-settings", CORE_DEFAULTS);
  const info = useHostQuery(["core", "info"], (api) => api.getCoreInfo());
  const [version, setVersion] = useState(APP_VERSION);
  const [checkText, setCheckText] = useState("");
  const [checking, setChecking] = useState(false);
  if (!t.copy) return <LoadingCard text="正在读取内核设置…" />;
  const c = t.copy;
  const later = "已保存 · 下次连接时生效";
  const flip = (k: string) => (v: boolean) => void t.save({ [k]: v }, later);
  const kv = info.data?.core?.version;
  const snapshots = info.data?.snapshots ?? [];
  const check = async () => {
    setChecking(true);
    try {
      const r = await hostApi().checkUpdate();
      if (r?.currentVersion) setVersion(r.currentVersion);
      if (r?.ok === false) setCheckText(r.message || "检查失败");
      else if (r?.hasUpdate && r.url) {
        setCheckText(`发现新版本 ${r.latestVersion}，已打开下载页`);
        openExternal(r.url);
      } else setCheckText(r?.message || "当前已是最新版本");
    } catch (e) {
      setCheckText(errorText(e, "检查失败"));
    } finally {
      setChecking(false);
    }
  };
  return (
    <div className="grid grid-cols-[minmax(0,1fr)] gap-4">
      <SettingsCard title="内核" hint="多内核">
        <ValueRow title="当前内核" value={kv ? `sing-box ${kv}` : "sing-box"} />
        <Row title="应用版本" text={<span data-testid="update-text">{checkText || "检查 Releases 仓库中的新版本"}</span>}>
          <span className="font-mono text-xs" data-testid="app-version">
            v{version}
          </span>
          <Button disabled={checking} onClick={check} className="px-3 py-1 text-xs">
            {checking ? "检查中…" : "检查更新"}
          </Button>
        </Row>
      </SettingsCard>
      <SettingsCard title="运行参数" hint="性能" status={t.status} statusId="core-status">
        <ToggleRow title="连接复用 (MUX)" text="减少握手次数，提升并发性能（smux）" on={c.coreMux === true} onChange={flip("coreMux")} disabled={t.busy} />
        <Row title="日志级别" text="控制日志详细度">
          <SegmentedSelector
            options={["info", "warn", "error", "debug", "trace"]}
            value={String(c.coreLogLevel ?? "info")}
            onChange={(v) => void t.save({ coreLogLevel: v }, later)}
          />
        </Row>
        <ToggleRow title="应用前创建快照" text="配置出错可一键回滚到上一版本" on={c.coreSnapshot === true} onChange={flip("coreSnapshot")} disabled={t.busy} />
        {snapshots.length > 0 && (
          <div className="px-4 py-3">
            <div className="text-sm">最近快照（{snapshots.length}）</div>
            <div className="mt-2 max-h-32 overflow-y-auto font-mono text-[11px] text-muted-foreground">
              {snapshots.map((s, i) => (
                <div key={i}>
                  v{s.v} {s.at.slice(0, 16)} · {s.by}
                </div>
              ))}
            </div>
          </div>
        )}
      </SettingsCard>
    </div>
  );
}

