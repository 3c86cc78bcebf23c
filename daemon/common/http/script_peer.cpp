// The process-wide register of the local ends of script connections.
#include "daemon/common/http/script_peer.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

namespace brenvo::http {

namespace {

using boost::asio::ip::tcp;

// A connection's mark outlives its socket until the server has asked about it (its request may
// still wait in the server when the script's side gave up) or, unasked, until it expires.
constexpr std::chrono::seconds kUnaskedMarkLife{60};

struct Mark {
  tcp::endpoint local;
  bool open = true;
  bool asked = false;
  std::chrono::steady_clock::time_point expires{};  // once closed
};

struct Register {
  std::mutex mutex;
  std::vector<Mark> marks;  // guarded by mutex; few at a time (one per script request)
};

Register& the_register() {
  static Register r;
  return r;
}

tcp::endpoint normalised(const tcp::endpoint& e) {
  const auto a = e.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return {boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()), e.port()};
  }
  return e;
}

}  // namespace

bool is_script_peer(const tcp::endpoint& peer) {
  const tcp::endpoint p = normalised(peer);
  Register& r = the_register();
  std::lock_guard lock(r.mutex);
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(r.marks, [now](const Mark& m) { return !m.open && m.expires <= now; });
  // The socket is bound to the unspecified address before it connects, so a registered end
  // matches every local address with its port.
  const auto it = std::find_if(r.marks.begin(), r.marks.end(), [&](const Mark& m) {
    return m.local.port() == p.port() && (m.local.address().is_unspecified() || m.local.address() == p.address());
  });
  if (it == r.marks.end()) return false;
  if (it->open) {
    it->asked = true;
  } else {
    r.marks.erase(it);
  }
  return true;
}

ScriptPeerMark::ScriptPeerMark(const tcp::endpoint& local) : local_(normalised(local)), active_(true) {
  Register& r = the_register();
  std::lock_guard lock(r.mutex);
  r.marks.push_back(Mark{local_});
}

ScriptPeerMark::ScriptPeerMark(ScriptPeerMark&& other) noexcept
    : local_(other.local_), active_(std::exchange(other.active_, false)) {}

ScriptPeerMark& ScriptPeerMark::operator=(ScriptPeerMark&& other) noexcept {
  if (this != &other) {
    release();
    local_ = other.local_;
    active_ = std::exchange(other.active_, false);
  }
  return *this;
}

ScriptPeerMark::~ScriptPeerMark() { release(); }

void ScriptPeerMark::release() {
  if (!active_) return;
  active_ = false;
  Register& r = the_register();
  std::lock_guard lock(r.mutex);
  const auto it = std::find_if(r.marks.begin(), r.marks.end(),
                               [this](const Mark& m) { return m.open && m.local == local_; });
  if (it == r.marks.end()) return;
  if (it->asked) {
    r.marks.erase(it);
  } else {
    it->open = false;
    it->expires = std::chrono::steady_clock::now() + kUnaskedMarkLife;
  }
}

}  // namespace brenvo::http
