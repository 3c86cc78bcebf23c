// Test peers for MQTT: the real mosquitto broker on a free 127.0.0.1 port (plain and TLS
// listeners, optional password file, kill and restart on the same port), TLS material made with
// the openssl CLI, and a fake broker that accepts and reads but answers only what it is told.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace brenvo::test {

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A port that was free on 127.0.0.1 a moment ago.
inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("free_port: no port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Whether something accepts TCP connections on 127.0.0.1:port.
inline bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Runs a shell command; throws with its output when it fails.
inline void run_or_throw(const std::string& command) {
  const std::string cmd = command + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("popen failed: " + command);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  const int status = ::pclose(p);
  if (status != 0) throw std::runtime_error("command failed: " + command + "\n" + out);
}

// A CA and certificates signed by it, as PEM files (EC P-256 keys).
struct TlsMaterial {
  std::filesystem::path ca_cert, ca_key;
  std::filesystem::path server_cert, server_key;
  std::filesystem::path client_cert, client_key;
};

// Makes a CA named `name` in `dir` with a server certificate for `server_san` (an openssl
// subjectAltName value such as "IP:127.0.0.1,DNS:localhost") and a client certificate.
inline TlsMaterial make_tls_material(const std::filesystem::path& dir, const std::string& name = "ca",
                                     const std::string& server_san = "IP:127.0.0.1,DNS:localhost") {
  TlsMaterial m;
  m.ca_cert = dir / (name + ".crt");
  m.ca_key = dir / (name + ".key");
  m.server_cert = dir / (name + "-server.crt");
  m.server_key = dir / (name + "-server.key");
  m.client_cert = dir / (name + "-client.crt");
  m.client_key = dir / (name + "-client.key");
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const auto q = [](const std::filesystem::path& p) { return "'" + p.string() + "'"; };
  run_or_throw("openssl req -x509 " + key + " -days 2 -subj /CN=brenvo-test-" + name + " -keyout " +
               q(m.ca_key) + " -out " + q(m.ca_cert));
  const auto issue = [&](const std::filesystem::path& cert, const std::filesystem::path& k,
                         const std::string& cn, const std::string& ext) {
    const auto csr = dir / (cn + ".csr");
    const auto extfile = dir / (cn + ".ext");
    write_file(extfile, ext + "\n");
    run_or_throw("openssl req -new " + key + " -subj /CN=" + cn + " -keyout " + q(k) + " -out " + q(csr));
    run_or_throw("openssl x509 -req -days 2 -in " + q(csr) + " -CA " + q(m.ca_cert) + " -CAkey " +
                 q(m.ca_key) + " -CAcreateserial -out " + q(cert) + " -extfile " + q(extfile));
  };
  issue(m.server_cert, m.server_key, name + "-server", "subjectAltName=" + server_san);
  issue(m.client_cert, m.client_key, name + "-client", "extendedKeyUsage=clientAuth");
  return m;
}

struct BrokerOptions {
  // Accounts for a password file; when not empty, anonymous clients are refused.
  std::map<std::string, std::string> users;
  // A TLS listener on tls_port() with these server files.
  std::optional<TlsMaterial> tls;
  bool require_client_certificate = false;
};

// The real broker, started at construction and stopped at destruction. It is killed when the
// thread that (re)started it ends, so start it from a thread that outlives it (the test's own).
class MosquittoBroker {
public:
  explicit MosquittoBroker(BrokerOptions options = {}) : options_(std::move(options)) {
    if (!options_.users.empty()) {
      const auto passwd = dir_ / "passwd";
      write_file(passwd, "");
      for (const auto& [user, password] : options_.users) {
        run_or_throw("/usr/bin/mosquitto_passwd -b '" + passwd.string() + "' '" + user + "' '" + password +
                     "'");
      }
    }
    for (int attempt = 0;; ++attempt) {
      port_ = free_port();
      if (options_.tls) tls_port_ = free_port();
      if (try_start()) return;
      if (attempt == 4) throw std::runtime_error("mosquitto did not start:\n" + log());
    }
  }

  ~MosquittoBroker() { stop(); }
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  std::uint16_t port() const { return port_; }
  std::uint16_t tls_port() const { return tls_port_; }
  std::string log() const { return read_file(dir_ / "broker.log"); }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // SIGKILL: no goodbye to the clients, nothing saved.
  void kill() { end(SIGKILL); }
  // SIGSTOP / SIGCONT: the broker keeps its sockets but reads and answers nothing meanwhile.
  void pause() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  void resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }
  // SIGTERM and wait.
  void stop() { end(SIGTERM); }
  // Starts again on the same ports.
  void start() {
    if (pid_ > 0) return;
    if (!try_start()) throw std::runtime_error("mosquitto did not restart:\n" + log());
  }

private:
  void write_config() {
    std::string conf;
    conf += "per_listener_settings false\n";
    conf += "persistence false\n";
    conf += "log_dest file " + (dir_ / "broker.log").string() + "\n";
    conf += "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n";
    if (::geteuid() == 0) conf += "user root\n";
    if (options_.users.empty()) {
      conf += "allow_anonymous true\n";
    } else {
      conf += "allow_anonymous false\n";
      conf += "password_file " + (dir_ / "passwd").string() + "\n";
    }
    conf += "listener " + std::to_string(port_) + " 127.0.0.1\n";
    if (options_.tls) {
      conf += "listener " + std::to_string(tls_port_) + " 127.0.0.1\n";
      conf += "cafile " + options_.tls->ca_cert.string() + "\n";
      conf += "certfile " + options_.tls->server_cert.string() + "\n";
      conf += "keyfile " + options_.tls->server_key.string() + "\n";
      conf += std::string("require_certificate ") + (options_.require_client_certificate ? "true" : "false") +
              "\n";
    }
    write_file(dir_ / "mosquitto.conf", conf);
  }

  bool try_start() {
    write_config();
    const std::string conf = (dir_ / "mosquitto.conf").string();
    const std::string logfile = (dir_ / "broker.log").string();
    std::vector<std::string> args = {"/usr/sbin/mosquitto", "-c", conf};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      // Only async-signal-safe calls here. A test process that crashes takes its broker along
      // instead of leaving it running.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      const int fd = ::open(logfile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    pid_ = pid;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;  // exited: most likely a port taken meanwhile
      }
      if (accepts(port_) && (!options_.tls || accepts(tls_port_))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    end(SIGKILL);
    return false;
  }

  void end(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    if (sig != SIGKILL) ::kill(pid_, SIGCONT);  // a paused broker would never see the signal
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  BrokerOptions options_;
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::uint16_t tls_port_ = 0;
  pid_t pid_ = -1;
};

// A TCP peer on 127.0.0.1 that accepts and reads everything. With `connack` set it answers the
// first packet of each connection with that CONNACK return code and then stays silent (no
// PUBACK, no SUBACK, no PINGRESP); without, it never answers at all.
class FakeBroker {
public:
  explicit FakeBroker(std::optional<std::uint8_t> connack = std::nullopt) : connack_(connack) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("FakeBroker: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }

  ~FakeBroker() {
    stop_ = true;
    thread_.join();
    for (int fd : conns_) {
      if (fd >= 0) ::close(fd);
    }
    ::close(listen_fd_);
  }
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  std::uint16_t port() const { return port_; }
  std::size_t connections() const { return accepted_.load(); }
  std::size_t bytes_received() const { return bytes_.load(); }
  // Connections the client side closed.
  std::size_t closed() const { return closed_.load(); }
  // Returns once the broker has looked at every connection after the call: a close made before it
  // is counted in closed() by then.
  void look_again() const {
    const std::size_t from = rounds_.load();
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (rounds_.load() < from + 2) {
      if (std::chrono::steady_clock::now() > bound) throw std::runtime_error("FakeBroker: its loop stopped");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

private:
  void run() {
    std::vector<bool> answered;
    while (!stop_) {
      std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
      for (int fd : conns_) fds.push_back({fd, POLLIN, 0});  // closed ones are -1: poll skips them
      const int ready = ::poll(fds.data(), fds.size(), 20);
      ++rounds_;
      if (ready <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          conns_.push_back(fd);
          answered.push_back(false);
          ++accepted_;
        }
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) {
          ::close(fds[i].fd);
          conns_[i - 1] = -1;
          ++closed_;
          continue;
        }
        bytes_ += static_cast<std::size_t>(n);
        if (connack_ && !answered[i - 1]) {
          answered[i - 1] = true;
          const unsigned char reply[4] = {0x20, 0x02, 0x00, *connack_};
          (void)::send(fds[i].fd, reply, sizeof reply, MSG_NOSIGNAL);
        }
      }
    }
  }

  std::optional<std::uint8_t> connack_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> conns_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> bytes_{0};
  std::atomic<std::size_t> closed_{0};
  std::atomic<std::size_t> rounds_{0};
  std::thread thread_;
};

}  // namespace brenvo::test
