// The text of a printed PDF file, read back with pdftotext, for the printing tests.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace lumo::shell::test {

// The file's text, pages separated by form feeds; layout keeps the lines' columns.
inline std::string PdfText(const std::string& pdf, bool layout = true) {
  int out[2];
  if (pipe(out) != 0) return {};
  pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    if (layout) {
      execlp("pdftotext", "pdftotext", "-layout", pdf.c_str(), "-", static_cast<char*>(nullptr));
    } else {
      execlp("pdftotext", "pdftotext", pdf.c_str(), "-", static_cast<char*>(nullptr));
    }
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  return text;
}

inline int CountPages(const std::string& text) {
  int n = 0;
  for (char c : text) n += c == '\f';
  return n;
}

}  // namespace lumo::shell::test
