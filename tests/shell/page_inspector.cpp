/*
 * Talks to the web page of a running program over a hand-written WebSocket client, so that tests
 * can evaluate JavaScript in it and click what they find. Everything passes through eval, which
 * connects when there is no socket or no page target, sends a request nested in a target message,
 * and reads until the matching answer. The socket, the target id and the unread bytes belong to
 * one connection and are reset together. read_message both returns messages and keeps the target
 * id current, so connecting and evaluating depend on it for more than text.
 */
#include "shell/page_inspector.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <fmt/format.h>

#include <cstring>
#include <regex>

#include "shell/x_session.hpp"

namespace dh::test::x {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Binding to port 0, left by the zeroed address, makes the kernel choose an unused port, which
// getsockname then reads back. The socket is closed again so that the program can listen there.
// Any failure gives 0.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

bool write_all(int fd, const std::string& data) {
  std::size_t at = 0;
  while (at < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return; without it SIGPIPE could end the test process.
    const ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads what is there within the time left; false when the peer closed or nothing came.
bool read_some(int fd, std::string& into, Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  pollfd p{fd, POLLIN, 0};
  // A deadline already past becomes a timeout of 0, because a negative one would make poll wait
  // forever. Bytes that have already arrived are still read then.
  if (::poll(&p, 1, static_cast<int>(std::max<long long>(0, left))) <= 0) return false;
  char buf[65536];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  into.append(buf, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

// JSON quoting also serves as JavaScript quoting: a"b becomes "a\"b". The text must be valid
// UTF-8, or dump throws.
std::string js_string(const std::string& text) { return json(text).dump(); }

// The port is chosen once and kept for the object's life, so that env() and every later connect()
// name the same one.
PageInspector::PageInspector() : port_(free_port()) {}

PageInspector::~PageInspector() { disconnect(); }

std::pair<std::string, std::string> PageInspector::env() const {
  return {"WEBKIT_INSPECTOR_HTTP_SERVER", fmt::format("127.0.0.1:{}", port_)};
}

// Harmless to repeat. Leftover bytes must go too, or the next connection would read them as the
// start of its first frame. next_ is kept, so request ids are not reused across connections.
void PageInspector::disconnect() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  target_.clear();
  buffer_.clear();
}

bool PageInspector::connect() {
  disconnect();
  // Only a page the inspector lists may be connected to: a connection made before that takes the
  // program down.
  httplib::Client listing("127.0.0.1", port_);
  listing.set_connection_timeout(2);
  listing.set_read_timeout(2);
  auto res = listing.Get("/");
  if (!res || res->status != 200) return false;
  static const std::regex page_socket(R"(/socket/\d+/\d+/WebPage)");
  std::string path;
  // Each match overwrites the one before, so the last page listed wins.
  for (std::sregex_iterator it(res->body.begin(), res->body.end(), page_socket), end; it != end; ++it) path = it->str();
  if (path.empty()) return false;

  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    disconnect();
    return false;
  }
  // Sends small frames at once instead of letting the kernel hold them back to be joined with
  // later data.
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!write_all(fd_, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                  "Sec-WebSocket-Key: ZGgtd2luZG93LXRlc3RzIQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
                                  path, port_))) {
    disconnect();
    return false;
  }
  // One deadline covers both the handshake reply and the wait for the target.
  const auto until = Clock::now() + 5s;
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos)
    if (!read_some(fd_, head, until)) {
      disconnect();
      return false;
    }
  const auto end = head.find("\r\n\r\n");
  // The 101 has to stand in the status line, before the first line break; a later header holding
  // it does not count.
  if (head.find(" 101 ") == std::string::npos || head.find(" 101 ") > head.find("\r\n")) {
    disconnect();
    return false;
  }
  // The first frames may arrive in the same read as the reply's headers, so what follows the blank
  // line is kept for read_message.
  buffer_ = head.substr(end + 4);
  // The inspector names the page's target first; everything is asked through it.
  while (target_.empty()) {
    // Called for its effect on target_; the message itself is not needed.
    auto msg = read_message(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
    if (!msg) {
      disconnect();
      return false;
    }
  }
  return true;
}

bool PageInspector::send_text(const std::string& text) {
  // A client's frame: final, text, masked (the mask may be any value).
  std::string frame;
  frame += static_cast<char>(0x81);
  const std::size_t n = text.size();
  // The length takes one of three forms. 5 bytes give 0x85 alone; 300 give 0xFE, then 0x01 0x2C,
  // high byte first; from 65536 on, eight length bytes follow.
  if (n < 126) {
    frame += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>((n >> 8) & 0xff);
    frame += static_cast<char>(n & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((static_cast<std::uint64_t>(n) >> shift) & 0xff);
  }
  const char mask[4] = {0x1d, 0x42, 0x5a, 0x07};
  frame.append(mask, 4);
  for (std::size_t i = 0; i < n; ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
  return write_all(fd_, frame);
}

// The next whole text message; the page's target is noted as it is named or dropped.
std::optional<std::string> PageInspector::read_message(std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  std::string message;
  for (;;) {
    // A frame is parsed at the front of buffer_ and erased only once it is there whole, since one
    // read may bring part of a frame or several.
    while (buffer_.size() < 2)
      if (!read_some(fd_, buffer_, until)) return std::nullopt;
    const auto b0 = static_cast<unsigned char>(buffer_[0]), b1 = static_cast<unsigned char>(buffer_[1]);
    std::size_t head = 2;
    std::uint64_t len = b1 & 0x7f;
    // 126 and 127 are markers, not lengths: the real one follows in 2 or 8 bytes. After 126, the
    // bytes 0x01 0x2C give (1 << 8) | 0x2C = 300.
    const std::size_t extra = len == 126 ? 2 : len == 127 ? 8 : 0;
    while (buffer_.size() < head + extra)
      if (!read_some(fd_, buffer_, until)) return std::nullopt;
    if (extra) {
      len = 0;
      for (std::size_t i = 0; i < extra; ++i) len = (len << 8) | static_cast<unsigned char>(buffer_[head + i]);
      head += extra;
    }
    const std::size_t mask = (b1 & 0x80) ? 4 : 0;
    while (buffer_.size() < head + mask + len)
      if (!read_some(fd_, buffer_, until)) return std::nullopt;
    std::string payload = buffer_.substr(head + mask, len);
    if (mask)
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= buffer_[head + (i % 4)];
    buffer_.erase(0, head + mask + len);
    const int opcode = b0 & 0x0f;
    if (opcode == 8) return std::nullopt;  // closed
    if (opcode == 9 || opcode == 10) continue;  // pings are not sent by the inspector; ignored
    message += payload;
    // Without the final bit this is a fragment, and the next frame's payload is appended to it.
    if (!(b0 & 0x80)) continue;
    auto j = json::parse(message, nullptr, false);
    if (j.is_object()) {
      const std::string method = j.value("method", "");
      if (method == "Target.targetCreated") {
        const auto& info = j["params"]["targetInfo"];
        if (info.value("type", "") == "page") target_ = info.value("targetId", "");
      } else if (method == "Target.targetDestroyed") {
        // Only the current target's end counts. When a new page has already taken over, the old
        // one's late notice leaves target_ alone.
        if (j["params"].value("targetId", "") == target_) target_.clear();
      } else if (method == "Target.didCommitProvisionalTarget") {
        target_ = j["params"].value("newTargetId", target_);
      }
    }
    return message;
  }
}

std::optional<json> PageInspector::eval(const std::string& expression) {
  if ((fd_ < 0 || target_.empty()) && !connect()) return std::nullopt;
  // The inner and outer requests draw ids from the same counter, 1 and 2 on a first call, so their
  // replies cannot be mistaken for each other.
  const std::uint64_t inner = next_++;
  // The value travels as JSON text, so that objects come back whole.
  const json ask = {{"id", inner},
                    {"method", "Runtime.evaluate"},
                    {"params", {{"expression", fmt::format("JSON.stringify({})", expression)}, {"returnByValue", true}}}};
  const json outer = {{"id", next_++},
                      {"method", "Target.sendMessageToTarget"},
                      {"params", {{"targetId", target_}, {"message", ask.dump()}}}};
  if (!send_text(outer.dump())) {
    disconnect();
    return std::nullopt;
  }
  const auto until = Clock::now() + 10s;
  while (Clock::now() < until) {
    auto msg = read_message(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
    if (!msg) {
      disconnect();
      return std::nullopt;
    }
    // The socket stays open here, but the empty target makes the next call reconnect.
    if (target_.empty()) return std::nullopt;  // the page went while it was asked
    auto j = json::parse(*msg, nullptr, false);
    // Passes over the outer request's own reply and other notices; the id check below does the
    // same for page events and answers to other requests.
    if (!j.is_object() || j.value("method", "") != "Target.dispatchMessageFromTarget") continue;
    auto answer = json::parse(j["params"].value("message", ""), nullptr, false);
    if (!answer.is_object() || answer.value("id", std::uint64_t{0}) != inner) continue;
    const auto& result = answer["result"];
    if (!result.is_object() || result.value("wasThrown", false) || !result.contains("result")) return std::nullopt;
    const auto& value = result["result"];
    // JSON.stringify gives no string for undefined or a function, so those end as no value. A
    // JavaScript null arrives as the text "null" and is returned as a JSON null.
    if (!value.contains("value") || !value["value"].is_string()) return std::nullopt;
    auto parsed = json::parse(value["value"].get<std::string>(), nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
  }
  return std::nullopt;
}

bool PageInspector::wait_for(const std::string& expression, std::chrono::milliseconds limit) {
  // An unreachable page compares unequal and counts as not yet true. Only the boolean matches: 1
  // or "true" does not.
  return eventually([&] { return eval(expression) == json(true); }, limit);
}

// The script is a function called on the spot, so that its statements form one expression eval can
// wrap. Doubled braces come out single after formatting, and js_string keeps quotes in the
// selector from ending the literal.
std::optional<std::pair<int, int>> PageInspector::middle_of(const std::string& selector, std::chrono::milliseconds limit) {
  // The element's box, when the point in its middle hits the element itself (or something inside
  // it: not hidden, not off screen, not under the shade) and neither it nor what holds it is in
  // the middle of a transition (the drawer sliding in).
  const std::string box = fmt::format(R"((() => {{
    const el = document.querySelector({});
    if (!el) return null;
    for (let n = el; n instanceof Element; n = n.parentElement)
      if (n.getAnimations().some((a) => a instanceof CSSTransition && a.playState === 'running')) return null;
    const r = el.getBoundingClientRect();
    const x = r.left + r.width / 2, y = r.top + r.height / 2;
    if (r.width < 1 || r.height < 1 || x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) return null;
    const hit = document.elementFromPoint(x, y);
    if (!hit || !(hit === el || el.contains(hit))) return null;
    return [Math.round(x), Math.round(y)];
  }})())",
                                      js_string(selector));
  std::optional<std::pair<int, int>> out;
  eventually([&] {
    auto now = eval(box);
    // A null from the script, or no answer at all, means trying again; out stays empty if the time
    // runs out.
    if (!now || !now->is_array()) return false;
    out = std::pair{(*now)[0].get<int>(), (*now)[1].get<int>()};
    return true;
  }, limit);
  return out;
}

bool PageInspector::click(const XServer& x, const std::string& window, const std::string& selector,
                          std::chrono::milliseconds limit) {
  // The limit covers only the wait for the element. The result tells whether the tool call gave
  // one, not whether the page reacted.
  auto at = middle_of(selector, limit);
  if (!at) return false;
  return x.tool({"xdotool", "mousemove", "--window", window, std::to_string(at->first), std::to_string(at->second),
                 "click", "1"})
      .has_value();
}

}  // namespace dh::test::x
