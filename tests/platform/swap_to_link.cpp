// The attack of another local account on a folder it may write in, for tests that start it as that
// account:
//   swap_to_link FOLDER TARGET NAME...
// Each time an entry named NAME (a trailing * takes every name with that beginning) appears in FOLDER, a
// link to TARGET is renamed over it at once, so whoever made the entry and goes on by its path lands on
// TARGET. Prints "ready" once it watches; when an entry named "stop" appears, prints "seen N swapped M"
// (entries it met, links it put in their place) and exits.
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool matches(const std::vector<std::string>& names, const char* name) {
  for (const auto& n : names) {
    if (!n.empty() && n.back() == '*' ? std::strncmp(name, n.c_str(), n.size() - 1) == 0 : n == name)
      return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  // Gone with the test that started it, however that test ends.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) return 1;
  const std::string target = argv[2];
  const std::vector<std::string> names(argv + 3, argv + argc);
  int dir = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int in = ::inotify_init1(IN_CLOEXEC);
  if (dir < 0 || in < 0 || ::inotify_add_watch(in, argv[1], IN_CREATE | IN_MOVED_TO) < 0) {
    std::perror(argv[1]);
    return 1;
  }
  // The link waits ready under a name of its own: the swap is then one rename.
  const std::string spare = ".swap-" + std::to_string(::getpid());
  ::unlinkat(dir, spare.c_str(), 0);
  if (::symlinkat(target.c_str(), dir, spare.c_str()) != 0) {
    std::perror("symlink");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  long seen = 0, swapped = 0;
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n <= 0) return 1;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      if (ev->len == 0) continue;
      if (std::strcmp(ev->name, "stop") == 0) {
        ::unlinkat(dir, spare.c_str(), 0);
        std::printf("seen %ld swapped %ld\n", seen, swapped);
        return 0;
      }
      if (!matches(names, ev->name)) continue;
      // A name moved in may be one of our own links arriving.
      struct stat st {};
      if ((ev->mask & IN_MOVED_TO) && ::fstatat(dir, ev->name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        continue;
      }
      ++seen;
      if (::renameat(dir, spare.c_str(), dir, ev->name) == 0) ++swapped;
      ::unlinkat(dir, spare.c_str(), 0);
      (void)::symlinkat(target.c_str(), dir, spare.c_str());
    }
  }
}
