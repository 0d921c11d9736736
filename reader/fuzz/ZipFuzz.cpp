// Feeds arbitrary bytes as an archive to the unpacker: it must unpack inside its folder or refuse
// and leave nothing behind, never write elsewhere. ZIP_FUZZ_SEEDS=<folder> writes seeds there.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/AppDataLayout.h"
#include "reader/ZipArchive.h"
#include "testsupport/HostileFiles.h"
#include "testsupport/PrivateHome.h"
#include "testsupport/TempDir.h"

namespace {

std::string g_root;

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Under TMPDIR (the test script gives one and removes it), in a home of its own whose data,
  // settings and cache folders exist, as a user's do; removed at exit.
  static lumo::test::TempDir root;
  static lumo::test::PrivateHome home(root);
  for (const char* folder : {"home/.local/share", "home/.config", "home/.cache"})
    std::filesystem::create_directories(root.File(folder));
  g_root = root.path();
  TMRVU_SetUnzipLimits({64, 1 << 20});
  if (const char* seeds = std::getenv("ZIP_FUZZ_SEEDS")) {
    std::filesystem::create_directories(seeds);
    std::string s = seeds;
    WriteFile(s + "/plain.zip",
              lumo::test::MakeRawZip({{"a/b.txt", "bee"}, {"c.txt", "see", false}}));
    WriteFile(s + "/names.zip",
              lumo::test::MakeRawZip({{"../x", "x"}, {"/abs", "a"}, {"a\\b", "b"}}));
    WriteFile(s + "/lying.zip", lumo::test::MakeRawZip({{"z", "", true, 10, 4096, 'z'}}));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = g_root + "input.zip";
  WriteFile(path, std::string(reinterpret_cast<const char*>(data), size));
  std::vector<std::string> files;
  ReturnCode result;
  TMRVU_UnZipFile(path, files, nullptr, result);
  std::string temp = TMRVU_GetSessionTempFolder();
  for (const std::string& file : files)
    if (file.compare(0, temp.size(), temp) != 0) __builtin_trap();  // written outside its folder
  std::error_code ignored;
  // A refused archive leaves nothing behind.
  if (!result.IsCode(kReturnCode_OK) &&
      (!files.empty() || (!temp.empty() && !std::filesystem::is_empty(temp, ignored))))
    __builtin_trap();
  if (!temp.empty())
    for (const auto& entry : std::filesystem::directory_iterator(temp, ignored))
      std::filesystem::remove_all(entry.path(), ignored);
  std::remove(path.c_str());
  return 0;
}
