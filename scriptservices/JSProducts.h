// `cirrolink.products`: the user's library as a whole. Lists it, finds a product, fetches a
// store product's details, buys, archives, un-archives and deletes products, imports the
// user's own book files, saves every reading position and counts the tags of the notes; and
// the constant tables with which the pages read product states.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/ReturnCode.h"
#include "scriptbridge/JSThreads.h"

class JSProducts {
 public:
  static JSClassRef GetClass();
  static std::string GetClassName() { return "Products"; }
  static std::string GetPropertyName() { return "products"; }
  // Protected, with its constant tables; null without a context.
  static JSObjectRef MakeObject(JSContextRef context);

  class FetchStoreProductByEanThreadData : public BeginThreadParam {
   public:
    FetchStoreProductByEanThreadData(JSValueRef callback, JSContextRef context, std::string ean)
        : BeginThreadParam(callback, context), ean(std::move(ean)) {}
    std::string ean;
  };

  class PurchaseProductThreadData : public BeginThreadParam {
   public:
    PurchaseProductThreadData(JSValueRef callback, JSContextRef context, std::string ean)
        : BeginThreadParam(callback, context), ean(std::move(ean)) {}
    std::string ean;
  };

  class IFThreadData : public BeginThreadParam {
   public:
    // Draws the progress key. With no paths no call will ever reach the callback, so it is
    // not kept at all.
    IFThreadData(JSValueRef callback, JSContextRef context, std::vector<std::string> paths,
                 bool importFlag);
    int32_t progressKey;
    std::vector<std::string> paths;
    bool importFlag;
  };

  static ReturnCode FetchStoreProductByEanThreadProc(BeginThreadParam* data);
  static ReturnCode PurchaseProductThreadProc(BeginThreadParam* data);
  static ReturnCode ImportFilesThreadProc(BeginThreadParam* data);

  // 1000 when a page-given path may be imported: it names nothing, which the import reports
  // itself, or, all links followed, a regular file of a library type. 1018 for anything else
  // (folders, devices, pipes, links to other kinds of file).
  static ReturnCode CheckImportPath(const std::string& path);
};
