/*
 * Parses absolute URLs into their parts, writes them back as text, and percent-encodes and decodes
 * strings, including form-style query pairs. Input is first trimmed and repaired if necessary,
 * then a state machine walks it once, encoding each part with the byte set for that part as it
 * goes. Path segments and the query are gathered separately and put into the result only when the
 * walk ends. Whether the scheme is special is settled at its colon and steers the later steps:
 * which characters end an authority, whether a host may be empty, and how "\" is read.
 */
#include "util/text/url.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "util/text/utf8.hpp"
#include "util/text/ascii.hpp"
#include "util/text/url_host.hpp"

namespace zephlin::util::text {
namespace {

using detail::Host;
using detail::is_ascii_alpha;
using detail::is_ascii_digit;
using detail::parse_host;

// ---------------------------------------------------------------- percent-encoding

// Every byte value, so that a lookup needs no range check; non-ASCII bytes are in every encode set.
using ByteSet = std::array<bool, 256>;

constexpr ByteSet make_set(const ByteSet& base, std::string_view extra) {
  ByteSet s = base;
  for (char c : extra) s[static_cast<unsigned char>(c)] = true;
  return s;
}
constexpr ByteSet make_c0() {
  ByteSet s{};
  // Marks 0x00 to 0x1F and 0x7F to 0xFF. The sets below build on this one, so DEL and non-ASCII
  // bytes are escaped in each of them.
  for (int c = 0; c < 0x20; ++c) s[c] = true;
  for (int c = 0x7F; c < 0x100; ++c) s[c] = true;
  return s;
}
constexpr ByteSet kC0 = make_c0();
// This set and the query set both start from the C0 set and neither contains the other: a fragment
// escapes "`" but leaves "#" alone, while a query does the reverse.
constexpr ByteSet kFragment = make_set(kC0, " \"<>`");
constexpr ByteSet kQuery = make_set(kC0, " \"#<>");
constexpr ByteSet kSpecialQuery = make_set(kQuery, "'");
constexpr ByteSet kPath = make_set(kQuery, "?`{}");
constexpr ByteSet kUserinfo = make_set(kPath, "/:;=@[\\]^|");
// The only set here with "%" in it. The others leave "%" alone, so an escape already present in a
// parsed URL, such as "%20", is kept and not turned into "%2520".
constexpr ByteSet kComponent = make_set(kUserinfo, "$%&+,");

// What ends an authority, its host, its port and a path segment; "\" does too in special schemes.
constexpr ByteSet kAuthorityEnd = make_set(ByteSet{}, "/?#");
constexpr ByteSet kSpecialAuthorityEnd = make_set(kAuthorityEnd, "\\");

const ByteSet& set_of(PercentEncodeSet set) {
  switch (set) {
    case PercentEncodeSet::c0_control: return kC0;
    case PercentEncodeSet::fragment: return kFragment;
    case PercentEncodeSet::query: return kQuery;
    case PercentEncodeSet::special_query: return kSpecialQuery;
    case PercentEncodeSet::path: return kPath;
    case PercentEncodeSet::userinfo: return kUserinfo;
    case PercentEncodeSet::component: return kComponent;
  }
  // Reached only by a value outside the enumerators; it gets the largest set.
  return kComponent;
}

constexpr char kHex[] = "0123456789ABCDEF";

// Each byte in the set as "%XX"; runs of the others are copied in one piece.
void encode_run(std::string& out, std::string_view s, const ByteSet& set) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!set[c]) continue;
    // Flushes the unescaped run before the escape, which keeps the order. For "a b" with the path
    // set this appends "a", then "%20", and the append after the loop adds "b".
    out.append(s.data() + start, i - start);
    const char escape[3] = {'%', kHex[c >> 4], kHex[c & 15]};
    out.append(escape, 3);
    start = i + 1;
  }
  out.append(s.data() + start, s.size() - start);
}



// ---------------------------------------------------------------- the parser

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

// Segments are compared after encoding. "%" is not in the path set, so a dot written as "%2e"
// arrives here unchanged and still counts as a dot.
bool is_single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

enum class State {
  scheme_start, scheme, special_authority_slashes, special_authority_ignore_slashes, path_or_authority,
  authority, host, port, file, file_slash, file_host, path_start, path, opaque_path, query, fragment,
};

// The standard's state machine. States that read a run (scheme, authority, host, port, path segments,
// queries, fragments) take the whole run at once and leave p_ on the character that ends it, which the
// same pass then handles, as the standard's one-character steps would.
class Parser {
 public:
  explicit Parser(std::string_view input) : in_(input) {}

  // The loop makes a pass at the end of the input too, where cur() is -1, so that open states can
  // finish. A state that wants the same character handled by its successor steps p_ back by one;
  // at the end this also prevents the loop from stopping before the successor has run.
  Result<Url> run() {
    for (p_ = 0;; ++p_) {
      if (auto s = step(cur()); !s) return s.take_error();
      if (p_ == in_.size()) break;
    }
    // Each segment brings its own leading slash: "a" and an empty segment give "/a/", a single
    // empty segment gives "/", and no segments give an empty path. An opaque path was written
    // straight to url_.path and must not be cleared.
    if (!url_.opaque_path) {
      url_.path.clear();
      for (const auto& s : segments_) {
        url_.path.push_back('/');
        url_.path += s;
      }
    }
    url_.query = std::move(query_);
    return std::move(url_);
  }

 private:
  // One pass of the state machine, at p_ with the character c (-1 past the end).
  Status step(int c) {
    switch (state_) {
      case State::scheme_start:
        if (!is_ascii_alpha(c)) return err("missing scheme");
        state_ = State::scheme;
        return scheme();
      case State::scheme: return scheme();
      case State::special_authority_slashes:
        if (c == '/' && at(p_ + 1) == '/') {
          ++p_;
        } else {
          --p_;
        }
        state_ = State::special_authority_ignore_slashes;
        return {};
      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state_ = State::authority;
          --p_;
        }
        return {};
      case State::path_or_authority:
        if (c == '/') {
          state_ = State::authority;
        } else {
          state_ = State::path;
          --p_;
        }
        return {};
      case State::authority: return authority();
      case State::host: return host();
      case State::port: return port();
      case State::file:
        // The host is present but empty from here on, which makes href() write "//" even for
        // "file:/x". file_host replaces it if a name follows.
        url_.host = "";
        url_.host_kind = HostKind::empty;
        [[fallthrough]];
      case State::file_slash:
        if (c == '/' || c == '\\') {
          state_ = state_ == State::file ? State::file_slash : State::file_host;
        } else {
          state_ = State::path;
          --p_;
        }
        return {};
      case State::file_host: return file_host(c);
      case State::path_start: path_start(c); return {};
      case State::path: path(); return {};
      case State::opaque_path: opaque_path(); return {};
      case State::query: query(); return {};
      case State::fragment:
        // The fragment was created by the state that saw the "#", so it can be dereferenced here.
        // A "#" at the very end leaves it present and empty.
        url_.fragment->reserve(in_.size() - p_);
        encode_run(*url_.fragment, in_.substr(p_), kFragment);
        p_ = in_.size();
        return {};
    }
    return {};
  }

  Status scheme() {
    const std::size_t end = scan(p_, [](unsigned char b) {
      return is_ascii_alpha(b) || is_ascii_digit(b) || b == '+' || b == '-' || b == '.';
    });
    if (at(end) != ':') return err("missing scheme");
    url_.scheme = ascii_lowered(in_.substr(p_, end - p_));
    p_ = end;
    // Both members must be set before any later state runs, as the scans for the authority, host,
    // port and path read them.
    special_ = is_special_scheme(url_.scheme);
    authority_end_ = special_ ? &kSpecialAuthorityEnd : &kAuthorityEnd;
    if (url_.scheme == "file") {
      state_ = State::file;
    } else if (special_) {
      state_ = State::special_authority_slashes;
    } else if (at(p_ + 1) == '/') {
      state_ = State::path_or_authority;
      // Leaves p_ on the first slash, so the loop's increment moves to the character that decides
      // between authority and path.
      ++p_;
    } else {
      url_.opaque_path = true;
      state_ = State::opaque_path;
    }
    return {};
  }

  // Everything before the last "@" is user information; the first ":" in it starts the password.
  // Earlier "@" signs are part of it and come out as "%40".
  Status authority() {
    // For "a:b@c@h" the last "@" is at offset 5, so the user information is "a:b@c", the username
    // "a", the password "b%40c", and the host state starts at "h".
    const std::size_t end = scan(p_, [&](unsigned char b) { return !(*authority_end_)[b]; });
    const std::size_t at_sign = in_.substr(p_, end - p_).rfind('@');
    if (at_sign != std::string_view::npos) {
      const std::size_t last_at = p_ + at_sign;
      const std::string_view userinfo = in_.substr(p_, at_sign);
      const std::size_t colon = userinfo.find(':');
      encode_run(url_.username, userinfo.substr(0, colon), kUserinfo);
      if (colon != std::string_view::npos) encode_run(url_.password, userinfo.substr(colon + 1), kUserinfo);
      if (last_at + 1 == end) return err("empty host");
      p_ = last_at + 1;
    }
    state_ = State::host;
    --p_;
    return {};
  }

  Status host() {
    bool inside_brackets = false;
    // A colon ends the host only outside brackets, so "[::1]:80" is cut after "]" and not inside
    // the address. The authority's end characters are tested first and stop the scan even inside
    // brackets.
    const std::size_t end = scan(p_, [&](unsigned char b) {
      if ((*authority_end_)[b]) return false;
      if (b == ':') return inside_brackets;
      if (b == '[') inside_brackets = true;
      if (b == ']') inside_brackets = false;
      return true;
    });
    const std::string_view text = in_.substr(p_, end - p_);
    if (at(end) == ':') {
      // A port needs a host in any scheme. Without a port, only special schemes refuse an empty
      // host before it goes to set_host.
      if (text.empty()) return err("empty host");
      if (auto s = set_host(text); !s) return err(s.error());
      state_ = State::port;
      p_ = end;
    } else {
      if (special_ && text.empty()) return err("empty host");
      if (auto s = set_host(text); !s) return err(s.error());
      state_ = State::path_start;
      // One before the character that ended the host, so that path_start sees it. The port branch
      // instead stays on the colon, and the increment moves to the first digit.
      p_ = end - 1;
    }
    return {};
  }

  Status port() {
    const std::size_t end = scan(p_, [](unsigned char b) { return is_ascii_digit(b); });
    const int t = at(end);
    if (t != -1 && !(*authority_end_)[static_cast<unsigned char>(t)]) return err("invalid port number");
    if (end > p_) {
      std::uint32_t value = 0;
      for (std::size_t i = p_; i < end; ++i) {
        value = value * 10 + static_cast<std::uint32_t>(in_[i] - '0');
        // Checked after each digit, so the value never exceeds 655359 and cannot overflow, however
        // many digits there are. Leading zeros are harmless: "00080" is 80.
        if (value > 65535) return err("invalid port number");
      }
      url_.written_port = static_cast<std::uint16_t>(value);
      if (default_port(url_.scheme) != url_.written_port) url_.port = url_.written_port;
    }
    state_ = State::path_start;
    p_ = end - 1;
    return {};
  }

  Status file_host(int c) {
    if (!(c == -1 || c == '/' || c == '\\' || c == '?' || c == '#')) {
      buffer_.push_back(static_cast<char>(c));
      return {};
    }
    --p_;
    if (is_windows_drive_letter(buffer_)) {
      // The letter stays in the buffer and becomes the first path segment.
      state_ = State::path;
      return {};
    }
    if (!buffer_.empty()) {
      auto h = parse_host(buffer_, false);
      if (!h) return std::move(h).take_error();
      if (h->text == "localhost") h.value() = Host{HostKind::empty, ""};
      url_.host = h->text;
      url_.host_kind = h->kind;
      // path() appends to this same buffer, so a host left in it would become part of the first
      // segment.
      buffer_.clear();
    }
    state_ = State::path_start;
    return {};
  }

  void path_start(int c) {
    if (special_) {
      state_ = State::path;
      if (c != '/' && c != '\\') --p_;
    } else if (c == '?') {
      query_.emplace();
      state_ = State::query;
    } else if (c == '#') {
      url_.fragment.emplace();
      state_ = State::fragment;
    } else if (c != -1) {
      state_ = State::path;
      if (c != '/') --p_;
    }
  }

  void path() {
    const std::size_t end = scan(p_, [&](unsigned char b) { return !(*authority_end_)[b]; });
    // Appends, as the buffer may already hold a drive letter from file_host.
    encode_run(buffer_, in_.substr(p_, end - p_), kPath);
    p_ = end;
    const int t = cur();
    const bool slash = t == '/' || (special_ && t == '\\');
    // A dot segment that ends the path leaves an empty segment behind to keep the trailing slash:
    // "/a/b/.." becomes "/a/", whereas "/a/../b" becomes "/b".
    if (is_double_dot(buffer_)) {
      shorten(segments_);
      if (!slash) segments_.emplace_back();
    } else if (is_single_dot(buffer_)) {
      if (!slash) segments_.emplace_back();
    } else {
      // Only the first segment of a file path can be a drive; "C|" is stored as "C:", the form
      // that shorten() looks for.
      if (url_.scheme == "file" && segments_.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
      segments_.push_back(std::move(buffer_));
    }
    // The buffer may have been moved from, which leaves its content unspecified; the next segment
    // needs it empty.
    buffer_.clear();
    query_or_fragment_after(t);
  }

  void opaque_path() {
    const std::size_t end = scan(p_, [](unsigned char b) { return b != '?' && b != '#'; });
    // Only controls, DEL and non-ASCII bytes are escaped in an opaque path, so inner spaces and
    // quotes stay as written.
    encode_run(url_.path, in_.substr(p_, end - p_), kC0);
    p_ = end;
    query_or_fragment_after(cur());
  }

  // After a slash the state stays on path for the next segment, and at the end of input nothing is
  // left to do. Creating the empty string here is what tells "a?" from "a".
  void query_or_fragment_after(int t) {
    if (t == '?') {
      query_.emplace();
      state_ = State::query;
    } else if (t == '#') {
      url_.fragment.emplace();
      state_ = State::fragment;
    }
  }

  void query() {
    // find gives npos when there is no "#", and npos is larger than any size, so the minimum is
    // then the end of the input.
    const std::size_t end = std::min(in_.find('#', p_), in_.size());
    query_->reserve(end - p_);
    encode_run(*query_, in_.substr(p_, end - p_), special_ ? kSpecialQuery : kQuery);
    p_ = end;
    if (cur() == '#') {
      url_.fragment.emplace();
      state_ = State::fragment;
    }
  }

  // Bytes come back as 0 to 255, so -1 for the end cannot be confused with a NUL or a 0xFF in the
  // text.
  int at(std::size_t i) const { return i < in_.size() ? static_cast<unsigned char>(in_[i]) : -1; }
  int cur() const { return at(p_); }

  // The end of the run from `from` of bytes that keep(byte) accepts.
  template <class Keep>
  std::size_t scan(std::size_t from, Keep keep) const {
    // Bytes are offered once each, in order; the host's bracket tracking depends on that.
    std::size_t i = from;
    while (i < in_.size() && keep(static_cast<unsigned char>(in_[i]))) ++i;
    return i;
  }


  Status set_host(std::string_view buffer) {
    auto h = parse_host(buffer, !special_);
    if (!h) return std::move(h).take_error();
    url_.host = std::move(h->text);
    url_.host_kind = h->kind;
    return {};
  }

  void shorten(std::vector<std::string>& segments) const {
    if (url_.scheme == "file" && segments.size() == 1 && is_normalized_drive_letter(segments[0])) return;
    if (!segments.empty()) segments.pop_back();
  }

  // Only a view, so the text must stay alive until run() returns.
  std::string_view in_;
  State state_ = State::scheme_start;
  std::string buffer_;
  std::vector<std::string> segments_;
  std::optional<std::string> query_;
  std::size_t p_ = 0;  // wraps to SIZE_MAX on "decrease pointer" before the loop's increment
  bool special_ = false;
  const ByteSet* authority_end_ = &kAuthorityEnd;
  Url url_;
};

}  // namespace

namespace {

// ASCII without control characters below the space (eight bytes at a time): nothing to remove or replace.
bool is_clean_ascii(std::string_view s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, sizeof w);
    // Subtracting 0x20 from a smaller byte borrows and sets its high bit: 0x1F gives 0xFF, while
    // 0x20 gives 0. A borrow can disturb higher bytes only in a word that already holds such a
    // byte, so the answer is still right.
    if (((w | ((w - kOnes * 0x20) & ~w)) & kHighs) != 0) return false;
  }
  for (; i < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) < 0x20 || static_cast<unsigned char>(s[i]) >= 0x80) return false;
  return true;
}

}  // namespace

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::optional<std::uint16_t> default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return std::nullopt;
}

bool Url::is_special() const { return is_special_scheme(scheme); }

std::optional<std::uint16_t> Url::port_or_default() const { return port ? port : default_port(scheme); }

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    // A password without a username is still written, as ":p@".
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out.append(":").append(password);
      out += "@";
    }
    out += *host;
    if (port) out.append(":").append(std::to_string(*port));
  } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
    // Without a host, a path such as "//x" would be read back as an authority. "foo:/.//x" avoids
    // this, and parsing drops the "." segment again.
    out += "/.";
  }
  out += path;
  if (query) out.append("?").append(*query);
  if (fragment) out.append("#").append(*fragment);
  return out;
}

Result<Url> parse_url(std::string_view input) {
  // Leading and trailing C0 controls and spaces go, then every tab and newline; ill-formed UTF-8 is
  // replaced first, as a string of scalar values is what the parser reads. Most input needs neither and
  // is read where it is.
  std::size_t b = 0, e = input.size();
  while (b < e && static_cast<unsigned char>(input[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(input[e - 1]) <= 0x20) --e;
  std::string_view text = input.substr(b, e - b);
  std::string copy;
  if (!is_clean_ascii(text)) {
    const auto is_tab_or_newline = [](char c) { return c == '\t' || c == '\n' || c == '\r'; };
    if (std::any_of(text.begin(), text.end(), is_tab_or_newline)) {
      copy.reserve(text.size());
      for (char c : text)
        if (!is_tab_or_newline(c)) copy.push_back(c);
      text = copy;
    }
    if (!is_valid_utf8(text)) {
      // The right side is finished before copy is overwritten, so text may be a view of copy here;
      // it is pointed at the new content afterwards.
      copy = utf8_lossy(text);
      text = copy;
    }
  }
  return Parser(text).run();
}

std::string percent_encode(std::string_view bytes, PercentEncodeSet set) {
  const ByteSet& s = set_of(set);
  std::string out;
  out.reserve(bytes.size());
  encode_run(out, bytes, s);
  return out;
}

namespace {

// Each byte's value as a hex digit, -1 for the others.
constexpr std::array<std::int8_t, 256> kHexValues = [] {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<std::int8_t>(c - 'A' + 10);
  return t;
}();

// Percent-decoding, with "+" read as a space when plus_is_space. The decoding is never longer than the
// text: it is written in place into a string of the text's length, cut to size after.
// The decoding written to out, which holds text.size() bytes; returns its length.
std::size_t decode_escapes_into(std::string_view text, bool plus_is_space, char* out) {
  char* o = out;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    char c = text[i];
    // Both digits must exist. A "%" without them, or with other characters after it, is copied as
    // it stands: "%4" and "%zz" come out unchanged.
    if (c == '%' && i + 2 < n) {
      const int high = kHexValues[static_cast<unsigned char>(text[i + 1])];
      const int low = kHexValues[static_cast<unsigned char>(text[i + 2])];
      // -1 has its sign bit set, so the OR is negative if either digit is bad. "%41" gives 4 * 16
      // + 1 = 65, "A".
      if ((high | low) >= 0) {
        *o++ = static_cast<char>(high * 16 + low);
        // Decoded bytes are not looked at again: "%2541" becomes "%41", and "%2B" stays a plus
        // even when plus means space.
        i += 2;
        continue;
      }
    } else if (c == '+' && plus_is_space) {
      c = ' ';
    }
    *o++ = c;
  }
  return static_cast<std::size_t>(o - out);
}

std::string decode_escapes(std::string_view text, bool plus_is_space) {
  // Most parts of a link hold nothing to decode; those are copied whole.
  if (text.find('%') == std::string_view::npos && (!plus_is_space || text.find('+') == std::string_view::npos))
    return std::string(text);
  std::string out(text.size(), '\0');
  out.resize(decode_escapes_into(text, plus_is_space, out.data()));
  return out;
}

std::string lossy(std::string bytes) {
  if (is_valid_utf8(bytes)) return bytes;
  return utf8_lossy(bytes);
}

}  // namespace

std::string percent_decode(std::string_view text) { return decode_escapes(text, false); }

std::string percent_decode_lossy(std::string_view text) {
  // Names and user information are short: decoded on the stack, they are copied once at their length.
  char small[256];
  // A decoding is never longer than its text, so up to 256 bytes fit the buffer. The result is
  // always an owning string, as the buffer goes away on return.
  if (text.size() > sizeof small) return lossy(decode_escapes(text, false));
  const std::string_view decoded(small, decode_escapes_into(text, false, small));
  return is_valid_utf8(decoded) ? std::string(decoded) : utf8_lossy(decoded);
}

QueryPairs parse_form_urlencoded(std::string_view text) {
  QueryPairs pairs;
  if (text.empty()) return pairs;
  pairs.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '&')) + 1);
  std::size_t start = 0;
  // A text ending in "&" gives one last empty piece at start == size, which is skipped; after the
  // last piece, start is size + 1 and the loop ends.
  while (start <= text.size()) {
    std::size_t amp = text.find('&', start);
    if (amp == std::string_view::npos) amp = text.size();
    std::string_view seq = text.substr(start, amp - start);
    start = amp + 1;
    if (seq.empty()) continue;
    // Splitting comes before decoding, so "%26" and "%3D" remain data. Only the first "="
    // separates: "a=b=c&&d" yields ("a", "b=c") and ("d", "").
    const std::size_t eq = seq.find('=');
    const std::string_view name = seq.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : seq.substr(eq + 1);
    pairs.emplace_back(lossy(decode_escapes(name, true)), lossy(decode_escapes(value, true)));
  }
  return pairs;
}

}  // namespace zephlin::util::text
