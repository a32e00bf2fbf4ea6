// Entry point of VeldroBot.
#include <cstdio>

int main() {
  std::fputs("VeldroBot: the application shell is not built yet.\n", stderr);
  return 0;
}
