// The installer's download over https through WinHTTP, from a server with a certificate of its own:
// run by tests/windows/https_server.py, which serves TARNWELL_TEST_HTTPS_ROOT at TARNWELL_TEST_HTTPS_URL
// with a certificate signed by the authority in TARNWELL_TEST_HTTPS_CA.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>

#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/http.h"
#include "platform/wide_windows.h"
#include "update/update.h"

namespace tarnwell::update {
namespace {

namespace fs = std::filesystem;

std::string env(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  v.resize(GetEnvironmentVariableW(name, v.data(), n));
  return platform::Narrow(v);
}

std::string u8(const fs::path& p) {
  return platform::Narrow(p.wstring());
}

// An authority that signed nothing the server shows (made once with openssl, valid for a century).
constexpr std::string_view kOtherCA = R"(-----BEGIN CERTIFICATE-----
MIIBjTCCATOgAwIBAgIUAh13fxB9a8KsUTqnbHwrkynsSzcwCgYIKoZIzj0EAwIw
GzEZMBcGA1UEAwwQT3V0cmEgYXV0b3JpZGFkZTAgFw0yNjEyMTcxMjA3NDJaGA8y
MTI2MTEyMzEyMDc0MlowGzEZMBcGA1UEAwwQT3V0cmEgYXV0b3JpZGFkZTBZMBMG
ByqGSM49AgEGCCqGSM49AwEHA0IABAH4IpW0Waj+Ya7zJsspG7AO6vP+/PbzF1RB
IhITEq84xNTWK5NP42zV5KF3ARaJXbtt9pTiHW8DE7rsK+FdyaijUzBRMB0GA1Ud
DgQWBBSqMLhrqPKMLMJnGad4fc7mGGCR+TAfBgNVHSMEGDAWgBSqMLhrqPKMLMJn
Gad4fc7mGGCR+TAPBgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0gAMEUCIQC4
pOeYo3AvIDO02+3zIT7k0VqKbL2hkgLRddk+XZjkaAIgModfoJk9iKu1KNs86G0s
EmaK1R4mtpw1+WR85+ZqNis=
-----END CERTIFICATE-----
)";

class HttpsDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = env(L"TARNWELL_TEST_HTTPS_URL");
    ASSERT_FALSE(url_.empty()) << "run through tests/windows/https_server.py, which serves the test";
    root_ = fs::path(platform::Widen(env(L"TARNWELL_TEST_HTTPS_ROOT")));
    dir_ = fs::temp_directory_path() / (L"tarnwell-https-ção-" + std::to_wstring(GetCurrentProcessId()));
    fs::create_directories(dir_);
    // The authority's file under a name beyond ASCII: the client must read the name as UTF-8.
    ca_ = dir_ / L"autoridade ção.pem";
    fs::copy_file(fs::path(platform::Widen(env(L"TARNWELL_TEST_HTTPS_CA"))), ca_);
    ASSERT_TRUE(platform::WriteFileAtomic(u8(dir_ / L"outra.pem"), kOtherCA, 0644));
    for (size_t i = 0; i < 400000; ++i) payload_ += char((i * 7919 + i / 13) & 0xff);
    hash_ = platform::HexOf(platform::Digest(platform::HashAlgo::Sha256, payload_));
    ASSERT_TRUE(platform::WriteFileAtomic(u8(root_ / L"Tarnwell-Setup-2.0.0.exe"), payload_, 0644));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::vector<fs::path> saved() const {
    std::vector<fs::path> out;
    if (!fs::exists(folder())) return out;
    for (const auto& e : fs::directory_iterator(folder())) out.push_back(e.path().filename());
    return out;
  }
  fs::path folder() const { return dir_ / L"tarnwell-updates"; }

  std::string url_;
  fs::path root_, dir_, ca_;
  std::string payload_, hash_;
};

TEST_F(HttpsDownload, OnlyFromTheTrustedServerAndOnlyWhole) {
  struct Case {
    std::string name;
    std::string path;
    std::string caFile;  // empty: the system's certificates
    std::string error;   // how the error begins; empty when the download succeeds
  } cases[] = {
      {"trusted", "/files/Tarnwell-Setup-2.0.0.exe?x=1", u8(ca_), ""},
      // The system does not know the test's authority.
      {"the system's certificates", "/files/Tarnwell-Setup-2.0.0.exe", "", "download: "},
      {"another authority", "/files/Tarnwell-Setup-2.0.0.exe", u8(dir_ / L"outra.pem"), "download: "},
      {"cut off half way", "/cut/Tarnwell-Setup-2.0.0.exe", u8(ca_), "gravar setup: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    platform::HttpClient client({.timeout = std::chrono::seconds(60), .caFile = c.caFile});
    auto p = DownloadSetup(&client, url_ + c.path, hash_, u8(folder()));
    if (c.error.empty()) {
      ASSERT_TRUE(p) << p.error().Text();
      EXPECT_EQ(fs::path(platform::Widen(*p)), folder() / L"Tarnwell-Setup-2.0.0.exe");
      EXPECT_TRUE(platform::ReadFile(*p).value() == payload_) << "the saved installer differs";
      continue;
    }
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().Text().starts_with(c.error)) << p.error().Text();
    EXPECT_TRUE(saved().empty()) << "a partial installer was left behind";
  }
}

}  // namespace
}  // namespace tarnwell::update
