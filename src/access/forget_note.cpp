// The note of saved-access deletes still to do.
#include "src/access/forget_note.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "src/access/console_url.h"

namespace veldro::forget_note {
namespace {

// Every change reads the file and writes it again: one at a time in this process. The latest
// place of a delete noted by this process, for each file and console, lives under the same lock.
struct Turn {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::uint64_t> latest;
};

Turn& turn() {
  static Turn* const shared = new Turn;
  return *shared;
}

// Every address of one origin names the same keyring item, so it is one console here too.
std::string console_of(std::string_view line) {
  auto console = console_url::parse_console_url(line);
  return console ? console->origin() : std::string(line);
}

std::vector<std::string> lines_of(const std::filesystem::path& file) {
  auto text = base::read_bounded(file, kMaxBytes);
  if (!text) {
    if (text.error().failure == base::ReadFailure::kTooLarge) {
      std::error_code ignored;
      std::filesystem::remove(file, ignored);
    }
    return {};
  }
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text->size()) {
    const std::size_t end = std::min(text->find('\n', at), text->size());
    if (end > at) lines.push_back(text->substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

std::expected<void, std::string> write_lines(const std::filesystem::path& file,
                                             const std::vector<std::string>& lines) {
  if (lines.empty()) {
    std::error_code failed;
    std::filesystem::remove(file, failed);
    if (failed) return std::unexpected(failed.message());
    return {};
  }
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  if (text.size() > kMaxBytes) return std::unexpected(std::string("the note is full"));
  return base::write_atomic(file, text, 0600);
}

}  // namespace

std::expected<void, std::string> add(const std::filesystem::path& file, std::string_view address,
                                     std::uint64_t place) {
  Turn& shared = turn();
  std::lock_guard lock(shared.mutex);
  const std::string console = console_of(address);
  auto lines = lines_of(file);
  const bool noted = std::ranges::any_of(
      lines, [&](const std::string& line) { return console_of(line) == console; });
  if (!noted) {
    lines.emplace_back(address);
    if (auto written = write_lines(file, lines); !written) return written;
  }
  std::uint64_t& latest = shared.latest[{file.string(), console}];
  latest = std::max(latest, place);
  return {};
}

std::expected<void, std::string> settle(const std::filesystem::path& file,
                                        const std::vector<std::string>& addresses,
                                        std::uint64_t place) {
  Turn& shared = turn();
  std::lock_guard lock(shared.mutex);
  std::vector<std::string> settled;
  for (const std::string& address : addresses) {
    std::string console = console_of(address);
    auto later = shared.latest.find({file.string(), console});
    // A delete asked for after this call is still to do: its line stays for it.
    if (later != shared.latest.end() && later->second > place) continue;
    if (later != shared.latest.end()) shared.latest.erase(later);
    settled.push_back(std::move(console));
  }
  if (settled.empty()) return {};
  auto lines = lines_of(file);
  const auto before = lines.size();
  std::erase_if(lines, [&](const std::string& line) {
    return std::ranges::find(settled, console_of(line)) != settled.end();
  });
  if (lines.size() == before) return {};
  return write_lines(file, lines);
}

std::vector<std::string> read(const std::filesystem::path& file) {
  std::lock_guard lock(turn().mutex);
  return lines_of(file);
}

}  // namespace veldro::forget_note
