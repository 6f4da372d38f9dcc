#pragma once
// The menu-bar application: the main thread's event loop, the status item with
// its menu, modal alerts, windows, the pasteboard and timers.
//
// Threads: everything here belongs to the main thread, except `post`, which any
// thread may call to run a function there. Objects are shared_ptr-owned; the
// status item, menus and windows live as long as someone holds them.
//
// On the simulated Mac the application is headless: a person running the host
// in a terminal sees the menu on standard output whenever it changes and
// chooses an item by typing its access key; alerts and the system's dialogs
// ask their questions there. Tests drive the same model through
// platform/appkit_sim.hpp.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::appkit {

bool is_main_thread();

// Runs `fn` on the main thread's event loop, soon.
void post(std::function<void()> fn);

// The shared application: accessory policy (no Dock icon), activation.
void set_accessory_policy();
void activate_ignoring_other_apps();
// Runs the event loop. Returns only when `stop_event_loop` is called (tests).
void run_event_loop();
void stop_event_loop();

// A repeating timer in the default run-loop mode: it does not fire while a
// modal alert runs, and fires again afterwards.
class Timer {
 public:
  static std::shared_ptr<Timer> schedule_repeating(double seconds, std::function<void()> fn);
  void invalidate();
  virtual ~Timer() = default;

 protected:
  Timer() = default;
};

// An RGBA picture with its display size in points.
struct Image {
  int width_px = 0;
  int height_px = 0;
  std::vector<std::uint8_t> rgba;  // width_px * height_px * 4, rows top first
  double width_pt = 0;
  double height_pt = 0;
  bool is_template = false;
};
// Decodes PNG bytes into 8-bit RGBA; nullopt when they are not a PNG.
std::optional<Image> decode_png(const std::uint8_t* data, std::size_t size);
bool write_png(const Image& image, const std::string& path);

class MenuItem {
 public:
  static std::shared_ptr<MenuItem> make(std::string title, std::function<void()> action);
  static std::shared_ptr<MenuItem> separator();

  const std::string& title() const { return title_; }
  void set_title(std::string t) { title_ = std::move(t); }
  bool hidden() const { return hidden_; }
  void set_hidden(bool h) { hidden_ = h; }
  bool enabled() const { return enabled_; }
  void set_enabled(bool e) { enabled_ = e; }
  bool is_separator() const { return separator_; }
  bool has_action() const { return static_cast<bool>(action_); }
  const std::string& key_equivalent() const { return key_equivalent_; }
  // A letter that chooses the item from the keyboard while its menu is shown,
  // and that stays the item's own whatever else is shown or hidden. It is no
  // shortcut (the key equivalent is one): the simulated Mac's terminal shows it
  // beside the title and takes it as the choice. Empty: none.
  const std::string& access_key() const { return access_key_; }
  void set_access_key(std::string key) { access_key_ = std::move(key); }
  // What choosing the item does (nothing for a disabled item or separator).
  void perform() const;

 private:
  std::string title_;
  std::string key_equivalent_;
  std::string access_key_;
  std::function<void()> action_;
  bool hidden_ = false;
  bool enabled_ = true;
  bool separator_ = false;
};

class Menu {
 public:
  static std::shared_ptr<Menu> make();
  void set_autoenables_items(bool on) { autoenables_ = on; }
  bool autoenables_items() const { return autoenables_; }
  void add_item(std::shared_ptr<MenuItem> item) { items_.push_back(std::move(item)); }
  const std::vector<std::shared_ptr<MenuItem>>& items() const { return items_; }

 private:
  bool autoenables_ = true;
  std::vector<std::shared_ptr<MenuItem>> items_;
};

class StatusItem {
 public:
  // A variable-length item in the system status bar.
  static std::shared_ptr<StatusItem> create_variable_length();
  bool has_button() const { return true; }
  void set_button_image(Image image) { image_ = std::move(image); }
  void set_button_tooltip(std::string tip) { tooltip_ = std::move(tip); }
  void set_menu(std::shared_ptr<Menu> menu) { menu_ = std::move(menu); }
  const std::optional<Image>& button_image() const { return image_; }
  const std::string& button_tooltip() const { return tooltip_; }
  const std::shared_ptr<Menu>& menu() const { return menu_; }

 private:
  std::optional<Image> image_;
  std::string tooltip_;
  std::shared_ptr<Menu> menu_;
};

// A modal alert. Buttons answer 1000, 1001, ... in the order they were added
// (the first is the default); with no button added there is one "OK".
class Alert {
 public:
  static constexpr int kFirstButton = 1000;
  Alert() = default;
  void set_message_text(std::string t) { message_ = std::move(t); }
  void set_informative_text(std::string t) { informative_ = std::move(t); }
  void add_button(std::string title) { buttons_.push_back(std::move(title)); }
  // A masked single-line field as the accessory view, first responder.
  void add_secure_text_field(double width, double height);
  // Runs the alert modally on the main thread; returns the button's answer.
  int run_modal();
  // The field's text after run_modal (empty without a field).
  const std::string& field_text() const { return field_text_; }

  const std::string& message_text() const { return message_; }
  const std::string& informative_text() const { return informative_; }
  const std::vector<std::string>& buttons() const { return buttons_; }
  bool has_secure_field() const { return has_field_; }

 private:
  friend struct AlertAccess;
  std::string message_;
  std::string informative_;
  std::vector<std::string> buttons_;
  bool has_field_ = false;
  double field_w_ = 0, field_h_ = 0;
  std::string field_text_;
};

struct Rect {
  double x = 0, y = 0, w = 0, h = 0;
};

// A window with image views and text labels, laid out in points with the
// origin at the bottom left of the content area.
class Window {
 public:
  struct ImageView {
    Rect frame;
    Image image;
  };
  struct Label {
    Rect frame;
    std::string text;
    double font_size = 13;
    bool bold = false;
    bool centred = false;
  };

  static std::shared_ptr<Window> make(double content_w, double content_h, std::string title);
  void set_floating(bool on) { floating_ = on; }
  void set_released_when_closed(bool on) { released_when_closed_ = on; }
  void add_image_view(ImageView v) { images_.push_back(std::move(v)); }
  void add_label(Label l) { labels_.push_back(std::move(l)); }
  void center();
  void make_key_and_order_front();
  void order_out();
  // The user closes the window (it stays alive unless released when closed).
  void close();

  const std::string& title() const { return title_; }
  double content_width() const { return w_; }
  double content_height() const { return h_; }
  bool visible() const { return visible_; }
  bool floating() const { return floating_; }
  bool centred() const { return centred_; }
  bool released_when_closed() const { return released_when_closed_; }
  const std::vector<ImageView>& image_views() const { return images_; }
  const std::vector<Label>& labels() const { return labels_; }
  // Renders the content area (image views; labels as their frames) to PNG.
  bool save_png(const std::string& path, double scale = 1.0) const;

 private:
  std::string title_;
  double w_ = 0, h_ = 0;
  bool visible_ = false, floating_ = false, centred_ = false, released_when_closed_ = true;
  std::vector<ImageView> images_;
  std::vector<Label> labels_;
};

// The general pasteboard, plain text.
namespace pasteboard {
void clear();
void set_string(const std::string& text);
std::optional<std::string> string();
}  // namespace pasteboard

}  // namespace platform::appkit
