// The preflight checks and their console lines.
#include "daemon/bin/preflight.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "daemon/config/model.hpp"
#include "daemon/config_store/store.hpp"
#include "daemon/platform/platform.hpp"

namespace fs = std::filesystem;

namespace brenvo::bin {

namespace {

// The total printed in the step headers. The step numbers themselves are literals in those
// messages, so a new step needs both this and the headers changed.
constexpr int kSteps = 3;

void out_line(const std::string& line) {
  // Prefix, text and line break go out in one call, and the flush shows the line at once even when
  // stdout is a pipe or a file.
  std::fputs(("[brenvo-daemon] " + line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void err_line(const std::string& line) {
  std::fputs(("[brenvo-daemon] " + line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// Takes the error number as an argument, so a caller can save errno before another system call
// overwrites it.
std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

struct SubDir {
  std::string_view name;
  std::string_view label;
};
constexpr SubDir kSubDirs[] = {{"config", "配置目录"}, {"logs", "日志目录"}};

// Adds one entry to `failures` for each problem found and goes on where it can, so that one run
// names everything to repair.
void check_volume(const EnvLookup& env, std::vector<std::string>& failures) {
  out_line(fmt::format("3/{} 持久卷 ...", kSteps));
  const fs::path root = volume_root(env);
  out_line(fmt::format("    持久卷根: {}", root.string()));
  std::error_code ec;
  // The error_code overload does not throw: a root whose status cannot be read counts as not being
  // a directory.
  if (!fs::is_directory(fs::status(root, ec))) {
    failures.push_back(fmt::format(
        "持久卷根 {} 不存在或不是目录。请先执行 install.sh（创建并挂载宿主持久卷，陷阱 2）。",
        root.string()));
    // Ends here because create_directories below would otherwise make the missing root itself,
    // along with its subdirectories.
    return;
  }
  if (auto probe = write_probe(root); !probe) {
    failures.push_back(fmt::format(
        "持久卷 {} 不可写（{}）。请确认卷未以只读方式挂载（:ro），且其属主是运行服务的用户（uid 65532）。",
        root.string(), probe.error()));
  } else {
    out_line("    根目录可写探针: 成");
  }
  // Still run when the root's own probe failed: a subdirectory can have other permissions than the
  // root.
  for (const SubDir& sub : kSubDirs) {
    const fs::path dir = root / sub.name;
    std::error_code dir_ec;
    if (!fs::is_directory(fs::status(dir, dir_ec))) {
      std::error_code create_ec;
      fs::create_directories(dir, create_ec);
      if (create_ec) {
        failures.push_back(fmt::format(
            "{} {} 缺失且无法创建（{}）。请在宿主 mkdir 并 chown 给容器运行用户后重启。", sub.label,
            dir.string(), create_ec.message()));
        // Nothing to probe in a directory that does not exist; the next one is still checked.
        continue;
      }
      out_line(fmt::format("    子目录 {}: 已创建", dir.string()));
    }
    // A directory created just above is probed as well as one that was already there.
    if (auto probe = write_probe(dir); !probe) {
      failures.push_back(fmt::format("{} {} 不可写（{}）。配置目录与日志目录必须位于持久卷根 {} 之下且可写。",
                                     sub.label, dir.string(), probe.error(), root.string()));
    } else {
      out_line(fmt::format("    子目录 {}: 可写", dir.string()));
    }
  }
  // Information only: the queue database is not opened here, and this line adds no failure.
  out_line(fmt::format("    队列库 {}: 依赖卷可写（首次写入时创建）", (root / "queue.db").string()));
}

}  // namespace

std::expected<void, std::string> write_probe(const fs::path& dir) {
  // The pid in the name keeps two preflights running side by side from removing each other's
  // probe.
  const fs::path probe = dir / fmt::format(".preflight-write-probe-{}", ::getpid());
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_text(errno));
  constexpr std::string_view kContent = "preflight";
  const ssize_t written = ::write(fd, kContent.data(), kContent.size());
  // Saved before close(), which may set errno itself.
  const int write_err = errno;
  const int close_rc = ::close(fd);
  const int close_err = errno;
  if (written != static_cast<ssize_t>(kContent.size())) {
    ::unlink(probe.c_str());
    // A partial write, say 4 of the 9 bytes, sets no errno, so it gets a text of its own.
    return std::unexpected(written < 0 ? errno_text(write_err) : std::string("short write"));
  }
  // Some file systems report a failed write only at close, so a full write() alone does not prove
  // the directory writable.
  if (close_rc != 0) {
    ::unlink(probe.c_str());
    return std::unexpected(errno_text(close_err));
  }
  ::unlink(probe.c_str());
  return {};
}

fs::path volume_root(const EnvLookup& env) {
  auto v = env("BRENVO_DATA_DIR");
  if (v && !v->empty()) return fs::path(*v);
  return fs::path("/var/lib/brenvo");
}

PreflightOutcome run_preflight(bool foreground, const EnvLookup& env, const std::optional<std::string>& running_holder) {
  std::vector<std::string> failures;
  out_line("preflight 启动前置校验开始 ...");

  // Step 1 finds its directory through config::data_dir(), step 3 through volume_root(env).
  const fs::path db_path = config::data_dir() / config_store::kDatabaseFileName;
  out_line(fmt::format("1/{} 配置解析 ({}) ...", kSteps, db_path.string()));
  if (running_holder) out_line(fmt::format("    数据目录由运行中的守护进程持有（{}）：只读检查", *running_holder));
  // Beside a running daemon nothing is written: the load would migrate and save the database
  // under it.
  Result<config::GatewayConfig> loaded = std::unexpected(DaemonError::storage("not loaded"));
  if (running_holder) {
    loaded = config_store::load_read_only(db_path);
  } else if (auto opened = config_store::open_and_load(db_path)) {
    // Only the configuration is kept; the store opened with it is released when this if/else ends,
    // before step 2.
    loaded = std::move(opened->config);
  } else {
    loaded = std::unexpected(opened.error());
  }
  if (loaded) {
    out_line(fmt::format("    成 —— {} 点位 / {} 北向出口", loaded->points.size(), loaded->outlets.size()));
  } else {
    std::string message = fmt::format("配置加载失败 ({}): {}。请确认数据库文件可访问且未损坏。",
                                      db_path.string(), loaded.error().to_string());
    out_line(fmt::format("    败 —— {}", message));
    // A failed load does not end the run: with an unwritable logs directory as well, the summary
    // lists the load as failure 1 and the directory as failure 2.
    failures.push_back(std::move(message));
  }

  out_line(fmt::format("2/{} 运行形态 ...", kSteps));
  // Only reported: neither the form found nor a low confidence can fail the preflight.
  const auto guess = platform::run_form();
  out_line(fmt::format("    形态={}（可信度 {}）", platform::run_form_text(guess.form),
                       guess.low_confidence ? "low（证据不足）" : "high"));

  check_volume(env, failures);

  // Tested before `foreground`, so a failure refuses the start in both modes.
  if (!failures.empty()) {
    out_line(fmt::format("preflight 检查未通过（{} 项失败）：", failures.size()));
    for (std::size_t i = 0; i < failures.size(); ++i) {
      out_line(fmt::format("  失败 {}: {}", i + 1, failures[i]));
    }
    out_line("拒绝启动；请按上方提示修复。");
    return PreflightOutcome::failed;
  }
  out_line("preflight 全部检查通过");
  if (!foreground) {
    err_line("preflight 通过（仅校验模式，未进入服务），退出 0");
    return PreflightOutcome::passed_stop;
  }
  err_line("preflight 通过 —— 进入前台服务");
  return PreflightOutcome::passed_continue;
}

}  // namespace brenvo::bin
