// Reading and writing a 10,000-record store file through the record tables, beside the plain JSON
// library's parse and dump of the same bytes (the floor).
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "core/nodes/node_store/proxy_node.hpp"
#include "util/json.hpp"
#include "util/rec.hpp"

using namespace zephlin;

namespace {

// Every field depends only on i, so two calls with the same n build equal records; BM_RecordWrite
// counts on that when it takes its byte count from store_text().
std::vector<ProxyNode> make_nodes(int n) {
  std::vector<ProxyNode> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    ProxyNode p;
    // The large base keeps the last group at twelve digits: i = 42 ends in 100000000042.
    p.id = "0b1c2d3e-4f50-4617-8899-" + std::to_string(100000000000 + i);
    p.name = "香港 " + std::to_string(i) + " | IPLC";
    p.type = i % 2 ? "vmess" : "trojan";
    p.server = "hk" + std::to_string(i) + ".example.net";
    // Ports run from 443 to 1442 and then repeat, so record 1000 has 443 again and the cast never
    // truncates.
    p.port = static_cast<std::uint16_t>(443 + i % 1000);
    p.uuid = "secret:node:" + p.id + ":uuid";
    p.password = "secret:node:" + p.id + ":password";
    p.network = "ws";
    p.tls = true;
    p.sni = p.server;
    p.path = "/ray";
    p.headers = util::JsonValue(util::Json::parse(R"({"Host":"cdn.example.net"})"));
    p.source = "subscription";
    p.importId = "sub_1";
    p.region = "香港";
    out.push_back(std::move(p));
  }
  return out;
}

// Built on the first call and kept until exit. The benchmarks call it outside their timed loops,
// so building the text is never measured.
const std::string& store_text() {
  static const std::string text = util::dump_pretty(util::rec::write(make_nodes(10000)));
  return text;
}

void BM_RecordRead(benchmark::State& s) {
  const std::string& t = store_text();
  for (auto _ : s) {
    // The result is destroyed at the end of each pass, so the time includes freeing all the
    // records.
    auto r = util::rec::read_text<std::vector<ProxyNode>>(t);
    benchmark::DoNotOptimize(r);
  }
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * t.size()));
}
BENCHMARK(BM_RecordRead)->Unit(benchmark::kMillisecond);

void BM_PlainParse(benchmark::State& s) {
  const std::string& t = store_text();
  for (auto _ : s) {
    auto j = nlohmann::json::parse(t);
    benchmark::DoNotOptimize(j);
  }
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * t.size()));
}
BENCHMARK(BM_PlainParse)->Unit(benchmark::kMillisecond);

void BM_RecordWrite(benchmark::State& s) {
  auto nodes = make_nodes(10000);
  for (auto _ : s) {
    // Both steps are timed, turning the records into JSON and printing it; making the nodes is
    // not.
    std::string out = util::dump_pretty(util::rec::write(nodes));
    benchmark::DoNotOptimize(out);
  }
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * store_text().size()));
}
BENCHMARK(BM_RecordWrite)->Unit(benchmark::kMillisecond);

void BM_PlainDump(benchmark::State& s) {
  // Parsed once before the loop, leaving only the dump to be timed.
  auto j = nlohmann::json::parse(store_text());
  for (auto _ : s) {
    std::string out = j.dump(2);
    benchmark::DoNotOptimize(out);
  }
  // Uses the store text's size, not out's, so both write benchmarks divide by the same byte count.
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * store_text().size()));
}
BENCHMARK(BM_PlainDump)->Unit(benchmark::kMillisecond);

}  // namespace


#include "util/json_text.hpp"
#include "util/rec.hpp"
namespace {
// Takes the same text as BM_RecordRead but asks for no ProxyNode, so the two times can be set side
// by side.
void BM_TextTreeOnly(benchmark::State& s) {
  const std::string& t = store_text();
  for (auto _ : s) {
    auto r = util::jsontext::parse(t);
    benchmark::DoNotOptimize(r);
  }
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * t.size()));
}
BENCHMARK(BM_TextTreeOnly)->Unit(benchmark::kMillisecond);
}
BENCHMARK_MAIN();
