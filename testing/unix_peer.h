// A scripted peer on a Unix stream socket for protocol tests: each accepted connection runs the
// test's handler on a thread of its own, which reads lines and writes whatever bytes the case
// needs (split, endless, none at all).
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/test_certs.h"

namespace fixtures {

class UnixPeerConnection {
 public:
  explicit UnixPeerConnection(int fd, std::function<void(std::string)> record);
  ~UnixPeerConnection();
  UnixPeerConnection(const UnixPeerConnection&) = delete;
  UnixPeerConnection& operator=(const UnixPeerConnection&) = delete;

  // The next line without its "\n"; nothing once the client has closed its side.
  std::optional<std::string> read_line();
  // Reads and drops at most `most` bytes as they come; false once the client is gone.
  bool read_some(std::size_t most);
  // Writes the bytes as they are (no newline added); false once the client is gone.
  bool write(std::string_view bytes);
  // Waits until the client closes its side (or the peer is shut down), reading and dropping
  // whatever it sends.
  void wait_for_close();
  // The same without reading a byte, so the client's writes back up.
  void wait_without_reading();
  // Closes the connection now; later writes go nowhere.
  void close();

 private:
  int fd_;
  std::string buffer_;
  std::function<void(std::string)> record_;
};

class UnixPeer {
 public:
  using Handler = std::function<void(UnixPeerConnection&, int connection_index)>;

  // Listens on `path` (a fresh name in a private folder when empty).
  explicit UnixPeer(Handler handler, std::filesystem::path path = {});
  ~UnixPeer();  // stops accepting, shuts every connection down and joins the threads
  UnixPeer(const UnixPeer&) = delete;
  UnixPeer& operator=(const UnixPeer&) = delete;

  const std::string& path() const { return path_; }
  // Every line the clients sent, over all connections, in arrival order.
  std::vector<std::string> lines() const;
  int connections() const { return accepted_.load(); }

 private:
  void accept_loop();

  std::optional<TempDir> dir_;
  std::string path_;
  Handler handler_;
  int listener_ = -1;
  std::atomic<int> accepted_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace fixtures
