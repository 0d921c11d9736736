// In-memory and file streams, "data:" URLs, the kit's file partition and the provider slots.
#include <atomic>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "reader/kit/dpio.h"
#include "reader/kit/dpnet.h"
#include "reader/kit/dpres.h"

namespace dpio {
namespace {

// A stream over bytes it owns; answers synchronously.
class MemoryStream : public Stream {
 public:
  MemoryStream(std::string mime, std::string bytes, StreamClient* client)
      : mime_(std::move(mime)), bytes_(std::move(bytes)), client_(client) {}
  // Streams must be created with new, as release() deletes them.
  void release() override { delete this; }
  void setStreamClient(StreamClient* client) override { client_ = client; }
  unsigned getCapabilities() override { return kCapSynchronous | kCapRandomAccess; }
  // The type is left out when unknown. onPropertiesReady comes last and ends the sequence; the
  // client must not release the stream before it, because members are still read between the
  // calls.
  void requestInfo() override {
    if (!client_) return;
    if (!mime_.empty()) client_->onPropertyReady("Content-Type", mime_);
    client_->onTotalLengthReady(bytes_.size());
    client_->onPropertiesReady();
  }
  void requestBytes(size_t offset, size_t length) override {
    if (!client_) return;
    // An offset past the end becomes the end and gives an empty final block. Measuring length
    // against what remains avoids overflow with very large values. Of 10 bytes, offset 8 and
    // length 5 deliver 2 bytes with the end flag set.
    if (offset > bytes_.size()) offset = bytes_.size();
    size_t n = std::min(length, bytes_.size() - offset);
    // Points into bytes_ without copying, so the client must copy whatever it needs after the
    // stream is released.
    Data data{reinterpret_cast<const uint8_t*>(bytes_.data()) + offset, n};
    client_->onBytesReady(offset, data, offset + n == bytes_.size());
  }
  void reportWriteError(const dp::String& error) override {
    if (client_) client_->onError(error);
  }

 private:
  std::string mime_, bytes_;
  StreamClient* client_;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts both the standard and the URL-safe alphabet. On a foreign character it returns false,
// and out may already hold part of the result.
bool DecodeBase64(const std::string& in, std::string* out) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  unsigned acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=' || c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    int v = value(c);
    if (v < 0) return false;
    // Old bits are never cleared: they shift out at the top, and the mask below picks the one byte
    // that is due. For "TWE=" the 18 bits give two bytes, "Ma", and the 2 left over are dropped.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return true;
}

// Compares in lower case, so "b.JPG" gives image/jpeg. An unknown extension gives an empty type,
// which requestInfo() then does not report.
std::string ExtensionMime(const std::string& path) {
  auto dot = path.rfind('.');
  std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "css") return "text/css";
  if (ext == "ttf") return "font/ttf";
  if (ext == "otf") return "font/otf";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "xhtml" || ext == "html") return "application/xhtml+xml";
  return "";
}

// Reads the whole file when it is opened, so later changes on disk do not reach the stream and
// memory use grows with file size.
class FilePartition : public Partition {
 public:
  Stream* readFile(const dp::String& url, StreamClient* client, unsigned) override {
    std::string path = fileURLToPath(url);
    if (path.empty()) return nullptr;
    struct stat st {};
    // Directories and devices are turned away here, before anything is read.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    std::ostringstream bytes;
    // An empty file inserts nothing and sets the fail bit, but str() still returns an empty
    // string, so the result is a stream of length 0.
    bytes << in.rdbuf();
    return new MemoryStream(ExtensionMime(path), bytes.str(), client);
  }
};

}  // namespace

Stream* Stream::createDataStream(const dp::String& mimeType, const std::string& bytes,
                                 StreamClient* client, unsigned) {
  return new MemoryStream(mimeType.str(), bytes, client);
}

Stream* Stream::createDataURLStream(const dp::String& url, StreamClient* client, unsigned) {
  const std::string& text = url.str();
  auto comma = text.find(',');
  if (text.rfind("data:", 0) != 0 || comma == std::string::npos) {
    if (client) client->onError("E_IO_NOT_DATA_URL");
    return nullptr;
  }
  std::string header = text.substr(5, comma - 5);
  std::string payload = text.substr(comma + 1);
  // The marker counts only at the very end of the header: "image/png;base64" passes, while a
  // parameter after it would make the payload plain text.
  bool base64 = header.size() >= 7 && header.compare(header.size() - 7, 7, ";base64") == 0;
  std::string mime = header.substr(0, header.find(';'));
  if (mime.empty()) mime = "text/plain";
  std::string bytes;
  if (base64) {
    // Percent escapes are undone first, because a payload may carry "+" or "=" as %2B or %3D.
    if (!DecodeBase64(urlDecode(payload), &bytes)) {
      if (client) client->onError("E_IO_NOT_DATA_URL");
      return nullptr;
    }
  } else {
    bytes = urlDecode(payload);
  }
  return new MemoryStream(mime, bytes, client);
}

void CollectingClient::onPropertyReady(const dp::String& name, const dp::String& value) {
  if (name.str() == "Content-Type") mime_ = value.str();
}

void CollectingClient::onBytesReady(size_t offset, const Data& data, bool eof) {
  // Only a block that continues exactly where the collected bytes stop is taken, so repeats and
  // gaps cannot corrupt the result. The end flag counts even when the block is dropped.
  if (offset == bytes_.size() && data.bytes && data.length)
    bytes_.append(reinterpret_cast<const char*>(data.bytes), data.length);
  if (eof) eof_ = true;
}

// With a synchronous stream everything is collected by the time this returns. The stream is not
// released here; that stays with the caller.
void CollectingClient::readAll(Stream* stream) {
  if (!stream) return;
  stream->setStreamClient(this);
  stream->requestInfo();
  stream->requestBytes(0, kToEnd);
}

// The partition is one shared static object, so the caller must not delete it. Other schemes get
// null.
Partition* Partition::findPartitionForURL(const dp::String& url) {
  static FilePartition files;
  return url.str().rfind("file://", 0) == 0 ? &files : nullptr;
}

// A "%" without two hex digits after it is copied as it stands, and "+" is not turned into a
// space: "a%20b%2" becomes "a b%2".
std::string urlDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() + 0 && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string urlEncodePath(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: isalnum() is undefined for negative values, and c >> 4 must stay
  // within the 16 digits. UTF-8 text is escaped byte by byte.
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~' || c == ':') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

dp::String pathToFileURL(const std::string& path) {
  std::string p = path;
  for (auto& c : p)
    if (c == '\\') c = '/';
  if (p.empty() || p[0] != '/') p = "/" + p;
  return dp::String("file://" + urlEncodePath(p));
}

std::string fileURLToPath(const dp::String& url) {
  const std::string& text = url.str();
  if (text.rfind("file://", 0) != 0) return "";
  std::string rest = text.substr(7);
  // "file://host/path": only the local host is served.
  if (!rest.empty() && rest[0] != '/') {
    if (rest.rfind("localhost/", 0) != 0) return "";
    // Drops the 9 letters of "localhost" and keeps the slash that begins the path.
    rest = rest.substr(9);
  }
  // Cut before decoding, so that an escaped %3F or %23 remains part of the file name.
  auto cut = rest.find_first_of("?#");
  if (cut != std::string::npos) rest = rest.substr(0, cut);
  std::string path = urlDecode(rest);
  // C file calls stop at a NUL, so they would open a different name from the one whose extension
  // is looked at.
  if (path.find('\0') != std::string::npos) return "";
  return path;
}

}  // namespace dpio

namespace {
// Set by the host at start-up and read by any thread.
std::atomic<dpres::ResourceProvider*> g_resourceProvider{nullptr};
std::atomic<dpnet::NetProvider*> g_netProvider{nullptr};
}  // namespace

// Stores the pointer only. The provider is not owned and must stay alive while any thread may
// still use it.
void dpres::ResourceProvider::setProvider(ResourceProvider* provider) {
  g_resourceProvider = provider;
}
dpres::ResourceProvider* dpres::ResourceProvider::getProvider() { return g_resourceProvider; }
void dpnet::NetProvider::setProvider(NetProvider* provider) { g_netProvider = provider; }
dpnet::NetProvider* dpnet::NetProvider::getProvider() { return g_netProvider; }
