#pragma once
// A provider's Clash document of many proxies, of the kinds providers publish, in block and flow style,
// with groups and rules after them; and the gzip body a provider sends it as.
#include <zlib.h>

#include <string>

namespace zephlin::bench {

inline std::string five_digits(int i) {
  std::string s = std::to_string(i);
  return std::string(s.size() < 5 ? 5 - s.size() : 0, '0') + s;
}

// `loopback_servers`: every server an address of 127.1.0.0/16 where nothing listens, for runs that
// start the real kernel, whose url test then dials nothing outside the machine.
inline std::string clash_document(int proxies, bool loopback_servers = false) {
  std::string y = "mixed-port: 7890\nmode: rule\nproxies:\n";
  for (int i = 0; i < proxies; ++i) {
    const std::string n = five_digits(i);
    const std::string host = loopback_servers ? "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)
                                              : "sub" + n + ".example.net";
    switch (i % 4) {
      case 0:
        y += "  - name: \"HK " + n + " | 香港 IPLC\"\n    type: vmess\n    server: " + host +
             "\n    port: 443\n    uuid: 6f1c2a3b-0000-4000-8000-" + std::to_string(100000000000LL + i) +
             "\n    alterId: 0\n    cipher: auto\n    tls: true\n    network: ws\n    ws-opts:\n      path: /ray/" + n +
             "\n      headers:\n        Host: cdn" + n + ".example.net\n";
        break;
      case 1:
        y += "  - name: \"JP " + n + " | 日本 东京\"\n    type: ss\n    server: " + host +
             "\n    port: 8388\n    cipher: aes-256-gcm\n    password: \"p4ss-" + n + "\"\n    udp: true\n";
        break;
      case 2:
        y += "  - {name: \"US " + n + " | 美国\", type: trojan, server: " + host + ", port: 443, password: \"t-" + n +
             "\", sni: " + host + ", udp: true}\n";
        break;
      default:
        y += "  - name: \"SG " + n + " | 新加坡\"\n    type: vless\n    server: " + host +
             "\n    port: 443\n    uuid: 7a2b3c4d-0000-4000-8000-" + std::to_string(100000000000LL + i) +
             "\n    network: tcp\n    tls: true\n    flow: xtls-rprx-vision\n    servername: www.example.com\n"
             "    reality-opts:\n      public-key: Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw\n      short-id: 6ba8\n";
        break;
    }
  }
  y += "proxy-groups:\n  - name: Proxy\n    type: select\n    proxies:\n      - DIRECT\n";
  y += "rules:\n  - DOMAIN-SUFFIX,google.com,Proxy\n  - MATCH,DIRECT\n";
  return y;
}

// Compressed once: the server's compression is not the program's to pay.
inline std::string gzipped(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace zephlin::bench
