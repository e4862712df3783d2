// The built-in page of a build without the full front end: it speaks the same host contract
// (window.__zephlinHost, the "zephlin" message handler, or the token-checked test bridge).
(function () {
  "use strict";
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  window.__zephlinHost = {
    resolve(id, answer) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (answer && Object.prototype.hasOwnProperty.call(answer, "ok")) p.resolve(answer.ok);
      else p.reject(new Error(answer && answer.err !== undefined ? String(answer.err) : "no answer"));
    },
    emit(name, payload) {
      for (const fn of listeners.get(name) || []) fn(payload);
    },
  };

  const native = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zephlin;
  let token = null;
  if (!native) {
    const m = /(?:^#|&)token=([^&]+)/.exec(location.hash);
    if (m) {
      token = decodeURIComponent(m[1]);
      sessionStorage.setItem("zephlinBridgeToken", token);
    } else {
      token = sessionStorage.getItem("zephlinBridgeToken");
    }
  }

  function invoke(cmd, args) {
    args = args || {};
    if (native) {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        native.postMessage(JSON.stringify({ id, cmd, args }));
      });
    }
    if (!token) return Promise.reject(new Error("no host"));
    return fetch("/__bridge/invoke", {
      method: "POST",
      headers: { "content-type": "application/json", "x-zephlin-bridge-token": token },
      body: JSON.stringify({ cmd, args }),
    })
      .then((r) => r.json())
      .then((a) => {
        if (Object.prototype.hasOwnProperty.call(a, "ok")) return a.ok;
        throw new Error(String(a.err));
      });
  }

  function listen(name, fn) {
    if (!listeners.has(name)) {
      listeners.set(name, []);
      if (!native && token && events) events.addEventListener(name, (e) => window.__zephlinHost.emit(name, JSON.parse(e.data)));
    }
    listeners.get(name).push(fn);
  }
  const events = !native && token ? new EventSource("/__bridge/events?token=" + encodeURIComponent(token)) : null;

  const $ = (id) => document.getElementById(id);
  const stateWords = { disconnected: "未连接", connecting: "连接中…", connected: "已连接", disconnecting: "断开中…", failed: "连接失败" };
  let connected = false;

  function show(state) {
    connected = !!state.connected;
    $("state").textContent = stateWords[state.connection_state] || String(state.connection_state);
    $("kernel").textContent = state.kernel_running ? "运行中" : "未运行";
    $("node").textContent = state.selected_node_id || "—";
    $("error").textContent = state.last_error || "—";
    const b = $("btn-connect");
    b.disabled = state.connection_state === "connecting" || state.connection_state === "disconnecting";
    b.textContent = connected ? "断开连接" : "连接";
    document.body.dataset.state = state.connection_state;
  }

  function refresh() {
    invoke("get_state")
      .then((s) => {
        show(s);
        document.body.dataset.ready = "1";
      })
      .catch((e) => ($("message").textContent = e.message));
    invoke("get_nodes")
      .then((n) => ($("nodes").textContent = Array.isArray(n) ? String(n.length) : Array.isArray(n && n.nodes) ? String(n.nodes.length) : "—"))
      .catch(() => ($("nodes").textContent = "—"));
  }

  function wire() {
    $("btn-min").onclick = () => invoke("window_minimize");
    $("btn-max").onclick = () => invoke("window_toggle_maximize");
    $("btn-close").onclick = () => invoke("window_close");
    $("titlebar").addEventListener("mousedown", (e) => {
      if (e.button === 0 && !e.target.closest("button, a, input")) invoke("window_start_drag");
    });
    $("btn-refresh").onclick = refresh;
    $("btn-connect").onclick = () => {
      $("message").textContent = "";
      invoke(connected ? "disconnect" : "connect", connected ? {} : { input: {} })
        .catch((e) => ($("message").textContent = e.message))
        .finally(refresh);
    };
    const dialog = $("close-dialog");
    const decide = (action) => {
      dialog.close();
      invoke("window_close_decision", { action, remember: $("remember").checked });
    };
    $("close-tray").onclick = () => decide("tray");
    $("close-quit").onclick = () => decide("quit");
    $("close-cancel").onclick = () => dialog.close();
    listen("zephlin://close-request", () => dialog.showModal());
    listen("zephlin://connection", refresh);
    refresh();
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", wire);
  else wire();
})();
