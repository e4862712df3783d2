import { describe, expect, it } from "vitest";
import { act, fireEvent, render } from "@testing-library/react";
import { ConnectButton, ProgressBar } from "./kit";
import { NodeName, splitNameFlags } from "./node-name";
import { jitterTone, latencyTone, lossTone, scoreTone } from "./quality";
import { cn } from "./cn";
import { chineseDate } from "./format";
import { VirtualList, VirtualTableBody } from "./virtual-list";

const flag = (a: string, b: string) =>
  String.fromCodePoint(0x1f1e6 + a.charCodeAt(0) - 65) + String.fromCodePoint(0x1f1e6 + b.charCodeAt(0) - 65);

describe("splitNameFlags", () => {
  it.each([
    [`${flag("H", "K")} 香港 01`, [{ flag: "hk" }, { text: " 香港 01" }]],
    [`香港 01 ${flag("H", "K")}`, [{ text: "香港 01 " }, { flag: "hk" }]],
    [`${flag("U", "S")}${flag("J", "P")}`, [{ flag: "us" }, { flag: "jp" }]],
    [`${flag("U", "S")}${String.fromCodePoint(0x1f1ef)}x`, [{ flag: "us" }, { text: `${String.fromCodePoint(0x1f1ef)}x` }]],
    [`a${String.fromCodePoint(0x1f1ef)}`, [{ text: `a${String.fromCodePoint(0x1f1ef)}` }]],
    ["plain name", [{ text: "plain name" }]],
    ["", []],
  ])("%s", (name, segments) => {
    expect(splitNameFlags(name)).toEqual(segments);
  });
});

describe("NodeName", () => {
  it("renders plain text without a flag element", () => {
    const { container } = render(<NodeName name="东京 02" className="x" />);
    expect(container.innerHTML).toBe('<span class="x">东京 02</span>');
  });
  it("renders a flag element with the code as tooltip even without an image", () => {
    const { container } = render(<NodeName name={`${flag("U", "K")} London`} />);
    const f = container.querySelector(".fi") as HTMLElement;
    expect(f.className).toContain("fi-uk");
    expect(f.title).toBe("UK");
    expect(container.textContent).toBe(" London");
  });
});

describe("quality scale", () => {
  it.each([
    [latencyTone, 50, "good"], [latencyTone, 51, "warn"], [latencyTone, 400, "bad"], [latencyTone, 401, "dead"],
    [jitterTone, 5, "good"], [jitterTone, 50, "bad"], [jitterTone, 51, "dead"],
    [lossTone, 0, "good"], [lossTone, 0.5, "warn"], [lossTone, 1, "warn"], [lossTone, 10, "bad"], [lossTone, 10.1, "dead"],
    [scoreTone, 80, "good"], [scoreTone, 79, "warn"], [scoreTone, 20, "bad"], [scoreTone, 19, "dead"],
  ])("%o(%s) is %s", (fn, v, tone) => {
    expect((fn as (n: number) => string)(v as number)).toBe(tone);
  });
});

describe("display kit", () => {
  it("ignores a second press while the first action runs", async () => {
    let release!: () => void;
    let calls = 0;
    const onToggle = () => {
      calls++;
      return new Promise<void>((r) => (release = r));
    };
    const { getByRole } = render(<ConnectButton onToggle={onToggle} />);
    const button = getByRole("button", { name: "连接开关" });
    fireEvent.click(button);
    fireEvent.click(button);
    expect(calls).toBe(1);
    expect((button as HTMLButtonElement).disabled).toBe(true);
    await act(async () => release());
    expect((button as HTMLButtonElement).disabled).toBe(false);
  });

  it("clamps a progress bar to the track", () => {
    const { container } = render(<><ProgressBar value={150} /><ProgressBar value={0} /></>);
    const fills = container.querySelectorAll<HTMLElement>('[role="progressbar"] > div');
    expect([fills[0].style.width, fills[1].style.width]).toEqual(["100%", "0%"]);
  });

  it("lets the caller's class win over a base class of the same property", () => {
    expect(cn("rounded-lg px-4 py-2 border", "px-2")).toBe("rounded-lg py-2 border px-2");
    expect(cn("bg-surface rise", "bg-raised")).toBe("rise bg-raised");
    expect(cn("p-4", undefined)).toBe("p-4");
    expect(cn("px-4 py-2", "p-1")).toBe("p-1");
    expect(cn("hover:bg-raised bg-surface", "bg-accent")).toBe("hover:bg-raised bg-accent");
  });
});

describe("virtual lists", () => {
  it("render nothing but an empty scroll content for an empty list", () => {
    const list = render(<VirtualList items={[]} getKey={(_, i) => i} render={() => null} height={200} />);
    const inner = list.container.firstElementChild!.firstElementChild as HTMLElement;
    expect([inner.style.height, inner.childElementCount]).toEqual(["0px", 0]);
    const table = render(
      <div style={{ overflowY: "auto", height: 300 }}>
        <table>
          <VirtualTableBody items={[]} getKey={(_, i) => i} renderRow={() => null} colCount={9} />
        </table>
      </div>,
    );
    expect(table.container.querySelector("tbody")!.childElementCount).toBe(0);
  });
});

describe("chineseDate", () => {
  it.each([
    ["Sat Dec 19 2026", "2026年12月19日"],
    ["Dec 09 2026", "2026年12月9日"],
    ["2026-01-05", "2026年1月5日"],
    ["", "—"],
    ["someday", "someday"],
  ])("%s → %s", (v, want) => expect(chineseDate(v)).toBe(want));
});
