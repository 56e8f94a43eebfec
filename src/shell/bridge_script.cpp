#include "shell/bridge_script.hpp"

#include <fmt/format.h>

namespace dh::shell {

namespace {

// Runs once per page, at document start, in the top frame of the shell's own pages only.
constexpr std::string_view script = R"JS((() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__OSTRAVANE__')) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ostravane;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const text = (e) => (e && typeof e === 'object' && 'message' in e ? String(e.message) : String(e));
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  const invoke = (name, args = {}) => new Promise((resolve, reject) => {
    const id = nextId++;
    let message;
    try {
      message = JSON.stringify({ id, cmd: String(name), args: args === undefined ? null : args });
    } catch (e) {
      reject(text(e));
      return;
    }
    pending.set(id, { resolve, reject });
    post(message).catch((e) => {
      if (pending.delete(id)) reject(text(e));
    });
  });

  const report = (e) => {
    if (typeof window.reportError === 'function') window.reportError(e);
    else console.error(e);
  };

  Object.defineProperty(window, '__OSTRAVANE_IPC__', {
    value: Object.freeze({
      answer(id, ok, value) {
        const p = pending.get(id);
        if (!p) return;
        pending.delete(id);
        if (ok) p.resolve(value);
        else p.reject(value);
      },
      events(list) {
        for (const [event, payload] of list) {
          for (const l of Array.from(listeners.values())) {
            if (l.event !== event) continue;
            try {
              l.handler({ event, payload });
            } catch (e) {
              report(e);
            }
          }
        }
      },
    }),
  });

  const listen = (event, handler) => {
    if (typeof handler !== 'function') return Promise.reject('listen: the handler is not a function');
    const id = nextId++;
    const name = String(event);
    listeners.set(id, { event: name, handler });
    return invoke('event|listen', { event: name, handler: id }).then(
      () => () => {
        if (listeners.delete(id)) invoke('event|unlisten', { event: name, eventId: id }).catch(() => {});
      },
      (e) => {
        listeners.delete(id);
        throw e;
      });
  };

  const nothing = () => undefined;
  const current = Object.freeze({
    label: 'main',
    minimize: () => invoke('window|minimize', { label: 'main' }).then(nothing),
    close: () => invoke('window|close', { label: 'main' }).then(nothing),
  });
  const dialog = (op) => (options = {}) => invoke('dialog|' + op, { options });

  const api = {
    core: Object.freeze({ invoke }),
    event: Object.freeze({ listen }),
    window: Object.freeze({ getCurrent: () => current }),
    dialog: Object.freeze({
      open: dialog('open'),
      save: dialog('save'),
      message: dialog('message'),
      ask: dialog('ask'),
      confirm: dialog('confirm'),
    }),
  };
  Object.defineProperty(window, '__OSTRAVANE__', { value: Object.freeze(api), enumerable: true });

  // Drag regions: a primary press whose innermost element carries the marker moves the window;
  // a double press toggles maximisation. Elements without the marker (buttons) block both.
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    const el = e.target;
    if (!(el instanceof Element) || !el.hasAttribute('data-ostravane-drag-region')) return;
    e.preventDefault();
    invoke(e.detail === 2 ? 'window|toggle_maximize' : 'window|start_dragging').catch(() => {});
  });
})();
)JS";

}  // namespace

std::string_view injected_script() { return script; }

std::string script_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::string answer_script(std::uint64_t id, bool ok, const nlohmann::json& value) {
  return fmt::format("window.__OSTRAVANE_IPC__.answer({},{},{});", script_json(id), ok ? "true" : "false",
                     script_json(value));
}

std::string events_script(const std::vector<std::pair<std::string, std::string>>& events) {
  std::string out = "window.__OSTRAVANE_IPC__.events([";
  bool first = true;
  for (const auto& [name, payload] : events) {
    if (!first) out += ',';
    first = false;
    out += '[';
    out += script_json(name);
    out += ',';
    out += payload;
    out += ']';
  }
  out += "]);";
  return out;
}

std::optional<PostedCall> parse_posted_call(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto id = j.find("id");
  auto cmd = j.find("cmd");
  if (id == j.end() || !id->is_number_unsigned() || cmd == j.end() || !cmd->is_string()) return std::nullopt;
  PostedCall call;
  call.id = id->get<std::uint64_t>();
  call.name = cmd->get<std::string>();
  auto args = j.find("args");
  if (args == j.end() || args->is_null()) {
    call.args = nlohmann::json::object();
  } else if (args->is_object()) {
    call.args = std::move(*args);
  } else {
    call.args = nlohmann::json::object();
    call.args_ok = false;
  }
  return call;
}

}  // namespace dh::shell
