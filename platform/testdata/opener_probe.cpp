// A stand-in for the opener program in tests: writes the arguments it got, one per line, then
// "fds:" and the descriptors it holds open, to the file named by VELDRO_PROBE_OUT.
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* out_path = std::getenv("VELDRO_PROBE_OUT");
  if (out_path == nullptr) return 2;
  std::string text;
  for (int i = 1; i < argc; ++i) text += std::string(argv[i]) + "\n";
  text += "fds:";
  if (DIR* dir = opendir("/proc/self/fd")) {
    const int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == ".." || name == std::to_string(own)) continue;
      text += " " + name;
    }
    closedir(dir);
  }
  text += "\n";
  // Written under a temporary name and renamed, so the test never reads half a file.
  const std::string temporary = std::string(out_path) + ".part";
  FILE* file = std::fopen(temporary.c_str(), "w");
  if (file == nullptr) return 3;
  std::fputs(text.c_str(), file);
  std::fclose(file);
  return std::rename(temporary.c_str(), out_path) == 0 ? 0 : 4;
}
