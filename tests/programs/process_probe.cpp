// Started by the process tests: writes what it was started with (ids, session, argv, environment,
// open descriptors, signal state) to "<its own path>.out", then exits 0. Texts are hex-encoded so
// that any byte survives.
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

// Gathers the whole report in memory, reading the process's own state before it opens any file for
// output, and then writes the text under a temporary name and renames it. A test that waits for
// the ".out" file therefore finds either no file or a full report. Each line of the report is a
// keyword and its values. The exit status is 1 when the program's own path cannot be read or the
// report cannot be put in place.
extern char** environ;

namespace {

std::string Hex(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : text) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  // A lone "-" cannot be mistaken for data, since a real "-" is written as "2d".
  return out.empty() ? "-" : out;
}

std::string StatusLine(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The value keeps the tab that follows the colon in /proc.
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
  }
  return {};
}

void ListFds(std::ostream& out) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (const dirent* e = ::readdir(dir)) {
    // The dot test comes first because stoi throws on "." and "..". The descriptor that opendir
    // itself holds is left out, as the process was not started with it.
    if (e->d_name[0] == '.' || std::stoi(e->d_name) == ::dirfd(dir)) continue;
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    out << "fd " << e->d_name << " " << Hex(n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "") << "\n";
  }
  ::closedir(dir);
}

}  // namespace

int main(int argc, char** argv) {
  char self[4096];
  // The starter is free to choose argv[0], so the path comes from /proc.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  const std::string path(self, static_cast<std::size_t>(n));

  std::ostringstream out;
  out << "uid " << ::getuid() << " " << ::geteuid() << "\n";
  out << "gid " << ::getgid() << " " << ::getegid() << "\n";
  std::vector<gid_t> groups(256);
  // On failure count is -1 and the line lists no groups.
  const int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
  out << "groups";
  for (int i = 0; i < count; ++i) out << " " << groups[static_cast<std::size_t>(i)];
  out << "\n";
  out << "session " << ::getsid(0) << " " << ::getpid() << "\n";
  out << "sigblk " << StatusLine("SigBlk") << "\n";
  out << "sigign " << StatusLine("SigIgn") << "\n";
  for (int i = 0; i < argc; ++i) out << "arg " << Hex(argv[i]) << "\n";
  for (char** e = environ; *e != nullptr; ++e) out << "env " << Hex(*e) << "\n";
  ListFds(out);

  const std::string temp = path + ".tmp";
  {
    std::ofstream file(temp, std::ios::binary);
    file << out.str();
    if (!file) return 1;
  }
  return ::rename(temp.c_str(), (path + ".out").c_str()) == 0 ? 0 : 1;
}
