// Test CA and leaf certificates generated at test time (EC P-256 keys), and a temporary folder
// that holds their PEM files until it is destroyed.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fixtures {

struct CertAndKey {
  std::string cert_pem;
  std::string key_pem;
};

// A certificate authority (basicConstraints CA:TRUE) that issues leaves for host names.
class TestCa {
 public:
  explicit TestCa(std::string_view common_name = "Veldro Test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& cert_pem() const;
  // A server leaf with one subjectAltName per name: IP literals as IP entries, others as DNS.
  CertAndKey issue_leaf(const std::vector<std::string>& names) const;
  // The same, but its validity ended a day ago.
  CertAndKey issue_expired_leaf(const std::vector<std::string>& names) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A self-signed server leaf for `names` (not from any CA), for negative tests.
CertAndKey make_self_signed_leaf(const std::vector<std::string>& names);

// A fresh private folder under the system's temporary folder, removed with its contents when
// destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `text` to path()/name and returns the full path.
  std::filesystem::path write(std::string_view name, std::string_view text) const;

 private:
  std::filesystem::path path_;
};

}  // namespace fixtures
