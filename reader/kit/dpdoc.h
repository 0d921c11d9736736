// Documents, renderers and locations of the rendering kit (EPUB and PDF).
//
// The program makes every call into the kit while TMRVU_ReaderKitLock is held; the kit runs the
// calls on one document one at a time and calls the host's clients synchronously, inside the kit
// call that caused them, on the same thread.
#pragma once

#include <cstdint>
#include <vector>

#include "reader/kit/dp.h"
#include "reader/kit/dpio.h"

namespace dpdoc {

struct Rectangle {
  double xMin = 0, yMin = 0, xMax = 0, yMax = 0;
};

// Affine transform (a, b, c, d, e, f): x' = a·x + c·y + e, y' = b·x + d·y + f.
struct Matrix {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
};

// Numeric form of a location: the page position and two sub-positions that order locations
// inside the same page position.
struct ExactPosition {
  double position = 0;
  int64_t sub1 = 0;
  int64_t sub2 = 0;
};

// Loading states reported to DocumentClient::onLoadingState.
enum LoadingState : int { kLoadingStarted = 1, kLoadingFinished = 2, kLoadingFailed = 3 };

// Work kinds passed to DocumentClient::mayContinue.
enum WorkKind : int { kWorkLayout = 1, kWorkSearch = 2 };

// Content iterator variety: characters of the text.
constexpr int kIteratorVarietyText = 1;

// Flags of ContentIterator::next and previous. 0 steps one character (white space comes as one
// " " between words).
enum IteratorFlags : int {
  kIterJoinAlphanumeric = 1,   // a run of letters and digits is one unit; other marks stand alone
  kIterTrailingSpace = 2,      // the white space after the unit belongs to it
  kIterBareUnit = 4,           // the unit without any white space (wins over kIterTrailingSpace)
  kIterSkipLeadingSpace = 16,  // white space before the unit is passed over
};

// Flags of Document::findText.
enum FindFlags : int {
  kFindMatchCase = 1,
  kFindBackward = 2,
  kFindWholeWord = 4,
  // An empty range (start equal to end) means the whole book from start in the search direction,
  // wrapping around at its edge.
  kFindWrap = 8,
};

// Flags of Renderer::hitTest.
enum HitFlags : int {
  kHitNearest = 2,    // the nearest character of the screen when the point is over none
  kHitCaretSide = 4,  // the place after the character when the point is in its right half
};

// Surface pixel layouts.
enum PixelLayout : int { kPixelBGR = 2, kPixelBGRA = 3 };
enum SurfaceKind : int { kSurfaceRaster = 0 };

// Cursor kinds the renderer shows through RendererClient::showCursorInfo.
enum CursorKind : int { kCursorArrow = 0, kCursorHand = 4, kCursorText = 20 };
struct CursorInfo {
  int kind = kCursorArrow;
};

class Location;
class Document;

// Where the kit writes what the PDF and EPUB engine reports (its warnings and errors, each
// named as in the document's error list); none by default. Called on the reporting thread.
using LogSink = void (*)(const char* line);
void setLogSink(LogSink sink);

// A place in the book between two characters; the locations of one document are totally
// ordered in reading order.
class Location : public dp::RefCounted {
 public:
  // < 0 when this lies before other, 0 at the same place, > 0 after; other of another book
  // compares after.
  virtual int compare(Location* other) = 0;
  // The persistent text form (see doc/kit-locations.md).
  virtual dp::String getBookmark() = 0;
  // 0-based page index plus the fraction inside the page.
  virtual double getPositionValue() = 0;
  virtual ExactPosition getExactPosition() = 0;
};

struct Range {
  dp::ref<Location> beginning;
  dp::ref<Location> end;
};

class ContentIterator : public dp::RefCounted {
 public:
  // The next unit after the position (null at the end); the position moves past it.
  virtual dp::String next(int flags) = 0;
  // The unit before the position (null at the beginning); the position moves before it.
  virtual dp::String previous(int flags) = 0;
  virtual dp::ref<Location> currentPosition() = 0;
};

// Boxes (one per line) that a range covers on the current screen.
class RangeInfo : public dp::RefCounted {
 public:
  virtual int getBoxCount() = 0;
  // The box in layout coordinates; flags are accepted and ignored.
  virtual bool getBox(int index, int flags, Rectangle* box) = 0;
  // The transform from layout coordinates to view pixels.
  virtual bool getBoxTransform(int index, Matrix* transform) = 0;
};

class TOCItem : public dp::RefCounted {
 public:
  virtual dp::String getTitle() = 0;
  virtual dp::ref<Location> getLocation() = 0;  // null for an entry without a target
  virtual int getChildCount() = 0;
  virtual dp::ref<TOCItem> getChild(int index) = 0;
};

// The drawing target of Renderer::paint, supplied by the host.
class Surface : public dp::Unknown {
 public:
  int queryInterfaceId() override { return dp::kSurfaceId; }
  virtual int getSurfaceKind() = 0;
  virtual int getPixelLayout() = 0;
  virtual const uint8_t* getDitheringDepth(int channel) = 0;
  virtual const uint8_t* getDitheringClipMap(int channel) = 0;
  virtual const uint8_t* getTransferMap(int channel) = 0;
  // The address of pixel (x, y) and the row stride in bytes; null when the surface has no pixels.
  virtual uint8_t* checkOut(int x, int y, int xMax, int yMax, size_t* stride) = 0;
  virtual void checkIn(uint8_t* pixels) = 0;
};

class Event : public dp::Unknown {
 public:
  virtual int getEventFamily() = 0;  // 2: mouse
  virtual int getEventType() = 0;
  virtual void setHandled() = 0;
};

enum MouseEventType : int { kMouseMove = 0, kMouseDown = 2, kMouseUp = 3 };

class MouseEvent : public Event {
 public:
  int queryInterfaceId() override { return dp::kMouseEventId; }
  int getEventFamily() override { return 2; }
  virtual int getButton() = 0;
  virtual int getModifiers() = 0;
  virtual int getX() = 0;
  virtual int getY() = 0;
};

class DocumentClient : public dp::Unknown {
 public:
  int queryInterfaceId() override { return dp::kDocumentClientId; }
  virtual int queryInterfaceVersion() { return 1; }
  virtual dpio::Stream* openResourceStream(const dp::String& url, unsigned caps) = 0;
  virtual dpio::Stream* openResourceStreamFor(const dp::String& url, const dp::String& referrer,
                                              unsigned caps) = 0;
  virtual dpio::Stream* filterResourceStream(const dp::String& url, dpio::Stream* stream) = 0;
  virtual bool mayContinue(int workKind) = 0;
  virtual void onLoadingState(int state) = 0;
  virtual void onDocumentError(const dp::String& error) = 0;
  virtual void onErrorListChanged() = 0;
  virtual void onPasswordRequest() = 0;
  virtual void onDocumentSerialized() = 0;
};

class RendererClient : public dp::Unknown {
 public:
  int queryInterfaceId() override { return dp::kRendererClientId; }
  virtual int queryInterfaceVersion() { return 1; }
  virtual double screenDotsPerInch() = 0;
  virtual void repaintArea(int xMin, int yMin, int xMax, int yMax) = 0;
  // An external link was activated.
  virtual void openLink(const dp::String& url, const dp::String& target) = 0;
  // A link inside the book asks to go to the location text; true lets the renderer go there.
  virtual bool confirmInternalJump(const dp::String& location) = 0;
  virtual void showCursorInfo(const CursorInfo& info) = 0;
  virtual void documentSizeChanged() = 0;
  virtual void navigationStarted() {}
  virtual void pageChanged(int /*page*/) {}
  virtual void layoutProgress(int /*percent*/) {}
  virtual void navigationFinished() {}
};

class Renderer : public dp::RefCounted {
 public:
  virtual void setViewport(double width, double height, bool smooth) = 0;
  virtual void setFontSize(double size) = 0;
  virtual void setMargins(double left, double top, double right, double bottom) = 0;
  virtual void setNavigationMatrix(const Matrix& m) = 0;
  virtual Matrix getNavigationMatrix() = 0;
  virtual void setDeviceMatrix(const Matrix& m) = 0;
  virtual void setLayoutOption(int option) = 0;
  // Accepts the host's rendering-options record (gamma and colour values); kept, not applied.
  virtual void setRenderingOptions(const void* record, size_t size) = 0;
  // x0, y0, x1, y1 of the content in layout units (the viewport of a reflowed book, the page box
  // of a PDF page).
  virtual Rectangle getNaturalSize() = 0;

  virtual bool navigateToLocation(Location* location) = 0;
  virtual dp::ref<Location> getCurrentLocation() = 0;
  virtual dp::ref<Location> getScreenBeginning() = 0;
  virtual dp::ref<Location> getScreenEnd() = 0;
  virtual bool nextPage() = 0;
  virtual bool previousPage() = 0;
  virtual bool isAtBeginning() = 0;
  virtual bool isAtEnd() = 0;

  // Paints the view rectangle of the current screen into the surface (white background).
  virtual void paint(int xMin, int yMin, int xMax, int yMax, Surface* surface) = 0;
  // The location under a view point of the current screen, or null.
  virtual dp::ref<Location> hitTest(double x, double y, int flags) = 0;
  virtual void handleEvent(Event* event) = 0;
  virtual dp::ref<RangeInfo> getRangeInfo(Location* start, Location* end) = 0;
};

class Document : public dp::RefCounted {
 public:
  // A document of the MIME type ("application/epub+zip", "application/pdf"), or null.
  static dp::ref<Document> createDocument(DocumentClient* client, const dp::String& mimeType);

  // Loads the document synchronously; the client hears the loading states, errors and password
  // requests during the call.
  virtual void setURL(const dp::String& url) = 0;
  virtual void setDocumentPassword(const dp::String& password) = 0;
  virtual std::vector<dp::String> getErrorList() = 0;

  virtual double getPageCount() = 0;
  virtual dp::String getPageName(double position) = 0;
  // A metadata item ("DC.title", "DC.creator", ...); null when absent.
  virtual dp::String getMetadata(const dp::String& name, int index) = 0;

  virtual dp::ref<Location> getBeginning() = 0;
  virtual dp::ref<Location> getEnd() = 0;
  virtual dp::ref<Location> getLocationFromBookmark(const dp::String& text) = 0;
  virtual dp::ref<Location> getLocationFromPagePosition(double position) = 0;
  virtual dp::ref<ContentIterator> getContentIterator(int variety, Location* at) = 0;
  virtual bool findText(Location* start, Location* end, int flags, const dp::String& pattern,
                        Range* found) = 0;
  virtual dp::String getText(Location* start, Location* end) = 0;
  virtual dp::ref<TOCItem> getTOCRoot() = 0;
  virtual dp::ref<Renderer> createRenderer(RendererClient* client) = 0;
};

}  // namespace dpdoc
