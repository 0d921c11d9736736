// The user messages between the UI process and the web-process extension, and the extension's
// initialization data. Each message is a type: its name on the wire, its GVariant type and its
// fields, in that order. Encode and Decode are the only readers and writers of the GVariants, so
// the two processes cannot disagree on a message's form; a Table takes the place of a chain of
// name comparisons on the receiving side.
#pragma once

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

// The fields of a message, in the order of its GVariant type.
#define LUMO_MESSAGE_FIELDS(...)                  \
  auto Fields() { return std::tie(__VA_ARGS__); } \
  auto Fields() const { return std::tie(__VA_ARGS__); }

namespace lumo::shell::msg {

// Extension -> UI (to the web context).

struct CoreStarted {
  static constexpr const char* kName = "core-started";
  static constexpr const char* kType = "(ib)";
  int32_t code = 0;
  bool accepted = false;  // the licence agreement
  LUMO_MESSAGE_FIELDS(code, accepted)
};

struct Close {
  static constexpr const char* kName = "close";
  static constexpr const char* kType = "(i)";
  int32_t exitCode = 0;
  LUMO_MESSAGE_FIELDS(exitCode)
};

struct Restart {
  static constexpr const char* kName = "restart";
  static constexpr const char* kType = "()";
  LUMO_MESSAGE_FIELDS()
};

struct SetFullScreen {
  static constexpr const char* kName = "set-fullscreen";
  static constexpr const char* kType = "(b)";
  bool on = false;
  LUMO_MESSAGE_FIELDS(on)
};

struct SetColors {
  static constexpr const char* kName = "set-colors";
  static constexpr const char* kType = "(au)";
  std::vector<uint32_t> colours;  // the 14 frame colours; a shorter list sets the first ones
  LUMO_MESSAGE_FIELDS(colours)
};

struct NotificationCount {
  static constexpr const char* kName = "notification-count";
  static constexpr const char* kType = "(i)";
  int32_t count = 0;
  LUMO_MESSAGE_FIELDS(count)
};

struct CheckForUpdates {
  static constexpr const char* kName = "check-updates";
  static constexpr const char* kType = "()";
  LUMO_MESSAGE_FIELDS()
};

struct GenerationStarted {
  static constexpr const char* kName = "generation";
  static constexpr const char* kType = "(s)";
  std::string uri;  // of the trusted page
  LUMO_MESSAGE_FIELDS(uri)
};

struct EditCaret {
  static constexpr const char* kName = "edit-caret";
  static constexpr const char* kType = "(iib)";
  int32_t x = 0;
  int32_t y = 0;
  bool shown = false;
  LUMO_MESSAGE_FIELDS(x, y, shown)
};

struct StartNotice {
  static constexpr const char* kName = "start-notice";
  static constexpr const char* kType = "(i)";
  int32_t code = 0;  // the code the start went on past
  LUMO_MESSAGE_FIELDS(code)
};

struct StartFailure {
  static constexpr const char* kName = "start-failure";
  static constexpr const char* kType = "(s)";
  std::string why;  // why the core did not start, in words
  LUMO_MESSAGE_FIELDS(why)
};

struct PictureWanted {
  static constexpr const char* kName = "picture-wanted";
  static constexpr const char* kType = "(s)";
  std::string url;  // whose bytes the cache wants
  LUMO_MESSAGE_FIELDS(url)
};

struct RunningThreads {
  static constexpr const char* kName = "running-threads";
  static constexpr const char* kType = "(u)";
  uint32_t count = 0;  // worker threads now running
  LUMO_MESSAGE_FIELDS(count)
};

// UI -> extension (to the page). A message that is answered names its Reply; the reply goes
// under the message's own name.

struct AppCloseReply {
  static constexpr const char* kName = "app-close";
  static constexpr const char* kType = "(b)";
  bool allowed = true;  // the window may close
  LUMO_MESSAGE_FIELDS(allowed)
};

struct AppClose {
  static constexpr const char* kName = "app-close";
  static constexpr const char* kType = "(b)";
  using Reply = AppCloseReply;
  bool askPage = true;  // the user's close asks the page once; the program's own do not
  LUMO_MESSAGE_FIELDS(askPage)
};

struct ShutdownReply {
  static constexpr const char* kName = "shutdown";
  static constexpr const char* kType = "(b)";
  bool done = true;
  LUMO_MESSAGE_FIELDS(done)
};

struct Shutdown {
  static constexpr const char* kName = "shutdown";
  static constexpr const char* kType = "()";
  using Reply = ShutdownReply;
  LUMO_MESSAGE_FIELDS()
};

struct Protocol {
  static constexpr const char* kName = "protocol";
  static constexpr const char* kType = "(s)";
  std::string text;  // the tmbook: link
  LUMO_MESSAGE_FIELDS(text)
};

struct IndexerStatus {
  static constexpr const char* kName = "indexer-status";
  static constexpr const char* kType = "(uss)";
  uint32_t code = 0;
  std::string ean;
  std::string words;  // of a book that could not be written
  LUMO_MESSAGE_FIELDS(code, ean, words)
};

struct Orientation {
  static constexpr const char* kName = "orientation";
  static constexpr const char* kType = "(i)";
  int32_t landscape = 1;
  LUMO_MESSAGE_FIELDS(landscape)
};

struct FullScreenState {
  static constexpr const char* kName = "fullscreen-state";
  static constexpr const char* kType = "(b)";
  bool on = false;
  LUMO_MESSAGE_FIELDS(on)
};

struct AgreementAccepted {
  static constexpr const char* kName = "eula-accepted";
  static constexpr const char* kType = "()";
  LUMO_MESSAGE_FIELDS()
};

struct DragFiles {
  static constexpr const char* kName = "drag-files";
  static constexpr const char* kType = "(as)";
  std::vector<std::string> paths;
  LUMO_MESSAGE_FIELDS(paths)
};

struct Zoom {
  static constexpr const char* kName = "zoom";
  static constexpr const char* kType = "(iii)";
  int32_t delta = 0;
  int32_t x = 0;
  int32_t y = 0;
  LUMO_MESSAGE_FIELDS(delta, x, y)
};

struct PictureData {
  static constexpr const char* kName = "picture-data";
  static constexpr const char* kType = "(say)";
  std::string url;
  std::vector<uint8_t> bytes;  // as loaded
  LUMO_MESSAGE_FIELDS(url, bytes)
};

struct AboutReply {
  static constexpr const char* kName = "about";
  static constexpr const char* kType = "(b)";
  bool shown = false;  // the page showed its own
  LUMO_MESSAGE_FIELDS(shown)
};

struct About {
  static constexpr const char* kName = "about";
  static constexpr const char* kType = "()";
  using Reply = AboutReply;
  LUMO_MESSAGE_FIELDS()
};

struct RefreshRemoteConfig {
  static constexpr const char* kName = "refresh-remote-config";
  static constexpr const char* kType = "()";
  LUMO_MESSAGE_FIELDS()
};

// The extension's initialization data (a{sv}); the desktop's look and feel as the UI process
// sees it, each only when the UI read it.
struct InitData {
  static constexpr const char* kProgramFolderKey = "program-folder";
  static constexpr const char* kHtmlFolderKey = "html-folder";
  static constexpr const char* kDialogTokenKey = "dialog-token";
  static constexpr const char* kHighlightColourKey = "highlight-colour";
  static constexpr const char* kDoubleClickTimeKey = "double-click-time";
  static constexpr const char* kTouchScreenKey = "touch-screen";
  std::string programFolder;
  std::string htmlFolder;
  std::string dialogToken;
  std::optional<uint32_t> highlightColour;  // 0x00BBGGRR
  std::optional<int32_t> doubleClickTime;   // milliseconds
  std::optional<bool> touchScreen;
};

namespace wire {

// One field's GVariant type and its conversions. Read is given a child already of that type.
template <typename T>
struct Field;

template <>
struct Field<bool> {
  static constexpr const char* kType = "b";
  static GVariant* Write(bool value);
  static void Read(GVariant* child, bool& out);
};

template <>
struct Field<int32_t> {
  static constexpr const char* kType = "i";
  static GVariant* Write(int32_t value);
  static void Read(GVariant* child, int32_t& out);
};

template <>
struct Field<uint32_t> {
  static constexpr const char* kType = "u";
  static GVariant* Write(uint32_t value);
  static void Read(GVariant* child, uint32_t& out);
};

template <>
struct Field<std::string> {
  static constexpr const char* kType = "s";
  static GVariant* Write(const std::string& value);
  static void Read(GVariant* child, std::string& out);
};

template <>
struct Field<std::vector<std::string>> {
  static constexpr const char* kType = "as";
  static GVariant* Write(const std::vector<std::string>& value);
  static void Read(GVariant* child, std::vector<std::string>& out);
};

template <>
struct Field<std::vector<uint32_t>> {
  static constexpr const char* kType = "au";
  static GVariant* Write(const std::vector<uint32_t>& value);
  static void Read(GVariant* child, std::vector<uint32_t>& out);
};

template <>
struct Field<std::vector<uint8_t>> {
  static constexpr const char* kType = "ay";
  static GVariant* Write(const std::vector<uint8_t>& value);
  static void Read(GVariant* child, std::vector<uint8_t>& out);
};

// Whether a message's kType is the tuple of its fields' types, checked when it is compiled.
template <typename... T>
constexpr bool IsTupleOf(const char* type, std::tuple<T&...>*) {
  size_t at = 0;
  bool same = type[at++] == '(';
  auto take = [&](const char* part) {
    for (size_t i = 0; same && part[i]; ++i) same = type[at++] == part[i];
  };
  (take(Field<std::remove_const_t<T>>::kType), ...);
  (void)take;  // a message without fields takes nothing
  return same && type[at] == ')' && type[at + 1] == '\0';
}

template <typename M>
constexpr bool TypeMatchesFields() {
  using Tuple = decltype(std::declval<M&>().Fields());
  return IsTupleOf(M::kType, static_cast<Tuple*>(nullptr));
}

constexpr bool SameText(const char* a, const char* b) {
  for (; *a && *a == *b; ++a, ++b) {
  }
  return *a == *b;
}

template <typename M>
constexpr size_t FieldCount() {
  return std::tuple_size_v<decltype(std::declval<M&>().Fields())>;
}

}  // namespace wire

// The message's parameters, floating as g_variant_new's are; a message without fields goes
// without parameters (null), as it always has.
template <typename M>
GVariant* Encode(const M& message) {
  static_assert(wire::TypeMatchesFields<M>(), "a message's kType is the tuple of its fields");
  return std::apply(
      [](const auto&... field) -> GVariant* {
        if constexpr (sizeof...(field) == 0) {
          return nullptr;
        } else {
          GVariant* children[] = {wire::Field<std::decay_t<decltype(field)>>::Write(field)...};
          return g_variant_new_tuple(children, sizeof...(field));
        }
      },
      message.Fields());
}

// The message from its parameters; nothing when they are not of the message's type. A message
// without fields takes null or "()".
template <typename M>
std::optional<M> Decode(GVariant* parameters) {
  static_assert(wire::TypeMatchesFields<M>(), "a message's kType is the tuple of its fields");
  M message;
  if constexpr (wire::FieldCount<M>() == 0) {
    if (parameters && !g_variant_is_of_type(parameters, G_VARIANT_TYPE_UNIT)) return std::nullopt;
  } else {
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(M::kType)))
      return std::nullopt;
    size_t index = 0;
    std::apply(
        [&](auto&... field) {
          auto read = [&](auto& out) {
            GVariant* child = g_variant_get_child_value(parameters, index++);
            wire::Field<std::decay_t<decltype(out)>>::Read(child, out);
            g_variant_unref(child);
          };
          (read(field), ...);
        },
        message.Fields());
  }
  return message;
}

// The initialization data: the folders and the dialog token always, the look's values that are
// known. Decoding takes each key only with its own type; a missing or other-typed key is absent.
GVariant* Encode(const InitData& data);
template <>
std::optional<InitData> Decode<InitData>(GVariant* data);

// What became of a message handed to a Table.
enum class Outcome {
  kHandled,
  kRefused,  // a known name whose parameters are not of its type: no handler ran
  kUnknown,  // no entry has the name
};

// The receiving side's messages by name. A handler takes the decoded message; one for a message
// with a Reply returns it, and the table encodes it for the reply sink.
class Table {
 public:
  // Takes the encoded reply (floating); without a sink the reply is dropped.
  using ReplySink = std::function<void(GVariant* reply)>;

  template <typename M, typename F>
  void On(F handler) {
    Add<M>(std::move(handler), false);
  }

  // For a message that must be answered whatever came: wrong or missing parameters read as M{}.
  template <typename M, typename F>
  void OnWithDefaults(F handler) {
    Add<M>(std::move(handler), true);
  }

  Outcome Dispatch(const char* name, GVariant* parameters, const ReplySink& reply = {}) const;

 private:
  using Run = std::function<bool(GVariant* parameters, const ReplySink& reply)>;
  struct Entry {
    std::string name;
    Run run;
  };

  template <typename M, typename F>
  void Add(F handler, bool defaults) {
    Put(M::kName,
        [handler = std::move(handler), defaults](GVariant* parameters, const ReplySink& reply) {
          std::optional<M> message = Decode<M>(parameters);
          if (!message) {
            if (!defaults) return false;
            message.emplace();
          }
          if constexpr (requires { typename M::Reply; }) {
            static_assert(wire::SameText(M::Reply::kName, M::kName),
                          "a reply goes under its message's name");
            typename M::Reply answer = handler(*message);
            GVariant* encoded = Encode(answer);
            if (reply) {
              reply(encoded);
            } else if (encoded) {
              g_variant_unref(g_variant_ref_sink(encoded));
            }
          } else {
            handler(*message);
          }
          return true;
        });
  }

  void Put(const char* name, Run run);

  std::vector<Entry> entries_;
};

}  // namespace lumo::shell::msg
