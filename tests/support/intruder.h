// Another local account attacking the folders the program shares or writes as root, for the tests that
// need a real second user (Linux, as root): the account made once, and the link swapper
// (tests/platform/swap_to_link.cpp) started as it.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process/process.h"

namespace tarnwell::testenv {

// A system account of no use but the tests' attacks, member of the group given (made when missing).
struct Intruder {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;  // its own group
};

namespace intruder_detail {

// What the command said when it failed; empty when it worked.
inline std::string run(const std::vector<std::string>& args) {
  process::Output out;
  auto r = process::Run(Context::Background().WithTimeout(std::chrono::minutes(1)),
                        {.path = args[0], .args = {args.begin() + 1, args.end()}}, &out);
  return r ? "" : fmt::format("{}: {}{}", fmt::join(args, " "), out.err, out.out);
}

inline bool inGroup(const std::string& user, const std::string& group) {
  const struct group* g = ::getgrnam(group.c_str());
  for (char** m = g ? g->gr_mem : nullptr; m && *m; ++m) {
    if (user == *m) return true;
  }
  return false;
}

}  // namespace intruder_detail

// The account tarnwell-intruder in group, both made when missing. Tests running at once may race to make
// them (and meet each other's lock on the account files): what counts is that they exist in the end.
inline std::optional<Intruder> EnsureIntruder(const std::string& group) {
  using intruder_detail::run;
  const std::string name = "tarnwell-intruder";
  std::string said;
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (!::getgrnam(group.c_str())) {
      said = run({"groupadd", "--system", group});
    } else if (!::getpwnam(name.c_str())) {
      said = run({"useradd", "--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent",
                  "--shell", "/usr/sbin/nologin", "--groups", group, name});
    } else if (!intruder_detail::inGroup(name, group)) {
      said = run({"usermod", "--append", "--groups", group, name});
    } else {
      const passwd* pw = ::getpwnam(name.c_str());
      return Intruder{name, pw->pw_uid, pw->pw_gid};
    }
    if (!said.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "the account " << name << " in group " << group << ": " << said;
  return std::nullopt;
}

// What the swapper did: entries it met, and links it put in their place.
struct SwapCounts {
  long seen = -1;
  long swapped = -1;
};

// swap_to_link running as the intruder on folder, until Stop.
class LinkSwapper {
 public:
  // bin is a copy of swap_to_link the intruder may run (the build folder may be closed to it).
  static std::unique_ptr<LinkSwapper> Start(const Intruder& who, const std::string& bin,
                                            const std::string& folder, const std::string& target,
                                            const std::vector<std::string>& names) {
    std::vector<std::string> args{
        "--reuid=" + who.name, "--regid=" + std::to_string(who.gid), "--init-groups", bin, folder, target};
    args.insert(args.end(), names.begin(), names.end());
    auto p = process::Process::Start(Context::Background().WithTimeout(std::chrono::minutes(10)),
                                     {.path = "setpriv", .args = args, .pipeStderr = false});
    if (!p) {
      ADD_FAILURE() << p.error().Text();
      return nullptr;
    }
    std::unique_ptr<LinkSwapper> s(new LinkSwapper(folder, std::move(*p)));
    if (s->line() != "ready") {
      ADD_FAILURE() << "the swapper did not start watching " << folder;
      return nullptr;
    }
    return s;
  }

  // Asks it to stop (an entry named "stop") and returns its counts.
  SwapCounts Stop() {
    std::ofstream(folder_ + "/stop").put('\n');
    SwapCounts c;
    std::string said = line();
    (void)proc_->Wait();
    std::filesystem::remove(folder_ + "/stop");
    if (std::sscanf(said.c_str(), "seen %ld swapped %ld", &c.seen, &c.swapped) != 2) {
      ADD_FAILURE() << "the swapper said " << said;
    }
    return c;
  }

 private:
  LinkSwapper(std::string folder, std::unique_ptr<process::Process> p)
      : folder_(std::move(folder)), proc_(std::move(p)) {}

  std::string line() {
    std::string s;
    char c;
    while (true) {
      auto n = proc_->Stdout().Read(std::span<char>(&c, 1));
      if (!n || *n == 0 || c == '\n') return s;
      s += c;
    }
  }

  std::string folder_;
  std::unique_ptr<process::Process> proc_;
};

// What an attack must leave as it was: a file of the test's user that only it may read.
struct Victim {
  std::string path;
  std::string text = "só deste usuário\n";
  struct stat before {};

  explicit Victim(std::string p) : path(std::move(p)) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0600);
    ::lstat(path.c_str(), &before);
  }
  // Empty while untouched; else what changed.
  std::string Changed() const {
    struct stat now {};
    if (::lstat(path.c_str(), &now) != 0) return "gone";
    if (now.st_uid != before.st_uid || now.st_gid != before.st_gid ||
        (now.st_mode & 07777) != (before.st_mode & 07777)) {
      return fmt::format("owner {}:{} mode {:o}", now.st_uid, now.st_gid, now.st_mode & 07777);
    }
    std::ifstream in(path);
    std::string got(std::istreambuf_iterator<char>(in), {});
    return got == text ? "" : "content " + got;
  }
};

// A copy of the swapper in dir (a folder every account can pass through).
inline std::string SwapperIn(const std::string& dir) {
  std::string bin = dir + "/swap_to_link";
  std::filesystem::copy_file(SWAP_TO_LINK_BIN, bin, std::filesystem::copy_options::overwrite_existing);
  ::chmod(bin.c_str(), 0755);
  return bin;
}

}  // namespace tarnwell::testenv
