/*
 * Carries the traffic between page and shell in both directions. The injected script posts a
 * page's call as JSON text and keeps its promise under a number; parse_posted_call reads that
 * text, and answer_script later builds the JavaScript that settles the promise. Events travel one
 * way, through events_script to the page's listeners. The number ties an answer to its call, so it
 * has to come back unchanged. Text that does not parse is read a second time to find out what the
 * refusal can say.
 */
#include "shell/bridge_script.hpp"

#include <cctype>

#include <fmt/format.h>

namespace dh::shell {

namespace {

// Runs once per page, at document start, in the top frame of the shell's own pages only. Every
// call carries the view's call key, which only this script knows: a post to the raw message
// handler from anywhere else (a frame, a page script) is refused by the shell. The message is put
// together by hand so that no page-defined toJSON ever sees the key.
constexpr std::string_view key_marker = "@CALL_KEY@";
// Calls and listeners draw on one counter: the first listen on a fresh page stores its handler
// under 1 and posts its call as 2. The handler is stored before the call is posted, so an event
// that overtakes the answer still reaches it, and it is removed again if the call is rejected. An
// answer takes its promise out of the map before settling it, so a second answer for the same
// number does nothing. Events go through a copy of the listeners, which lets a handler add or
// remove some, and one that throws does not stop the rest.
constexpr std::string_view script = R"JS((() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__OSTRAVANE__')) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ostravane;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const callKey = '@CALL_KEY@';
  const text = (e) => (e && typeof e === 'object' && 'message' in e ? String(e.message) : String(e));
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  const invoke = (name, args = {}) => new Promise((resolve, reject) => {
    const id = nextId++;
    let message;
    try {
      const body = stringify(args === undefined ? null : args);
      message = '{"id":' + id + ',"cmd":' + stringify(String(name)) + ',"args":' + (body === undefined ? 'null' : body)
        + ',"key":"' + callKey + '"}';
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

  // Keys: the web view hands them to the page one at a time and in order, while a click goes ahead
  // of them. Behind the keys it has handed over, the window puts a numbered mark of its own, a
  // press of a private-use character with Control, Alt and Meta held: once the page has mark n, it
  // has every key that came before it, whatever the keys were (modifiers, repeats, dead keys).
  // Marks go no further than here.
  let lastMark = 0;
  const marksWaiting = new Set();
  const markOf = (e) => {
    if (!e.isTrusted || !e.ctrlKey || !e.altKey || !e.metaKey || e.shiftKey || typeof e.key !== 'string' || e.key.length !== 2) return 0;
    const n = e.key.codePointAt(0) - @MARK_BASE@;
    return n >= 1 && n <= @MARK_LIMIT@ ? n : 0;
  };
  const takeMark = (e) => {
    const n = markOf(e);
    if (!n) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    if (e.type !== 'keydown' || n <= lastMark) return;
    lastMark = n;
    for (const w of Array.from(marksWaiting)) {
      if (w.n <= lastMark) {
        marksWaiting.delete(w);
        w.resolve(true);
      }
    }
  };
  window.addEventListener('keydown', takeMark, true);
  window.addEventListener('keyup', takeMark, true);
  // True once the page has every key the window had handed its view by the time of the call; false
  // when the window cannot put a mark behind them (its view takes no keys now).
  const keysIn = () => invoke('window|mark_keys', { label: 'main' }).then((n) => {
    if (typeof n !== 'number') return false;
    if (n <= lastMark) return true;
    return new Promise((resolve) => { marksWaiting.add({ n, resolve }); });
  });

  const nothing = () => undefined;
  const current = Object.freeze({
    label: 'main',
    minimize: () => invoke('window|minimize', { label: 'main' }).then(nothing),
    close: () => invoke('window|close', { label: 'main' }).then(nothing),
    keysIn,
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

// Fills the template's three markers. A key with any character other than a letter or digit gives
// an empty script, never one whose key string could end early.
std::string injected_script(std::string_view call_key) {
  std::string out(script);
  // The key is made of letters and digits only, so it needs no quoting inside the script's string.
  for (char c : call_key)
    if (!std::isalnum(static_cast<unsigned char>(c))) return {};
  // Each marker stands in the template once, so the first hit is the right one. If a marker were
  // dropped from the template, find would return npos and replace would throw std::out_of_range.
  out.replace(out.find(key_marker), key_marker.size(), call_key);
  // The numbers go in as decimals, 983040 and 65533, so a press of U+F0001 is read as mark 1. The
  // base is widened to 64 bits because the braced list needs both pairs to have the same type.
  for (const auto& [marker, value] : {std::pair{std::string_view("@MARK_BASE@"), std::uint64_t{mark_base}},
                                      std::pair{std::string_view("@MARK_LIMIT@"), mark_limit}})
    out.replace(out.find(marker), marker.size(), std::to_string(value));
  return out;
}

std::string script_json(const nlohmann::json& value) {
  // The true escapes everything beyond ASCII, and the replace handler puts U+FFFD where the
  // default one would throw on invalid UTF-8.
  return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// Number 7 with success and a null value gives the call answer(7,true,null).
std::string answer_script(std::uint64_t id, bool ok, const nlohmann::json& value) {
  return fmt::format("window.__OSTRAVANE_IPC__.answer({},{},{});", script_json(id), ok ? "true" : "false",
                     script_json(value));
}

// The payload is inserted as it stands, so it has to be JSON text already; passing it through
// script_json again would hand the listeners a string instead of the value. The pair a and {"n":1}
// becomes ["a",{"n":1}], and an empty list gives events([]), which runs no listener.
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

namespace {

// What can be learnt of a message that does not parse: its top-level "cmd", when that came before
// the fault (the injected script writes it before the arguments).
struct CommandNameReader : nlohmann::json_sax<nlohmann::json> {
  // Objects and arrays open at this point; 1 is the level of the message's own members.
  int depth = 0;
  // Set between the top-level key "cmd" and the value that follows it.
  bool at_cmd = false;
  std::optional<std::string> cmd;
  std::string error;

  // Common end of the scalar callbacks; returning true lets the parser go on.
  bool value() {
    at_cmd = false;
    return true;
  }
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t& s) override {
    if (at_cmd && depth == 1) cmd = s;
    return value();
  }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    at_cmd = false;
    ++depth;
    return true;
  }
  bool key(string_t& k) override {
    // The depth test keeps a "cmd" inside the arguments, which sits at depth 2, from being taken
    // for the command's name.
    at_cmd = depth == 1 && k == "cmd";
    return true;
  }
  bool end_object() override {
    --depth;
    return true;
  }
  bool start_array(std::size_t) override {
    at_cmd = false;
    ++depth;
    return true;
  }
  bool end_array() override {
    --depth;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }
};

// The text for the page when a message cannot be read. The reader's own message is left out: it
// quotes the text it stopped in, which may be an API key.
std::string unreadable_text(std::string_view text) {
  CommandNameReader reader;
  (void)nlohmann::json::sax_parse(text, &reader);
  const std::string why = reader.error.find("surrogate") != std::string::npos
                              ? "a text in them holds a lone surrogate, which is not valid Unicode"
                              : "they are not valid JSON";
  if (reader.cmd) return fmt::format("command {}: the arguments cannot be read: {}", *reader.cmd, why);
  return fmt::format("the call cannot be read: {}", why);
}

}  // namespace

Result<PostedCall> parse_posted_call(std::string_view text) {
  // With exceptions switched off, bad text comes back as a discarded value.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return fail(unreadable_text(text));
  if (!j.is_object()) return fail("the call cannot be read: it is not an object");
  auto id = j.find("id");
  auto cmd = j.find("cmd");
  // The number must be a non-negative integer: -1 and 1.5 are refused. Without it no answer could
  // find its promise, so nothing of the call is returned.
  if (id == j.end() || !id->is_number_unsigned() || cmd == j.end() || !cmd->is_string())
    return fail("the call cannot be read: it has no call number or no command name");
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
    // Arguments of the wrong kind, such as a list, do not fail the whole call. A failure carries
    // text alone, while the returned call keeps its number, so the caller can still reject that
    // very promise.
    call.args_ok = false;
  }
  // The key is handed on without being compared here; a missing one, or one that is not a string,
  // leaves the field empty.
  auto key = j.find("key");
  if (key != j.end() && key->is_string()) call.key = key->get<std::string>();
  return call;
}

}  // namespace dh::shell
