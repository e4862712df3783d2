// Subscription parsing throughput, each figure set beside a floor that does the same kind of work on the
// same bytes: a large Clash YAML document against libyaml's bare event scan (target: within 2x), and a
// base64 link list against a plain base64 decode and line split (target: within 5x). The parse figures
// include releasing the result, which every caller pays.
#include <benchmark/benchmark.h>
#include <yaml.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/subscriptions/subscription_parser/subscription_parser.hpp"
#include "util/text/base64.hpp"

namespace {

using namespace zephlin;

std::string num(int i, int width = 5) {
  std::string s = std::to_string(i);
  return std::string(width > static_cast<int>(s.size()) ? width - s.size() : 0, '0') + s;
}

std::string fake_uuid(int i) {
  char b[40];
  std::snprintf(b, sizeof b, "%08x-%04x-4%03x-8%03x-%012x", i * 2654435761u, i & 0xFFFF, i & 0xFFF, (i * 7) & 0xFFF,
                i * 40503u);
  return b;
}

std::string clash_document(int proxies) {
  std::string y = "mixed-port: 7890\nallow-lan: false\nmode: rule\nproxies:\n";
  for (int i = 0; i < proxies; ++i) {
    const std::string n = num(i);
    const std::string host = "node" + n + ".example.net";
    switch (i % 5) {
      case 0:
        y += "  - name: \"HK " + n + " | 香港 高速 IPLC\"\n    type: vmess\n    server: " + host +
             "\n    port: 443\n    uuid: " + fake_uuid(i) +
             "\n    alterId: 0\n    cipher: auto\n    tls: true\n    servername: " + host +
             "\n    network: ws\n    ws-opts:\n      path: /ray/" + n + "\n      headers:\n        Host: cdn" + n +
             ".example.net\n    client-fingerprint: chrome\n    skip-cert-verify: false\n    udp: true\n";
        break;
      case 1:
        y += "  - name: \"JP " + n + " | 日本 东京\"\n    type: ss\n    server: " + host +
             "\n    port: 8388\n    cipher: aes-256-gcm\n    password: \"p4ssw0rd-" + n +
             "-abcdefghijklmnop\"\n    udp: true\n    plugin: obfs\n    plugin-opts:\n      mode: tls\n      host: "
             "download.example.com\n";
        break;
      case 2:
        y += "  - {name: \"US " + n + " | 美国 洛杉矶\", type: trojan, server: " + host +
             ", port: 443, password: \"" + fake_uuid(i) + "\", sni: " + host +
             ", skip-cert-verify: false, udp: true, network: grpc, grpc-opts: {grpc-service-name: svc" + n + "}}\n";
        break;
      case 3:
        y += "  - name: \"SG " + n + " | 新加坡 Reality\"\n    type: vless\n    server: " + host +
             "\n    port: 443\n    uuid: " + fake_uuid(i) +
             "\n    network: tcp\n    tls: true\n    udp: true\n    flow: xtls-rprx-vision\n    servername: "
             "www.example.com\n    reality-opts:\n      public-key: "
             "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw\n      short-id: 6ba85179e30d4fc2\n    "
             "client-fingerprint: chrome\n";
        break;
      default:
        y += "  - name: \"TW " + n + " | 台湾 Hysteria2\"\n    type: hysteria2\n    server: " + host +
             "\n    port: 8443\n    password: \"" + fake_uuid(i) +
             "\"\n    up: 100\n    down: 500\n    obfs: salamander\n    obfs-password: \"obfs-" + n +
             "\"\n    sni: " + host + "\n    skip-cert-verify: false\n    alpn:\n      - h3\n";
        break;
    }
  }
  y += "proxy-groups:\n  - name: Proxy\n    type: select\n    proxies:\n      - DIRECT\n";
  y += "rules:\n  - DOMAIN-SUFFIX,google.com,Proxy\n  - GEOIP,CN,DIRECT\n  - MATCH,Proxy\n";
  return y;
}

std::string link_list(int links) {
  std::string text;
  for (int i = 0; i < links; ++i) {
    const std::string n = num(i);
    const std::string host = "node" + n + ".example.net";
    switch (i % 4) {
      case 0:
        text += "vless://" + fake_uuid(i) + "@" + host +
                ":443?encryption=none&flow=xtls-rprx-vision&security=reality&sni=www.example.com&fp=chrome&pbk="
                "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw&sid=6ba85179&type=tcp#SG%20" + n +
                "%20%E6%96%B0%E5%8A%A0%E5%9D%A1";
        break;
      case 1:
        text += "ss://" +
                util::text::base64_encode("aes-256-gcm:p4ssw0rd-" + n, util::text::Base64Alphabet::url_safe, false) +
                "@" + host + ":8388#JP%20" + n;
        break;
      case 2:
        text += "trojan://" + fake_uuid(i) + "@" + host + ":443?security=tls&sni=" + host + "&type=ws&path=%2Fws" +
                n + "#US%20" + n;
        break;
      default:
        text += "vmess://" +
                util::text::base64_encode(R"({"v":"2","ps":"HK )" + n + R"(","add":")" + host +
                                          R"(","port":"443","id":")" + fake_uuid(i) +
                                          R"(","aid":"0","net":"ws","type":"none","host":"cdn.example.net","path":"/ray","tls":"tls"})");
        break;
    }
    text += "\r\n";
  }
  return util::text::base64_encode(text);
}

const std::string& clash_text() {
  static const std::string t = clash_document(25000);
  return t;
}
const std::string& links_text() {
  static const std::string t = link_list(5000);
  return t;
}

// Parse and release, as a caller that reads a subscription and drops the result pays it. Node raws are
// built when first read; with read_raws every one is read, as saving the nodes does, so the figure
// shows what building them later costs.
void run_parse(benchmark::State& state, const std::string& text, std::size_t expected_nodes, bool read_raws = false) {
  std::size_t nodes = 0;
  for (auto _ : state) {
    auto r = subscription_parser::parse_text(text, "bench");
    nodes = r.nodes.size();
    if (read_raws)
      for (const ProxyNode& n : r.nodes)
        if (n.raw) benchmark::DoNotOptimize(&n.raw->get());
    benchmark::DoNotOptimize(r);
  }
  if (nodes != expected_nodes) state.SkipWithError("unexpected node count");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}

void run_libyaml_scan(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    std::size_t events = 0;
    for (;;) {
      yaml_event_t ev;
      if (!yaml_parser_parse(&parser, &ev)) {
        state.SkipWithError("libyaml failed");
        break;
      }
      const bool end = ev.type == YAML_STREAM_END_EVENT;
      yaml_event_delete(&ev);
      ++events;
      if (end) break;
    }
    yaml_parser_delete(&parser);
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The least any reader of a base64 link list does: decode the bytes and find the lines.
void run_decode_split(benchmark::State& state, const std::string& text, std::size_t expected_lines) {
  std::size_t lines = 0;
  for (auto _ : state) {
    auto decoded = util::text::base64_decode(text);
    if (!decoded.ok()) {
      state.SkipWithError("base64 failed");
      break;
    }
    std::vector<std::string_view> split;
    std::string_view rest = *decoded;
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!line.empty()) split.push_back(line);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    lines = split.size();
    benchmark::DoNotOptimize(split);
  }
  if (lines != expected_lines) state.SkipWithError("unexpected line count");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The node record's own cost, without reading anything: the nodes of the link list made as copies of
// parsed ones (texts copied, raws shared) and released. No reader of that list into these records can
// be faster than this.
void run_records(benchmark::State& state, const std::string& text) {
  const std::vector<ProxyNode> parsed = subscription_parser::parse_text(text, "bench").nodes;
  for (auto _ : state) {
    std::vector<ProxyNode> nodes(parsed);
    benchmark::DoNotOptimize(nodes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ParseClashYaml(benchmark::State& s) { run_parse(s, clash_text(), 25000); }
void BM_LibyamlScanClashYaml(benchmark::State& s) { run_libyaml_scan(s, clash_text()); }
void BM_ParseBase64Links(benchmark::State& s) { run_parse(s, links_text(), 5000); }
void BM_DecodeSplitBase64Links(benchmark::State& s) { run_decode_split(s, links_text(), 5000); }
void BM_ParseClashYamlReadRaws(benchmark::State& s) { run_parse(s, clash_text(), 25000, true); }
void BM_ParseBase64LinksReadRaws(benchmark::State& s) { run_parse(s, links_text(), 5000, true); }
void BM_LinkRecordsOnly(benchmark::State& s) { run_records(s, links_text()); }

BENCHMARK(BM_ParseClashYaml)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LibyamlScanClashYaml)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ParseBase64Links)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_DecodeSplitBase64Links)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ParseClashYamlReadRaws)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ParseBase64LinksReadRaws)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_LinkRecordsOnly)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Prints each parse beside its floor, in CPU time per pass, and whether it meets its target: the median
// of repeated runs (the single run without repetitions), and beside it the best run of each. On a
// loaded machine run them interleaved, so that both sides of a ratio see the same load:
//   parse_bench --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true
class FloorReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred || r.iterations == 0) continue;
      Seen& s = seen_[r.run_name.function_name];
      const double cpu = r.GetAdjustedCPUTime();
      if (r.run_type == Run::RT_Iteration) {
        s.best = s.best > 0 ? std::min(s.best, cpu) : cpu;
        if (!s.from_median) s.typical = cpu;
      } else if (r.aggregate_name == "median") {
        s.typical = cpu;
        s.from_median = true;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    compare("BM_ParseClashYaml", "BM_LibyamlScanClashYaml", "Clash YAML, 25,000 proxies", "libyaml scan", 2.0);
    compare("BM_ParseBase64Links", "BM_DecodeSplitBase64Links", "base64 list, 5,000 links", "decode+split", 5.0);
    // Not a target: the same with every raw read, the cost a save adds later.
    compare("BM_ParseClashYamlReadRaws", "BM_LibyamlScanClashYaml", "  the same, raws read", "libyaml scan", 0);
    compare("BM_ParseBase64LinksReadRaws", "BM_DecodeSplitBase64Links", "  the same, raws read", "decode+split", 0);
    // Not a target either: what the records alone cost, beside the same floor.
    compare("BM_LinkRecordsOnly", "BM_DecodeSplitBase64Links", "  the records alone", "decode+split", 0,
            "copy+release");
  }

 private:
  struct Seen {
    double typical = 0;  // ms of CPU per pass: the median, or the one run
    double best = 0;
    bool from_median = false;
  };
  void compare(const std::string& parse, const std::string& floor, const char* what, const char* floor_name,
               double target, const char* measured = "parse_text+release") {
    const auto p = seen_.find(parse), f = seen_.find(floor);
    if (p == seen_.end() || f == seen_.end() || f->second.typical <= 0 || f->second.best <= 0) return;
    const double ratio = p->second.typical / f->second.typical;
    char verdict[40] = "";
    if (target > 0)
      std::snprintf(verdict, sizeof verdict, " (target %.0fx: %s)", target, ratio <= target ? "met" : "MISSED");
    std::printf("%-28s %-18s %8.2f ms CPU   %-12s %8.2f ms CPU   ratio %.2fx%s   best runs %.2fx\n", what,
                measured, p->second.typical, floor_name, f->second.typical, ratio, verdict, p->second.best / f->second.best);
  }
  std::map<std::string, Seen> seen_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("Clash document %.1f MB, link list %.1f MB\n", clash_text().size() / 1e6, links_text().size() / 1e6);
  // One untimed pass first: the first touch of fresh heap pages would otherwise dominate the big runs.
  benchmark::DoNotOptimize(subscription_parser::parse_text(clash_text(), "warm-up"));
  FloorReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
