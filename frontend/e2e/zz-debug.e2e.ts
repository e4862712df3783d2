import { afterAll, it } from "vitest";
import { openFake, stopAll } from "./harness";
afterAll(stopAll);
it("debug", async () => {
  const seed = { connectionState: "connected", connections: [{ id: null, host: null, outTag: null, chains: null, upBytes: null, downBytes: "x" }, null], answerAll: undefined };
  delete (seed as any).answerAll;
  const { page, context } = await openFake(seed as any, { path: "/insights" });
  page.on("console", (m) => console.log("CONSOLE", m.text().slice(0, 1500)));
  await page.waitForTimeout(1500);
  await page.evaluate(async () => { for (const t of Array.from(document.querySelectorAll<HTMLElement>("[role=tab]"))) { t.click(); await new Promise((r) => setTimeout(r, 300)); } });
  await page.waitForTimeout(1000);
  await context.close();
}, 60_000);
