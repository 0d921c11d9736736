// Writes the generated book of the cloud service's demo catalogue: cloudsim-demo-book <path.epub>
#include <cstdio>
#include <string>

#include "testsupport/BookFixtures.h"

// Builds a five-chapter book in memory and writes it to the given path; it exits with 2 on a wrong
// argument count and with 1 when WriteEpub reports failure.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <path.epub>\n", argv[0]);
    return 2;
  }
  lumo::test::EpubSpec spec;
  spec.title = "A LumoStudy Sampler";
  spec.author = "LumoStudy Authors";
  const char* topics[] = {"Reading", "Highlighting", "Notes", "Bookmarks", "Lists"};
  // Runs on across chapters, so the 30 paragraphs get seeds 1 to 30.
  int seed = 0;
  for (const char* topic : topics) {
    std::string body = "<h1>" + std::string(topic) + "</h1>";
    for (int p = 0; p < 6; ++p) body += "<p>" + lumo::test::Words(80, ++seed) + "</p>";
    spec.chapters.push_back({topic, body, ""});
  }
  return lumo::test::WriteEpub(argv[1], spec) ? 0 : 1;
}
