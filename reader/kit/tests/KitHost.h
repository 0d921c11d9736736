// Host objects for kit tests: a recording document client, renderer client and a BGR surface.
#pragma once

#include <string>
#include <vector>

#include "reader/kit/KitLock.h"
#include "reader/kit/dpdoc.h"

namespace kittest {

// Gives the kit tests a host to talk to. Open creates a document for a Client, and the Client
// records the states, errors and filtered resources the kit reports while the book loads and is
// read. A View counts and records what a renderer asks of its window, and a Surface lends its own
// pixel memory to the renderer and then measures what was painted. Open stores the document in the
// Client before it sets the URL, because a password request is answered through that pointer,
// which does not own the document.
class Client : public dpdoc::DocumentClient {
 public:
  std::vector<int> states;
  std::vector<std::string> errors;
  std::vector<std::string> passwords;  // answered in turn to each request
  int passwordRequests = 0;
  int searchChecks = 0;
  int stopSearchAfter = -1;  // mayContinue(2) answers false from this check on
  std::string userCss;
  dpdoc::Document* doc = nullptr;

  dpio::Stream* openResourceStream(const dp::String&, unsigned) override { return nullptr; }
  std::string cssReferrer;
  dpio::Stream* openResourceStreamFor(const dp::String& url, const dp::String& referrer,
                                      unsigned) override {
    // Stored before the URL is checked, so a request that is then refused still leaves its
    // referrer here, and a later request replaces it.
    cssReferrer = referrer.str();
    if (userCss.empty() || url.str() != "res:///userStyle.css") return nullptr;
    return dpio::Stream::createDataStream("text/css", userCss, nullptr, 0);
  }
  std::vector<std::string> filtered;  // URL and text of every filtered resource
  std::string cssReplacement;         // answered for every style sheet when set
  dpio::Stream* filterResourceStream(const dp::String& url, dpio::Stream* s) override {
    dpio::CollectingClient c;
    // Reads the stream to its end for the record. Without a replacement the same stream is handed
    // back, so it has to be readable again from its start.
    c.readAll(s);
    filtered.push_back(url.str() + "\n" + c.bytes());
    if (cssReplacement.empty() || url.str().size() < 4 ||
        url.str().compare(url.str().size() - 4, 4, ".css") != 0)
      return s;
    // The replaced stream is released here because it is not handed back; the path above returns
    // it unreleased.
    s->release();
    return dpio::Stream::createDataStream("text/css", cssReplacement, nullptr, 0);
  }
  bool mayContinue(int kind) override {
    if (kind != dpdoc::kWorkSearch) return true;
    ++searchChecks;
    // With stopSearchAfter 2, checks 1 and 2 answer true and the third answers false; 0 stops at
    // the first check and a negative value lets the search run.
    return stopSearchAfter < 0 || searchChecks <= stopSearchAfter;
  }
  void onLoadingState(int state) override { states.push_back(state); }
  void onDocumentError(const dp::String& e) override { errors.push_back(e.str()); }
  void onErrorListChanged() override {}
  void onPasswordRequest() override {
    // A request past the end of passwords, or one that arrives while doc is null, is counted but
    // gets no answer.
    if (passwordRequests < static_cast<int>(passwords.size()) && doc)
      doc->setDocumentPassword(passwords[passwordRequests]);
    ++passwordRequests;
  }
  void onDocumentSerialized() override {}
  bool loaded() const { return !states.empty() && states.back() == dpdoc::kLoadingFinished; }
};

class View : public dpdoc::RendererClient {
 public:
  int repaints = 0, sizeChanges = 0;
  std::vector<std::string> opened, jumps;
  bool allowJumps = true;
  int cursor = -1;
  double screenDotsPerInch() override { return 96; }
  void repaintArea(int, int, int, int) override { ++repaints; }
  void openLink(const dp::String& url, const dp::String&) override { opened.push_back(url.str()); }
  bool confirmInternalJump(const dp::String& loc) override {
    jumps.push_back(loc.str());
    return allowJumps;
  }
  void showCursorInfo(const dpdoc::CursorInfo& info) override { cursor = info.kind; }
  void documentSizeChanged() override { ++sizeChanges; }
};

// 24-bit BGR rows, top-down.
class Surface : public dpdoc::Surface {
 public:
  // Pixels start at 0, which is black, so an area that was not painted counts as ink and makes
  // allWhite() false.
  Surface(int w, int h) : width(w), height(h), pixels(static_cast<size_t>(w) * h * 3, 0) {}
  int width, height;
  std::vector<uint8_t> pixels;
  int getSurfaceKind() override { return dpdoc::kSurfaceRaster; }
  int getPixelLayout() override { return dpdoc::kPixelBGR; }
  const uint8_t* getDitheringDepth(int) override { return nullptr; }
  const uint8_t* getDitheringClipMap(int) override { return nullptr; }
  const uint8_t* getTransferMap(int) override { return nullptr; }
  uint8_t* checkOut(int x, int y, int, int, size_t* stride) override {
    *stride = static_cast<size_t>(width) * 3;
    // In a surface 100 wide, the pixel (10, 2) starts at byte (2 * 100 + 10) * 3 = 630. The
    // renderer writes straight into pixels, which leaves checkIn nothing to copy.
    return pixels.data() + (static_cast<size_t>(y) * width + x) * 3;
  }
  void checkIn(uint8_t*) override {}
  // Share of pixels that are not white.
  double inkShare() const {
    size_t ink = 0;
    for (size_t i = 0; i < pixels.size(); i += 3)
      if (pixels[i] < 200 || pixels[i + 1] < 200 || pixels[i + 2] < 200) ++ink;
    return static_cast<double>(ink) / (pixels.size() / 3);
  }
  bool allWhite() const {
    for (uint8_t b : pixels)
      if (b != 255) return false;
    return true;
  }
};

struct Mouse : dpdoc::MouseEvent {
  Mouse(int t, int px, int py) : type(t), x(px), y(py) {}
  int type, x, y;
  bool handled = false;
  int getEventType() override { return type; }
  void setHandled() override { handled = true; }
  int getButton() override { return 0; }
  int getModifiers() override { return 0; }
  int getX() override { return x; }
  int getY() override { return y; }
};

// Opens a file; the client must outlive the document.
inline dp::ref<dpdoc::Document> Open(Client& client, const std::string& path, const char* mime) {
  auto doc = dpdoc::Document::createDocument(&client, mime);
  if (!doc) return doc;
  client.doc = doc.get();
  doc->setURL(dpio::pathToFileURL(path));
  return doc;
}

}  // namespace kittest
