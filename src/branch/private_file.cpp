/*
 * Writes the new content to a temporary file beside the target and renames it into place as the
 * last step. The first error is kept in err, which skips the remaining work but still lets the
 * descriptor be closed and the temporary removed.
 */
#include "branch/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace veko::branch {

Result<void> replace_private_file(const std::string& target, std::string_view bytes) {
  const std::string tmp = target + ".tmp";
  auto failed = [](int err) { return fail(std::strerror(err)); };
  // A stale temporary (perhaps a link left by someone else) is never written through.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return failed(errno);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return failed(errno);
  int err = 0;
  // The mode given to open is reduced by the umask; this sets it exactly.
  if (::fchmod(fd, 0600) != 0) err = errno;
  for (std::size_t off = 0; err == 0 && off < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    else off += static_cast<std::size_t>(n);
  }
  // Syncing before the rename keeps a crash from leaving the target's name on content that never
  // reached the disk.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && std::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return failed(err);
  }
  return {};
}

}  // namespace veko::branch
