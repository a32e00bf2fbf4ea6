// The note of saved-access deletes still to do.
#include "src/access/forget_note.h"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "base/files.h"

namespace veldro::forget_note {
namespace {

// Every change reads the file and writes it again: one at a time in this process.
std::mutex& file_turn() {
  static std::mutex turn;
  return turn;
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

std::expected<void, std::string> add(const std::filesystem::path& file, std::string_view address) {
  std::lock_guard lock(file_turn());
  auto lines = lines_of(file);
  lines.emplace_back(address);
  return write_lines(file, lines);
}

std::expected<void, std::string> remove(const std::filesystem::path& file,
                                        std::string_view address) {
  std::lock_guard lock(file_turn());
  auto lines = lines_of(file);
  auto found = std::ranges::find(lines, address);
  if (found == lines.end()) return {};
  lines.erase(found);
  return write_lines(file, lines);
}

std::vector<std::string> read(const std::filesystem::path& file) {
  std::lock_guard lock(file_turn());
  return lines_of(file);
}

}  // namespace veldro::forget_note
