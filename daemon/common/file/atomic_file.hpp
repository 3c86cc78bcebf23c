// Durable replacement of files: a crash or a power cut at any moment leaves either the old file or
// the new one whole under the final name, never a torn one, and a replacement that was reported
// done survives. The new bytes go to a temporary name beside the target, are flushed to the disk,
// renamed over the target, and the directory is flushed so that the rename itself is on the disk.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "daemon/common/error.hpp"

namespace brenvo::file {

// A name beside `target` that no other call of this process hands out: "<target>.tmp-<pid>-<n>".
std::filesystem::path temporary_beside(const std::filesystem::path& target);

// Flushes a directory's entries (names created, renamed or removed in it) to the disk.
Result<void> sync_directory(const std::filesystem::path& dir);

// Flushes `from` (a file or a directory), renames it to `to` (replacing a file there) and flushes
// the directories of both names. Errors are StorageErrors whose message is the system's text,
// prefixed with the step ("sync {}: ", "sync directory {}: ") except for the rename itself.
Result<void> rename_durably(const std::filesystem::path& from, const std::filesystem::path& to);

// Replaces `target` with `bytes` (created with `mode`); on failure the temporary is removed and
// the target is as it was.
Result<void> write_atomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode = 0600);

// Replaces `target` with a byte copy of `source` (created with `mode`), like write_atomically.
Result<void> copy_atomically(const std::filesystem::path& source, const std::filesystem::path& target,
                             mode_t mode = 0600);

// A name the daemon keeps a file of its own under, opened only when a regular file lies there: a
// FIFO, a device, a directory or a symbolic link put there is never opened (an open of a FIFO would
// wait for a writer that never comes, a read of a directory fails without naming the file).
struct RegularFile {
  int fd = -1;               // open (the caller closes it) when a regular file was found
  bool missing = false;      // nothing by that name
  std::string other;         // what lies there instead ("directory", "symbolic link", "FIFO", ...)
  int error = 0;             // errno of a failed look or open otherwise
};
RegularFile open_regular(const std::filesystem::path& path, int flags);

// Moves whatever lies at `path` (never opened: it may be a FIFO or a directory) to the first free
// name of "<path><suffix>", "<path><suffix>-2", "<path><suffix>-3", ..., so that an earlier one set
// aside is never replaced, and flushes the directory. Returns the name it now has.
Result<std::filesystem::path> set_aside(const std::filesystem::path& path, std::string_view suffix);

}  // namespace brenvo::file
