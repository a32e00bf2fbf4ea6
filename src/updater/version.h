// Semantic versions (SemVer 2.0.0): reading them strictly and ordering them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veldro::updater::version {

struct Version {
  // Decimal digits without leading zeros: SemVer sets no bound on a number's size.
  std::string major;
  std::string minor;
  std::string patch;
  std::vector<std::string> pre_release;  // dot-separated identifiers; empty: a release
  std::vector<std::string> build;        // build metadata identifiers
};

// Reads "MAJOR.MINOR.PATCH[-PRE][+BUILD]" exactly as SemVer 2.0.0 writes it: no leading zeros in
// numbers or numeric pre-release identifiers, no empty identifiers, no "v", nothing around it.
std::optional<Version> parse(std::string_view text);

// Negative, zero or positive as `a` orders before, with or after `b`: major, minor, patch, then
// pre-release by SemVer precedence (a release after its pre-releases), then build metadata by the
// same identifier rules (none before some) as a last tie-break.
int compare(const Version& a, const Version& b);

}  // namespace veldro::updater::version
