// Which printed sheets of a PDF show text of a colour: the sheets are pictures, so the tests
// mark words by colour and rasterise the file with pdftoppm.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace lumo::shell::test {

struct SheetColours {
  bool red = false, blue = false;
};

inline std::vector<SheetColours> PdfSheetColours(const std::string& pdf, const std::string& folder) {
  std::filesystem::create_directories(folder);
  const std::string root = folder + "/sheet";
  pid_t child = fork();
  if (child == 0) {
    execlp("pdftoppm", "pdftoppm", "-r", "72", pdf.c_str(), root.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (child > 0) waitpid(child, nullptr, 0);
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().extension() == ".ppm") files.push_back(entry.path().string());
  // sheet-1.ppm … or sheet-01.ppm …: one width of numbers per run, so names sort in page order.
  std::sort(files.begin(), files.end());
  std::vector<SheetColours> sheets;
  for (const std::string& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::string magic;
    int width = 0, height = 0, maxValue = 0;
    in >> magic >> width >> height >> maxValue;
    in.get();
    SheetColours colours;
    std::vector<unsigned char> rgb(static_cast<size_t>(width) * 3);
    for (int y = 0; magic == "P6" && maxValue == 255 && y < height; ++y) {
      if (!in.read(reinterpret_cast<char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()))) break;
      for (int x = 0; x < width; ++x) {
        int r = rgb[x * 3], g = rgb[x * 3 + 1], b = rgb[x * 3 + 2];
        colours.red |= r - g > 80 && r - b > 80;
        colours.blue |= b - r > 80 && b - g > 80;
      }
    }
    sheets.push_back(colours);
  }
  return sheets;
}

}  // namespace lumo::shell::test
