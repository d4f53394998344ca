// A library that only tells that it was loaded: its constructor creates the
// file VX_TEST_LOAD_MARK names. Loading it must be refused where the host
// refuses a server.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace {

__attribute__((constructor)) void MarkLoaded() {
  const char* path = std::getenv("VX_TEST_LOAD_MARK");
  if (path == nullptr) return;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace
