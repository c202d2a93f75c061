#pragma once

#include <cstdint>
#include <optional>

struct sd_bus;

namespace halvorine::kde {

// The keyboard layout KWin has active, from its org.kde.keyboard service on the session bus: a
// client without keyboard focus (the helper has no window) is not told the active layout on
// wl_keyboard. KWin offers the service only when more than one layout is configured; nullopt
// then, and when there is no session bus. The bus connection is kept. Not thread-safe.
class ActiveLayout {
 public:
  ActiveLayout() = default;
  ~ActiveLayout();
  ActiveLayout(const ActiveLayout&) = delete;
  ActiveLayout& operator=(const ActiveLayout&) = delete;

  std::optional<uint32_t> index();

 private:
  sd_bus* bus_ = nullptr;
};

}  // namespace halvorine::kde
