/*
 * Unit tests for the shared UI state record, the status-bar menu on the simulated AppKit, and the
 * page URLs derived from the bound address. UiState tests check the password with its generation
 * counter, the grouping of the pair code, and concurrent access. Menu tests, built on MenuFixture,
 * change the record and then run pending work with timers fired, so the periodic refresh updates
 * the titles. They then check the effects through the simulator's alerts, windows, pasteboard and
 * rendered terminal menu, the env file and the programs journal.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "config/config.hpp"
#include "env_fixture.hpp"
#include "menu_fixture.hpp"
#include "platform/appkit_sim.hpp"
#include "ui/menu.hpp"
#include "ui/ui_state.hpp"

namespace velorin::ui {
namespace {

// Counts newline characters. The journal has one line per program run, so this is used to wait for
// two runs.
std::size_t lines(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

namespace aks = platform::appkit::sim;

TEST(UiState, FreshRecord) {
  auto ui = make_ui_state("", false);
  // A fresh record has an empty password, a zero generation, no pair code to display and every
  // flag and optional text unset.
  EXPECT_EQ(link_password(*ui), "");
  EXPECT_EQ(ui->password_generation.load(), 0u);
  EXPECT_FALSE(pair_code_display(*ui));
  EXPECT_FALSE(ui->online || ui->claimed || ui->show_qr_request || ui->require_pin);
  EXPECT_FALSE(ui->connected_peer.get() || ui->link.get() || ui->account_url.get());
}

TEST(UiState, PasswordAndGeneration) {
  auto ui = make_ui_state("init", true);
  EXPECT_EQ(link_password(*ui), "init");
  EXPECT_TRUE(ui->require_pin);
  set_link_password(*ui, "abcd");
  set_link_password(*ui, "");
  EXPECT_EQ(link_password(*ui), "");
  // Every set counts, including the one that sets an empty password, so two sets give generation
  // 2.
  EXPECT_EQ(ui->password_generation.load(), 2u);
}

TEST(UiState, PairCodeDisplay) {
  auto ui = make_ui_state("", false);
  // A space goes after the first three characters and nowhere else. "abcd" becomes "abc d", while
  // two or three characters stay as they are. "a b cd" gains a second space after "a b", and the
  // Cyrillic case is split by characters.
  for (auto [code, shown] : std::vector<std::pair<const char*, const char*>>{
           {"123456", "123 456"}, {"AB", "AB"}, {"", ""}, {"abc", "abc"}, {"abcd", "abc d"},
           {"ABCDEFGHI", "ABC DEFGHI"}, {"кодабв", "код абв"}, {"a b cd", "a b  cd"}}) {
    ui->pair_code.set(code);
    EXPECT_EQ(pair_code_display(*ui), shown) << code;
  }
}

// Four threads read the password and set and clear the peer 2000 times each while the main thread
// sets the password 100 times. Both values and the initial "pw" are non-empty, so no reader may
// see an empty one, and the generation ends at exactly 100.
TEST(UiState, ReadersDoNotWaitForEachOther) {
  auto ui = make_ui_state("pw", false);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        EXPECT_FALSE(link_password(*ui).empty());
        set_connected_peer(*ui, "p");
        set_connected_peer(*ui, std::nullopt);
      }
    });
  for (int i = 0; i < 100; ++i) set_link_password(*ui, i % 2 ? "abcd" : "efgh");
  for (auto& t : threads) t.join();
  EXPECT_EQ(ui->password_generation.load(), 100u);
}

class MenuTest : public test::MenuFixture {
 protected:
  // Separators show as "---" and hidden items are left out, so this matches what a person sees.
  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (auto& item : menu_->menu->items()) {
      if (item->is_separator()) out.push_back("---");
      else if (!item->hidden()) out.push_back(item->title());
    }
    return out;
  }
  std::string programs() const { return test::read_all(home_ / "programs.jsonl"); }
};

TEST_F(MenuTest, InitialMenu) {
  auto& items = menu_->menu->items();
  // The ten items, by index: status line, pair code, QR, separator, set password, disable
  // password, account, copy link, separator, stop. Only the first two are disabled.
  ASSERT_EQ(items.size(), 10u);
  EXPECT_FALSE(menu_->menu->autoenables_items());
  EXPECT_FALSE(items[0]->enabled());
  EXPECT_FALSE(items[1]->enabled());
  for (std::size_t i : {2, 4, 5, 6, 7, 9}) {
    EXPECT_TRUE(items[i]->enabled() && items[i]->has_action()) << i;
    EXPECT_EQ(items[i]->key_equivalent(), "");
  }
  EXPECT_TRUE(items[3]->is_separator() && items[8]->is_separator());
  EXPECT_EQ(titles(), (std::vector<std::string>{"⚪️ Velorin · не в сети", "---",
                                                "Задать пароль для подключения по ссылке…", "Открыть кабинет",
                                                "Скопировать ссылку на этот Мак", "---", "Остановить Velorin"}));
  EXPECT_EQ(items[0]->title(), "\xE2\x9A\xAA\xEF\xB8\x8F Velorin \xC2\xB7 не в сети");
  EXPECT_EQ(items[2]->title(), "Показать QR для привязки\xE2\x80\xA6");

  auto bar = aks::status_items();
  ASSERT_EQ(bar.size(), 1u);
  EXPECT_EQ(bar[0]->button_tooltip(), "Velorin");
  EXPECT_EQ(bar[0]->menu(), menu_->menu);
  const auto& icon = *bar[0]->button_image();
  // The icon is 36 px drawn at 18 pt, two pixels per point, and is marked as a template.
  EXPECT_EQ(icon.width_px, 36);
  EXPECT_EQ(icon.height_px, 36);
  EXPECT_EQ(icon.width_pt, 18);
  EXPECT_EQ(icon.height_pt, 18);
  EXPECT_TRUE(icon.is_template);
  // Black on transparent: every pixel black, corners clear, the outline opaque.
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4)
    ASSERT_EQ(icon.rgba[i] | icon.rgba[i + 1] | icon.rgba[i + 2], 0);
  EXPECT_EQ(icon.rgba[3], 0);
  // Pixel 0's alpha checks a clear corner. Row 18, column 4 lies on the outline and must be fully
  // opaque.
  EXPECT_EQ(icon.rgba[(18 * 36 + 4) * 4 + 3], 255);
}

TEST_F(MenuTest, RefreshFollowsUiState) {
  struct Step {
    const char* name;
    std::function<void(UiState&)> change;
    std::vector<std::string> expect;
  };
  const std::string set = "Задать пароль для подключения по ссылке…";
  const std::string change = "Сменить пароль для подключения по ссылке…";
  const std::vector<std::string> tail = {"Открыть кабинет", "Скопировать ссылку на этот Мак", "---",
                                         "Остановить Velorin"};
  auto with = [&](std::vector<std::string> head) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // Steps build on each other's state. The pairing lines show only when online, unclaimed and
  // holding a code. A connected peer replaces the online status even after the relay goes away,
  // and a set password swaps the title and shows the disable item.
  std::vector<Step> steps = {
      {"online, unclaimed, a code",
       [](UiState& u) {
         u.online = true;
         u.pair_code.set("123456");
       },
       with({"🟢 Velorin · в сети", "Код для привязки: 123 456", "Показать QR для привязки…", "---", set})},
      {"claimed hides pairing", [](UiState& u) { u.claimed = true; },
       with({"🟢 Velorin · в сети", "---", set})},
      {"unclaimed, no code", [](UiState& u) {
         u.claimed = false;
         u.pair_code.set(std::nullopt);
       },
       with({"🟢 Velorin · в сети", "---", set})},
      {"a viewer", [](UiState& u) { set_connected_peer(u, "через облако, 1.2.3.4"); },
       with({"🔵 Velorin · подключён: через облако, 1.2.3.4", "---", set})},
      {"relay gone, viewer stays", [](UiState& u) { u.online = false; },
       with({"🔵 Velorin · подключён: через облако, 1.2.3.4", "---", set})},
      {"viewer gone", [](UiState& u) { set_connected_peer(u, std::nullopt); },
       with({"⚪️ Velorin · не в сети", "---", set})},
      {"password set", [](UiState& u) { set_link_password(u, "abcd"); },
       with({"⚪️ Velorin · не в сети", "---", change, "Выключить вход по паролю"})},
      {"offline with a code hides pairing", [](UiState& u) { u.pair_code.set("654321"); },
       with({"⚪️ Velorin · не в сети", "---", change, "Выключить вход по паролю"})},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.change(*ui_);
    // Firing all timers runs the one-second refresh tick that rebuilds the titles from the record.
    aks::run_pending(/*fire_all_timers=*/true);  // the one-second tick
    EXPECT_EQ(titles(), s.expect);
  }
  // The hidden code line still carries the newest code.
  EXPECT_EQ(menu_->pair_code_item->title(), "Код для привязки: 654 321");
}

TEST_F(MenuTest, ShowQrRequestOpensTheWindowOnce) {
  ui_->pair_code.set("ABC123");
  ui_->show_qr_request = true;
  ui_->show_qr_request = true;
  aks::run_pending(true);
  aks::run_pending(true);
  // The request is set twice and pumped twice, yet opens one window with one activation, and the
  // flag is cleared once it is served.
  ASSERT_EQ(aks::windows().size(), 1u);
  EXPECT_EQ(aks::activations(), 1);
  EXPECT_FALSE(ui_->show_qr_request);
}

TEST_F(MenuTest, ChangePassword) {
  struct Case {
    const char* name;
    int button;
    std::string typed;
    bool saved;
    std::vector<std::string> alert_titles;
  };
  // A password needs at least four characters, so three are refused with a second alert. Spaces
  // are accepted. A line break fails to save, with its own alert.
  std::vector<Case> cases = {
      {"cancel", 1, "abcdef", false, {"Пароль для подключения по ссылке"}},
      {"three characters", 0, "abc", false, {"Пароль для подключения по ссылке", "Пароль не сохранён"}},
      {"four Cyrillic letters", 0, "абвг", true, {"Пароль для подключения по ссылке"}},
      {"four spaces", 0, "    ", true, {"Пароль для подключения по ссылке"}},
      {"a line break", 0, "ab\ncd", false, {"Пароль для подключения по ссылке", "Не удалось сохранить пароль"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Removing the config directory makes the env file's existence reflect only this case.
    std::filesystem::remove_all(home_ / ".velorin");
    set_link_password(*ui_, "");
    aks::clear_alerts();
    aks::queue_alert_answer(tc.button, tc.typed);
    // The second answer serves the error alert in the cases that show one.
    aks::queue_alert_answer(0);  // a possible second alert
    menu_->change_password();
    std::vector<std::string> shown;
    for (auto& a : aks::alerts()) shown.push_back(a.message);
    EXPECT_EQ(shown, tc.alert_titles);
    EXPECT_EQ(link_password(*ui_), tc.saved ? tc.typed : "");
    EXPECT_EQ(std::filesystem::exists(env_file()), tc.saved);
    if (tc.saved) {
      EXPECT_EQ(test::read_all(env_file()), "VELORIN_PASSWORD=" + tc.typed + "\n");
    }
    platform::appkit::sim::run_pending(true);
  }
  const auto& first = aks::alerts().front();
  EXPECT_EQ(first.buttons, (std::vector<std::string>{"Сохранить", "Отмена"}));
  EXPECT_TRUE(first.secure_field);
  EXPECT_EQ(aks::alerts().back().informative, "пароль не может содержать перевод строки");
}

TEST_F(MenuTest, DisablePasswordRefreshesAtOnce) {
  // The other line in the env file must survive; disabling writes an empty VELORIN_PASSWORD
  // instead of removing the key.
  test::write_all(env_file(), "A=1\nVELORIN_PASSWORD=abcd\n");
  set_link_password(*ui_, "abcd");
  aks::run_pending(true);
  ASSERT_FALSE(menu_->disable_password_item->hidden());
  menu_->disable_password();
  // The item hides at once, without waiting for the refresh tick.
  EXPECT_TRUE(menu_->disable_password_item->hidden());
  EXPECT_EQ(link_password(*ui_), "");
  EXPECT_EQ(test::read_all(env_file()), "A=1\nVELORIN_PASSWORD=\n");

  // An env file that cannot be written keeps the old password working.
  set_link_password(*ui_, "efgh");
  ::setenv("VELORIN_CONFIG", "/proc/velorin/x.env", 1);
  menu_->disable_password();
  EXPECT_EQ(link_password(*ui_), "efgh");
  EXPECT_FALSE(menu_->disable_password_item->hidden());
}

TEST_F(MenuTest, AccountAndLink) {
  menu_->copy_link();
  // With no link yet, copying leaves the pasteboard unset.
  EXPECT_FALSE(platform::appkit::pasteboard::string()) << "no link yet: the pasteboard stays as it was";
  ui_->link.set("https://velorin.cloud/d/abc");
  menu_->copy_link();
  EXPECT_EQ(platform::appkit::pasteboard::string(), "https://velorin.cloud/d/abc");

  // Without an account URL a default account page is opened. Each open runs a program logged as
  // one journal line, and the loop polls up to 3 s for both lines.
  menu_->open_account();
  ui_->account_url.set("https://r.example/account");
  menu_->open_account();
  for (int i = 0; i < 300 && lines(programs()) < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto j = programs();
  EXPECT_NE(j.find(R"("args":["https://velorin.cloud/account"])"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("args":["https://r.example/account"])"), std::string::npos) << j;
}

TEST_F(MenuTest, TerminalKeysStayWithTheirItems) {
  auto shown = aks::render_menu();
  EXPECT_NE(shown.find(" [p] Задать пароль для подключения по ссылке…\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find(" [s] Остановить Velorin\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("    ⚪️ Velorin · не в сети\n"), std::string::npos) << "the status line has no key";
  // Keys are fixed per item: a hidden item shows no key and cannot be chosen, and showing items
  // later moves no key.
  EXPECT_EQ(shown.find("[d]"), std::string::npos) << "a hidden item shows no key";
  EXPECT_FALSE(aks::choose_menu_key("d")) << "a hidden item cannot be chosen";

  // Showing the password items and the pairing items moves no key.
  set_link_password(*ui_, "abcd");
  ui_->online = true;
  ui_->pair_code.set("123456");
  aks::run_pending(true);
  shown = aks::render_menu();
  for (const char* line : {" [q] Показать QR для привязки…\n", " [p] Сменить пароль для подключения по ссылке…\n",
                           " [d] Выключить вход по паролю\n", " [a] Открыть кабинет\n",
                           " [c] Скопировать ссылку на этот Мак\n", " [s] Остановить Velorin\n"})
    EXPECT_NE(shown.find(line), std::string::npos) << line << shown;

  struct Case {
    const char* typed;
    bool chosen;
  };
  // A key matches case-insensitively, and also when typed as the Cyrillic letter on the same
  // physical key. Digits, other letters, two letters or an empty line choose nothing.
  for (auto c : std::vector<Case>{{"c", true}, {"C", true}, {"с", true} /* Cyrillic, same key */, {"С", true},
                                  {"1", false}, {"x", false}, {"cc", false}, {"", false}}) {
    // The link changes per case and the pasteboard is cleared, so only a chosen key leaves a
    // string there.
    ui_->link.set(std::string("L-") + c.typed);
    platform::appkit::pasteboard::clear();
    EXPECT_EQ(aks::choose_menu_key(c.typed), c.chosen) << c.typed;
    EXPECT_EQ(platform::appkit::pasteboard::string().has_value(), c.chosen) << c.typed;
  }
  // The Cyrillic letter on the d key chooses the disable item, which clears the password.
  EXPECT_TRUE(aks::choose_menu_key("в")) << "d typed in the Russian layout";
  EXPECT_EQ(link_password(*ui_), "");
}

TEST(PageUrls, FollowTheBoundAddress) {
  struct Case {
    const char* bound;
    std::vector<std::string> machine;
    std::vector<std::string> urls;
  };
  // A specific bound address gives its single URL and ignores the machine's addresses. The IPv6
  // loopback is bracketed. Either wildcard gives the IPv4 loopback URL for this machine plus one
  // URL per machine address for other devices on the network.
  const std::vector<Case> cases = {
      {"127.0.0.1", {"10.0.0.5"}, {"http://127.0.0.1:8080/"}},
      {"10.0.0.5", {"10.0.0.5", "192.168.1.2"}, {"http://10.0.0.5:8080/"}},
      {"::1", {}, {"http://[::1]:8080/"}},
      {"0.0.0.0", {}, {"http://127.0.0.1:8080/  — на этой машине"}},
      {"0.0.0.0",
       {"10.0.0.5", "192.168.1.2"},
       {"http://127.0.0.1:8080/  — на этой машине", "http://10.0.0.5:8080/  — с других устройств в сети",
        "http://192.168.1.2:8080/  — с других устройств в сети"}},
      {"::", {"10.0.0.5"}, {"http://127.0.0.1:8080/  — на этой машине", "http://10.0.0.5:8080/  — с других устройств в сети"}},
  };
  for (const auto& c : cases) EXPECT_EQ(aks::page_urls(c.bound, 8080, c.machine), c.urls) << c.bound;
}

}  // namespace
}  // namespace velorin::ui
