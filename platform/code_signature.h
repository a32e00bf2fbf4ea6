// Whether a program file carries a valid code signature that meets a signing requirement. On
// macOS the system's `codesign` tool decides, run as a child with a bounded run time. Linux has
// no system signature for executables: there the check accepts, and the caller's pinned size and
// digest are what fix the exact bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"

namespace platform {

class CodeSignature {
 public:
  virtual ~CodeSignature() = default;
  // Blocks the calling thread. False when the check fails, cannot run or runs out of time.
  virtual bool verify(const std::filesystem::path& program) = 0;
};

// Runs `checker args... program` with its standard streams on the null device and passes when it
// exits with status 0. It is asked every 20 ms whether it has ended; one that runs 10 s or more
// is killed. The child is always reaped.
class ProcessCodeSignature final : public CodeSignature {
 public:
  static constexpr std::int64_t kTimeLimitMs = 10'000;
  static constexpr std::int64_t kPollMs = 20;

  ProcessCodeSignature(std::string checker, std::vector<std::string> args,
                       const base::Clock& clock = base::real_clock(),
                       base::Sleeper& sleeper = base::real_sleeper());
  bool verify(const std::filesystem::path& program) override;

 private:
  std::string checker_;
  std::vector<std::string> args_;
  const base::Clock& clock_;
  base::Sleeper& sleeper_;
};

// macOS's check: "/usr/bin/codesign --verify --strict -R <requirement> <program>"; `requirement`
// is the whole argument, "=" followed by the requirement text.
std::unique_ptr<ProcessCodeSignature> codesign(std::string requirement,
                                               const base::Clock& clock = base::real_clock(),
                                               base::Sleeper& sleeper = base::real_sleeper());

// Linux: no system check exists, so every program passes; callers pin the bytes themselves.
class PinnedOnlyCodeSignature final : public CodeSignature {
 public:
  bool verify(const std::filesystem::path&) override { return true; }
};

// The check the application uses: `codesign` with `requirement` on macOS, PinnedOnly elsewhere.
std::shared_ptr<CodeSignature> system_code_signature(std::string requirement);

// Gives the answer a test sets, records each program asked about, and runs `during` (when set)
// inside the check, as a checker that touches the file would.
class FakeCodeSignature final : public CodeSignature {
 public:
  explicit FakeCodeSignature(bool answer = true) : answer_(answer) {}
  bool verify(const std::filesystem::path& program) override;

  void set_answer(bool answer);
  void set_during(std::function<void(const std::filesystem::path&)> during);
  std::vector<std::filesystem::path> asked() const;

 private:
  mutable std::mutex mutex_;
  bool answer_;
  std::function<void(const std::filesystem::path&)> during_;
  std::vector<std::filesystem::path> asked_;
};

}  // namespace platform
