// The loopback cloud service: the envelope endpoint of the cloud protocol on a real HTTP/1.1
// server on 127.0.0.1 (LoopbackHttpServer), for every cloud, sync and download test.
//
// Posts to "/tmcloud/serviceD?version=1" are parsed as EnvelopeRequestV1 and recorded; the three
// "Tm-Swversion", "Tm-Model" and "Tm-Command" headers must be present and "Tm-Command" must name
// the envelope's command, else the post gets 400. A reply comes from the command's queue of
// canned replies, else its handler, else the default handler, else an error envelope
// ("SIM404"). Replies can carry raw payload or envelope bytes (unknown enum values, missing
// required fields) and any HTTP fault of HttpResponse (status, chunked, cut, stall, raw body).
// Other paths go to content registered with ServeContent, else the HTTP fallback handler.
//
//   lumo::cloudsim::LoopbackCloudService cloud;
//   cloud.On("GetSchools", [](const lumo::cloudsim::CloudRequest&) {
//     account::GetSchoolsResponseV1 r;
//     return lumo::cloudsim::CloudReply::WithPayload(r);
//   });
//   client.SetEndpoint(cloud.EndpointUrl());
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cloud/external/envelope/envelope.pb.h"
#include "cloud/external/notification/notification.pb.h"
#include "cloudsim/LoopbackHttpServer.h"

namespace lumo::cloudsim {

struct CloudRequest {
  HttpRequest http;
  bool isEnvelope = false;      // a post to the envelope endpoint
  bool envelopeParsed = false;  // its body parsed as an envelope
  envelope::EnvelopeRequestV1 envelope;
  std::string command;       // the envelope's command
  int expectedVersion = -1;  // the command table's version; -1 for an unknown command
  std::vector<std::string> headerProblems;  // e.g. "missing header Tm-Model"

  // Parses the envelope's payload into message (missing required fields allowed).
  bool PayloadAs(google::protobuf::Message* message) const;
};

struct CloudReply {
  envelope::EnvelopeResponseV1 envelope;
  // Sent instead of serialising `envelope`.
  std::optional<std::string> envelopeBytes;
  // Status, headers and fault modes of the HTTP reply. Its body is the envelope's bytes unless
  // rawHttpBody is set, when http.body goes out as it is.
  HttpResponse http;
  bool rawHttpBody = false;

  static CloudReply WithPayload(const google::protobuf::MessageLite& message);
  static CloudReply WithPayloadBytes(std::string bytes);
  static CloudReply WithError(std::string code, std::string text, std::string desc = {});
  static CloudReply WithFrameworkError(std::string code, std::string text);
  // An HTTP reply with this status and body instead of an envelope.
  static CloudReply Status(int status, std::string body = {});
  // A 200 reply of exactly these bytes (empty or garbage bodies).
  static CloudReply Body(std::string bytes);

  CloudReply& Notify(notification::NotificationCategory category);
  CloudReply& Notify(notification::NotificationCategory category, std::string description);
  // A notification whose category value is not in the enum (serialised from raw bytes).
  CloudReply& NotifyRawCategory(int category);

 private:
  std::vector<int> rawCategories_;
  friend class LoopbackCloudService;
};

class LoopbackCloudService {
 public:
  static constexpr const char* kEnvelopePath = "/tmcloud/serviceD";
  static constexpr const char* kEnvelopeQuery = "version=1";
  // Error codes of the service's own refusals.
  static constexpr const char* kMalformed = "SIM400";
  static constexpr const char* kFailed = "SIM500";

  using CommandHandler = std::function<CloudReply(const CloudRequest&)>;
  using Options = LoopbackHttpServer::Options;

  LoopbackCloudService();
  explicit LoopbackCloudService(Options options);
  ~LoopbackCloudService();
  LoopbackCloudService(const LoopbackCloudService&) = delete;
  LoopbackCloudService& operator=(const LoopbackCloudService&) = delete;

  // "http(s)://127.0.0.1:<port>/tmcloud/serviceD?version=1".
  std::string EndpointUrl() const;
  std::string Url(const std::string& pathAndQuery) const { return server_->Url(pathAndQuery); }
  LoopbackHttpServer& server() { return *server_; }

  void On(const std::string& command, CommandHandler handler);
  void SetDefaultHandler(CommandHandler handler);
  void Enqueue(const std::string& command, CloudReply reply);

  // Serves content at path (GET and HEAD); with honourRanges false a Range header is ignored
  // and the whole content comes with 200. `fault` adds a fault mode (chunked, cut, stall) to
  // every reply of that path.
  void ServeContent(const std::string& path, std::string content, bool honourRanges = true,
                    std::optional<HttpResponse> fault = std::nullopt);
  // Requests to paths that are neither the endpoint nor served content.
  void SetHttpHandler(LoopbackHttpServer::Handler handler);

  // Where refusals and failures are written (none by default).
  void SetLog(std::function<void(const std::string&)> log);
  // Commands of the command table whose payload does not parse as the command's request are
  // refused with kMalformed before a handler sees them.
  void CheckPayloads(bool check);
  // Whether Requests() records what came (on by default; a long-running service turns it off).
  void KeepRequests(bool keep);

  std::vector<CloudRequest> Requests() const;
  // Envelope requests of one command.
  std::vector<CloudRequest> RequestsFor(const std::string& command) const;
  void ClearRequests();

 private:
  struct Content {
    std::string bytes;
    bool honourRanges;
    std::optional<HttpResponse> fault;
  };
  HttpResponse Handle(const HttpRequest& request);
  HttpResponse HandleEnvelope(CloudRequest& record);
  void Log(const std::string& line);
  static bool PayloadFitsCommand(const CloudRequest& record);

  mutable std::mutex m_;
  std::map<std::string, CommandHandler> handlers_;
  std::map<std::string, std::vector<CloudReply>> queues_;
  CommandHandler defaultHandler_;
  std::map<std::string, Content> content_;
  LoopbackHttpServer::Handler httpHandler_;
  std::vector<CloudRequest> requests_;
  std::function<void(const std::string&)> log_;
  bool checkPayloads_ = false;
  bool keepRequests_ = true;
  std::unique_ptr<LoopbackHttpServer> server_;  // last: stops before the state above goes
};

}  // namespace lumo::cloudsim
