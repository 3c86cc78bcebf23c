// The process-wide register of the local ends of script connections.
#include "daemon/common/http/script_peer.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace brenvo::http {

namespace {

using boost::asio::ip::tcp;

struct Register {
  std::mutex mutex;
  std::vector<tcp::endpoint> locals;  // guarded by mutex; few at a time (one per script request)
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
  // The socket is bound to the unspecified address before it connects, so a registered end
  // matches every local address with its port.
  return std::any_of(r.locals.begin(), r.locals.end(), [&](const tcp::endpoint& l) {
    return l.port() == p.port() && (l.address().is_unspecified() || l.address() == p.address());
  });
}

ScriptPeerMark::ScriptPeerMark(const tcp::endpoint& local) : local_(normalised(local)), active_(true) {
  Register& r = the_register();
  std::lock_guard lock(r.mutex);
  r.locals.push_back(local_);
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
  const auto it = std::find(r.locals.begin(), r.locals.end(), local_);
  if (it != r.locals.end()) r.locals.erase(it);
}

}  // namespace brenvo::http
