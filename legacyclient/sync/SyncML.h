// One SyncML 1.1 synchronisation of the legacy store: the session, the request it writes, the
// answer it reads and the handler that applies the answer to the store.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "legacyclient/store/Annotation.h"
#include "legacyclient/store/Folder.h"
#include "legacyclient/store/Product.h"
#include "legacyclient/store/ProductState.h"
#include "legacyclient/store/SyncItem.h"
#include "legacyclient/sync/XMLParser.h"

namespace TMClient_1_0 {

// Declared ahead because the handler, the request and the response each keep a reference to the
// session, while the session owns all three through unique_ptr and can only be defined after them.
class SyncSession;

// Reversed domain name of the service in the store URIs ("uri://<authority>/store/<name>").
void SetSyncStoreAuthority(const std::string& authority);
std::string StoreUri(int dataType);
// The data type a store URI names (the text may continue after it); 0 for none.
int DataTypeOfStoreUri(const std::string& text);

struct SummaryEntry {
  int count = 0;
  std::string label;
};
using ChangeSummary = std::map<std::string, std::map<std::string, SummaryEntry>>;

class SyncResponseCommandHandler {
 public:
  // Keeps a plain reference, so the session has to outlive the handler. The session that owns the
  // handler meets this rule by construction.
  explicit SyncResponseCommandHandler(SyncSession& session) : session_(session) {}
  void ensureTransaction();
  bool transactionOpen() const { return transactionOpen_; }

  void addAnnotation(TextAnnotation& record, const std::string& source);
  void addBookmark(Bookmark& record, const std::string& source);
  void addProductState(ProductState& record, const std::string& source);
  void addLibraryItem(Product& record, const std::string& source, std::string& lockerEan);
  void addFolder(Folder& record, const std::string& source, bool& updated);
  void deleteAnnotation(const std::string& source, const std::string& target, std::string& ean);
  void deleteBookmark(const std::string& source, const std::string& target, std::string& ean);
  void deleteLibraryItem(const std::string& source, std::string& lockerEan, std::string& localFile);
  void deleteProductState(const std::string& source);
  void deleteFolder(const Folder* record, const std::string& source, const std::string& target);
  void replaceAnnotation(TextAnnotation& record, const std::string& source,
                         const std::string& target);
  void replaceBookmark(Bookmark& record, const std::string& source, const std::string& target);
  void replaceLibraryItem(Product& record, const std::string& source, const std::string& target);
  void replaceProductState(ProductState& record, const std::string& source,
                           const std::string& target);
  // Only a success status acknowledges a sent change; a refused one stays queued.
  void itemStatus(int dataType, int64_t localId, const std::string& targetRef, int status,
                  int command);
  void mapStatus(int dataType, int status);
  // The lookup needs both parts of the key: refusing id 7 of one data type leaves id 7 of another
  // unrefused.
  bool isRefused(int dataType, int64_t localId) const {
    return refused_.count({dataType, localId}) != 0;
  }

 private:
  // Inside the add and replace methods the parameter named record hides this method, so a call
  // from there has to be written this->record(...).
  void record(int dataType, int64_t id, const std::string& source, int operation,
              const std::string& data);

  SyncSession& session_;
  bool transactionOpen_ = false;
  // Data type and local id of refused changes. The set lives in memory and goes away with the
  // handler, so it says nothing about earlier sessions.
  std::set<std::pair<int, int64_t>> refused_;
};

class SyncRequest {
 public:
  explicit SyncRequest(SyncSession& session);
  int mode() const { return mode_; }
  void write(std::string& out);
  void markSent();
  // Whether a command number of this request was an item command for that kind and local id.
  bool sentItem(int cmdId, int dataType, int64_t localId) const;

 private:
  // The unique_ptr lists make this type move-only. The items belong to the request and die with
  // it, so the write methods only borrow them.
  struct KindLists {
    int dataType = 0;
    std::vector<std::unique_ptr<SyncItem>> statuses, maps, changes;
  };
  // Hands out the current number and then advances: the first call gives 1, the next 2. A number
  // must be taken once per command and kept if it is needed again, for example as a key of
  // sentItems_.
  int nextCmd() { return nextCmdId_++; }
  void writeAlert(std::string& out, int bit, int code);
  void writeStatusBlock(std::string& out, const KindLists& kind);
  void writeMapBlock(std::string& out, const KindLists& kind);
  void writeSyncBlock(std::string& out, const KindLists& kind);

  SyncSession& session_;
  int mode_;
  int nextCmdId_ = 1;
  std::vector<KindLists> kinds_;
  // Command number to data type and local id. It lets a status in the answer be checked against
  // what was really sent under that number, through sentItem().
  std::map<int, std::pair<int, int64_t>> sentItems_;
};

// The parser refers to the response and the response owns the parser. The parser class has to be
// complete first, because getChangeSummary() calls into it inline.
class SyncResponse;

class SyncMLXMLParser : public XMLParser {
 public:
  SyncMLXMLParser(SyncResponse& response, SyncResponseCommandHandler& handler,
                  const SyncRequest* request, int64_t sessionId);
  ~SyncMLXMLParser() override;
  void startElement(const std::string& name, const unsigned char** attributes) override;
  void endElement(const std::string& name) override;
  const ChangeSummary& changeSummary() const { return summary_; }
  // The closing "</SyncML>" was read, with the session's own id in the header.
  bool complete() const { return complete_ && sessionMatches_; }

 private:
  template <typename T>
  struct Entry {
    std::unique_ptr<T> record;
    std::string source, target;
  };
  void count(const char* category, const std::string& key, const std::string& label = "");
  void applyCollected();

  SyncResponse& response_;
  SyncResponseCommandHandler& handler_;
  const SyncRequest* request_;
  int64_t sessionId_;
  std::unique_ptr<XMLParser> recordParser_;
  std::vector<Entry<TextAnnotation>> addedAnnotations_, deletedAnnotations_;
  std::vector<Entry<Bookmark>> addedBookmarks_, deletedBookmarks_;
  std::vector<Entry<Product>> addedItems_, deletedItems_;
  std::vector<Entry<ProductState>> addedStates_, deletedStates_;
  std::vector<Entry<Folder>> addedFolders_, deletedFolders_;
  std::unique_ptr<TextAnnotation> annotation_;
  std::unique_ptr<Bookmark> bookmark_;
  std::unique_ptr<Product> item_;
  std::unique_ptr<ProductState> state_;
  std::unique_ptr<Folder> folder_;
  // Parsing state has to sit in members because an element's start and end arrive as separate
  // calls, and with chunked input possibly in different chunks.
  int syncKind_ = 0;
  std::string itemSource_, itemTarget_;
  int statusData_ = 0, statusKind_ = 0, statusCmd_ = 0, containerCmd_ = 0;
  std::string statusTargetRef_, statusSourceRef_, statusCmdRef_;
  ChangeSummary summary_;
  bool complete_ = false;
  bool sessionMatches_ = false;
};

class SyncResponse {
 public:
  explicit SyncResponse(SyncSession& session) : session_(session) {}
  void parseString(const std::string& answer);
  int parseChunk(const char* bytes, int length);
  // 0 for an answer that is malformed, cut off, too large or of another session.
  int getStatus() const;
  // Null until a parser exists. The pointer leads into the parser, so it must not be kept beyond
  // the life of this response.
  const ChangeSummary* getChangeSummary() const {
    return parser_ ? &parser_->changeSummary() : nullptr;
  }
  void setStatus(int status) { status_ = status; }
  // The raw stored value, without the checks of getStatus(). It can be nonzero even when
  // getStatus() gives 0 for a cut-off answer.
  int status() const { return status_; }

  // 32 shifted left by 20 bits is 33,554,432 bytes, or 32 MiB.
  static constexpr size_t kMaxAnswerBytes = 32u << 20;

 private:
  SyncMLXMLParser& parser();

  SyncSession& session_;
  int status_ = 0;
  // A member rather than a local, so that the size adds up over successive chunks: two chunks of
  // 20 MiB make 40 MiB, over the limit, though neither exceeds it alone.
  size_t received_ = 0;
  bool tooLarge_ = false;
  std::unique_ptr<SyncMLXMLParser> parser_;
};

using SyncCallback = bool (*)(int state, int code, int extra, void* userData);

class SyncSession {
 public:
  struct Anchor {
    int64_t last = 0;
    int64_t next = 0;
  };

  SyncSession(SyncCallback callback, void* userData, int kinds);
  ~SyncSession();
  bool setState(int state, int code, int extra);
  SyncRequest& newRequest();
  SyncResponse& handleResponse(const std::string& answer);
  SyncResponse* getResponse();
  int receiveChunk(const char* bytes, int length);
  void abort();
  void commit();
  // Null in two cases: there is no response yet, or the response has no parser yet. Callers have
  // to test for it.
  const ChangeSummary* getChangeSummary() const {
    return response_ ? response_->getChangeSummary() : nullptr;
  }

  const std::string& deviceId() const { return deviceId_; }
  int64_t sessionId() const { return sessionId_; }
  int kinds() const { return kinds_; }
  bool refreshRequired() const { return refreshRequired_; }
  // Returns a copy, so changing the result does not alter the session's anchors.
  Anchor anchor(int bit) const;
  SyncResponseCommandHandler& handler() { return *handler_; }
  // Null while the session holds no request. The session keeps ownership, so the pointer is valid
  // only as long as that request is.
  const SyncRequest* request() const { return request_.get(); }

 private:
  void refreshCheck();

  std::string deviceId_;
  int64_t sessionId_;
  std::unique_ptr<SyncRequest> request_;
  std::unique_ptr<SyncResponse> response_;
  int state_ = 0;
  SyncCallback callback_;
  // Untyped and not owned: the session cannot destroy it, so the caller has to keep it valid for
  // as long as the callback may be called.
  void* userData_;
  // Members are destroyed in reverse order, so by default this goes before response_, whose parser
  // holds a reference to a handler. The parser's destructor must therefore not use it.
  std::unique_ptr<SyncResponseCommandHandler> handler_;
  bool refreshRequired_ = false;
  std::map<int, Anchor> anchors_;
  int kinds_;
};

// Kind bits in the request's order and their data types.
int DataTypeOfKindBit(int bit);
int KindBitOfDataType(int dataType);

}  // namespace TMClient_1_0
