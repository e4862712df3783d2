/*
 * Builds the tray's menu as a tree of MenuItem values and turns a clicked id back into an action.
 * read_tray_proxies fetches the live groups, tray_group_entries joins them with the stored presets
 * and strategies into the exits submenu, and build_tray_menu sets that into the fixed frame. The
 * ids carry all that a click needs, so route_tray_item reads no store, but its prefixes and
 * separator must match those used in building. persist_tray_selection saves a picked member to the
 * stores, and the last functions make the icons.
 */
#include "app/tray_menu.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "core/aggregate/app_state/app_state.hpp"
#include "core/state/settings_store/settings_record.hpp"
#include "core/traffic/clash_api/clash_api.hpp"
#include "core/aggregate/app_state/clash_endpoint.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/strategies/strategy_engine/resolve.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"

namespace zephlin::app {
namespace {

using platform::MenuItem;
using Kind = MenuItem::Kind;

// Past these caps the menu ends in a "more" entry that opens the main window.
constexpr std::size_t kMaxGroups = 8;
constexpr std::size_t kMaxMembers = 15;
// A control character parts the group from the member in an id, since tags and node names may well
// hold spaces, colons or bars. route_tray_item looks for the same character.
const std::string kSep = "\x1f";

MenuItem item(std::string id, std::string label, bool enabled = true) {
  MenuItem m;
  m.id = std::move(id);
  m.label = std::move(label);
  m.enabled = enabled;
  return m;
}

MenuItem check(std::string id, std::string label, bool checked) {
  MenuItem m = item(std::move(id), std::move(label));
  m.kind = Kind::check;
  m.checked = checked;
  return m;
}

MenuItem separator() {
  MenuItem m;
  m.kind = Kind::separator;
  return m;
}

MenuItem submenu(std::string id, std::string label, std::vector<MenuItem> children) {
  MenuItem m = item(std::move(id), std::move(label));
  m.kind = Kind::submenu;
  m.children = std::move(children);
  return m;
}

std::string trim(std::string s) {
  // Only ASCII blanks count. The bytes of a multi-byte UTF-8 character are all 0x80 or above, so
  // trimming cannot cut one in half.
  auto ws = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && ws(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

struct GroupEntry {
  std::string tag;
  std::string name;
};

std::vector<GroupEntry> group_list(const std::vector<Strategy>& all) {
  std::vector<const Strategy*> kept;
  for (const auto& s : all) {
    // One source of nodes is enough: a count other than zero, members, node ids or a target. A
    // strategy with none of them gets no entry.
    bool eligible = (s.nodeCount && *s.nodeCount != 0) || !s.members.empty() || (s.nodeIds && !s.nodeIds->empty()) ||
                    (s.target && !s.target->empty());
    if (eligible) kept.push_back(&s);
  }
  auto key = [](const Strategy* s) -> std::int64_t {
    // Strategies with classifiers sort by priority, a missing one counting as 0; those without
    // sort at -1. So priority 5 comes first, then one with classifiers but no priority, then one
    // without classifiers. Equal keys go by name.
    return s->classifiers && !s->classifiers->empty() ? s->priority.value_or(0) : -1;
  };
  std::stable_sort(kept.begin(), kept.end(), [&](const Strategy* a, const Strategy* b) {
    if (key(a) != key(b)) return key(a) > key(b);
    return a->name < b->name;
  });
  std::vector<GroupEntry> out;
  // The tag is resolved against the full list, not the kept one, just as persist_tray_selection
  // does, so that both arrive at the same tag for a strategy.
  for (const Strategy* s : kept) out.push_back({strategy_engine::resolve_group_tag(*s, all), s->name});
  return out;
}

}  // namespace

std::vector<MenuItem> build_tray_menu(ConnectionState state, std::optional<MenuItem> exits) {
  struct Labels {
    const char* status;
    const char* connect;
    bool enabled;
  };
  // Rows are picked by the number of the ConnectionState, so they must stand in the order of that
  // enum.
  static const Labels table[] = {
      {"○ 未连接", "连接", true},          {"◌ 连接中…", "连接中…", false}, {"● 已连接", "断开连接", true},
      {"◌ 断开中…", "断开中…", false}, {"✕ 连接失败", "连接", true},
  };
  // A value beyond the table takes the last row, the failed connection.
  const Labels& l = table[std::min<std::size_t>(static_cast<std::size_t>(state), 4)];
  std::vector<MenuItem> menu;
  menu.push_back(item("tray_status", l.status, false));
  // The exits are dropped in any state but connected, even when the caller passes them.
  if (state == ConnectionState::connected && exits) menu.push_back(std::move(*exits));
  menu.push_back(item("tray_connect", l.connect, l.enabled));
  menu.push_back(separator());
  menu.push_back(item("show", "显示主窗口"));
  menu.push_back(item("quit", "退出 Zephlin"));
  return menu;
}

// None stands for every case without usable groups: not connected, no endpoint, a failed request
// or an answer of another shape. Otherwise the result is the "proxies" object alone, keyed by
// outbound name.
std::optional<util::Json> read_tray_proxies(AppState& state) {
  if (state.connection_state() != ConnectionState::connected) return std::nullopt;
  auto api = app_state::clash_endpoint(state);
  if (!api.ok()) return std::nullopt;
  auto r = clash_api::get_proxies(*api, std::chrono::milliseconds(1500));
  if (!r.ok() || !r->is_object()) return std::nullopt;
  auto it = r->find("proxies");
  if (it == r->end() || !it->is_object()) return std::nullopt;
  return *it;
}

std::string tray_outbound_label(const std::string& name, const util::Json& snapshot, AppState& state) {
  if (name == "block" || name == "REJECT") return "阻断";
  if (name == "direct" || name == "DIRECT") return "直连";
  // A name the snapshot does not hold is shown untouched, without a store lookup or the cut at the
  // dot.
  if (!snapshot.is_object() || !snapshot.contains(name)) return name;
  std::string candidate = name;
  if (name == "strategy") {
    candidate = "策略组";
  } else if (name == "default-pool") {
    // This label stays when no default preset is set or its id is no longer in the list.
    candidate = "默认出口";
    if (auto id = state.settings_store->typed().defaultPresetId)
      for (const auto& p : state.ruleset_store->list_presets())
        if (p.id == *id) {
          candidate = p.name;
          break;
        }
  } else {
    for (const auto& s : state.strategy_store->list())
      if (s.tag && *s.tag == name) {
        candidate = s.name;
        break;
      }
  }
  // Only the part before the first dot is shown: "A · B" becomes "A". If nothing is left, as with
  // "· B", the whole text is used so that no entry is blank.
  auto dot = candidate.find("·");
  std::string piece = trim(dot == std::string::npos ? candidate : candidate.substr(0, dot));
  return piece.empty() ? candidate : piece;
}

MenuItem tray_group_entries(AppState& state, const util::Json& snapshot) {
  auto default_id = state.settings_store->typed().defaultPresetId;
  std::vector<MenuItem> exits;
  std::vector<MenuItem> defaults;
  for (const auto& p : state.ruleset_store->list_presets())
    defaults.push_back(check("tray_default::" + p.id, p.name, default_id && *default_id == p.id));
  defaults.push_back(separator());
  // Two reserved ids share the setting with the real presets, so the same comparison decides the
  // check mark and the same "tray_default::" prefix routes the click.
  defaults.push_back(check("tray_default::__direct__", "直连", default_id && *default_id == "__direct__"));
  defaults.push_back(check("tray_default::__block__", "阻断", default_id && *default_id == "__block__"));
  exits.push_back(submenu("tray_default", "默认出口", std::move(defaults)));
  exits.push_back(separator());

  auto groups = group_list(state.strategy_store->list());
  for (std::size_t i = 0; i < groups.size() && i < kMaxGroups; ++i) {
    const auto& g = groups[i];
    std::string pos = std::to_string(i);
    auto it = snapshot.is_object() ? snapshot.find(g.tag) : snapshot.end();
    // A group that is stored but absent from the live snapshot stays visible, greyed out and
    // without members.
    if (!snapshot.is_object() || it == snapshot.end()) {
      exits.push_back(item("tray_ut::" + pos, g.name, false));
      continue;
    }
    const util::Json& group = *it;
    // Each field is read on its own, and a missing or mistyped one stays empty: without "now" the
    // title names no current member.
    std::string now;
    std::string type;
    std::vector<std::string> members;
    if (group.is_object()) {
      if (auto n = group.find("now"); n != group.end() && n->is_string()) now = n->get<std::string>();
      if (auto t = group.find("type"); t != group.end() && t->is_string()) type = t->get<std::string>();
      if (auto a = group.find("all"); a != group.end() && a->is_array())
        for (const auto& m : *a)
          if (m.is_string()) members.push_back(m.get<std::string>());
    }
    std::string suffix;
    if (!now.empty()) suffix = " · " + tray_outbound_label(now, snapshot, state);
    if (type == "URLTest") suffix += "（自动测速）";
    std::vector<MenuItem> children;
    // The label may be shortened, but the id keeps the full tag and member name, since these are
    // what a click must hand back. With 20 members the first 15 are listed; a current one beyond
    // them shows only in the group's title.
    for (std::size_t m = 0; m < members.size() && m < kMaxMembers; ++m)
      children.push_back(check("tray_member::" + pos + kSep + g.tag + kSep + members[m],
                               tray_outbound_label(members[m], snapshot, state), members[m] == now));
    if (members.size() > kMaxMembers) children.push_back(item("tray_more::" + pos, "更多成员… 打开主窗口"));
    exits.push_back(submenu("tray_g::" + pos, g.name + suffix, std::move(children)));
  }
  if (groups.size() > kMaxGroups) exits.push_back(item("tray_more_groups", "更多出口… 打开主窗口"));
  return submenu("tray_exits", "出口", std::move(exits));
}

// The stores are written one after another, and a failure is logged without undoing or stopping
// the rest. True therefore means that at least one write succeeded, not that all did.
bool persist_tray_selection(AppState& state, const std::string& group, const std::string& member) {
  std::optional<ProxyNode> node;
  for (auto& n : state.node_store->list_nodes())
    if (n.name == member) {
      node = std::move(n);
      break;
    }
  // A member that is no stored node, such as another group or a built-in outbound, is not saved;
  // nothing has been written yet.
  if (!node) return false;
  // One stamp for the whole pick, so every record it touches carries the same time.
  std::string now = state.now_stamp();
  bool changed = false;
  const settings_store::Settings settings = state.settings_store->typed();

  std::optional<OutboundPresetEntry> preset;
  // "default-pool" is a fixed tag, so its preset is found by the id in the settings; any other
  // group is matched by the preset's name.
  if (group == "default-pool") {
    if (auto id = settings.defaultPresetId)
      for (auto& p : state.ruleset_store->list_presets())
        if (p.id == *id) {
          preset = std::move(p);
          break;
        }
  } else {
    for (auto& p : state.ruleset_store->list_presets())
      if (p.name == group) {
        preset = std::move(p);
        break;
      }
  }
  if (preset) {
    preset->mode = "select";
    preset->selectedNodeId = node->id;
    preset->updatedAt = now;
    // The tray has no answer to carry a failure: the log does.
    if (auto stored = state.ruleset_store->upsert_preset(std::move(*preset)); stored.ok()) changed = true;
    else state.log.warn("tray pick not saved: " + stored.error());
  }

  // Tags are resolved against this one list during the whole loop, although upsert changes the
  // store meanwhile.
  auto all = state.strategy_store->list();
  for (const auto& s : all) {
    // There is no break after a match: each strategy that resolves to this tag gets the pick.
    if (strategy_engine::resolve_group_tag(s, all) != group) continue;
    Strategy copy = s;
    copy.selectedMemberId = node->id;
    if (pick_makes_selector(copy.kind)) copy.kind = "selector";
    copy.updatedAt = now;
    if (auto stored = state.strategy_store->upsert(std::move(copy)); stored.ok()) changed = true;
    else state.log.warn("tray pick not saved: " + stored.error());
  }

  settings_store::SettingsPatch patch;
  // Set for whichever group was picked; strategyMode changes only for the group "strategy".
  patch.set(&settings_store::Settings::selectedNodeId, node->id);
  if (group == "strategy") {
    const auto& mode = settings.strategyMode;
    if (mode && pick_makes_selector(mode->read)) patch.set(&settings_store::Settings::strategyMode, "select");
  }
  if (auto saved = state.settings_store->update(patch); saved.ok()) changed = true;
  else state.log.warn("tray pick not saved: " + saved.error());
  return changed;
}

platform::RgbaImage grey_copy(const platform::RgbaImage& icon) {
  platform::RgbaImage out = icon;
  // Rounds down to whole pixels of 4 bytes, so a cut-off last pixel is copied but never read past
  // its end.
  std::size_t whole = out.rgba.size() / 4 * 4;
  for (std::size_t i = 0; i < whole; i += 4) {
    // Weighted brightness in whole numbers. The weights add up to 1000, so the result stays within
    // 255: (47, 111, 237) gives 106228 / 1000 = 106. Alpha is left alone, which keeps the icon's
    // outline.
    unsigned l = (299u * out.rgba[i] + 587u * out.rgba[i + 1] + 114u * out.rgba[i + 2]) / 1000u;
    out.rgba[i] = out.rgba[i + 1] = out.rgba[i + 2] = static_cast<std::uint8_t>(l);
  }
  return out;
}

platform::RgbaImage tray_icon_for(ConnectionState state, const platform::RgbaImage& icon) {
  return state == ConnectionState::connected ? icon : grey_copy(icon);
}

// An id that matches nothing, such as "tray_status" or the greyed "tray_ut::" entries, returns the
// action as it was first made.
TrayAction route_tray_item(const std::string& id) {
  TrayAction a;
  using K = TrayAction::Kind;
  if (id == "show") a.kind = K::show;
  else if (id == "quit") a.kind = K::quit;
  else if (id == "tray_connect") a.kind = K::toggle_connection;
  else if (id.rfind("tray_default::", 0) == 0) {
    a.kind = K::default_preset;
    // 14 is the length of "tray_default::", as 13 is that of "tray_member::" below; a changed
    // prefix needs its number changed too.
    a.preset_id = id.substr(14);
  } else if (id.rfind("tray_member::", 0) == 0) {
    std::string rest = id.substr(13);
    // For position 0, group "HK" and member "n1" the separators are at 1 and 4, so the group is
    // the 2 characters from 2 and the member is all that follows 4. A missing separator leaves the
    // kind unset.
    auto first = rest.find('\x1f');
    auto second = first == std::string::npos ? std::string::npos : rest.find('\x1f', first + 1);
    if (second == std::string::npos) return a;
    a.kind = K::select_member;
    a.group = rest.substr(first + 1, second - first - 1);
    a.member = rest.substr(second + 1);
  } else if (id.size() >= 9 && id.rfind("tray_more", 0) == 0) {
    // Takes both the "tray_more::" entry of a group and "tray_more_groups".
    a.kind = K::show;
  }
  return a;
}

platform::RgbaImage app_icon() {
  // A rounded blue square with a white "Z".
  constexpr int n = 32;
  platform::RgbaImage img;
  img.width = img.height = n;
  // All zero is fully transparent, so the corners that are not painted below stay clear.
  img.rgba.assign(n * n * 4, 0);
  auto put = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    std::size_t i = (static_cast<std::size_t>(y) * n + x) * 4;
    img.rgba[i] = r;
    img.rgba[i + 1] = g;
    img.rgba[i + 2] = b;
    img.rgba[i + 3] = a;
  };
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      // The distance to the nearest corner centre, at 6 or 25, and 0 between them. Pixel (0, 0)
      // gives 36 + 36 = 72, over the squared radius of 36, and stays clear; (2, 2) gives 32 and is
      // painted.
      double dx = std::max({0.0, 6.0 - x, x - 25.0}), dy = std::max({0.0, 6.0 - y, y - 25.0});
      if (dx * dx + dy * dy <= 36.0) put(x, y, 47, 111, 237, 255);
    }
  // The two bars of the letter, 3 pixels thick: rows 8 to 10 and 21 to 23.
  for (int x = 9; x <= 22; ++x)
    for (int t = 0; t < 3; ++t) {
      put(x, 8 + t, 255, 255, 255, 255);
      put(x, 21 + t, 255, 255, 255, 255);
    }
  for (int y = 11; y <= 20; ++y) {
    // The stroke runs from column 22 in row 11 to column 9 in row 20, in whole numbers: row 15
    // gives 22 - 52 / 9 = 17. It is 3 pixels wide and clipped to the bars' columns.
    int x = 22 - (y - 11) * 13 / 9;
    for (int t = -1; t <= 1; ++t)
      if (x + t >= 9 && x + t <= 22) put(x + t, y, 255, 255, 255, 255);
  }
  return img;
}

}  // namespace zephlin::app
