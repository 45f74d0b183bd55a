// Stands in for the maker's updater in tests. Beside itself it writes "updater.args" (each
// argument on its own line, as "<length>:<bytes>"), "updater.uid" and "updater.pid", then exits
// with the status written in "updater.exit" (0 when there is none); "sleep" there makes it wait
// 20 seconds first.
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  std::string self = argv[0];
  const std::string dir = self.substr(0, self.rfind('/') + 1);
  {
    std::ofstream args(dir + "updater.args", std::ios::binary | std::ios::trunc);
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      args << arg.size() << ':' << arg << '\n';
    }
    std::ofstream(dir + "updater.uid") << ::getuid();
    std::ofstream(dir + "updater.pid") << ::getpid();
  }
  std::ifstream control(dir + "updater.exit");
  std::string word;
  control >> word;
  if (word == "sleep") {
    ::sleep(20);
    return 0;
  }
  return word.empty() ? 0 : std::stoi(word);
}
