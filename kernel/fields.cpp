/*
 * Checks configuration sections while they are decoded: accept() walks a table of key names and
 * kinds, reads the keys through an ObjReader and throws on a wrong type or value. It offers a
 * present field to three helpers in turn: plain values, texts with a form of their own, nested
 * objects. The last helper calls the TLS, transport and mux decoders, which call accept() again on
 * readers of their own. The values themselves are mostly dropped; what stays is the mark that a
 * key is known and the normalized form kept in the reader. A strict caller runs its accept() and
 * get() calls first and finish() last.
 */
#include "kernel/fields.hpp"

#include <cstdlib>
#include <set>

#include "kernel/rules.hpp"
#include "util/text/base64.hpp"

namespace zephlin::kernel::fields {

// Deprecated has no base class, so a handler for DecodeError or std::exception does not catch it;
// callers need a catch of its own.
void raise_deprecated(const std::string& feature, const std::string& name) {
  throw Deprecated{feature, "ENABLE_DEPRECATED_" + name};
}

// The environment is read anew on each call. An unset switch and a text that is no Go boolean word
// both count as not allowed.
bool deprecation_allowed(const std::string& name) {
  const char* v = std::getenv(("ENABLE_DEPRECATED_" + name).c_str());
  // The null test has to come first, because building a string_view from a null pointer is
  // undefined.
  return v && parse_go_bool(v).value_or(false);
}

// Returns normally only when the switch is on, so code after the call may go on to use the old
// feature.
void deprecated(const std::string& feature, const std::string& name) {
  if (!deprecation_allowed(name)) raise_deprecated(feature, name);
}

// Case matters here, and the empty text counts as a known word, so a strategy written as ""
// decodes.
bool known_domain_strategy(const std::string& s) {
  static const std::set<std::string> words = {"", "as_is", "prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"};
  return words.count(s) > 0;
}

namespace {

// Declared ahead because the recursion runs both ways: accept_nested() calls these decoders, and
// they call accept().
OJson decode_tls(const OJson& j, const std::string& path, bool inbound);
OJson decode_transport(const OJson& j, const std::string& path);
OJson decode_mux(const OJson& j, const std::string& path);

// One value or an array of values, each checked by `one`.
template <class Fn>
void listable(const OJson& v, const std::string& path, Fn one) {
  // An element gets the path with its index, while a lone value keeps the path of the key. An
  // empty array passes without a call, and an inner array is handed to `one` whole, not flattened.
  if (v.is_array()) {
    for (size_t i = 0; i < v.size(); ++i) one(v[i], index_path(path, i));
  } else {
    one(v, path);
  }
}

void text_in(const OJson& e, const std::string& p, const std::set<std::string>& words, const char* what) {
  // The type is tested before get<std::string>(), which would otherwise throw the library's own
  // exception without the JSON path.
  if (!e.is_string()) fail_type(p, e, "string");
  if (!words.count(e.get<std::string>())) throw DecodeError(p + ": unknown " + what + ": " + e.get<std::string>());
}

// Accepts [72, 105] as bytes or a base64 text, and throws away the decoded result. An unsigned
// number beyond the int64 range turns negative in get<int64_t>(), so the test below zero refuses
// it as well.
void check_base64(const OJson& e, const std::string& p) {
  if (e.is_array()) {
    for (size_t i = 0; i < e.size(); ++i)
      if (!e[i].is_number_integer() || e[i].get<int64_t>() < 0 || e[i].get<int64_t>() > 255)
        fail_type(index_path(p, i), e[i], "uint8");
    return;
  }
  if (!e.is_string()) fail_type(p, e, "[]uint8");
  util::text::Base64Options opt;
  opt.allow_trailing_bits = true;
  if (!util::text::base64_decode(e.get<std::string>(), opt)) throw DecodeError(p + ": illegal base64 data");
}

void check_prefix(const OJson& e, const std::string& p, bool bare_ok) {
  if (!e.is_string()) fail_type(p, e, "string");
  std::string t = e.get<std::string>();
  bool ok = bare_ok && IpAddr::parse(t).has_value();
  // The slash is demanded here, before IpSet::parse sees the text, so a list of prefixes cannot
  // hold a bare address whatever that parser takes.
  if (!ok && t.find('/') != std::string::npos) ok = static_cast<bool>(IpSet::parse({t}, "prefix"));
  if (!ok) throw DecodeError(p + ": netip.ParsePrefix(\"" + t + "\"): no '/'");
}

// Unsigned integer text with an optional base prefix, as Go's ParseUint with base 0 reads it.
bool unsigned_text(std::string t) {
  // Underscores are digit separators, so "1_000" reads as 1000. Going from the end keeps the
  // indexes still to visit valid after an erase.
  for (size_t i = t.size(); i-- > 0;)
    if (t[i] == '_') t.erase(i, 1);
  if (t.empty()) return false;
  int base = 10;
  size_t at = 0;
  // A lone "0" stays decimal. "0x1F" gives base 16 with digits from index 2, and "017" gives base
  // 8 from index 1, which is 15.
  if (t.size() > 1 && t[0] == '0') {
    // Setting bit 0x20 turns an upper-case ASCII letter into its lower-case form and leaves digits
    // as they are, so "0X" works like "0x".
    char b = static_cast<char>(t[1] | 0x20);
    if (b == 'x') base = 16, at = 2;
    else if (b == 'o') base = 8, at = 2;
    else if (b == 'b') base = 2, at = 2;
    else base = 8, at = 1;
  }
  // Refuses a prefix with no digits after it, such as "0x".
  if (at >= t.size()) return false;
  for (size_t i = at; i < t.size(); ++i) {
    char c = static_cast<char>(t[i] | 0x20);
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'z' ? c - 'a' + 10 : 99;
    // A character that is neither digit nor letter has the value 99, above the largest base of 16.
    // "08" fails too, since 8 is no octal digit.
    if (d >= base) return false;
  }
  // strtoull sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure. The result must also fit 32 bits: 4294967295 passes, 4294967296 does not.
  errno = 0;
  unsigned long long v = std::strtoull(t.c_str() + at, nullptr, base);
  return errno == 0 && v <= 0xffffffffull;
}

// "<int><unit>" with byte units in powers of 1024, any case; bare digits are bytes.
std::optional<uint64_t> parse_size_text(std::string t) {
  size_t i = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  // At least one digit is needed. Eighteen digits stay below 10^18, which fits 64 bits, so stoull
  // cannot throw out_of_range.
  if (i == 0 || i > 18) return std::nullopt;
  uint64_t n = std::stoull(t.substr(0, i));
  std::string unit;
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (size_t k = i; k < t.size(); ++k) unit.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(t[k]))));
  while (!unit.empty() && unit.front() == ' ') unit.erase(0, 1);
  static const std::vector<std::pair<std::vector<std::string>, int>> units = {
      {{"", "b"}, 0}, {{"k", "kb", "ki", "kib"}, 1}, {{"m", "mb", "mi", "mib"}, 2}, {{"g", "gb", "gi", "gib"}, 3},
      {{"t", "tb", "ti", "tib"}, 4}, {{"p", "pb", "pi", "pib"}, 5}, {{"e", "eb", "ei", "eib"}, 6}};
  // A unit shifts by ten bits per power: "4MB" finds power 2 and gives 4 << 20 = 4194304. "kb" and
  // "kib" mean the same here, and an unlisted unit gives nullopt.
  for (auto& [names, power] : units)
    for (auto& u : names)
      if (unit == u) return n << (10 * power);
  return std::nullopt;
}

}  // namespace

// An integer is taken as bytes per second unchanged, and a negative one gives nullopt. Text ending
// in "ps" uses powers of 1000, while other text is read as a size with powers of 1024.
std::optional<uint64_t> parse_rate(const OJson& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.get<int64_t>() < 0) return std::nullopt;
    return static_cast<uint64_t>(v.get<int64_t>());
  }
  if (!v.is_string()) return std::nullopt;
  std::string t = v.get<std::string>();
  size_t i = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  if (i == 0 || i > 18) return std::nullopt;
  uint64_t n = std::stoull(t.substr(0, i));
  std::string unit = t.substr(i);
  while (!unit.empty() && unit.front() == ' ') unit.erase(0, 1);
  // Bit and byte rates, case as written; the exponent letter sets the power of 1000.
  static const std::string powers = "KMGTPE";
  // "100 Mbps" leaves base "Mb"; M is at index 1, so the power is 2 and 100 * 1000 * 1000 / 8 =
  // 12500000. "10 MBps" skips the division and gives 10000000.
  if (unit.size() >= 3 && unit.substr(unit.size() - 2) == "ps") {
    std::string base = unit.substr(0, unit.size() - 2);
    int power = 0;
    if (base.size() == 2) {
      size_t p = powers.find(base[0]);
      // The prefix letters are upper case only, so "100 kbps" is refused although "100 kb" is a
      // valid size.
      if (p == std::string::npos) return std::nullopt;
      power = static_cast<int>(p) + 1;
      base = base.substr(1);
    }
    if (base != "b" && base != "B") return std::nullopt;
    uint64_t r = n;
    for (int k = 0; k < power; ++k) r *= 1000;
    // Dividing after the multiplication keeps small rates exact: "1 Kbps" is 1000 / 8 = 125. A
    // remainder is cut off, so "7 bps" becomes 0.
    return base == "b" ? r / 8 : r;
  }
  // The whole text goes on, digits included, because parse_size_text splits the number off itself:
  // "10 MB" gives 10485760.
  return parse_size_text(t);
}

std::string decode_resolver(const OJson& j, const std::string& path) {
  // A text is returned as it stands, even when empty; the test for an empty server applies to the
  // object form.
  if (j.is_string()) return j.get<std::string>();
  if (!j.is_object()) fail_type(path, j, "string");
  // Decoded leniently: keys it does not know are ignored.
  ObjReader o(j, path);
  std::string server = o.str_or("server");
  if (server.empty()) throw DecodeError(path + ": empty domain_resolver.server");
  // Known fields are still checked for type and value, although only the server tag leaves this
  // function. There is no finish() call, which is what lets unknown keys through.
  accept(o, {{"strategy", K::DomainStrategy}, {"disable_cache", K::Bool}, {"rewrite_ttl", K::U32},
             {"client_subnet", K::Prefixable}});
  return server;
}

namespace {

// Scalars, lists and durations.
bool accept_plain(ObjReader& o, const F& f, const std::string& p) {
  // The results are dropped on purpose: the reads are made for their errors and to mark the key.
  // True means the kind was handled here, and false sends accept() on to the next helper.
  switch (f.kind) {
    case K::Str: (void)o.str(f.name); return true;
    case K::Bool: (void)o.boolean(f.name); return true;
    case K::Int: (void)o.integer(f.name, INT64_MIN, INT64_MAX, "int"); return true;
    case K::U8: (void)o.integer(f.name, 0, 255, "uint8"); return true;
    case K::U16: (void)o.port(f.name); return true;
    case K::U32: (void)o.integer(f.name, 0, 0xffffffffll, "uint32"); return true;
    // integer() takes int64 bounds, which cannot express the upper half of the uint64 range, so
    // this kind is tested by hand.
    case K::U64:
      if (const OJson* v = o.get(f.name))
        if (!v->is_number_integer() || (!v->is_number_unsigned() && v->get<int64_t>() < 0)) fail_type(p, *v, "uint64");
      return true;
    case K::StrList: (void)o.str_list(f.name); return true;
    case K::List: (void)o.strict_str_list(f.name); return true;
    case K::IntList:
      if (const OJson* v = o.get(f.name))
        listable(*v, p, [](const OJson& e, const std::string& ep) {
          if (!e.is_number_integer()) fail_type(ep, e, "int");
        });
      return true;
    case K::Dur: (void)o.duration_ms(f.name); return true;
    case K::DurCompat: (void)o.duration_or_seconds_ms(f.name); return true;
    // Marks the key as known without looking at its value, as for "acme" in decode_tls().
    case K::Any: o.skip(f.name); return true;
    default:
      return false;
  }
}

// Texts and numbers read in a form of their own (addresses, rates, enums).
bool accept_text_form(ObjReader& o, const F& f, const std::string& p) {
  switch (f.kind) {
    case K::Network:
      if (const OJson* v = o.get(f.name))
        listable(*v, p, [](const OJson& e, const std::string& ep) {
          if (!e.is_string()) fail_type(ep, e, "string");
          std::string n = e.get<std::string>();
          if (n != "tcp" && n != "udp") throw DecodeError(ep + ": unknown network: " + n);
        });
      return true;
    // When str() yields no text there is nothing to parse and the field passes.
    case K::Addr:
      if (auto s = o.str(f.name); s && !IpAddr::parse(*s))
        throw DecodeError(p + ": ParseAddr(\"" + *s + "\"): unable to parse IP");
      return true;
    case K::Prefixable:
      if (const OJson* v = o.get(f.name)) check_prefix(*v, p, true);
      return true;
    case K::PrefixList:
      if (const OJson* v = o.get(f.name))
        listable(*v, p, [](const OJson& e, const std::string& ep) { check_prefix(e, ep, false); });
      return true;
    case K::Fwmark:
      if (const OJson* v = o.get(f.name)) {
        // The number 255 and the text "0xff" are both accepted; -1 and 4294967296 are refused in
        // either form.
        bool ok = v->is_number_integer() ? (v->is_number_unsigned() || v->get<int64_t>() >= 0) && v->get<uint64_t>() <= 0xffffffffull
                                         : v->is_string() && unsigned_text(v->get<std::string>());
        if (!ok) fail_type(p, *v, "uint32");
      }
      return true;
    case K::Rate:
      if (const OJson* v = o.get(f.name)) {
        // A value such as 1.5 or true is a type error, whereas a text or an integer that is no
        // rate gets the error below. dump() is used there because the value may be a negative
        // integer.
        if (!v->is_string() && !v->is_number_integer()) fail_type(p, *v, "string");
        if (!parse_rate(*v)) throw DecodeError(p + ": invalid rate: " + v->dump());
      }
      return true;
    case K::Size:
      if (const OJson* v = o.get(f.name)) {
        if (v->is_number_integer()) {
          // A non-negative integer is a byte count and needs no further test; text has to satisfy
          // parse_size_text().
          if (!v->is_number_unsigned() && v->get<int64_t>() < 0) fail_type(p, *v, "uint64");
        } else if (!v->is_string()) {
          fail_type(p, *v, "string");
        } else if (!parse_size_text(v->get<std::string>())) {
          throw DecodeError(p + ": invalid size: " + v->get<std::string>());
        }
      }
      return true;
    case K::Base64:
      if (const OJson* v = o.get(f.name)) check_base64(*v, p);
      return true;
    case K::Base64List:
      // The outer array is the list, so bytes given as numbers need an array of their own inside
      // it: [[1, 2]] passes and [1, 2] does not.
      if (const OJson* v = o.get(f.name)) listable(*v, p, check_base64);
      return true;
    case K::DomainStrategy:
      if (const OJson* v = o.get(f.name)) {
        if (!v->is_string()) fail_type(p, *v, "string");
        if (!known_domain_strategy(v->get<std::string>()))
          throw DecodeError(p + ": unknown domain strategy: " + v->get<std::string>());
      }
      return true;
    case K::NetStrategy:
      // The empty text is in this set, while the network types below have no such entry, so "" is
      // refused there.
      if (const OJson* v = o.get(f.name)) text_in(*v, p, {"", "default", "hybrid", "fallback"}, "network strategy");
      return true;
    case K::NetTypes:
      if (const OJson* v = o.get(f.name))
        listable(*v, p, [](const OJson& e, const std::string& ep) {
          text_in(e, ep, {"wifi", "cellular", "ethernet", "other"}, "network type");
        });
      return true;
    case K::Curves:
      if (const OJson* v = o.get(f.name))
        listable(*v, p, [](const OJson& e, const std::string& ep) {
          if (!e.is_string()) fail_type(ep, e, "string");
          std::string c;
          // Only the comparison uses the upper-case copy: "x25519" is accepted, and an error
          // quotes the text as written.
          for (char ch : e.get<std::string>()) c.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
          static const std::set<std::string> curves = {"P256", "P384", "P521", "X25519", "X25519MLKEM768"};
          if (!curves.count(c)) throw DecodeError(ep + ": unknown curve: " + e.get<std::string>());
        });
      return true;
    default:
      return false;
  }
}

// Objects decoded field by field, kept in their normalized form.
bool accept_nested(ObjReader& o, const F& f, const std::string& p, std::vector<std::string>* resolvers) {
  // The nested decoders return a normalized object, and keep() puts it in place of the raw value
  // in the outer reader. A kind not listed returns false, which accept() ignores.
  switch (f.kind) {
    case K::Tls:
    case K::InTls:
      if (const OJson* v = o.get(f.name)) o.keep(f.name, decode_tls(*v, p, f.kind == K::InTls));
      return true;
    case K::Transport:
      if (const OJson* v = o.get(f.name)) o.keep(f.name, decode_transport(*v, p));
      return true;
    case K::Mux:
      if (const OJson* v = o.get(f.name)) o.keep(f.name, decode_mux(*v, p));
      return true;
    case K::Headers:
      if (const OJson* v = o.get(f.name)) {
        if (!v->is_object()) fail_type(p, *v, "map");
        ObjReader h(*v, p);
        // Header names are free, so the reader has no fixed table and no finish(); a value may be
        // a text or a list of texts.
        for (auto it = v->begin(); it != v->end(); ++it) (void)h.str_list(it.key());
      }
      return true;
    case K::Torrc:
      if (const OJson* v = o.get(f.name)) {
        if (!v->is_object()) fail_type(p, *v, "map");
        // Stricter than the headers above: a value must be a single text, and lists are refused.
        for (auto it = v->begin(); it != v->end(); ++it)
          if (!it->is_string()) fail_type(join_path(p, it.key()), *it, "string");
      }
      return true;
    case K::Resolver:
      if (const OJson* v = o.get(f.name)) {
        std::string s = decode_resolver(*v, p);
        // The tag is collected when the caller passed a list. Nested accept() calls in this file
        // pass none, so a resolver inside a Reality handshake is checked but not reported.
        if (resolvers && !s.empty()) resolvers->push_back(s);
      }
      return true;
    case K::UdpOverTcp:
      if (const OJson* v = o.get(f.name)) {
        // A plain true or false is the short form and stays in the outer reader as it is; anything
        // else goes through a strict reader.
        if (v->is_boolean()) return true;
        ObjReader u(*v, p, true);
        accept(u, {{"enabled", K::Bool}, {"version", K::U8}});
        u.finish();
        o.keep(f.name, u.normalized());
      }
      return true;
    case K::Obfs2:
      if (const OJson* v = o.get(f.name)) {
        ObjReader u(*v, p, true);
        accept(u, {{"type", K::Str}, {"password", K::Str}});
        u.finish();
        o.keep(f.name, u.normalized());
      }
      return true;
    case K::Peers:
      if (const OJson* v = o.get(f.name)) {
        if (!v->is_array()) fail_type(p, *v, "[]option.WireGuardPeer");
        // The normalized peers are gathered in a new array, and keep() then replaces the list as a
        // whole. Order and count stay the same.
        OJson kept = OJson::array();
        for (size_t i = 0; i < v->size(); ++i) {
          ObjReader peer((*v)[i], index_path(p, i), true);
          accept(peer, {{"address", K::Str}, {"port", K::U16}, {"public_key", K::Str}, {"pre_shared_key", K::Str},
                        {"allowed_ips", K::PrefixList}, {"persistent_keepalive_interval", K::U16}});
          // Read by hand because this key takes an array of byte values and nothing else, while
          // K::Base64 would let text through too. get() also marks it, so finish() does not refuse
          // it.
          if (const OJson* r = peer.get("reserved")) {
            std::string rp = peer.sub("reserved");
            if (!r->is_array()) fail_type(rp, *r, "[]uint8");
            for (size_t k = 0; k < r->size(); ++k)
              if (!(*r)[k].is_number_integer() || (*r)[k].get<int64_t>() < 0 || (*r)[k].get<int64_t>() > 255)
                fail_type(index_path(rp, k), (*r)[k], "uint8");
          }
          peer.finish();
          kept.push_back(peer.normalized());
        }
        o.keep(f.name, kept);
      }
      return true;
    case K::RealityHandshake:
      if (const OJson* v = o.get(f.name)) {
        ObjReader h(*v, p);
        accept(h, {{"server", K::Str}, {"server_port", K::U16}, {"detour", K::Str}, {"connect_timeout", K::Dur},
                   {"domain_resolver", K::Resolver}, {"domain_strategy", K::DomainStrategy}});
        // The shared dial table leaves out detour, connect_timeout and domain_resolver, so they
        // are listed above. Both calls must precede finish(), which refuses keys not read yet.
        accept(h, kDialFields);
        h.finish();
      }
      return true;

    default:
      return false;
  }
}

}  // namespace

// May be called several times on one reader with different tables, since it leaves unknown keys to
// finish(). Absent keys are skipped, so no field is required here.
void accept(ObjReader& o, const std::vector<F>& fields, std::vector<std::string>* resolvers) {
  for (const auto& f : fields) {
    // An absent field reads as nothing whatever its kind; most fields of a type are absent.
    if (!o.present(f.name)) continue;
    std::string p = o.sub(f.name);
    // The || chain stops at the first helper that knows the kind, so a field is read by one
    // helper. A new kind needs a case in one of the three, or its fields would be marked as known
    // and never checked.
    if (!accept_plain(o, f, p) && !accept_text_form(o, f, p)) accept_nested(o, f, p, resolvers);
  }
}

// Filled during static initialization, so a static object in another source file must not rely on
// it in its constructor.
const std::vector<F> kListenFields = {
    {"bind_interface", K::Str}, {"routing_mark", K::Fwmark}, {"reuse_addr", K::Bool}, {"netns", K::Str},
    {"tcp_fast_open", K::Bool}, {"tcp_multi_path", K::Bool}, {"disable_tcp_keep_alive", K::Bool},
    {"tcp_keep_alive", K::Dur}, {"tcp_keep_alive_interval", K::Dur}, {"udp_fragment", K::Bool},
    {"udp_timeout", K::DurCompat}, {"detour", K::Str},
    // legacy inbound fields that still decode
    {"sniff", K::Bool}, {"sniff_override_destination", K::Bool}, {"sniff_timeout", K::Dur},
    {"domain_strategy", K::DomainStrategy}, {"udp_disable_domain_unmapping", K::Bool}};

// A key added here is also accepted in a Reality handshake, which takes this table as a whole.
const std::vector<F> kDialFields = {
    {"bind_interface", K::Str}, {"inet4_bind_address", K::Addr}, {"inet6_bind_address", K::Addr},
    {"bind_address_no_port", K::Bool}, {"protect_path", K::Str}, {"routing_mark", K::Fwmark}, {"reuse_addr", K::Bool},
    {"netns", K::Str}, {"tcp_fast_open", K::Bool}, {"tcp_multi_path", K::Bool}, {"disable_tcp_keep_alive", K::Bool},
    {"tcp_keep_alive", K::Dur}, {"tcp_keep_alive_interval", K::Dur}, {"udp_fragment", K::Bool},
    {"network_strategy", K::NetStrategy}, {"network_type", K::NetTypes}, {"fallback_network_type", K::NetTypes},
    {"fallback_delay", K::Dur}};

namespace {

// Fields shared by both directions come first, then those of one side. The side can change a key's
// kind: client_certificate_path is a list for an inbound and a single text for an outbound.
OJson decode_tls(const OJson& j, const std::string& path, bool inbound) {
  ObjReader o(j, path, true);
  accept(o, {{"enabled", K::Bool}, {"server_name", K::Str}, {"insecure", K::Bool}, {"alpn", K::StrList},
             {"min_version", K::Str}, {"max_version", K::Str}, {"cipher_suites", K::StrList},
             {"curve_preferences", K::Curves}, {"certificate", K::StrList}, {"certificate_path", K::Str},
             {"kernel_tx", K::Bool}, {"kernel_rx", K::Bool}});
  if (inbound) {
    accept(o, {{"key", K::StrList}, {"key_path", K::Str}, {"client_authentication", K::Str},
               {"client_certificate", K::StrList}, {"client_certificate_path", K::StrList},
               {"client_certificate_public_key_sha256", K::Base64List}, {"acme", K::Any}});
  } else {
    accept(o, {{"disable_sni", K::Bool}, {"certificate_public_key_sha256", K::Base64List},
               {"client_certificate", K::StrList}, {"client_certificate_path", K::Str}, {"client_key", K::StrList},
               {"client_key_path", K::Str}, {"fragment", K::Bool}, {"fragment_fallback_delay", K::Dur},
               {"record_fragment", K::Bool}});
    // Read for an outbound only, so finish() refuses a "utls" key on an inbound as unknown.
    if (const OJson* v = o.get("utls")) {
      ObjReader u(*v, o.sub("utls"), true);
      accept(u, {{"enabled", K::Bool}, {"fingerprint", K::Str}});
      u.finish();
      o.keep("utls", u.normalized());
    }
  }
  if (const OJson* v = o.get("reality")) {
    ObjReader u(*v, o.sub("reality"), true);
    // short_id may be a list on the inbound side but must be one text on the outbound side.
    if (inbound)
      accept(u, {{"enabled", K::Bool}, {"handshake", K::RealityHandshake}, {"private_key", K::Str},
                 {"short_id", K::StrList}, {"max_time_difference", K::Dur}});
    else
      accept(u, {{"enabled", K::Bool}, {"public_key", K::Str}, {"short_id", K::Str}});
    u.finish();
    o.keep("reality", u.normalized());
  }
  if (const OJson* v = o.get("ech")) {
    ObjReader u(*v, o.sub("ech"), true);
    accept(u, {{"enabled", K::Bool}, {"pq_signature_schemes_enabled", K::Bool}, {"dynamic_record_sizing_disabled", K::Bool}});
    if (inbound)
      accept(u, {{"key", K::StrList}, {"key_path", K::Str}});
    else
      accept(u, {{"config", K::StrList}, {"config_path", K::Str}, {"query_server_name", K::Str}});
    u.finish();
    o.keep("ech", u.normalized());
  }
  o.finish();
  // The object is returned by value, so the result does not depend on the local reader.
  return o.normalized();
}

// V2Ray transport: the type decides the other keys.
OJson decode_transport(const OJson& j, const std::string& path) {
  // "quic" has an empty table, so its object may hold nothing but the type. "host" is a list for
  // http and a single text for httpupgrade.
  static const std::map<std::string, std::vector<F>> types = {
      {"http", {{"host", K::StrList}, {"path", K::Str}, {"method", K::Str}, {"headers", K::Headers},
                {"idle_timeout", K::Dur}, {"ping_timeout", K::Dur}}},
      {"ws", {{"path", K::Str}, {"headers", K::Headers}, {"max_early_data", K::U32}, {"early_data_header_name", K::Str}}},
      {"quic", {}},
      {"grpc", {{"service_name", K::Str}, {"idle_timeout", K::Dur}, {"ping_timeout", K::Dur},
                {"permit_without_stream", K::Bool}}},
      {"httpupgrade", {{"host", K::Str}, {"path", K::Str}, {"headers", K::Headers}}},
  };
  ObjReader o(j, path, true);
  // A missing type reads as "", which is not in the table, so it ends in the same error as a
  // misspelled one.
  std::string type = o.str_or("type");
  auto it = types.find(type);
  if (it == types.end()) throw DecodeError(o.sub("type") + ": unknown transport type: " + type);
  accept(o, it->second);
  o.finish();
  return o.normalized();
}

OJson decode_mux(const OJson& j, const std::string& path) {
  ObjReader o(j, path, true);
  accept(o, {{"enabled", K::Bool}, {"protocol", K::Str}, {"max_connections", K::Int}, {"min_streams", K::Int},
             {"max_streams", K::Int}, {"padding", K::Bool}});
  // The inner object has its own finish(), so an unknown key is reported under the path of
  // "brutal", not of the outer object.
  if (const OJson* v = o.get("brutal")) {
    ObjReader b(*v, o.sub("brutal"), true);
    accept(b, {{"enabled", K::Bool}, {"up_mbps", K::Int}, {"down_mbps", K::Int}});
    b.finish();
    o.keep("brutal", b.normalized());
  }
  o.finish();
  return o.normalized();
}

}  // namespace

}  // namespace zephlin::kernel::fields
