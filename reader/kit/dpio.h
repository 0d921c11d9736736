// Streams of the rendering kit: the stream a resource or a download is read through, the client
// that receives its answers, in-memory streams and the kit's file partitions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "reader/kit/dp.h"

namespace dpio {

// Bytes handed to a stream client; valid only during the call.
struct Data {
  const uint8_t* bytes = nullptr;
  size_t length = 0;
};

// Receives a stream's answers, synchronously inside the stream call that produced them.
class StreamClient : public dp::Unknown {
 public:
  int queryInterfaceId() override { return dp::kStreamClientId; }
  virtual void onPropertyReady(const dp::String& name, const dp::String& value) = 0;
  virtual void onTotalLengthReady(size_t length) = 0;
  virtual void onPropertiesReady() = 0;
  virtual void onBytesReady(size_t offset, const Data& data, bool eof) = 0;
  virtual void onError(const dp::String& error) = 0;
};

// Capability flag of a stream that can be read from any offset.
constexpr unsigned kCapSynchronous = 1;
constexpr unsigned kCapRandomAccess = 2;
// Length value that asks for everything up to the end.
constexpr size_t kToEnd = static_cast<size_t>(-1);

class Stream : public dp::Unknown, public dp::Releasable {
 public:
  int queryInterfaceId() override { return dp::kStreamId; }
  virtual void setStreamClient(StreamClient* client) = 0;
  virtual unsigned getCapabilities() = 0;
  // Announces properties (for example "Content-Type"), the total length when known, then
  // onPropertiesReady().
  virtual void requestInfo() = 0;
  // Delivers the bytes [offset, offset + length) (length kToEnd: to the end) as onBytesReady calls.
  virtual void requestBytes(size_t offset, size_t length) = 0;
  virtual void reportWriteError(const dp::String& error) = 0;

  // A stream over a copy of bytes with a MIME type.
  static Stream* createDataStream(const dp::String& mimeType, const std::string& bytes,
                                  StreamClient* client, unsigned caps);
  // A stream over the decoded contents of a "data:" URL; reports "E_IO_NOT_DATA_URL" to the
  // client and answers null for anything else.
  static Stream* createDataURLStream(const dp::String& url, StreamClient* client, unsigned caps);
};

// Collects everything a stream delivers (used by the kit and by hosts that filter streams).
class CollectingClient : public StreamClient {
 public:
  void onPropertyReady(const dp::String& name, const dp::String& value) override;
  void onTotalLengthReady(size_t) override {}
  void onPropertiesReady() override {}
  void onBytesReady(size_t offset, const Data& data, bool eof) override;
  void onError(const dp::String& error) override {
    error_ = error.str();
    failed_ = true;
  }
  const std::string& bytes() const { return bytes_; }
  const std::string& mimeType() const { return mime_; }
  bool finished() const { return eof_; }
  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }
  // Reads the whole stream (info, then all bytes) into this client.
  void readAll(Stream* stream);

 private:
  std::string bytes_, mime_, error_;
  bool eof_ = false, failed_ = false;
};

// A mounted file system of the kit: local "file:" URLs.
class Partition {
 public:
  virtual ~Partition() = default;
  // A read stream for url, or null when it names no readable file.
  virtual Stream* readFile(const dp::String& url, StreamClient* client, unsigned caps) = 0;
  // The partition that serves url, or null (only "file:" URLs are served).
  static Partition* findPartitionForURL(const dp::String& url);
};

// URL helpers of the kit: a local path as an encoded "file" URL and back, and percent decoding.
dp::String pathToFileURL(const std::string& path);
// The local path of a "file:" URL; empty for other URLs.
std::string fileURLToPath(const dp::String& url);
std::string urlDecode(const std::string& text);
std::string urlEncodePath(const std::string& path);

}  // namespace dpio
