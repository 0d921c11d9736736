// The page's "Product" object: one book of the library. Its stored fields and computed state as
// properties, its notes, titles, authors, images and table of contents, archiving, lending and
// the download into the user's library folder. Handlers and hooks run on the UI thread.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <cstdint>
#include <string>

#include "cloud/Proxy.h"
#include "cloudops/Products.h"
#include "port/Clock.h"
#include "scriptbridge/JSLibraryObjects.h"
#include "scriptbridge/JSThreads.h"
#include "scriptservices/ExclusiveThreads.h"

// Thread data of the methods that act on the object's product.
class ProductExThreadData : public BeginThreadParam {
 public:
  ProductExThreadData(JSValueRef callback, JSContextRef context, ProductExRef product)
      : BeginThreadParam(callback, context), record(std::move(product)) {}
  ProductExRef record;
};

class JSProduct {
 public:
  static JSClassRef GetClass();
  static std::string GetClassName() { return "Product"; }
  // Makes this class the one the bridge's product makers use.
  static void Install();

  // The clock of the download's waits and of the cancel's polling; null restores the real one.
  static void SetClock(lumo::Clock* clock);
  static lumo::Clock& Clock();
  // Whether a stop of the EAN's download has been asked for (and not cleared by a new start).
  static bool IsCancelRequested(const std::string& ean);

  class DThreadData : public ProductExThreadData {
   public:
    // Takes the EAN's exclusive name and the next progress key.
    DThreadData(JSValueRef callback, JSContextRef context, ProductExRef product);
    ~DThreadData() override;
    std::string ean;
    int32_t progressKey;
    AutoRunningExclusiveThreadsList guard;
  };

  // Hears the transfer and finishes the download: lives on the download thread's stack.
  class DCallbackAndProductDownloadInfo : public TMClient::CallbackBase,
                                          public TMClient::ProductDownloadInfo {
   public:
    explicit DCallbackAndProductDownloadInfo(DThreadData* data) : data_(data) {}
    bool DownloadingProgress(int64_t total, int64_t done) override;
    bool DownloadingComplete(const ReturnCode& result) override;
    void ContentTypeReceived(int, const std::string&) override {}

    int64_t Total() const { return total_; }
    int64_t Done() const { return done_; }
    // The book's path before this download, where it goes back when the new file cannot be
    // put in place.
    std::string previousAsset;

   private:
    DThreadData* data_;
    int64_t total_ = 0;
    int64_t done_ = 0;
  };
};
