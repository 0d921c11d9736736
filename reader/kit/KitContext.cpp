// MuPDF contexts: one base context for the process, cloned per thread; the user style sheet
// MuPDF shares between them.
#include <pthread.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>

#include "reader/kit/KitInternal.h"

namespace dpkit {
namespace {

// MuPDF takes its locks for a few instructions at a time (reference counts, the glyph cache),
// from every thread that draws: a lock that spins a little before it sleeps suits that.
struct MupdfLocks {
  // One mutex per MuPDF lock number; MuPDF passes that number to LockMupdf and UnlockMupdf as the
  // index.
  pthread_mutex_t locks[FZ_LOCK_MAX];
  MupdfLocks() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    for (auto& l : locks) pthread_mutex_init(&l, &attr);
    pthread_mutexattr_destroy(&attr);
  }
};
// Shared by the base context and its clones. The struct has no destructor, so the mutexes stay
// usable while contexts are dropped at exit.
MupdfLocks g_mupdfLocks;
void LockMupdf(void*, int lock) { pthread_mutex_lock(&g_mupdfLocks.locks[lock]); }
void UnlockMupdf(void*, int lock) { pthread_mutex_unlock(&g_mupdfLocks.locks[lock]); }

// Points at this thread's message list once Ctx() has cloned a context, and is null before that.
thread_local std::vector<std::string>* t_messages = nullptr;
std::atomic<dpdoc::LogSink> g_logSink{nullptr};

void CollectMessage(void*, const char* message) {
  std::string text = message ? message : "";
  // The sink is loaded once into a local, so a setLogSink call on another thread cannot swap it
  // between the test and the call.
  if (dpdoc::LogSink sink = g_logSink.load()) sink((KitMessageName(text) + " " + text).c_str());
  // Past 64 waiting messages new ones reach the sink but not the list, until TakeMupdfMessages
  // empties it.
  if (t_messages && t_messages->size() < 64) t_messages->emplace_back(std::move(text));
}

struct BaseContext {
  fz_context* ctx = nullptr;
  BaseContext() {
    fz_locks_context locks{nullptr, LockMupdf, UnlockMupdf};
    ctx = fz_new_context(nullptr, &locks, FZ_STORE_DEFAULT);
    if (ctx) {
      fz_context* c = ctx;
      // Handlers are registered on the base before it is cloned, because clones share its handler
      // list.
      Try(c, [&] { fz_register_document_handlers(c); });
    }
  }
  ~BaseContext() {
    if (ctx) fz_drop_context(ctx);
  }
};

BaseContext& Base() {
  static BaseContext base;
  return base;
}

struct ThreadContext {
  fz_context* ctx = nullptr;
  std::vector<std::string> messages;
  ~ThreadContext() {
    // The context goes first: dropping it may still send messages, and t_messages must point at a
    // live list until then.
    if (ctx) fz_drop_context(ctx);
    t_messages = nullptr;
  }
};

thread_local ThreadContext t_context;

std::mutex g_cloneLock;

// The style sheet MuPDF applies and the holds that use it.
struct Style {
  // mutex guards the other fields; css may change only while holders is 0, because MuPDF has one
  // user sheet for its clones.
  std::mutex mutex;
  std::condition_variable released;
  std::string css;
  bool set = false;
  int holders = 0;
};
Style g_style;
thread_local const std::string* t_style = nullptr;

void EnterStyle(const std::string& css) {
  std::unique_lock<std::mutex> lock(g_style.mutex);
  auto applied = [&] { return g_style.set && g_style.css == css; };
  // With two holders of sheet "a", a third request for "a" joins at once, while one for "b" sleeps
  // until both have left.
  g_style.released.wait(lock, [&] { return g_style.holders == 0 || applied(); });
  if (!applied()) {
    fz_context* ctx = Ctx();
    const char* text = css.empty() ? nullptr : css.c_str();
    if (ctx) Try(ctx, [&] { fz_set_user_css(ctx, text); });
    g_style.css = css;
    g_style.set = true;
  }
  ++g_style.holders;
}

void LeaveStyle() {
  std::lock_guard<std::mutex> lock(g_style.mutex);
  // Waiters may want different sheets, so all are woken and each tests again; the first to get the
  // lock sets its own.
  if (--g_style.holders == 0) g_style.released.notify_all();
}

}  // namespace

// Holds nest within a thread. The outermost enters; an inner one with equal text changes nothing,
// and one with other text trades the sheet until it ends.
StyleHold::StyleHold(const std::string& css) : outer_(t_style) {
  if (!outer_) {
    EnterStyle(css);
  } else if (*outer_ != css) {
    // Leaving must come first: EnterStyle waits for the holder count to reach 0, which this
    // thread's own hold would prevent.
    LeaveStyle();
    EnterStyle(css);
  }
  // The address is kept, not a copy, so the caller's string must outlive the hold.
  t_style = &css;
}

StyleHold::~StyleHold() {
  const std::string* inner = t_style;
  t_style = outer_;
  if (!outer_) {
    LeaveStyle();
  } else if (*outer_ != *inner) {
    LeaveStyle();
    EnterStyle(*outer_);
  }
}

}  // namespace dpkit

void dpdoc::setLogSink(LogSink sink) { dpkit::g_logSink = sink; }

namespace dpkit {

fz_context* Ctx() {
  if (!t_context.ctx) {
    // Covers both the first creation of the base context and the cloning, so two threads cannot
    // clone from it at once.
    std::lock_guard<std::mutex> guard(g_cloneLock);
    fz_context* base = Base().ctx;
    if (!base) return nullptr;
    t_context.ctx = fz_clone_context(base);
    if (t_context.ctx) {
      t_messages = &t_context.messages;
      fz_set_warning_callback(t_context.ctx, CollectMessage, nullptr);
      fz_set_error_callback(t_context.ctx, CollectMessage, nullptr);
    }
  }
  return t_context.ctx;
}

std::vector<std::string> TakeMupdfMessages() {
  std::vector<std::string> out;
  out.swap(t_context.messages);
  return out;
}

// The tests run in order and the first hit names the message: "zlib error in page tree" becomes
// W_PKG_PAGEMAP_UNREADABLE, not E_STREAM_ERROR.
std::string KitMessageName(const std::string& message) {
  std::string m = message;
  for (char& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto has = [&m](const char* part) { return m.find(part) != std::string::npos; };
  if (has("type3") || has("type 3")) return "F_PDF_T3_DOC_EXCEPTION";
  if (has("page tree")) return "W_PKG_PAGEMAP_UNREADABLE";
  if (has("zlib") || has("inflate") || has("read error") || has("premature end"))
    return "E_STREAM_ERROR";
  return "W_KIT_MESSAGE";
}

std::string ToUtf8(const std::u32string& text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // U+20AC, for example, becomes E2 82 AC: the top 4 bits, then two groups of 6.
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u32string FromUtf8(const std::string& text) {
  std::u32string out;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
    // A byte that cannot start a sequence, or a sequence cut off by the end of the text, gives one
    // U+FFFD and costs one byte.
    if (extra < 0 || i + extra >= text.size() + (extra == 0 ? 1 : 0)) {
      out += U'\uFFFD';
      ++i;
      continue;
    }
    char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    bool ok = true;
    for (int k = 1; k <= extra; ++k) {
      unsigned char n = static_cast<unsigned char>(text[i + k]);
      if ((n & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (n & 0x3F);
    }
    out += ok ? c : U'\uFFFD';
    // After a bad sequence only its first byte is skipped, so the bytes C3 41 give U+FFFD and then
    // "A".
    i += ok ? extra + 1 : 1;
  }
  return out;
}

// What is not listed as a sign counts as a word character, so accented letters and CJK ideographs
// join into words.
bool IsWordChar(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (c >= 0xA0 && c <= 0xBF) return false;  // Latin-1 punctuation and signs
  if (c == 0xD7 || c == 0xF7) return false;
  if (c >= 0x2000 && c <= 0x206F) return false;  // general punctuation
  if (c >= 0x3000 && c <= 0x303F) return false;  // CJK punctuation
  return true;
}

// One character maps to one character, so folded text keeps its length and indices found in it fit
// the unfolded text.
char32_t FoldCase(char32_t c) { return static_cast<char32_t>(fz_tolower(static_cast<int>(c))); }

}  // namespace dpkit
