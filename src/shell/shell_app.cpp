// The shell's application object, its event loop and the routing of the page's calls.
#include <fmt/format.h>

#include <gdk/gdkx.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "platform/folders.hpp"
#include "platform/redact.hpp"
#include "platform/stop_signals.hpp"
#include "shell/bridge_script.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/permissions.hpp"

namespace dh::shell {

namespace gtk {

namespace {

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void drop_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Keeps the application reachable until the process ends: the engine's threads and the desktop
// event sink may still use it after the event loop.
std::shared_ptr<GtkApp>& running_app() {
  static auto* app = new std::shared_ptr<GtkApp>();
  return *app;
}

// The stop signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT ...) close the windows on the main thread.
// One that comes before the application exists is noted, and the application closes as soon as it
// runs. Set once, never released.
std::atomic<GtkApp*> stop_target{nullptr};
std::atomic<bool> stop_signalled{false};

void close_on_main(GtkApp* app) {
  app->post([app] { app->close_everything(); });
}

void on_stop_signal(int) {
  stop_signalled = true;
  if (GtkApp* app = stop_target.load()) close_on_main(app);
}

// The connection to the display broke (the X client was killed): nothing of the toolkit can run
// any more, but the hook can still do what a close does before the process ends, as the
// toolkit's own handler would end it.
std::function<void()>* display_lost_hook = nullptr;

int on_display_lost(Display*) {
  std::fputs("The installer lost its connection to the display.\n", stderr);
  if (display_lost_hook && *display_lost_hook) (*display_lost_hook)();
  std::fflush(nullptr);
  std::_Exit(1);
}

// Every event of the display passes here first. A close request for one of the windows while a
// picker is open would be dropped by the toolkit (the picker holds the input); the pickers are
// closed first, so the close goes through.
void on_display_event(GdkEvent* event, gpointer data) {
  auto* app = static_cast<GtkApp*>(data);
  if (event->type == GDK_DELETE && app->has_pickers()) {
    GtkWidget* widget = gtk_get_event_widget(event);
    if (widget && app->is_main_window(gtk_widget_get_toplevel(widget))) app->close_pickers();
  }
  gtk_main_do_event(event);
}

}  // namespace

GtkApp::GtkApp(const AppContext& context, bool dialogs, WindowEventListener listener, Dispatcher dispatcher)
    : context_(context),
      server_(*context.frontend, context.csp),
      dialogs_(dialogs),
      listener_(std::move(listener)),
      dispatcher_(std::move(dispatcher)),
      main_thread_(std::this_thread::get_id()) {}

bool GtkApp::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  if (ended_) return false;
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), drop_posted);
  return true;
}

Result<void> GtkApp::on_main(const std::function<void()>& fn) {
  if (on_main_thread()) {
    fn();
    return {};
  }
  struct Wait {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  auto wait = std::make_shared<Wait>();
  const bool posted = post([wait, &fn] {
    fn();
    std::lock_guard lock(wait->m);
    wait->done = true;
    wait->cv.notify_all();
  });
  if (!posted) return fail("the window is closed");
  std::unique_lock lock(wait->m);
  wait->cv.wait(lock, [&] { return wait->done; });
  return {};
}

bool GtkApp::emit(std::string_view name, const nlohmann::json& payload) {
  if (!valid_event_name(name)) return false;
  // Every event reaches the page here: no password of an address gets past, whatever made it.
  nlohmann::json shown = payload;
  platform::hide_passwords_in(shown);
  std::string text = script_json(shown);
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return true;
    events_.emplace_back(std::string(name), std::move(text));
    if (!flush_scheduled_) schedule = flush_scheduled_ = true;
  }
  if (schedule) post([this] { flush_events(); });
  return true;
}

void GtkApp::flush_events() {
  std::vector<std::pair<std::string, std::string>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(events_);
    flush_scheduled_ = false;
  }
  for (auto& host : windows_) host->deliver_events(batch);
}

std::optional<std::filesystem::path> GtkApp::resource_dir() const {
  auto exe = platform::current_exe();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return exe->parent_path();
}

bool GtkApp::set_title(std::string_view label, const std::string& title) {
  for (auto& host : windows_) {
    if (host->label != label || !host->window || !host->view) continue;
    gtk_window_set_title(host->window, title.c_str());
    return true;
  }
  return false;
}

Result<void> GtkApp::create_window() {
  auto host = std::make_unique<WindowHost>();
  host->app = this;
  host->label = context_.window.label;
  WindowHost& h = *host;
  windows_.push_back(std::move(host));
  h.ops = make_window_ops(*this, h);
  if (auto r = build_window(*this, h, context_.window); !r) return r;
  ++open_windows_;
  return {};
}

void GtkApp::window_event(WindowHost& host, WindowEventKind kind) {
  if (listener_) listener_(shared_from_this(), host.label, kind);
}

void GtkApp::window_destroyed(WindowHost& host) {
  host.window = nullptr;
  host.view = nullptr;
  host.notice = nullptr;
  host.borders.clear();
  host.listened.clear();
  window_event(host, WindowEventKind::Destroyed);
  if (--open_windows_ <= 0) gtk_main_quit();
}

bool GtkApp::is_main_window(GtkWidget* widget) const {
  for (const auto& host : windows_)
    if (host->window && GTK_WIDGET(host->window) == widget) return true;
  return false;
}

void GtkApp::picker_opened(GtkNativeDialog* picker, std::function<void()> abandon) {
  pickers_.emplace_back(picker, std::move(abandon));
}

void GtkApp::picker_closed(GtkNativeDialog* picker) {
  std::erase_if(pickers_, [picker](const auto& p) { return p.first == picker; });
}

void GtkApp::close_pickers() {
  auto open = std::move(pickers_);
  pickers_.clear();
  for (auto& [picker, abandon] : open) abandon();
}

void GtkApp::close_window(WindowHost& host) {
  if (!host.window) return;
  // The window's own close handling runs, which the listener hears as a close request.
  close_pickers();
  gtk_window_close(host.window);
}

void GtkApp::close_everything() {
  for (auto& host : windows_) close_window(*host);
}

void GtkApp::end_loop() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  // Work posted before the end still runs, so that no caller waits for ever; the windows are
  // gone, so window operations fail.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

void GtkApp::handle_call(WindowHost& host, PostedCall call) {
  const std::uint64_t page = host.page;
  const std::uint64_t id = call.id;
  const Decision decision = decide_call(context_.grant, host.label, host.own_page(), call.name);
  if (decision == Decision::NotAllowed) {
    host.answer(page, id, false, not_allowed_text(call.name));
    return;
  }
  if (!call.args_ok) {
    host.answer(page, id, false, fmt::format("invalid args for command {}: expected a JSON object", call.name));
    return;
  }
  if (decision == Decision::Builtin) {
    run_builtin(host, id, call.name, call.args);
    return;
  }
  // The answer may come from any thread, once; it reaches the page on the main thread.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  WindowHost* h = &host;
  auto settle = [this, h, page, id, answered](bool ok, nlohmann::json value) {
    if (answered->exchange(true)) return;
    if (on_main_thread()) {
      h->answer(page, id, ok, value);
      return;
    }
    post([h, page, id, ok, value = std::move(value)] { h->answer(page, id, ok, value); });
  };
  CommandCall cc;
  cc.name = call.name;
  cc.args = std::move(call.args);
  cc.window = host.ops;
  cc.resolve = [settle](nlohmann::json value) { settle(true, std::move(value)); };
  cc.reject = [settle](std::string text) { settle(false, nlohmann::json(std::move(text))); };
  bool handled = false;
  try {
    handled = dispatcher_ && dispatcher_(cc, state_);
  } catch (...) {
    handled = false;
  }
  if (!handled) settle(false, not_found_text(cc.name));
}

void GtkApp::run_builtin(WindowHost& host, std::uint64_t id, const std::string& name, const nlohmann::json& args) {
  const std::uint64_t page = host.page;
  auto ok = [&](nlohmann::json v = nullptr) { host.answer(page, id, true, v); };
  auto text_arg = [&](const char* key) -> std::optional<std::string> {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (!host.window) {
    host.answer(page, id, false, "the window is closed");
    return;
  }
  if (name == "window|minimize") {
    gtk_window_iconify(host.window);
    ok();
  } else if (name == "window|close") {
    ok();
    GtkWindow* w = host.window;
    // After the answer: the close request goes through the window's own close handling.
    post([this, &host, w] {
      if (host.window == w) close_window(host);
    });
  } else if (name == "window|start_dragging") {
    // Only while the press that started it is still held; a late message must not glue the
    // window to the pointer.
    if (host.press.down)
      gtk_window_begin_move_drag(host.window, static_cast<gint>(host.press.button), host.press.x_root,
                                 host.press.y_root, host.press.time);
    ok();
  } else if (name == "window|mark_keys") {
    const auto mark = host.hand_mark();
    ok(mark ? nlohmann::json(*mark) : nlohmann::json(nullptr));
  } else if (name == "window|toggle_maximize") {
    if (host.resizable) {
      if (host.maximized)
        gtk_window_unmaximize(host.window);
      else
        gtk_window_maximize(host.window);
    }
    ok();
  } else if (name == "event|listen") {
    auto event = text_arg("event");
    if (!event || !valid_event_name(*event)) {
      host.answer(page, id, false, "invalid event name");
      return;
    }
    ++host.listened[*event];
    auto handler = args.find("handler");
    ok(handler == args.end() ? nlohmann::json(nullptr) : *handler);
  } else if (name == "event|unlisten") {
    auto event = text_arg("event");
    if (event) {
      auto it = host.listened.find(*event);
      if (it != host.listened.end() && --it->second <= 0) host.listened.erase(it);
    }
    ok();
  } else if (name == "dialog|open") {
    if (!dialogs_) {
      host.answer(page, id, false, not_found_text(name));
      return;
    }
    open_dialog(host, id, args);
  } else {
    // Granted but not provided by this shell.
    host.answer(page, id, false, not_found_text(name));
  }
}

void GtkApp::open_dialog(WindowHost& host, std::uint64_t id, const nlohmann::json& args) {
  const std::uint64_t page = host.page;
  auto options = args.contains("options") ? args["options"] : nlohmann::json::object();
  WindowHost* h = &host;
  run_open_dialog(host, options, [h, page, id](Result<nlohmann::json> r) {
    if (r)
      h->answer(page, id, true, *r);
    else
      h->answer(page, id, false, r.error());
  });
}

}  // namespace gtk

ShellBuilder& ShellBuilder::dialog_service() {
  dialogs_ = true;
  return *this;
}

ShellBuilder& ShellBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

ShellBuilder& ShellBuilder::on_window_event(WindowEventListener listener) {
  listener_ = std::move(listener);
  return *this;
}

ShellBuilder& ShellBuilder::commands(Dispatcher dispatcher) {
  dispatcher_ = std::move(dispatcher);
  return *this;
}

ShellBuilder& ShellBuilder::on_display_lost(std::function<void()> hook) {
  display_lost_ = std::move(hook);
  return *this;
}

Result<void> open_display() {
  static bool opened = false;
  if (opened) return {};
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* name = gdk_get_display_arg_name();
    if (!name) name = g_getenv("DISPLAY");
    return fail(fmt::format("cannot open display{}{}", name && *name ? " " : "", name ? name : ""));
  }
  opened = true;
  return {};
}

Result<AppHandle> ShellBuilder::run(const AppContext& context) {
  if (!context.frontend) return fail("no front end");
  if (auto display = open_display(); !display) return fail(display.error());
  // Without a thread to watch them, the signals keep ending the process at once. SIGUSR1 is the
  // web view's script engine's, which stops its threads with it: shared once the engine has it.
  const int engine_signal[] = {SIGUSR1};
  (void)platform::watch_stop_signals(gtk::on_stop_signal, engine_signal);
  if (webkit_get_major_version() < webkit_min_major ||
      (webkit_get_major_version() == webkit_min_major && webkit_get_minor_version() < webkit_min_minor)) {
    const std::string text = fmt::format(
        "This installer needs the system web view WebKitGTK {}.{} or later; this system has {}.{}.{}. "
        "Install a newer libwebkit2gtk-4.1 from your system's packages and start the installer again.",
        webkit_min_major, webkit_min_minor, webkit_get_major_version(), webkit_get_minor_version(),
        webkit_get_micro_version());
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                            text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), context.identity.product_name.c_str());
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    return fail(fmt::format("the system web view is missing: WebKitGTK {}.{} or later is needed", webkit_min_major,
                            webkit_min_minor));
  }
  g_set_prgname(context.identity.main_binary_name.c_str());
  g_set_application_name(context.identity.product_name.c_str());

  auto& app = gtk::running_app();
  if (app) return fail("the shell runs once per process");
  app = std::make_shared<gtk::GtkApp>(context, dialogs_, std::move(listener_), std::move(dispatcher_));
  gdk_event_handler_set(gtk::on_display_event, app.get(), nullptr);
  gtk::stop_target = app.get();
  if (gtk::stop_signalled) gtk::close_on_main(app.get());
  if (display_lost_) {
    // Set once, kept until the process ends, like the application.
    gtk::display_lost_hook = new std::function<void()>(std::move(display_lost_));
    if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) XSetIOErrorHandler(gtk::on_display_lost);
  }
  if (auto r = app->create_window(); !r) return fail(r.error());
  platform::share_stop_signal(SIGUSR1);
  if (setup_) setup_(app);
  gtk_main();
  app->end_loop();
  return AppHandle(app);
}

}  // namespace dh::shell
