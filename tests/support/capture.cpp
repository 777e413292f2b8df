/*
 * Swaps a descriptor for one end of a packet socket pair, so that each write waits as its own
 * record at the other end until it is read, and the destructor puts the saved duplicate back.
 */
#include "support/capture.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vordex::test {

CapturedWrites::CapturedWrites(int fd) : fd_(fd), saved_(dup(fd)) {
  int pair[2];
  if (saved_ < 0 || socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) throw std::runtime_error("no socket pair");
  // Room for every write a test makes before it reads them.
  const int room = 4 << 20;
  setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  reading_ = pair[0];
  // Without this, writes() would block on an empty queue; here recv fails instead, which ends its
  // loop.
  fcntl(reading_, F_SETFL, O_NONBLOCK);
  dup2(pair[1], fd_);
  close(pair[1]);
}

CapturedWrites::~CapturedWrites() {
  dup2(saved_, fd_);
  close(saved_);
  close(reading_);
}

std::vector<std::string> CapturedWrites::writes() {
  std::vector<std::string> out;
  std::string message(1 << 20, '\0');
  for (;;) {
    const ssize_t n = recv(reading_, message.data(), message.size(), 0);
    if (n < 0) break;
    out.push_back(message.substr(0, static_cast<std::size_t>(n)));
  }
  return out;
}

}  // namespace vordex::test
