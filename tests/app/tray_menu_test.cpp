// The tray's menu per connection state, its id routing, the grey icon, and the exits submenu's
// limits, labels and recorded choices.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/tray_menu.hpp"
#include "config/config_fixture.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"
#include "support/test_services.hpp"

namespace zephlin::app {
namespace {

using platform::MenuItem;
using Json = nlohmann::json;
using test::find_item;

// Checks the tray from data alone, with no real tray: what menu is built, what a clicked id means
// and where a choice is stored. These meet in the item ids: tray_group_entries writes group and
// member into an id, route_tray_item takes them apart again, and persist_tray_selection accepts
// such a pair. A change to the id format therefore has to be made on both sides. The exits tests
// pair stored strategies with a snapshot of the kernel's groups by tag.
TEST(TrayMenu, ItemsPerConnectionState) {
  struct Case {
    ConnectionState state;
    const char* status;
    const char* connect;
    bool enabled;
  };
  const Case cases[] = {
      {ConnectionState::disconnected, "○ 未连接", "连接", true},
      {ConnectionState::connecting, "◌ 连接中…", "连接中…", false},
      {ConnectionState::connected, "● 已连接", "断开连接", true},
      {ConnectionState::disconnecting, "◌ 断开中…", "断开中…", false},
      {ConnectionState::failed, "✕ 连接失败", "连接", true},
  };
  for (const auto& c : cases) {
    auto menu = build_tray_menu(c.state, std::nullopt);
    ASSERT_EQ(menu.size(), 5u);
    EXPECT_EQ(menu[0].id, "tray_status");
    EXPECT_EQ(menu[0].label, c.status);
    EXPECT_FALSE(menu[0].enabled);
    EXPECT_EQ(menu[1].id, "tray_connect");
    EXPECT_EQ(menu[1].label, c.connect);
    EXPECT_EQ(menu[1].enabled, c.enabled);
    EXPECT_EQ(menu[2].kind, MenuItem::Kind::separator);
    EXPECT_EQ(menu[3].id, "show");
    EXPECT_EQ(menu[3].label, "显示主窗口");
    EXPECT_EQ(menu[4].id, "quit");
    EXPECT_EQ(menu[4].label, "退出 Zephlin");
  }
  // When connected, the exits entry takes position 1 and pushes the connect item down; in the
  // failed state it is left out and the menu keeps its 5 items.
  MenuItem exits;
  exits.id = "tray_exits";
  EXPECT_EQ(build_tray_menu(ConnectionState::connected, exits)[1].id, "tray_exits");
  EXPECT_EQ(build_tray_menu(ConnectionState::failed, exits).size(), 5u);
}

TEST(TrayMenu, Routing) {
  using K = TrayAction::Kind;
  // The separator is a control character, so names containing spaces, colons or dots need no
  // escaping.
  const std::string us = "\x1f";
  struct Case {
    std::string id;
    K kind;
    std::string a, b;
  };
  // A member id needs two separators after its number. Only the first two split, so in the last
  // member case the group is g and the rest, separator included, stays the member's name. Matching
  // is case-sensitive, as the capital Show proves.
  const Case cases[] = {
      {"show", K::show, "", ""},
      {"quit", K::quit, "", ""},
      {"tray_connect", K::toggle_connection, "", ""},
      {"tray_default::", K::default_preset, "", ""},
      {"tray_default::p1", K::default_preset, "p1", ""},
      {"tray_member::3", K::nothing, "", ""},
      {"tray_member::3" + us + "g", K::nothing, "", ""},
      {"tray_member::3" + us + "g" + us + "a" + us + "b", K::select_member, "g", "a" + us + "b"},
      {"tray_more_groups", K::show, "", ""},
      {"tray_more::7", K::show, "", ""},
      {"tray_more", K::show, "", ""},
      {"tray_mor", K::nothing, "", ""},
      {"tray_status", K::nothing, "", ""},
      {"tray_g::0", K::nothing, "", ""},
      {"tray_ut::0", K::nothing, "", ""},
      {"Show", K::nothing, "", ""},
  };
  for (const auto& c : cases) {
    TrayAction a = route_tray_item(c.id);
    EXPECT_EQ(a.kind, c.kind) << c.id;
    // The texts are compared only for the kinds that fill them; the other rows leave them empty.
    if (c.kind == K::default_preset) {
      EXPECT_EQ(a.preset_id, c.a);
    }
    if (c.kind == K::select_member) {
      EXPECT_EQ(a.group, c.a);
      EXPECT_EQ(a.member, c.b);
    }
  }
}

TEST(TrayMenu, GreyCopyKeepsAlphaAndTrailingBytes) {
  // Ten bytes are two pixels and half of a third. The first turns to 18 where a plain mean would
  // give 20, so the channels are weighted; its alpha of 128 stays. White is already grey, and the
  // last two bytes are copied as they are.
  platform::RgbaImage img{1, 1, {10, 20, 30, 128, 255, 255, 255, 255, 7, 8}};
  auto g = grey_copy(img);
  EXPECT_EQ(g.rgba, (std::vector<std::uint8_t>{18, 18, 18, 128, 255, 255, 255, 255, 7, 8}));
  EXPECT_EQ(tray_icon_for(ConnectionState::connected, img).rgba, img.rgba);
  EXPECT_EQ(tray_icon_for(ConnectionState::failed, img).rgba, g.rgba);
  auto icon = app_icon();
  EXPECT_EQ(icon.rgba.size(), 32u * 32u * 4u);
}

struct ExitsFixture : ::testing::Test {
  test::TempDir dir;
  // The state keeps its files in the folder above, so the folder is declared first and removed
  // last.
  AppState state{test::test_services(dir.path())};

  // The default tag is g- plus the id, which is the key the snapshots use; fields in more replace
  // the defaults.
  void add_strategy(const std::string& id, const std::string& name, Json more = Json::object()) {
    Json j = {{"id", id}, {"name", name}, {"target", "x"}, {"tag", "g-" + id}};
    j.update(more);
    EXPECT_TRUE(state.strategy_store->upsert(test::make_strategy(j)).ok());
  }
};

TEST_F(ExitsFixture, DefaultExitsAndLimits) {
  EXPECT_TRUE(state.ruleset_store->upsert_preset(test::make_preset({{"id", "p1"}, {"name", "香港 · 01"}, {"mode", "select"}, {"nodeIds", Json::array()}})).ok());
  // The default points at the block entry, so the preset and the direct entry must both appear
  // unchecked.
  ASSERT_TRUE(state.settings_store->update_json({{"defaultPresetId", "__block__"}}).ok());
  for (int i = 0; i < 9; ++i) add_strategy("s" + std::to_string(i), "S" + std::to_string(i));
  Json members = Json::array();
  for (int i = 0; i < 16; ++i) members.push_back("m" + std::to_string(i));
  // The three groups differ on purpose: one has more members than fit, one has no current member
  // and a number among its names, and one currently uses DIRECT. Strategies s3 to s8 are missing
  // from the snapshot.
  Json snap = {{"g-s0", {{"type", "Selector"}, {"now", "m3"}, {"all", members}}},
               {"g-s1", {{"type", "URLTest"}, {"all", {"DIRECT", 5, "block"}}}},
               {"g-s2", {{"type", "URLTest"}, {"now", "DIRECT"}, {"all", {"DIRECT"}}}}};
  MenuItem exits = tray_group_entries(state, snap);
  EXPECT_EQ(exits.id, "tray_exits");
  EXPECT_EQ(exits.label, "出口");
  const MenuItem* def = find_item(exits.children, "tray_default");
  ASSERT_TRUE(def);
  // One preset, a separator, direct and block.
  ASSERT_EQ(def->children.size(), 4u);
  EXPECT_EQ(def->children[0].id, "tray_default::p1");
  EXPECT_FALSE(def->children[0].checked);
  EXPECT_EQ(def->children[1].kind, MenuItem::Kind::separator);
  EXPECT_EQ(def->children[2].label, "直连");
  EXPECT_FALSE(def->children[2].checked);
  EXPECT_EQ(def->children[3].label, "阻断");
  EXPECT_TRUE(def->children[3].checked);
  // Strategies without classifiers sort by name: S0 .. S7 listed, S8 behind "more".
  const MenuItem* g0 = find_item(exits.children, "tray_g::0");
  ASSERT_TRUE(g0);
  EXPECT_EQ(g0->label, "S0 · m3");
  // Of the 16 members, m0 to m14 are listed and the last place goes to the item that opens the
  // main window, so m15 is not shown.
  ASSERT_EQ(g0->children.size(), 16u);
  EXPECT_EQ(g0->children[15].id, "tray_more::0");
  EXPECT_EQ(g0->children[15].label, "更多成员… 打开主窗口");
  EXPECT_TRUE(g0->children[3].checked);
  EXPECT_FALSE(g0->children[2].checked);
  // A hex escape runs on through further hex digits; g and m are none, so both separators end
  // where they should.
  EXPECT_EQ(g0->children[3].id, std::string("tray_member::0\x1fg-s0\x1fm3"));
  const MenuItem* g1 = find_item(exits.children, "tray_g::1");
  ASSERT_TRUE(g1);
  // Without a current member, the label has only the name and the automatic-test suffix.
  EXPECT_EQ(g1->label, "S1（自动测速）");
  // The number 5 is not a name and is passed over, leaving two of three.
  ASSERT_EQ(g1->children.size(), 2u);
  EXPECT_EQ(g1->children[0].label, "直连");
  EXPECT_EQ(g1->children[1].label, "阻断");
  EXPECT_EQ(find_item(exits.children, "tray_g::2")->label, "S2 · 直连（自动测速）");
  // A strategy the snapshot lacks becomes a disabled entry with a plain label. It shares one
  // numbering with the others, so 0 to 7 are used up across both kinds.
  const MenuItem* ut = find_item(exits.children, "tray_ut::3");
  ASSERT_TRUE(ut);
  EXPECT_FALSE(ut->enabled);
  EXPECT_EQ(ut->label, "S3");
  EXPECT_TRUE(find_item(exits.children, "tray_ut::7"));
  EXPECT_FALSE(find_item(exits.children, "tray_ut::8"));
  EXPECT_TRUE(find_item(exits.children, "tray_more_groups"));
}

TEST_F(ExitsFixture, EightGroupsHaveNoMoreItemAndClassifiersComeFirst) {
  for (int i = 0; i < 7; ++i) add_strategy("s" + std::to_string(i), "B" + std::to_string(i));
  // By name this one would sort last; its classifier moves it ahead of the seven others. With them
  // it makes 8, the most that fit without the extra item.
  add_strategy("c", "Z-first", {{"classifiers", Json::array({Json::object({{"type", "domain"}, {"ref", "x"}})})}, {"priority", 80}});
  MenuItem exits = tray_group_entries(state, Json::object());
  EXPECT_FALSE(find_item(exits.children, "tray_more_groups"));
  ASSERT_TRUE(find_item(exits.children, "tray_ut::7"));
  EXPECT_EQ(find_item(exits.children, "tray_ut::0")->label, "Z-first");
}

TEST_F(ExitsFixture, OutboundLabels) {
  EXPECT_TRUE(state.ruleset_store->upsert_preset(test::make_preset({{"id", "p1"}, {"name", "香港 · 01"}, {"mode", "select"}, {"nodeIds", Json::array()}})).ok());
  ASSERT_TRUE(state.settings_store->update_json({{"defaultPresetId", "p1"}}).ok());
  add_strategy("s1", "  日本 · 东京 ", {{"tag", "jp"}});
  // Only the keys matter here: a name absent from the snapshot is shown as it stands, as the
  // missing row expects.
  Json snap = {{"default-pool", Json::object()}, {"strategy", Json::object()}, {"jp", Json::object()}, {"other", Json::object()}};
  struct Case {
    const char* name;
    const char* label;
  };
  // Upper and lower case spellings are translated, the mixed Direct is not. Stored names are
  // trimmed and cut at the dot, so the strategy tagged jp shows only its first part, and
  // default-pool does the same with the preset's name.
  const Case cases[] = {{"DIRECT", "直连"}, {"direct", "直连"}, {"REJECT", "阻断"}, {"block", "阻断"},
                        {"Direct", "Direct"}, {"missing", "missing"}, {"strategy", "策略组"},
                        {"default-pool", "香港"}, {"jp", "日本"}, {"other", "other"}};
  for (const auto& c : cases) EXPECT_EQ(tray_outbound_label(c.name, snap, state), c.label) << c.name;
  // Clearing the default preset leaves default-pool without a name to borrow, so a general label
  // takes over.
  ASSERT_TRUE(state.settings_store->update_json({{"defaultPresetId", nullptr}}).ok());
  EXPECT_EQ(tray_outbound_label("default-pool", snap, state), "默认出口");
}

TEST_F(ExitsFixture, ChoosingAMemberRecordsItWhereItBelongs) {
  // Both nodes go by the name a; the choice below is expected to settle on n1, the first one
  // added.
  state.node_store->append_nodes({test::make_node("n1", "a"), test::make_node("n2", "a")}).value();
  ASSERT_TRUE(state.settings_store->update_json({{"strategyMode", "urltest"}}).ok());
  add_strategy("s1", "S", {{"tag", "strategy"}, {"kind", "urltest"}});
  // A second strategy under another tag, there to show that the choice leaves it alone.
  add_strategy("s2", "T", {{"tag", "other"}, {"kind", "url-test"}});
  EXPECT_FALSE(persist_tray_selection(state, "strategy", "no such node"));
  EXPECT_TRUE(persist_tray_selection(state, "strategy", "a"));
  auto settings = state.settings_store->get();
  EXPECT_EQ(settings["selectedNodeId"], "n1");
  // Choosing by hand also ends automatic testing, in the settings and in the strategy itself,
  // which spell the new mode differently: select here, selector there.
  EXPECT_EQ(settings["strategyMode"], "select");
  for (const auto& s : state.strategy_store->list()) {
    if (s.id == "s1") {
      EXPECT_EQ(s.selectedMemberId, std::optional<std::string>("n1"));
      EXPECT_EQ(s.kind, "selector");
    } else {
      EXPECT_EQ(s.selectedMemberId, std::nullopt);
      EXPECT_EQ(s.kind, "url-test");
    }
  }
}

}  // namespace
}  // namespace zephlin::app
