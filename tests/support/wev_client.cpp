/*
 * Starts wev under stdbuf on a test sway, showing only keyboard events, and waits until sway's
 * tree shows its window focused. readEvent then parses wev's text output one event at a time: a
 * header line that starts with '[' and, for key and modifier events, the detail lines printed
 * right after it. A header met while looking for detail lines is kept in pending_ and used by the
 * next call. takeUntil and takeFor repeat readEvent against one deadline, and presses and
 * typedText fold the events into press records and text.
 */
#include "wev_client.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <thread>

#include "sway_server.h"

namespace halvorine::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Whether the focused node of sway's tree is a window of the app.
bool focusedApp(const nlohmann::json& node, const std::string& appId) {
  // Only a focused node decides; a focused node with another or no app_id returns false here, and
  // the parent's loop still searches the remaining siblings.
  if (node.value("focused", false)) {
    // X windows have no app_id (null).
    return node.contains("app_id") && node["app_id"].is_string() && node["app_id"] == appId;
  }
  // Tiled windows sit under "nodes" and floating ones under "floating_nodes"; both are searched
  // depth first.
  for (const char* children : {"nodes", "floating_nodes"}) {
    if (!node.contains(children)) continue;
    for (const nlohmann::json& child : node[children]) {
      if (focusedApp(child, appId)) return true;
    }
  }
  return false;
}

// The text after `label` up to the next ';' or ',' (or the end).
std::string field(const std::string& line, const std::string& label) {
  // Example: in "key: 30; state: 1 (pressed)" the label "state: " gives "1 (pressed)"; a missing
  // label gives an empty string.
  const size_t at = line.find(label);
  if (at == std::string::npos) return {};
  const size_t from = at + label.size();
  const size_t end = line.find_first_of(";,", from);
  return line.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// stoul parses the leading digits and stops at the first other character, so "1 (pressed)" gives
// 1; text without a leading number, including an empty field, throws and becomes 0xffffffff.
uint32_t number(const std::string& text, int base = 10) {
  try {
    return static_cast<uint32_t>(std::stoul(text, nullptr, base));
  } catch (...) {
    return 0xffffffffu;
  }
}

}  // namespace

WevClient::WevClient(SwayServer& server) {
  RunOptions options;
  options.env["WAYLAND_DISPLAY"] = server.waylandDisplay();
  options.env["XDG_RUNTIME_DIR"] = server.runtimeDir();
  options.env["DISPLAY"] = std::nullopt;
  // wev writes to a pipe in blocks unless told otherwise.
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"stdbuf", "-oL", "wev", "-f", "wl_keyboard"}, options);
  // Polls get_tree every 20 ms for up to 10 s; parse runs without exceptions, so a reply that is
  // not JSON yields a discarded value and counts as not focused. focused_ stays false on timeout,
  // which ok() reports.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!focused_ && Clock::now() < deadline) {
    const std::string tree = server.message("get_tree");
    const nlohmann::json parsed = nlohmann::json::parse(tree, nullptr, false);
    focused_ = !parsed.is_discarded() && focusedApp(parsed, "wev");
    if (!focused_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

WevClient::~WevClient() = default;

bool WevClient::readEvent(Clock::time_point deadline, std::vector<WevEvent>& into) {
  const auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  };
  // A header read ahead by an earlier call's detail() is used first; clearing after the move
  // leaves pending_ empty whatever the moved-from string holds.
  std::string header = std::move(pending_);
  pending_.clear();
  // A header looks like "[13:     wl_keyboard] key: serial: ...".
  while (header.empty() || header[0] != '[') {
    // left() is taken again for every line and clamped at zero; lines that are not headers are
    // skipped, and no line before the deadline ends reading with false.
    const std::optional<std::string> line = process_->readLine(left());
    if (!line) return false;
    header = *line;
  }
  const size_t close = header.find("] ");
  // A header without "] " adds no event but returns true, so callers keep reading.
  if (close == std::string::npos) return true;
  const std::string rest = header.substr(close + 2);
  WevEvent e;
  // The kind is the text up to the first ':', e.g. "key: serial: ..." gives "key".
  e.kind = rest.substr(0, rest.find(':'));
  const auto detail = [&]() -> std::string {
    // The rest of an event follows its first line at once, whatever the caller's deadline.
    const std::optional<std::string> line = process_->readLine(std::chrono::seconds(2));
    if (!line) return {};
    // A line starting with '[' is the next event's header: it is kept for the next call and this
    // event gets an empty detail, so its fields fall back to defaults or 0xffffffff.
    if (!line->empty() && line->front() == '[') {
      pending_ = *line;
      return {};
    }
    return *line;
  };
  if (e.kind == "key") {
    e.key = number(field(rest, "key: "));
    // Only state 1 counts as pressed; any other value, including a failed parse, is a release.
    e.pressed = number(field(rest, "state: ")) == 1;
    // "sym: a            (97), utf8: 'a'": the text is everything between the quotes.
    const std::string line = detail();
    const std::string sym = field(line, "sym: ");
    // The sym field runs to the next ';' or ','; its first word is the name, e.g. "a
    // (97)" gives "a".
    e.sym = sym.substr(0, sym.find(' '));
    const size_t open = line.find("utf8: '");
    // For "sym: a (97), utf8: 'a'" the text starts at open + 7 and takes size - open - 8
    // characters, dropping the closing quote, which must end the line, giving "a".
    if (open != std::string::npos && line.size() >= open + 8) {
      e.utf8 = line.substr(open + 7, line.size() - open - 8);
    }
  } else if (e.kind == "modifiers") {
    e.group = number(field(rest, "group: "));
    // Three detail lines follow the header in this order; each mask is up to 8 hex digits after
    // the first ": ", and a line without one gives 0xffffffff.
    for (uint32_t* mask : {&e.depressed, &e.latched, &e.locked}) {
      const std::string line = detail();
      const size_t colon = line.find(": ");
      *mask = colon == std::string::npos ? 0xffffffffu : number(line.substr(colon + 2, 8), 16);
    }
  }
  into.push_back(std::move(e));
  return true;
}

std::vector<WevEvent> WevClient::takeUntil(
    const std::function<bool(const std::vector<WevEvent>&)>& done) {
  std::vector<WevEvent> events;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  // The deadline is fixed once for the whole call; done is checked before every read, so an
  // already satisfied predicate reads nothing.
  while (!done(events) && readEvent(deadline, events)) {
  }
  return events;
}

std::vector<WevEvent> WevClient::takeFor(std::chrono::milliseconds wait) {
  std::vector<WevEvent> events;
  const auto deadline = Clock::now() + wait;
  while (readEvent(deadline, events)) {
  }
  return events;
}

std::vector<WevPress> WevClient::presses(const std::vector<WevEvent>& events) {
  std::vector<WevPress> result;
  uint32_t modifiers = 0;
  for (const WevEvent& e : events) {
    // Each modifiers event replaces the state with the union of its three masks; presses before
    // any modifiers event carry 0.
    if (e.kind == "modifiers") modifiers = e.depressed | e.latched | e.locked;
    if (e.kind == "key" && e.pressed) result.push_back(WevPress{e.sym, e.utf8, modifiers});
  }
  return result;
}

std::string WevClient::typedText(const std::vector<WevEvent>& events) {
  std::string text;
  for (const WevPress& p : presses(events)) {
    // Return gives a carriage return; a line feed is what was typed.
    text += p.utf8 == "\r" ? "\n" : p.utf8;
  }
  return text;
}

}  // namespace halvorine::testing
