/*
 * Answers command posts on one endpoint path with protobuf envelopes, and requests to other paths
 * with registered content or a fallback handler. The HTTP server calls Handle on its connection
 * threads. Handle passes endpoint posts to HandleEnvelope, which checks and parses the request,
 * picks a canned reply or a handler, and turns the resulting CloudReply into HTTP. Handlers,
 * queues, content and recorded requests are shared with the test's own thread under one mutex.
 * That mutex is released before a handler or the logger runs, so those callbacks may call back
 * into the service.
 */
#include "cloudsim/LoopbackCloudService.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <exception>

#include "cloud/CloudCommands.h"
#include "cloud/WireMessage.h"

namespace lumo::cloudsim {

namespace {

// Encodes a protobuf base-128 varint, low seven bits first, with the top bit set while more bytes
// follow. 300 gives AC 02; 0 still gives one 00 byte, because the loop body runs before the test.
std::string Varint(unsigned long long v) {
  std::string out;
  do {
    unsigned char b = v & 0x7f;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (v);
  return out;
}

HttpResponse EnvelopeHttp(std::string body) {
  HttpResponse r;
  r.status = 200;
  r.headers.emplace_back("Content-Type", "application/octet-stream");
  r.body = std::move(body);
  return r;
}

}  // namespace

bool CloudRequest::PayloadAs(google::protobuf::Message* message) const {
  return TMClient::ParseWireMessage(envelope.payload(), message);
}

// The message is serialised here, so later changes to it do not reach the reply.
CloudReply CloudReply::WithPayload(const google::protobuf::MessageLite& message) {
  return WithPayloadBytes(TMClient::SerializeWireMessage(message));
}

CloudReply CloudReply::WithPayloadBytes(std::string bytes) {
  CloudReply r;
  r.envelope.set_payload(std::move(bytes));
  return r;
}

CloudReply CloudReply::WithError(std::string code, std::string text, std::string desc) {
  CloudReply r;
  auto* e = r.envelope.mutable_error();
  e->set_errorcode(std::move(code));
  e->set_errortext(std::move(text));
  // An empty desc leaves the field unset instead of present but empty, which a client can tell
  // apart.
  if (!desc.empty()) e->set_errordesc(std::move(desc));
  return r;
}

// Fills the envelope's separate framework error field, so has_error() stays false and
// HandleEnvelope does not log such a reply as a command error.
CloudReply CloudReply::WithFrameworkError(std::string code, std::string text) {
  CloudReply r;
  auto* e = r.envelope.mutable_frameworkerror();
  e->set_errorcode(std::move(code));
  e->set_errortext(std::move(text));
  return r;
}

// With rawHttpBody set, HandleEnvelope returns http before it looks at the envelope, so
// notifications added to this reply are not sent.
CloudReply CloudReply::Status(int status, std::string body) {
  CloudReply r;
  r.http = HttpResponse::Text(status, std::move(body));
  r.rawHttpBody = true;
  return r;
}

CloudReply CloudReply::Body(std::string bytes) {
  CloudReply r;
  r.http = EnvelopeHttp(std::move(bytes));
  r.rawHttpBody = true;
  return r;
}

CloudReply& CloudReply::Notify(notification::NotificationCategory category) {
  auto* n = envelope.mutable_notifications()->add_notifications();
  n->set_category(category);
  n->set_time(0);
  return *this;
}

CloudReply& CloudReply::Notify(notification::NotificationCategory category,
                               std::string description) {
  Notify(category);
  // The call above has just appended an entry, so the last element of the list is the one to
  // describe.
  envelope.mutable_notifications()->mutable_notifications()->rbegin()->set_description(
      std::move(description));
  return *this;
}

CloudReply& CloudReply::NotifyRawCategory(int category) {
  // Kept outside the envelope until HandleEnvelope appends the values as wire bytes. They are
  // therefore also added to a reply that carries its own envelopeBytes.
  rawCategories_.push_back(category);
  return *this;
}

LoopbackCloudService::LoopbackCloudService() : LoopbackCloudService(Options()) {}

LoopbackCloudService::LoopbackCloudService(Options options) {
  // The server accepts connections from inside its constructor, so Handle may run before this
  // statement ends. Creating it in the body means the mutex, maps and flags are already
  // initialised by then.
  server_ = std::make_unique<LoopbackHttpServer>([this](const HttpRequest& r) { return Handle(r); },
                                                 options);
}

// Stop joins the connection threads, so no Handle call is still using the members when they are
// destroyed. A handler that is still running holds this up until it returns.
LoopbackCloudService::~LoopbackCloudService() { server_->Stop(); }

std::string LoopbackCloudService::EndpointUrl() const {
  return server_->Url(std::string(kEnvelopePath) + "?" + kEnvelopeQuery);
}

void LoopbackCloudService::On(const std::string& command, CommandHandler handler) {
  std::lock_guard<std::mutex> lock(m_);
  handlers_[command] = std::move(handler);
}

void LoopbackCloudService::SetDefaultHandler(CommandHandler handler) {
  std::lock_guard<std::mutex> lock(m_);
  defaultHandler_ = std::move(handler);
}

void LoopbackCloudService::Enqueue(const std::string& command, CloudReply reply) {
  std::lock_guard<std::mutex> lock(m_);
  // Replies for a command are used up in the order they were queued, one per request, and go
  // before its handler.
  queues_[command].push_back(std::move(reply));
}

void LoopbackCloudService::ServeContent(const std::string& path, std::string content,
                                        bool honourRanges, std::optional<HttpResponse> fault) {
  std::lock_guard<std::mutex> lock(m_);
  // Registering a path again replaces its content, range setting and fault together. The key is
  // matched against the request path without the query.
  content_[path] = Content{std::move(content), honourRanges, std::move(fault)};
}

void LoopbackCloudService::SetHttpHandler(LoopbackHttpServer::Handler handler) {
  std::lock_guard<std::mutex> lock(m_);
  httpHandler_ = std::move(handler);
}

std::vector<CloudRequest> LoopbackCloudService::Requests() const {
  std::lock_guard<std::mutex> lock(m_);
  return requests_;
}

std::vector<CloudRequest> LoopbackCloudService::RequestsFor(const std::string& command) const {
  std::lock_guard<std::mutex> lock(m_);
  std::vector<CloudRequest> out;
  // A request refused for its headers is still found here, as its command was set before that
  // check. One refused for its method, version or body has no command and is found only through
  // Requests().
  for (const auto& r : requests_)
    if (r.isEnvelope && r.command == command) out.push_back(r);
  return out;
}

void LoopbackCloudService::ClearRequests() {
  std::lock_guard<std::mutex> lock(m_);
  requests_.clear();
}

HttpResponse LoopbackCloudService::Handle(const HttpRequest& request) {
  CloudRequest record;
  record.http = request;
  if (request.path == kEnvelopePath) {
    record.isEnvelope = true;
    // Runs without m_, since it takes the lock itself and may call a handler. The record is stored
    // afterwards, when the command and header problems are filled in, so a handler that calls
    // Requests() does not see its own request yet.
    HttpResponse reply = HandleEnvelope(record);
    std::lock_guard<std::mutex> lock(m_);
    if (keepRequests_) requests_.push_back(std::move(record));
    return reply;
  }

  LoopbackHttpServer::Handler fallback;
  std::optional<Content> content;
  {
    // The content and the fallback are copied under the lock and used after it. A concurrent
    // ServeContent or SetHttpHandler then cannot change them in the middle of a reply, and the
    // fallback may call the service.
    std::lock_guard<std::mutex> lock(m_);
    if (keepRequests_) requests_.push_back(record);
    auto it = content_.find(request.path);
    if (it != content_.end()) content = it->second;
    fallback = httpHandler_;
  }
  if (content) {
    if (request.method != "GET" && request.method != "HEAD")
      return HttpResponse::Text(405, "content is read with GET");
    HttpResponse r;
    if (content->honourRanges) {
      r = HttpResponse::ServeRange(request, content->bytes);
    } else {
      r.headers.emplace_back("Content-Type", "application/octet-stream");
      r.body = content->bytes;
    }
    // Just the pacing, cutting and closing settings and the status are taken from the fault; its
    // headers and body are not used. A fault status of 200 means "no change", so a 206 or 416 from
    // ServeRange survives.
    if (content->fault) {
      r.chunkSize = content->fault->chunkSize;
      r.cutAfterBodyBytes = content->fault->cutAfterBodyBytes;
      r.stallAfterBodyBytes = content->fault->stallAfterBodyBytes;
      r.closeAfter = content->fault->closeAfter;
      if (content->fault->status != 200) r.status = content->fault->status;
    }
    return r;
  }
  if (fallback) return fallback(request);
  return HttpResponse::Text(404, "not found");
}

void LoopbackCloudService::SetLog(std::function<void(const std::string&)> log) {
  std::lock_guard<std::mutex> lock(m_);
  log_ = std::move(log);
}

void LoopbackCloudService::KeepRequests(bool keep) {
  std::lock_guard<std::mutex> lock(m_);
  keepRequests_ = keep;
}

void LoopbackCloudService::CheckPayloads(bool check) {
  std::lock_guard<std::mutex> lock(m_);
  checkPayloads_ = check;
}

void LoopbackCloudService::Log(const std::string& line) {
  std::function<void(const std::string&)> log;
  {
    std::lock_guard<std::mutex> lock(m_);
    // Copied so that the logger runs unlocked. Callers must not hold m_ here, as the mutex is not
    // recursive.
    log = log_;
  }
  if (log) log(line);
}

// Looks up the request type of the command by name among the message types compiled into the
// program, and tries to parse the payload as that type. A command missing from the table, or a
// type that is not linked in, cannot be judged and counts as fitting.
bool LoopbackCloudService::PayloadFitsCommand(const CloudRequest& record) {
  const auto* command = TMClient::FindCloudCommand(record.command);
  if (!command) return true;
  const auto* type = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
      std::string(command->request));
  if (!type) return true;
  std::unique_ptr<google::protobuf::Message> message(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
  return TMClient::ParseWireMessage(record.envelope.payload(), message.get());
}

// Checks run from the outside in: method, version, envelope, headers, then payload. Each failure
// returns before a queued reply is taken, except the payload check, which applies when no canned
// reply was found. The record is filled in along the way for Handle to store.
HttpResponse LoopbackCloudService::HandleEnvelope(CloudRequest& record) {
  const HttpRequest& request = record.http;
  if (request.method != "POST") return HttpResponse::Text(405, "the endpoint takes POST");
  if (request.query != kEnvelopeQuery) return HttpResponse::Text(404, "unknown service version");

  record.envelopeParsed = TMClient::ParseWireMessage(request.body, &record.envelope);
  if (!record.envelopeParsed || !record.envelope.has_command()) {
    // Refused at the HTTP level, with the envelope error a client can read as well.
    Log("refused a post to the endpoint: its body (" + std::to_string(request.body.size()) +
        " bytes) is not an envelope");
    HttpResponse refusal = EnvelopeHttp(TMClient::SerializeWireMessage(
        CloudReply::WithFrameworkError(kMalformed, "the request is not an envelope").envelope));
    refusal.status = 400;
    return refusal;
  }
  record.command = record.envelope.command();
  if (const auto* c = TMClient::FindCloudCommand(record.command))
    record.expectedVersion = c->version;

  // Problems are collected rather than stopping at the first, so a post without Tm-Model and with
  // a wrong Tm-Command gets both lines in its 400 body. A missing Tm-Command is reported once, as
  // missing, and not compared.
  for (const char* h : {"Tm-Swversion", "Tm-Model", "Tm-Command"})
    if (!request.Header(h)) record.headerProblems.push_back(std::string("missing header ") + h);
  auto command = request.Header("Tm-Command");
  if (command && *command != record.command)
    record.headerProblems.push_back("Tm-Command \"" + *command + "\" is not the envelope's \"" +
                                    record.command + "\"");
  if (!record.headerProblems.empty()) {
    std::string text;
    for (const auto& p : record.headerProblems) text += p + "\n";
    return HttpResponse::Text(400, text);
  }

  std::optional<CloudReply> reply;
  CommandHandler handler;
  {
    // The choice is made under the lock, and taking a canned reply removes it in the same step, so
    // two simultaneous requests cannot get the same one. An emptied queue falls through to the
    // handler.
    std::lock_guard<std::mutex> lock(m_);
    auto q = queues_.find(record.command);
    if (q != queues_.end() && !q->second.empty()) {
      reply = std::move(q->second.front());
      q->second.erase(q->second.begin());
    } else if (auto h = handlers_.find(record.command); h != handlers_.end()) {
      handler = h->second;
    } else {
      handler = defaultHandler_;
    }
  }
  if (!reply && checkPayloads_ && !PayloadFitsCommand(record)) {
    Log("refused " + record.command + ": its payload is not the command's request");
    // Setting the reply here is what keeps the handler below from running.
    reply = CloudReply::WithError(kMalformed, "the payload is not a request of " + record.command);
  }
  if (!reply) {
    try {
      reply = handler ? handler(record)
                      : CloudReply::WithError("SIM404", "no reply for command " + record.command);
    } catch (const std::exception& e) {
      // A failed handler has written nothing (its state changes are transactions): the client
      // gets an error and may send the request again.
      Log("failed to answer " + record.command + ": " + e.what());
      reply = CloudReply::WithError(kFailed, "the service could not answer " + record.command);
    }
  }

  HttpResponse http = reply->http;
  // The status, headers and fault modes stay as the reply set them; the envelope is not
  // serialised.
  if (reply->rawHttpBody) return http;
  if (reply->envelope.has_error() && !reply->envelopeBytes)
    Log(record.command + " answered with error " + reply->envelope.error().errorcode() + ": " +
        reply->envelope.error().errortext());
  std::string body = reply->envelopeBytes ? *reply->envelopeBytes
                                          : TMClient::SerializeWireMessage(reply->envelope);
  if (!reply->rawCategories_.empty()) {
    // Field 2 (notifications) of the envelope, each entry field 1 of notificationListV1 holding
    // a notificationV1 { category = value, time = 0 }; parsers merge repeated sub-messages.
    std::string list;
    for (int c : reply->rawCategories_) {
      // 08 is field 1 and 10 is field 2, both varints. The explicit length 2 keeps the 00 byte,
      // which would otherwise end the string. Category 300 gives 08 AC 02 10 00, which the list
      // wraps as 0A 05 and the envelope as 12 07. A negative value is sign-extended to 64 bits
      // first and takes ten bytes, as protobuf expects.
      std::string note = "\x08" +
                         Varint(static_cast<unsigned long long>(static_cast<long long>(c))) +
                         std::string("\x10\x00", 2);
      list += "\x0a" + Varint(note.size()) + note;
    }
    body += "\x12" + Varint(list.size()) + list;
  }
  http.body = std::move(body);
  // A Content-Type set by the reply is kept, so a test can send a wrong one.
  if (!FindHeader(http.headers, "Content-Type"))
    http.headers.emplace_back("Content-Type", "application/octet-stream");
  return http;
}

}  // namespace lumo::cloudsim
