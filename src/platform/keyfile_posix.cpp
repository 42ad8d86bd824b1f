#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/keyfile.hpp"
#include "platform/platform.hpp"

namespace velora::platform {

namespace {

Error sysError(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

Result<void> writeAll(int fd, std::span<const std::uint8_t> data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return sysError("write " + path);
    data = data.subspan(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return sysError("fsync " + path);
  return {};
}

}  // namespace

std::string keyFileDir(KeyScope scope) { return scope == KeyScope::Machine ? machineConfigDir() : configDir(); }

Result<void> writeKeyFile(const std::string& path, std::span<const std::uint8_t> data, KeyScope scope, bool replace) {
  const std::string dir = parentDir(path);
  if (auto r = makeDirs(dir); !r) return r;

  // mkstemp creates the file with mode 0600 and O_EXCL: nobody else can open
  // it while it is being written.
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return sysError("create " + tmp);
  auto fail = [&](Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  if (scope == KeyScope::Machine && ::fchmod(fd, 0644) != 0) return fail(sysError("chmod " + tmp));
  if (auto r = writeAll(fd, data, tmp); !r) return fail(r.error());
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return sysError("close " + tmp);
  }

  if (replace) {
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      Error e = sysError("rename " + tmp);
      ::unlink(tmp.c_str());
      return e;
    }
  } else {
    // link() fails when the name exists, where rename() would replace it.
    int rc = ::link(tmp.c_str(), path.c_str());
    int err = errno;
    ::unlink(tmp.c_str());
    if (rc != 0) {
      if (err == EEXIST) return Error(path + " exists");
      errno = err;
      return sysError("link " + path);
    }
  }
  // The new name is in the folder only once the folder is on disk too.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace velora::platform
