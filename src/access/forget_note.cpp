// The note of saved-access deletes still to do.
#include "src/access/forget_note.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "src/access/console_url.h"

namespace veldro::forget_note {
namespace {

// What a console's line stands for in this run.
struct Reasons {
  bool earlier = false;  // on disk before this run noted anything for it
  std::set<std::uint64_t> deletes;
  std::set<std::uint64_t> overtaken;

  bool empty() const { return !earlier && deletes.empty() && overtaken.empty(); }
  bool before(std::uint64_t place) const {
    return earlier || (!deletes.empty() && *deletes.begin() < place) ||
           (!overtaken.empty() && *overtaken.begin() < place);
  }
  void settle(Settled how, std::uint64_t place) {
    switch (how) {
      case Settled::kDeleted:
        earlier = false;
        deletes.erase(deletes.begin(), deletes.upper_bound(place));
        overtaken.erase(overtaken.begin(), overtaken.upper_bound(place));
        break;
      case Settled::kKept:
        earlier = false;
        deletes.erase(deletes.begin(), deletes.lower_bound(place));
        overtaken.erase(overtaken.begin(), overtaken.lower_bound(place));
        break;
      case Settled::kUndone:
        overtaken.erase(place);
        break;
    }
  }
};

using Consoles = std::map<std::string, Reasons>;

// Every change reads the file and writes it again, one at a time in this process; the reasons
// this process knows of live under the same lock, for each file.
struct Turn {
  std::mutex mutex;
  std::map<std::string, Consoles> files;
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

// The file's lines, with a reason of an earlier run for every console this run has none for.
std::vector<std::string> sync(const std::filesystem::path& file, Consoles& consoles) {
  std::vector<std::string> lines = lines_of(file);
  for (const std::string& line : lines) {
    Reasons& reasons = consoles[console_of(line)];
    if (reasons.empty()) reasons.earlier = true;
  }
  return lines;
}

// The lines once `consoles` is what is noted: a console with no reason left loses its lines, one
// with a reason and no line gets one (`address`).
std::vector<std::string> lines_for(std::vector<std::string> lines, const Consoles& consoles) {
  std::erase_if(lines, [&](const std::string& line) {
    auto found = consoles.find(console_of(line));
    return found == consoles.end() || found->second.empty();
  });
  return lines;
}

}  // namespace

std::expected<void, std::string> add(const std::filesystem::path& file, std::string_view address,
                                     Why why, std::uint64_t place) {
  Turn& shared = turn();
  std::lock_guard lock(shared.mutex);
  Consoles& consoles = shared.files[file.string()];
  std::vector<std::string> lines = sync(file, consoles);
  const std::string console = console_of(address);
  Reasons& reasons = consoles[console];
  (why == Why::kDelete ? reasons.deletes : reasons.overtaken).insert(place);
  const bool noted = std::ranges::any_of(
      lines, [&](const std::string& line) { return console_of(line) == console; });
  if (noted) return {};
  lines.emplace_back(address);
  return write_lines(file, lines);
}

bool noted_before(const std::filesystem::path& file, std::string_view address,
                  std::uint64_t place) {
  Turn& shared = turn();
  std::lock_guard lock(shared.mutex);
  Consoles& consoles = shared.files[file.string()];
  (void)sync(file, consoles);
  auto found = consoles.find(console_of(address));
  return found != consoles.end() && found->second.before(place);
}

std::expected<void, std::string> settle(const std::filesystem::path& file,
                                        const std::vector<std::string>& addresses, Settled how,
                                        std::uint64_t place) {
  Turn& shared = turn();
  std::lock_guard lock(shared.mutex);
  Consoles& consoles = shared.files[file.string()];
  const std::vector<std::string> lines = sync(file, consoles);
  Consoles settled = consoles;
  for (const std::string& address : addresses) {
    auto found = settled.find(console_of(address));
    if (found != settled.end()) found->second.settle(how, place);
  }
  const std::vector<std::string> kept = lines_for(lines, settled);
  if (kept != lines) {
    // Not written: nothing is settled, and the lines stay for this run too.
    if (auto written = write_lines(file, kept); !written) return written;
  }
  std::erase_if(settled, [](const auto& entry) { return entry.second.empty(); });
  consoles = std::move(settled);
  return {};
}

std::vector<std::string> read(const std::filesystem::path& file) {
  std::lock_guard lock(turn().mutex);
  return lines_of(file);
}

}  // namespace veldro::forget_note
