/*
 * Holds the transport-independent half of the HTTP layer: redirect following, query and header
 * text helpers, status mapping and a resumable download in ranges. The network itself is reached
 * through virtual methods that a subclass supplies. In a chunked download, whole chunks are first
 * replayed from the partial file; after that download() fetches ranges and ChunkSinkWrite passes
 * the bytes to the caller's sink and the partial file. The DownloadRequest carries the shared
 * state: both sides report positions and totals in it, and the loop advances by what it finds
 * there.
 */
#include "legacyclient/services/Proxy.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "legacyclient/services/ClientApi.h"
#include "legacyclient/services/FileHandle.h"
#include "legacyclient/services/Logger.h"
#include "legacyclient/services/TextHelpers.h"

namespace TMClient_1_0 {

ReturnCode Proxy::hitUrlAndGetRedirectLocation(const std::string&, std::string&) { return 1009; }

// Forwards to get() unless a subclass overrides it.
ReturnCode Proxy::getNoCache(const std::string& url, const std::string& host,
                             const ParameterMap& params, std::string& response) {
  return get(url, host, params, response);
}

// Ends when an address answers with itself or when the next address is not http(s); that address
// becomes the result, whatever its scheme. On failure finalUrl keeps its old value.
ReturnCode Proxy::followRedirects(const std::string& url, std::string& finalUrl) {
  std::string current = url;
  auto isHttp = [](const std::string& u) {
    return u.rfind("http://", 0) == 0 || u.rfind("https://", 0) == 0;
  };
  // Bounded, so two addresses that point at each other cannot keep us here.
  for (int hops = 0; isHttp(current); ++hops) {
    // Hops 0 to 10 allow eleven requests, so the eleventh can still confirm that the tenth
    // redirect led to the last address.
    if (hops > kMaxRedirects) return 1009;
    std::string location;
    const ReturnCode rc = hitUrlAndGetRedirectLocation(current, location);
    if (rc != 1000) return rc;
    if (location == current) break;
    current = location;
  }
  finalUrl = current;
  return 1000;
}

void Proxy::setUserAgent(const std::string& appType, const std::string& deviceName,
                         const std::string& appVersion, const std::string& sourceId) {
  userAgent_ = std::string("TM ClientAPI CPP/") + kClientApiVersion + " (" + appType + ";" +
               deviceName + ";" + appVersion + ";" + sourceId + ")";
}

std::string UrlEscapeValue(const std::string& value) {
  std::string out;
  // Works on bytes, so a UTF-8 "é" becomes "%C3%A9" and a blank becomes "%20". The unsigned type
  // matters: a negative char would print as more than two hex digits and overrun the four-byte
  // buffer.
  for (unsigned char c : value) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// The map's order makes the result repeatable: b="x y" and a="1" give "a=1&b=x%20y". An empty map
// gives an empty text.
std::string BuildQueryString(const ParameterMap& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += name + "=" + UrlEscapeValue(value);
  }
  return out;
}

// The order is fixed by the key list, absent keys are skipped and other parameters are left out of
// the label.
std::string BuildRequestLabel(const ParameterMap& params) {
  std::string label;
  for (const char* key : {"UIAction", "operation", "stage"}) {
    auto it = params.find(key);
    if (it != params.end()) label += std::string(key) + "=\"" + it->second + "\";";
  }
  return label;
}

// Anything from 0 to 299 counts as success, 0 and the 1xx range included. Negative values and
// those from 600 up give 1019.
ReturnCode StatusToReturnCode(long status) {
  if (status >= 0 && status <= 299) return 1000;
  if (status >= 300 && status <= 399) return 1014;
  if (status >= 400 && status <= 499) return 1015;
  if (status >= 500 && status <= 599) return 1016;
  return 1019;
}

}  // namespace TMClient_1_0

namespace TMClient_1_0 {

namespace {
constexpr const char kProxySource[] = "Proxy";

// Passes each piece to the caller's sink and keeps it in the partial file at its offset.
struct ChunkSink {
  FileHandle* partial;
  DataSink sink;
  void* sinkContext;
  DownloadRequest* request;
  bool writing = true;
};

// The sink gets the bytes first, and they are also kept in the partial file when it returns an
// error. A failed seek or write gives 1009 in place of the sink's result. The offset is bytesDone
// as it stands at the call, so download() has to advance it after this returns, not before.
ReturnCode ChunkSinkWrite(const char* bytes, uint32_t count, void* context) {
  auto* c = static_cast<ChunkSink*>(context);
  const ReturnCode rc = c->sink ? c->sink(bytes, count, c->sinkContext) : 1000;
  if (c->writing && count != 0 && c->partial->isOpen()) {
    if (!c->partial->seek(c->request->bytesDone) || !c->partial->write(bytes, count)) return 1009;
  }
  return rc;
}

bool MoveWithoutReplacing(const std::string& from, const std::string& to) {
  std::error_code ec;
  // Checked first because rename replaces an existing file on POSIX systems.
  if (std::filesystem::exists(to, ec)) return false;
  std::filesystem::rename(from, to, ec);
  return !ec;
}
}  // namespace

std::string GetDispositionFileName(const std::string& header) {
  if (header.empty() || header.size() > 255) return {};
  const size_t at = header.find("filename=");
  if (at == std::string::npos) return {};
  std::string name = header.substr(at + 9);
  if (!name.empty() && name[0] == '"') {
    const size_t close = name.find('"', 1);
    // Stops at the closing quote, so parameters after it are dropped: filename="book.epub"; size=3
    // gives book.epub. Without a closing quote the rest of the header is taken.
    return name.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  return name;
}

std::string SafeExtension(const std::string& fileName) {
  const size_t dot = fileName.rfind('.');
  if (dot == std::string::npos) return {};
  const std::string ext = fileName.substr(dot + 1);
  if (ext.empty() || ext.size() > 10) return {};
  for (char c : ext) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return {};
  }
  return "." + ext;
}

bool GetContentRange(const std::string& header, uint32_t& first, uint32_t& last, uint32_t& total) {
  unsigned a = 0, b = 0, c = 0;
  if (header.size() > 255 || std::sscanf(header.c_str(), "bytes %u-%u/%u", &a, &b, &c) != 3)
    return false;
  first = a;
  last = b;
  total = c;
  return true;
}

ReturnCode Proxy::download(const std::string&, const ParameterMap&, ProgressCallback, void*,
                           ContentTypeCallback, void*, DownloadRequest&, std::string&, uint32_t,
                           uint32_t, const ParameterMap&, DataSink, void*) {
  return 1018;
}

// Without a sink the finished partial file is moved to its target; with one it is deleted, since
// the sink already has the bytes. After most failures the partial file stays, so a later call can
// resume from it, but 1030 removes it.
ReturnCode Proxy::chunkedDownload(const std::string& url, const ParameterMap& params,
                                  ProgressCallback progress, void* progressContext,
                                  ContentTypeCallback contentType, void* contentTypeContext,
                                  DownloadRequest& request, std::string& response,
                                  uint32_t rangeStart, uint32_t rangeLength,
                                  const ParameterMap& headers, DataSink sink, void* sinkContext) {
  ReturnCode result = 1000;
  if (!supportsDownload()) {
    result = 1030;
  } else {
    uint64_t position = rangeLength != 0 ? rangeStart : 0;
    FileHandle partial;
    uint64_t partialSize = 0;
    if (!request.partialFilePath.empty() && partial.open(request.partialFilePath, false, false)) {
      partialSize = partial.size();
    }
    // Evaluated again in each round, because without a given length the end is the total size,
    // which becomes known as answers arrive. The 64-bit sum cannot wrap.
    auto end = [&]() -> uint64_t {
      return rangeLength != 0 ? uint64_t{rangeStart} + rangeLength : uint64_t{request.totalSize};
    };
    uint32_t chunk = kFirstChunk;
    do {
      bool local = false;
      // Only whole chunks are replayed. With 3.5 MiB on disk, the chunks at 0 (2 MiB) and 2 MiB (1
      // MiB) come from the file; the one at 3 MiB would end at 4 MiB, so the network fetches it
      // from its start.
      if (partial.isOpen() && position + chunk <= partialSize) {
        std::vector<char> bytes(chunk);
        if (partial.seek(position) && partial.read(bytes.data(), chunk) == chunk) {
          local = true;
          result = sink ? sink(bytes.data(), chunk, sinkContext) : 1000;
          if (result == 1000) {
            // Filled in as a network answer would do it, so the step that advances the position
            // below serves both sources.
            request.firstByte = static_cast<uint32_t>(position);
            request.lastByte = static_cast<uint32_t>(position + chunk - 1);
            request.bytesDone += chunk;
            request.totalSize =
                request.bytesDone + 1;  // keeps the loop going until the network takes over
            if (progress && progress(1000, 0, request.bytesDone, progressContext)) result = 1021;
          }
        }
      }
      if (!local) {
        ChunkSink chunkSink{&partial, sink, sinkContext, &request, true};
        for (int attempt = 0; attempt < kChunkAttempts; ++attempt) {
          if (attempt > 0) SleepSeconds(5);
          result = download(url, params, progress, progressContext, nullptr, nullptr, request,
                            response, static_cast<uint32_t>(position), chunk, headers,
                            &ChunkSinkWrite, &chunkSink);
          // Success, cancellation and refused ranges are final. Other results, a sink's own error
          // included, lead to another attempt.
          if (result == 1000 || result == 1021 || result == 1030) break;
        }
      }
      if (result != 1000) {
        if (!local) {
          LogEvent(kLogError, "CLIENTAPI", "Proxy::chunkedDownload", kProxySource, __LINE__,
                   "download() failed - %s", ReturnCodeName(result).c_str());
        }
        break;
      }
      if (request.firstByte != 0 || request.lastByte != 0) {
        // Advances by the range reported, not the one requested: 2097152 to 3145727 adds 1048576.
        position += uint64_t{request.lastByte} - request.firstByte + 1;
      } else if (rangeStart == 0 && request.totalSize != 0 && request.totalSize <= chunk) {
        // The answer held the whole file.
        request.firstByte = 0;
        request.lastByte = request.totalSize - 1;
        position += request.totalSize;
      } else {
        LogEvent(kLogError, "CLIENTAPI", "Proxy::chunkedDownload", kProxySource, __LINE__, "%s",
                 "Server refused chunking");
        result = 1030;
        break;
      }
      chunk = kLaterChunk;
    } while (result == 1000 && position < end());
    const bool empty = partial.isOpen() && partial.size() == 0;
    partial.close();
    // The size is read while the file is open, and the handle is closed before deleting or moving,
    // which some platforms refuse for an open file.
    if (empty) FileHandle::deleteFile(request.partialFilePath);
    if (result == 1000) {
      if (sink) {
        FileHandle::deleteFile(request.partialFilePath);
      } else {
        const std::string target =
            request.finalPath.empty() ? request.targetBasePath : request.finalPath;
        if (request.partialFilePath.empty() || target.empty() ||
            !MoveWithoutReplacing(request.partialFilePath, target)) {
          result = 1009;
        }
      }
      request.bytesDone = request.totalSize;
    }
  }
  if (result == 1030) {
    if (!request.partialFilePath.empty()) FileHandle::deleteFile(request.partialFilePath);
    // Ranges are not possible here, so one plain download takes over, now with the content type
    // callback. With a sink the caller gets 1030 instead, since the sink may already have received
    // part of the data.
    if (!sink) {
      return download(url, params, progress, progressContext, contentType, contentTypeContext,
                      request, response, rangeStart, rangeLength, headers, nullptr, nullptr);
    }
    return 1030;
  }
  return result;
}

}  // namespace TMClient_1_0
