/*
 * Follows redirects one request at a time and fetches a file as consecutive ranges, kept in a
 * partial file so that an interrupted transfer can resume. chunkedDownload drives the ranges: it
 * hands writeChunk and a ChunkContext to the full download, and the received blocks come back
 * through writeChunk to the file and the caller's writer. The DownloadRequest is the shared
 * record, from which the loop reads the range and total size of the last answer to advance.
 * Default transport bodies, the transport holder and a request timer complete the code.
 */
#include "cloud/Proxy.h"

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>

#include "foundation/Log.h"
#include "port/File.h"
#include "port/Text.h"

namespace TMClient {

namespace {

// A failure with its information text (the code's name follows it).
ReturnCode WithInfo(ReturnCode rc, const std::string& info) {
  rc.SetInfoText(info);
  return rc;
}


// What chunkedDownload hands to writeChunk. Positions are absolute offsets in the remote file;
// the partial file holds the bytes from `base` on.
struct ChunkContext {
  TMUtil::File* file = nullptr;
  DownloadWriteFn writer = nullptr;
  void* writerContext = nullptr;
  DownloadRequest* request = nullptr;
  // False while a chunk is replayed from the partial file, which already holds those bytes.
  bool writeToFile = true;
  uint64_t base = 0;       // first byte of the partial file
  // Set back to the start of the range before each attempt, whereas delivered is not; the gap
  // between the two is what a retry must not hand out again.
  uint64_t pos = 0;        // where the next block belongs
  uint64_t delivered = 0;  // the caller's writer has every byte before this
};

}  // namespace

// A plain CallbackBase never asks to stop, so getNoCache can pass one where no caller is watching.
bool CallbackBase::DownloadingProgress(int64_t, int64_t) { return false; }
bool CallbackBase::DownloadingComplete(const ReturnCode&) { return true; }
void CallbackBase::ContentTypeReceived(int, const std::string&) {}

Proxy::Proxy() : clock_(&lumo::SystemClock()) {}
Proxy::~Proxy() = default;

// Fails without touching the location, so followRedirects over this body returns the failure with
// an empty final URL.
ReturnCode Proxy::hitUrlAndGetRedirectLocation(const std::string&, std::string&) {
  return ReturnCode(kReturnCode_GenericErrorException);
}

ReturnCode Proxy::getNoCache(const std::string& url, const std::string& host,
                             const ParamMap& params, std::ostream& response) {
  CallbackBase plain;
  return get(url, host, params, response, plain, std::string());
}

// finalUrl is set on every way out, failures included. The result is OK when the location repeats
// the address just asked for, or when it is no longer an http(s) address, which is handed back
// without being requested.
ReturnCode Proxy::followRedirects(const std::string& url, std::string& finalUrl) {
  std::string current = url;
  for (int hops = 0;; ++hops) {
    if (!TMRVU_StartsWith("http://", current) && !TMRVU_StartsWith("https://", current)) {
      finalUrl = current;
      return ReturnCode(kReturnCode_OK);
    }
    // Hops 0 to 10 allow eleven requests: ten redirects, and one more to see that the address has
    // stopped changing.
    if (hops > kMaxRedirects) {
      finalUrl = current;
      Report("Proxy::followRedirects", "too many redirects (" + url + ")");
      return WithInfo(ReturnCode(kReturnCode_NetworkException, TM_RC_HERE), "too many redirects");
    }
    std::string location;
    ReturnCode r = hitUrlAndGetRedirectLocation(current, location);
    if (!r.IsCode(kReturnCode_OK)) {
      finalUrl = location;
      return r;
    }
    if (location == current) {
      finalUrl = location;
      return r;
    }
    // A secure address must not hand the caller on to a plain one.
    if (TMRVU_StartsWith("https://", current) && !TMRVU_StartsWith("https://", location) &&
        (TMRVU_StartsWith("http://", location))) {
      finalUrl = current;
      Report("Proxy::followRedirects", "redirect from https to http refused (" + current + ")");
      return WithInfo(ReturnCode(kReturnCode_NetworkException, TM_RC_HERE),
                      "redirect from https to http refused");
    }
    current = location;
  }
}

ReturnCode Proxy::download(const std::string&, const ParamMap&, CallbackBase&, DownloadRequest&,
                           std::ostream&, uint64_t, uint64_t, const ParamMap&, DownloadWriteFn,
                           void*) {
  return ReturnCode(kReturnCode_FileTypeNotSupported);
}

bool Proxy::supportsDownload() { return false; }

void Proxy::setUserAgent(const std::string& part1, const std::string& part2,
                         const std::string& part3, const std::string& part4) {
  userAgent_ = std::string("TM ClientAPI CPP/") + kLibraryVersion + " (" + part1 + ";" + part2 +
               ";" + part3 + ";" + part4 + ")";
}

// A message goes to one place only: the reporter when one is set, else the log.
void Proxy::Report(const char* action, const std::string& message) {
  if (reporter_) {
    reporter_(action, message);
    return;
  }
  TM_LOG("Sync", TMUtil::kLogError, "Category:CLIENTAPI, Action:%s, Message:%s", action,
         message.c_str());
}

// Takes one block that belongs at the context's pos, gives the writer the part it has not had yet,
// stores the whole block in the partial file and moves pos on. A storage failure replaces the
// writer's result. Without an open file the bytes reach the writer only.
ReturnCode Proxy::writeChunk(const char* data, size_t length, void* context) {
  auto* c = static_cast<ChunkContext*>(context);
  ReturnCode result(kReturnCode_OK);
  const uint64_t from = c->pos, to = c->pos + length;
  // A retried range starts again at its first byte; the caller's writer gets each byte once.
  if (c->writer && to > c->delivered && from <= c->delivered) {
    // With 300 bytes delivered before a failure, a retried block 0-199 is passed over, and the
    // next one, 200-399, skips 100 bytes so that the writer continues at 300.
    const uint64_t skip = c->delivered - from;
    result = c->writer(data + skip, static_cast<size_t>(length - skip), c->writerContext);
    c->delivered = to;
  }
  if (c->writeToFile && length > 0 && c->file && c->file->IsOpen()) {
    if (!c->file->Seek(from - c->base) || !c->file->Write(data, length)) {
      // Saved before any other call can overwrite errno. It goes into the result as the native
      // code, by which chunkedDownload recognises a full disk and stops retrying.
      const int error = errno;
      std::string path = c->request ? c->request->getPartialFileName() : std::string();
      // The same fallback as in chunkedDownload, which stores under the suggested name when no
      // partial name is given.
      if (path.empty() && c->request) path = c->request->getSuggestedFileName();
      result = lumo::port::IsDiskFull(error)
                   ? ReturnCode(kReturnCode_GenericErrorException, error, true,
                                lumo::port::DiskFullText(
                                    std::filesystem::path(path).parent_path().string() + "/"),
                                "cannot write the partial file", __FILE__, __LINE__)
                   : WithInfo(ReturnCode(kReturnCode_GenericErrorException, TM_RC_HERE),
                              "cannot write the partial file");
    }
  }
  c->pos = to;
  return result;
}

ReturnCode Proxy::chunkedDownload(const std::string& url, const ParamMap& params,
                                  CallbackBase& callback, DownloadRequest& request,
                                  std::ostream& errorBody, uint64_t rangeStart,
                                  uint64_t rangeLength, const ParamMap& headers,
                                  DownloadWriteFn writer, void* context) {
  // The initial code is what a caller with a writer gets from a transport without ranged download;
  // without a writer one plain download is made instead.
  ReturnCode result(kReturnCode_HTTPRangeNotSupported, TM_RC_HERE);
  std::string partial = request.getPartialFileName();
  if (!supportsDownload()) {
    if (!partial.empty()) TMUtil::DeleteFileUtf8(partial);
    if (!writer)
      return download(url, params, callback, request, errorBody, rangeStart, rangeLength, headers,
                      nullptr, nullptr);
    return result;
  }

  // Length 0 means the whole file, so the range start is then ignored and the file begins at byte
  // 0. Offsets below are remote positions; subtracting base gives the place in the partial file.
  const uint64_t base = rangeLength != 0 ? rangeStart : 0;
  uint64_t offset = base;
  if (partial.empty()) partial = request.getSuggestedFileName();
  TMUtil::File file;
  // Bytes left by an earlier run; they decide how many chunks need no request.
  uint64_t have = 0;
  if (!partial.empty() && file.Open(partial, false, false)) have = file.GetSize();

  ChunkContext c;
  c.file = &file;
  c.writer = writer;
  c.writerContext = context;
  c.request = &request;
  c.base = base;
  c.delivered = base;
  uint32_t chunk = kFirstChunk;
  uint64_t end = 0;
  do {
    // With 3.5 MiB in the partial file, the first chunk of 2 MiB and the next of 1 MiB come from
    // the file. The following one would end at 4 MiB, so it is requested from 3 MiB on and
    // overwrites the incomplete half.
    bool done = false;
    // Whole chunks already in the partial file go to the writer without network traffic.
    if (file.IsOpen() && offset - base + chunk <= have) {
      std::string block(chunk, '\0');
      // A failed seek or short read leaves done false, and the chunk is fetched from the network
      // instead.
      if (file.Seek(offset - base) && file.Read(block.data(), chunk) == chunk) {
        c.writeToFile = false;
        c.pos = offset;
        result = writeChunk(block.data(), chunk, &c);
        if (result.IsCode(kReturnCode_OK)) {
          request.setRangeStart(offset);
          request.setRangeEnd(offset + chunk - 1);
          request.addBytesDownloaded(chunk);
          // The real size is not known yet. With a count that started at 0 for a whole file, one
          // byte more than is held keeps offset below end, so the loop goes on to ask the server.
          request.setTotalSize(request.getBytesDownloaded() + 1);
          if (callback.DownloadingProgress(-1, static_cast<int64_t>(request.getBytesDownloaded())))
            result = WithInfo(ReturnCode(kReturnCode_DownloadCanceled, TM_RC_HERE),
                              "canceled by client app");
        }
        done = true;
      }
    }
    if (!done) {
      c.writeToFile = true;
      // Each attempt counts from this value, so bytes of a failed attempt are not added twice.
      const uint64_t bytesBefore = request.getBytesDownloaded();
      for (int attempt = 0; attempt < kChunkAttempts; ++attempt) {
        // Five attempts mean at most four waits, 20 seconds in all for one range.
        if (attempt > 0) TMUtil::SleepSeconds(5, clock());
        // A failed attempt may have delivered part of the range: start the range over.
        request.setBytesDownloaded(bytesBefore);
        c.pos = offset;
        result = download(url, params, callback, request, errorBody, offset, chunk, headers,
                          &Proxy::writeChunk, &c);
        // A full disk is not emptied by trying again in a few seconds.
        if (result.IsCode(kReturnCode_OK) || result.IsCode(kReturnCode_DownloadCanceled) ||
            result.IsCode(kReturnCode_HTTPRangeNotSupported) || result.GetNativeCode() == 416 ||
            (result.IsCode(kReturnCode_GenericErrorException) &&
             lumo::port::IsDiskFull(static_cast<int>(result.GetNativeCode()))))
          break;
      }
      // A partial file that already holds the whole file: the range after it is past the end.
      if (result.GetNativeCode() == 416 && rangeLength == 0 && offset > 0 &&
          offset == request.getTotalSize()) {
        // The total must equal the offset exactly: the placeholder total of a replayed chunk is
        // one higher, so this needs a size taken from the answer. The break leaves the outer loop
        // with success.
        result = ReturnCode(kReturnCode_OK);
        break;
      }
      if (!result.IsCode(kReturnCode_OK)) {
        Report("Proxy::chunkedDownload",
               std::string("download() failed - ") + ReturnCodeToConstantName(result.GetCode()));
      } else if (request.getRangeStart() == 0 && request.getRangeEnd() == 0) {
        // No content range: fine only when the whole file came at once from the start.
        if (offset == 0 && request.getTotalSize() >= 1 && request.getTotalSize() <= chunk) {
          // Range ends are inclusive: a 500-byte file becomes 0-499, which moves offset to 500 and
          // ends the loop. A one-byte file, whose true range is 0-0, also passes through here.
          request.setRangeStart(0);
          request.setRangeEnd(request.getTotalSize() - 1);
        } else {
          result = ReturnCode(kReturnCode_HTTPRangeNotSupported, TM_RC_HERE);
          Report("Proxy::chunkedDownload", "Server refused chunking");
        }
      } else if (request.getRangeStart() != offset || request.getRangeEnd() < offset) {
        // Bytes of another range would land at the wrong place of the file.
        result = ReturnCode(kReturnCode_HTTPRangeNotSupported, TM_RC_HERE);
        Report("Proxy::chunkedDownload", "Server sent another range than asked for");
      }
    }
    if (result.IsCode(kReturnCode_OK)) {
      // Advances by what was sent, not by what was asked for, since the last range of a file may
      // be shorter. For a file of 2.5 MiB the second answer covers 2097152-2621439 and offset
      // becomes 2621440, the total.
      offset += request.getRangeEnd() - request.getRangeStart() + 1;
      end = rangeLength != 0 ? rangeStart + rangeLength : request.getTotalSize();
      chunk = kNextChunk;
    }
  } while (result.IsCode(kReturnCode_OK) && offset < end);

  // The size must be read before the file is closed. An empty partial file is removed, while one
  // with data stays after most failures, ready for the next run to resume from.
  const uint64_t size = file.IsOpen() ? file.GetSize() : 0;
  file.Close();
  if (size == 0 && !partial.empty()) TMUtil::DeleteFileUtf8(partial);

  if (result.IsCode(kReturnCode_OK)) {
    if (writer) {
      // The writer has had all the bytes, so the partial file has served its purpose; without a
      // writer it becomes the target file.
      if (!partial.empty()) TMUtil::DeleteFileUtf8(partial);
    } else {
      // target is a reference into the request, so the default name has to be set before it is
      // taken. No move is needed when the partial file already bears the target name.
      if (request.getFileName().empty()) request.setFileName(request.getSuggestedFileName());
      const std::string& target = request.getFileName();
      if (partial.empty() || target.empty() ||
          (partial != target && !TMUtil::MoveFileUtf8(partial, target)))
        result = WithInfo(ReturnCode(kReturnCode_GenericErrorException, TM_RC_HERE),
                          "cannot move the partial file to " + target);
    }
    request.setBytesDownloaded(request.getTotalSize());
  }
  if (result.IsCode(kReturnCode_HTTPRangeNotSupported)) {
    // Stored bytes cannot be continued without ranges, so they go before one plain download starts
    // over. A caller with a writer gets the failure instead: its writer may already hold bytes
    // that a fresh download would repeat.
    if (!partial.empty()) TMUtil::DeleteFileUtf8(partial);
    if (!writer)
      result = download(url, params, callback, request, errorBody, rangeStart, rangeLength, headers,
                        nullptr, nullptr);
  }
  return result;
}

// Never deleted, so it can still be used while other static objects are being destroyed.
ProxyHolder* ProxyHolder::GetInstance() {
  static ProxyHolder* holder = new ProxyHolder();  // lives until the process ends
  return holder;
}

// The first transport stays and later ones are ignored; a null leaves the place free. The holder
// does not delete the proxy, so it must outlive its users.
void ProxyHolder::SetProxy(Proxy* proxy) {
  if (!proxy_) proxy_ = proxy;
}

// Timing starts at construction. The clock is held by reference and must outlive this object.
CElapseCheck::CElapseCheck(std::string label, int64_t thresholdMs, lumo::Clock& clock)
    : label_(std::move(label)), threshold_(thresholdMs), clock_(clock), start_(clock.Now()) {}

// Can be called again: each call measures from construction and sets the exceeded flag anew.
int32_t CElapseCheck::Finish() {
  const int64_t elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now() - start_).count();
  // Exactly the threshold does not count: with 1000 ms, the line is logged from 1001 ms on.
  exceeded_ = elapsed > threshold_;
  if (exceeded_)
    TM_LOG("Sync", TMUtil::kLogSucc, "WinInetProxy elapse check: %dMS (%s)",
           static_cast<int>(elapsed), label_.c_str());
  return static_cast<int32_t>(elapsed);
}

}  // namespace TMClient
