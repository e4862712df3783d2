import { useCallback, useLayoutEffect, useRef, useState, type MutableRefObject, type ReactNode, type RefObject } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";

// A row whose key field is missing still gets a key of its own: the virtualiser loses rows that share one.
const keyOr = (k: string | number | null | undefined, i: number): string | number => (k === null || k === undefined ? `#${i}` : k);

export interface VirtualListProps<T> {
  items: readonly T[];
  getKey: (item: T, index: number) => string | number;
  render: (item: T, index: number) => ReactNode;
  height: number | string;
  estimateSize?: number;
  overscan?: number;
  className?: string;
  itemClassName?: string;
  scrollRef?: RefObject<HTMLElement | null>;
}

export function VirtualList<T>({
  items,
  getKey,
  render,
  height,
  estimateSize = 48,
  overscan = 8,
  className,
  itemClassName,
  scrollRef,
}: VirtualListProps<T>) {
  const own = useRef<HTMLDivElement>(null);
  // A new key function would make the virtualiser rebuild every row's measurement on each render.
  const itemKey = useCallback((i: number) => keyOr(getKey(items[i], i), i), [items, getKey]);
  const size = useCallback(() => estimateSize, [estimateSize]);
  const v = useVirtualizer({
    count: items.length,
    getScrollElement: () => scrollRef?.current ?? own.current,
    estimateSize: size,
    overscan,
    getItemKey: itemKey,
  });
  return (
    <div ref={own} className={className} style={{ height, overflowY: scrollRef ? undefined : "auto" }}>
      <div style={{ height: v.getTotalSize(), position: "relative", width: "100%" }}>
        {v.getVirtualItems().filter(Boolean).map((row) => (
          <div
            key={row.key}
            data-index={row.index}
            ref={v.measureElement}
            className={itemClassName}
            style={{ position: "absolute", top: 0, left: 0, width: "100%", transform: `translateY(${row.start}px)` }}
          >
            {render(items[row.index], row.index)}
          </div>
        ))}
      </div>
    </div>
  );
}

/** The nearest ancestor that scrolls vertically. */
export function findScrollParent(el: HTMLElement | null): HTMLElement | null {
  for (let p = el?.parentElement ?? null; p; p = p.parentElement) {
    const o = getComputedStyle(p).overflowY;
    if (o === "auto" || o === "scroll") return p;
  }
  return null;
}

export interface VirtualTableBodyProps<T> {
  items: readonly T[];
  getKey: (item: T, index: number) => string | number;
  renderRow: (item: T, index: number) => ReactNode;
  estimateSize?: number;
  overscan?: number;
  colCount: number;
  className?: string;
  scrollToIndexRef?: MutableRefObject<((index: number) => void) | null>;
}

export function VirtualTableBody<T>({
  items,
  getKey,
  renderRow,
  estimateSize = 44,
  overscan = 8,
  colCount,
  className,
  scrollToIndexRef,
}: VirtualTableBodyProps<T>) {
  const body = useRef<HTMLTableSectionElement>(null);
  const [scroller, setScroller] = useState<HTMLElement | null>(null);
  useLayoutEffect(() => {
    setScroller(findScrollParent(body.current));
  }, []);
  const itemKey = useCallback((i: number) => keyOr(getKey(items[i], i), i), [items, getKey]);
  const size = useCallback(() => estimateSize, [estimateSize]);
  const v = useVirtualizer({
    count: items.length,
    getScrollElement: () => scroller,
    estimateSize: size,
    overscan,
    getItemKey: itemKey,
  });
  const scrollTo = useCallback((index: number) => v.scrollToIndex(index, { align: "center" }), [v]);
  if (scrollToIndexRef) scrollToIndexRef.current = scrollTo;
  const rows = v.getVirtualItems().filter(Boolean);
  const total = v.getTotalSize();
  const top = rows.length ? rows[0].start : 0;
  const bottom = rows.length ? total - rows[rows.length - 1].end : 0;
  return (
    <tbody ref={body} className={className}>
      {top > 0 && (
        <tr aria-hidden>
          <td colSpan={colCount} style={{ height: top, padding: 0, border: 0 }} />
        </tr>
      )}
      {rows.map((r) => renderRow(items[r.index], r.index))}
      {bottom > 0 && (
        <tr aria-hidden>
          <td colSpan={colCount} style={{ height: bottom, padding: 0, border: 0 }} />
        </tr>
      )}
    </tbody>
  );
}
