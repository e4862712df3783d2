import { useMemo, useState } from "react";
import { hostApi } from "../../lib/host/api";
import { errorText } from "../../lib/host/errors";
import { useHostQuery } from "../../lib/host/query";
import { Button, Card, CardHeader, Chip, SectionLabel, StatTile } from "../../kit/kit";
import { ConfirmDialog } from "../../shell/ConfirmDialog";
import { holdsMask, localTime, MASK, pretty, SAMPLE_CONFIG, serverConfig, sourceText, unmaskSecrets } from "./logic";
import type { JsonValue } from "../../lib/host/commands.gen";


const SAMPLE_TEXT = pretty(SAMPLE_CONFIG);

function Profiles() {
  const list = useHostQuery(["profiles"], (api) => api.getProfiles());
  const [status, setStatus] = useState("");
  const [switching, setSwitching] = useState<string | null>(null);
  const [resetting, setResetting] = useState(false);
  const [ask, setAsk] = useState<{ kind: "switch"; id: string } | { kind: "reset" } | null>(null);
  const profiles = list.data?.profiles ?? [];
  const active = list.data?.active;
  const recommended = profiles.find((p) => p.id === "recommended");
  const nameOf = (id: string) => profiles.find((p) => p.id === id)?.name ?? id;

  const doSwitch = async (id: string) => {
    setSwitching(id);
    setStatus("");
    try {
      const r = await hostApi().switchProfile(id);
      setStatus(r?.ok ? "已切换分流方案" : r?.error || "切换失败");
      await list.refetch();
    } catch (e) {
      setStatus(errorText(e, "切换失败"));
    } finally {
      setSwitching(null);
    }
  };
  const doReset = async () => {
    setResetting(true);
    try {
      const r = await hostApi().resetRecommendedProfile();
      setStatus(r?.ok ? "已恢复 Zephlin 推荐方案" : r?.error || "恢复失败");
      await list.refetch();
    } catch (e) {
      setStatus(errorText(e, "恢复失败"));
    } finally {
      setResetting(false);
    }
  };

  return (
    <div className="grid gap-3">
      <Card>
        <div className="flex items-start justify-between gap-3 p-4">
          <div>
            <SectionLabel>分流方案 · Routing Profile</SectionLabel>
            <p className="mt-1 text-xs text-muted-foreground">方案包含策略、规则集与用户规则的整体快照；切换不影响节点、订阅、DNS/TUN 等全局设置。</p>
            {status && (
              <p className="mt-2 font-mono text-xs text-accent" data-testid="profile-status">
                {status}
              </p>
            )}
          </div>
          {recommended?.modified && (
            <Button disabled={resetting} onClick={() => setAsk({ kind: "reset" })}>
              恢复推荐方案
            </Button>
          )}
        </div>
      </Card>
      <div className="grid gap-3 md:grid-cols-2 xl:grid-cols-3">
        {profiles.map((p) => {
          const on = p.id === active;
          return (
            <Card key={p.id} className={on ? "border-accent" : ""}>
              <div className="grid gap-3 p-4">
                <div className="flex flex-wrap items-center gap-1.5">
                  <span className="mr-1 text-sm font-medium">{p.name}</span>
                  {on && <Chip active>使用中</Chip>}
                  {p.builtin && <Chip>内置</Chip>}
                  {p.modified && <Chip tone="warn">已修改</Chip>}
                </div>
                {p.updatedAt && <div className="text-[11px] text-faint">更新于 {localTime(p.updatedAt)}</div>}
                <div className="grid grid-cols-3 gap-2">
                  <StatTile label="策略" value={p.strategies ?? 0} />
                  <StatTile label="规则集" value={p.ruleSets ?? 0} />
                  <StatTile label="规则" value={p.rules ?? 0} />
                </div>
                {!on && (
                  <Button disabled={switching === p.id} onClick={() => setAsk({ kind: "switch", id: p.id })}>
                    切换到此方案
                  </Button>
                )}
              </div>
            </Card>
          );
        })}
      </div>
      <ConfirmDialog
        open={ask?.kind === "switch"}
        tone="accent"
        title={ask?.kind === "switch" ? `切换到「${nameOf(ask.id)}」` : ""}
        description={
          ask?.kind === "switch" ? `当前方案的全部策略、规则集与规则会先自动保存，再载入「${nameOf(ask.id)}」的内容。 节点与订阅不受影响。` : undefined
        }
        note="ROUTING PROFILE · SWITCH"
        confirmLabel="切换"
        actionLabel="ACTION · SWITCH_PROFILE"
        onCancel={() => setAsk(null)}
        onConfirm={() => {
          const a = ask;
          setAsk(null);
          if (a?.kind === "switch") void doSwitch(a.id);
        }}
      />
      <ConfirmDialog
        open={ask?.kind === "reset"}
        title="恢复推荐方案"
        description="「Zephlin 推荐」将重置为内置模板的初始内容，你在该方案下的修改会被丢弃。"
        confirmLabel="恢复"
        actionLabel="ACTION · RESET_RECOMMENDED"
        onCancel={() => setAsk(null)}
        onConfirm={() => {
          setAsk(null);
          void doReset();
        }}
      />
    </div>
  );
}

function RawEditor({ status, setStatus }: { status: string; setStatus: (s: string) => void }) {
  const raw = useHostQuery(["config", "raw"], (api) => api.getConfigRaw());
  const [edited, setEdited] = useState<string | null>(null);
  const [baseline, setBaseline] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [askReset, setAskReset] = useState(false);
  // The editor shows credentials masked; what it sends carries the real ones where the mask is untouched.
  const server = useMemo(() => serverConfig(raw.data?.config), [raw.data]);
  const shown = edited ?? (server.text || SAMPLE_TEXT);
  const base = baseline ?? (server.text || SAMPLE_TEXT);

  const parsed = (): JsonValue | undefined => {
    let value: JsonValue;
    try {
      value = unmaskSecrets(JSON.parse(shown), server.originals) as JsonValue;
    } catch {
      setStatus("JSON 解析失败：请检查格式");
      return undefined;
    }
    if (holdsMask(value)) {
      setStatus("有凭据仍是掩码「" + MASK + "」：请填写真实值");
      return undefined;
    }
    return value;
  };
  const validate = async () => {
    const config = parsed();
    if (config === undefined) return;
    setBusy(true);
    setStatus("");
    try {
      const r = await hostApi().validateConfigRaw(config);
      setStatus(r.valid ? "配置校验通过" : "校验失败：" + r.errors.join("；"));
    } catch (e) {
      setStatus(errorText(e, "校验失败"));
    } finally {
      setBusy(false);
    }
  };
  const apply = async () => {
    const config = parsed();
    if (config === undefined) return;
    setBusy(true);
    try {
      const r = await hostApi().applyConfigRaw(config);
      setStatus(typeof r === "string" && r ? r : "已应用");
      setBaseline(shown);
    } catch (e) {
      setStatus(errorText(e, "应用失败"));
    } finally {
      setBusy(false);
    }
  };
  const reset = async () => {
    setBusy(true);
    try {
      const r = await hostApi().resetConfigRaw();
      setStatus(typeof r === "string" && r ? r : "已恢复默认");
      setEdited(null);
      setBaseline(null);
      void raw.refetch();
    } catch (e) {
      setStatus(errorText(e, "恢复失败"));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="grid gap-3">
      <Card>
        <div className="flex items-start justify-between gap-3 p-4">
          <div>
            <SectionLabel>高级内核配置</SectionLabel>
            <p className="mt-1 text-xs text-muted-foreground">展示实际下发给 sing-box 的最终配置；编辑后「应用」将作为自定义覆盖优先生效。</p>
          </div>
          <Button
            disabled={raw.isFetching}
            onClick={() => {
              setEdited(null);
              setBaseline(null);
              void raw.refetch();
            }}
          >
            刷新
          </Button>
        </div>
      </Card>
      <Card>
        <CardHeader title="原始配置" hint={<span data-testid="raw-source">sing-box config.json · {sourceText(raw.data?.source)}</span>} />
        <div className="grid gap-3 p-4">
          <textarea
            aria-label="原始配置"
            spellCheck={false}
            className="min-h-[240px] max-h-[520px] w-full resize-y overflow-auto rounded-[var(--radius)] border border-border bg-background p-3 font-mono text-xs outline-none focus:border-accent"
            value={shown}
            onChange={(e) => setEdited(e.target.value)}
          />
          {status && (
            <p className="text-xs text-accent" data-testid="raw-status">
              {status}
            </p>
          )}
          <div className="flex flex-wrap gap-2">
            <Button disabled={busy} onClick={() => void validate()}>
              检查配置
            </Button>
            <Button variant="accent" disabled={busy || shown === base} onClick={() => void apply()}>
              应用
            </Button>
            <Button variant="danger" disabled={busy} onClick={() => setAskReset(true)}>
              恢复默认
            </Button>
          </div>
        </div>
      </Card>
      <ConfirmDialog
        open={askReset}
        title="恢复默认配置"
        description="确定恢复默认配置吗？这会覆盖当前自定义的原始配置。"
        actionLabel="ACTION · RESET_CONFIG"
        onCancel={() => setAskReset(false)}
        onConfirm={() => {
          setAskReset(false);
          void reset();
        }}
      />
    </div>
  );
}

export function AdvancedTab() {
  const [status, setStatus] = useState("");
  const [ask, setAsk] = useState(false);
  const [resetting, setResetting] = useState(false);
  const factoryReset = async () => {
    setResetting(true);
    try {
      const r = await hostApi().factoryReset();
      if (r?.ok) {
        window.location.reload();
        return;
      }
      setStatus(r?.message || "恢复出厂设置失败");
    } catch (e) {
      setStatus(errorText(e, "恢复出厂设置失败"));
    }
    setResetting(false);
  };
  return (
    <div className="grid grid-cols-[minmax(0,1fr)] gap-4">
      <Profiles />
      <RawEditor status={status} setStatus={setStatus} />
      <Card>
        <CardHeader title="恢复出厂设置" hint="Factory Reset" />
        <div className="grid gap-3 p-4">
          <div className="rounded-[var(--radius)] border border-bad/40 bg-bad/5 p-3 text-xs leading-relaxed">
            <div className="mb-1 font-medium text-bad">危险操作</div>
            将断开连接、解绑本设备、清空全部本地数据（节点 / 订阅 / 策略 / 规则 / 预设 / 模板 / 快照 / 统计），并把设置恢复为默认值。云端备份与云端设备 记录不受影响。
          </div>
          <div>
            <Button variant="danger" disabled={resetting} onClick={() => setAsk(true)}>
              {resetting ? "重置中…" : "恢复出厂设置"}
            </Button>
          </div>
        </div>
      </Card>
      <ConfirmDialog
        open={ask}
        title="恢复出厂设置"
        description="确定恢复出厂设置吗？全部本地数据将被清空且不可恢复。"
        actionLabel="ACTION · FACTORY_RESET"
        onCancel={() => setAsk(false)}
        onConfirm={() => {
          setAsk(false);
          void factoryReset();
        }}
      />
    </div>
  );
}
