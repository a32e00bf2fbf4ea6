// What RE2 itself does, for the tests and the fuzz target to hold the evaluator's regular
// expressions to: Go's ReplaceAllString run as one search over the rest of the text at a time,
// and what RE2 says on the standard error while it works.
#pragma once

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace qor::core::rego {

// Each match replaced by <match>, each search over the whole rest of the text; an empty match
// right after a match is passed over, with the code point after it.
inline std::string replaced_whole(const RE2& re, const std::string& s) {
  std::string out;
  std::size_t pos = 0;
  std::size_t last_end = std::string::npos;
  re2::StringPiece m;
  while (pos <= s.size()) {
    if (!re.Match(s, pos, s.size(), RE2::UNANCHORED, &m, 1)) break;
    const auto start = static_cast<std::size_t>(m.data() - s.data());
    const std::size_t end = start + m.size();
    out.append(s, pos, start - pos);
    if (start == last_end && m.empty()) {
      if (pos == s.size()) break;
      const std::size_t from = pos;
      pos += 1;
      while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
      out.append(s, from, pos - from);
      continue;
    }
    out += "<" + std::string(m.data(), m.size()) + ">";
    pos = end;
    last_end = end;
  }
  if (pos < s.size()) out.append(s, pos, std::string::npos);
  return out;
}

// Runs `work` with the standard error sent to a pipe, and gives what was written there (RE2
// logs through it).
template <class Work>
std::string standard_error_of(Work work) {
  static int pipe_fds[2] = {-1, -1};
  if (pipe_fds[0] < 0) {
    if (pipe(pipe_fds) != 0) std::abort();
    fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
    fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK);
  }
  std::fflush(stderr);
  const int saved = dup(2);
  dup2(pipe_fds[1], 2);
  work();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string out;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace qor::core::rego
