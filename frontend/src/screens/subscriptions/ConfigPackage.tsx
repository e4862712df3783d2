import { useEffect, useRef, useState } from "react";
import { hostApi } from "../../lib/host/api";
import { errorText } from "../../lib/host/errors";
import { useHostQuery, useInvalidate } from "../../lib/host/query";
import { Button, Card, SectionLabel } from "../../kit/kit";
import { utcDay } from "../../kit/format";
import { saveText } from "../../lib/files";
import type { JsonValue, ProfileImported } from "../../lib/host/commands.gen";
import { inputClass, type ShareFrame } from "./ShareLinks";

const PACKAGE_KEYS = [
  ["subscriptions"], ["templates", "subscription-import"], ["subscription-sources"], ["rulesets"], ["rules"], ["strategies"],
  ["strategies", "network"], ["state", "subscriptions"], ["state", "network"], ["state", "dashboard"], ["outbound-presets"],
];

/** The routing templates (with or without the nodes) as one package: to a file or WebDAV, and back. */
export function ConfigPackage({ frame }: { frame: ShareFrame }) {
  const { busy, setBusy, setMessage, msg } = frame;
  const invalidate = useInvalidate();
  const settingsQuery = useHostQuery(["state", "share-sync"], (api) => api.getSettings());
  const [davUrl, setDavUrl] = useState("");
  const [davUser, setDavUser] = useState("");
  const [davPass, setDavPass] = useState("");
  const packageFile = useRef<HTMLInputElement>(null);

  useEffect(() => {
    const s = settingsQuery.data;
    if (!s) return;
    setDavUrl(typeof s.webdavUrl === "string" ? s.webdavUrl : "");
    setDavUser(typeof s.webdavUser === "string" ? s.webdavUser : "");
  }, [settingsQuery.data]);

  const exportPackage = async (includeNodes: boolean) => {
    setBusy(true);
    try {
      const r = await hostApi().exportProfile({ includeNodes });
      if (r?.ok === false) setMessage("没有可导出的模板");
      else {
        saveText(`zephlin-profile-${utcDay()}.json`, String(r?.text ?? ""), "application/json");
        setMessage(`已导出配置包：${r?.templateCount ?? 0} 个模板${includeNodes ? ` + ${r?.nodeCount ?? 0} 个节点` : ""}`);
      }
    } catch (e) {
      setMessage(errorText(e, "导出失败"));
    } finally {
      setBusy(false);
    }
  };

  const packageResult = (r: Partial<ProfileImported> | null | undefined) => {
    if (r?.ok === false) {
      setMessage(r?.error || "导入失败");
      return;
    }
    setMessage(`配置包已导入：${r?.templates ?? 0} 个模板、+${r?.nodes ?? 0} 个节点`);
    void invalidate(...PACKAGE_KEYS);
  };

  const importPackage = async (f: File | undefined) => {
    if (!f) return;
    setBusy(true);
    try {
      const text = await f.text();
      packageResult(await hostApi().importProfile({ text }));
    } catch (e) {
      setMessage(errorText(e, "导入失败"));
    } finally {
      setBusy(false);
    }
  };

  const webdav = async (push: boolean) => {
    setBusy(true);
    try {
      const patch: { [key: string]: JsonValue } = { webdavUrl: davUrl, webdavUser: davUser };
      if (davPass !== "") {
        await hostApi().setSecret("webdav:password", davPass);
        patch.webdavPassword = "secret:webdav:password";
        setDavPass("");
      }
      await hostApi().updateSettings(patch);
      if (push) {
        const r = await hostApi().webdavPushProfile();
        setMessage(r?.ok ? `已上传配置包到 WebDAV（HTTP ${r?.status ?? "—"}）` : r?.error || "上传失败");
      } else packageResult(await hostApi().webdavPullProfile());
    } catch (e) {
      setMessage(errorText(e, "WebDAV 操作失败"));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Card className="space-y-3 p-5 lg:col-span-5">
      <SectionLabel>配置包（Zephlin 模板）</SectionLabel>
      <p className="text-xs text-muted-foreground">
        把路由模板打包成单个 JSON，可导入到其他 Zephlin 客户端复现相同配置（模板会重建其生成的流分类 / 流策略 / 规则集）。含节点时文件带明文凭据，请妥善保管。
      </p>
      <div className="grid gap-4 md:grid-cols-2">
        <div className="space-y-2">
          <div className="text-xs font-medium">本地文件</div>
          <div className="flex flex-wrap gap-2">
            <Button variant="accent" disabled={busy} onClick={() => void exportPackage(true)}>
              导出模板和节点
            </Button>
            <Button disabled={busy} onClick={() => void exportPackage(false)}>
              仅导出模板
            </Button>
            <Button disabled={busy} onClick={() => packageFile.current?.click()}>
              导入配置包…
            </Button>
            <input
              ref={packageFile}
              type="file"
              accept=".json"
              hidden
              data-testid="package-file"
              onChange={(e) => {
                const f = e.target.files?.[0];
                e.target.value = "";
                void importPackage(f);
              }}
            />
          </div>
        </div>
        <div className="space-y-2">
          <div className="text-xs font-medium">WebDAV 备份</div>
          <input className={inputClass} placeholder="https://dav.example.com/zephlin/profile.json" value={davUrl} onChange={(e) => setDavUrl(e.target.value)} />
          <input className={inputClass} placeholder="用户名（可选）" value={davUser} onChange={(e) => setDavUser(e.target.value)} />
          <input className={inputClass} type="password" placeholder="密码（存凭据库）" value={davPass} onChange={(e) => setDavPass(e.target.value)} />
          <div className="flex gap-2">
            <Button disabled={busy} onClick={() => void webdav(true)}>
              上传
            </Button>
            <Button disabled={busy} onClick={() => void webdav(false)}>
              拉取
            </Button>
          </div>
        </div>
      </div>
      {msg}
    </Card>
  );
}
