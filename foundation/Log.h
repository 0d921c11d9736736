// The one logging entry point of all code.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <functional>
#include <string>

namespace TMUtil {

enum LogLevel : int {
  kLogSucc = 1,
  kLogError = 2,
  kLogWarn = 3,
  kLogInfo = 4,
  kLogDebug = 5,
  kLogTrace = 6,
  kLogHex = 7,
};

// Formats the message and queues it for the process-wide logger; returns 0 and does nothing
// while no logger exists.
int Log(const char* category, int level, const char* file, int line, const char* function,
        const char* format, ...) __attribute__((format(printf, 6, 7)));
void LogV(const char* category, int level, const char* file, int line, const char* function,
          const char* format, va_list args);

// Detail that costs more to format than to keep (a whole message's text form): the maker runs
// only when the line is written, or shown from the ring before an error, so a line nobody reads
// costs no formatting. It runs later on the writer thread: it must own what it reads.
using LogMessageMaker = std::function<std::string()>;
void LogLater(const char* category, int level, const char* file, int line, const char* function,
              LogMessageMaker make);

// A text from outside that may be long (a link of up to 1 MiB) as a log line holds it: whole up
// to limit bytes, else its first limit bytes (never cut inside a character) and its length.
inline constexpr size_t kLogExcerptBytes = 2000;
std::string LogExcerpt(const std::string& text, size_t limit = kLogExcerptBytes);

namespace log_detail {

// The qualified name inside a compiler's pretty function name: namespaces and classes kept, the
// return type, the parameters and what follows them cut, anonymous namespaces left out (the
// compilers spell them differently). A lambda gives the function around it.
template <size_t N>
struct FunctionName {
  char text[N]{};
  size_t length = 0;
};

// Whether word stands in s at position at (indexes only: the compilers refuse pointer tests on
// template argument objects in constant evaluation).
template <size_t N, size_t M>
constexpr bool WordAt(const char (&s)[N], size_t at, const char (&word)[M]) {
  if (at + (M - 1) > N - 1) return false;
  for (size_t i = 0; i + 1 < M; ++i)
    if (s[at + i] != word[i]) return false;
  return true;
}

template <size_t N, size_t M>
constexpr bool WordBefore(const char (&s)[N], size_t end, const char (&word)[M]) {
  return end >= M - 1 && WordAt(s, end - (M - 1), word);
}

template <size_t N>
constexpr size_t SkipGroup(const char (&s)[N], size_t open) {
  int depth = 0;
  for (size_t i = open; i + 1 < N; ++i) {
    if (s[i] == '(') ++depth;
    if (s[i] == ')' && --depth == 0) return i;
  }
  return N - 1;
}

template <size_t N>
constexpr FunctionName<N> QualifiedName(const char (&s)[N]) {
  size_t start = 0;
  size_t end = N - 1;
  int angle = 0;
  for (size_t i = 0; i + 1 < N && s[i] != '\0'; ++i) {
    const char c = s[i];
    if (c == '(') {
      if (angle > 0 || WordBefore(s, i, "::") || WordAt(s, i, "(anonymous")) {
        i = SkipGroup(s, i);
        continue;
      }
      if (WordBefore(s, i, "operator") && WordAt(s, i, "()")) {
        ++i;
        continue;
      }
      end = i;
      break;
    }
    if (c == '<') ++angle;
    if (c == '>' && angle > 0) --angle;
    if (c == ' ' && angle == 0) start = i + 1;
  }
  FunctionName<N> out;
  for (size_t i = start; i < end && s[i] != '\0';) {
    if (WordAt(s, i, "(anonymous namespace)::")) {
      i += sizeof("(anonymous namespace)::") - 1;
    } else if (WordAt(s, i, "{anonymous}::")) {
      i += sizeof("{anonymous}::") - 1;
    } else {
      out.text[out.length++] = s[i++];
    }
  }
  return out;
}

template <size_t N>
struct PrettyText {
  char text[N]{};
  constexpr PrettyText(const char (&s)[N]) {
    for (size_t i = 0; i < N; ++i) text[i] = s[i];
  }
};

template <PrettyText P>
struct QualifiedNameOf {
  static constexpr FunctionName<sizeof(P.text)> value = QualifiedName(P.text);
};

}  // namespace log_detail

}  // namespace TMUtil

// The qualified name of the enclosing function ("TMInternal::SQLiteDatabase::openDatabaseFile"),
// made at compile time.
#define TM_FUNCTION_NAME                                                   \
  (::TMUtil::log_detail::QualifiedNameOf<::TMUtil::log_detail::PrettyText{ \
       __PRETTY_FUNCTION__}>::value.text)

#define TM_LOG(category, level, ...) \
  ::TMUtil::Log((category), (level), __FILE__, __LINE__, TM_FUNCTION_NAME, __VA_ARGS__)
#define TM_LOG_LATER(category, level, make) \
  ::TMUtil::LogLater((category), (level), __FILE__, __LINE__, TM_FUNCTION_NAME, (make))
