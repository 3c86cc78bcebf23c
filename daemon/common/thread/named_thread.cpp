// Named threads on pthreads: stack size from the attributes, the name set before the body runs.
#include "daemon/common/thread/named_thread.hpp"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <utility>

namespace brenvo::thread {

namespace {

constexpr std::size_t kOsNameMax = 15;

std::size_t stack_from_environment() {
  const char* text = std::getenv("BRENVO_MIN_THREAD_STACK");
  if (text == nullptr || *text == '\0') return kDefaultStackBytes;
  std::size_t bytes = 0;
  const char* end = text + std::char_traits<char>::length(text);
  auto [ptr, ec] = std::from_chars(text, end, bytes);
  if (ec != std::errc() || ptr != end || bytes == 0) return kDefaultStackBytes;
  return bytes;
}

}  // namespace

std::size_t default_stack_bytes() {
  static const std::size_t bytes = stack_from_environment();
  return bytes;
}

std::string os_thread_name(std::string_view name) {
  if (name.size() <= kOsNameMax) return std::string(name);
  std::size_t cut = kOsNameMax;
  // Step back over UTF-8 continuation bytes so that no character is split.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0U) == 0x80U) --cut;
  return std::string(name.substr(0, cut));
}

ThreadName ThreadName::of(std::string full, std::string os) {
  if (os.empty()) os = os_thread_name(full);
  return {std::move(full), std::move(os)};
}

struct NamedThread::Shared {
  std::string name;
  std::string os_name;
  std::move_only_function<void()> body;
  std::atomic<bool> alive{true};
  pthread_t handle{};
};

void* NamedThread::run(void* arg) {
  // The thread owns one reference for its whole life, so the handle may go away first (detach).
  auto* raw = static_cast<std::shared_ptr<NamedThread::Shared>*>(arg);
  std::shared_ptr<NamedThread::Shared> shared = std::move(*raw);
  delete raw;
  pthread_setname_np(pthread_self(), shared->os_name.c_str());
  try {
    shared->body();
  } catch (...) {
    // Nothing to report to: the owner sees the thread as no longer alive.
  }
  // The body's captures (a request queue's receiving end, for example) are released before the
  // thread reports itself gone, so a caller that sees it gone cannot still queue work for it.
  shared->body = nullptr;
  shared->alive.store(false, std::memory_order_release);
  return nullptr;
}

std::expected<NamedThread, std::error_code> NamedThread::start(ThreadName name,
                                                               std::move_only_function<void()> body,
                                                               std::size_t stack_bytes) {
  auto shared = std::make_shared<Shared>();
  shared->os_name = name.os.empty() ? os_thread_name(name.full) : os_thread_name(name.os);
  shared->name = std::move(name.full);
  shared->body = std::move(body);

  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    return std::unexpected(std::error_code(rc, std::system_category()));
  }
  const auto stack = std::max(stack_bytes, static_cast<std::size_t>(PTHREAD_STACK_MIN));
  int rc = pthread_attr_setstacksize(&attr, stack);
  auto* arg = new std::shared_ptr<Shared>(shared);
  if (rc == 0) rc = pthread_create(&shared->handle, &attr, &NamedThread::run, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    return std::unexpected(std::error_code(rc, std::system_category()));
  }
  // Also named from here, so that the name is in place when start() returns.
  pthread_setname_np(shared->handle, shared->os_name.c_str());
  NamedThread thread;
  thread.shared_ = std::move(shared);
  thread.joinable_ = true;
  return thread;
}

NamedThread::NamedThread(NamedThread&& other) noexcept
    : shared_(std::move(other.shared_)), joinable_(std::exchange(other.joinable_, false)) {}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    if (joinable_) join();
    shared_ = std::move(other.shared_);
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

NamedThread::~NamedThread() {
  if (joinable_) join();
}

const std::string& NamedThread::name() const { return shared_->name; }
const std::string& NamedThread::os_name() const { return shared_->os_name; }

bool NamedThread::is_alive() const {
  return shared_ && shared_->alive.load(std::memory_order_acquire);
}

bool NamedThread::joinable() const { return joinable_; }

void NamedThread::join() {
  if (!joinable_) return;
  joinable_ = false;
  pthread_join(shared_->handle, nullptr);
}

void NamedThread::detach() {
  if (!joinable_) return;
  joinable_ = false;
  pthread_detach(shared_->handle);
}

}  // namespace brenvo::thread
