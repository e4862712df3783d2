// Starts the real program with its test bridge on a private data folder, for the end-to-end run.
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

const BANNER = "zephlin test bridge: ";

export function programBuildDir(): string | undefined {
  const dir = process.env.ZEPHLIN_BUILD_DIR;
  if (!dir) return undefined;
  const bin = join(dir, "zephlin");
  if (!existsSync(bin) || !existsSync(join(dir, "zephlin-invoke"))) return undefined;
  // Only a program built with the test bridge can be driven from the browser.
  return readFileSync(bin).includes(Buffer.from(BANNER)) ? dir : undefined;
}

function bindable(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const s = createServer();
    s.once("error", () => resolve(false));
    s.listen(port, "127.0.0.1", () => s.close(() => resolve(true)));
  });
}

const handedOut = new Set<number>();

/**
 * A loopback port for a setting the program listens on. A port the system picks for port 0 lies in
 * its ephemeral range, where outgoing connections get theirs, and one of them can take it before the
 * program listens: these lie below that range.
 */
export async function freePort(): Promise<number> {
  let low = 32768;
  try {
    low = Number(readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/)[0]) || low;
  } catch {
    // the usual range
  }
  const first = 10000;
  for (let tries = 0; tries < 200 && low - first > 1000; tries++) {
    const port = first + Math.floor(Math.random() * (low - first));
    if (handedOut.has(port) || !(await bindable(port))) continue;
    handedOut.add(port);
    return port;
  }
  throw new Error("no free loopback port below the ephemeral range");
}

/** The kernels started for a data folder: their command line names a path under it. */
export function kernelsOf(folder: string): number[] {
  const out: number[] = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    let cmd = "";
    try {
      cmd = readFileSync(`/proc/${name}/cmdline`, "utf8");
    } catch {
      continue;
    }
    if (cmd.includes("sing-box") && cmd.includes(folder)) out.push(Number(name));
  }
  return out;
}

export interface Program {
  url: string;
  home: string;
  /** Runs a command in a separate process on the same data folder (before the program starts). */
  invoke: (cmd: string, args?: object) => unknown;
  /** Runs a command in the running program, through its test bridge. */
  call: (cmd: string, args?: object) => Promise<unknown>;
  stop: () => Promise<void>;
}

export async function startProgram(
  dir: string,
  seed: (invoke: Program["invoke"], env: NodeJS.ProcessEnv) => void | Promise<void>,
  extraArgs: string[] = [],
): Promise<Program> {
  const home = mkdtempSync(join(tmpdir(), "zephlin-e2e-"));
  for (const d of ["config", "data", "cache", "runtime"]) mkdirSync(join(home, d), { recursive: true, mode: 0o700 });
  const env: NodeJS.ProcessEnv = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: join(home, "config"),
    XDG_DATA_HOME: join(home, "data"),
    XDG_CACHE_HOME: join(home, "cache"),
    XDG_RUNTIME_DIR: join(home, "runtime"),
    GSETTINGS_BACKEND: "keyfile",
  };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  const invoke = (cmd: string, args: object = {}) => {
    const out = execFileSync(join(dir, "zephlin-invoke"), [JSON.stringify({ cmd, args })], { env, encoding: "utf8" });
    const answer = JSON.parse(out.trim().split("\n").pop() as string);
    if ("err" in answer) throw new Error(`${cmd}: ${answer.err}`);
    return answer.ok;
  };
  await seed(invoke, env);

  const child: ChildProcess = spawn(
    "dbus-run-session",
    ["--", "xvfb-run", "-a", "-s", "-screen 0 1280x820x24", join(dir, "zephlin"), "--test-bridge", "--minimized", ...extraArgs],
    { env, detached: true, stdio: ["ignore", "pipe", "pipe"] },
  );
  let log = "";
  const url = await new Promise<string>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the program printed no test bridge address:\n${log}`)), 30_000);
    const onData = (b: Buffer) => {
      log += b.toString();
      const line = log.split("\n").find((l) => l.startsWith(BANNER));
      if (line) {
        clearTimeout(timer);
        resolve(line.slice(BANNER.length).trim());
      }
    };
    child.stdout!.on("data", onData);
    child.stderr!.on("data", (b: Buffer) => (log += b.toString()));
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`the program ended (${code}) before its test bridge was up:\n${log}`));
    });
  });

  // Ends the program as a session would (the process group: the program and its display together); a
  // kernel of this data folder still running afterwards is a fault, stopped here and reported.
  const stop = async () => {
    if (child.exitCode === null && child.pid) {
      const ended = new Promise((r) => child.once("exit", r));
      process.kill(-child.pid, "SIGTERM");
      const timer = setTimeout(() => child.pid && process.kill(-child.pid, "SIGKILL"), 10_000);
      await ended;
      clearTimeout(timer);
    }
    let left = kernelsOf(home);
    for (let i = 0; i < 50 && left.length > 0; i++) {
      await new Promise((r) => setTimeout(r, 100));
      left = kernelsOf(home);
    }
    for (const pid of left) process.kill(pid, "SIGKILL");
    rmSync(home, { recursive: true, force: true });
    if (left.length > 0) throw new Error(`the kernel outlived the program (pid ${left.join(", ")})`);
  };
  const origin = new URL(url).origin;
  const token = new URL(url).hash.replace(/^#token=/, "");
  const call = async (cmd: string, args: object = {}) => {
    const res = await fetch(`${origin}/__bridge/invoke`, {
      method: "POST",
      headers: { "content-type": "application/json", "x-zephlin-bridge-token": token },
      body: JSON.stringify({ cmd, args }),
    });
    const answer = await res.json();
    if ("err" in answer) throw new Error(`${cmd}: ${answer.err}`);
    return answer.ok;
  };
  return { url, home, invoke, call, stop };
}

export interface Services {
  cloudEndpoints: Record<string, string>;
  publicServices: string[];
  node: { type: string; server: string; port: number };
  stop: () => Promise<void>;
}

// The cloud account, IP information and unlock stand-ins of the C++ tests, in the test-only program the
// build puts beside the tests; it serves until its standard input closes.
export async function startServices(buildDir: string, user?: [string, string]): Promise<Services> {
  const bin = join(buildDir, "tests", "zephlin-test-services");
  if (!existsSync(bin)) throw new Error(`${bin} is missing: the build makes it with the tests`);
  const child: ChildProcess = spawn(bin, user ? ["--user", ...user] : [], { stdio: ["pipe", "pipe", "inherit"] });
  const line = await new Promise<string>((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`zephlin-test-services printed nothing: ${out}`)), 15_000);
    child.stdout!.on("data", (b: Buffer) => {
      out += b.toString();
      const nl = out.indexOf("\n");
      if (nl >= 0) {
        clearTimeout(timer);
        resolve(out.slice(0, nl));
      }
    });
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`zephlin-test-services ended (${code}) before it was up`));
    });
  });
  const stop = async () => {
    if (child.exitCode !== null) return;
    const ended = new Promise((r) => child.once("exit", r));
    child.stdin!.end();
    const timer = setTimeout(() => child.kill("SIGKILL"), 10_000);
    await ended;
    clearTimeout(timer);
  };
  return { ...JSON.parse(line), stop };
}
