#include "shell/desktop.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "install/helper_client.hpp"
#include "install/keys_phase.hpp"
#include "manifest/payload.hpp"
#include "platform/folders.hpp"
#include "platform/platform.hpp"
#include "platform/thread_stack.hpp"
#include "shell/app_context.hpp"
#include "shell/commands.hpp"

namespace dh::shell {

namespace {

[[noreturn]] void fatal(const std::string& text, int code = 1) {
  std::fputs((text + "\n").c_str(), stderr);
  std::fflush(nullptr);
  std::exit(code);
}

}  // namespace

void forward_app_event(const AppHandle& app, std::string_view name, nlohmann::json payload) {
  if (!app) return;
  try {
    (void)app->emit(name, payload);
  } catch (...) {
    // Dropped: the engine is never told.
  }
}

void setup_app(const AppHandle& app, Manifest manifest, std::string title) {
  // 1. The payload folder beside the executable, unless the variable is present at all.
  if (!platform::env_present("OSTRAVANE_PAYLOAD_DIR")) {
    if (auto dir = app->resource_dir()) {
      const auto payload = *dir / "payload";
      if (platform::is_folder(payload)) platform::set_env("OSTRAVANE_PAYLOAD_DIR", payload.string());
    }
  }
  // 2.-4. The payload and the engine, whose events go to the page.
  PayloadSource source = locate_payload(title);
  auto sink = std::make_shared<DesktopEventSink>(app);
  auto engine = Engine::create(std::move(manifest), std::move(source), sink, false);
  engine->set_installer(installer_with_keys());
  // 5. Registered once; a second engine would be dropped.
  (void)app->state().set_engine(std::move(engine));
  // 6. The window's title; a failure is ignored.
  (void)app->set_title("main", title);
}

void on_close_requested(const AppHandle& app, std::string_view, WindowEventKind kind) {
  // A window destroyed without a close request (by another client) goes the same way.
  if ((kind != WindowEventKind::CloseRequested && kind != WindowEventKind::Destroyed) || !app) return;
  if (auto engine = app->state().engine()) engine->cancel_all();
}

void stop_downloads(const AppHandle& app) {
  auto engine = app ? app->state().engine() : nullptr;
  if (!engine) return;
  engine->cancel_all();
  (void)engine->settle_downloads(downloads_settle_bound);
}

DesktopEnd run_desktop_with(const FrontendTable& frontend, Dispatcher dispatcher) {
  // Before anything is built: without a display the caller chooses what to do instead.
  if (auto display = open_display(); !display) return DesktopEnd{true, display.error()};
  // What an earlier run that was killed outright left behind goes first, with one line.
  if (auto removed = remove_stale_task_files(); !removed.empty())
    std::fputs((stale_task_files_line(removed) + "\n").c_str(), stderr);

  // 1.-2. The embedded manifest (the reader stops the program when it is invalid) and the title.
  Manifest manifest = Manifest::embedded();
  std::string title = installer_title(manifest);

  // 3. The shell's description, in this order.
  ShellBuilder shell;
  shell.dialog_service();
  auto hook_state = std::make_shared<std::optional<std::pair<Manifest, std::string>>>(
      std::in_place, std::move(manifest), std::move(title));
  // The application as the hook got it, for the end of the connection to the display.
  auto running = std::make_shared<AppHandle>();
  shell.setup([hook_state, running](const AppHandle& app) {
    *running = app;
    if (!*hook_state) return;
    auto [m, t] = std::move(**hook_state);
    hook_state->reset();
    setup_app(app, std::move(m), std::move(t));
  });
  shell.on_window_event(on_close_requested);
  shell.commands(std::move(dispatcher));
  // The window's client killed: its downloads end as on a close.
  shell.on_display_lost([running] { stop_downloads(*running); });

  // 4. The configuration record, on a thread with an 8 MiB stack while this thread waits.
  std::optional<Result<AppContext>> context;
  auto started = platform::run_on_thread_with_stack(8u * 1024u * 1024u, [&] {
    context.emplace(build_app_context(frontend, embedded_icons(), embedded_window_icon()));
  });
  if (!started) fatal("unable to create thread with 8MiB stack: " + started.error());
  if (!context || !*context) fatal(fmt::format("building the application context: {}", context ? (*context).error() : "no result"), 101);

  // 5. Build and run; the loop ends with the last window.
  auto app = shell.run(**context);
  if (!app) fatal("error while running the Ostravane installer: " + app.error());
  // Nothing of the installer runs after the loop but the end of the downloads, which the close
  // cancelled: each is given a moment to write its resume record last, so that the record claims
  // what arrived. Whatever else is still on a thread ends with the process; every other file is
  // written whole or replaced through a sibling.
  stop_downloads(*app);
  return {};
}

DesktopEnd run_desktop() { return run_desktop_with(embedded_frontend(), dispatch_command); }

}  // namespace dh::shell
