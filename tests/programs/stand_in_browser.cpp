// Stands in for a browser in tests: a process whose executable name is a browser's (the tests copy
// it as "firefox") decides the user that programs are started as. It waits until it is ended, at
// most a minute.
#include <unistd.h>

int main() {
  ::sleep(60);
  return 0;
}
