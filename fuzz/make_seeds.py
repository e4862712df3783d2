#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/ (run from anywhere).

Seeds are small texts taken from the tests' own fixtures, plus the inputs that once broke a reader:
values nested around the depth limit and far beyond it, and numbers outside the double range."""
import base64
import json
import os
import pathlib
import shutil

root = pathlib.Path(__file__).resolve().parent
repo = root.parent
out = root / "corpus"


def nested(n, inner="1"):
    return "[" * n + inner + "]" * n


NODE = '{"id":"n1","name":"HK 01","type":"ss","server":"hk.example","port":8388,"method":"aes-128-gcm","password":"pw"}'


def node_with(extra):
    return NODE[:-1] + extra + "}"


CLASH_YAML = """mixed-port: 7890
proxies:
  - name: "HK 01"
    type: ss
    server: hk.example
    port: 8388
    cipher: aes-128-gcm
    password: pw
  - name: JP
    type: vmess
    server: jp.example
    port: "443"
    uuid: u
    network: ws
    ws-opts: {path: /ws}
proxy-groups:
  - {name: Proxy, type: select, proxies: [HK 01]}
rules:
  - MATCH,Proxy
"""
SINGBOX_JSON = '{"outbounds":[{"type":"trojan","tag":"T","server":"t.example","server_port":443,"password":"pw"},{"type":"direct","tag":"direct"}]}'
VMESS = "vmess://" + base64.b64encode(json.dumps({"v": "2", "ps": "V", "add": "v.example", "port": "443", "id": "u", "net": "ws", "path": "/p", "tls": "tls"}).encode()).decode()
LINKS = "\n".join([
    "trojan://pw@a.example:443?sni=s.example#A",
    "ss://" + base64.b64encode(b"aes-128-gcm:pw").decode() + "@b.example:8388#B",
    "vless://u@c.example:443?security=reality&pbk=k&sid=1&type=grpc&serviceName=g#C",
    "hysteria2://pw@d.example:443?obfs=salamander&obfs-password=o#D",
    VMESS,
])


def seeds():
    s = {}
    s["dispatch"] = {
        "import_one": b"\x00" + json.dumps({"nodes": [json.loads(NODE)]}).encode(),
        "import_edge": b"\x00" + ('{"nodes":[' + node_with(',"raw":' + nested(124)) + "]}").encode(),
        # Past the depth limit, not far past it: the far deeper calls are tests/app/deep_input_test.cpp's,
        # and here every mutation of them would be parsed whole before the refusal.
        "import_300_levels": b"\x00" + ('{"nodes":[' + node_with(',"raw":' + nested(300)) + "]}").encode(),
        "settings": b"\x01" + b'{"patch":{"mixedPort":7891,"theme":"dark"}}',
        "settings_300_levels": b"\x01" + ('{"patch":{"x":' + nested(300) + "}}").encode(),
        "settings_edge": b"\x01" + ('{"patch":{"x":' + nested(124) + "}}").encode(),
        "get_node": b"\x03" + b'{"id":"n1"}',
        "select_node": b"\x0a" + b'{"id":"n1"}',
    }
    s["store_files"] = {
        "nodes": b"\x00" + ("[" + NODE + "]").encode(),
        "nodes_127_levels": b"\x00" + ("[" + node_with(',"raw":' + nested(125)) + "]").encode(),
        "nodes_128_levels": b"\x00" + ("[" + node_with(',"raw":' + nested(126)) + "]").encode(),
        "settings": b"\x01" + b'{"mixedPort":7890,"deviceSecret":"s","theme":"dark","x":[1,{"a":null}]}',
        "settings_deep": b"\x01" + ('{"x":' + nested(126) + "}").encode(),
        "nodes_one_bad_record": b"\x00" + ("[" + NODE + "," + node_with(',"raw":' + nested(126)) + "," + NODE + "]").encode(),
        "rules": b"\x02" + b'[{"id":"r1","type":"domain_suffix","value":"example.com","outbound":"proxy"}]',
        "rules_one_bad_record": b"\x02" + b'[{"id":"r1","type":"t","value":"v"},{"id":"r2","type":[1]},{"id":"r3","type":"t","value":tru}]',
        "strategies": b"\x03" + b'[{"id":"s1","name":"S","members":[]}]',
        "snapshots": b"\x04" + b'[{"id":"a","at":1,"nodeCount":0,"by":"x","settings":{"a":1},"rules":[]}]',
        "rulesets": b"\x05" + b'{"ruleSets":[],"presets":[]}',
        "rulesets_one_bad_record": b"\x05" + b'{"rule_sets":{"a":{"id":"a","name":"n","type":"LOCAL","entries":0,"autoUpdate":"off","channel":"direct","cached":false},"b":{"id":"b"}},"presets":{},"default_preset_id":null}',
        "templates": b"\x06" + b"[]",
        "profiles": b"\x07" + b'{"profiles":[]}',
    }
    s["subscription"] = {
        "clash_yaml": CLASH_YAML.encode(),
        "singbox_json": SINGBOX_JSON.encode(),
        "links": LINKS.encode(),
        "base64_links": base64.b64encode(LINKS.encode()),
        "surge": b"[Proxy]\nA = trojan, a.example, 443, password=pw\n[Rule]\nFINAL,DIRECT\n",
        "entry_126_levels": ('{"proxies":[{"name":"A","type":"trojan","server":"a.example","port":1,"password":"p","x":' + nested(124) + "}]}").encode(),
        "vmess_deep": ("vmess://" + base64.b64encode(('{"add":"a.example","port":1,"x":' + nested(125) + "}").encode()).decode()).encode(),
        "bare_list_deep": ('[{"name":"A","type":"trojan","server":"a.example","port":1,"x":' + nested(125) + "}]").encode(),
    }
    s["yaml"] = {
        "clash": CLASH_YAML.encode(),
        "anchors": b"a: &a {x: [1, 2.5, .inf, 0x1F, ~, true]}\nb: *a\nc: !!str 12\n",
        "block": b"t: |\n  line\n  two\nf: >-\n  folded\n",
        "127_levels": nested(127).encode(),
        "128_levels": nested(128).encode(),
    }
    s["json_text"] = {
        "object": b'{"a":[1,-0,1.5e3,"\\u00e9\\ud83d\\ude00",true,null],"b":{}}',
        "127_levels": nested(127).encode(),
        "128_levels": nested(128).encode(),
        "big_number": b"[1e400,-1e400,18446744073709551616]",
    }
    s["url"] = {
        "trojan": b"trojan://pw@a.example:443/p?sni=s.example&x=%41#A%20B",
        "ipv6": b"http://[::ffff:1.2.3.4]:8080/a/../b?q#f",
        "idna": "https://bücher.example/".encode(),
        "opaque": b"mailto:user@example.com",
        "ipv4": b"http://0x7f.1/",
    }
    s["base64"] = {
        "standard": b"\x00" + base64.b64encode(b"hello world"),
        "url_nopad": b"\x03" + base64.urlsafe_b64encode(b"\xff\xfe\xfd").rstrip(b"="),
        "space": b"\x0a" + b"aGVs bG8=\n",
    }
    token = b"0123456789abcdef0123456789abcdef"
    s["daemon_request"] = {
        "ping": b"\x05GET /ping HTTP/1.1\r\nx-zephlin-token: " + token + b"\r\n\r\n",
        "start": b"\x01POST /start?x=1 HTTP/1.1\r\nX-Zephlin-Token: " + token
        + b"\r\nContent-Length: +12\r\n\r\n" + b'{"config":1}',
        "logs": b"\x20GET /logs?after=3&after=9 HTTP/1.1\r\nx-zephlin-token: " + token
        + b"\r\ncontent-length: 12abc\r\n\r\n",
        "forbidden": b"\x02GET /status HTTP/1.1\r\nContent-Length: 9000000\r\n\r\n",
    }
    bundle = {"kind": "zephlin-config-backup", "v": 1, "app": "zephlin-desktop", "createdAt": "2026-12-19T00:00:00+00:00",
              "device": None, "stores": {"nodes": [json.loads(NODE)], "rules": [{"id": "r1", "type": "domain", "value": "a.com"}],
                                         "settings": {"mixedPort": 7001, "webdavPassword": "secret:webdav:password"},
                                         "templates": [{"id": "tpl_1", "name": "T", "mode": "m"}]}}
    s["cloud_backup"] = {
        "bundle": json.dumps(bundle, separators=(",", ":")).encode(),
        "no_stores": b'{"kind":"zephlin-config-backup"}',
        "bad_port": b'{"stores":{"settings":{"mixedPort":70000}}}',
        "blob": base64.b64encode(bytes(range(40))),
        "short_blob": base64.b64encode(bytes(12)),
        "deep": b'{"stores":{"nodes":' + nested(300).encode() + b"}}",
    }
    return s


def main():
    for target, files in seeds().items():
        d = out / target
        if d.exists():
            shutil.rmtree(d)
        d.mkdir(parents=True)
        for name, data in files.items():
            (d / name).write_bytes(data)


if __name__ == "__main__":
    main()
