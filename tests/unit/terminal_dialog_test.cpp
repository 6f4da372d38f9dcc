// The approval dialog at the simulated Mac's terminal, in one process: the
// real osascript stand-in asks this process's terminal front through the
// dialog socket, and the test types the answers a person would.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "env_fixture.hpp"
#include "platform/appkit_sim.hpp"
#include "platform/sim.hpp"
#include "session/auth.hpp"
#include "ui/menu.hpp"

namespace velorin::session {
namespace {

namespace aks = platform::appkit::sim;
using namespace std::chrono_literals;

// Prompt text the dialog prints when it waits for a typed button number. Tests poll the terminal
// output for it to know the dialog is asking, and its absence shows that nobody was asked.
constexpr const char* kAsk = "Введите номер кнопки";

// Each test starts with a cleared simulator, a terminal forced on and the dialog service running.
// The simulator's directory points at the test's home, so the programs journal read below lands
// there.
class TerminalDialog : public test::EnvTest {
 protected:
  void SetUp() override {
    EnvTest::SetUp();
    ::setenv("VELORIN_SIM_DIR", home_.c_str(), 1);
    aks::reset();
    aks::force_terminal(true);
    ASSERT_TRUE(aks::serve_dialogs());
  }
  void TearDown() override {
    // Resetting again keeps this test's output and forced terminal from leaking into the next
    // test.
    aks::reset();
    EnvTest::TearDown();
  }

  // Runs the main thread's loop until `done` holds (false after 15 s).
  static bool pump_until(const std::function<bool()>& done) {
    // The deadline uses the real steady clock, so the simulated clock that
    // platform::sim::advance_clock moves does not shorten it.
    auto until = std::chrono::steady_clock::now() + 15s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      // Queued main-thread work runs here, and that is where the dialog is drawn and typed answers
      // are delivered. The 5 ms sleep keeps the loop from spinning.
      aks::run_pending();
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  static bool printed(const std::string& text, std::size_t from = 0) {
    return aks::terminal_output().find(text, from) != std::string::npos;
  }

  // The approval of one viewer, answered by `at_prompt` once the dialog asks.
  bool approval(const std::function<void()>& at_prompt, bool expect_prompt = true) {
    // ask_approval blocks until answered, so it runs on another thread while this thread keeps
    // pumping the main loop that serves the dialog.
    auto job = std::async(std::launch::async, [] { return ask_approval("10.0.0.7"); });
    if (expect_prompt) {
      EXPECT_TRUE(pump_until([] { return printed(kAsk); })) << aks::terminal_output();
      at_prompt();
    }
    // wait_for(0s) only polls readiness, so the main loop keeps running until the job finishes or
    // 15 s pass.
    EXPECT_TRUE(pump_until([&] { return job.wait_for(0s) == std::future_status::ready; })) << aks::terminal_output();
    // One more pass flushes output queued after the answer, such as the closing answer line the
    // tests look for.
    aks::run_pending();
    return job.get();
  }
};

TEST_F(TerminalDialog, ThePersonAnswersByTyping) {
  struct Case {
    std::vector<std::string> typed;
    bool allowed;
    const char* shown;
  };
  // Buttons can be chosen by number or by title. An empty line takes the default, Decline. In the
  // last case "7" is out of range and "да" names no button, so the dialog asks again, and the
  // spaced " 2 " is expected to allow.
  const std::vector<Case> cases = {
      {{"2"}, true, "└─ Ответ: «Разрешить»"},
      {{"Разрешить"}, true, "└─ Ответ: «Разрешить»"},
      {{"1"}, false, "└─ Ответ: «Отклонить»"},
      {{""}, false, "└─ Ответ: «Отклонить»"},  // Enter: the default button
      {{"7", "да", " 2 "}, true, "Введите номер кнопки от 1 до 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed.front());
    // Output accumulates across cases, so each case starts from a reset. As SetUp shows, the
    // forced terminal has to be set again after that.
    aks::reset();
    aks::force_terminal(true);
    EXPECT_EQ(approval([&] {
                for (const auto& line : c.typed) aks::type_line(line);
              }),
              c.allowed);
    auto out = aks::terminal_output();
    // The whole dialog frame: title, the viewer's address, the question, both numbered buttons and
    // the prompt naming the default and the 30 s limit.
    EXPECT_NE(out.find("┌─ Velorin\n│ Кто-то хочет подключиться к этому Маку по ссылке (10.0.0.7).\n│\n"
                       "│ Разрешить доступ к экрану и управлению?\n│  1. Отклонить  2. Разрешить\n"
                       "└─ Введите номер кнопки (Enter — «Отклонить»; без ответа закроется через 30 с):\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(c.shown), std::string::npos) << out;
  }
}

TEST_F(TerminalDialog, NoAnswerWithinThirtySecondsDeclines) {
  bool allowed = approval([] {
    // 29 simulated seconds stay under the 30 s limit. The 2 more seconds below cross it.
    platform::sim::advance_clock(29s);
    aks::run_pending();
    // An ASSERT failure here returns only from this lambda, so approval still waits for the job's
    // result.
    ASSERT_FALSE(printed("Время вышло")) << "29 s are not yet the limit";
    platform::sim::advance_clock(2s);
  });
  EXPECT_FALSE(allowed);
  EXPECT_TRUE(printed("└─ Время вышло: диалог закрылся сам, без ответа\n")) << aks::terminal_output();
  // The journal keeps the dialog as the host ran it.
  EXPECT_NE(test::read_all(home_ / "programs.jsonl").find("giving up after 30"), std::string::npos);
}

TEST_F(TerminalDialog, SettingsStillAnswerAndTheTerminalShowsIt) {
  struct Case {
    bool terminal;
    const char* answer;  // VELORIN_SIM_DIALOG, empty: unset
    bool allowed;
    const char* shown;
  };
  // With no terminal the default Decline is used unless VELORIN_SIM_DIALOG is set. At a terminal
  // the setting still wins, and every case prints the line telling which source answered.
  for (auto c : std::vector<Case>{
           {true, "allow", true, "└─ отвечает настройка VELORIN_SIM_DIALOG: «Разрешить»\n"},
           {true, "timeout", false, "└─ отвечает настройка VELORIN_SIM_DIALOG: время вышло, ответа нет\n"},
           {false, "", false, "└─ нет терминала, ответ по умолчанию: «Отклонить»\n"},
           {false, "allow", true, "Диалог «Velorin» закрыт: «Разрешить»\n"},
       }) {
    SCOPED_TRACE(std::string(c.answer) + (c.terminal ? " at a terminal" : " without one"));
    aks::reset();
    aks::force_terminal(c.terminal);
    // An empty answer string means the variable is unset, checked by its first character.
    if (*c.answer)
      ::setenv("VELORIN_SIM_DIALOG", c.answer, 1);
    else
      ::unsetenv("VELORIN_SIM_DIALOG");
    // The answerer is empty because expect_prompt is false, so it is never called.
    EXPECT_EQ(approval({}, false), c.allowed);
    EXPECT_TRUE(printed("│ Кто-то хочет подключиться к этому Маку по ссылке (10.0.0.7).")) << aks::terminal_output();
    EXPECT_TRUE(printed(c.shown)) << aks::terminal_output();
    EXPECT_FALSE(printed(kAsk)) << "nobody is asked";
  }
}

TEST_F(TerminalDialog, ADialogWaitsForTheOpenAlertAndKeepsItsTime) {
  // The menu's password dialog is open (a nested modal loop on this thread)
  // when a viewer asks: the approval waits its turn, then is asked.
  auto ui = ui::make_ui_state("", false);
  // The password alert from the menu runs a nested modal loop on this thread. The approval is
  // requested while that loop is running.
  auto menu = ui::build_menu_bar(ui);
  std::atomic<int> allowed{-1};
  std::thread person([&] {
    auto wait_for = [](const char* text) {
      // Polls the terminal output up to 1500 times at 10 ms, about 15 s, then carries on whether
      // or not the text appeared.
      for (int i = 0; i < 1500 && !printed(text); ++i) std::this_thread::sleep_for(10ms);
    };
    wait_for("Введите текст поля");
    // The viewer blocks in ask_approval on its own thread while the alert is open. The notice
    // awaited next shows that the approval is queued behind the alert.
    std::thread viewer([&] { allowed = ask_approval("10.0.0.8") ? 1 : 0; });
    wait_for("Ещё один диалог («Velorin») ждёт");
    // Typing is posted to the main thread, which at this point is inside the alert's nested loop.
    // The next key, "1", picks the alert's first button, Save.
    platform::appkit::post([] { aks::type_line("секрет-1"); });
    wait_for("(Enter — «Сохранить»)");
    platform::appkit::post([] { aks::type_line("1"); });
    wait_for("(10.0.0.8)");
    platform::appkit::post([] { aks::type_line("2"); });
    viewer.join();
  });
  // Blocks in the nested loop until the alert is answered. The queued approval may still be
  // pending afterwards, so the loop is pumped below.
  menu->change_password();  // returns once the alert is answered
  EXPECT_TRUE(pump_until([&] { return allowed.load() != -1; })) << aks::terminal_output();
  person.join();
  EXPECT_EQ(allowed.load(), 1);
  EXPECT_EQ(ui::link_password(*ui), "секрет-1");
  auto out = aks::terminal_output();
  EXPECT_EQ(out.find("секрет-1"), std::string::npos) << "the password is never printed";
  // The alert's answer appears before the approval frame opens, which shows that the approval
  // waited its turn.
  EXPECT_LT(out.find("└─ Ответ: «Сохранить»"), out.find("┌─ Velorin")) << out;
  EXPECT_NE(out.find("└─ Ответ: «Разрешить»"), std::string::npos) << out;
}

}  // namespace
}  // namespace velorin::session
