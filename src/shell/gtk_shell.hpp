#pragma once
// Inside the GTK shell: the application, its windows with their web views, and the window
// operations the command layer may ask for. Included only by the shell's GTK sources.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/bridge_script.hpp"
#include "shell/frontend.hpp"
#include "shell/page_restarts.hpp"
#include "shell/shell.hpp"

namespace dh::shell::gtk {

class GtkApp;

// The last primary-button press on a web view, for the drag region's window move.
struct Press {
  bool down = false;
  guint button = 0;
  gint x_root = 0, y_root = 0;
  guint32 time = 0;
};

// One window and its web view. Lives as long as the application; `window` and `view` turn null
// when the window is destroyed. Main thread only unless noted.
struct WindowHost {
  GtkApp* app = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkWidget* overlay = nullptr;
  std::vector<GtkWidget*> borders;
  std::shared_ptr<Window> ops;  // handed to the command layer with each call
  // Goes with every call of the injected script: posts without it did not come from there.
  std::string call_key;
  std::string page_url;  // the page the view shows, loaded again when its process ends
  PageRestarts restarts;  // when the page's process ended lately
  GtkWidget* notice = nullptr;  // the window's own notice once the page has stopped for good
  // Counts the pages shown: answers to the calls of an earlier page are dropped.
  std::uint64_t page = 0;
  std::map<std::string, int, std::less<>> listened;  // event name -> listeners of the page
  // The marks handed to the view behind the keys, numbered for the window's life (not per page: a
  // mark still on its way when a page goes cannot pass for a later page's). See hand_mark.
  std::uint64_t marks = 0;
  Press press;
  bool maximized = false;
  bool resizable = true;
  std::optional<std::pair<int, int>> min_size;
  std::pair<int, int> size{0, 0};  // the inner size last asked for or reported

  bool own_page() const;
  void run_script(const std::string& script);
  void answer(std::uint64_t page_at_call, std::uint64_t id, bool ok, const nlohmann::json& value);
  void deliver_events(const std::vector<std::pair<std::string, std::string>>& events);
  // Hands the view a key press and release of its own, numbered, behind every key the view has
  // been handed so far; the mark's number, or none when the view cannot take keys now.
  std::optional<std::uint64_t> hand_mark();
  void apply_hints();
  void update_borders();
};

// The shell's application: its configuration, state, windows and the queue of events to deliver.
class GtkApp final : public App, public std::enable_shared_from_this<GtkApp> {
 public:
  GtkApp(const AppContext& context, bool dialogs, WindowEventListener listener, Dispatcher dispatcher);

  ShellState& state() override { return state_; }
  bool emit(std::string_view name, const nlohmann::json& payload) override;
  std::optional<std::filesystem::path> resource_dir() const override;
  bool set_title(std::string_view label, const std::string& title) override;

  // Runs `fn` on the main thread later, in the order of the posts. False once the event loop has
  // ended (`fn` is dropped). Any thread.
  bool post(std::function<void()> fn);
  // Runs `fn` on the main thread and waits for it; at once when called there.
  Result<void> on_main(const std::function<void()>& fn);
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  // Main thread.
  Result<void> create_window();
  // A call the page's script posted, read and checked (its key, its page).
  void handle_call(WindowHost& host, PostedCall call);
  void window_event(WindowHost& host, WindowEventKind kind);
  void window_destroyed(WindowHost& host);
  void end_loop();
  bool is_main_window(GtkWidget* widget) const;

  // The pickers open now, each with what closes it unanswered (its call then answers none).
  void picker_opened(GtkNativeDialog* picker, std::function<void()> abandon);
  void picker_closed(GtkNativeDialog* picker);
  bool has_pickers() const { return !pickers_.empty(); }
  void close_pickers();
  // A close that is never refused: the pickers first (they hold the input), then the window's
  // own close handling, which the listener hears as a close request.
  void close_window(WindowHost& host);
  void close_everything();

  const AppContext& context() const { return context_; }
  const FrontendServer& server() const { return server_; }
  WebKitWebContext* web_context() const { return web_context_; }
  void set_web_context(WebKitWebContext* c) { web_context_ = c; }

 private:
  void flush_events();
  void run_builtin(WindowHost& host, std::uint64_t id, const std::string& name, const nlohmann::json& args);
  void open_dialog(WindowHost& host, std::uint64_t id, const nlohmann::json& args);

  AppContext context_;
  FrontendServer server_;
  ShellState state_;
  bool dialogs_;
  WindowEventListener listener_;
  Dispatcher dispatcher_;
  std::thread::id main_thread_;
  WebKitWebContext* web_context_ = nullptr;
  std::vector<std::unique_ptr<WindowHost>> windows_;
  int open_windows_ = 0;
  std::vector<std::pair<GtkNativeDialog*, std::function<void()>>> pickers_;

  std::mutex mutex_;  // guards what follows
  bool ended_ = false;
  bool flush_scheduled_ = false;
  std::vector<std::pair<std::string, std::string>> events_;
};

// The window operations of one window for the command layer (any thread).
std::shared_ptr<Window> make_window_ops(GtkApp& app, WindowHost& host);

// Builds the GTK window with its web view; the page starts loading.
Result<void> build_window(GtkApp& app, WindowHost& host, const WindowConfig& config);

// The file and folder picker of "dialog|open"; `done` gets null, a path or a list of paths, or an
// error text.
void run_open_dialog(WindowHost& host, const nlohmann::json& options,
                     std::function<void(Result<nlohmann::json>)> done);

// Once the page has stopped for good: the web view gives way to the window's own notice of why,
// what becomes of the install (kept up to date) and how to close, with a Close button.
void show_stopped_notice(WindowHost& host, std::string why, std::size_t times);

// True for URLs of the shell's own origin.
bool is_app_url(std::string_view uri);

}  // namespace dh::shell::gtk
