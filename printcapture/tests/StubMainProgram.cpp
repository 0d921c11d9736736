// Stands in for the main program: records the user it runs as and its arguments, one per line,
// in the file named after its own path with ".args" appended.
#include <cstdio>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
  std::string path = std::string(argv[0]) + ".args";
  std::string tmp = path + ".part";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return 3;
  std::fprintf(f, "uid=%u\n", static_cast<unsigned>(getuid()));
  for (int i = 1; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
  std::fclose(f);
  return std::rename(tmp.c_str(), path.c_str()) == 0 ? 0 : 4;
}
