// The saved-access deletes still to do, noted in a file of the local data folder, so that a delete
// that a quit cut off, that found no keyring to ask, or that undoes a write a cancel overtook is
// done at a later start, before anything reads the keyring.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace veldro::forget_note {

// In the application's local data folder: one console address a line, one line for each console
// origin with a delete still to do; written whole and atomically, mode 0600.
inline constexpr const char* kFileName = "access-to-forget";
inline constexpr std::size_t kMaxBytes = 64 * 1024;

// Why a console is noted, each with the keyring place of the call it stands for: a delete asked
// for (a sign-out, a forget), or a write to keep an access that a cancel overtook before its turn
// had undone it. A line this process did not note comes from an earlier run and stands before
// every place of this one.
enum class Why { kDelete, kOvertakenWrite };

// How a keyring turn at a place settled a console: its item deleted (every reason up to the
// place is done), an access written and kept (every reason before the place is superseded), or
// the overtaken write at the place undone (that write's reason alone is done).
enum class Settled { kDeleted, kKept, kUndone };

// Notes `why` at `place` for `address`'s console; its line is on disk when this succeeds. This
// run honours the reason even when the file cannot be written.
std::expected<void, std::string> add(const std::filesystem::path& file, std::string_view address,
                                     Why why, std::uint64_t place);
// Whether a keyring turn at `place` must take `address`'s console as noted: a line from an earlier
// run, or a delete or an overtaken write asked for before `place` and not settled since.
bool noted_before(const std::filesystem::path& file, std::string_view address, std::uint64_t place);
// The keyring turn at `place` settled the consoles of `addresses` as `how` says; a console left
// with no reason loses its line. When the file cannot be rewritten nothing is settled: the lines
// stay for a later start, and this run still honours them. A line that is no console address is
// matched as it stands.
std::expected<void, std::string> settle(const std::filesystem::path& file,
                                        const std::vector<std::string>& addresses, Settled how,
                                        std::uint64_t place);
// The lines noted, one a console, in order: none when there is no file or it cannot be read. A
// file over kMaxBytes, which no run of ours writes, is removed unread.
std::vector<std::string> read(const std::filesystem::path& file);

}  // namespace veldro::forget_note
