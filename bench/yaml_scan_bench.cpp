// libyaml's bare event scan against the full YAML -> Json conversion, on a generated Clash-like
// subscription of 25,000 proxies (about 10 MB).
#include <benchmark/benchmark.h>
#include <yaml.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "util/text/yaml.hpp"

namespace {

std::string make_document(int proxies) {
  std::string doc =
      "mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\n"
      "dns:\n  enable: true\n  nameserver:\n    - 223.5.5.5\n    - https://dns.example/dns-query\n"
      "proxies:\n";
  // About 420 bytes a proxy plus room for head and tail: 10,504,096 bytes for 25,000 proxies. A
  // low estimate would only cost a regrowth.
  doc.reserve(static_cast<std::size_t>(proxies) * 420 + 4096);
  // Indented by four spaces to continue a block-style proxy entry, and ended with a newline so
  // that the next entry starts on its own line.
  const std::string common =
      "    tfo: false\n    skip-cert-verify: false\n    ip-version: dual\n    dialer-proxy: \"\"\n"
      "    smux:\n      enabled: false\n";
  for (int i = 0; i < proxies; ++i) {
    const std::string n = std::to_string(i);
    const std::string server = "node" + n + ".edge-" + std::to_string(i % 97) + ".example.net";
    // The five shapes take turns, 5,000 of each in 25,000 proxies, so the scan meets nested
    // blocks, lists and flow mappings in even shares.
    switch (i % 5) {
      case 0:
        doc += "  - name: \"香港 " + n + " | 专线 x1.5\"\n    type: ss\n    server: " + server +
               "\n    port: " + std::to_string(10000 + i % 50000) +
               "\n    cipher: chacha20-ietf-poly1305\n    password: \"p" + n +
               "-Qx7v2LmA9sK\"\n    udp: true\n    plugin: obfs\n    plugin-opts:\n      mode: tls\n"
               "      host: cdn.example.com\n" + common;
        break;
      // The number is padded to the 12 digits of a UUID's last group, so proxy 1 ends in
      // 000000000001. An int has at most 10 digits, so the subtraction cannot wrap.
      case 1:
        doc += "  - name: \"日本 " + n + "\"\n    type: vmess\n    server: " + server +
               "\n    port: 443\n    uuid: 2c5e1d7a-0b3f-4c8e-9a61-" + std::string(12 - n.size(), '0') + n +
               "\n    alterId: 0\n    cipher: auto\n    tls: true\n    servername: " + server +
               "\n    network: ws\n    ws-opts:\n      path: /ray?ed=2048\n      headers:\n        Host: " + server + "\n" + common;
        break;
      // A flow mapping on a single line. The shared block-style settings cannot be appended to it,
      // so it spells out its own.
      case 2:
        doc += "  - {name: \"美国 " + n + "\", type: trojan, server: " + server +
               ", port: 443, password: tr-" + n +
               "-secret, sni: " + server + ", skip-cert-verify: false, udp: true, network: grpc, grpc-opts: "
               "{grpc-service-name: tunnel}, tfo: false, ip-version: dual, dialer-proxy: \"\", smux: {enabled: false}}\n";
        break;
      case 3:
        doc += "  - name: \"新加坡 " + n + "\"\n    type: vless\n    server: " + server +
               "\n    port: 443\n    uuid: 9f0c3b2e-5d41-4a7b-8c6d-" + std::string(12 - n.size(), '0') + n +
               "\n    flow: xtls-rprx-vision\n    tls: true\n    servername: www.example.com\n"
               "    client-fingerprint: chrome\n    reality-opts:\n      public-key: "
               "Jx3lW8cN1v9QyBz0pR7tKfH2sD4gA6mE5uI8oL0nXcV\n      short-id: 6ba85179e30d4fc2\n" + common;
        break;
      // Takes the remainder 4. The quoted "50 Mbps" beside the bare 200 gives the conversion a
      // string and a number in sibling keys, and ports stay within 20000 to 59999.
      default:
        doc += "  - name: \"台湾 " + n + " ⚡\"\n    type: hysteria2\n    server: " + server +
               "\n    port: " + std::to_string(20000 + i % 40000) + "\n    password: hy-" + n +
               "\n    up: \"50 Mbps\"\n    down: 200\n    obfs: salamander\n    obfs-password: ob-" + n +
               "\n    sni: " + server + "\n    alpn:\n      - h3\n" + common;
        break;
    }
  }
  // The url-test group names proxies 0 and 1 exactly as the first two cases write them, so a
  // change to those names has to be made here too.
  doc += "proxy-groups:\n  - name: 节点选择\n    type: select\n    proxies: [自动选择, DIRECT]\n"
         "  - name: 自动选择\n    type: url-test\n    url: http://www.gstatic.com/generate_204\n    interval: 300\n"
         "    proxies: [\"香港 0 | 专线 x1.5\", \"日本 1\"]\n"
         "rules:\n  - DOMAIN-SUFFIX,example.com,节点选择\n  - GEOIP,CN,DIRECT\n  - MATCH,节点选择\n";
  return doc;
}

// Generated once and kept for the whole process; the parser below can therefore read from it in
// place.
const std::string& document() {
  static const std::string doc = make_document(25000);
  return doc;
}

// Call it after the loop, once the iteration count is final. The rate flag multiplies MB by the
// iterations and divides by the time, giving megabytes per second, while size_MB stays the plain
// size.
void report(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["MB"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["size_MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_LibyamlEventScan(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    // A parser serves one stream, so each iteration sets up and deletes its own, and both are part
    // of the measured time.
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(doc.data()), doc.size());
    std::size_t events = 0;
    for (bool done = false; !done;) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser, &event)) throw std::runtime_error("scan failed");
      // The type must be read before yaml_event_delete, which clears the event. Read afterwards it
      // would never equal the stream end, and the loop would not finish.
      done = event.type == YAML_STREAM_END_EVENT;
      yaml_event_delete(&event);
      ++events;
    }
    yaml_parser_delete(&parser);
    benchmark::DoNotOptimize(events);
  }
  report(state, doc.size());
}
BENCHMARK(BM_LibyamlEventScan)->Unit(benchmark::kMillisecond);

void BM_YamlToJson(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto r = zephlin::util::text::parse_yaml(doc);
    // The result is tested before it is dereferenced. The count must match the one in document();
    // it keeps a conversion that lost proxies from being reported as a fast one.
    if (!r.ok() || (*r)["proxies"].size() != 25000) throw std::runtime_error("conversion failed");
    benchmark::DoNotOptimize(r);
  }
  report(state, doc.size());
}
BENCHMARK(BM_YamlToJson)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
