// A stand-in for the game's launcher, installed by a release and restarted by
// the handoff worker. It records where and how it was started in
// `.launcher/launcher-ran.txt` under its working directory: that directory,
// each command-line element, and each open descriptor with what it refers to.
// The record is written to a temporary and renamed, so a reader sees all of it
// or nothing.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  std::string text;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return 1;
  text += std::string("cwd=") + cwd + "\n";
  for (int i = 0; i < argc; ++i) text += std::string("arg=") + argv[i] + "\n";
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return 1;
  const int own = ::dirfd(fds);
  while (const dirent* entry = ::readdir(fds)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || std::atoi(name.c_str()) == own) continue;
    char target[4096];
    const ssize_t n = ::readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1);
    text += "fd=" + name + " " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0) + "\n";
  }
  ::closedir(fds);
  const std::string record = std::string(cwd) + "/.launcher/launcher-ran.txt";
  std::FILE* out = std::fopen((record + ".tmp").c_str(), "w");
  if (out == nullptr) return 1;
  std::fputs(text.c_str(), out);
  if (std::fclose(out) != 0) return 1;
  return std::rename((record + ".tmp").c_str(), record.c_str()) == 0 ? 0 : 1;
}
